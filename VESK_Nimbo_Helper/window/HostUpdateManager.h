#pragma once

// Tells the user, on request, whether a newer build of the host has been
// published: fetches the release manifest from the HTTPS address in the
// bundle's "VESKReleaseManifestURL", accepts it only by the rules of
// HostReleaseManifest.h, and compares its version with the running one.
// It downloads nothing: an available update is an address the window hands
// to the system. Nothing checks by itself; only "Check for Updates" does.
//
// The window makes one from the main bundle and keeps it for its life. It
// is used on the main executor only: `check` is a task started there, its
// transfer runs on the manager's own queue, and every status change happens
// back on the main executor. A check still running when the manager goes is
// stopped, and its end changes nothing anybody sees.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "VESK_Nimbo_Helper/window/HostReleaseManifest.h"
#include "core/QueueFactory.h"
#include "core/Task.h"
#include "core/Time.h"
#include "platform/bundle/BundleInfo.h"

namespace vesk::window {

struct HostUpdateStatusIdle {
  friend bool operator==(const HostUpdateStatusIdle &, const HostUpdateStatusIdle &) = default;
};
struct HostUpdateStatusChecking {
  friend bool operator==(const HostUpdateStatusChecking &, const HostUpdateStatusChecking &) = default;
};
struct HostUpdateStatusCurrent {
  friend bool operator==(const HostUpdateStatusCurrent &, const HostUpdateStatusCurrent &) = default;
};
struct HostUpdateStatusAvailable {
  std::string version;
  std::string url;
  friend bool operator==(const HostUpdateStatusAvailable &, const HostUpdateStatusAvailable &) = default;
};
struct HostUpdateStatusFailed {
  std::string message;
  friend bool operator==(const HostUpdateStatusFailed &, const HostUpdateStatusFailed &) = default;
};
using HostUpdateStatus = std::variant<HostUpdateStatusIdle, HostUpdateStatusChecking, HostUpdateStatusCurrent,
                                      HostUpdateStatusAvailable, HostUpdateStatusFailed>;

class HostUpdateManager {
public:
  using Status = HostUpdateStatus;

  static constexpr std::string_view notConfiguredText = "Update checks are not configured in this build.";
  static constexpr std::string_view checkFailedText = "Could not check for updates. Try again later.";
  // The manifest is a few hundred bytes; a body past this is not one.
  static constexpr std::size_t maximumManifestBytes = 1024 * 1024;

  struct Options {
    // For the whole request, redirects included.
    core::Nanoseconds timeLimit = std::chrono::seconds(15);
    // Certificates to trust instead of the system's (tests).
    std::optional<std::filesystem::path> trustedCertificates;
    // Makes the transfers' queue, at the first check.
    core::QueueFactory makeQueue = core::systemQueues();
  };

  // Reads the manifest URL and the running version ("CFBundleShortVersionString",
  // else "0") from `bundle`; the status starts idle and nothing is checked.
  explicit HostUpdateManager(const platform::BundleInfo &bundle) : HostUpdateManager(bundle, Options{}) {}
  HostUpdateManager(const platform::BundleInfo &bundle, Options options);
  ~HostUpdateManager();
  HostUpdateManager(const HostUpdateManager &) = delete;
  HostUpdateManager &operator=(const HostUpdateManager &) = delete;

  const Status &status() const;
  const std::optional<HostReleaseURL> &manifestURL() const;
  const std::string &currentVersion() const;
  // Told after every status change, on the executor the check runs on.
  void setOnChange(std::function<void()> handler);

  // Runs one check to its end: failed at once without a manifest URL,
  // else checking, then available, current or failed. Never fails itself.
  core::Task<void> check();

  // -1 when `a` is older than `b`, 0 when equal, 1 when newer. Each text
  // is split at "." with empty pieces dropped; a piece that is not a
  // decimal integer in the signed 64-bit range (an optional sign, then
  // digits only) counts as 0, and so does a missing one.
  static int compareVersions(std::string_view a, std::string_view b);

private:
  struct State;
  // The check's body: it holds the state, not the manager.
  static core::Task<void> run(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

} // namespace vesk::window
