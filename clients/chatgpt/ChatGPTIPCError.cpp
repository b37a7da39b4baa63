/*
 * Turns the failure kinds of the IPC client and of conversation patches into English sentences.
 * The describe functions give a fixed text for a kind, and userText combines that text with the
 * detail of a particular error.
 */
#include "clients/chatgpt/ChatGPTIPCError.h"

namespace vesk::clients {

// The views point to string literals, so they stay valid after the call. The return after the
// switch covers a value outside the listed kinds.
std::string_view describe(ChatGPTIPCFailure failure) {
  switch (failure) {
  case ChatGPTIPCFailure::connectionFailed:
    return "ChatGPT desktop connection failed";
  case ChatGPTIPCFailure::requestFailed:
    return "ChatGPT rejected the request";
  case ChatGPTIPCFailure::socketUnavailable:
    return "ChatGPT is not running";
  case ChatGPTIPCFailure::connectionClosed:
    return "ChatGPT desktop disconnected";
  case ChatGPTIPCFailure::invalidFrame:
    return "ChatGPT desktop returned an invalid IPC frame";
  case ChatGPTIPCFailure::incompatibleResponse:
    return "This ChatGPT version is not compatible with VESK Nimbo";
  case ChatGPTIPCFailure::ownerUnavailable:
    return "The selected task is not loaded in ChatGPT";
  case ChatGPTIPCFailure::noApprovalRequest:
    return "No request is awaiting approval";
  case ChatGPTIPCFailure::unsupportedApprovalRequest:
    return "This request needs a response in ChatGPT";
  case ChatGPTIPCFailure::timeout:
    return "ChatGPT desktop did not respond in time";
  case ChatGPTIPCFailure::invalidMessage:
    return "ChatGPT desktop sent a message that is not JSON";
  }
  return "ChatGPT desktop failed";
}

std::string userText(const ChatGPTIPCError &error) {
  switch (error.kind) {
  case ChatGPTIPCFailure::requestFailed:
    // The detail is a full sentence of its own here, such as the text the peer sent, so the
    // general one would add nothing.
    return error.detail;
  case ChatGPTIPCFailure::connectionFailed:
    // The fixed text names what failed and the detail says why, joined as "ChatGPT desktop
    // connection failed: " plus the detail.
    return std::string(describe(error.kind)) + ": " + error.detail;
  case ChatGPTIPCFailure::invalidMessage:
    return error.message();
  default:
    return std::string(describe(error.kind));
  }
}

std::string_view describe(ChatGPTConversationPatchFailure failure) {
  switch (failure) {
  case ChatGPTConversationPatchFailure::invalidPatch:
    return "The patch cannot be applied as written";
  case ChatGPTConversationPatchFailure::invalidPath:
    return "The patch's path leads nowhere it can act";
  }
  return "The patch failed";
}

} // namespace vesk::clients
