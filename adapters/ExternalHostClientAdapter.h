#pragma once

// An installed adapter as one more client of the server: every part of the
// client contract is a single forward to the adapter's runtime, which holds
// the state and the callbacks. No checks, no time limits and no state of
// its own; the runtime's errors reach the caller as client action errors,
// with the runtime's text unchanged.
//
// Main executor only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/AdapterProcessError.h"
#include "adapters/ExternalAdapter.h"
#include "clients/ClientDictationTarget.h"
#include "clients/HostClientAdapter.h"
#include "clients/HostClientAdapterRegistry.h"

namespace vesk::adapters {

class ExternalHostClientAdapter final : public clients::HostClientAdapter,
                                        public clients::ClientDictationTarget,
                                        public std::enable_shared_from_this<ExternalHostClientAdapter> {
public:
  explicit ExternalHostClientAdapter(std::shared_ptr<ExternalAdapter> runtime) : runtime_(std::move(runtime)) {}

  const std::shared_ptr<ExternalAdapter> &runtime() const { return runtime_; }

  // The client as the registry files it, with itself as dictation target.
  static clients::ClientRegistration registration(const std::shared_ptr<ExternalHostClientAdapter> &adapter);

  // A runtime failure as the client contract reports it.
  static domain::ClientActionError clientError(const AdapterProcessError &error);

  domain::ClientManifest manifest() const override { return runtime_->manifest(); }
  domain::ClientStateSnapshot state() const override { return runtime_->state(); }
  std::uint64_t mappingRevision() const override { return runtime_->state().mappingRevision; }
  bool supports(std::string_view behaviorID) const override;

  void setOnState(clients::StateCallback callback) override { runtime_->onState = std::move(callback); }
  void setOnActionResult(clients::ActionResultCallback callback) override {
    runtime_->onActionResult = std::move(callback);
  }
  void start() override { runtime_->start(); }
  void stop() override { runtime_->stop(); }
  void refresh() override { runtime_->refresh(); }
  void publishState() override;
  void perform(const domain::ClientAction &action, const core::Uuid &requestID) override {
    runtime_->perform(action, requestID);
  }
  void handleRealtime(const domain::ClientRealtimeAction &action) override { runtime_->sendRealtime(action); }
  void asset(const domain::ClientAssetRequest &request,
             clients::AdapterCompletion<std::optional<domain::ClientAsset>> completion) override;

  void captureDictationTarget(const core::Uuid &requestID,
                              clients::AdapterCompletion<domain::ClientValue> completion) override;
  void prepareTranscript(const std::string &transcript, const domain::ClientValue &target,
                         const core::Uuid &requestID,
                         clients::AdapterCompletion<domain::ClientValue> completion) override;
  void deliverTranscript(const std::string &transcript, const domain::ClientValue &target,
                         const std::optional<domain::ClientValue> &preparation, const core::Uuid &requestID,
                         clients::AdapterCompletion<void> completion) override;

private:
  const std::shared_ptr<ExternalAdapter> runtime_;
};

} // namespace vesk::adapters
