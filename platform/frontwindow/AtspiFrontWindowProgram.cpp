// vesk-nimbo-front-window: which windows say they are active, as the
// applications that publish accessibility tell the accessibility bus. The
// host starts it (AtspiFrontWindowReader.h) and reads its standard output,
// one line of JSON for each thing it tells (FrontWindowReport.h): each
// window that says it became active or that it no longer is, as its
// application's event comes; each application that leaves the bus; and the
// answer to each "walk", each "sync" and each "ask" the host asks on its
// standard input. It ends at the end of its input.
//
// A window's word comes as its state's change (GTK's) or as the window's
// own activate and deactivate (Qt 6 sends its state's change only once
// some client listens for those, and GTK 3 sends both): each is told once,
// a word the window said already (its other event) not again.
//
// A "sync" is answered once every event the bus gave this program before
// the host asked it was told: the program makes a round trip on the
// library's own connection (the one its events come on), whose reply the
// bus sends after all it routed to the program before, and answers after
// that reply, from an idle callback below the library's own (which may
// defer its events' handling to one), in the order of its lines.
//
// What the events mean (which window is in front) is the host's to keep:
// this program keeps nothing of it, so that its end (a crash, the host's
// bound) loses nothing. It keeps only what names an application: its
// process and the name it gives itself.
//
// Why a program of its own: libatspi attaches its bus connections to
// GLib's global main context, which in the host Qt's thread runs, so that
// the library's state would be touched on two threads; and it aborts its
// process where the bus it needs is gone. Here this program's main loop
// alone runs that context, with its standard input watched on the same
// loop.
//
// Nothing here waits on an application: every call to one is made without
// waiting on the loop, bounded (the first argument, in milliseconds), and
// a walk asks every application at once, each with a call its main loop
// answers (its windows and their states; a D-Bus ping is answered off an
// application's main loop and tells nothing). The registry's listing and
// the walk as a whole are bounded by the second argument: a walk that
// reaches it answers with what it found, those not heard yet counted as
// silent. A walk names the applications it need not wait for ("walk :1.5
// :1.9": silent so long that their answer changes nothing for the host): they are
// asked, counted if they answer before the others did, and silent
// otherwise; one that answers whole later (within its calls' bound) is
// told then ("heard"), with its windows found active. A window is found in front where it is active and showing (a
// GTK 4 window hidden while active still says it is active). The lines keep the order in which what they tell came: an event
// that came during a walk is told after the walk's answer.
//
// An "ask" ("ask NUMBER BOUND CONNECTION [PATH]") is one call to one
// application that its main loop answers: the states of the window at
// PATH, else of the application's root. Its answer (FrontWindowReport.h's
// `asked`) is told as it comes, ahead of lines that wait for a walk, as
// the host waits for it within the ask's own bound, and nothing of the
// windows' order depends on it.
//
// The accessibility bus is the one AT_SPI_BUS_ADDRESS names (the host
// gives it), so that nothing asks the session bus to start one. Read only:
// the desktop's accessibility switch is never touched; the program
// registers with the registry for the windows' active-state events, and
// their activate and deactivate, alone.

#include <atspi/atspi.h>
#include <dbus/dbus.h>
#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "core/JsonCoding.h"
#include "platform/frontwindow/FrontWindow.h"
#include "platform/frontwindow/FrontWindowReport.h"

namespace {

static_assert(static_cast<int>(vesk::platform::AccessibleState::active) == ATSPI_STATE_ACTIVE &&
              static_cast<int>(vesk::platform::AccessibleState::defunct) == ATSPI_STATE_DEFUNCT &&
              static_cast<int>(vesk::platform::AccessibleState::focused) == ATSPI_STATE_FOCUSED &&
              static_cast<int>(vesk::platform::AccessibleState::showing) == ATSPI_STATE_SHOWING &&
              static_cast<int>(vesk::platform::AccessibleState::visible) == ATSPI_STATE_VISIBLE);

using vesk::platform::FrontWindowReport;
using vesk::platform::FrontWindowReportHeard;
using vesk::platform::FrontWindowReportSaid;
using vesk::platform::FrontWindowReportSilent;
using vesk::platform::FrontWindowReportWalk;
using vesk::platform::FrontWindowReportWindow;

// At most this many applications and windows of each are asked: a desktop
// has tens; a registry that lists thousands is not walked whole.
constexpr std::size_t maximumApplications = 256;
constexpr std::size_t maximumWindows = 64;
// At most this many applications' names, and windows' last words, are
// kept.
constexpr std::size_t maximumKnown = 1024;

constexpr const char *accessibleInterface = "org.a11y.atspi.Accessible";
constexpr const char *rootPath = "/org/a11y/atspi/accessible/root";

// The first `maximum` bytes of a text, cut on a character.
std::string cut(std::string whole, std::size_t maximum = vesk::platform::maximumNameBytes) {
  if (whole.size() <= maximum)
    return whole;
  std::size_t end = maximum;
  while (end > 0 && (static_cast<unsigned char>(whole[end]) & 0xC0) == 0x80)
    --end;
  return whole.substr(0, end);
}

void write(const FrontWindowReport &report) {
  auto line = vesk::json::encode(report, vesk::json::Style::plain);
  std::cout << (line ? *line : std::string(R"({"failure":"the answer could not be written"})")) << '\n'
            << std::flush;
}

// A line being made: told once whatever it waits for (names asked of
// applications) has come, and every line before it was told.
struct Line {
  FrontWindowReport report;
  int waiting = 0;
};

// A call's answer: the reply (null where there is none) and whether the
// call ran out of its time (the application did not answer), as told apart
// from an error it answered with or one of the bus's (its D-Bus name, else
// its message).
using Answer = std::function<void(GVariant *reply, bool timedOut, const char *error)>;

struct Program {
  GMainLoop *loop = nullptr;
  GDBusConnection *bus = nullptr;
  int callBound = 250;
  int walkBound = 1500;
  std::deque<std::shared_ptr<Line>> lines;
  // What names each application, by its connection.
  struct Known {
    std::int64_t process = 0;
    std::optional<std::string> name;
  };
  std::map<std::string, Known> known;
  // Each window's last word told (active or not), by its application and
  // path: its other event saying the same is not told again.
  std::map<std::pair<std::string, std::string>, bool> lastWords;

  void call(const std::string &destination, const std::string &path, const char *interface, const char *method,
            GVariant *parameters, const char *replyType, int timeout, Answer answer) {
    auto *held = new Answer(std::move(answer));
    g_dbus_connection_call(
        bus, destination.c_str(), path.c_str(), interface, method, parameters,
        replyType ? G_VARIANT_TYPE(replyType) : nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout, nullptr,
        [](GObject *source, GAsyncResult *result, gpointer data) {
          std::unique_ptr<Answer> answered(static_cast<Answer *>(data));
          GError *error = nullptr;
          GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          const bool timedOut = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
          gchar *remote = error ? g_dbus_error_get_remote_error(error) : nullptr;
          const std::string named = remote ? remote : error && error->message ? error->message : "";
          g_free(remote);
          if (error)
            g_error_free(error);
          (*answered)(reply, timedOut, named.c_str());
          if (reply)
            g_variant_unref(reply);
        },
        held);
  }

  // Tells the lines that are ready, in order.
  void flush() {
    while (!lines.empty() && lines.front()->waiting == 0) {
      auto &report = lines.front()->report;
      // A window whose process the bus no longer knows (its application
      // left as it spoke, which the bus tells next) is not told; nor a
      // walk's.
      if (report.walk)
        std::erase_if(report.walk->active, [](const auto &window) { return window.processIdentifier <= 0; });
      if (report.heard)
        std::erase_if(report.heard->active, [](const auto &window) { return window.processIdentifier <= 0; });
      if (!report.said || !report.said->active || report.said->window.processIdentifier > 0)
        write(report);
      lines.pop_front();
    }
  }
  void done(const std::shared_ptr<Line> &line) {
    --line->waiting;
    flush();
  }

  Known &knownOf(const std::string &owner) {
    if (!known.contains(owner) && known.size() >= maximumKnown)
      known.erase(known.begin());
    return known[owner];
  }

  // Fills in a window's process, application name and title, asking what
  // is not known yet; `window` lives in `line`.
  void describe(const std::shared_ptr<Line> &line, FrontWindowReportWindow *window) {
    const std::string owner = window->owner;
    auto &names = knownOf(owner);
    if (names.process > 0) {
      window->processIdentifier = names.process;
    } else {
      ++line->waiting;
      call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
           g_variant_new("(s)", owner.c_str()), "(u)", callBound,
           [this, line, window, owner](GVariant *reply, bool, const char *) {
             if (reply) {
               guint32 process = 0;
               g_variant_get(reply, "(u)", &process);
               window->processIdentifier = process;
               if (auto found = known.find(owner); found != known.end())
                 found->second.process = process;
             }
             done(line);
           });
    }
    if (names.name) {
      window->application = *names.name;
    } else {
      ++line->waiting;
      askName(owner, rootPath, [this, line, window, owner](std::optional<std::string> name) {
        if (name) {
          window->application = *name;
          if (auto found = known.find(owner); found != known.end())
            found->second.name = name;
        }
        done(line);
      });
    }
    ++line->waiting;
    askName(owner, window->path, [this, line, window](std::optional<std::string> name) {
      window->title = name.value_or("");
      done(line);
    });
  }

  void askName(const std::string &owner, const std::string &path, std::function<void(std::optional<std::string>)> then) {
    call(owner, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", accessibleInterface, "Name"),
         "(v)", callBound, [then = std::move(then)](GVariant *reply, bool, const char *) {
           std::optional<std::string> name;
           if (reply) {
             GVariant *boxed = nullptr;
             g_variant_get(reply, "(v)", &boxed);
             if (boxed && g_variant_is_of_type(boxed, G_VARIANT_TYPE_STRING))
               name = cut(g_variant_get_string(boxed, nullptr));
             if (boxed)
               g_variant_unref(boxed);
           }
           then(std::move(name));
         });
  }

  // An application's event: a window says it became active, or that it no
  // longer is.
  void said(const std::string &owner, const std::string &path, bool active) {
    if (owner.empty() || owner.size() > vesk::platform::maximumOwnerBytes || path.empty() ||
        path.size() > vesk::platform::maximumNameBytes)
      return;
    const auto window = std::make_pair(owner, path);
    if (auto last = lastWords.find(window); last != lastWords.end()) {
      if (last->second == active)
        return;
      last->second = active;
    } else {
      if (lastWords.size() >= maximumKnown)
        lastWords.erase(lastWords.begin());
      lastWords.emplace(window, active);
    }
    auto line = std::make_shared<Line>();
    line->report.said = FrontWindowReportSaid{{0, "", owner, path, ""}, active};
    lines.push_back(line);
    if (active)
      describe(line, &line->report.said->window);
    flush();
  }

  void gone(const std::string &owner) {
    if (owner.empty() || owner.size() > vesk::platform::maximumOwnerBytes)
      return;
    known.erase(owner);
    lastWords.erase(lastWords.lower_bound({owner, ""}), lastWords.lower_bound({owner + '\x01', ""}));
    auto line = std::make_shared<Line>();
    line->report.gone = owner;
    lines.push_back(line);
    flush();
  }

  // How many syncs were asked.
  std::int64_t syncs = 0;

  // A sync: a round trip on the library's connection, never waited on.
  // The bus answers its own GetId itself, after what it routed to this
  // program before; no answer in time (the walk's bound) is a failure.
  void sync() {
    const std::int64_t number = ++syncs;
    DBusConnection *events = atspi_get_a11y_bus();
    DBusMessage *message = dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                        "org.freedesktop.DBus", "GetId");
    DBusPendingCall *pending = nullptr;
    const bool sent = events && message && dbus_connection_send_with_reply(events, message, &pending, walkBound) &&
                      pending;
    if (message)
      dbus_message_unref(message);
    struct Asked {
      Program *program;
      std::int64_t number;
      bool answered = false;
    };
    if (!sent || !dbus_pending_call_set_notify(
                     pending,
                     [](DBusPendingCall *call, void *data) {
                       auto *asked = new Asked(*static_cast<Asked *>(data));
                       DBusMessage *reply = dbus_pending_call_steal_reply(call);
                       asked->answered = reply && dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN;
                       if (reply)
                         dbus_message_unref(reply);
                       dbus_pending_call_unref(call);
                       // After the library's deferred events, if any: then
                       // told in turn, after the lines before it.
                       g_idle_add_full(
                           G_PRIORITY_LOW,
                           [](gpointer idle) -> gboolean {
                             const auto *synced = static_cast<Asked *>(idle);
                             if (synced->answered) {
                               auto line = std::make_shared<Line>();
                               line->report.synced = synced->number;
                               synced->program->lines.push_back(line);
                               synced->program->flush();
                             } else {
                               synced->program->failed("the accessibility bus did not answer the sync");
                             }
                             return G_SOURCE_REMOVE;
                           },
                           asked, [](gpointer idle) { delete static_cast<Asked *>(idle); });
                     },
                     new Asked{this, number}, [](void *data) { delete static_cast<Asked *>(data); })) {
      if (pending) {
        dbus_pending_call_cancel(pending);
        dbus_pending_call_unref(pending);
      }
      failed("the accessibility bus could not be asked to sync");
    }
  }

  // One call to one application, its main loop's to answer: its window's
  // states, else its root's. An error is told apart from no answer.
  void ask(std::int64_t number, int bound, const std::string &owner, const std::string &path) {
    call(owner, path, accessibleInterface, "GetState", nullptr, "(au)", bound,
         [number](GVariant *reply, bool timedOut, const char *error) {
           FrontWindowReport report;
           report.asked = vesk::platform::FrontWindowReportAsked{number, "", "", {}};
           auto &asked = *report.asked;
           if (reply) {
             asked.answer = "answered";
             asked.states = stateWords(reply);
           } else if (timedOut) {
             asked.answer = "silent";
           } else {
             asked.answer = "refused";
             asked.error = cut(error ? error : "");
           }
           write(report);
         });
  }

  // A line that ends the program's word: the host ends it.
  void failed(const char *why) {
    auto line = std::make_shared<Line>();
    line->report.failure = why;
    lines.push_back(line);
    flush();
  }

  // One walk: every application asked at once.
  struct Walk {
    std::shared_ptr<Line> line;
    // The applications waited for and not heard whole yet, and those with
    // a call that ran out of time; those not waited for.
    std::set<std::string> unheard;
    std::set<std::string> timedOut;
    std::set<std::string> notAwaited;
    // The windows found active and showing, by application.
    std::map<std::string, std::vector<std::string>> found;
    bool listed = false;
    bool ended = false;
    guint deadline = 0;
    // The calls each application still owes.
    std::map<std::string, int> owed;
  };

  void walk(std::set<std::string> notAwaited) {
    auto line = std::make_shared<Line>();
    line->report.walk = FrontWindowReportWalk{};
    line->waiting = 1;
    lines.push_back(line);
    auto state = std::make_shared<Walk>();
    state->line = line;
    state->notAwaited = std::move(notAwaited);
    struct Deadline {
      Program *program;
      std::shared_ptr<Walk> walk;
    };
    state->deadline = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(walkBound),
        [](gpointer data) -> gboolean {
          auto *deadline = static_cast<Deadline *>(data);
          deadline->walk->deadline = 0;
          deadline->program->endWalk(deadline->walk);
          return G_SOURCE_REMOVE;
        },
        new Deadline{this, state}, [](gpointer data) { delete static_cast<Deadline *>(data); });
    call("org.a11y.atspi.Registry", rootPath, accessibleInterface, "GetChildren", nullptr, "(a(so))", walkBound,
         [this, state](GVariant *reply, bool, const char *) {
           if (state->ended)
             return;
           state->listed = reply != nullptr;
           if (!reply) {
             endWalk(state);
             return;
           }
           GVariantIter *children = nullptr;
           g_variant_get(reply, "(a(so))", &children);
           const gchar *name = nullptr;
           const gchar *path = nullptr;
           std::vector<std::pair<std::string, std::string>> applications;
           std::int64_t count = 0;
           const char *self = g_dbus_connection_get_unique_name(bus);
           while (g_variant_iter_loop(children, "(&s&o)", &name, &path)) {
             ++count;
             if (applications.size() < maximumApplications && name && *name && (!self || std::string(name) != self))
               applications.emplace_back(name, path);
           }
           g_variant_iter_free(children);
           state->line->report.walk->applications = count;
           for (const auto &[owner, root] : applications)
             ask(state, owner, root);
           if (state->unheard.empty())
             endWalk(state);
         });
  }

  // Asks one application its windows, then each window's states.
  void ask(const std::shared_ptr<Walk> &state, const std::string &owner, const std::string &root) {
    if (owner.size() > vesk::platform::maximumOwnerBytes || state->owed.contains(owner))
      return;
    if (!state->notAwaited.contains(owner))
      state->unheard.insert(owner);
    state->owed[owner] = 1;
    // Its process, from the bus (which answers for it): a silent
    // application is named by its program.
    if (knownOf(owner).process == 0)
      call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
           g_variant_new("(s)", owner.c_str()), "(u)", callBound, [this, owner](GVariant *reply, bool, const char *) {
             if (!reply)
               return;
             guint32 process = 0;
             g_variant_get(reply, "(u)", &process);
             if (auto found = known.find(owner); found != known.end())
               found->second.process = process;
           });
    call(owner, root, accessibleInterface, "GetChildren", nullptr, "(a(so))", callBound,
         [this, state, owner](GVariant *reply, bool timedOut, const char *) {
           if (!stillHeard(*state, owner))
             return;
           if (timedOut)
             state->timedOut.insert(owner);
           if (reply) {
             GVariantIter *children = nullptr;
             g_variant_get(reply, "(a(so))", &children);
             const gchar *name = nullptr;
             const gchar *path = nullptr;
             std::size_t windows = 0;
             while (g_variant_iter_loop(children, "(&s&o)", &name, &path) && windows < maximumWindows) {
               ++windows;
               // A window is its application's own object.
               const std::string window = path ? path : "";
               if (window.empty() || window.size() > vesk::platform::maximumNameBytes)
                 continue;
               ++state->owed[owner];
               call(owner, window, accessibleInterface, "GetState", nullptr, "(au)", callBound,
                    [this, state, owner, window](GVariant *states, bool stateTimedOut, const char *) {
                      if (!stillHeard(*state, owner))
                        return;
                      if (stateTimedOut)
                        state->timedOut.insert(owner);
                      if (states && isActive(states))
                        state->found[owner].push_back(window);
                      answered(state, owner);
                    });
             }
             g_variant_iter_free(children);
           }
           answered(state, owner);
         });
  }

  // The state words of a GetState's answer, at most `maximumStateWords`.
  static std::vector<std::uint32_t> stateWords(GVariant *reply) {
    std::vector<std::uint32_t> words;
    GVariantIter *iterator = nullptr;
    g_variant_get(reply, "(au)", &iterator);
    guint32 word = 0;
    while (g_variant_iter_loop(iterator, "u", &word))
      if (words.size() < vesk::platform::maximumStateWords)
        words.push_back(word);
    g_variant_iter_free(iterator);
    return words;
  }

  static bool isActive(GVariant *reply) {
    const auto bits = stateWords(reply);
    auto has = [&bits](int state) {
      const auto index = static_cast<std::size_t>(state / 32);
      return index < bits.size() && (bits[index] & (1u << (state % 32))) != 0;
    };
    return has(ATSPI_STATE_ACTIVE) && has(ATSPI_STATE_SHOWING) && !has(ATSPI_STATE_DEFUNCT);
  }

  // Whether what `owner` answers still counts: until the walk's answer, or,
  // for one not waited for, until its own calls' bound.
  static bool stillHeard(const Walk &state, const std::string &owner) {
    return !state.ended || state.notAwaited.contains(owner);
  }

  void answered(const std::shared_ptr<Walk> &state, const std::string &owner) {
    if (--state->owed[owner] > 0)
      return;
    if (state->ended) {
      // One not waited for answered whole after the walk's answer: it
      // speaks again, and tells its windows.
      if (!state->timedOut.contains(owner))
        heardLate(state, owner);
      return;
    }
    state->unheard.erase(owner);
    if (state->unheard.empty())
      endWalk(state);
  }

  void heardLate(const std::shared_ptr<Walk> &state, const std::string &owner) {
    auto line = std::make_shared<Line>();
    line->report.heard = FrontWindowReportHeard{owner, {}};
    auto &active = line->report.heard->active;
    for (const auto &window : state->found[owner])
      if (active.size() < vesk::platform::maximumWalkWindows)
        active.push_back({0, "", owner, window, ""});
    lines.push_back(line);
    for (auto &window : active)
      describe(line, &window);
    flush();
  }

  // The walk's answer: what it found, with the applications not heard in
  // time counted as silent (those not waited for among them).
  void endWalk(const std::shared_ptr<Walk> &state) {
    if (state->ended)
      return;
    state->ended = true;
    if (state->deadline)
      g_source_remove(state->deadline);
    state->deadline = 0;
    auto &walk = *state->line->report.walk;
    if (!state->listed) {
      state->line->report.walk.reset();
      state->line->report.failure = "the accessibility bus's registry did not answer";
    } else {
      std::set<std::string> silent = state->timedOut;
      for (const auto &[owner, owes] : state->owed)
        if (owes > 0)
          silent.insert(owner);
      for (const auto &owner : silent) {
        if (walk.silent.size() >= vesk::platform::maximumWalkSilent)
          break;
        const auto found = known.find(owner);
        walk.silent.push_back({owner, nameOfSilent(owner), found != known.end() ? found->second.process : 0});
      }
      // A window of a silent application is not told as found: its other
      // windows did not all answer.
      for (const auto &[owner, windows] : state->found)
        for (const auto &window : windows)
          if (!silent.contains(owner) && walk.active.size() < vesk::platform::maximumWalkWindows)
            walk.active.push_back({0, "", owner, window, ""});
      for (auto &window : walk.active)
        describe(state->line, &window);
    }
    done(state->line);
  }

  // The name a silent application gave itself before, else its program's,
  // else its connection's.
  std::string nameOfSilent(const std::string &owner) {
    auto found = known.find(owner);
    if (found != known.end() && found->second.name && !found->second.name->empty())
      return *found->second.name;
    if (found != known.end() && found->second.process > 0) {
      std::ifstream comm("/proc/" + std::to_string(found->second.process) + "/comm");
      std::string name;
      if (std::getline(comm, name) && !name.empty())
        return cut(name);
    }
    return owner;
  }
};

Program program;

// The events listened for, and the word each says: the state's change
// carries it, the window's own activate and deactivate are it.
constexpr const char *activeChanged = "object:state-changed:active";
constexpr const char *windowActivated = "window:activate";
constexpr const char *windowDeactivated = "window:deactivate";

void onEvent(AtspiEvent *event, void *) {
  if (event && event->source && event->type) {
    const std::string type = event->type;
    std::optional<bool> active;
    if (type == activeChanged)
      active = event->detail1 != 0;
    else if (type == windowActivated)
      active = true;
    else if (type == windowDeactivated)
      active = false;
    if (active) {
      auto *object = ATSPI_OBJECT(event->source);
      const std::string owner = object->app && object->app->bus_name ? object->app->bus_name : "";
      const std::string path = object->path ? object->path : "";
      program.said(owner, path, *active);
    }
  }
  if (event)
    g_boxed_free(ATSPI_TYPE_EVENT, event);
}

struct AskLine {
  std::int64_t number = 0;
  int bound = 0;
  std::string owner;
  std::string path;
};

// "ask NUMBER BOUND CONNECTION [PATH]", each within its bounds.
std::optional<AskLine> askOf(const std::string &line) {
  std::istringstream words(line);
  std::string verb;
  AskLine asked;
  if (!(words >> verb >> asked.number >> asked.bound >> asked.owner) || verb != "ask")
    return std::nullopt;
  if (!(words >> asked.path))
    asked.path = rootPath;
  std::string more;
  if (words >> more || asked.number <= 0 || asked.bound <= 0 || asked.bound > 10'000 || asked.owner.empty() ||
      asked.owner.size() > vesk::platform::maximumOwnerBytes || asked.path.front() != '/' ||
      asked.path.size() > vesk::platform::maximumNameBytes ||
      !g_variant_is_object_path(asked.path.c_str()) || !g_dbus_is_name(asked.owner.c_str()))
    return std::nullopt;
  return asked;
}

gboolean onInput(GIOChannel *channel, GIOCondition, gpointer) {
  gchar *text = nullptr;
  gsize length = 0;
  const GIOStatus status = g_io_channel_read_line(channel, &text, &length, nullptr, nullptr);
  if (status == G_IO_STATUS_AGAIN)
    return G_SOURCE_CONTINUE;
  if (status != G_IO_STATUS_NORMAL || !text) {
    g_free(text);
    g_main_loop_quit(program.loop);
    return G_SOURCE_REMOVE;
  }
  std::string line(text, length);
  g_free(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.pop_back();
  if (line == "walk" || line.starts_with("walk ")) {
    // The applications not to wait for, by their connections.
    std::set<std::string> notAwaited;
    for (std::size_t at = 4; at < line.size();) {
      const auto end = std::min(line.find(' ', at + 1), line.size());
      if (end > at + 1 && notAwaited.size() < maximumKnown)
        notAwaited.insert(line.substr(at + 1, end - at - 1));
      at = end;
    }
    program.walk(std::move(notAwaited));
  } else if (line == "sync") {
    program.sync();
  } else if (auto asked = askOf(line)) {
    program.ask(asked->number, asked->bound, asked->owner, asked->path);
  } else {
    program.failed("the front-window program was asked something it does not know");
  }
  return G_SOURCE_CONTINUE;
}

void fail(const char *why) {
  FrontWindowReport report;
  report.failure = why;
  write(report);
}

} // namespace

int main(int argc, char **argv) {
  // Ends with the host, also where the host was killed.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() == 1)
    return 1;
  auto milliseconds = [argc, argv](int index, long otherwise) {
    const long value = argc > index ? std::strtol(argv[index], nullptr, 10) : otherwise;
    return static_cast<int>(value > 0 && value <= 10'000 ? value : otherwise);
  };
  program.callBound = milliseconds(1, 250);
  program.walkBound = milliseconds(2, 1500);
  const char *address = std::getenv("AT_SPI_BUS_ADDRESS");
  if (!address || !*address) {
    fail("the accessibility bus is not known");
    return 2;
  }
  GError *error = nullptr;
  program.bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!program.bus) {
    if (error)
      g_error_free(error);
    fail("the accessibility bus could not be reached");
    return 2;
  }
  g_dbus_connection_set_exit_on_close(program.bus, FALSE);
  // The registry's own calls (its listing, the registration) are bounded
  // by the walk's bound; no call waits on an application here.
  atspi_set_timeout(program.walkBound, -1);
  if (atspi_init() != 0) {
    fail("the accessibility bus could not be reached");
    return 2;
  }
  program.loop = g_main_loop_new(nullptr, FALSE);
  g_signal_connect(program.bus, "closed", G_CALLBACK(+[](GDBusConnection *, gboolean, GError *, gpointer) {
                     fail("the accessibility bus went away");
                     std::_Exit(3);
                   }),
                   nullptr);
  // Applications that leave: their windows say nothing more.
  g_dbus_connection_signal_subscribe(
      program.bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *, GVariant *parameters,
         gpointer) {
        const gchar *name = nullptr;
        const gchar *before = nullptr;
        const gchar *after = nullptr;
        g_variant_get(parameters, "(&s&s&s)", &name, &before, &after);
        if (name && name[0] == ':' && after && !*after)
          program.gone(name);
      },
      nullptr, nullptr);
  AtspiEventListener *listener = atspi_event_listener_new(onEvent, nullptr, nullptr);
  for (const char *event : {activeChanged, windowActivated, windowDeactivated}) {
    GError *registerError = nullptr;
    if (!atspi_event_listener_register(listener, event, &registerError)) {
      if (registerError)
        g_error_free(registerError);
      fail("the accessibility bus's registry did not take the program's listener");
      return 2;
    }
  }
  GIOChannel *input = g_io_channel_unix_new(0);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), onInput, nullptr);
  g_main_loop_run(program.loop);
  g_io_channel_unref(input);
  g_object_unref(listener);
  return 0;
}
