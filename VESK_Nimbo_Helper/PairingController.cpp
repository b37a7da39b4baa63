/*
 * Carries a pairing from an open code to a stored controller. openPairing sets the code, its
 * expiry and a timer; once the caller has checked a request, complete or completeStoringOn stores
 * the key and goes on to recordPaired, which writes the list and closes the window. A closed
 * window is an expiresAt_ in the past, while code_ keeps its text. The asynchronous path does only
 * the key store's work on the other executor and posts the result back, so the controller's state
 * changes on the main one.
 */
#include "VESK_Nimbo_Helper/PairingController.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/JsonCoding.h"
#include "core/Random.h"
#include "link/ControllerCredential.h"
#include "wire/ControllerPairingPolicy.h"

namespace vesk::host {

using Policy = wire::ControllerPairingPolicy;
using Credential = link::ControllerCredential;

std::string_view describe(PairingControllerFailure failure) {
  switch (failure) {
  case PairingControllerFailure::controllerLimitReached:
    return "The limit of paired controllers is reached";
  case PairingControllerFailure::credentialNotStored:
    return "The controller's key could not be stored";
  }
  return "The pairing failed";
}

PairingController::PairingController(platform::UserDefaults &defaults, link::ControllerCredentialStore &keys,
                                     std::string keyService, std::string serviceType, core::Executor &mainExecutor,
                                     core::WallClock clock, std::optional<std::string> fixedCode)
    : defaults_(defaults), keys_(keys), keyService_(std::move(keyService)), serviceType_(std::move(serviceType)),
      executor_(mainExecutor), clock_(std::move(clock)), fixedCode_(std::move(fixedCode)),
      pairedControllers_(loadPairedControllers(defaults)) {}

PairingController::~PairingController() = default;

void PairingController::openPairing() {
  // At the limit no code could pair anyone new, so no code is drawn and a window still open is
  // closed.
  if (isAtCapacity()) {
    closePairing();
    return;
  }
  if (fixedCode_) {
    code_ = *fixedCode_;
  } else {
    char text[8];
    // Padding to six digits keeps the leading zeros: a draw of 42 reads "000042". The eight bytes
    // have room for the digits and the closing zero.
    std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(core::secureRandomBelow(1'000'000)));
    code_ = text;
  }
  expiresAt_ = clock_() + Policy::codeLifetime;
  failedAttempts_ = 0;
  closedByPairing_.reset();
  expiryTimer_.arm(std::chrono::duration_cast<core::Nanoseconds>(Policy::codeLifetime), [this] {
    // The expiry moves to the past before onExpiry runs, so a handler that asks about the window
    // finds it closed, and one that opens a new window does not have it undone here.
    expiresAt_ = core::distantPast();
    if (onExpiry)
      onExpiry();
  });
}

void PairingController::closePairing() {
  expiresAt_ = core::distantPast();
  failedAttempts_ = 0;
  closedByPairing_.reset();
  expiryTimer_.cancel();
}

void PairingController::cancelExpiryTask() {
  expiryTimer_.cancel();
}

bool PairingController::isAtCapacity() const {
  return static_cast<std::int64_t>(pairedControllers_.size()) >= Policy::maximumPairedControllers;
}

bool PairingController::isLockedOut() const { return failedAttempts_ >= Policy::maximumFailedAttempts; }

bool PairingController::isCodeAcceptable() const {
  return Policy::canAttempt(!isAtCapacity(), expiresAt_, failedAttempts_, clock_());
}

void PairingController::recordFailure() {
  // The count stops at its maximum, since overflow of a signed integer is undefined.
  if (failedAttempts_ < INT64_MAX)
    ++failedAttempts_;
  if (isLockedOut())
    expiresAt_ = core::distantPast();
}

bool PairingController::isPaired(std::string_view controllerID) const {
  return std::any_of(pairedControllers_.begin(), pairedControllers_.end(),
                     [&](const auto &record) { return record.id == controllerID; });
}

bool PairingController::isWellFormed(const domain::PairingRequest &request) {
  if (request.persistentCredential.size() != Credential::keyLength)
    return false;
  if (request.deviceID.empty() || request.deviceID.size() > maximumDeviceIDLength)
    return false;
  if (request.deviceName.size() > maximumDeviceNameLength)
    return false;
  // Accepted bytes run from '!' to '~': a space (0x20) is too low, and a UTF-8 lead byte such as
  // 0xc3 is too high.
  for (unsigned char c : request.deviceID)
    if (c < 0x21 || c > 0x7e)
      return false;
  return true;
}

// Compares the text alone: code_ outlasts its window, so isCodeAcceptable() is a separate question
// for the caller.
bool PairingController::matchesCode(std::string_view candidate) const { return Policy::matches(candidate, code_); }

namespace {

PairingControllerError notStored(const link::ControllerKeychainError &failure) {
  PairingControllerError error(PairingControllerFailure::credentialNotStored, failure.detail);
  error.storeFailure = failure.storeFailure;
  error.errorNumber = failure.status;
  return error;
}

} // namespace

core::Expected<void, PairingControllerError> PairingController::complete(const domain::PairingRequest &request) {
  // A known controller passes even at the limit, since pairing it again renames its record and
  // adds none.
  if (!isPaired(request.deviceID) && isAtCapacity())
    return core::Unexpected(PairingControllerError(PairingControllerFailure::controllerLimitReached));
  // The key comes before the record, so a failed save leaves the list and the window as they were.
  auto saved = keys_.save(request.persistentCredential.bytes, keyService_, request.deviceID);
  if (!saved)
    return core::Unexpected(notStored(saved.error()));
  recordPaired(request);
  return {};
}

void PairingController::completeStoringOn(core::Executor &storeExecutor, const domain::PairingRequest &request,
                                          Completion done) {
  if (!isPaired(request.deviceID) && isAtCapacity())
    return done(core::Unexpected(PairingControllerError(PairingControllerFailure::controllerLimitReached)));
  // The store and the key service outlive the controller: the program
  // ends the store's queue first.
  storeExecutor.post([weak = weak_from_this(), &keys = keys_, &main = executor_, service = keyService_, request,
                      done = std::move(done)] {
    // Runs on the store's executor and touches no member of the controller; the lambda captured
    // what it needs.
    auto saved = keys.save(request.persistentCredential.bytes, service, request.deviceID);
    main.post([weak, request, saved = std::move(saved), done] {
      auto self = weak.lock();
      if (!self)
        return;
      if (!saved)
        return done(core::Unexpected(notStored(saved.error())));
      self->recordPaired(request);
      done({});
    });
  });
}

void PairingController::recordPaired(const domain::PairingRequest &request) {
  auto known = std::find_if(pairedControllers_.begin(), pairedControllers_.end(),
                            [&](const auto &record) { return record.id == request.deviceID; });
  if (known == pairedControllers_.end())
    pairedControllers_.push_back({request.deviceID, request.deviceName, clock_()});
  else
    known->name = request.deviceName;
  persist();
  closePairing();
  // closePairing() clears closedByPairing_, so the name has to be set after it.
  closedByPairing_ = request.deviceName;
}

void PairingController::revoke(const std::string &controllerID) {
  if (!isPaired(controllerID))
    return;
  // The key goes first: if the process ends in between, a record without a key remains, which
  // acceptedCredentials() skips.
  keys_.remove(keyService_, controllerID);
  std::erase_if(pairedControllers_, [&](const auto &record) { return record.id == controllerID; });
  persist();
}

std::vector<platform::PreSharedKey> PairingController::acceptedCredentials() const {
  std::vector<platform::PreSharedKey> credentials;
  if (isCodeAcceptable())
    credentials.push_back({Credential::pairingKey(code_, serviceType_, Credential::pairingInfoLabel()),
                           std::string(Credential::pairingIdentity)});
  // A controller whose key cannot be read is left out here but stays in the paired list.
  for (const auto &record : pairedControllers_)
    if (auto key = keys_.read(keyService_, record.id))
      credentials.push_back({std::move(*key), std::string(Credential::deviceIdentityPrefix) + record.id});
  return credentials;
}

void PairingController::persist() {
  auto document = encodeStoredList(pairedControllers_);
  if (!document)
    return;
  defaults_.setData(storedListKey, core::Data::fromString(*document));
}

std::optional<std::string> PairingController::encodeStoredList(const std::vector<PairedControllerRecord> &records) {
  // Text that is not UTF-8 cannot be written; the list then stays unsaved.
  return domain::encodePairedControllerList(records);
}

std::optional<std::vector<PairedControllerRecord>> PairingController::decodeStoredList(std::string_view document) {
  return domain::decodePairedControllerList(document);
}

std::vector<PairedControllerRecord> PairingController::loadPairedControllers(platform::UserDefaults &defaults) {
  // The legacy keys go at each load, whether or not there is a current list; their values are not
  // carried over.
  for (auto key : legacyKeys)
    defaults.removeValue(key);
  auto stored = defaults.data(storedListKey);
  if (!stored)
    return {};
  auto records = decodeStoredList(stored->view());
  if (!records)
    return {};
  // Entries past the limit are dropped from the end, and in memory only; the stored document
  // changes with the next persist().
  if (static_cast<std::int64_t>(records->size()) > Policy::maximumPairedControllers)
    records->resize(Policy::maximumPairedControllers);
  return *records;
}

} // namespace vesk::host
