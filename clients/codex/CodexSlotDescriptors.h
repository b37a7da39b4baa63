#pragma once

// How a thread object of the app-server's thread list becomes the
// descriptor of a Codex task slot, and how a slot's phase is decided from
// four sources: what the desktop application says the thread waits for,
// what its session log last showed, its status in the thread list, and
// whether the user has seen its latest result.
//
// Pure functions of what the service knows; they read its maps and change
// nothing, so the service calls them on its own thread without locks.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "clients/chatgpt/ChatGPTConversationReaders.h"
#include "clients/chatgpt/ChatGPTSidebarState.h"
#include "clients/codex/CodexSessionLifecycle.h"
#include "core/Time.h"
#include "domain/ClientValue.h"
#include "domain/CodexStateSnapshot.h"

namespace vesk::clients {

inline constexpr std::string_view codexUntitledThreadTitle = "Untitled task";

// What the service knows of its threads besides the thread list. Every map
// is keyed by thread id; a missing entry means nothing is known. The view
// borrows the service's own fields and must not outlive them.
struct CodexThreadKnowledge {
  const std::map<std::string, ChatGPTThreadAttention> &desktopAttentionByThreadID;
  const std::map<std::string, CodexObservedPhase> &observedPhasesByThreadID;
  // Threads that finished a turn since the user last looked, as the host saw it.
  const std::set<std::string> &helperUnreadThreadIDs;
  // Seconds since 1970 of the recency the user acknowledged by selecting it.
  const std::map<std::string, double> &acknowledgedRecencyByThread;
  const std::map<std::string, std::string> &latestTurnIDsByThread;
  // Read only for a thread that gives no recency of its own.
  const core::WallClock &wallClock;
};

// The first rule that applies wins: the desktop application's attention,
// then the session log (a completed turn only when unread), then the thread
// list's status ("systemError", a last turn "failed"), then unread, then
// "idle"; anything else is notLoaded. Texts compare exactly.
domain::CodexThreadPhase deriveThreadPhase(ChatGPTThreadAttention attention,
                                           const std::optional<CodexObservedPhaseKind> &observed,
                                           std::string_view statusType,
                                           const std::optional<std::string> &lastTurnStatus, bool unread);
// The same with the attention and observation `knowledge` holds for the id.
domain::CodexThreadPhase deriveThreadPhase(const CodexThreadKnowledge &knowledge, const std::string &threadID,
                                           std::string_view statusType,
                                           const std::optional<std::string> &lastTurnStatus, bool unread);

// The descriptor of one thread object, or nothing when it is not an object,
// is empty, or has no string "id" (an empty id is accepted). A member of
// the wrong kind counts as missing. The title is "name", else "preview",
// whichever holds more than white space, untrimmed, else "Untitled task";
// the recency is "recencyAt", else "updatedAt", else now.
std::optional<domain::CodexThreadDescriptor> parseThread(const domain::ClientValue &thread,
                                                         const ChatGPTSidebarState &sidebar,
                                                         const CodexThreadKnowledge &knowledge);

} // namespace vesk::clients
