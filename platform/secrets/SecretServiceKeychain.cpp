#include "platform/secrets/SecretServiceKeychain.h"

#include <algorithm>
#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <libsecret/secret.h>

#include "platform/dbus/DBusConnection.h"

namespace vesk::platform {

namespace {

// Our own schema: the store's (service, account) pair as two attributes,
// so that other programs' items never match our searches.
const SecretSchema credentialSchema = {
    "com.tarnel.vesknimbo.Credential",
    SECRET_SCHEMA_NONE,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

constexpr const char *secretContentType = "application/octet-stream";

struct Attributes {
  Attributes(std::string_view service, std::string_view account)
      : service(service), account(account),
        table(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table, const_cast<char *>("service"), this->service.data());
    g_hash_table_insert(table, const_cast<char *>("account"), this->account.data());
  }
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes &) = delete;
  Attributes &operator=(const Attributes &) = delete;
  std::string service;
  std::string account;
  GHashTable *table;
};

std::string label(std::string_view account) {
  return "VESK Nimbo Host controller key (" + std::string(account) + ")";
}


using LoadedItems = std::map<std::pair<std::string, std::string>, SecretBytes>;

// The calls below block their thread; they run on a thread of their own
// (callBounded) and own what they touch: the service by a reference of
// their own, the secret and names by copy.
struct ServiceReference {
  explicit ServiceReference(SecretService *service) : service(SECRET_SERVICE(g_object_ref(service))) {}
  ~ServiceReference() { g_object_unref(service); }
  ServiceReference(const ServiceReference &other) : service(SECRET_SERVICE(g_object_ref(other.service))) {}
  ServiceReference &operator=(const ServiceReference &) = delete;
  SecretService *service;
};

bool storeItem(SecretService *service, const SecretBytes &secret, const std::string &serviceName,
               const std::string &account, GCancellable *cancellable) {
  Attributes attributes(serviceName, account);
  SecretValue *value = secret_value_new(reinterpret_cast<const gchar *>(secret.data()),
                                        static_cast<gssize>(secret.size()), secretContentType);
  GError *error = nullptr;
  gboolean stored = secret_service_store_sync(service, &credentialSchema, attributes.table, SECRET_COLLECTION_DEFAULT,
                                              label(account).c_str(), value, cancellable, &error);
  secret_value_unref(value);
  g_clear_error(&error);
  return stored;
}

bool clearItem(SecretService *service, const std::string &serviceName, const std::string &account,
               GCancellable *cancellable) {
  Attributes attributes(serviceName, account);
  GError *error = nullptr;
  gboolean cleared = secret_service_clear_sync(service, &credentialSchema, attributes.table, cancellable, &error);
  g_clear_error(&error);
  return cleared;
}

} // namespace

// Whether the default collection is there and locked; never prompts.
SecretServiceKeychain::DefaultCollection SecretServiceKeychain::lookAtDefault(SecretService *service,
                                                                              GCancellable *cancellable) {
  GError *error = nullptr;
  SecretCollection *collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                  SECRET_COLLECTION_NONE, cancellable, &error);
  const bool failed = error != nullptr;
  g_clear_error(&error);
  if (failed)
    return DefaultCollection::failed;
  // No default collection yet: a store would make one, through a prompt.
  if (!collection)
    return DefaultCollection::none;
  const bool unlocked = !secret_collection_get_locked(collection);
  g_object_unref(collection);
  return unlocked ? DefaultCollection::unlocked : DefaultCollection::locked;
}

namespace {

// Every item of our schema with its secret; none when a search fails or
// finds an item still locked. Never prompts.
std::optional<LoadedItems> loadItems(SecretService *service, GCancellable *cancellable) {
  GHashTable *none = g_hash_table_new(g_str_hash, g_str_equal);
  GError *error = nullptr;
  const int flags = SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS;
  GList *found = secret_service_search_sync(service, &credentialSchema, none, static_cast<SecretSearchFlags>(flags),
                                            cancellable, &error);
  g_hash_table_unref(none);
  if (error) {
    g_clear_error(&error);
    return std::nullopt;
  }
  LoadedItems items;
  bool complete = true;
  for (GList *node = found; node; node = node->next) {
    auto *item = static_cast<SecretItem *>(node->data);
    GHashTable *attributes = secret_item_get_attributes(item);
    auto *serviceName = static_cast<const char *>(g_hash_table_lookup(attributes, "service"));
    auto *account = static_cast<const char *>(g_hash_table_lookup(attributes, "account"));
    SecretValue *value = secret_item_get_secret(item);
    if (serviceName && account && value) {
      gsize length = 0;
      const gchar *bytes = secret_value_get(value, &length);
      auto *begin = reinterpret_cast<const std::uint8_t *>(bytes);
      items[{serviceName, account}] = SecretBytes(begin, begin + length);
    } else if (!value) {
      complete = false; // still locked
    }
    if (value)
      secret_value_unref(value);
    g_hash_table_unref(attributes);
  }
  g_list_free_full(found, g_object_unref);
  if (!complete)
    return std::nullopt;
  return items;
}

// How long the keychain's end waits for the work posted before it.
constexpr std::chrono::milliseconds closingGrace(500);

std::string boundText(std::chrono::milliseconds duration) {
  const auto count = duration.count();
  if (count % 1000 == 0)
    return std::to_string(count / 1000) + " s";
  return std::to_string(count) + " ms";
}

} // namespace

// One bounded call: its cancellable, and whether it ended or was given up.
struct SecretServiceKeychain::PendingCall {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  bool abandoned = false;
  GCancellable *cancellable = g_cancellable_new();

  PendingCall() = default;
  PendingCall(const PendingCall &) = delete;
  PendingCall &operator=(const PendingCall &) = delete;
  ~PendingCall() { g_object_unref(cancellable); }
};

// The bus connection, the service on it and the watches; all live on the
// keychain's thread only.
struct SecretServiceKeychain::Connection {
  GDBusConnection *bus = nullptr;
  SecretService *service = nullptr;
  guint collectionChanged = 0;
  gulong closedHandler = 0;
  // A connection being made, cancelled as the keychain goes.
  GCancellable *connecting = nullptr;
  GSource *reconnect = nullptr;
  std::chrono::milliseconds reconnectWait{0};
  bool ended = false;

  Connection() = default;
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  void release() {
    if (collectionChanged)
      g_dbus_connection_signal_unsubscribe(bus, collectionChanged);
    collectionChanged = 0;
    if (closedHandler)
      g_signal_handler_disconnect(bus, closedHandler);
    closedHandler = 0;
    if (service)
      g_object_unref(service);
    service = nullptr;
    // Shared with the process: let go of, never closed.
    if (bus)
      g_object_unref(bus);
    bus = nullptr;
  }
};

SecretServiceKeychain::SecretServiceKeychain(FileKeychain &file, Options options, std::shared_ptr<DBusThread> thread)
    : file_(file), options_(std::move(options)), thread_(std::move(thread)),
      connection_(std::make_unique<Connection>()) {}

template <class Result>
std::optional<Result> SecretServiceKeychain::callBounded(std::function<Result(GCancellable *)> call,
                                                         std::chrono::milliseconds bound) {
  auto pending = std::make_shared<PendingCall>();
  auto result = std::make_shared<std::optional<Result>>();
  {
    std::lock_guard lock(mutex_);
    if (closing_)
      return std::nullopt;
    calls_.insert(pending);
  }
  try {
    std::thread([pending, result, call = std::move(call)] {
      Result value = call(pending->cancellable);
      std::lock_guard lock(pending->mutex);
      *result = std::move(value);
      pending->done = true;
      pending->changed.notify_all();
    }).detach();
  } catch (const std::system_error &) {
    // No thread to be had: as a call not done in time.
    std::lock_guard lock(mutex_);
    calls_.erase(pending);
    return std::nullopt;
  }
  bool done = false;
  {
    std::unique_lock lock(pending->mutex);
    pending->changed.wait_for(lock, bound, [&pending] { return pending->done || pending->abandoned; });
    done = pending->done;
  }
  {
    std::lock_guard lock(mutex_);
    calls_.erase(pending);
  }
  if (!done) {
    g_cancellable_cancel(pending->cancellable);
    return std::nullopt;
  }
  std::lock_guard lock(pending->mutex);
  return std::move(*result);
}

std::unique_ptr<SecretServiceKeychain> SecretServiceKeychain::open(FileKeychain &file, Options options) {
  auto opened = openUnlessRefused(file, std::move(options));
  return opened ? std::move(*opened) : nullptr;
}

core::Expected<std::unique_ptr<SecretServiceKeychain>, core::ThreadRefused>
SecretServiceKeychain::openUnlessRefused(FileKeychain &file, Options options) {
  // Only a bus that is there: without an address GDBus would autolaunch a
  // bus of its own for the X display.
  auto address = dbusAddressFromEnvironment(DBusBus::session);
  if (!address)
    return nullptr;
  auto thread = DBusThread::start();
  if (!thread)
    return core::Unexpected(thread.error());
  const auto answerWait = options.answerWait;
  std::unique_ptr<SecretServiceKeychain> keychain(
      new SecretServiceKeychain(file, std::move(options), std::move(*thread)));
  // Shared: a connection given up on still sets it, after open() returned.
  auto connected = std::make_shared<std::promise<bool>>();
  auto answered = connected->get_future();
  keychain->thread_->post([connected, self = keychain.get()] {
    self->connect([connected](bool answering) { connected->set_value(answering); });
  });
  if (answered.wait_for(answerWait) != std::future_status::ready || !answered.get()) {
    keychain->close();
    return nullptr;
  }
  return keychain;
}

std::unique_ptr<SecretServiceKeychain> SecretServiceKeychain::open(FileKeychain &file) {
  return open(file, Options{});
}

namespace {

// A connection or a service being made on the keychain's thread; the
// attempt is freed by its last callback.
struct ConnectAttempt {
  std::function<void(GDBusConnection *, SecretService *)> done;
  GCancellable *cancellable = nullptr;
  GSource *timeout = nullptr;
  GDBusConnection *bus = nullptr;

  ~ConnectAttempt() {
    if (timeout) {
      g_source_destroy(timeout);
      g_source_unref(timeout);
    }
    if (bus)
      g_object_unref(bus);
    g_object_unref(cancellable);
  }
};

void serviceOpened(GObject *, GAsyncResult *result, gpointer data) {
  std::unique_ptr<ConnectAttempt> attempt(static_cast<ConnectAttempt *>(data));
  GError *error = nullptr;
  SecretService *service = secret_service_open_finish(result, &error);
  g_clear_error(&error);
  if (g_cancellable_is_cancelled(attempt->cancellable)) {
    // Given up on, or the keychain is gone: nothing of it is touched.
    if (service)
      g_object_unref(service);
    return;
  }
  GDBusConnection *bus = attempt->bus;
  attempt->bus = nullptr;
  if (!service && bus)
    g_clear_object(&bus);
  attempt->done(bus, service);
}

void busOpened(GObject *, GAsyncResult *result, gpointer data) {
  auto *attempt = static_cast<ConnectAttempt *>(data);
  GError *error = nullptr;
  GDBusConnection *bus = g_bus_get_finish(result, &error);
  g_clear_error(&error);
  // A shared connection still held elsewhere after its bus died stays
  // closed: no service on it, and a later try looks again.
  if (bus && g_dbus_connection_is_closed(bus))
    g_clear_object(&bus);
  if (g_cancellable_is_cancelled(attempt->cancellable) || !bus) {
    if (bus)
      g_object_unref(bus);
    if (!g_cancellable_is_cancelled(attempt->cancellable))
      attempt->done(nullptr, nullptr);
    delete attempt;
    return;
  }
  // GDBus's shared session connection, which libsecret uses, ends the
  // process when it closes unless told otherwise; the keychain holds it
  // while it uses the service, so it stays the shared one, told once.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  attempt->bus = bus;
  secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, attempt->cancellable,
                      serviceOpened, attempt);
}

gboolean attemptTimedOut(gpointer data) {
  auto *attempt = static_cast<ConnectAttempt *>(data);
  g_source_unref(attempt->timeout);
  attempt->timeout = nullptr;
  // The keychain gave it up as it went: nothing of it is touched.
  if (g_cancellable_is_cancelled(attempt->cancellable))
    return G_SOURCE_REMOVE;
  // Reported here; the callbacks still to come only free it.
  auto done = std::move(attempt->done);
  g_cancellable_cancel(attempt->cancellable);
  done(nullptr, nullptr);
  return G_SOURCE_REMOVE;
}

} // namespace

void SecretServiceKeychain::connect(std::function<void(bool)> done) {
  auto *attempt = new ConnectAttempt;
  attempt->cancellable = g_cancellable_new();
  if (connection_->connecting)
    g_object_unref(connection_->connecting);
  connection_->connecting = G_CANCELLABLE(g_object_ref(attempt->cancellable));
  attempt->done = [this, done = std::move(done)](GDBusConnection *bus, SecretService *service) {
    g_clear_object(&connection_->connecting);
    if (service)
      connected(bus, service);
    done(service != nullptr);
  };
  // A bus that takes the connection and never answers is given up on.
  attempt->timeout = g_timeout_source_new(static_cast<guint>(std::max(options_.answerWait, options_.callBound).count()));
  g_source_set_callback(attempt->timeout, attemptTimedOut, attempt, nullptr);
  g_source_attach(attempt->timeout, thread_->context());
  g_bus_get(G_BUS_TYPE_SESSION, attempt->cancellable, busOpened, attempt);
}

void SecretServiceKeychain::connected(GDBusConnection *bus, SecretService *service) {
  connection_->bus = bus;
  connection_->service = service;
  connection_->reconnectWait = options_.reconnectFirst;
  connection_->closedHandler = g_signal_connect(
      bus, "closed", reinterpret_cast<GCallback>(+[](GDBusConnection *, gboolean, GError *, gpointer data) {
        // Told in the context the shared connection was made in, which may
        // be another thread's: the news goes to the keychain's thread.
        auto *self = static_cast<SecretServiceKeychain *>(data);
        self->thread_->post([self] { self->disconnected(); });
      }),
      this);
  {
    std::lock_guard lock(mutex_);
    liveService_ = SECRET_SERVICE(g_object_ref(service));
    savesToFile_ = false;
    current_ = false;
  }
  watchCollections();
  // The first look, ahead of any change the watch reports. A service found
  // again after the bus came back is settled again, moving in what was
  // saved to the file meanwhile.
  {
    std::lock_guard lock(mutex_);
    settlePending_ = true;
  }
  thread_->post([this] { settle(); });
}

// On the thread: the bus closed under the keychain (its daemon died).
void SecretServiceKeychain::disconnected() {
  if (!connection_->bus || connection_->ended)
    return;
  connection_->release();
  {
    std::lock_guard lock(mutex_);
    if (liveService_)
      g_object_unref(liveService_);
    liveService_ = nullptr;
  }
  reportWhereKeysGo();
  connection_->reconnectWait = options_.reconnectFirst;
  scheduleReconnect();
}

void SecretServiceKeychain::scheduleReconnect() {
  if (connection_->ended)
    return;
  {
    std::lock_guard lock(mutex_);
    if (closing_)
      return;
  }
  if (connection_->reconnect) {
    g_source_destroy(connection_->reconnect);
    g_source_unref(connection_->reconnect);
  }
  connection_->reconnect = g_timeout_source_new(static_cast<guint>(connection_->reconnectWait.count()));
  g_source_set_callback(
      connection_->reconnect,
      [](gpointer data) -> gboolean {
        auto *self = static_cast<SecretServiceKeychain *>(data);
        g_source_unref(self->connection_->reconnect);
        self->connection_->reconnect = nullptr;
        self->connect([self](bool answering) {
          // Found: the settle that follows tells where keys go, once the
          // file's have moved in.
          if (answering)
            return;
          self->connection_->reconnectWait = std::min(self->connection_->reconnectWait * 2,
                                                      self->options_.reconnectLongest);
          self->scheduleReconnect();
        });
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_source_attach(connection_->reconnect, thread_->context());
}

void SecretServiceKeychain::close() {
  std::set<std::shared_ptr<PendingCall>> calls;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    calls = calls_;
  }
  for (const auto &call : calls) {
    g_cancellable_cancel(call->cancellable);
    std::lock_guard lock(call->mutex);
    call->abandoned = true;
    call->changed.notify_all();
  }
}

SecretServiceKeychain::~SecretServiceKeychain() {
  // Work posted before (a removal) is given a moment to reach the service;
  // past that every call still in it is given up on at once.
  auto drained = std::make_shared<std::promise<void>>();
  auto done = drained->get_future();
  thread_->post([drained] { drained->set_value(); });
  (void)done.wait_for(closingGrace);
  close();
  thread_->run([connection = connection_.get()] {
    connection->ended = true;
    if (connection->connecting) {
      g_cancellable_cancel(connection->connecting);
      g_clear_object(&connection->connecting);
    }
    if (connection->reconnect) {
      g_source_destroy(connection->reconnect);
      g_source_unref(connection->reconnect);
      connection->reconnect = nullptr;
    }
    connection->release();
  });
  // The thread ends here, while what its last work may touch still lives.
  thread_.reset();
  std::lock_guard lock(mutex_);
  if (liveService_)
    g_object_unref(liveService_);
  liveService_ = nullptr;
}

// On the thread: the service announces a collection made, deleted or
// changed (its lock among its properties). Only the service's signals are
// taken: their bodies are not read, and a look at the collection costs one
// call.
void SecretServiceKeychain::watchCollections() {
  connection_->collectionChanged = g_dbus_connection_signal_subscribe(
      connection_->bus, "org.freedesktop.secrets", "org.freedesktop.Secret.Service", nullptr,
      "/org/freedesktop/secrets", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection *, const gchar * /*sender*/, const gchar * /*path*/, const gchar * /*interface*/,
         const gchar *signal, GVariant *, gpointer self) {
        if (g_str_has_prefix(signal, "Collection"))
          static_cast<SecretServiceKeychain *>(self)->requestSettle();
      },
      this, nullptr);
}

void SecretServiceKeychain::requestSettle() {
  {
    std::lock_guard lock(mutex_);
    if (closing_)
      return;
    // One at a time; the news reaches the one under way, which looks again
    // once it is done if it did not load the collection.
    if (settlePending_) {
      settleAgain_ = true;
      return;
    }
    settlePending_ = true;
  }
  thread_->post([this] { settle(); });
}

// On the thread: look at the collection, and where it is unlocked and was
// not loaded since it was last unlocked, load it and move what the file
// still holds. A locked one, or none, waits: the service's word that a
// collection changed settles it again. Never prompts; each call is bounded.
void SecretServiceKeychain::settle() {
  std::optional<LoadedItems> loaded;
  DefaultCollection state = DefaultCollection::failed;
  if (SecretService *service = connection_->service) {
    const ServiceReference held(service);
    state = callBounded<DefaultCollection>(
                [held](GCancellable *cancellable) { return lookAtDefault(held.service, cancellable); },
                options_.callBound)
                .value_or(DefaultCollection::failed);
    if (state == DefaultCollection::unlocked) {
      bool current = false;
      {
        std::lock_guard lock(mutex_);
        // Loaded on this connection and unlocked since: a change of another
        // property, or an item stored, is nothing to settle.
        current = ready_ && current_ && !locked_ && !noKeyring_;
        // A key saved or removed from here on keeps what that left.
        if (!current)
          changedSinceLoad_.clear();
      }
      if (current) {
        endSettling(state);
        return;
      }
      auto items = callBounded<std::optional<LoadedItems>>(
          [held](GCancellable *cancellable) { return loadItems(held.service, cancellable); }, options_.callBound);
      if (items)
        loaded = std::move(*items);
    }
  }
  if (!loaded) {
    endSettling(state);
    return;
  }
  // Removals the service owes first: an item removed while the collection
  // was locked is still in it. Whatever the service does, a removed key is
  // never read again. The load found every item of ours, so a removal of
  // one it did not find is done already; those carried out are forgotten
  // in one write of the file, however many there were.
  if (options_.beforeClearing)
    options_.beforeClearing();
  std::vector<CredentialKey> carriedOut;
  bool clearing = true;
  bool lockedAgain = false;
  for (const auto &removal : file_.removals()) {
    if (loaded->erase(removal) == 0) {
      carriedOut.push_back(removal);
      continue;
    }
    if (!clearing)
      continue;
    // Named copies: a lambda cannot capture a structured binding here.
    const std::string serviceName = removal.first, account = removal.second;
    const ServiceReference held(connection_->service);
    std::lock_guard order(writing_);
    // A save since the list was read forgot it: its new key stands.
    if (!owesRemoval(removal))
      continue;
    auto cleared = callBounded<bool>(
        [held, serviceName, account](GCancellable *cancellable) {
          return clearItem(held.service, serviceName, account, cancellable);
        },
        options_.callBound);
    if (cleared && *cleared) {
      carriedOut.push_back(removal);
      continue;
    }
    // Nothing cleared: the item is gone already, or the collection was
    // locked again since the load, and the service keeps a locked item
    // and clears nothing. Which, only a look tells.
    auto lookedAt = cleared ? callBounded<DefaultCollection>(
                                  [held](GCancellable *cancellable) { return lookAtDefault(held.service, cancellable); },
                                  options_.callBound)
                            : std::nullopt;
    if (lookedAt == DefaultCollection::unlocked) {
      carriedOut.push_back(removal);
      continue;
    }
    // Locked again, or not done in time: the rest wait for the next load.
    clearing = false;
    lockedAgain = lookedAt == DefaultCollection::locked;
  }
  file_.forgetRemovals(carriedOut);
  if (lockedAgain) {
    // As any locked collection: nothing is moved into it (gnome-keyring 42
    // was seen to abort on a store into one just locked), and the service's
    // word that it is unlocked settles it again.
    endSettling(DefaultCollection::locked);
    return;
  }
  bool moving = true;
  for (const auto &listed : file_.entries()) {
    // The file's copy wins: it is there only because the last move was cut
    // short, because the collection was locked when it was saved, or
    // because the service refused or did not take a later write.
    const Key key{listed.service, listed.account};
    std::optional<SecretBytes> secret;
    {
      // Read again in the order of the key's writes: a save since the list
      // was read left its own copy, the one to move; a removal left none.
      std::lock_guard order(writing_);
      secret = file_.read(key.first, key.second);
      if (!secret)
        continue;
      if (moving) {
        const ServiceReference held(connection_->service);
        auto moved = callBounded<bool>(
            [held, secret = *secret, key](GCancellable *cancellable) {
              return storeItem(held.service, secret, key.first, key.second, cancellable);
            },
            options_.callBound);
        if (!moved) {
          // Not taken in time: the rest stay in the file, read from there,
          // and saves go there too until the service is opened again.
          moving = false;
          std::lock_guard lock(mutex_);
          savesToFile_ = true;
        } else if (*moved) {
          if (options_.afterMoving)
            options_.afterMoving();
          file_.remove(key.first, key.second);
        }
      }
    }
    (*loaded)[key] = std::move(*secret);
  }
  std::function<void()> readable;
  {
    std::lock_guard lock(mutex_);
    // What the service and the file hold; a credential saved or removed
    // while this ran is kept as that left it (a save's is in the file,
    // moved in by the next load).
    for (auto &[key, secret] : *loaded)
      if (!changedSinceLoad_.contains(key))
        items_[key] = std::move(secret);
    changedSinceLoad_.clear();
    readable = ready_ ? std::function<void()>() : readableHandler_;
    ready_ = true;
    current_ = true;
    locked_ = false;
    noKeyring_ = false;
    settlePending_ = false;
    settleAgain_ = false;
    settled_.notify_all();
  }
  reportWhereKeysGo();
  if (readable)
    readable();
}

// On the thread: a settle that did not load the collection ends, with what
// the look found; asked for again meanwhile (the service said a collection
// changed), it looks again. A collection locked once loaded keeps its copy
// readable, and saves go to the file until it is unlocked again.
void SecretServiceKeychain::endSettling(DefaultCollection state) {
  bool again = false;
  {
    std::lock_guard lock(mutex_);
    // A look that failed changes nothing of what is known.
    if (state != DefaultCollection::failed) {
      locked_ = state == DefaultCollection::locked;
      noKeyring_ = state == DefaultCollection::none;
    }
    again = std::exchange(settleAgain_, false) && !closing_;
    settlePending_ = again;
    settled_.notify_all();
  }
  reportWhereKeysGo();
  if (again)
    thread_->post([this] { settle(); });
}

bool SecretServiceKeychain::owesRemoval(const Key &key) const {
  const auto owed = file_.removals();
  return std::binary_search(owed.begin(), owed.end(), key);
}

std::optional<SecretBytes> SecretServiceKeychain::read(std::string_view service, std::string_view account) const {
  {
    std::lock_guard lock(mutex_);
    if (ready_) {
      auto it = items_.find({std::string(service), std::string(account)});
      if (it != items_.end())
        return it->second;
      return std::nullopt;
    }
  }
  // Not loaded (locked, or the bus went away before it was): what the
  // file holds is at hand, what only the collection holds is not.
  return file_.read(service, account);
}

core::Expected<void, KeychainError> SecretServiceKeychain::saveToFile(std::span<const std::uint8_t> secret,
                                                                      std::string_view service,
                                                                      std::string_view account) {
  auto saved = file_.save(secret, service, account);
  if (saved) {
    std::lock_guard lock(mutex_);
    Key key{std::string(service), std::string(account)};
    items_[key] = SecretBytes(secret.begin(), secret.end());
    changedSinceLoad_.insert(std::move(key));
  }
  return saved;
}

core::Expected<void, KeychainError> SecretServiceKeychain::save(std::span<const std::uint8_t> secret,
                                                                std::string_view service,
                                                                std::string_view account) {
  Key key{std::string(service), std::string(account)};
  SecretService *live = nullptr;
  bool waiting = false;
  bool locked = false;
  {
    std::lock_guard lock(mutex_);
    // Raised before anything else: a removal asked for earlier and still
    // waiting to be carried out does nothing now.
    ++generations_[key];
    // A collection locked, not there, or not loaded yet takes nothing (a
    // store would raise the keyring's prompt): the file keeps the
    // credential until it is unlocked, and then moves it in. Without a
    // service (gone, or closing) the file is the store.
    waiting = liveService_ && !closing_ && (!ready_ || locked_ || noKeyring_);
    locked = waiting && locked_;
    if (!waiting && liveService_ && !closing_ && !savesToFile_)
      live = SECRET_SERVICE(g_object_ref(liveService_));
  }
  std::lock_guard order(writing_);
  if (waiting) {
    // A look that failed is taken again; one under way tells.
    requestSettle();
    auto saved = saveToFile(secret, service, account);
    if (!saved && locked)
      return core::Unexpected(KeychainError(saved.error().kind,
                                            "the Secret Service's collection is locked, and the file store failed: " +
                                                saved.error().detail,
                                            saved.error().errorNumber));
    return saved;
  }
  if (!live)
    return saveToFile(secret, service, account);
  const ServiceReference held(live);
  g_object_unref(live);
  // A removal the service still owes for this key is forgotten before the
  // new item is stored: were the store the last thing done (a kill), the
  // next load would carry the removal out on the new item.
  const bool owed = owesRemoval(key);
  if (owed)
    file_.forgetRemoval(service, account);
  auto stored = callBounded<bool>(
      [held, secret = SecretBytes(secret.begin(), secret.end()), service = std::string(service),
       account = std::string(account)](GCancellable *cancellable) {
        return storeItem(held.service, secret, service, account, cancellable);
      },
      options_.callBound);
  if (stored && *stored) {
    if (options_.afterStoring)
      options_.afterStoring();
    std::lock_guard lock(mutex_);
    items_[key] = SecretBytes(secret.begin(), secret.end());
    return {};
  }
  if (!stored) {
    // Not done in time: the service hangs or the keychain is closing. The
    // next start moves the file's copy in.
    {
      std::lock_guard lock(mutex_);
      savesToFile_ = true;
    }
    reportWhereKeysGo();
  }
  auto saved = saveToFile(secret, service, account);
  // Stored nowhere: the old item the service may still hold is owed its
  // removal as before.
  if (!saved && owed)
    file_.rememberRemoval(service, account);
  return saved;
}

void SecretServiceKeychain::remove(std::string_view service, std::string_view account) {
  Key key{std::string(service), std::string(account)};
  bool inService = false;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    // Loaded, the copy says whether the service may hold it; until then
    // (locked, or not read yet) it may.
    inService = !ready_ || items_.contains(key);
    items_.erase(key);
    changedSinceLoad_.insert(key);
    generation = ++generations_[key];
  }
  thread_->post([this, inService, generation, key] {
    std::lock_guard order(writing_);
    {
      std::lock_guard lock(mutex_);
      // Saved again since it was asked for: the new key stands, and the old
      // item it replaced (or replaces once it moves in) needs no removal.
      if (generations_[key] != generation)
        return;
    }
    // Cleared where the collection is loaded; else, or where the service
    // did not clear it (locked again since, or not in time), the removal
    // waits in the file store with the keys kept there, and the next load
    // of the collection carries it out.
    bool cleared = false;
    if (inService && connection_->service && isReady()) {
      const ServiceReference held(connection_->service);
      cleared = callBounded<bool>(
                    [held, key](GCancellable *cancellable) {
                      return clearItem(held.service, key.first, key.second, cancellable);
                    },
                    options_.callBound)
                    .value_or(false);
    }
    if (inService && !cleared)
      return file_.rememberRemoval(key.first, key.second);
    file_.remove(key.first, key.second);
  });
}

bool SecretServiceKeychain::isReady() const {
  std::lock_guard lock(mutex_);
  return ready_;
}

bool SecretServiceKeychain::isLocked() const {
  std::lock_guard lock(mutex_);
  return liveService_ && !ready_ && locked_;
}

void SecretServiceKeychain::setReadableHandler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  readableHandler_ = std::move(handler);
}

bool SecretServiceKeychain::waitUntilReady(std::chrono::milliseconds bound) const {
  std::unique_lock lock(mutex_);
  settled_.wait_for(lock, bound, [this] { return ready_ || !settlePending_; });
  return ready_;
}

void SecretServiceKeychain::sync() {
  thread_->run([] {});
}

void SecretServiceKeychain::post(std::function<void()> work) {
  thread_->post(std::move(work));
}

std::string SecretServiceKeychain::whereKeysGoLocked() const {
  if (!liveService_)
    return "file (the session bus went away)";
  if (savesToFile_)
    return "file (the Secret Service did not store a key within " + boundText(options_.callBound) + ")";
  if (locked_)
    return "Secret Service on the session bus (locked: keys wait in the file until it is unlocked)";
  if (noKeyring_)
    return "Secret Service on the session bus (no default keyring: keys wait in the file until there is one)";
  if (!ready_)
    return "Secret Service on the session bus (not read yet: keys wait in the file)";
  return "Secret Service on the session bus";
}

std::string SecretServiceKeychain::whereKeysGo() const {
  std::lock_guard lock(mutex_);
  return whereKeysGoLocked();
}

void SecretServiceKeychain::setWhereKeysGoHandler(std::function<void(const std::string &)> handler) {
  std::lock_guard lock(mutex_);
  whereKeysGoHandler_ = std::move(handler);
  reportedWhereKeysGo_ = whereKeysGoLocked();
}

void SecretServiceKeychain::reportWhereKeysGo() {
  std::function<void(const std::string &)> handler;
  std::string text;
  {
    std::lock_guard lock(mutex_);
    text = whereKeysGoLocked();
    if (closing_ || text == reportedWhereKeysGo_ || !whereKeysGoHandler_)
      return;
    reportedWhereKeysGo_ = text;
    handler = whereKeysGoHandler_;
  }
  handler(text);
}

} // namespace vesk::platform
