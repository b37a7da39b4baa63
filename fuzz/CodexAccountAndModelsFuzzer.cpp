#include <cstddef>
#include <cstdint>
#include <string_view>

#include "clients/codex/CodexAccountAndModels.h"
#include "core/JsonCoding.h"

using namespace vesk;
using namespace vesk::clients;

// The bytes are one app-server result, read by every parser as the service
// would: the account, the model catalogue with the selection rules over it,
// and the permission profiles with their titles.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  auto value = json::decode<domain::ClientValue>(text);
  if (!value)
    return 0;
  (void)accountDescription(*value);
  domain::CodexStateSnapshot snapshot;
  snapshot.modelCatalog = parseModelCatalog(*value);
  selectDefaultModel(snapshot);
  if (!snapshot.modelCatalog.empty() && snapshot.selectedModelID != snapshot.modelCatalog.front().id &&
      !defaultModel(snapshot.modelCatalog))
    __builtin_trap();
  for (const auto &model : snapshot.modelCatalog)
    for (const auto &effort : model.supportedReasoningEfforts)
      applyThreadSettings(model.id, effort.id, snapshot);
  for (const auto &profile : parsePermissionProfiles(*value))
    if (profile.title != permissionTitle(profile.id))
      __builtin_trap();
  (void)hyphenatedTitle(text);
  return 0;
}
