#pragma once

// How every client the controller can drive reaches the server: the adapter
// interface, the registry of adapters by client id, and the adapter made of
// callbacks that the server uses for its own clients.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Expected.h"
#include "core/Uuid.h"
#include "domain/ClientAction.h"
#include "domain/ClientManifest.h"
#include "domain/ClientStateSnapshot.h"
#include "domain/ClientValue.h"

namespace vesk::host {

using StateCallback = std::function<void(const domain::ClientStateSnapshot &)>;
using ActionResultCallback = std::function<void(const domain::ClientActionResult &)>;
template <class T>
using AdapterResult = core::Expected<T, domain::ClientActionError>;
template <class T>
using AdapterCompletion = std::function<void(AdapterResult<T>)>;

// Main executor only. The asynchronous operations answer through their
// completion, on the main executor, possibly before they return.
class HostClientAdapter {
public:
  virtual ~HostClientAdapter() = default;

  virtual domain::ClientManifest manifest() const = 0;
  // Computed on each read.
  virtual domain::ClientStateSnapshot state() const = 0;
  virtual void setOnState(StateCallback callback) = 0;
  virtual void setOnActionResult(ActionResultCallback callback) = 0;
  virtual void start() = 0;
  virtual void stop() = 0;
  // A new state, if any, comes through the state callback.
  virtual void refresh() = 0;
  virtual void publishState() = 0;
  // Exactly one result with this request id is expected later through the
  // action-result callback.
  virtual void perform(const domain::ClientAction &action, const core::Uuid &requestID) = 0;
  virtual void handleRealtime(const domain::ClientRealtimeAction &action) = 0;
  virtual void asset(const domain::ClientAssetRequest &request,
                     AdapterCompletion<std::optional<domain::ClientAsset>> completion) = 0;

  // Dictation targets; an adapter that cannot be one fails each with
  // unsupportedAction.
  virtual void captureDictationTarget(const core::Uuid &requestID, AdapterCompletion<domain::ClientValue> completion);
  virtual void prepareTranscript(const std::string &transcript, const domain::ClientValue &target,
                                 const core::Uuid &requestID, AdapterCompletion<domain::ClientValue> completion);
  virtual void deliverTranscript(const std::string &transcript, const domain::ClientValue &target,
                                 const std::optional<domain::ClientValue> &preparation, const core::Uuid &requestID,
                                 AdapterCompletion<void> completion);
};

// The state of a client whose server is gone.
domain::ClientStateSnapshot fallbackClientSnapshot(const domain::ClientID &clientID);

// One adapter per client id; holds them strongly.
class HostClientAdapterRegistry {
public:
  // Registering an id twice is a programming error and is refused: the
  // first adapter stays and false is answered.
  bool registerAdapter(std::shared_ptr<HostClientAdapter> adapter);
  std::shared_ptr<HostClientAdapter> adapter(const domain::ClientID &clientID) const;
  std::shared_ptr<HostClientAdapter> unregisterAdapter(const domain::ClientID &clientID);
  // Every manifest, by display name (case-insensitive, ascending; stable).
  std::vector<domain::ClientManifest> catalog() const;
  // Every adapter's state in catalogue order.
  std::vector<domain::ClientStateSnapshot> stateSnapshots() const;
  void startAll();
  void stopAll();
  std::size_t size() const { return adapters_.size(); }

private:
  std::map<std::string, std::shared_ptr<HostClientAdapter>> adapters_;
};

// An adapter made of callbacks; the callbacks the server builds hold it
// weakly.
class ClosureHostClientAdapter final : public HostClientAdapter,
                                       public std::enable_shared_from_this<ClosureHostClientAdapter> {
public:
  using ActionHandler =
      std::function<void(const domain::ClientAction &, const core::Uuid &, ActionResultCallback completion)>;
  using AssetHandler = std::function<void(const domain::ClientAssetRequest &,
                                          AdapterCompletion<std::optional<domain::ClientAsset>>)>;

  struct Handlers {
    std::function<domain::ClientStateSnapshot()> stateProvider;
    std::function<void()> startHandler;
    std::function<void()> stopHandler;
    std::function<void()> refreshHandler;
    ActionHandler actionHandler;
    std::function<void(const domain::ClientRealtimeAction &)> realtimeHandler;
    // None: every fetch yields no asset.
    AssetHandler assetHandler;
  };

  ClosureHostClientAdapter(domain::ClientManifest manifest, Handlers handlers)
      : manifest_(std::move(manifest)), handlers_(std::move(handlers)) {}

  domain::ClientManifest manifest() const override { return manifest_; }
  domain::ClientStateSnapshot state() const override;
  void setOnState(StateCallback callback) override { onState_ = std::move(callback); }
  void setOnActionResult(ActionResultCallback callback) override { onActionResult_ = std::move(callback); }
  void start() override;
  void stop() override;
  void refresh() override;
  void publishState() override;
  void perform(const domain::ClientAction &action, const core::Uuid &requestID) override;
  void handleRealtime(const domain::ClientRealtimeAction &action) override;
  void asset(const domain::ClientAssetRequest &request,
             AdapterCompletion<std::optional<domain::ClientAsset>> completion) override;

private:
  domain::ClientManifest manifest_;
  Handlers handlers_;
  StateCallback onState_;
  ActionResultCallback onActionResult_;
};

} // namespace vesk::host
