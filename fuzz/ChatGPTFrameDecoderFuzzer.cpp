#include <cstddef>
#include <cstdint>
#include <string_view>

#include "clients/chatgpt/ChatGPTIPCMessages.h"

using namespace vesk::clients;

// The first byte sets the size of the pieces in which the rest arrives, as
// the socket's reads would hand them over. Every body handed out is decoded
// as the client does.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0)
    return 0;
  std::string_view bytes(reinterpret_cast<const char *>(data) + 1, size - 1);
  std::size_t piece = std::size_t{data[0]} + 1;
  ChatGPTIPCFrameDecoder decoder;
  std::size_t handedOut = 0;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    auto chunk = bytes.substr(at, piece);
    auto bodies = decoder.append(chunk);
    if (!bodies) {
      if (decoder.bufferedBytes() != 0)
        __builtin_trap();
      continue;
    }
    for (const auto &body : *bodies) {
      handedOut += 4 + body.size();
      (void)decodeChatGPTIPCBody(body);
    }
    if (decoder.bufferedBytes() > bytes.size())
      __builtin_trap();
  }
  (void)handedOut;
  return 0;
}
