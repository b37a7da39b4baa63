#include "adapters/ExternalAdapterManager.h"

#include "adapters/AdapterSandbox.h"

#include <algorithm>
#include <utility>

#include "adapters/AdapterProcessError.h"
#include "adapters/ExternalAdapter.h"

namespace vesk::adapters {

namespace {

std::string storeText(const AdapterBundleStoreError &error) { return error.description(); }

} // namespace

std::shared_ptr<ExternalAdapterManager> ExternalAdapterManager::make(ExternalAdapterManagerDependencies dependencies,
                                                                     platform::UserDefaults &defaults,
                                                                     AdapterBundleStore &store) {
  return std::shared_ptr<ExternalAdapterManager>(new ExternalAdapterManager(std::move(dependencies), defaults, store));
}

ExternalAdapterManager::ExternalAdapterManager(ExternalAdapterManagerDependencies dependencies,
                                               platform::UserDefaults &defaults, AdapterBundleStore &store)
    : dependencies_(std::move(dependencies)), defaults_(defaults), store_(store),
      work_("external adapter techniques", dependencies_.makeQueue) {}

ExternalAdapterManager::~ExternalAdapterManager() {
  // A process that went before the manager posted its release (its
  // channels, an unconfined adapter's leftovers) to its queue: each queue
  // finishes what it was handed before the manager lets go of it, so that
  // no release is dropped with the queue, nor left running past the host's
  // stop.
  for (auto &[clientID, queue] : processQueues_)
    if (!queue->isCurrent())
      queue->sync();
}

// ---- What it publishes ----------------------------------------------------------

std::shared_ptr<ExternalHostClientAdapter> ExternalAdapterManager::activeAdapter(const std::string &clientID) const {
  auto found = active_.find(clientID);
  return found == active_.end() ? nullptr : found->second;
}

bool ExternalAdapterManager::allStopped() const {
  return std::all_of(started_.begin(), started_.end(), [](const auto &runtime) { return runtime.expired(); });
}

void ExternalAdapterManager::whenAllStopped(core::Work done) {
  if (allStopped())
    return done();
  allStoppedWaiters_.push_back(std::move(done));
}

void ExternalAdapterManager::runtimeEnded() {
  if (!allStopped())
    return;
  for (auto &done : std::exchange(allStoppedWaiters_, {}))
    done();
}

void ExternalAdapterManager::setRecords(const std::vector<InstalledAdapter> &installed) {
  records_.clear();
  for (const auto &adapter : installed)
    records_.push_back({adapter, active_.contains(adapter.clientID())});
  sendChangeNotification();
}

void ExternalAdapterManager::setFailure(Failure failure) {
  failureDetail_ = std::move(failure);
  sendChangeNotification();
}

ExternalAdapterManager::ChangeObserverToken ExternalAdapterManager::addChangeObserver(std::function<void()> observer) {
  const auto token = nextChangeObserver_++;
  changeObservers_.emplace(token, std::move(observer));
  return token;
}

void ExternalAdapterManager::removeChangeObserver(ChangeObserverToken token) { changeObservers_.erase(token); }

void ExternalAdapterManager::sendChangeNotification() {
  if (onChange)
    onChange();
  tellObservers();
}

void ExternalAdapterManager::tellObservers() {
  // An observer may add or remove observers: each one present now is told
  // once, unless removed before its turn.
  std::vector<ChangeObserverToken> tokens;
  for (const auto &entry : changeObservers_)
    tokens.push_back(entry.first);
  for (auto token : tokens)
    if (auto found = changeObservers_.find(token); found != changeObservers_.end()) {
      auto observer = found->second;
      observer();
    }
}

// ---- The enabled set ------------------------------------------------------------

std::set<std::string> ExternalAdapterManager::enabledSet() const {
  auto stored = defaults_.stringArray(enabledKey);
  if (!stored)
    return {};
  return {stored->begin(), stored->end()};
}

std::vector<std::string> ExternalAdapterManager::enabledClientIDs() const {
  auto enabled = enabledSet();
  return {enabled.begin(), enabled.end()};
}

void ExternalAdapterManager::writeEnabled(std::set<std::string> enabled) {
  // A set of strings is in byte order without duplicates.
  defaults_.setStringArray(enabledKey, std::vector<std::string>(enabled.begin(), enabled.end()));
}

// ---- Starting and stopping ------------------------------------------------------

core::Expected<std::shared_ptr<core::SerialQueue>, core::ThreadRefused>
ExternalAdapterManager::processQueue(const std::string &clientID) {
  auto &queue = processQueues_[clientID];
  if (!queue) {
    auto made = dependencies_.makeQueue("external adapter " + clientID);
    if (!made) {
      processQueues_.erase(clientID);
      return core::Unexpected(made.error());
    }
    queue = std::move(*made);
  }
  return queue;
}

core::Task<ExternalAdapterManager::Failure> ExternalAdapterManager::activate(std::shared_ptr<ExternalAdapterManager> self,
                                                                             InstalledAdapter installed) {
  if (!installed.isApproved)
    co_return AdapterProcessError(AdapterProcessFailure::notApproved).description();
  const std::string clientID = installed.clientID();
  if (self->active_.contains(clientID))
    co_return std::nullopt;
  auto dataDirectory = co_await self->store_.dataDirectory(clientID);
  co_await core::resumeOn(self->dependencies_.main);
  if (!dataDirectory)
    co_return dataDirectory.error().message();
  // Another activation of the same client may have finished meanwhile.
  if (self->active_.contains(clientID))
    co_return std::nullopt;
  if (!*dataDirectory)
    co_return storeText(dataDirectory->error());
  const std::filesystem::path &data = **dataDirectory;
  // Without a thread for its process, or for the brokers' work, the adapter
  // cannot launch: said, told and journalled as any launch failure, and the
  // next activation tries again.
  auto processQueue = self->processQueue(clientID);
  auto workQueue = processQueue ? self->work_.get() : core::Unexpected(processQueue.error());
  if (!workQueue) {
    AdapterProcessError refused(AdapterProcessFailure::launchFailed, workQueue.error().message());
    journalAdapterFailure(clientID, adapterFailureCode(refused));
    if (self->onAdapterFailure)
      self->onAdapterFailure(clientID, refused.description());
    co_return refused.description();
  }

  const TechniquePlatformServices &services = self->dependencies_.services;
  TechniquePrimitives primitives = makeTechniquePrimitives(services, self->dependencies_.makeQueue);
  TechniqueBrokerDependencies brokerDependencies(self->dependencies_.main, **workQueue, services.pasteboard,
                                                 services.power);
  brokerDependencies.keepAwakeRefusals = services.keepAwakeRefusals;
  brokerDependencies.makeQueue = self->dependencies_.makeQueue;
  brokerDependencies.protectedRoots = self->dependencies_.protectedRoots;
  brokerDependencies.protectedRoots.readable.push_back(data);
  auto broker = TechniqueBroker::make(std::move(primitives), installed.manifest.client.techniques, {}, nullptr,
                                      data / hookFolderName, std::move(brokerDependencies));

  AdapterProcessDependencies processDependencies(**processQueue, self->dependencies_.main,
                                                 self->dependencies_.main);
  processDependencies.queueOwner = *processQueue;
  // The adapter's own reads are kept from the host's folders as its storage
  // requests are; the host's process folder is no folder to cover, and
  // the sandbox's own /proc does not show it.
  // A manager given no folders to keep has no sandbox to build.
  AdapterConfinement confinement;
  for (const auto &root : self->dependencies_.protectedRoots.roots)
    if (root != ProtectedRoots::hostProcessFolder())
      confinement.hiddenFolders.push_back(root);
  if (!confinement.hiddenFolders.empty())
    processDependencies.confinement = std::move(confinement);
  auto runtime = ExternalAdapter::make(installed, data, std::move(broker), std::move(processDependencies));
  // The window shows an active adapter's own failure and the tail of its
  // standard error: the observers hear when either changes, not of every
  // state.
  runtime->onChange = [weak = std::weak_ptr<ExternalAdapterManager>(self),
                       weakRuntime = std::weak_ptr<ExternalAdapter>(runtime),
                       seen = std::make_shared<std::pair<std::optional<std::string>, std::string>>()] {
    auto manager = weak.lock();
    auto changed = weakRuntime.lock();
    if (!manager || !changed)
      return;
    std::pair<std::optional<std::string>, std::string> now{changed->failureDetail(), changed->standardErrorTail()};
    if (now == *seen)
      return;
    const bool failedAnew = now.first && now.first != seen->first;
    *seen = std::move(now);
    if (failedAnew && manager->onAdapterFailure)
      manager->onAdapterFailure(changed->installed().clientID(), *changed->failureDetail());
    manager->tellObservers();
  };
  auto adapter = std::make_shared<ExternalHostClientAdapter>(runtime);
  if (!self->dependencies_.registerAdapter || !self->dependencies_.registerAdapter(
                                                  ExternalHostClientAdapter::registration(adapter)))
    // The runtime is dropped unstarted.
    co_return AdapterBundleStoreError(AdapterBundleStoreFailure::duplicateClient).description();
  self->active_[clientID] = adapter;
  auto enabled = self->enabledSet();
  enabled.insert(clientID);
  self->writeEnabled(std::move(enabled));
  // The runtime goes wherever its last task ends: the manager hears of it
  // on the main executor, unless the manager went first.
  runtime->onEnded = [weak = std::weak_ptr<ExternalAdapterManager>(self), main = &self->dependencies_.main] {
    if (!weak.expired())
      main->post([weak] {
        if (auto manager = weak.lock())
          manager->runtimeEnded();
      });
  };
  self->started_.push_back(runtime);
  runtime->start();
  if (self->onCatalogChange)
    self->onCatalogChange();
  co_return std::nullopt;
}

void ExternalAdapterManager::deactivate(const std::string &clientID) {
  auto found = active_.find(clientID);
  if (found == active_.end())
    return;
  auto adapter = std::move(found->second);
  active_.erase(found);
  adapter->runtime()->stop();
  if (dependencies_.unregisterAdapter)
    dependencies_.unregisterAdapter(domain::ClientID(clientID));
}

void ExternalAdapterManager::disable(const std::string &clientID) {
  const bool wasActive = active_.contains(clientID);
  deactivate(clientID);
  auto enabled = enabledSet();
  enabled.erase(clientID);
  writeEnabled(std::move(enabled));
  if (wasActive && onCatalogChange)
    onCatalogChange();
}

void ExternalAdapterManager::deactivateAll() {
  std::vector<std::string> clientIDs;
  for (const auto &entry : active_)
    clientIDs.push_back(entry.first);
  for (const auto &clientID : clientIDs)
    deactivate(clientID);
  active_.clear();
}

void ExternalAdapterManager::restart(const std::string &clientID) {
  if (auto adapter = activeAdapter(clientID))
    adapter->runtime()->restart();
}

// ---- The operations -------------------------------------------------------------

core::Task<void> ExternalAdapterManager::reload(bool startEnabled) { return reloadBody(shared_from_this(), startEnabled); }

core::Task<void> ExternalAdapterManager::reloadBody(std::shared_ptr<ExternalAdapterManager> self, bool startEnabled) {
  // The sandbox is probed off the main executor before anyone reviews an
  // adapter: the review dialog says what it hides on this machine.
  // Without a thread for it the probe waits for a later reload (the next
  // launch needs that thread too, and says so where it is refused).
  if (!self->dependencies_.protectedRoots.roots.empty())
    if (auto work = self->work_.get(); work && *work)
      (*work)->post([] {
        // Where adapters run confined but a bus at an abstract address
        // stays in their reach, the host says so as it starts.
        if (probeAdapterSandbox(AdapterConfinement{}.sandboxProgram).available && !adapterSocketScope().available)
          noteAbstractSocketsReachable(adapterSocketScope().reason);
      });
  auto listing = co_await self->store_.installedAdapters();
  co_await core::resumeOn(self->dependencies_.main);
  if (!listing || !*listing) {
    self->setFailure(!listing ? listing.error().message() : storeText(listing->error()));
    co_return;
  }
  const AdapterListing listed = std::move(**listing);
  auto enabled = self->enabledSet();
  self->setRecords(listed.adapters);
  if (startEnabled) {
    for (const auto &installed : listed.adapters) {
      if (!enabled.contains(installed.clientID()) || !installed.isApproved)
        continue;
      auto failure = co_await activate(self, installed);
      if (!failure) {
        self->setFailure(failure.error().message());
        co_return;
      }
      if (*failure) {
        self->setFailure(std::move(*failure));
        co_return;
      }
    }
    std::set<std::string> kept;
    for (const auto &installed : listed.adapters)
      if (installed.isApproved)
        kept.insert(installed.clientID());
    // A bundle that fails to load is still installed, and the fault may be
    // passing (a file being replaced, a folder not yet readable): its entry
    // stays, so the next launch that loads it starts it again. The store
    // names an installed bundle's folder after its client id.
    const std::string folderExtension = "." + std::string(AdapterBundleStore::bundleExtension);
    for (const auto &broken : listed.broken)
      if (broken.folderName.ends_with(folderExtension))
        kept.insert(broken.folderName.substr(0, broken.folderName.size() - folderExtension.size()));
    const auto enabledNow = self->enabledSet();
    std::erase_if(kept, [&](const std::string &clientID) { return !enabledNow.contains(clientID); });
    self->writeEnabled(std::move(kept));
    self->setRecords(listed.adapters);
  }
  // A bundle that does not load is named, while the others are listed.
  if (!listed.broken.empty()) {
    const auto &first = listed.broken.front();
    self->setFailure(first.folderName + ": " + storeText(first.error));
    co_return;
  }
  self->setFailure(std::nullopt);
}

core::Task<void> ExternalAdapterManager::install(std::filesystem::path bundle) {
  auto self = shared_from_this();
  auto inspected = co_await self->store_.inspectBundle(bundle);
  co_await core::resumeOn(self->dependencies_.main);
  if (!inspected || !*inspected) {
    self->setFailure(!inspected ? inspected.error().message() : storeText(inspected->error()));
    co_return;
  }
  self->disable((*inspected)->clientID());
  auto installed = co_await self->store_.install(bundle);
  co_await core::resumeOn(self->dependencies_.main);
  if (!installed || !*installed) {
    self->setFailure(!installed ? installed.error().message() : storeText(installed->error()));
    co_return;
  }
  self->setFailure(std::nullopt);
  (void)co_await reloadBody(self, false);
}

core::Task<void> ExternalAdapterManager::approveAndEnable(std::string clientID, std::string digest) {
  auto self = shared_from_this();
  auto approved = co_await self->store_.approve(std::move(clientID), std::move(digest));
  co_await core::resumeOn(self->dependencies_.main);
  if (!approved || !*approved) {
    self->setFailure(!approved ? approved.error().message() : storeText(approved->error()));
    co_return;
  }
  // A running adapter whose bundle changed since its approval runs the
  // code approved before (and a restart refuses it): the new approval
  // replaces it with one of the approved bundle.
  if (auto running = self->activeAdapter((*approved)->clientID());
      running && running->runtime()->installed().digest != (*approved)->digest)
    self->deactivate((*approved)->clientID());
  auto failure = co_await activate(self, std::move(**approved));
  if (!failure || *failure) {
    self->setFailure(failure ? std::move(*failure) : failure.error().message());
    co_return;
  }
  self->setFailure(std::nullopt);
  (void)co_await reloadBody(self, false);
}

core::Task<void> ExternalAdapterManager::enable(std::string clientID) {
  auto self = shared_from_this();
  auto listing = co_await self->store_.installedAdapters();
  co_await core::resumeOn(self->dependencies_.main);
  if (!listing || !*listing) {
    self->setFailure(!listing ? listing.error().message() : storeText(listing->error()));
    co_return;
  }
  const auto &adapters = (*listing)->adapters;
  auto found = std::find_if(adapters.begin(), adapters.end(),
                            [&](const InstalledAdapter &adapter) { return adapter.clientID() == clientID; });
  if (found == adapters.end()) {
    self->setFailure(AdapterBundleStoreError(AdapterBundleStoreFailure::notInstalled).description());
    co_return;
  }
  auto failure = co_await activate(self, *found);
  if (!failure || *failure) {
    self->setFailure(failure ? std::move(*failure) : failure.error().message());
    co_return;
  }
  self->setFailure(std::nullopt);
  (void)co_await reloadBody(self, false);
}

core::Task<void> ExternalAdapterManager::remove(std::string clientID) {
  auto self = shared_from_this();
  auto removed = co_await self->store_.uninstall(std::move(clientID));
  co_await core::resumeOn(self->dependencies_.main);
  if (!removed || !*removed) {
    self->setFailure(!removed ? removed.error().message() : storeText(removed->error()));
    co_return;
  }
  self->setFailure(std::nullopt);
  (void)co_await reloadBody(self, false);
}

} // namespace vesk::adapters
