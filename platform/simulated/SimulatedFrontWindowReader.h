#pragma once

// The simulated front-window reader: the window in front is what the test
// says (`setFront`), or a reading fails with the test's reason
// (`failReadings`), while the bus is there or for want of it. A reading
// is answered on the main executor when it runs, after the call, as the
// real reader's is; readings may be held
// (`holdReadings`) and are answered, with what holds then, once let go, as
// a slow bus answers. It counts the readings it made, and keeps the host's
// opens it was told of. An ask is answered on the main executor as the
// test says (`answerAsks`: by default the application answers, with no
// state), and kept (`asked`). The simulated
// desktop has none: the system it stands for names every window through
// its workspace.
//
// Threads: main executor, `lastRead` too.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/Executor.h"
#include "platform/frontwindow/FrontWindow.h"

namespace vesk::platform {

class SimulatedFrontWindowReader final : public FrontWindowReader {
public:
  // `mainExecutor` must outlive the reader.
  explicit SimulatedFrontWindowReader(core::Executor &mainExecutor);
  ~SimulatedFrontWindowReader() override;
  SimulatedFrontWindowReader(const SimulatedFrontWindowReader &) = delete;
  SimulatedFrontWindowReader &operator=(const SimulatedFrontWindowReader &) = delete;

  // What the readings answered from now on find.
  void setFront(std::optional<FrontWindow> front) { front_ = std::move(front); }
  // Readings fail for `why` from now on (none: they are made), as the
  // kind says: by default while the bus is there.
  void failReadings(std::optional<std::string> why,
                    FrontWindowUnread::Kind kind = FrontWindowUnread::Kind::readingFailed) {
    failure_ = std::move(why);
    failureKind_ = kind;
  }
  void holdReadings(bool hold);
  // What each ask is answered from now on.
  void answerAsks(std::function<FrontWindowAnswer(const FrontWindowAsk &asked)> answer) { askAnswer_ = std::move(answer); }
  const std::vector<FrontWindowAsk> &asked() const { return asked_; }
  std::size_t readingCount() const { return readings_; }

  std::optional<FrontWindow> lastRead() override;
  std::optional<FrontWindowUnread> lastFailure() override { return lastFailure_; }
  void read(Answer answer) override;
  // Kept for the test to see: what holds is what it set.
  void opened(pid_t processIdentifier, const std::optional<std::string> &applicationIdentifier) override {
    opens_.emplace_back(processIdentifier, applicationIdentifier);
  }
  const std::vector<std::pair<pid_t, std::optional<std::string>>> &opens() const { return opens_; }
  Subscription observe(Change change) override;
  void ask(const FrontWindowAsk &asked, AskAnswer answer) override;

private:
  void answer(Answer answer);

  core::Executor &main_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::optional<FrontWindow> front_;
  std::optional<std::string> failure_;
  FrontWindowUnread::Kind failureKind_ = FrontWindowUnread::Kind::readingFailed;
  std::optional<FrontWindowUnread> lastFailure_;
  std::optional<FrontWindow> last_;
  bool held_ = false;
  std::vector<Answer> waiting_;
  std::size_t readings_ = 0;
  std::vector<std::pair<pid_t, std::optional<std::string>>> opens_;
  std::uint64_t nextObserver_ = 1;
  std::map<std::uint64_t, Change> observers_;
  std::function<FrontWindowAnswer(const FrontWindowAsk &asked)> askAnswer_;
  std::vector<FrontWindowAsk> asked_;
};

} // namespace vesk::platform
