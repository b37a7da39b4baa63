#pragma once

// The core's grace at a stop: it ends once every stop it handed a
// completion to has reported its end (the adapter manager's, the Codex
// service's, the last cancelled task's), or at its bound, whichever comes
// first. Each stop reports as a completion; nothing asks again and again.
//
// Threads: made, started and ended on one executor (the core loop);
// `ended` runs there, from a posted task, so that a loop it stops is
// running. A completion runs on that executor; one from another thread
// goes through `answers()`. A completion run after the grace has gone does
// nothing.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/Executor.h"
#include "core/Time.h"

namespace vesk::host {

class StopGrace {
public:
  // Told once, with what had not reported by the end (empty: every one
  // did), in the order the completions were handed out.
  using Ended = std::function<void(std::vector<std::string> unreported)>;

  StopGrace(core::Executor &executor, core::Instant bound, Ended ended);
  ~StopGrace();
  StopGrace(const StopGrace &) = delete;
  StopGrace &operator=(const StopGrace &) = delete;

  // The completion of one stop, named as a person reads it ("the
  // adapters"). Before `start`.
  core::Work completion(std::string what);
  // Posts to the executor while the grace lives.
  const std::shared_ptr<core::AnswerPoster> &answers() const { return answers_; }
  // Arms the bound; a grace whose stops have all reported already ends at
  // once.
  void start();

private:
  struct State;
  std::shared_ptr<State> state_;
  std::shared_ptr<core::AnswerPoster> answers_;
};

} // namespace vesk::host
