/*
 * Declares an adapter whose behaviour is supplied as a set of callbacks, so a client can meet the
 * contract without a subclass. The manifest and the handlers are fixed at construction, while the
 * state and result callbacks are set afterwards by whoever listens. Calls go in through the
 * handlers, and states and results come out through those two callbacks.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "clients/HostClientAdapter.h"

namespace vesk::clients {

// An adapter made of callbacks, for clients whose behaviour lives in
// services of their own; the callbacks it hands out hold it weakly.
class ClosureHostClientAdapter final : public HostClientAdapter,
                                       public std::enable_shared_from_this<ClosureHostClientAdapter> {
public:
  using ActionHandler =
      std::function<void(const domain::ClientAction &, const core::Uuid &, ActionResultCallback completion)>;
  using AssetHandler = std::function<void(const domain::ClientAssetRequest &,
                                          AdapterCompletion<std::optional<domain::ClientAsset>>)>;

  // Every member may be left empty, since each is tested before it is called. What a handler
  // captures by reference has to outlive the adapter, which keeps the handlers until it is
  // destroyed.
  struct Handlers {
    // Runs on each read of the state, with no caching in between. None: the state is the fallback
    // snapshot for the manifest's id.
    std::function<domain::ClientStateSnapshot()> stateProvider;
    // None: the revision is read from a whole state.
    std::function<std::uint64_t()> mappingRevisionProvider;
    std::function<void()> startHandler;
    std::function<void()> stopHandler;
    std::function<void()> refreshHandler;
    std::function<void()> controllerAuthorisedHandler;
    // Receives a completion that it may keep and call later, even after the adapter is gone; the
    // result is then dropped. The adapter does not check that it is called once.
    ActionHandler actionHandler;
    std::function<void(const domain::ClientRealtimeAction &)> realtimeHandler;
    // None: every fetch yields no asset.
    AssetHandler assetHandler;
    std::function<void(domain::ControllerInteractionResource, const std::string &controllerID)>
        interactionReleaseHandler;
  };

  // Only stores its arguments; no handler runs before the first call. Build it through a shared
  // pointer, or perform() has no weak reference to reach it by and its results are lost.
  ClosureHostClientAdapter(domain::ClientManifest manifest, Handlers handlers)
      : manifest_(std::move(manifest)), handlers_(std::move(handlers)) {}

  domain::ClientManifest manifest() const override { return manifest_; }
  domain::ClientStateSnapshot state() const override;
  std::uint64_t mappingRevision() const override;
  bool supports(std::string_view behaviorID) const override;
  void setOnState(StateCallback callback) override { onState_ = std::move(callback); }
  void setOnActionResult(ActionResultCallback callback) override { onActionResult_ = std::move(callback); }
  void start() override;
  void stop() override;
  void refresh() override;
  void publishState() override;
  void controllerAuthorised() override;
  void perform(const domain::ClientAction &action, const core::Uuid &requestID) override;
  void handleRealtime(const domain::ClientRealtimeAction &action) override;
  void asset(const domain::ClientAssetRequest &request,
             AdapterCompletion<std::optional<domain::ClientAsset>> completion) override;
  void releaseInteraction(domain::ControllerInteractionResource resource, const std::string &controllerID) override;

private:
  domain::ClientManifest manifest_;
  Handlers handlers_;
  // Empty until the listener is set, and publishState() does nothing until then.
  StateCallback onState_;
  ActionResultCallback onActionResult_;
};

} // namespace vesk::clients
