#pragma once

// What crosses the ChatGPT desktop application's IPC socket: length-prefixed
// frames (4 bytes, little-endian), the request and broadcast envelopes the
// host writes, and the conversation-state patches it applies.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/chatgpt/ChatGPTIPCError.h"
#include "core/Expected.h"
#include "domain/ClientValue.h"

namespace vesk::clients {

// The longest body read or written. The application's largest message is
// a conversation's state snapshot: its turns, with their command output and
// attached images, a few megabytes for a long task; the bound leaves several
// times that. A body is held twice while it is taken apart (the receive
// buffer and the body handed out), so a peer can make the host hold at most
// some 64 MB of text at a time.
inline constexpr std::uint32_t chatGPTIPCMaximumBody = 32 * 1024 * 1024;
// The values a body may build, each scalar, array, object and object member
// counting one: the controller link's bound, which holds the tree under some
// 20 MB. A task of several hundred turns stays far below it; without it a
// body of "{}" items builds some 30 times its size.
inline constexpr std::size_t chatGPTIPCMaximumValues = 200'000;

// Collects received bytes and hands out the bodies of whole frames. Bytes
// are consumed through an offset and the buffer is compacted only once the
// consumed part outweighs the rest, so a large frame arriving in many reads
// is assembled in linear time.
class ChatGPTIPCFrameDecoder {
public:
  // The bodies completed by `bytes`, oldest first. An announced length over
  // the limit empties the buffer, drops the bodies of this call and fails
  // with `invalidFrame`.
  ChatGPTIPCResult<std::vector<std::string>> append(std::string_view bytes);
  void reset();
  // Bytes held and not yet handed out.
  std::size_t bufferedBytes() const { return buffer_.size() - consumed_; }

private:
  std::string buffer_;
  std::size_t consumed_ = 0;
};

// One frame holding `body`; `invalidFrame` over the limit.
ChatGPTIPCResult<std::string> encodeChatGPTIPCFrame(std::string_view body);
// Serialises an envelope compactly and frames it.
ChatGPTIPCResult<std::string> encodeChatGPTIPCEnvelope(const domain::ClientValue &envelope);
// The compact text of a value; integral numbers carry no fraction.
std::string chatGPTIPCJSONText(const domain::ClientValue &value);
// Parses one received body, nested at most 512 deep and within
// chatGPTIPCMaximumValues; `invalidMessage` with the parser's reason.
ChatGPTIPCResult<domain::ClientValue> decodeChatGPTIPCBody(std::string_view body);

domain::ClientValue makeChatGPTIPCRequest(const std::string &requestID, const std::string &sourceClientID,
                                          int version, const std::string &method, domain::ClientValue params,
                                          double timeoutSeconds);
domain::ClientValue makeChatGPTIPCBroadcast(const std::string &sourceClientID, int version,
                                            const std::string &method, domain::ClientValue params);

// A number read as an index or revision: cut toward zero; none when it is
// not finite or falls outside the signed 64-bit range.
std::optional<std::int64_t> chatGPTIPCInteger(double number);

using ChatGPTPatchResult = core::Expected<domain::ClientValue, ChatGPTConversationPatchError>;

// Applies the patch objects in order to `state`, taken by value so that a
// caller that drops its state on failure anyway can move it in. The first
// failure ends the list; no partial result survives.
ChatGPTPatchResult applyConversationPatches(const domain::ClientValue::Array &patches, domain::ClientValue state);
// One operation at `path` of `target`.
ChatGPTPatchResult applyConversationPatch(std::string_view operation, const domain::ClientValue::Array &path,
                                          const std::optional<domain::ClientValue> &value,
                                          domain::ClientValue target);

} // namespace vesk::clients
