#pragma once

// The desktop's own credential store: the Secret Service on the session
// bus (gnome-keyring, KWallet and the like), one item per (service,
// account) in the default collection. libsecret's calls run on a D-Bus
// thread of their own, whose GLib main context the service's signals come
// to; the caller's thread never waits on the bus. What the collection holds
// is mirrored in memory once it is unlocked and loaded, so reads answer at
// once; writes reach the mirror at once and the service in order on that
// thread.
//
// A collection that stays locked (its prompt dismissed, or no prompter to
// show one) is looked at again, without a prompt, each time the service
// says a collection changed: unlocked by other means later (the session
// unlocking the login keyring, the user's keyring manager), it is loaded
// then, and the readable handler hears of it.
//
// At start, credentials that the file store still holds move into the
// service: each leaves the file only once the service holds it, so a kill
// in between leaves it in both places and the next start finishes the move.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "platform/dbus/DBusThread.h"
#include "platform/secrets/FileKeychain.h"
#include "platform/secrets/Keychain.h"

namespace vesk::platform {

class SecretServiceKeychain final : public Keychain {
public:
  struct Options {
    // Runs on the keychain's thread once the service holds a credential
    // moved from the file, before the file entry is removed.
    std::function<void()> afterMoving;
    // How long open() waits for the service to answer. A bus without one
    // answers at once; this bounds a service that takes the name and then
    // hangs, which D-Bus would otherwise wait 25 s for.
    std::chrono::milliseconds answerWait = std::chrono::seconds(3);
  };

  // Connects to the Secret Service on the session bus and starts unlocking
  // and loading the default collection (through the service's own prompt
  // where it is locked). None where there is no session bus or no Secret
  // Service answers on it within `answerWait`. Meant for the start, before
  // the core loop runs: it waits for the connection. `file` must outlive
  // the keychain.
  static std::unique_ptr<SecretServiceKeychain> open(FileKeychain &file, Options options);
  static std::unique_ptr<SecretServiceKeychain> open(FileKeychain &file);
  ~SecretServiceKeychain() override;
  SecretServiceKeychain(const SecretServiceKeychain &) = delete;
  SecretServiceKeychain &operator=(const SecretServiceKeychain &) = delete;

  // None until the collection is unlocked and loaded.
  std::optional<SecretBytes> read(std::string_view service, std::string_view account) const override;
  // Fails with storeUnavailable (EACCES) while the collection is locked,
  // and asks for it to be unlocked again. A write the service then refuses
  // lands in the file store instead, so the credential is not lost; the
  // next start moves it.
  core::Expected<void, KeychainError> save(std::span<const std::uint8_t> secret, std::string_view service,
                                           std::string_view account) override;
  void remove(std::string_view service, std::string_view account) override;

  // Whether the collection is unlocked and loaded.
  bool isReady() const;
  // `handler` runs on the keychain's thread when the collection becomes
  // unlocked and loaded after this call (a prompt answered late, a load
  // that took long, an unlock made elsewhere); never when it is ready
  // already. It hands the news to its own executor and returns: the
  // keychain's work waits behind it.
  void setReadableHandler(std::function<void()> handler);
  // Waits until the collection is unlocked and loaded, until an attempt to
  // unlock or load it has failed, or until `bound` has passed (a prompt
  // that waits for the user); whether it is ready. Never on the core loop.
  bool waitUntilReady(std::chrono::milliseconds bound) const;
  // Blocks until the work posted so far has run. For tests and tools; never
  // on the core loop.
  void sync();

  struct Connection;

private:
  // Whether a locked collection is unlocked through the service's prompt;
  // a look taken because the service announced a change never prompts.
  enum class Unlock { prompting, unprompted };

  SecretServiceKeychain(FileKeychain &file, Options options);
  void settle(Unlock unlock);
  void requestSettle(Unlock unlock);
  void watchCollections();

  FileKeychain &file_;
  Options options_;
  std::shared_ptr<DBusThread> thread_;
  std::unique_ptr<Connection> connection_; // used only on thread_
  mutable std::mutex mutex_;
  mutable std::condition_variable settled_;
  std::map<std::pair<std::string, std::string>, SecretBytes> items_;
  bool ready_ = false;
  bool settlePending_ = false;
  // Set as the keychain goes: nothing more is posted to its thread.
  bool closing_ = false;
  std::function<void()> readableHandler_;
};

} // namespace vesk::platform
