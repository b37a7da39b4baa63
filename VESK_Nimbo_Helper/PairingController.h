#pragma once

// Pairing: the six-digit code and its window, the failed attempts with their
// lock-out, the paired controllers (at most ten) kept in the user defaults,
// and the pre-shared keys the listener must accept.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/Executor.h"
#include "core/Expected.h"
#include "core/Error.h"
#include "core/Time.h"
#include "domain/DeviceHello.h"
#include "platform/UserDefaults.h"

namespace vesk::host {

struct PairedControllerRecord {
  std::string id;
  std::string name;
  core::Date pairedAt;
  friend bool operator==(const PairedControllerRecord &, const PairedControllerRecord &) = default;
};

enum class PairingControllerFailure { controllerLimitReached, credentialNotStored };
std::string_view describe(PairingControllerFailure failure);
using PairingControllerError = core::Error<PairingControllerFailure>;

// A pre-shared key and the identity the peer names it by.
struct AcceptedCredential {
  std::vector<std::uint8_t> key;
  std::string identity;
  friend bool operator==(const AcceptedCredential &, const AcceptedCredential &) = default;
};

// Where each paired controller's key is kept, one item per controller id.
class PairingKeyStore {
public:
  virtual ~PairingKeyStore() = default;
  virtual std::optional<std::vector<std::uint8_t>> read(std::string_view account) const = 0;
  // The failure's text on error.
  virtual core::Expected<void, std::string> save(std::span<const std::uint8_t> key, std::string_view account) = 0;
  virtual void remove(std::string_view account) = 0;
};

// The start of the stored "pairedAt" count: 2001-01-01T00:00:00Z.
inline constexpr double referenceDateSecondsSince1970 = 978'307'200.0;
core::Date distantPast();

class PairingController : public std::enable_shared_from_this<PairingController> {
public:
  static constexpr std::string_view storedListKey = "helper.pairedControllers.v2";
  static constexpr std::string_view legacyKeys[] = {"helper.pairedControllers.v1", "helper.pairedDeviceID",
                                                    "helper.pairedDeviceName"};
  static constexpr std::size_t maximumControllers = 10;
  static constexpr std::int64_t maximumFailedAttempts = 5;
  static constexpr core::Nanoseconds windowDuration = std::chrono::seconds(300);
  static constexpr std::string_view pairingIdentity = "pair";
  static constexpr std::string_view deviceIdentityPrefix = "device:";
  // A controller's key is this long.
  static constexpr std::size_t credentialLength = 32;
  // So that "device:" and the id fit the 128 bytes of a pre-shared-key identity.
  static constexpr std::size_t maximumDeviceIDLength = 121;

  using PairingKeyFunction = std::function<std::vector<std::uint8_t>(std::string_view code)>;

  // Loads the paired list; the window stays closed until openPairing.
  PairingController(platform::UserDefaults &defaults, PairingKeyStore &keys, PairingKeyFunction pairingKey,
                    core::Executor &mainExecutor, core::WallClock clock,
                    std::optional<std::string> fixedCode = std::nullopt);
  ~PairingController();

  void openPairing();
  void closePairing();
  // Stops the pending expiry without closing the window.
  void cancelExpiryTask();
  bool isCodeAcceptable() const;
  void recordFailure();
  bool isPaired(std::string_view controllerID) const;
  // Whether a request may be tried at all: a 32-byte key and a device id of
  // 1 to 121 visible ASCII characters.
  static bool isWellFormed(const domain::PairingRequest &request);
  // Compares with the current code in time independent of where they differ.
  bool matchesCode(std::string_view candidate) const;
  // The code is the caller's to check first.
  core::Expected<void, PairingControllerError> complete(const domain::PairingRequest &request);
  void revoke(const std::string &controllerID);
  std::vector<AcceptedCredential> acceptedCredentials() const;

  const std::string &code() const { return code_; }
  core::Date expiresAt() const { return expiresAt_; }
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

  platform::UserDefaults &defaults_;
  PairingKeyStore &keys_;
  PairingKeyFunction pairingKey_;
  core::Executor &executor_;
  core::WallClock clock_;
  std::optional<std::string> fixedCode_;
  std::string code_ = "------";
  core::Date expiresAt_ = distantPast();
  std::int64_t failedAttempts_ = 0;
  std::vector<PairedControllerRecord> pairedControllers_;
  core::TimerHandle expiryTask_;
};

} // namespace vesk::host
