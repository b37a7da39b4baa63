#pragma once

// Turns installed adapter bundles into live clients of the host: lists them
// for the Adapters page, remembers which the user enabled, starts approved
// ones (a broker over fresh primitives, a runtime, the client bridge,
// registered through the function the program gives) and stops them, and
// installs, approves and removes bundles through the store.
//
// Main executor only. The operations suspend only while the store works,
// so others may run in those gaps; `active`, the records and the enabled
// set change only between suspensions. No public operation fails towards
// its caller: each puts its error's text into `failureDetail`.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "adapters/AdapterBundleStore.h"
#include "adapters/ExternalHostClientAdapter.h"
#include "adapters/InstalledAdapter.h"
#include "adapters/StoragePathGuard.h"
#include "adapters/TechniqueBroker.h"
#include "clients/HostClientAdapterRegistry.h"
#include "core/EventLoop.h"
#include "core/QueueFactory.h"
#include "core/Executor.h"
#include "core/Task.h"
#include "platform/settings/UserDefaults.h"

namespace vesk::adapters {

struct ExternalAdapterRecord {
  InstalledAdapter installed;
  // Whether the adapter was active when the record was made.
  bool isEnabled = false;

  friend bool operator==(const ExternalAdapterRecord &, const ExternalAdapterRecord &) = default;
};

struct ExternalAdapterManagerDependencies {
  ExternalAdapterManagerDependencies(core::Executor &mainExecutor, TechniquePlatformServices platformServices)
      : main(mainExecutor), services(platformServices) {}

  core::Executor &main;
  // What each adapter's broker makes its primitives on.
  TechniquePlatformServices services;
  // The host's own files, which no adapter's storage reads; each adapter's
  // own data folder is added as readable.
  ProtectedRoots protectedRoots;
  // Registers a new client (and connects its callbacks); false when the
  // client id is taken.
  std::function<bool(clients::ClientRegistration)> registerAdapter;
  // Takes the client out of the table and stops it.
  std::function<void(const domain::ClientID &)> unregisterAdapter;
  // Makes each adapter's process queue; a refused thread fails that
  // adapter's launch alone.
  core::QueueFactory makeQueue = core::systemQueues();
};

class ExternalAdapterManager : public std::enable_shared_from_this<ExternalAdapterManager> {
public:
  static constexpr const char *enabledKey = "externalAdapters.enabledClientIDs";
  static constexpr const char *hookFolderName = "Hook Inboxes";

  static std::shared_ptr<ExternalAdapterManager> make(ExternalAdapterManagerDependencies dependencies,
                                                      platform::UserDefaults &defaults, AdapterBundleStore &store);
  ~ExternalAdapterManager();
  ExternalAdapterManager(const ExternalAdapterManager &) = delete;
  ExternalAdapterManager &operator=(const ExternalAdapterManager &) = delete;

  const std::vector<ExternalAdapterRecord> &records() const { return records_; }
  const std::optional<std::string> &failureDetail() const { return failureDetail_; }
  // The enabled set as the defaults hold it (anything but an array of
  // strings reads as empty).
  std::vector<std::string> enabledClientIDs() const;
  bool isActive(const std::string &clientID) const { return active_.contains(clientID); }
  std::shared_ptr<ExternalHostClientAdapter> activeAdapter(const std::string &clientID) const;

  // Told of every change of `records` or `failureDetail`.
  std::function<void()> onChange;
  // The same change notification for any number of observers (the host's
  // window among them), each until it is removed; main executor only. They
  // also hear when an active adapter's failure detail or the tail of its
  // standard error changes.
  using ChangeObserverToken = std::uint64_t;
  ChangeObserverToken addChangeObserver(std::function<void()> observer);
  void removeChangeObserver(ChangeObserverToken token);
  // Where the operations run: their tasks are started here.
  core::Executor &mainExecutor() const { return dependencies_.main; }
  // Told after an adapter was activated, and after an active one was
  // disabled.
  std::function<void()> onCatalogChange;
  // Told of each new failure of an active adapter (a line that is not the
  // protocol, an exit, a late answer), with its client id and the text its
  // state holds; not again while the same failure stands.
  std::function<void(const std::string &clientID, const std::string &failure)> onAdapterFailure;

  core::Task<void> reload(bool startEnabled);
  core::Task<void> refresh() { return reload(false); }
  core::Task<void> install(std::filesystem::path bundle);
  core::Task<void> approveAndEnable(std::string clientID, std::string digest);
  core::Task<void> enable(std::string clientID);
  core::Task<void> remove(std::string clientID);
  void disable(const std::string &clientID);
  void restart(const std::string &clientID);
  // Stops and unregisters every active adapter; the enabled set and the
  // records stay, and the catalogue is not told.
  void deactivateAll();

  // Whether every runtime this manager started has been let go by its
  // tasks (each stop ran to its end).
  bool allStopped() const;
  // Runs `done` once they all have: at once when they have, else on the
  // main executor as the last one goes.
  void whenAllStopped(core::Work done);

private:
  using Failure = std::optional<std::string>;

  ExternalAdapterManager(ExternalAdapterManagerDependencies dependencies, platform::UserDefaults &defaults,
                         AdapterBundleStore &store);

  static core::Task<Failure> activate(std::shared_ptr<ExternalAdapterManager> self, InstalledAdapter installed);
  static core::Task<void> reloadBody(std::shared_ptr<ExternalAdapterManager> self, bool startEnabled);

  void writeEnabled(std::set<std::string> enabled);
  std::set<std::string> enabledSet() const;
  void setRecords(const std::vector<InstalledAdapter> &installed);
  void setFailure(Failure failure);
  void deactivate(const std::string &clientID);
  void sendChangeNotification();
  // The change observers alone (an active adapter's failure changed).
  void tellObservers();
  // After a runtime went: runs the waiters once none is left.
  void runtimeEnded();
  core::Expected<std::shared_ptr<core::SerialQueue>, core::ThreadRefused> processQueue(const std::string &clientID);

  ExternalAdapterManagerDependencies dependencies_;
  platform::UserDefaults &defaults_;
  AdapterBundleStore &store_;
  std::vector<ExternalAdapterRecord> records_;
  std::optional<std::string> failureDetail_;
  std::map<std::string, std::shared_ptr<ExternalHostClientAdapter>> active_;
  // Each client id's process queue, kept for the manager's life so that a
  // stopped runtime's last tasks still have somewhere to run; and one work
  // queue for every broker, made with the first that needs it.
  std::map<std::string, std::shared_ptr<core::SerialQueue>> processQueues_;
  core::QueueOnDemand work_;
  // Every runtime started, held weakly, to tell when all have ended.
  std::vector<std::weak_ptr<ExternalAdapter>> started_;
  // Those waiting for them to end.
  std::vector<core::Work> allStoppedWaiters_;
  std::map<ChangeObserverToken, std::function<void()>> changeObservers_;
  ChangeObserverToken nextChangeObserver_ = 1;
};

} // namespace vesk::adapters
