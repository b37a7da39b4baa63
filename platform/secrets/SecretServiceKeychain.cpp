#include "platform/secrets/SecretServiceKeychain.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <utility>

#include <libsecret/secret.h>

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

// Only a bus that is there: without an address GDBus would autolaunch a
// bus of its own for the X display.
bool sessionBusNamed() {
  const char *address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address)
    return true;
  const char *runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code error;
  return runtime && *runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", error);
}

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

} // namespace

// The service's proxy and the watch on its collections; both live on the
// keychain's thread only.
struct SecretServiceKeychain::Connection {
  SecretService *service = nullptr;
  GDBusConnection *bus = nullptr;
  guint collectionChanged = 0;
  // Dismisses an unlock prompt still open when the keychain goes; set from
  // any thread.
  GCancellable *cancellable = g_cancellable_new();

  Connection() = default;
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;
  ~Connection() { g_object_unref(cancellable); }

  bool store(std::span<const std::uint8_t> secret, std::string_view service, std::string_view account) const {
    Attributes attributes(service, account);
    SecretValue *value = secret_value_new(reinterpret_cast<const gchar *>(secret.data()),
                                          static_cast<gssize>(secret.size()), secretContentType);
    GError *error = nullptr;
    gboolean stored = secret_service_store_sync(this->service, &credentialSchema, attributes.table,
                                                SECRET_COLLECTION_DEFAULT, label(account).c_str(), value,
                                                nullptr, &error);
    secret_value_unref(value);
    g_clear_error(&error);
    return stored;
  }

  void clear(std::string_view service, std::string_view account) const {
    Attributes attributes(service, account);
    GError *error = nullptr;
    (void)secret_service_clear_sync(this->service, &credentialSchema, attributes.table, nullptr, &error);
    g_clear_error(&error);
  }

  // Unlocks the default collection, through the service's prompt where it
  // is locked and `prompting`; whether it is unlocked now.
  bool unlockDefault(bool prompting) const {
    GError *error = nullptr;
    SecretCollection *collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                    SECRET_COLLECTION_NONE, nullptr, &error);
    g_clear_error(&error);
    // No default collection yet: the first store makes one.
    if (!collection)
      return true;
    bool unlocked = !secret_collection_get_locked(collection);
    if (!unlocked && prompting) {
      GList *objects = g_list_append(nullptr, collection);
      gint count = secret_service_unlock_sync(service, objects, cancellable, nullptr, &error);
      g_list_free(objects);
      g_clear_error(&error);
      unlocked = count > 0 && !secret_collection_get_locked(collection);
    }
    g_object_unref(collection);
    return unlocked;
  }

  // Every item of our schema with its secret; none when a search fails or
  // finds an item still locked (prompted for where `prompting`).
  std::optional<std::map<std::pair<std::string, std::string>, SecretBytes>> load(bool prompting) const {
    GHashTable *none = g_hash_table_new(g_str_hash, g_str_equal);
    GError *error = nullptr;
    int flags = SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS;
    if (prompting)
      flags |= SECRET_SEARCH_UNLOCK;
    GList *found = secret_service_search_sync(service, &credentialSchema, none,
                                              static_cast<SecretSearchFlags>(flags), nullptr, &error);
    g_hash_table_unref(none);
    if (error) {
      g_clear_error(&error);
      return std::nullopt;
    }
    std::map<std::pair<std::string, std::string>, SecretBytes> items;
    bool complete = true;
    for (GList *node = found; node; node = node->next) {
      auto *item = static_cast<SecretItem *>(node->data);
      GHashTable *attributes = secret_item_get_attributes(item);
      auto *service = static_cast<const char *>(g_hash_table_lookup(attributes, "service"));
      auto *account = static_cast<const char *>(g_hash_table_lookup(attributes, "account"));
      SecretValue *value = secret_item_get_secret(item);
      if (service && account && value) {
        gsize length = 0;
        const gchar *bytes = secret_value_get(value, &length);
        auto *begin = reinterpret_cast<const std::uint8_t *>(bytes);
        items[{service, account}] = SecretBytes(begin, begin + length);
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
};

SecretServiceKeychain::SecretServiceKeychain(FileKeychain &file, Options options)
    : file_(file), options_(std::move(options)), thread_(DBusThread::start()),
      connection_(std::make_unique<Connection>()) {}

std::unique_ptr<SecretServiceKeychain> SecretServiceKeychain::open(FileKeychain &file, Options options) {
  if (!sessionBusNamed())
    return nullptr;
  const auto answerWait = options.answerWait;
  std::unique_ptr<SecretServiceKeychain> keychain(new SecretServiceKeychain(file, std::move(options)));
  // Shared: a connection given up on still sets it, after open() returned.
  auto connected = std::make_shared<std::promise<bool>>();
  auto answered = connected->get_future();
  // The proxy's signals come to the thread's own context, never to the
  // global one that Qt's main thread runs.
  keychain->thread_->post([connected, self = keychain.get(), connection = keychain->connection_.get()] {
    GError *error = nullptr;
    // GDBus ends the process when its shared session bus closes; a host
    // whose desktop session bus goes away keeps running, its writes then
    // landing in the file store.
    if (GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, connection->cancellable, &error)) {
      g_dbus_connection_set_exit_on_close(bus, FALSE);
      g_object_unref(bus);
    }
    g_clear_error(&error);
    connection->service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, connection->cancellable, &error);
    g_clear_error(&error);
    if (connection->service) {
      // Asked for here, ahead of any change the watch reports: the first
      // look is the one that may prompt.
      self->requestSettle(Unlock::prompting);
      self->watchCollections();
    }
    connected->set_value(connection->service != nullptr);
  });
  if (answered.wait_for(answerWait) != std::future_status::ready) {
    // Cancelled, the calls still waiting return at once, so the keychain's
    // end below does not wait for D-Bus's own timeout.
    g_cancellable_cancel(keychain->connection_->cancellable);
    return nullptr;
  }
  if (!answered.get())
    return nullptr;
  return keychain;
}

std::unique_ptr<SecretServiceKeychain> SecretServiceKeychain::open(FileKeychain &file) {
  return open(file, Options{});
}

SecretServiceKeychain::~SecretServiceKeychain() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  g_cancellable_cancel(connection_->cancellable);
  // A change announced before this still runs its look, ahead of the end.
  thread_->run([connection = connection_.get()] {
    if (connection->collectionChanged)
      g_dbus_connection_signal_unsubscribe(connection->bus, connection->collectionChanged);
    if (connection->bus)
      g_object_unref(connection->bus);
    if (connection->service)
      g_object_unref(connection->service);
    connection->service = nullptr;
  });
}

// On the thread: the service announces a change of a collection's
// properties, its lock among them. Only the service's signal is taken: the
// body is not read, and a look at the collection costs one call.
void SecretServiceKeychain::watchCollections() {
  connection_->bus = G_DBUS_CONNECTION(g_object_ref(g_dbus_proxy_get_connection(G_DBUS_PROXY(connection_->service))));
  connection_->collectionChanged = g_dbus_connection_signal_subscribe(
      connection_->bus, "org.freedesktop.secrets", "org.freedesktop.Secret.Service", "CollectionChanged",
      "/org/freedesktop/secrets", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *, GVariant *, gpointer self) {
        static_cast<SecretServiceKeychain *>(self)->requestSettle(Unlock::unprompted);
      },
      this, nullptr);
}

void SecretServiceKeychain::requestSettle(Unlock unlock) {
  {
    std::lock_guard lock(mutex_);
    if (ready_ || settlePending_ || closing_)
      return;
    settlePending_ = true;
  }
  thread_->post([this, unlock] { settle(unlock); });
}

// On the thread: unlock, load, then move what the file still holds.
void SecretServiceKeychain::settle(Unlock unlock) {
  const bool prompting = unlock == Unlock::prompting;
  std::optional<std::map<std::pair<std::string, std::string>, SecretBytes>> loaded;
  if (connection_->service && connection_->unlockDefault(prompting))
    loaded = connection_->load(prompting);
  if (!loaded) {
    std::lock_guard lock(mutex_);
    settlePending_ = false;
    settled_.notify_all();
    return;
  }
  for (auto &entry : file_.entries()) {
    // The file's copy wins: it is there only because the last move was cut
    // short, or because the service refused a later write.
    bool moved = connection_->store(entry.secret, entry.service, entry.account);
    if (moved && options_.afterMoving)
      options_.afterMoving();
    if (moved)
      file_.remove(entry.service, entry.account);
    (*loaded)[{entry.service, entry.account}] = std::move(entry.secret);
  }
  std::function<void()> readable;
  {
    std::lock_guard lock(mutex_);
    // Saves fail until now, so nothing newer is overwritten here.
    items_ = std::move(*loaded);
    ready_ = true;
    settlePending_ = false;
    readable = readableHandler_;
    settled_.notify_all();
  }
  if (readable)
    readable();
}

std::optional<SecretBytes> SecretServiceKeychain::read(std::string_view service, std::string_view account) const {
  std::lock_guard lock(mutex_);
  if (!ready_)
    return std::nullopt;
  auto it = items_.find({std::string(service), std::string(account)});
  if (it == items_.end())
    return std::nullopt;
  return it->second;
}

core::Expected<void, KeychainError> SecretServiceKeychain::save(std::span<const std::uint8_t> secret,
                                                                std::string_view service,
                                                                std::string_view account) {
  bool ready = false;
  {
    std::lock_guard lock(mutex_);
    ready = ready_;
    if (ready)
      items_[{std::string(service), std::string(account)}] = SecretBytes(secret.begin(), secret.end());
  }
  if (!ready) {
    requestSettle(Unlock::prompting);
    return core::Unexpected(
        KeychainError(KeychainFailure::storeUnavailable, "The Secret Service's collection is locked", EACCES));
  }
  thread_->post([this, secret = SecretBytes(secret.begin(), secret.end()), service = std::string(service),
               account = std::string(account)] {
    if (!connection_->store(secret, service, account))
      (void)file_.save(secret, service, account);
  });
  return {};
}

void SecretServiceKeychain::remove(std::string_view service, std::string_view account) {
  {
    std::lock_guard lock(mutex_);
    items_.erase({std::string(service), std::string(account)});
  }
  thread_->post([this, service = std::string(service), account = std::string(account)] {
    connection_->clear(service, account);
    file_.remove(service, account);
  });
}

bool SecretServiceKeychain::isReady() const {
  std::lock_guard lock(mutex_);
  return ready_;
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

} // namespace vesk::platform
