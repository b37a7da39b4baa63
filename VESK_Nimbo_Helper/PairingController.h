#pragma once

// Pairing: the six-digit code and its window, the failed attempts with their
// lock-out, the paired controllers (at most ten) kept in the user defaults,
// and the pre-shared keys the listener must accept. The limits are the
// shared pairing policy's; the identities and key length are the link's.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Error.h"
#include "core/Executor.h"
#include "core/Timer.h"
#include "core/Expected.h"
#include "core/JsonFwd.h"
#include "core/Time.h"
#include "domain/DeviceHello.h"
#include "domain/PairedControllerRecord.h"
#include "link/ControllerKeychain.h"
#include "platform/secrets/Keychain.h"
#include "platform/network/TlsParameters.h"
#include "platform/settings/UserDefaults.h"

namespace vesk::host {

// One entry of the stored list (its coding is the domain's).
using domain::PairedControllerRecord;

enum class PairingControllerFailure { controllerLimitReached, credentialNotStored };
std::string_view describe(PairingControllerFailure failure);

struct PairingControllerError : core::Error<PairingControllerFailure> {
  PairingControllerError() = default;
  explicit PairingControllerError(PairingControllerFailure failure, std::string detail = {})
      : core::Error<PairingControllerFailure>(failure, std::move(detail)) {}
  // Why the credential store refused the key, for credentialNotStored.
  std::optional<platform::KeychainFailure> storeFailure;
  int errorNumber = 0;
};

class PairingController : public std::enable_shared_from_this<PairingController> {
public:
  static constexpr std::string_view storedListKey = domain::pairedControllersKey;
  static constexpr std::string_view legacyKeys[] = {"helper.pairedControllers.v1", "helper.pairedDeviceID",
                                                    "helper.pairedDeviceName"};
  // So that "device:" and the id fit the 128 bytes of a pre-shared-key identity.
  static constexpr std::size_t maximumDeviceIDLength = 121;
  // A device name is shown in the window and kept in the settings document,
  // which its reader bounds; ten names of this size stay far below that.
  static constexpr std::size_t maximumDeviceNameLength = 1024;

  // Loads the paired list; the window stays closed until openPairing.
  // `keyService` names the controllers' keys in `keys`; `serviceType` salts
  // the code's key, as the controllers that browse for it do.
  PairingController(platform::UserDefaults &defaults, link::ControllerCredentialStore &keys, std::string keyService,
                    std::string serviceType, core::Executor &mainExecutor, core::WallClock clock,
                    std::optional<std::string> fixedCode = std::nullopt);
  ~PairingController();

  void openPairing();
  void closePairing();
  // Stops the pending expiry without closing the window.
  void cancelExpiryTask();
  bool isCodeAcceptable() const;
  bool isAtCapacity() const;
  bool isLockedOut() const;
  void recordFailure();
  bool isPaired(std::string_view controllerID) const;
  // Whether a request may be tried at all: a 32-byte key, a device id of 1
  // to 121 visible ASCII characters and a name of at most 1024 bytes. A
  // longer name is refused rather than clipped: clipping could split a
  // character, and no controller sends such a name in good faith.
  static bool isWellFormed(const domain::PairingRequest &request);
  // Compares with the current code in time independent of where they differ.
  bool matchesCode(std::string_view candidate) const;
  // The code is the caller's to check first.
  core::Expected<void, PairingControllerError> complete(const domain::PairingRequest &request);
  using Completion = std::function<void(core::Expected<void, PairingControllerError>)>;
  // complete() with the key stored on `storeExecutor`, since a desktop's
  // keychain may take seconds to store one: the main executor goes on
  // meanwhile. `done` runs on the main executor once the key is stored
  // (and the controller recorded) or its store failed; at once for a
  // controller over the limit; never when the controller is gone by then.
  // The caller runs one completion at a time.
  void completeStoringOn(core::Executor &storeExecutor, const domain::PairingRequest &request, Completion done);
  // Forgets the controller and removes its key; opens no code (the
  // server's revocation does, where a key can be stored).
  void revoke(const std::string &controllerID);
  std::vector<platform::PreSharedKey> acceptedCredentials() const;

  const std::string &code() const { return code_; }
  core::Date expiresAt() const { return expiresAt_; }
  // The name of the controller the last code paired, while the window that
  // pairing closed stays closed; none once a window opens again, or when it
  // closed otherwise.
  const std::optional<std::string> &closedByPairing() const { return closedByPairing_; }
  std::int64_t failedAttempts() const { return failedAttempts_; }
  const std::vector<PairedControllerRecord> &pairedControllers() const { return pairedControllers_; }

  // Called when the window ends by time.
  std::function<void()> onExpiry;

  // The stored list's coding, for the store and its tests.
  static std::optional<std::vector<PairedControllerRecord>> decodeStoredList(std::string_view document);
  static std::optional<std::string> encodeStoredList(const std::vector<PairedControllerRecord> &records);
  static std::vector<PairedControllerRecord> loadPairedControllers(platform::UserDefaults &defaults);

private:
  void persist();
  // The steps after the key is stored: the record added or renamed, the
  // list kept, the window closed.
  void recordPaired(const domain::PairingRequest &request);

  platform::UserDefaults &defaults_;
  link::ControllerCredentialStore &keys_;
  std::string keyService_;
  std::string serviceType_;
  core::Executor &executor_;
  core::WallClock clock_;
  std::optional<std::string> fixedCode_;
  std::string code_ = "------";
  core::Date expiresAt_ = core::distantPast();
  std::int64_t failedAttempts_ = 0;
  std::optional<std::string> closedByPairing_;
  std::vector<PairedControllerRecord> pairedControllers_;
  core::Timer expiryTimer_{executor_};
};

} // namespace vesk::host
