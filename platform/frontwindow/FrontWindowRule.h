#pragma once

// Which window is in front, from what the applications on the
// accessibility bus said of their windows (FrontWindowReport.h), kept by
// the host's reader so that a new front-window program loses nothing of
// it. The rule, in one place:
//
// - the window in front is the one whose word that it became active is
//   the newest. A newer word supersedes every older one: another window's,
//   a walk that found a window active, or the host's own open of another
//   application by its activation token (which names no window). A
//   superseded word never names a window again; it is kept only so that
//   its own "no longer active" clears it, as two applications' words come
//   in either order. One word an application: its newest replaces its
//   older (one application has one active window at a time);
// - where the window in front says it no longer is, its application
//   leaves, or, asked at a reading, it answers that it is not active and
//   showing (or with an error: a destroyed window), and no newer word
//   came, every application is asked at once (`ask`); so too when a
//   program starts, which heard nothing before it. A walk's answer sets
//   the words of the applications that answered it; those of the silent
//   ones stay as they were said;
// - an application is silent from when it did not answer a walk, or the
//   reading's asking of its window in front, until it answers or says
//   anything. It is given `silenceBound` (the compositor itself takes an
//   application that long silent as not responding): its window in front
//   stays named that long, so that keys queue into a window busy for a
//   moment as a keyboard's would; where no window is named, it holds which
//   window is in front untold, naming it as one that may be in front, as
//   long. Past it, the window in front is the one nothing names. The host's
//   open of another application ends both at once: until a window says it
//   became active, the opened one is in front, named by nothing;
// - at most `maximumApplications` applications are held, the one heard
//   from longest ago dropped first (never the one in front), so that an
//   application that tells of a new window every moment, or a bus of
//   thousands, grows nothing: `decide` looks up the one word in front, and
//   scans the held applications only where none is.
//
// Times are the caller's (the main executor's clock).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "core/Time.h"
#include "platform/frontwindow/FrontWindow.h"

namespace vesk::platform {

class FrontWindowRule {
public:
  static constexpr std::chrono::milliseconds silenceBound{5000};
  // A desktop runs tens of applications on the bus.
  static constexpr std::size_t maximumApplications = 256;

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
  // How the window in front answered when it was asked at a reading.
  enum class Answer {
    // Active and showing.
    inFront,
    // Not active or not showing, or an error (a destroyed window).
    notInFront,
    // Nothing within the reading's wait: silent from the call.
    unanswered,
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
  // The host opened an application by its activation token: a newer word
  // than any, unless the window in front is that application's already.
  void opened(pid_t processIdentifier, const std::optional<std::string> &applicationIdentifier);
  // A walk's answer: the windows found active, and the applications that
  // did not answer.
  void walked(const std::vector<std::pair<std::string, FrontWindow>> &active, const std::vector<Silent> &silent,
              core::Instant now);
  // An application a walk did not wait for answered it whole later, with
  // its windows found active and showing (a frozen application that comes
  // back says nothing of a window that stayed active).
  void heardLate(const std::string &owner, const std::vector<FrontWindow> &active);
  // The window in front, `window` of `owner`, answered the reading's
  // question so; `asked` is when it was asked, and `name` how to name its
  // application where it is silent (none: the name it gave itself). An
  // answer about a window no longer in front changes nothing but the
  // application's silence.
  void answered(const std::string &owner, const std::string &window, Answer answer, core::Instant asked,
                const std::string &name = {});
  // Whether `owner` is silent now.
  bool silent(const std::string &owner) const;

  Decision decide(core::Instant now) const;
  // The applications whose silence holds nothing at `now` (past its bound,
  // or the host's open since): a walk does not wait for them, whose answer
  // could change nothing but by its coming. They are asked all the same:
  // one that answers later is `heardLate`.
  std::vector<std::string> notAwaited(core::Instant now) const;
  // The applications whose silence held the window in front (named, or
  // untold) and passed its bound at `now`, each taken once (as
  // `untoldWhy` says them); none where there are none.
  std::optional<std::string> takeLapsed(core::Instant now);
  // How many applications are held, for tests.
  std::size_t held() const { return applications_.size(); }

private:
  struct Application {
    // Its newest word that a window of its became active, not taken back:
    // in front where it is `front_`'s, superseded otherwise.
    std::optional<FrontWindow> window;
    std::uint64_t wordOrder = 0;
    // When it was last heard from (it said anything, or answered): the
    // one heard from longest ago is dropped first.
    std::uint64_t heard = 0;
    // Its name where it is silent, and since when.
    std::string name;
    std::optional<core::Instant> silentSince;
    bool lapsedTaken = false;
  };

  // The application `owner`, held (made where it was not, dropping the
  // one heard from longest ago where the rule holds its most).
  Application &hold(const std::string &owner);
  // `owner` was heard from: it is not silent.
  void spoke(Application &application);
  // The word in front is no longer: every application is asked.
  void frontWent();
  // `owner` answered, with its windows `found` active and showing (none:
  // its word is taken back).
  void take(const std::string &owner, Application &application, const std::vector<const FrontWindow *> &found);
  bool holds(const Application &application, core::Instant now) const;
  static std::string nameOf(const std::string &owner, const Application &application);

  std::map<std::string, Application> applications_;
  // The application whose word is in front; none: no window is named.
  std::optional<std::string> front_;
  std::uint64_t order_ = 0;
  bool askNeeded_ = true;
  // The host's open is the newest word (no window named since).
  bool opened_ = false;
};

// "Editor does not answer and may be in front", "Editor and Chat do not
// answer; either may be in front", …
std::string untoldWhy(const std::vector<std::string> &names);

} // namespace vesk::platform
