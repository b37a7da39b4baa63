#include "platform/dbus/GLibTimer.h"

#include <algorithm>
#include <utility>

#include <glib.h>

namespace vesk::platform {

namespace {

gboolean tick(gpointer data) {
  // Taken out first, and the source ended before it runs: what it runs
  // may arm the timer again, cancel it or destroy it, and `armed` says
  // false from here on.
  auto fired = std::move(*static_cast<std::function<void()> *>(data));
  g_source_destroy(g_main_current_source());
  if (fired)
    fired();
  return G_SOURCE_REMOVE;
}

void deleteTick(gpointer data) { delete static_cast<std::function<void()> *>(data); }

} // namespace

GLibTimer::GLibTimer(GLibTimer &&other) noexcept : source_(std::exchange(other.source_, nullptr)) {}

GLibTimer &GLibTimer::operator=(GLibTimer &&other) noexcept {
  if (this != &other) {
    cancel();
    source_ = std::exchange(other.source_, nullptr);
  }
  return *this;
}

void GLibTimer::arm(GMainContext *context, std::chrono::milliseconds after, std::function<void()> fired) {
  cancel();
  source_ = g_timeout_source_new(static_cast<guint>(std::max<std::chrono::milliseconds::rep>(after.count(), 0)));
  g_source_set_callback(source_, tick, new std::function<void()>(std::move(fired)), deleteTick);
  g_source_attach(source_, context);
}

void GLibTimer::cancel() {
  if (!source_)
    return;
  // One that fired is destroyed already; destroying it again does nothing.
  g_source_destroy(source_);
  g_source_unref(source_);
  source_ = nullptr;
}

bool GLibTimer::armed() const { return source_ && !g_source_is_destroyed(source_); }

} // namespace vesk::platform
