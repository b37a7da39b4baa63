/*
 * Counts down a set of stops: each gets a callback that marks its entry, and the last mark or the
 * timer, whichever is first, posts one call to `ended` with the names still unmarked. The
 * callbacks and the timer hold the shared state weakly, so neither keeps it alive; the posted call
 * holds it strongly.
 */
#include "VESK_Nimbo_Helper/app/StopGrace.h"

#include <utility>

#include "core/Timer.h"

namespace vesk::host {

struct StopGrace::State {
  State(core::Executor &executor_, core::Instant bound_, Ended ended_)
      : executor(executor_), bound(bound_), ended(std::move(ended_)), timer(executor_) {}

  core::Executor &executor;
  core::Instant bound;
  Ended ended;
  core::Timer timer;
  // The stops handed a completion, and whether each has reported.
  std::vector<std::pair<std::string, bool>> stops;
  bool started = false;
  bool over = false;
  // The grace has gone: its end, if still to run, does not.
  bool gone = false;

  // True with no stops at all, so a start without completions ends at once.
  bool allReported() const {
    for (const auto &stop : stops)
      if (!stop.second)
        return false;
    return true;
  }

  static void end(const std::shared_ptr<State> &state) {
    if (state->over)
      return;
    state->over = true;
    state->timer.cancel();
    std::vector<std::string> unreported;
    for (const auto &[what, reported] : state->stops)
      if (!reported)
        unreported.push_back(what);
    // Posted: whoever reports last may be running before the loop that
    // `ended` stops.
    state->executor.post([state, unreported = std::move(unreported)]() mutable {
      if (!state->gone)
        state->ended(std::move(unreported));
    });
  }
};

StopGrace::StopGrace(core::Executor &executor, core::Instant bound, Ended ended)
    : state_(std::make_shared<State>(executor, bound, std::move(ended))),
      answers_(std::make_shared<core::AnswerPoster>(&executor)) {}

StopGrace::~StopGrace() {
  answers_->close();
  state_->over = true;
  // `over` can't hold back an end already posted, whose task keeps the state alive past this
  // object; it checks `gone` instead.
  state_->gone = true;
  state_->timer.cancel();
}

core::Work StopGrace::completion(std::string what) {
  const auto index = state_->stops.size();
  state_->stops.emplace_back(std::move(what), false);
  // An index, since a later `emplace_back` may move the entries.
  return [weak = std::weak_ptr<State>(state_), index] {
    auto state = weak.lock();
    if (!state || state->over)
      return;
    state->stops[index].second = true;
    // Before the start a report is only recorded: the first of three stops may report before the
    // second is added.
    if (state->started && state->allReported())
      State::end(state);
  };
}

void StopGrace::start() {
  state_->started = true;
  if (state_->allReported())
    return State::end(state_);
  // A bound already past, say by 500 ms, gives a wait of zero, not -500 ms.
  state_->timer.arm(std::max(state_->bound - state_->executor.now(), core::Nanoseconds(0)),
                    [weak = std::weak_ptr<State>(state_)] {
                      if (auto state = weak.lock())
                        State::end(state);
                    });
}

} // namespace vesk::host
