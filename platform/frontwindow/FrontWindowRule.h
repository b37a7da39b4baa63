#pragma once

// Which window is in front, from what the applications on the
// accessibility bus said of their windows (FrontWindowReport.h), kept by
// the host's reader so that a new front-window program loses nothing of
// it. The rule, in one place:
//
// - the window in front is the last window that said it became active and
//   has not said otherwise (one flag a window: two applications' events
//   come in either order);
// - where the window in front says it no longer is (or its application
//   leaves) and no window said it became active, every application is
//   asked at once (`ask`); so too when a program starts, which heard
//   nothing before it. A walk's answer sets the flags of the applications
//   that answered it; those of the silent ones stay as they were said;
// - where no window is active and some applications did not answer, which
//   window is in front cannot be told, naming them, as one of them may be
//   in front: until each answers (or says anything), or for `silenceBound`
//   from when it first did not, as the compositor itself takes an
//   application that long silent as not responding; then no window is
//   named (the window in front that nothing names).
//
// Times are the caller's (the main executor's clock).

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/Time.h"
#include "platform/frontwindow/FrontWindow.h"

namespace vesk::platform {

class FrontWindowRule {
public:
  static constexpr std::chrono::milliseconds silenceBound{5000};

  struct Silent {
    // The application's connection to the bus, and its name.
    std::string owner;
    std::string application;
  };
  struct Decision {
    enum class Kind { window, none, ask, untold };
    Kind kind = Kind::none;
    std::optional<FrontWindow> window;
    // Where it cannot be told: the applications that may hold it.
    std::string why;
  };

  // A window of the application `owner` said it became active, or that it
  // no longer is.
  void said(const std::string &owner, const FrontWindow &window, bool active);
  // The application `owner` left the bus.
  void gone(const std::string &owner);
  // A front-window program started: it heard nothing before.
  void started() { askNeeded_ = true; }
  // A new bus: nothing said on the one before holds.
  void forget();
  // A walk's answer: the windows found active, and the applications that
  // did not answer.
  void walked(const std::vector<std::pair<std::string, FrontWindow>> &active, const std::vector<Silent> &silent,
              core::Instant now);

  Decision decide(core::Instant now) const;
  // Whether an application did not answer the last walk: where none holds
  // the window untold any longer, it is asked again now and then, so that
  // its window is found once it answers (a frozen application that comes
  // back says nothing of a window that stayed active).
  bool anySilent() const { return !silent_.empty(); }
  // Where no window is active: the applications whose silence held the
  // window in front untold and passed its bound at `now`, each taken once
  // (as `untoldWhy` says them); none where there are none.
  std::optional<std::string> takeLapsed(core::Instant now);

private:
  struct Active {
    std::string owner;
    FrontWindow window;
    std::uint64_t order = 0;
  };
  struct Silence {
    std::string application;
    core::Instant since{};
    bool lapsedTaken = false;
  };
  // The windows whose last word was that they became active, by window.
  std::map<std::string, Active> active_;
  std::uint64_t order_ = 0;
  bool askNeeded_ = true;
  std::map<std::string, Silence> silent_;
};

// "Editor does not answer and may be in front", "Editor and Chat do not
// answer; either may be in front", …
std::string untoldWhy(const std::vector<std::string> &names);

} // namespace vesk::platform
