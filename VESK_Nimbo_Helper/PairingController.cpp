#include "VESK_Nimbo_Helper/PairingController.h"

#include <algorithm>
#include <cstdio>

#include "core/JsonCoding.h"
#include "core/Random.h"

namespace vesk::host {

std::string_view describe(PairingControllerFailure failure) {
  switch (failure) {
  case PairingControllerFailure::controllerLimitReached:
    return "The limit of paired controllers is reached";
  case PairingControllerFailure::credentialNotStored:
    return "The controller's key could not be stored";
  }
  return "The pairing failed";
}

core::Date distantPast() { return core::dateFromSecondsSince1970(-62'135'596'800.0); }

PairingController::PairingController(platform::UserDefaults &defaults, PairingKeyStore &keys,
                                     PairingKeyFunction pairingKey, core::Executor &mainExecutor,
                                     core::WallClock clock, std::optional<std::string> fixedCode)
    : defaults_(defaults), keys_(keys), pairingKey_(std::move(pairingKey)), executor_(mainExecutor),
      clock_(std::move(clock)), fixedCode_(std::move(fixedCode)),
      pairedControllers_(loadPairedControllers(defaults)) {}

PairingController::~PairingController() { expiryTask_.cancel(); }

void PairingController::openPairing() {
  if (pairedControllers_.size() >= maximumControllers) {
    closePairing();
    return;
  }
  if (fixedCode_) {
    code_ = *fixedCode_;
  } else {
    char text[8];
    std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(core::secureRandomBelow(1'000'000)));
    code_ = text;
  }
  expiresAt_ = clock_() + std::chrono::duration_cast<core::Seconds>(windowDuration);
  failedAttempts_ = 0;
  expiryTask_.cancel();
  std::weak_ptr<PairingController> weak = weak_from_this();
  auto handle = std::make_shared<core::TimerHandle>();
  *handle = executor_.postAfter(windowDuration, [weak, handle] {
    auto self = weak.lock();
    if (!self || handle->isCancelled())
      return;
    self->expiresAt_ = distantPast();
    if (self->onExpiry)
      self->onExpiry();
  });
  expiryTask_ = *handle;
}

void PairingController::closePairing() {
  expiresAt_ = distantPast();
  failedAttempts_ = 0;
  expiryTask_.cancel();
  expiryTask_ = {};
}

void PairingController::cancelExpiryTask() {
  expiryTask_.cancel();
  expiryTask_ = {};
}

bool PairingController::isCodeAcceptable() const {
  return pairedControllers_.size() < maximumControllers && clock_() < expiresAt_ &&
         failedAttempts_ < maximumFailedAttempts;
}

void PairingController::recordFailure() {
  if (failedAttempts_ < INT64_MAX)
    ++failedAttempts_;
  if (failedAttempts_ >= maximumFailedAttempts)
    expiresAt_ = distantPast();
}

bool PairingController::isPaired(std::string_view controllerID) const {
  for (const auto &record : pairedControllers_)
    if (record.id == controllerID)
      return true;
  return false;
}

bool PairingController::isWellFormed(const domain::PairingRequest &request) {
  if (request.persistentCredential.size() != credentialLength)
    return false;
  if (request.deviceID.empty() || request.deviceID.size() > maximumDeviceIDLength)
    return false;
  for (unsigned char c : request.deviceID)
    if (c < 0x21 || c > 0x7e)
      return false;
  return true;
}

bool PairingController::matchesCode(std::string_view candidate) const {
  // Every byte of both is looked at, whatever differs first.
  std::size_t length = std::max(candidate.size(), code_.size());
  unsigned difference = candidate.size() == code_.size() ? 0u : 1u;
  for (std::size_t i = 0; i < length; ++i) {
    unsigned char a = i < candidate.size() ? static_cast<unsigned char>(candidate[i]) : 0;
    unsigned char b = i < code_.size() ? static_cast<unsigned char>(code_[i]) : 0;
    difference |= static_cast<unsigned>(a ^ b);
  }
  return difference == 0;
}

core::Expected<void, PairingControllerError> PairingController::complete(const domain::PairingRequest &request) {
  auto known = std::find_if(pairedControllers_.begin(), pairedControllers_.end(),
                            [&](const auto &record) { return record.id == request.deviceID; });
  if (known == pairedControllers_.end() && pairedControllers_.size() >= maximumControllers)
    return core::Unexpected(PairingControllerError(PairingControllerFailure::controllerLimitReached));
  auto saved = keys_.save(request.persistentCredential.bytes, request.deviceID);
  if (!saved)
    return core::Unexpected(PairingControllerError(PairingControllerFailure::credentialNotStored, saved.error()));
  if (known == pairedControllers_.end())
    pairedControllers_.push_back({request.deviceID, request.deviceName, clock_()});
  else
    known->name = request.deviceName;
  persist();
  closePairing();
  return {};
}

void PairingController::revoke(const std::string &controllerID) {
  if (!isPaired(controllerID))
    return;
  keys_.remove(controllerID);
  std::erase_if(pairedControllers_, [&](const auto &record) { return record.id == controllerID; });
  persist();
  if (pairedControllers_.size() < maximumControllers)
    openPairing();
}

std::vector<AcceptedCredential> PairingController::acceptedCredentials() const {
  std::vector<AcceptedCredential> credentials;
  if (isCodeAcceptable())
    credentials.push_back({pairingKey_(code_), std::string(pairingIdentity)});
  for (const auto &record : pairedControllers_)
    if (auto key = keys_.read(record.id))
      credentials.push_back({std::move(*key), std::string(deviceIdentityPrefix) + record.id});
  return credentials;
}

void PairingController::persist() {
  auto document = encodeStoredList(pairedControllers_);
  if (!document)
    return;
  defaults_.setData(storedListKey, core::Data::fromString(*document));
}

std::optional<std::string> PairingController::encodeStoredList(const std::vector<PairedControllerRecord> &records) {
  try {
    json::Value array = json::Value::array();
    for (const auto &record : records) {
      json::Value object = json::Value::object();
      object["id"] = record.id;
      object["name"] = record.name;
      object["pairedAt"] = core::secondsSince1970(record.pairedAt) - referenceDateSecondsSince1970;
      array.push_back(std::move(object));
    }
    return array.dump();
  } catch (const std::exception &) {
    // Text that is not UTF-8 cannot be written; the list stays unsaved.
    return std::nullopt;
  }
}

std::optional<std::vector<PairedControllerRecord>> PairingController::decodeStoredList(std::string_view document) {
  json::Value array = json::Value::parse(document, nullptr, false);
  if (array.is_discarded() || !array.is_array())
    return std::nullopt;
  std::vector<PairedControllerRecord> records;
  for (const auto &object : array) {
    if (!object.is_object())
      return std::nullopt;
    auto id = object.find("id");
    auto name = object.find("name");
    auto pairedAt = object.find("pairedAt");
    if (id == object.end() || !id->is_string() || name == object.end() || !name->is_string() ||
        pairedAt == object.end() || !pairedAt->is_number())
      return std::nullopt;
    double seconds = pairedAt->get<double>();
    records.push_back({id->get<std::string>(), name->get<std::string>(),
                       core::dateFromSecondsSince1970(seconds + referenceDateSecondsSince1970)});
  }
  return records;
}

std::vector<PairedControllerRecord> PairingController::loadPairedControllers(platform::UserDefaults &defaults) {
  for (auto key : legacyKeys)
    defaults.removeValue(key);
  auto stored = defaults.data(storedListKey);
  if (!stored)
    return {};
  auto records = decodeStoredList(stored->view());
  if (!records)
    return {};
  if (records->size() > maximumControllers)
    records->resize(maximumControllers);
  return *records;
}

} // namespace vesk::host
