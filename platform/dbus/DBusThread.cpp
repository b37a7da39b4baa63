#include "platform/dbus/DBusThread.h"

#include <future>
#include <utility>

#include <glib.h>

namespace vesk::platform {

namespace {

gboolean runWork(gpointer data) {
  (*static_cast<std::function<void()> *>(data))();
  return G_SOURCE_REMOVE;
}

void deleteWork(gpointer data) { delete static_cast<std::function<void()> *>(data); }

} // namespace

void DBusThread::runHere(const std::function<void()> &work) {
  g_main_context_push_thread_default(context_);
  work();
  g_main_context_pop_thread_default(context_);
}

core::Expected<std::shared_ptr<DBusThread>, core::ThreadRefused> DBusThread::start() {
  auto thread = std::shared_ptr<DBusThread>(new DBusThread());
  if (auto refused = thread->begin()) {
    // Never started: the destructor joins nothing.
    thread->refused_ = refused;
    return core::Unexpected(*refused);
  }
  return thread;
}

std::shared_ptr<DBusThread> DBusThread::startOrRun() {
  auto thread = std::shared_ptr<DBusThread>(new DBusThread());
  thread->refused_ = thread->begin();
  return thread;
}

DBusThread::DBusThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {}

std::optional<core::ThreadRefused> DBusThread::begin() {
  auto running = std::make_shared<std::promise<void>>();
  auto started = running->get_future();
  // The thread owns the loop and the context once it runs: it may outlive
  // this object (below). The references it takes are its own, so a thread
  // the system refuses leaves none behind.
  auto made = core::makeThread([context = context_, loop = loop_, running] {
    g_main_context_ref(context);
    g_main_loop_ref(loop);
    g_main_context_push_thread_default(context);
    running->set_value();
    g_main_loop_run(loop);
    // What the last work left behind (a reply being delivered, a
    // connection closing) is dispatched before the context goes.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  });
  if (!made)
    return made.error();
  thread_ = std::move(*made);
  started.wait();
  return std::nullopt;
}

DBusThread::~DBusThread() {
  if (!refused_) {
    post([loop = loop_] { g_main_loop_quit(loop); });
    // The last owner may let go from a reply on the bus thread itself: the
    // thread then ends by itself once that reply has run.
    if (isCurrent())
      thread_.detach();
    else if (thread_.joinable())
      thread_.join();
  }
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void DBusThread::post(std::function<void()> work) {
  if (refused_)
    return runHere(work);
  // An idle source of the context's own, never g_main_context_invoke: that
  // would run the work at once on a thread that happens to own the context.
  GSource *source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, runWork, new std::function<void()>(std::move(work)), deleteWork);
  g_source_attach(source, context_);
  g_source_unref(source);
}

void DBusThread::run(std::function<void()> work) {
  if (refused_)
    return runHere(work);
  std::promise<void> done;
  auto finished = done.get_future();
  post([&work, &done] {
    work();
    done.set_value();
  });
  finished.wait();
}

} // namespace vesk::platform
