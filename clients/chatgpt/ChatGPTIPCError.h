#pragma once

// The one error type of the ChatGPT desktop IPC channel, with the sentence
// each case shows the user, and the patch errors that never leave the client.

#include <string>
#include <string_view>

#include "core/Error.h"
#include "core/Expected.h"

namespace vesk::clients {

enum class ChatGPTIPCFailure {
  connectionFailed,     // detail: the channel's text
  requestFailed,        // detail: the whole user text
  socketUnavailable,
  connectionClosed,
  invalidFrame,
  incompatibleResponse,
  ownerUnavailable,
  noApprovalRequest,
  unsupportedApprovalRequest,
  timeout,
  invalidMessage,       // detail: why a received body is not JSON
};

std::string_view describe(ChatGPTIPCFailure failure);

using ChatGPTIPCError = core::Error<ChatGPTIPCFailure>;
template <class T>
using ChatGPTIPCResult = core::Expected<T, ChatGPTIPCError>;

// What the user reads: `requestFailed` is its detail alone,
// `connectionFailed` and `invalidMessage` name their detail after a colon,
// every other case is its fixed sentence.
std::string userText(const ChatGPTIPCError &error);

enum class ChatGPTConversationPatchFailure { invalidPatch, invalidPath };
std::string_view describe(ChatGPTConversationPatchFailure failure);
using ChatGPTConversationPatchError = core::Error<ChatGPTConversationPatchFailure>;

} // namespace vesk::clients
