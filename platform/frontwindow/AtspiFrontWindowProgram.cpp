// vesk-nimbo-front-window: which window is active, as the applications
// that publish accessibility tell the accessibility bus's registry. The
// host starts it (AtspiFrontWindowReader.h) and asks on its standard input,
// one line "front" an ask; each answer is one line of JSON on its standard
// output (FrontWindowReport.h). It ends at the end of its input.
//
// Why a program of its own: libatspi attaches its bus connections to
// GLib's global main context (its own connection when it starts, and the
// private connection of each application that offers one, as GTK 3's
// bridge does), which in the host Qt's thread runs, so that the library's
// state would be touched on two threads; and it aborts its process where
// the bus it needs is gone. Here this program's own thread alone runs that
// context, between asks.
//
// Arguments: the bound of each call to an application and the bound of a
// walk through the applications, in milliseconds; then, for each
// application a program before this one found hung, its connection, in how
// many milliseconds it is asked again (below zero: its pause has ended)
// and the pause its next failure earns.
// The accessibility bus is the one AT_SPI_BUS_ADDRESS names (the host
// gives it), so that nothing asks the session bus to start one. Read only:
// the desktop's accessibility switch is never touched, and nothing
// registers for events.

#include <atspi/atspi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "core/JsonCoding.h"
#include "platform/frontwindow/FrontWindowReport.h"

namespace {

using Clock = std::chrono::steady_clock;
using vesk::platform::FrontWindowReport;
using vesk::platform::FrontWindowReportHung;
using vesk::platform::FrontWindowReportWindow;

// At most this many applications and windows of each are looked at: a
// desktop has tens; a registry that lists thousands is not walked whole.
constexpr int maximumApplications = 256;
constexpr int maximumWindows = 64;
// An application whose call failed for want of an answer within the call
// bound is passed over for a while: a hung one would otherwise cost every
// ask its bound. The first pause is short, as an application that has just
// started (or a busy machine) can miss one bound and answer the next ask;
// each failure in a row doubles it, up to the longest.
constexpr auto firstHungPause = std::chrono::milliseconds(500);
constexpr auto longestHungPause = std::chrono::seconds(10);
// A walk that found no window and left out an application that answered
// this lately (or the one whose window was last named) cannot say that no
// window is in front: that application may have just become busy with its
// window in front. One silent for longer was hung before, and a window
// that publishes no accessibility is more likely in front than it.
constexpr auto lateAnswer = std::chrono::seconds(2);

// The first `maximum` bytes of a text, cut on a character.
std::string cut(const char *text, std::size_t maximum = vesk::platform::maximumNameBytes) {
  std::string whole = text ? text : "";
  if (whole.size() <= maximum)
    return whole;
  std::size_t end = maximum;
  while (end > 0 && (static_cast<unsigned char>(whole[end]) & 0xC0) == 0x80)
    --end;
  return whole.substr(0, end);
}

struct GErrorHolder {
  GError *error = nullptr;
  ~GErrorHolder() {
    if (error)
      g_error_free(error);
  }
  bool failed() const { return error != nullptr; }
};

struct Reader {
  std::chrono::milliseconds callBound;
  // A walk asks nothing more once this long has passed since the ask, and
  // answers with what it found: the host ends a program that does not
  // answer within its own bound, and with it what the program learnt of
  // the applications that hang.
  std::chrono::milliseconds walkBound;
  // The applications that did not answer in time, by their bus name: when
  // they are asked again, the pause their next failure in a row earns, and
  // when they last failed (long ago for those a program before found hung).
  struct Hung {
    Clock::time_point askAgain;
    Clock::duration nextPause;
    Clock::time_point failedAt{};
  };
  std::map<std::string, Hung> hung;
  // When each application last answered a call within the bound.
  std::map<std::string, Clock::time_point> answeredAt;
  // The window found active last time, asked first: while it stays active
  // one call answers.
  AtspiAccessible *lastWindow = nullptr;
  AtspiAccessible *lastApplication = nullptr;
  // The application whose window was last named, and its name, until a
  // walk finds it answering without an active window.
  std::string lastNamedOwner;
  std::string lastNamedName;

  static std::string ownerOf(AtspiAccessible *accessible) {
    auto *object = ATSPI_OBJECT(accessible);
    return object->app && object->app->bus_name ? object->app->bus_name : "";
  }
  static std::string pathOf(AtspiAccessible *accessible) {
    auto *object = ATSPI_OBJECT(accessible);
    return object->path ? object->path : "";
  }

  bool isHung(AtspiAccessible *application) {
    auto found = hung.find(ownerOf(application));
    return found != hung.end() && Clock::now() < found->second.askAgain;
  }
  // Whether the application's last failure was its first in a row (and
  // came before `since`), or its second or more.
  bool failedOnce(AtspiAccessible *application, Clock::time_point since) {
    auto found = hung.find(ownerOf(application));
    return found != hung.end() && found->second.nextPause <= firstHungPause * 2 && found->second.failedAt < since;
  }
  bool failedAgain(AtspiAccessible *application) {
    auto found = hung.find(ownerOf(application));
    return found != hung.end() && found->second.nextPause > firstHungPause * 2;
  }
  // Whether the application failed lately, its pause over or not.
  bool failedLately(AtspiAccessible *application) { return hung.contains(ownerOf(application)); }

  // The applications passed over or lately paused, those asked again last
  // first, for the host to give a program started after this one.
  std::vector<FrontWindowReportHung> hungReport() const {
    const auto now = Clock::now();
    std::vector<std::pair<std::string, Hung>> entries(hung.begin(), hung.end());
    std::sort(entries.begin(), entries.end(),
              [](const auto &a, const auto &b) { return a.second.askAgain > b.second.askAgain; });
    std::vector<FrontWindowReportHung> report;
    for (const auto &[owner, entry] : entries) {
      if (report.size() == vesk::platform::maximumHungReported)
        break;
      if (owner.empty() || owner.size() > vesk::platform::maximumOwnerBytes)
        continue;
      using std::chrono::duration_cast;
      using std::chrono::milliseconds;
      report.push_back({owner, duration_cast<milliseconds>(entry.askAgain - now).count(),
                        duration_cast<milliseconds>(entry.nextPause).count()});
    }
    return report;
  }
  // What a program before this one found hung (`hungReport`'s, given back).
  void rememberHung(const std::string &owner, long askAgainIn, long nextPause) {
    if (owner.empty() || owner.size() > vesk::platform::maximumOwnerBytes)
      return;
    const auto longest = std::chrono::duration_cast<std::chrono::milliseconds>(longestHungPause).count();
    askAgainIn = std::clamp(askAgainIn, -longest, longest);
    nextPause = std::clamp(nextPause, 1L, static_cast<long>(longest));
    hung[owner] = Hung{Clock::now() + std::chrono::milliseconds(askAgainIn), std::chrono::milliseconds(nextPause), {}};
  }
  // Notes how an application's call went: one that took its whole bound
  // pauses the application, whether or not the library said it failed (it
  // answers some calls from what it keeps, once it asked the application
  // to fill that, and a fill that timed out is no error to its caller: a
  // stopped GTK 4 application's window count comes back as 0 after the
  // bound); one answered within the bound ends its pause.
  // Answers whether the call was answered within the bound.
  bool noteCall(AtspiAccessible *application, Clock::time_point began, bool answered) {
    const auto owner = ownerOf(application);
    const auto now = Clock::now();
    if (now - began < callBound) {
      if (answered) {
        hung.erase(owner);
        answeredAt[owner] = now;
      }
      return answered;
    }
    auto found = hung.try_emplace(owner, Hung{{}, firstHungPause, {}}).first;
    found->second.askAgain = now + found->second.nextPause;
    found->second.failedAt = now;
    found->second.nextPause = std::min<Clock::duration>(found->second.nextPause * 2, longestHungPause);
    return false;
  }

  // Of the applications a walk that found no window did not hear whole,
  // the one that may hold the window in front, by its name; none where
  // every one of them was silent before (or the walk heard them all).
  std::optional<std::string> mayHoldTheFront(const std::set<std::string> &unheard) {
    if (unheard.contains(lastNamedOwner) && !lastNamedOwner.empty())
      return lastNamedName.empty() ? cut(lastNamedOwner.c_str()) : lastNamedName;
    const auto now = Clock::now();
    for (const auto &owner : unheard)
      if (auto found = answeredAt.find(owner); found != answeredAt.end() && now - found->second < lateAnswer)
        return std::string("an application that answered a moment before");
    return std::nullopt;
  }

  // Whether the window is active; none where its application did not
  // answer.
  std::optional<bool> isActive(AtspiAccessible *window) {
    AtspiStateSet *states = atspi_accessible_get_state_set(window);
    if (!states)
      return std::nullopt;
    const bool active = atspi_state_set_contains(states, ATSPI_STATE_ACTIVE) &&
                        !atspi_state_set_contains(states, ATSPI_STATE_DEFUNCT);
    g_object_unref(states);
    return active;
  }

  std::optional<FrontWindowReportWindow> describe(AtspiAccessible *application, AtspiAccessible *window) {
    GErrorHolder pidError;
    const guint pid = atspi_accessible_get_process_id(application, &pidError.error);
    if (pidError.failed() || pid == 0)
      return std::nullopt;
    FrontWindowReportWindow described;
    described.processIdentifier = pid;
    GErrorHolder nameError;
    gchar *name = atspi_accessible_get_name(application, &nameError.error);
    described.application = cut(name);
    g_free(name);
    GErrorHolder titleError;
    gchar *title = atspi_accessible_get_name(window, &titleError.error);
    described.title = cut(title);
    g_free(title);
    described.owner = ownerOf(window);
    described.path = pathOf(window);
    return described;
  }

  void remember(AtspiAccessible *application, AtspiAccessible *window) {
    forget();
    lastApplication = application ? static_cast<AtspiAccessible *>(g_object_ref(application)) : nullptr;
    lastWindow = window ? static_cast<AtspiAccessible *>(g_object_ref(window)) : nullptr;
  }
  void forget() {
    if (lastWindow)
      g_object_unref(lastWindow);
    if (lastApplication)
      g_object_unref(lastApplication);
    lastWindow = lastApplication = nullptr;
  }

  FrontWindowReport front() {
    FrontWindowReport report;
    const auto walkBegan = Clock::now();
    const auto walkEnds = walkBegan + walkBound;
    auto inTime = [walkEnds] { return Clock::now() < walkEnds; };
    // The window that was active, while it stays so. It is asked at every
    // reading, its application's pause or not, and kept while its
    // application does not answer (busy, or frozen): the window in front
    // is told again as soon as it answers, at the cost of one call's bound
    // to each reading meanwhile.
    bool lastUnanswered = false;
    if (lastWindow && lastApplication) {
      const auto began = Clock::now();
      const auto active = isActive(lastWindow);
      lastUnanswered = !noteCall(lastApplication, began, active.has_value());
      if (!lastUnanswered && *active) {
        if (auto described = describe(lastApplication, lastWindow)) {
          report.front = std::move(described);
          report.hung = hungReport();
          return report;
        }
      }
    }
    if (!lastUnanswered)
      forget();
    // The registry is the bus's own, not an application that may hang: a
    // busy machine can keep it past an application's bound, and a reading
    // failed for that would say nothing of the window in front. It has
    // what is left of the walk's bound; the applications, their own.
    struct RegistryBound {
      explicit RegistryBound(std::chrono::milliseconds bound, std::chrono::milliseconds callBound)
          : callBound(callBound) {
        atspi_set_timeout(static_cast<gint>(std::max(bound, callBound).count()), -1);
      }
      ~RegistryBound() { release(); }
      void release() {
        if (callBound.count() > 0)
          atspi_set_timeout(static_cast<gint>(callBound.count()), -1);
        callBound = std::chrono::milliseconds(0);
      }
      std::chrono::milliseconds callBound;
    } registryBound(std::chrono::duration_cast<std::chrono::milliseconds>(walkEnds - Clock::now()), callBound);
    AtspiAccessible *desktop = atspi_get_desktop(0);
    if (!desktop) {
      report.failure = "the accessibility bus's registry did not answer";
      return report;
    }
    GErrorHolder countError;
    const gint count = atspi_accessible_get_child_count(desktop, &countError.error);
    if (countError.failed() || count < 0) {
      g_object_unref(desktop);
      report.failure = "the accessibility bus's registry did not answer";
      return report;
    }
    report.applications = count;
    // The applications that answer first, then those that failed lately
    // and whose pause is over: the window in front is most likely in one
    // that answers, and a walk that meets the hung ones first may reach
    // its bound before it. Those in the pause of a first failure (before
    // this walk) are asked last, and only where no other application holds
    // the window in front and the walk has time left: an application that
    // missed one bound while busy (a window laying itself out on a loaded
    // machine) may well hold it, and a reading that passed it over would
    // say that no window is in front. One that failed twice in a row waits
    // its pause out.
    std::vector<AtspiAccessible *> answering;
    std::vector<AtspiAccessible *> suspect;
    std::vector<AtspiAccessible *> paused;
    std::set<std::string> listed;
    // Those not heard whole (every call answered in time) by this walk.
    std::set<std::string> unheard;
    for (gint index = 0; index < count && index < maximumApplications; ++index) {
      GErrorHolder childError;
      AtspiAccessible *application = atspi_accessible_get_child_at_index(desktop, index, &childError.error);
      if (!application)
        continue;
      listed.insert(ownerOf(application));
      unheard.insert(ownerOf(application));
      if (isHung(application)) {
        if (failedOnce(application, walkBegan))
          paused.push_back(application);
        else
          g_object_unref(application);
      } else
        (failedLately(application) ? suspect : answering).push_back(application);
    }
    registryBound.release();
    const std::size_t unpaused = answering.size() + suspect.size();
    answering.insert(answering.end(), suspect.begin(), suspect.end());
    answering.insert(answering.end(), paused.begin(), paused.end());
    // An application that has gone is forgotten (its connection's name is
    // never given again), where the registry was listed whole.
    if (count <= maximumApplications) {
      std::erase_if(hung, [&listed](const auto &entry) { return !listed.contains(entry.first); });
      std::erase_if(answeredAt, [&listed](const auto &entry) { return !listed.contains(entry.first); });
    }
    for (std::size_t index = 0; index < answering.size(); ++index) {
      AtspiAccessible *application = answering[index];
      const bool askedInItsPause = index >= unpaused;
      if (report.front || !inTime() || (!askedInItsPause && isHung(application)))
        continue;
      auto began = Clock::now();
      GErrorHolder windowsError;
      const gint windows = atspi_accessible_get_child_count(application, &windowsError.error);
      bool whole = noteCall(application, began, !windowsError.failed());
      // One asked in its pause is left at its next failure.
      auto passOver = [&] { return askedInItsPause ? failedAgain(application) : isHung(application); };
      gint at = 0;
      for (; at < windows && at < maximumWindows && !passOver() && inTime(); ++at) {
        GErrorHolder windowError;
        began = Clock::now();
        AtspiAccessible *window = atspi_accessible_get_child_at_index(application, at, &windowError.error);
        if (!window) {
          whole = noteCall(application, began, false) && whole;
          continue;
        }
        began = Clock::now();
        const auto active = isActive(window);
        whole = noteCall(application, began, active.has_value()) && whole;
        if (active && *active)
          if (auto described = describe(application, window)) {
            report.front = std::move(described);
            remember(application, window);
          }
        g_object_unref(window);
        if (report.front)
          break;
      }
      if (whole && at >= std::min(windows, maximumWindows))
        unheard.erase(ownerOf(application));
    }
    for (AtspiAccessible *application : answering)
      g_object_unref(application);
    g_object_unref(desktop);
    if (report.front) {
      lastNamedOwner = report.front->owner;
      lastNamedName = report.front->application;
    } else {
      report.unanswered = mayHoldTheFront(unheard);
      // Heard answering with no window active, the application named last
      // is known not to hold the front.
      if (!unheard.contains(lastNamedOwner))
        lastNamedOwner.clear();
    }
    report.hung = hungReport();
    return report;
  }
};

void answer(const FrontWindowReport &report) {
  auto line = vesk::json::encode(report, vesk::json::Style::plain);
  std::cout << (line ? *line : std::string(R"({"failure":"the answer could not be written"})"))
            << '\n'
            << std::flush;
}

} // namespace

int main(int argc, char **argv) {
  // Ends with the host, also where the host was killed mid-ask.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() == 1)
    return 1;
  auto milliseconds = [argc, argv](int index, long otherwise) {
    const long value = argc > index ? std::strtol(argv[index], nullptr, 10) : otherwise;
    return std::chrono::milliseconds(value > 0 && value <= 10'000 ? value : otherwise);
  };
  Reader reader{milliseconds(1, 250), milliseconds(2, 1500), {}, {}, nullptr, nullptr, {}, {}};
  for (int index = 3; index + 2 < argc; index += 3)
    reader.rememberHung(argv[index], std::strtol(argv[index + 1], nullptr, 10),
                        std::strtol(argv[index + 2], nullptr, 10));
  // No grace for an application that has just come: each call is bounded
  // alike.
  atspi_set_timeout(static_cast<gint>(reader.callBound.count()), -1);
  if (atspi_init() != 0) {
    FrontWindowReport report;
    report.failure = "the accessibility bus could not be reached";
    answer(report);
    return 2;
  }
  // The library's own connection, looked at before each ask: a call on a
  // closed one would end the process inside the library.
  DBusConnection *bus = atspi_get_a11y_bus();
  for (std::string line; std::getline(std::cin, line);) {
    if (line != "front") {
      FrontWindowReport report;
      report.failure = "the front-window program was asked something it does not know";
      answer(report);
      continue;
    }
    if (!bus || !dbus_connection_get_is_connected(bus)) {
      FrontWindowReport report;
      report.failure = "the accessibility bus went away";
      answer(report);
      return 3;
    }
    answer(reader.front());
    // What came meanwhile (applications coming and going, their changes)
    // is taken in, so that it neither piles up unread nor leaves the
    // library holding applications that have gone.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  reader.forget();
  return 0;
}
