#pragma once

// What the app-server's events ask of the Codex service, gathered on the
// client's queue between two turns of the main executor. However many
// events arrive, at most one batch waits for the main executor, and it holds
// only what the service does with them: the newest turn id per thread, the
// threads whose turn completed, whether the sidebar's rows moved, whether a
// refresh is asked for, and the end of the process. A runtime that floods
// notifications so costs one refresh request per turn of the main executor,
// not a copy of every notification queued there.

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "clients/codex/CodexAppServerMessages.h"

namespace vesk::clients {

struct CodexAppServerEventBatch {
  // A batch holds at most this many turn ids and completions together;
  // those of further threads are left to the refresh they ask for. A
  // runtime has a few threads at work at once, and a batch lives one turn
  // of the main executor.
  static constexpr std::size_t maximumThreads = 1024;

  std::map<std::string, std::string> latestTurnIDsByThread;
  std::set<std::string> completedThreadIDs;
  bool sidebarRowsMoved = false;
  bool refreshWanted = false;
  // The detail of the process's end, when the batch saw it.
  std::optional<std::string> terminationDetail;

  bool empty() const;
  // Folds the event in, in order of arrival.
  void add(const CodexAppServerEvent &event);
};

// Any thread may add and take.
class CodexAppServerEventIntake {
public:
  // True when the batch was empty: the caller then posts one take to the
  // main executor, and no other until that has run.
  bool add(const CodexAppServerEvent &event);
  CodexAppServerEventBatch take();

private:
  std::mutex lock_;
  CodexAppServerEventBatch batch_;
};

} // namespace vesk::clients
