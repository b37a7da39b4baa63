/*
 * Answers questions about a conversation's state, a nested client value, through small lookup
 * helpers that turn a missing key or a wrong type into a null pointer. Two readers walk the
 * "requests" array from its end, where the newest entry sits, and share one mapping from method
 * names to request classes. The settings readers try their paths in a fixed order and stop at the
 * first string. Nothing is cached and the state is not changed, so the calls need no order.
 */
#include "clients/chatgpt/ChatGPTConversationReaders.h"

#include <initializer_list>
#include <string_view>

#include "core/Unicode.h"

namespace vesk::clients {

using domain::ClientValue;

namespace {

// A null value gives null back, which lets `at` chain lookups without a check between steps. The
// result points into the object passed in, so it holds no longer than that object stays alive and
// unchanged.
const ClientValue *member(const ClientValue *value, std::string_view key) {
  if (!value)
    return nullptr;
  const auto *object = value->asObject();
  if (!object)
    return nullptr;
  auto found = object->find(std::string(key));
  return found == object->end() ? nullptr : &found->second;
}

const ClientValue *at(const ClientValue &root, std::initializer_list<std::string_view> keys) {
  const ClientValue *value = &root;
  for (auto key : keys)
    value = member(value, key);
  return value;
}

const std::string *stringAt(const ClientValue &root, std::initializer_list<std::string_view> keys) {
  const ClientValue *value = at(root, keys);
  return value ? value->asString() : nullptr;
}

// Blank text becomes no value instead of an empty string: " full " gives "full", while "  \n"
// gives nothing.
std::optional<std::string> trimmedOrNone(const std::string &text) {
  auto cut = core::unicode::trimmed(text);
  if (cut.empty())
    return std::nullopt;
  return cut;
}

enum class RequestClass { other, approval, input };

// Writes `kind` for approvals alone; for the other two classes it keeps what the caller put there
// and means nothing.
RequestClass classify(const std::string &method, ChatGPTApprovalKind &kind) {
  if (method == "item/commandExecution/requestApproval") {
    kind = ChatGPTApprovalKind::commandExecution;
    return RequestClass::approval;
  }
  if (method == "item/fileChange/requestApproval") {
    kind = ChatGPTApprovalKind::fileChange;
    return RequestClass::approval;
  }
  if (method == "item/permissions/requestApproval") {
    kind = ChatGPTApprovalKind::permissions;
    return RequestClass::approval;
  }
  if (method == "item/tool/requestUserInput" || method == "mcpServer/elicitation/request")
    return RequestClass::input;
  return RequestClass::other;
}

const ClientValue::Array *requests(const ClientValue &state) {
  const ClientValue *list = member(&state, "requests");
  return list ? list->asArray() : nullptr;
}

// A non-empty object with a string "method".
const std::string *requestMethod(const ClientValue &request) {
  const auto *object = request.asObject();
  if (!object || object->empty())
    return nullptr;
  return stringAt(request, {"method"});
}

} // namespace

// An approval outranks an input request wherever it stands, so it returns at once while an input
// is merely noted. An "id" is not required here, so a thread can wait for an approval that
// `latestPendingRequest` passes over.
ChatGPTThreadAttention threadAttention(const ClientValue &state) {
  const auto *list = requests(state);
  if (!list)
    return ChatGPTThreadAttention::none;
  bool input = false;
  for (auto it = list->rbegin(); it != list->rend(); ++it) {
    const std::string *method = requestMethod(*it);
    if (!method)
      continue;
    ChatGPTApprovalKind kind{};
    switch (classify(*method, kind)) {
    case RequestClass::approval:
      return ChatGPTThreadAttention::waitingForApproval;
    case RequestClass::input:
      input = true;
      break;
    case RequestClass::other:
      break;
    }
  }
  return input ? ChatGPTThreadAttention::waitingForInput : ChatGPTThreadAttention::none;
}

ChatGPTIPCResult<ChatGPTPendingApproval> latestPendingRequest(const ClientValue &state) {
  const auto *list = requests(state);
  if (!list || list->empty())
    return core::fail(ChatGPTIPCFailure::noApprovalRequest);
  bool input = false;
  for (auto it = list->rbegin(); it != list->rend(); ++it) {
    const std::string *method = requestMethod(*it);
    // A null "id" still yields a pointer and so counts as present; a missing one skips the entry,
    // and an older approval may be returned instead. Skipped input requests do not set `input`
    // either.
    const ClientValue *id = member(&*it, "id");
    if (!method || !id)
      continue;
    ChatGPTApprovalKind kind{};
    switch (classify(*method, kind)) {
    case RequestClass::approval: {
      ChatGPTPendingApproval pending{*id, kind, std::nullopt};
      // Permissions given as null end up as an optional that holds a null value, which differs
      // from the empty optional left when the member is absent.
      if (kind == ChatGPTApprovalKind::permissions) {
        if (const ClientValue *permissions = at(*it, {"params", "permissions"}))
          pending.permissions = *permissions;
      }
      return pending;
    }
    case RequestClass::input:
      input = true;
      break;
    case RequestClass::other:
      break;
    }
  }
  return core::fail(input ? ChatGPTIPCFailure::unsupportedApprovalRequest : ChatGPTIPCFailure::noApprovalRequest);
}

std::optional<std::string> permissionProfile(const ClientValue &state) {
  // The first source that is a string decides, even when it is blank: "permissions" of "  \n"
  // yields no profile although an active profile id of "full" follows. A number there is no
  // string, so the search goes on.
  for (const std::string *source : {stringAt(state, {"latestThreadSettings", "permissions"}),
                                    stringAt(state, {"latestThreadSettings", "activePermissionProfile", "id"}),
                                    stringAt(state, {"currentPermissions", "activePermissionProfile", "id"})}) {
    if (source)
      return trimmedOrNone(*source);
  }
  return std::nullopt;
}

std::optional<std::string> collaborationMode(const ClientValue &state) {
  if (const std::string *mode = stringAt(state, {"latestCollaborationMode", "mode"}))
    return trimmedOrNone(*mode);
  if (const std::string *mode = stringAt(state, {"latestThreadSettings", "collaborationMode", "mode"}))
    return trimmedOrNone(*mode);
  return std::nullopt;
}

std::optional<std::string> serviceTier(const ClientValue &state) {
  if (const std::string *tier = stringAt(state, {"latestThreadSettings", "serviceTier"}))
    return trimmedOrNone(*tier);
  return std::nullopt;
}

ClientValue makeThreadSettings(const ClientValue &state) {
  // Unlike the trimming readers, this takes the first string exactly as it stands. An empty
  // "reasoning_effort" in the collaboration settings therefore wins over a later "low".
  auto firstString = [](std::initializer_list<const std::string *> sources) {
    for (const std::string *source : sources) {
      if (source)
        return ClientValue::string(*source);
    }
    return ClientValue::null();
  };
  return ClientValue::object({
      {"model", firstString({stringAt(state, {"latestCollaborationMode", "settings", "model"}),
                             stringAt(state, {"latestModel"}), stringAt(state, {"latestThreadSettings", "model"})})},
      {"reasoning_effort",
       firstString({stringAt(state, {"latestCollaborationMode", "settings", "reasoning_effort"}),
                    stringAt(state, {"latestReasoningEffort"}), stringAt(state, {"latestThreadSettings", "effort"})})},
      {"developer_instructions", ClientValue::null()},
  });
}

} // namespace vesk::clients
