#pragma once

// Failures that come after a desktop request was answered: the desktop's
// services queue a request to their own thread and answer at once, so a
// refusal that comes later (the sound server refuses a volume, logind
// refuses the inhibitor, the screensaver's Lock fails) has no caller left
// to fail. It is reported here instead, and the route hands it to its
// observer on the main executor.
//
// A service that keeps failing the same way (a broken server, a key held
// down) must not flood whoever records the failures: the first failure of
// a cause is new, the same sentence again for the same request is a
// repeat, until the request succeeds once more. The observer sees both,
// with that flag, because a repeat can still change what is true (a
// second refused inhibitor means a second assertion is not held).
//
// Threads: `failed` and `succeeded` may be called from any thread; they
// post to the main executor, where the observer is set and called.
// Lifetime: held by shared_ptr by the desktop and its services, and by
// work still queued on their threads, which can outlive the desktop and
// its main executor: the desktop closes the route when it goes, after
// which failures are dropped. Work posted after the last owner has gone
// does nothing.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/Executor.h"

namespace vesk::platform {

enum class DesktopService {
  // The sound server as a whole (its connection).
  sound,
  volume,
  mute,
  keepAwake,
  lockScreen,
  brightness,
  mediaKeys,
  // The desktop's application entries: one the host skips, after the
  // reading in the background that found it.
  applications,
  // The desktop's input: a compositor's service that left, or the user's
  // end of the host's remote-control session.
  input,
  // The reader of the window in front where the compositor does not name
  // it: a reading that failed, or the accessibility bus gone.
  frontWindow,
};

// "volume", "keepAwake": the name for codes.
const char *desktopServiceName(DesktopService service);

struct DesktopFailure {
  DesktopService service;
  // What was asked, as the service's own call names it ("Inhibit", "Lock",
  // "SetBrightness", "PlayPause"); empty for the service as a whole.
  std::string request;
  // For people: subject first, the lower-level reason after ": ".
  std::string sentence;
  // The keep-awake assertion that is therefore not held (a
  // `PowerAssertionID`; this route stands below the power services that
  // report to it, so it names the number the ID is).
  std::optional<std::uint32_t> assertion{};
};

class DesktopFailures : public std::enable_shared_from_this<DesktopFailures> {
public:
  // `repeated`: the same sentence for the same request came before, with
  // no success in between.
  using Observer = std::function<void(const DesktopFailure &failure, bool repeated)>;

  // `mainExecutor` must outlive the route, or the route's `close`.
  static std::shared_ptr<DesktopFailures> make(core::Executor &mainExecutor);

  // Main executor. Empty: failures are dropped (still counted as causes).
  void setObserver(Observer observer);
  // A service that went away (its bus, the sound server) answers again, or
  // one missing at start is found: its status line as it now reads, for
  // people ("Volume: PulseAudio server at /run/user/1000/pulse/native
  // (back)"). Main executor; empty: dropped.
  using BackObserver = std::function<void(const std::string &line)>;
  void setBackObserver(BackObserver observer);

  // Any thread.
  void failed(DesktopFailure failure);
  void failed(DesktopService service, std::string sentence) { failed({service, {}, std::move(sentence)}); }
  // The request worked again: its next failure is new. An empty request
  // clears every cause of the service.
  void succeeded(DesktopService service, std::string request = {});
  // Any thread: tells the back observer `line`. With `service`, the line
  // says the service returned, and is told only when its going was told
  // since its last return: a cause told once is not told again while it
  // stands, and neither is the return from it.
  void back(std::string line, std::optional<DesktopService> service = std::nullopt);
  // Any thread; from its return on, nothing more reaches the main executor.
  void close() { main_.close(); }

private:
  explicit DesktopFailures(core::Executor &mainExecutor) : main_(&mainExecutor) {}

  core::AnswerPoster main_;
  // Main executor only.
  Observer observer_;
  BackObserver backObserver_;
  // The sentence last reported for each request that has not succeeded since.
  std::map<std::pair<DesktopService, std::string>, std::string> standing_;
  // The services whose going (their request "") was told and whose return
  // was not yet.
  std::set<DesktopService> goneTold_;
};

} // namespace vesk::platform
