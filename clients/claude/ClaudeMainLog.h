#pragma once

// The lines of Claude Desktop's log ("Library/Logs/Claude/main.log") that
// tell what a local session does. A line is recognised by a marker that may
// stand anywhere in it (the first occurrence counts, case-sensitive, what
// stands before it is ignored); the marker's trailing blank is part of it.
// Every rule needs a local session id, the first word after its marker
// (white space right after the marker skipped), and takes it only when it
// begins with "local_"; otherwise the next rule is tried. Pure functions on
// text; the status observer applies what they find.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vesk::clients {

namespace claudeMainLogMarkers {
inline constexpr std::string_view startingLocalSession = "Starting local session ";
inline constexpr std::string_view sendingMessage = "Sending message to session ";
inline constexpr std::string_view interruptingSession = "Interrupting session ";
inline constexpr std::string_view queryCompleted = "[Stop hook] Query completed for session ";
inline constexpr std::string_view permissionRequest = "Emitted tool permission request ";
inline constexpr std::string_view permissionResponse = "Received permission response for ";
} // namespace claudeMainLogMarkers

// The tool whose permission request is a question to the user.
inline constexpr std::string_view claudeAskUserQuestionTool = "AskUserQuestion";

// What a session line says of its session: started or sent a message to
// (active), interrupted (idle), finished a query (completedUnread).
enum class ClaudeMainLogSessionActivity { started, interrupted, queryCompleted };

struct ClaudeMainLogSessionLine {
  ClaudeMainLogSessionActivity activity;
  std::string localSessionID;
  friend bool operator==(const ClaudeMainLogSessionLine &, const ClaudeMainLogSessionLine &) = default;
};

// "Emitted tool permission request <key> for <tool> in session <id>".
struct ClaudePermissionRequestLine {
  std::string requestKey; // untrimmed
  std::string toolName;   // untrimmed
  std::string localSessionID;
  // waitingForInput rather than waitingForApproval.
  bool asksUserQuestion() const { return toolName == claudeAskUserQuestionTool; }
  friend bool operator==(const ClaudePermissionRequestLine &, const ClaudePermissionRequestLine &) = default;
};

// "Received permission response for <key>:<decision>".
struct ClaudePermissionResponseLine {
  std::string requestKey; // untrimmed
  std::string decision;   // lower-cased
  // Only "deny" denies (idle); any other word allows (active).
  bool denies() const { return decision == "deny"; }
  friend bool operator==(const ClaudePermissionResponseLine &, const ClaudePermissionResponseLine &) = default;
};

// What one line states; monostate when it states nothing.
using ClaudeMainLogLine = std::variant<std::monostate, ClaudeMainLogSessionLine,
                                       ClaudePermissionRequestLine, ClaudePermissionResponseLine>;

// The local session id after the first occurrence of `marker`: the first
// word of the rest (split at Unicode white space), when it begins with
// "local_".
std::optional<std::string> localSessionIDAfter(std::string_view marker, std::string_view line);

// The request key (up to the first " for " of the rest after the marker),
// the tool name (from the end of that " for " to the first " in session ")
// and the first word after " in session "; none unless key and tool are not
// empty, " in session " starts at or after the end of " for ", and the id
// begins with "local_".
std::optional<ClaudePermissionRequestLine> parsePermissionRequestLine(std::string_view line);

// The request key (the rest after the marker up to its first ":") and the
// first word after the colon, lower-cased; none unless both are not empty.
std::optional<ClaudePermissionResponseLine> parsePermissionResponseLine(std::string_view line);

// The line's event by the first rule that applies, in this order: started
// (after "Starting local session ", failing that after "Sending message to
// session "), interrupted, query completed, permission request, permission
// response.
ClaudeMainLogLine classifyClaudeMainLogLine(std::string_view line);

} // namespace vesk::clients
