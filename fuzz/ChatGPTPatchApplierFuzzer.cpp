#include <cstddef>
#include <cstdint>
#include <string_view>

#include "clients/chatgpt/ChatGPTConversationReaders.h"
#include "clients/chatgpt/ChatGPTIPCMessages.h"

using namespace vesk::clients;
using vesk::domain::ClientValue;

// The input is a JSON array [state, patches]: the patches are applied to the
// state, and the readers run on the result, as the client does for each
// change it receives.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  auto decoded = decodeChatGPTIPCBody(std::string_view(reinterpret_cast<const char *>(data), size));
  if (!decoded)
    return 0;
  const auto *pair = decoded->asArray();
  if (!pair || pair->size() != 2 || !(*pair)[1].asArray())
    return 0;
  ClientValue original = (*pair)[0];
  auto result = applyConversationPatches(*(*pair)[1].asArray(), (*pair)[0]);
  // The caller's state is never touched.
  if (!((*pair)[0] == original))
    __builtin_trap();
  const ClientValue &state = result ? *result : original;
  (void)threadAttention(state);
  (void)latestPendingRequest(state);
  (void)permissionProfile(state);
  (void)collaborationMode(state);
  (void)serviceTier(state);
  (void)makeThreadSettings(state);
  return 0;
}
