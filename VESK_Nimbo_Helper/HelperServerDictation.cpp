// Dictation as controllers ask for it: the dictation lease each action
// takes, keeps or leaves, the actions handed to the dictation service and
// their results answered, and the dictation state pushed to every
// authorised controller.

#include "VESK_Nimbo_Helper/HelperServer.h"

#include <string>
#include <utility>
#include <variant>

#include "clients/ClientDictationTarget.h"

namespace vesk::host {

namespace obs = observability;
using Payload = wire::ControllerWirePayload;
using Resource = domain::ControllerInteractionResource;

// Unlike rejectDictationBusy, this doesn't store the refusal under the request id, so the same id
// sent again is not answered from it.
void HelperServer::refuseDictation(Request &request) {
  domain::DictationActionResult result{request.requestID(), false, "Controller is not authorised",
                                       domain::DictationActionFailure::internalFailure};
  recordCompletion(&request.reply, obs::ObservabilityDomain::dictation, false, "internalFailure");
  request.reply.answer(Payload::DictationActionResult{std::move(result)});
}

// An action passes three gates: its id must be new, the lease must allow it, and its reply must be
// parked. Only then does it reach the service, whose result comes back through
// deliverDictationResult under the same id.
void HelperServer::routeDictation(Request &request) {
  const auto &action = request.body<Payload::DictationAction>();
  const core::Uuid &requestID = request.requestID();
  HostSession &session = *request.session;
  // A repeated id gets the stored result again, so a resent action does not run twice.
  if (auto cached = dictationResults_.cachedResult(requestID)) {
    request.reply.answer(Payload::DictationActionResult{*cached});
    return;
  }
  // Returning here leaves pendingDictation_ as it is, so a reply already parked under this id is
  // not replaced.
  if (!dictationResults_.beginProcessing(requestID))
    return;
  std::string deviceID = session.deviceID.value_or("");
  std::string ownerName = session.deviceName.value_or("Another controller");
  switch (domain::dictationLeaseUse(action)) {
  case domain::DictationLeaseUse::takes: {
    if (auto holder = interactionLeases_->acquire(Resource::dictation, deviceID, ownerName))
      return rejectDictationBusy(requestID, holder->name, request.reply);
    // Remembered for releaseDictationLeaseAfter, which asks this client whether a finished
    // recording already ends the lease.
    if (const auto *start = std::get_if<domain::DictationActionStart>(&action))
      dictationLeaseClient_ = start->forClient;
    else if (const auto *fromController = std::get_if<domain::DictationActionStartFromController>(&action))
      dictationLeaseClient_ = fromController->forClient;
    break;
  }
  // Passes when nobody holds the lease or the sender does, but takes nothing: a free lease stays
  // free.
  case domain::DictationLeaseUse::freeOrSenders: {
    auto holder = interactionLeases_->owner(Resource::dictation);
    if (holder && holder->id != deviceID)
      return rejectDictationBusy(requestID, holder->name, request.reply);
    break;
  }
  case domain::DictationLeaseUse::none:
    break;
  }
  // Parked before the action is enqueued, so that even a result delivered at once finds its reply.
  // The reply is moved from here on and must not be used through the request.
  pendingDictation_.insert_or_assign(requestID, PendingDictation{action, std::move(request.reply)});
  dictation_->enqueue(action, requestID);
}

void HelperServer::rejectDictationBusy(const core::Uuid &requestID, const std::string &ownerName,
                                       PendingReply &reply) {
  domain::DictationActionResult result{requestID, false, ownerName + " is using dictation",
                                       domain::DictationActionFailure::controllerBusy};
  // Stored before the move below. A retry with the same id gets this busy answer even once the
  // lease is free; a new attempt needs a new id.
  dictationResults_.store(result, requestID);
  recordCompletion(&reply, obs::ObservabilityDomain::dictation, false, "controllerBusy");
  reply.answer(Payload::DictationActionResult{std::move(result)});
}

void HelperServer::broadcastDictationState(const domain::TranscriptionStateSnapshot &state) {
  dictationState_ = state;
  stateBroadcaster_.broadcast(Payload::DictationState{state});
  sendChangeNotification();
}

void HelperServer::deliverDictationResult(const domain::DictationActionResult &result) {
  const core::Uuid &requestID = result.requestID;
  std::optional<PendingDictation> pending;
  if (auto found = pendingDictation_.find(requestID); found != pendingDictation_.end()) {
    // Moved out before the erase, which would destroy the reply along with its entry.
    pending.emplace(std::move(found->second));
    pendingDictation_.erase(found);
  }
  // Runs before the answer, so a controller that reacts to it at once finds the lease already
  // updated.
  if (pending)
    releaseDictationLeaseAfter(result, *pending);
  std::optional<std::string> failureCode;
  if (result.failure)
    failureCode = std::string(core::enumName(*result.failure));
  recordCompletion(pending ? &pending->reply : nullptr, obs::ObservabilityDomain::dictation, result.success,
                   failureCode);
  // Stored even when no reply was pending, so a later repeat of the id can still be answered.
  dictationResults_.store(result, requestID);
  if (pending)
    pending->reply.answer(Payload::DictationActionResult{result});
}

void HelperServer::releaseDictationLeaseAfter(const domain::DictationActionResult &result,
                                              const PendingDictation &pending) {
  auto wire = pending.reply.connection();
  // With the connection or its session gone there is no device id to release for; the connection's
  // teardown releases that device's leases itself.
  if (!wire)
    return;
  auto session = sessionManager_.session(wire.get());
  if (!session || !session->deviceID)
    return;
  const auto &action = pending.action;
  using F = domain::DictationActionFailure;
  bool ends = false;
  if (result.success) {
    // A client that takes the text as soon as it is transcribed has had it
    // once the recording is finished.
    bool deliveredAtOnce = false;
    if (dictationLeaseClient_)
      if (const auto *client = clientAdapters_.registration(*dictationLeaseClient_); client && client->dictationTarget)
        deliveredAtOnce = client->dictationTarget->receivesTranscriptAtOnce();
    // After a successful stop, a client that receives at once ends the lease. For any other, or an
    // unknown one, the text is still pending and the lease stays until a send or cancel succeeds.
    ends = std::holds_alternative<domain::DictationActionCancel>(action) ||
           std::holds_alternative<domain::DictationActionSendPending>(action) ||
           ((std::holds_alternative<domain::DictationActionFinishFromController>(action) ||
             std::holds_alternative<domain::DictationActionStop>(action)) &&
            deliveredAtOnce);
  } else {
    // A failed start leaves nothing to hold the lease for. A failed stop or send keeps it, so the
    // controller can try again, unless the transcript is gone or its target changed.
    ends = std::holds_alternative<domain::DictationActionStart>(action) ||
           std::holds_alternative<domain::DictationActionStartFromController>(action) ||
           result.failure == F::noPendingTranscript || result.failure == F::targetChanged;
  }
  if (!ends)
    return;
  interactionLeases_->release(Resource::dictation, *session->deviceID);
  dictationLeaseClient_.reset();
}

} // namespace vesk::host
