#pragma once

// What the Codex app-server sends, one compact JSON object per line, and
// the events the client passes on. The two readers here take hostile bytes:
// the quick test for a discarded result looks at a line's head only, and
// the classifier decodes a whole line.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "domain/ClientValue.h"

namespace vesk::clients {

// The server sent a message with a string "method" and no "id".
struct CodexAppServerEventNotification {
  std::string method;
  domain::ClientValue params;
  friend bool operator==(const CodexAppServerEventNotification &,
                         const CodexAppServerEventNotification &) = default;
};

// The server sent a message with a string "method" and an "id" of any kind,
// kept as received. The host never answers these.
struct CodexAppServerEventRequest {
  domain::ClientValue id;
  std::string method;
  domain::ClientValue params;
  friend bool operator==(const CodexAppServerEventRequest &,
                         const CodexAppServerEventRequest &) = default;
};

// The process the client held ended; the detail is its standard error when
// that is not blank, else "exit " and the status.
struct CodexAppServerEventTerminated {
  std::string detail;
  friend bool operator==(const CodexAppServerEventTerminated &,
                         const CodexAppServerEventTerminated &) = default;
};

using CodexAppServerEvent = std::variant<CodexAppServerEventNotification, CodexAppServerEventRequest,
                                         CodexAppServerEventTerminated>;

// The message of an error response that carries none of its own.
inline constexpr std::string_view codexAppServerRequestFailed = "Codex App Server request failed";

// An answer to one of our requests: the "result" member (null included)
// when there is one, else the error's message.
struct CodexAppServerResponse {
  std::int64_t id = 0;
  std::optional<domain::ClientValue> result;
  std::string errorMessage;
  friend bool operator==(const CodexAppServerResponse &, const CodexAppServerResponse &) = default;
};

// One line, read: a response, a server request, a notification, or nothing
// (undecodable or unrecognised lines are dropped silently).
using CodexAppServerLine = std::variant<std::monostate, CodexAppServerResponse, CodexAppServerEventRequest,
                                        CodexAppServerEventNotification>;

CodexAppServerLine classifyCodexAppServerLine(std::string_view line);

// The id named by the head of a response line written exactly as
// `{"id":<decimal>,"result":` with `,"result":` starting within the first
// 32 characters, where the first 96 bytes (or fewer) are valid UTF-8.
// Whether the caller discarded that id's result is the caller's question.
std::optional<std::int64_t> discardedResultHead(std::string_view bytes);

// The same quick test, with where `,"result":` starts: what follows the id.
struct CodexAppServerResultHead {
  std::int64_t id = 0;
  std::size_t resultAt = 0;
};
std::optional<CodexAppServerResultHead> resultHead(std::string_view bytes);

} // namespace vesk::clients
