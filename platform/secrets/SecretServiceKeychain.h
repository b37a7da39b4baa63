#pragma once

// The desktop's own credential store: the Secret Service on the session
// bus (gnome-keyring, KWallet and the like), one item per (service,
// account) in the default collection, spoken to through its D-Bus
// interface on a connection of the keychain's own, with exit-on-close
// off: the bus's end never ends the process. Secrets cross the bus sealed
// with the key of the session the keychain opens (SecretServiceTransfer.h).
// The keychain has a D-Bus thread of its own, where its connection, the
// service's signals and every answer are dispatched, and a queue for its
// work (a look at the collection, its load, the moves, the removals),
// which waits for the service's answers there. What the
// collection holds is mirrored in memory once it is unlocked and loaded, so
// reads answer at once.
//
// Every call to the service is the bus's bounded call
// (DBusConnection::callAnswered): the caller waits for its answer within
// `Options::callBound`, on its own thread, and what the service answers
// after that is released as it comes (a prompt is dismissed; a session
// opened after its try was given up ends with the connection that try
// lets go), so neither the caller nor the keychain's threads wait for a
// service that hangs. A save the service does not take in time goes to
// the file store, and so do the saves after it; one it refuses, answers
// with a prompt or leaves the bus during goes there alone. The next load
// moves them in, and state() says, while keys go to the file, why.
//
// A load reads the service's items apart: each whose secret opens is
// used, one that does not (a secret that does not unseal, an empty or
// oversized one, one the service does not give) is passed over and said
// once by its kind through Options::notice, never its bytes; a search's
// items are bounded. The service's name changing owner (gnome-keyring
// killed or replaced), or a call answered NoSession, ends the session: a
// new one is opened and the keychain settles again.
//
// The keychain never asks the service for a prompt: gnome-keyring's unlock
// prompt takes the pointer and keyboard of the whole desktop (the
// controller's clicks and keys would go nowhere, or into its password
// field) and is not the host's to dismiss (gnome-keyring 42 aborts when an
// unlock prompt it shows is dismissed). A locked collection, or none at
// all (a store would make one through a prompt), takes nothing: saves go
// to the file store and reads come from there and from what was loaded
// before. A prompt the service hands back anyway (a collection locked
// between the look and the store) is dismissed unshown. It is looked at
// again each time the service says a collection was made, deleted or
// changed: unlocked by any means (the session
// unlocking the login keyring, the user's keyring manager), it is loaded
// then, and the file's credentials move in. A store the service refused
// (a prompt it answered, a collection locked between the look and the
// store) is forgotten by the first look that finds the collection
// unlocked: it takes keys again.
//
// At start, credentials that the file store still holds move into the
// service: each leaves the file only once the service holds it, so a kill
// in between leaves it in both places and the next start finishes the move.
// A move the service does not take in time stops the moving; what was not
// moved stays in the file and is read from there. A removal the service
// may not have carried out (the collection locked, which keeps an item it
// is asked to delete, or not loaded yet, or a service that did not answer
// in time) is noted in the file store and carried out by each load of the
// collection, before the move, until the service did.
//
// A removal and a save of the same key keep the order they were asked in:
// a removal still waiting on the keychain's thread when the key is saved
// again does nothing (the new key replaces the old item wherever it goes),
// a save forgets the removal owed for its key before it stores, and one
// key's writes to the service and the file never run at once.
//
// The bus going away ends nothing: saves go to the file store, reads go on
// from the mirror and the file, and the keychain connects again at the
// session's address, 0.5 s later and then at doubling intervals up to
// 10 s, moving the file's credentials in once a service answers there. A
// session lost before a settle completed on it (a service that forgets
// each session it opens) counts as no service found: the back-off starts
// again only once a settle completes.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/QueueFactory.h"
#include "platform/dbus/DBusConnection.h"
#include "platform/dbus/DBusThread.h"
#include "platform/secrets/FileKeychain.h"
#include "platform/secrets/Keychain.h"
#include "platform/secrets/KeychainState.h"

typedef struct _GVariant GVariant;

namespace vesk::platform {

class SecretServiceKeychain final : public Keychain {
public:
  static constexpr std::chrono::milliseconds defaultCallBound = std::chrono::seconds(2);

  struct Options {
    // Runs on the keychain's thread once the service holds a credential
    // moved from the file, before the file entry is removed.
    std::function<void()> afterMoving;
    // Runs on the saving thread once the service holds a key a save
    // stored, before the save goes on.
    std::function<void()> afterStoring;
    // Runs on the keychain's thread once a load has read the collection,
    // before the removals it owes are carried out.
    std::function<void()> beforeClearing;
    // How long open() waits for the service to answer. A bus without one
    // answers at once; this bounds a service that takes the name and then
    // hangs, which D-Bus would otherwise wait 25 s for.
    std::chrono::milliseconds answerWait = std::chrono::seconds(3);
    // How long one call to the service (a store, search, clear or look-up)
    // is waited for; a save not done within it goes to the file.
    std::chrono::milliseconds callBound = defaultCallBound;
    // The first wait before connecting again after the bus went away;
    // doubled after each try that finds no service, up to the second.
    std::chrono::milliseconds reconnectFirst = std::chrono::milliseconds(500);
    std::chrono::milliseconds reconnectLongest = std::chrono::seconds(10);
    // Makes the keychain's work queue.
    core::QueueFactory makeQueue = core::systemQueues();
    // Hears, on the keychain's thread, what a person should know of the
    // service's items: those of ours a load passed over, by kind, never
    // their bytes ("The Secret Service holds 1 item of this host's that is
    // not used: 1 whose secret does not open"); once for as long as it
    // stays the same. It hands the news on and returns.
    std::function<void(const std::string &)> notice;
    // Whether the key file can be written, as the program looked at its
    // folder at the start: where it cannot, a key the keyring does not
    // take goes nowhere (KeysGo::nowhere).
    bool fileWritable = true;
  };
  // Connects to the Secret Service on the session bus and starts loading
  // the default collection where it is unlocked. None where there is no
  // session bus or no Secret
  // Service answers on it within `answerWait`. Meant for the start, before
  // the core loop runs: it waits for the connection. `file` must outlive
  // the keychain.
  static std::unique_ptr<SecretServiceKeychain> open(FileKeychain &file, Options options);
  static std::unique_ptr<SecretServiceKeychain> open(FileKeychain &file);
  // The same, or the system's refusal of one of the keychain's threads (its
  // D-Bus thread, its work queue's), which `open` answers as none.
  static core::Expected<std::unique_ptr<SecretServiceKeychain>, core::ThreadRefused>
  openUnlessRefused(FileKeychain &file, Options options);
  ~SecretServiceKeychain() override;
  SecretServiceKeychain(const SecretServiceKeychain &) = delete;
  SecretServiceKeychain &operator=(const SecretServiceKeychain &) = delete;

  // From the copy of the collection once it is unlocked and loaded; until
  // then from the file store (what the file holds is at hand; what only
  // the locked collection holds is not).
  std::optional<SecretBytes> read(std::string_view service, std::string_view account) const override;
  // Returns once the credential is stored: in the service, or, where the
  // collection is locked, not there or not loaded yet, where the service
  // refuses it or does not take it within the call bound, or where the bus
  // is gone, in the file store (whose failure is returned). Waits up to
  // the call bound; never on the core loop.
  core::Expected<void, KeychainError> save(std::span<const std::uint8_t> secret, std::string_view service,
                                           std::string_view account) override;
  void remove(std::string_view service, std::string_view account) override;
  // The collection is locked: what only it holds cannot be read yet.
  bool isLocked() const override;

  // Whether the collection is unlocked and loaded.
  bool isReady() const;
  // Waits until the look at the collection under way is done (loaded, or
  // found locked or missing; it waits for nobody), or until `bound` has
  // passed (a service slower than that); whether it is ready. Never on
  // the core loop.
  bool waitUntilReady(std::chrono::milliseconds bound) const;
  // Blocks until the work posted so far has run. For tests and tools; never
  // on the core loop.
  void sync();
  // Runs `work` on the keychain's thread after the work posted so far; what
  // is posted later waits behind it. For tests and tools.
  void post(std::function<void()> work);

  // Where a credential saved now goes, with the program's "Keychain:"
  // line: "Secret Service on the session bus" (KeysGo::keyring), with "
  // (locked: keys wait in the file until it is unlocked)" while it is
  // locked, " (no default keyring: ...)" while there is none, " (not read
  // yet: ...)" before its first look, or "file (...)" and why (the service
  // refused a key, did not store one in time, is gone); any of them
  // KeysGo::nowhere where the file cannot be written (Options).
  KeychainState state() const;
  // `handler` gets each new state once it has stayed so for a second (a
  // flip back within it is not told), on the keychain's D-Bus thread; it
  // hands the news on and returns. Returns the state as it stands now,
  // which the news that follows changes.
  KeychainState setStateHandler(std::function<void(const KeychainState &)> handler);
  // Stops waiting for the service: a save waiting for it goes to the file
  // at once, as every later one does. For the program's stop; the
  // destructor does it too.
  void close();

  struct Bus;

private:
  // The default collection as one look at it finds it.
  enum class DefaultCollection { unlocked, locked, none, failed };
  using Deadline = std::chrono::steady_clock::time_point;
  // What the service answered after its caller stopped waiting, on the
  // keychain's D-Bus thread, with the connection it came on.
  using LateReply = std::function<void(DBusConnection &connection, DBusReply reply)>;
  struct PendingCall;
  struct Session;
  struct Attempt;

  SecretServiceKeychain(FileKeychain &file, Options options, std::string address, std::shared_ptr<DBusThread> thread,
                        std::unique_ptr<core::SerialQueue> work);
  Deadline callDeadline() const { return std::chrono::steady_clock::now() + options_.callBound; }
  // One call to the service, on the D-Bus thread, waited for here (never on
  // that thread): its answer by `deadline` (by then at the latest that it
  // was not answered), or none once the keychain closes. `parameters` is
  // consumed; `late` takes what the service answers after the deadline.
  std::optional<DBusConnection::Result> callService(const DBusMethod &method, GVariant *parameters,
                                                    const char *replyType, Deadline deadline, LateReply late = {});
  // The calls below wait for the service within their deadline, on the
  // thread that asks: none when it did not answer in time or the keychain
  // is closing.
  // `path` gets the default collection's object path.
  DefaultCollection lookAtDefault(Deadline deadline, std::string *path = nullptr);
  using LoadedItems = std::map<CredentialKey, SecretBytes>;
  // Every item of ours that opens, with its secret, read apart; what was
  // passed over is said in `passedOver`, and `sawEveryItem` says whether
  // none was (none locked, none past the bound, none that did not open).
  // None when the service did not answer in time.
  std::optional<LoadedItems> loadItems(Deadline deadline, const std::string &defaultCollection,
                                       std::string &passedOver, bool &sawEveryItem);
  // Whether the default collection took the item.
  // `why` says, where it did not, why in words for the "Keychain:" line.
  std::optional<bool> storeItem(const SecretBytes &secret, const std::string &service, const std::string &account,
                                Deadline deadline, std::string &why);
  // Whether no item of the key is left: a search by its attributes finds
  // none once its unlocked ones are deleted (a locked one cannot be, and is
  // left; one the service refuses to delete, or answers with a prompt, is
  // left too).
  std::optional<bool> clearItem(const std::string &service, const std::string &account, Deadline deadline);
  // The session secrets cross the bus in; none while no service answers.
  std::shared_ptr<const Session> session() const;
  // Dismisses, unshown, a prompt the service handed back.
  void dismiss(std::string prompt);

  void settle();
  // Whether the collection was found locked again (see the definition).
  bool carryOutRemovals(LoadedItems *loaded, bool sawEveryItem);
  void requestSettle();
  void endSettling(DefaultCollection state, bool completed = true);
  // D-Bus thread: connects at the session's address, starts the service
  // and opens a session with it; `done` hears whether the service answered.
  void connect(std::function<void(bool)> done);
  void openSession(const std::shared_ptr<Attempt> &attempt, bool encrypted);
  // Ends the try, once: `attempt` is held here, as the one the bus holds goes.
  void finishAttempt(std::shared_ptr<Attempt> attempt, bool answered);
  // `session` none where `unsealable` says why none could be opened.
  void connected(std::shared_ptr<DBusConnection> connection, std::shared_ptr<const Session> session,
                 std::string unsealable);
  void lose(std::string why, std::chrono::milliseconds wait);
  void scheduleReconnect();
  // Keeps the secret in the mirror and the file store.
  core::Expected<void, KeychainError> saveToFile(std::span<const std::uint8_t> secret, std::string_view service,
                                                 std::string_view account);
  using Key = CredentialKey;
  // Whether the file still notes the key's removal as owed by the service.
  bool owesRemoval(const Key &key) const;
  // Has the handler told of the state once it stayed changed.
  void reportState();
  void awaitState();
  KeychainState stateLocked() const;

  FileKeychain &file_;
  Options options_;
  // The session bus's address, connected to again after the bus went away.
  std::string address_;
  std::shared_ptr<DBusThread> thread_;
  std::unique_ptr<Bus> bus_; // used only on thread_
  // The keychain's thread: its work, which may wait for the service.
  std::unique_ptr<core::SerialQueue> work_;
  mutable std::mutex mutex_;
  mutable std::condition_variable settled_;
  std::map<Key, SecretBytes> items_;
  // Saved or removed since a load took the file's credentials: the load
  // leaves their copy in the mirror as it is.
  std::set<Key> changedSinceLoad_;
  // Raised by every save and removal of a key, so that a removal carried
  // out on the keychain's thread after a save of the same key does nothing.
  std::map<Key, std::uint64_t> generations_;
  // Held across each write of one key to the service and the file (a save,
  // a removal carried out, a move, an owed removal cleared), so that they
  // happen in the order they were asked for.
  std::mutex writing_;
  bool ready_ = false;
  bool settlePending_ = false;
  // The service said a collection changed while a settle was under way.
  bool settleAgain_ = false;
  // The copy was loaded from the service on this connection.
  bool current_ = false;
  // The last load passed no item of ours over: an item it did not find is
  // not in the service.
  bool loadSawEveryItem_ = false;
  // The last look found the collection locked.
  bool locked_ = false;
  // The last look found no default collection.
  bool noKeyring_ = false;
  // A service answers on the bus, and the session with it.
  bool live_ = false;
  // A settle completed (the collection looked at, or loaded) since the
  // session was opened.
  bool settledOnConnection_ = false;
  std::shared_ptr<const Session> session_;
  // A store was not done within the bound: saves go to the file until the
  // service is opened again.
  bool savesToFile_ = false;
  // Why the last key the service was asked to store went to the file (it
  // refused, asked for a prompt, left the bus meanwhile); empty once one
  // is stored there again, a look finds the collection unlocked, or a
  // session is opened.
  std::string fileReason_;
  // Why no service answers: the bus went away, the service left it.
  std::string lostReason_;
  // The service takes secrets unsealed (it refused the sealed transfer).
  bool unsealed_ = false;
  // Why no session could be opened here (no key pair to seal with): keys
  // go to the file.
  std::string unsealable_;
  // Set by close(): nothing more waits for the service.
  bool closing_ = false;
  std::set<std::shared_ptr<PendingCall>> calls_;
  std::function<void(const KeychainState &)> stateHandler_;
  KeychainState reportedState_;
  // What the last load said it passed over; keychain's thread only.
  std::string saidPassedOver_;
};

} // namespace vesk::platform
