/*
 * Answers front-window readings by posting tasks to the main executor. A read waits in waiting_
 * while readings are held, otherwise it goes to answer, whose task works out the outcome, updates
 * last_ and lastFailure_, tells observers of a change and then calls back. Tasks and subscriptions
 * share alive_, so those that outlast the reader do nothing.
 */
#include "platform/simulated/SimulatedFrontWindowReader.h"

#include <utility>

namespace vesk::platform {

SimulatedFrontWindowReader::SimulatedFrontWindowReader(core::Executor &mainExecutor) : main_(mainExecutor) {}

SimulatedFrontWindowReader::~SimulatedFrontWindowReader() { *alive_ = false; }

void SimulatedFrontWindowReader::holdReadings(bool hold) {
  held_ = hold;
  if (hold)
    return;
  for (auto &waiting : std::exchange(waiting_, {}))
    answer(std::move(waiting));
}

// Counts as a reading, yet returns what the last answered one found, since the new answer is only
// posted.
std::optional<FrontWindow> SimulatedFrontWindowReader::lastRead() {
  read([](const FrontWindowRead &) {});
  return last_;
}

void SimulatedFrontWindowReader::read(Answer answered) {
  ++readings_;
  if (held_) {
    waiting_.push_back(std::move(answered));
    return;
  }
  answer(std::move(answered));
}

void SimulatedFrontWindowReader::answer(Answer answered) {
  // The outcome is decided when the task runs: setFront(a), read, then setFront(b) answers b.
  main_.post([this, alive = alive_, answered = std::move(answered)] {
    if (!*alive)
      return;
    FrontWindowRead read = failure_ ? FrontWindowRead(core::Unexpected(FrontWindowUnread{failureKind_, *failure_}))
                                    : FrontWindowRead(front_);
    std::optional<FrontWindow> found = read ? *read : std::nullopt;
    const bool changed = found != last_;
    last_ = found;
    // An application that did not answer leaves the reader well.
    lastFailure_ = failure_ && failureKind_ != FrontWindowUnread::Kind::unanswered
                       ? std::optional(FrontWindowUnread{failureKind_, *failure_})
                       : std::nullopt;
    if (changed) {
      // Ids are copied first because an observer may add or drop subscriptions while it runs;
      // looking each up again skips the dropped ones.
      std::vector<std::uint64_t> ids;
      for (const auto &[id, observer] : observers_)
        ids.push_back(id);
      for (auto id : ids)
        if (auto entry = observers_.find(id); entry != observers_.end()) {
          auto observer = entry->second;
          observer(found);
        }
    }
    answered(read);
  });
}

void SimulatedFrontWindowReader::ask(const FrontWindowAsk &asked, AskAnswer answer) {
  asked_.push_back(asked);
  // Worked out during the call, unlike a reading, and not delayed by holdReadings.
  const auto answered = askAnswer_ ? askAnswer_(asked) : FrontWindowAnswer{FrontWindowAnswer::Kind::answered, {}, {}};
  main_.post([alive = alive_, answer = std::move(answer), answered] {
    if (*alive)
      answer(answered);
  });
}

Subscription SimulatedFrontWindowReader::observe(Change change) {
  const std::uint64_t id = nextObserver_++;
  observers_.emplace(id, std::move(change));
  return Subscription([this, alive = alive_, id] {
    if (*alive)
      observers_.erase(id);
  });
}

} // namespace vesk::platform
