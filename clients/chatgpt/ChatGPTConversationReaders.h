#pragma once

// Pure readers of a followed conversation's state: what the thread waits
// for, the approval request pending, and the thread settings it names. A
// member missing or of another type counts as absent at every level.

#include <optional>
#include <string>

#include "clients/chatgpt/ChatGPTIPCError.h"
#include "domain/ClientValue.h"

namespace vesk::clients {

enum class ChatGPTThreadAttention { none, waitingForInput, waitingForApproval };

enum class ChatGPTApprovalKind { commandExecution, fileChange, permissions };

struct ChatGPTPendingApproval {
  domain::ClientValue requestID;
  ChatGPTApprovalKind kind = ChatGPTApprovalKind::commandExecution;
  // Only for `permissions`: the request's "params"."permissions".
  std::optional<domain::ClientValue> permissions;
  friend bool operator==(const ChatGPTPendingApproval &, const ChatGPTPendingApproval &) = default;
};

ChatGPTThreadAttention threadAttention(const domain::ClientValue &state);
// The newest approval request with an "id"; `unsupportedApprovalRequest`
// when only input requests wait, else `noApprovalRequest`.
ChatGPTIPCResult<ChatGPTPendingApproval> latestPendingRequest(const domain::ClientValue &state);
std::optional<std::string> permissionProfile(const domain::ClientValue &state);
std::optional<std::string> collaborationMode(const domain::ClientValue &state);
std::optional<std::string> serviceTier(const domain::ClientValue &state);
// {"model", "reasoning_effort", "developer_instructions"}, strings untrimmed
// or null; the last always null.
domain::ClientValue makeThreadSettings(const domain::ClientValue &state);

} // namespace vesk::clients
