#pragma once

// A D-Bus thread: a private GLib main context, pushed as that thread's
// default, so every bus connection, signal subscription and method reply
// made on it dispatches there and nowhere else. The host runs two, the
// Linux desktop's (its buses) and the keychain's own (its Secret Service
// connection). Qt's thread (the GUI thread) runs GLib's global context;
// nothing of ours touches it.
//
// Threads: `post` is safe from any thread; the posted work runs on the bus
// thread, in order. `run` posts and waits, for start-up and orderly
// shutdown only (never from the bus thread, never on the core loop once it
// runs). Results go back to the core by posting to its executor; nothing
// here calls into the core.

#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "core/Expected.h"
#include "core/Threads.h"

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace vesk::platform {

class DBusThread {
public:
  // The thread, running; or the system's refusal of it (for a part whose
  // start needs it).
  static core::Expected<std::shared_ptr<DBusThread>, core::ThreadRefused> start();
  // The thread, running; or, when the system refuses it, one that never
  // runs: its work runs at once on the caller's thread, with its context
  // pushed as that thread's default meanwhile, and `refused` says why. A
  // part that can go without its bus keeps going with it: nothing can
  // connect through it, so its work finds no bus and answers so.
  static std::shared_ptr<DBusThread> startOrRun();
  // Why the system refused the thread; none when it runs.
  const std::optional<core::ThreadRefused> &refused() const { return refused_; }
  // Stops the loop once the work posted before has run, and joins; on the
  // bus thread itself (its last owner let go from there), the thread ends
  // by itself instead.
  ~DBusThread();
  DBusThread(const DBusThread &) = delete;
  DBusThread &operator=(const DBusThread &) = delete;

  void post(std::function<void()> work);
  // Posts `work` and waits until it has run.
  void run(std::function<void()> work);
  bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }
  // The thread's context; its sources are touched on the bus thread only.
  GMainContext *context() const { return context_; }

private:
  DBusThread();
  // Makes the thread; the refusal, if the system refuses it.
  std::optional<core::ThreadRefused> begin();
  // A refused thread's work, on the caller's thread.
  void runHere(const std::function<void()> &work);
  GMainContext *context_ = nullptr;
  GMainLoop *loop_ = nullptr;
  std::thread thread_;
  std::optional<core::ThreadRefused> refused_;
};

} // namespace vesk::platform
