#include "platform/secrets/SecretServiceKeychain.h"

#include <algorithm>
#include <cassert>
#include <future>
#include <string>
#include <system_error>
#include <utility>

#include <gio/gio.h>

#include "platform/dbus/GLibTimer.h"
#include "platform/secrets/SecretServiceTransfer.h"

namespace vesk::platform {

namespace {

constexpr const char *secretsName = "org.freedesktop.secrets";
constexpr const char *servicePath = "/org/freedesktop/secrets";
constexpr const char *serviceInterface = "org.freedesktop.Secret.Service";
constexpr const char *collectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char *itemInterface = "org.freedesktop.Secret.Item";
// What the service answers for "no object" (no collection, no prompt).
constexpr std::string_view noObject = "/";

// Our own schema, named among the item's attributes as libsecret names
// it, beside the store's (service, account) pair as two attributes, so
// that other programs' items never match our searches and the items stored
// by earlier versions are found.
constexpr const char *schemaAttribute = "xdg:schema";
constexpr const char *schemaName = "com.tarnel.vesknimbo.Credential";
constexpr const char *secretContentType = "application/octet-stream";

DBusMethod serviceMethod(const char *member) { return {secretsName, servicePath, serviceInterface, member}; }

DBusMethod propertyOf(const std::string &path) {
  return {secretsName, path, "org.freedesktop.DBus.Properties", "Get"};
}

// The attributes that find our items: all of them, or one (service,
// account)'s.
GVariant *attributes(const std::string *service = nullptr, const std::string *account = nullptr) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&builder, "{ss}", schemaAttribute, schemaName);
  if (service)
    g_variant_builder_add(&builder, "{ss}", "service", service->c_str());
  if (account)
    g_variant_builder_add(&builder, "{ss}", "account", account->c_str());
  return g_variant_builder_end(&builder);
}

std::string label(std::string_view account) {
  return "VESK Nimbo Host controller key (" + std::string(account) + ")";
}

GVariant *bytesOf(std::span<const std::uint8_t> bytes) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
}

std::span<const std::uint8_t> bytesIn(GVariant *value) {
  gsize length = 0;
  const void *data = g_variant_get_fixed_array(value, &length, 1);
  return {static_cast<const std::uint8_t *>(data), length};
}

// The object paths of an "ao".
std::vector<std::string> pathsIn(GVariant *list) {
  std::vector<std::string> paths;
  GVariantIter iter;
  g_variant_iter_init(&iter, list);
  const gchar *path = nullptr;
  while (g_variant_iter_next(&iter, "&o", &path))
    paths.emplace_back(path);
  return paths;
}

// The reply's `index`-th object path, or empty.
std::string pathAt(const DBusReply &reply, gsize index) {
  if (!reply.body || g_variant_n_children(reply.body.get()) <= index)
    return {};
  GVariant *child = g_variant_get_child_value(reply.body.get(), index);
  std::string path = g_variant_is_of_type(child, G_VARIANT_TYPE_OBJECT_PATH) ? g_variant_get_string(child, nullptr) : "";
  g_variant_unref(child);
  return path;
}

// The D-Bus thread, where answers come: a prompt the service handed back
// is dismissed, unshown.
void dismissOn(DBusConnection &connection, const std::string &prompt) {
  if (prompt.empty() || prompt == noObject)
    return;
  connection.call({secretsName, prompt, "org.freedesktop.Secret.Prompt", "Dismiss"}, nullptr,
                  [](DBusConnection::Result) {});
}

// How long the keychain's end waits for the work posted before it.
constexpr std::chrono::milliseconds closingGrace(500);

// How long the state must have stayed changed to be told: a service that
// comes and goes (its owner replaced every few milliseconds, a session
// forgotten as soon as it is opened) flips it back and forth, and a line
// for each flip would bury the console and the journal.
constexpr std::chrono::milliseconds stateSettleTime(1000);

} // namespace

// The session secrets cross the bus in, on one connection.
struct SecretServiceKeychain::Session {
  std::string path;
  std::unique_ptr<SecretServiceTransfer> transfer;
  // The service refused the sealed transfer: secrets cross the bus as they are.
  bool unsealed = false;
};

// One call waited for: its answer, or that the keychain gave up on it.
struct SecretServiceKeychain::PendingCall {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<DBusConnection::Result> result;
  bool abandoned = false;
};

// One try at the service: the connection, the service started, a session
// opened; over once it answered, failed or ran out of its bound. D-Bus
// thread only.
struct SecretServiceKeychain::Attempt {
  std::function<void(bool)> done;
  GCancellable *connecting = g_cancellable_new();
  GLibTimer bound;
  std::chrono::steady_clock::time_point deadline;
  std::shared_ptr<DBusConnection> connection;
  std::unique_ptr<SecretServiceTransfer> transfer;
  bool over = false;

  ~Attempt() { g_object_unref(connecting); }
  std::chrono::milliseconds left() const {
    return std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      deadline - std::chrono::steady_clock::now()));
  }
};

// The connection and what hangs on it; D-Bus thread only.
struct SecretServiceKeychain::Bus {
  std::shared_ptr<DBusConnection> connection;
  std::shared_ptr<Attempt> attempt;
  GLibTimer reconnect;
  // The wait before the last try at the service: doubled for each try that
  // finds none, and for each session lost before a settle completed on it.
  std::chrono::milliseconds reconnectWait{0};
  // The state as it was last seen changed, and the wait before it is told.
  std::optional<KeychainState> changedState;
  GLibTimer stateSettle;
  bool ended = false;
};

SecretServiceKeychain::SecretServiceKeychain(FileKeychain &file, Options options, std::string address,
                                             std::shared_ptr<DBusThread> thread, std::unique_ptr<core::SerialQueue> work)
    : file_(file), options_(std::move(options)), address_(std::move(address)), thread_(std::move(thread)),
      bus_(std::make_unique<Bus>()), work_(std::move(work)) {}

std::optional<DBusConnection::Result> SecretServiceKeychain::callService(const DBusMethod &method,
                                                                         GVariant *parameters, const char *replyType,
                                                                         Deadline deadline, LateReply late) {
  assert(!thread_->isCurrent());
  std::shared_ptr<GVariant> sent(parameters ? g_variant_ref_sink(parameters) : nullptr,
                                 [](GVariant *value) { if (value) g_variant_unref(value); });
  const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (bound.count() <= 0)
    return DBusConnection::Result(core::Unexpected(DBusCallError{DBusCallFailure::unanswered, {}, method.member, {}}));
  auto pending = std::make_shared<PendingCall>();
  {
    std::lock_guard lock(mutex_);
    if (closing_)
      return std::nullopt;
    calls_.insert(pending);
  }
  thread_->post([this, method, sent, type = std::string(replyType ? replyType : ""), bound, late = std::move(late),
                 pending] {
    auto answer = [pending](DBusConnection::Result result) {
      std::lock_guard lock(pending->mutex);
      pending->result = std::move(result);
      pending->changed.notify_all();
    };
    if (!bus_->connection || bus_->ended)
      return answer(core::Unexpected(DBusCallError{DBusCallFailure::closed, {}, method.member, bound}));
    DBusConnection::LateReply released;
    if (late)
      released = [connection = std::weak_ptr<DBusConnection>(bus_->connection), late](DBusReply reply) {
        if (auto on = connection.lock())
          late(*on, std::move(reply));
      };
    bus_->connection->callAnswered(method, sent.get(), std::move(answer), std::move(released),
                                   type.empty() ? nullptr : type.c_str(), bound);
  });
  std::optional<DBusConnection::Result> result;
  {
    std::unique_lock lock(pending->mutex);
    // Told by the call's own bound at the latest, or given up by close().
    pending->changed.wait(lock, [&pending] { return pending->result || pending->abandoned; });
    result = std::move(pending->result);
  }
  // The service no longer knows the session (started again under the same
  // name between two of its signals): a new one is opened, and the keychain
  // settles again.
  if (result && !*result && result->error().failure == DBusCallFailure::refused &&
      (result->error().errorName == "org.freedesktop.Secret.Error.NoSession" ||
       (result->error().errorName == "org.freedesktop.DBus.Error.UnknownObject" &&
        (method.member == "GetSecrets" || method.member == "GetSecret" || method.member == "CreateItem")))) {
    auto lost = session();
    thread_->post([this, lost] {
      if (session() == lost)
        lose("the Secret Service forgot the host's session", std::chrono::milliseconds(0));
    });
  }
  std::lock_guard lock(mutex_);
  calls_.erase(pending);
  return result;
}

std::shared_ptr<const SecretServiceKeychain::Session> SecretServiceKeychain::session() const {
  std::lock_guard lock(mutex_);
  return session_;
}

void SecretServiceKeychain::dismiss(std::string prompt) {
  thread_->post([this, prompt = std::move(prompt)] {
    if (bus_->connection)
      dismissOn(*bus_->connection, prompt);
  });
}

// Whether the default collection is there and locked; never prompts.
SecretServiceKeychain::DefaultCollection SecretServiceKeychain::lookAtDefault(Deadline deadline, std::string *path) {
  auto alias = callService(serviceMethod("ReadAlias"), g_variant_new("(s)", "default"), "(o)", deadline);
  if (!alias || !*alias)
    return DefaultCollection::failed;
  const std::string collection = pathAt(**alias, 0);
  if (path)
    *path = collection;
  // No default collection yet: a store would make one, through a prompt.
  if (collection == noObject)
    return DefaultCollection::none;
  auto locked = callService(propertyOf(collection), g_variant_new("(ss)", collectionInterface, "Locked"), "(v)",
                            deadline);
  if (!locked || !*locked || !(*locked)->body)
    return DefaultCollection::failed;
  GVariant *value = nullptr;
  g_variant_get((*locked)->body.get(), "(v)", &value);
  std::optional<bool> isLocked;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
    isLocked = g_variant_get_boolean(value);
  g_variant_unref(value);
  if (!isLocked)
    return DefaultCollection::failed;
  return *isLocked ? DefaultCollection::locked : DefaultCollection::unlocked;
}

namespace {

// A controller's key is 32 bytes: a secret far larger is no key of ours,
// and is not held.
constexpr std::size_t maximumKeyringSecretBytes = std::size_t{64} << 10;
// Ten controllers pair at most; a search answering more items of ours than
// this (a keyring another program filled) has the first read, as the key
// file reads its first thousand removals, so that a load costs a bounded
// number of calls.
constexpr std::size_t maximumKeyringItems = 1000;

// Whether a call about one item failed because the service itself is gone,
// hangs or no longer knows the host (it left the bus, was started again,
// forgot the session): the load is cut, and taken again once the service
// is back, rather than pass its items over for a reason they do not have.
bool cutsTheLoad(const DBusCallError &error) {
  if (error.failure != DBusCallFailure::refused)
    return error.failure != DBusCallFailure::wrongReply;
  for (const char *name : {"org.freedesktop.Secret.Error.NoSession", "org.freedesktop.DBus.Error.UnknownObject",
                           "org.freedesktop.DBus.Error.UnknownMethod", "org.freedesktop.DBus.Error.ServiceUnknown",
                           "org.freedesktop.DBus.Error.NameHasNoOwner", "org.freedesktop.DBus.Error.Disconnected"})
    if (error.errorName == name)
      return true;
  return false;
}

// Why items of ours were passed over, by kind, in words that hold none of
// their bytes.
class PassedOver {
public:
  void note(const std::string &why) { ++counts_[why]; }
  void notePast(std::size_t count) { past_ += count; }
  bool empty() const { return counts_.empty() && past_ == 0; }
  // "2 items of this host's ... are not used: 1 whose secret is empty; 1
  // whose secret does not open"; empty when none was passed over.
  std::string sentence() const {
    std::size_t total = past_;
    std::string parts;
    for (const auto &[why, count] : counts_) {
      total += count;
      parts += (parts.empty() ? "" : "; ") + groupedCount(count) + " " + why;
    }
    if (past_ > 0)
      parts += (parts.empty() ? "" : "; ") + groupedCount(past_) + " past the first " + groupedCount(maximumKeyringItems);
    if (total == 0)
      return {};
    return "The Secret Service holds " + groupedCount(total) + (total == 1 ? " item" : " items") +
           " of this host's that " + (total == 1 ? "is" : "are") + " not used: " + parts;
  }

private:
  std::map<std::string, std::size_t> counts_;
  std::size_t past_ = 0;
};

} // namespace

// Every item of our schema that opens, with its secret, read apart: one
// whose secret does not open, is empty or too large, or whose attributes
// name no controller, is passed over and said in `passedOver` by its kind;
// one locked (in another collection, as the default one is unlocked) is
// passed over unsaid. Where two items name one controller, the default
// collection's stands. None only when the service did not answer in time.
// Never prompts.
std::optional<SecretServiceKeychain::LoadedItems>
SecretServiceKeychain::loadItems(Deadline deadline, const std::string &defaultCollection, std::string &passedOver,
                                 bool &sawEveryItem) {
  sawEveryItem = false;
  auto held = session();
  if (!held)
    return std::nullopt;
  auto found = callService(serviceMethod("SearchItems"), g_variant_new("(@a{ss})", attributes()), "(aoao)", deadline);
  if (!found || !*found || !(*found)->body)
    return std::nullopt;
  GVariant *unlockedList = g_variant_get_child_value((*found)->body.get(), 0);
  auto unlocked = pathsIn(unlockedList);
  g_variant_unref(unlockedList);
  GVariant *lockedList = g_variant_get_child_value((*found)->body.get(), 1);
  const bool anyLocked = g_variant_n_children(lockedList) > 0;
  g_variant_unref(lockedList);
  PassedOver tally;
  if (unlocked.size() > maximumKeyringItems) {
    // The default collection's first, as they stand over the others'.
    const std::string prefix = defaultCollection + "/";
    std::stable_partition(unlocked.begin(), unlocked.end(),
                          [&prefix](const std::string &path) { return path.starts_with(prefix); });
    tally.notePast(unlocked.size() - maximumKeyringItems);
    unlocked.resize(maximumKeyringItems);
  }
  LoadedItems items;
  if (unlocked.empty()) {
    sawEveryItem = !anyLocked && tally.empty();
    return items;
  }
  // Every secret in one call; where the service refuses that call or
  // answers it with something else, each item's own.
  std::map<std::string, std::optional<SecretBytes>> byPath;
  auto openSecret = [&held](GVariant *secretTuple) -> std::optional<SecretBytes> {
    GVariant *parameters = g_variant_get_child_value(secretTuple, 1);
    GVariant *value = g_variant_get_child_value(secretTuple, 2);
    auto opened = held->transfer->open(bytesIn(parameters), bytesIn(value));
    g_variant_unref(parameters);
    g_variant_unref(value);
    return opened;
  };
  std::vector<const gchar *> paths;
  for (const auto &path : unlocked)
    paths.push_back(path.c_str());
  auto secrets = callService(
      serviceMethod("GetSecrets"),
      g_variant_new("(@ao@o)", g_variant_new_objv(paths.data(), static_cast<gssize>(paths.size())),
                    g_variant_new_object_path(held->path.c_str())),
      "(a{o(oayays)})", deadline);
  if (!secrets)
    return std::nullopt;
  const bool eachApart = !*secrets && (secrets->error().failure == DBusCallFailure::refused ||
                                       secrets->error().failure == DBusCallFailure::wrongReply);
  if (!*secrets && !eachApart)
    return std::nullopt;
  if (*secrets && (*secrets)->body) {
    GVariant *map = g_variant_get_child_value((*secrets)->body.get(), 0);
    GVariantIter iter;
    g_variant_iter_init(&iter, map);
    const gchar *path = nullptr;
    GVariant *secretTuple = nullptr;
    while (g_variant_iter_next(&iter, "{&o@(oayays)}", &path, &secretTuple)) {
      byPath[path] = openSecret(secretTuple);
      g_variant_unref(secretTuple);
    }
    g_variant_unref(map);
  }
  // Which collection each key was read from: the default one's stands.
  std::map<Key, bool> fromDefault;
  const std::string prefix = defaultCollection + "/";
  for (const auto &item : unlocked) {
    std::optional<SecretBytes> opened;
    if (eachApart) {
      auto own = callService({secretsName, item, itemInterface, "GetSecret"},
                             g_variant_new("(@o)", g_variant_new_object_path(held->path.c_str())), "((oayays))",
                             deadline);
      if (!own || (!*own && cutsTheLoad(own->error())))
        return std::nullopt;
      if (!*own || !(*own)->body) {
        tally.note("whose secret the service does not give");
        continue;
      }
      GVariant *secretTuple = g_variant_get_child_value((*own)->body.get(), 0);
      opened = openSecret(secretTuple);
      g_variant_unref(secretTuple);
      if (!opened) {
        tally.note("whose secret does not open");
        continue;
      }
    } else {
      auto given = byPath.find(item);
      // Locked since the search, or left out of the answer.
      if (given == byPath.end()) {
        tally.note("whose secret the service does not give");
        continue;
      }
      if (!given->second) {
        tally.note("whose secret does not open");
        continue;
      }
      opened = std::move(given->second);
    }
    if (opened->empty()) {
      tally.note("whose secret is empty");
      continue;
    }
    if (opened->size() > maximumKeyringSecretBytes) {
      tally.note("whose secret is larger than " + std::to_string(maximumKeyringSecretBytes >> 10) + " KiB");
      continue;
    }
    auto named = callService(propertyOf(item), g_variant_new("(ss)", itemInterface, "Attributes"), "(v)", deadline);
    if (!named || (!*named && cutsTheLoad(named->error())))
      return std::nullopt;
    if (!*named || !(*named)->body) {
      tally.note("whose attributes the service does not give");
      continue;
    }
    std::optional<Key> key;
    GVariant *value = nullptr;
    g_variant_get((*named)->body.get(), "(v)", &value);
    const gchar *serviceName = nullptr;
    const gchar *account = nullptr;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE("a{ss}")) &&
        g_variant_lookup(value, "service", "&s", &serviceName) && g_variant_lookup(value, "account", "&s", &account))
      key = Key{serviceName, account};
    g_variant_unref(value);
    if (!key) {
      tally.note("whose attributes name no controller");
      continue;
    }
    const bool isDefault = item.starts_with(prefix);
    auto before = fromDefault.find(*key);
    if (before != fromDefault.end() && before->second && !isDefault)
      continue;
    fromDefault[*key] = isDefault;
    items[*key] = std::move(*opened);
  }
  passedOver = tally.sentence();
  sawEveryItem = !anyLocked && tally.empty();
  return items;
}

std::optional<bool> SecretServiceKeychain::storeItem(const SecretBytes &secret, const std::string &serviceName,
                                                     const std::string &account, Deadline deadline,
                                                     std::string &why) {
  auto held = session();
  if (!held) {
    why = "the Secret Service has no session with the host";
    return false;
  }
  // Why a call that was answered did not store: the service refused it, or
  // left the bus meanwhile.
  auto failed = [&why](const DBusCallError &error) -> std::optional<bool> {
    if (error.failure == DBusCallFailure::unanswered)
      return std::nullopt;
    why = error.failure == DBusCallFailure::refused ? "the Secret Service refused to store a key"
                                                    : "the Secret Service left the bus while a key was stored";
    return false;
  };
  auto alias = callService(serviceMethod("ReadAlias"), g_variant_new("(s)", "default"), "(o)", deadline);
  if (!alias)
    return std::nullopt;
  if (!*alias)
    return failed(alias->error());
  const std::string collection = pathAt(**alias, 0);
  // None: making one takes a prompt.
  if (collection.empty() || collection == noObject) {
    why = "the Secret Service has no default keyring";
    return false;
  }
  auto sealed = held->transfer->seal(secret);
  if (!sealed) {
    why = "the key could not be sealed for the Secret Service";
    return false;
  }
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label",
                        g_variant_new_string(label(account).c_str()));
  g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes",
                        attributes(&serviceName, &account));
  GVariant *sealedSecret = g_variant_new("(o@ay@ays)", held->path.c_str(), bytesOf(sealed->parameters),
                                         bytesOf(sealed->value), secretContentType);
  // A prompt the service answers with after the deadline is dismissed.
  auto created = callService({secretsName, collection, collectionInterface, "CreateItem"},
                             g_variant_new("(@a{sv}@(oayays)b)", g_variant_builder_end(&properties), sealedSecret, TRUE),
                             "(oo)", deadline,
                             [](DBusConnection &connection, DBusReply reply) { dismissOn(connection, pathAt(reply, 1)); });
  if (!created)
    return std::nullopt;
  if (!*created)
    return failed(created->error());
  // A prompt (the collection locked since it was looked at): not stored,
  // and the prompt never shown.
  if (const auto prompt = pathAt(**created, 1); prompt != noObject) {
    dismiss(prompt);
    why = "the Secret Service asked for a prompt to store a key, which the host never shows";
    return false;
  }
  return true;
}

std::optional<bool> SecretServiceKeychain::clearItem(const std::string &serviceName, const std::string &account,
                                                     Deadline deadline) {
  auto found = callService(serviceMethod("SearchItems"), g_variant_new("(@a{ss})", attributes(&serviceName, &account)),
                           "(aoao)", deadline);
  if (!found)
    return std::nullopt;
  if (!*found)
    return found->error().failure == DBusCallFailure::unanswered ? std::nullopt : std::optional<bool>(false);
  GVariant *unlockedList = g_variant_get_child_value((*found)->body.get(), 0);
  const auto unlocked = pathsIn(unlockedList);
  g_variant_unref(unlockedList);
  GVariant *lockedList = g_variant_get_child_value((*found)->body.get(), 1);
  // A locked item is kept (it cannot be deleted), and so is the removal.
  bool remains = g_variant_n_children(lockedList) > 0;
  g_variant_unref(lockedList);
  for (const auto &item : unlocked) {
    auto gone = callService({secretsName, item, itemInterface, "Delete"}, nullptr, "(o)", deadline,
                            [](DBusConnection &connection, DBusReply reply) { dismissOn(connection, pathAt(reply, 0)); });
    if (!gone)
      return std::nullopt;
    if (!*gone) {
      if (gone->error().failure == DBusCallFailure::unanswered)
        return std::nullopt;
      // "No such object" may be an item deleted meanwhile, by another
      // program or instance, or a service that answers so and keeps it:
      // the search below tells.
      if (gone->error().errorName != "org.freedesktop.DBus.Error.UnknownObject" &&
          gone->error().errorName != "org.freedesktop.Secret.Error.NoSuchObject")
        remains = true;
      continue;
    }
    if (const auto prompt = pathAt(**gone, 0); prompt != noObject) {
      dismiss(prompt);
      remains = true;
    }
  }
  if (remains || unlocked.empty())
    return !remains;
  // Carried out only once a search by the key's attributes finds no item,
  // unlocked or locked: whatever each Delete answered, a key still there
  // would be read again at the next start.
  auto again = callService(serviceMethod("SearchItems"), g_variant_new("(@a{ss})", attributes(&serviceName, &account)),
                           "(aoao)", deadline);
  if (!again)
    return std::nullopt;
  if (!*again)
    return again->error().failure == DBusCallFailure::unanswered ? std::nullopt : std::optional<bool>(false);
  for (int list = 0; list < 2; ++list) {
    GVariant *paths = g_variant_get_child_value((*again)->body.get(), list);
    remains = remains || g_variant_n_children(paths) > 0;
    g_variant_unref(paths);
  }
  return !remains;
}

std::unique_ptr<SecretServiceKeychain> SecretServiceKeychain::open(FileKeychain &file, Options options) {
  auto opened = openUnlessRefused(file, std::move(options));
  return opened ? std::move(*opened) : nullptr;
}

core::Expected<std::unique_ptr<SecretServiceKeychain>, core::ThreadRefused>
SecretServiceKeychain::openUnlessRefused(FileKeychain &file, Options options) {
  // Only a bus that is there: GIO's autolaunch of a bus is never used.
  auto address = dbusAddressFromEnvironment(DBusBus::session);
  if (!address)
    return nullptr;
  // Its threads first: one the system refuses is the caller's to say.
  auto thread = DBusThread::start();
  if (!thread)
    return core::Unexpected(thread.error());
  auto work = options.makeQueue("com.tarnel.vesknimbo.keychain");
  if (!work)
    return core::Unexpected(work.error());
  const auto answerWait = options.answerWait;
  std::unique_ptr<SecretServiceKeychain> keychain(
      new SecretServiceKeychain(file, std::move(options), *address, std::move(*thread), std::move(*work)));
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

void SecretServiceKeychain::connect(std::function<void(bool)> done) {
  if (bus_->attempt)
    finishAttempt(bus_->attempt, false);
  auto attempt = std::make_shared<Attempt>();
  attempt->done = std::move(done);
  bus_->attempt = attempt;
  // A bus that takes the connection and never answers is given up on, as
  // is a service that takes its name and never answers.
  const auto bound = std::max(options_.answerWait, options_.callBound);
  attempt->deadline = std::chrono::steady_clock::now() + bound;
  attempt->bound.arm(thread_->context(), bound, [this, weak = std::weak_ptr<Attempt>(attempt)] {
    if (auto tried = weak.lock())
      finishAttempt(tried, false);
  });
  DBusConnection::connectLater(
      address_, attempt->connecting, [this, weak = std::weak_ptr<Attempt>(attempt)](DBusConnection::Connection made) {
        auto tried = weak.lock();
        if (!tried || tried->over)
          return;
        if (!made)
          return finishAttempt(tried, false);
        tried->connection = std::move(*made);
        // The bounds of the calls it makes of its own (its end's wait for
        // the bus); every call of the keychain names its own.
        tried->connection->setBounds({options_.callBound, options_.callBound});
        // The service started where the bus starts it (gnome-keyring is
        // often started by the first call for it), since no call of ours
        // starts one by itself. A bus that cannot start it (one running
        // without a way to start it again among them) says so; the
        // session is asked for all the same.
        tried->connection->callAnswered(
            {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "StartServiceByName"},
            g_variant_new("(su)", secretsName, 0u),
            [this, weak](DBusConnection::Result) {
              if (auto going = weak.lock(); going && !going->over)
                openSession(going, true);
            },
            {}, "(u)", tried->left());
      });
}

void SecretServiceKeychain::openSession(const std::shared_ptr<Attempt> &attempt, bool encrypted) {
  attempt->transfer = encrypted ? SecretServiceTransfer::offer() : SecretServiceTransfer::plain();
  if (!attempt->transfer) {
    // No key pair made here: keys are not sent unsealed to a service that
    // would take them sealed. They go to the file, and the line says why.
    connected(attempt->connection, nullptr, "OpenSSL made no key pair here to seal keys for the Secret Service");
    return finishAttempt(attempt, true);
  }
  GVariant *input = encrypted ? g_variant_new_variant(bytesOf(attempt->transfer->publicKey()))
                              : g_variant_new_variant(g_variant_new_string(""));
  attempt->connection->callAnswered(
      serviceMethod("OpenSession"), g_variant_new("(s@v)", attempt->transfer->algorithm(), input),
      [this, weak = std::weak_ptr<Attempt>(attempt), encrypted](DBusConnection::Result opened) {
        auto going = weak.lock();
        if (!going || going->over)
          return;
        // A service that speaks only the plain transfer is asked for it.
        if (!opened && encrypted && opened.error().failure == DBusCallFailure::refused &&
            opened.error().errorName == "org.freedesktop.DBus.Error.NotSupported")
          return openSession(going, false);
        if (!opened || !opened->body)
          return finishAttempt(going, false);
        auto session = std::make_shared<Session>();
        session->path = pathAt(*opened, 1);
        if (encrypted) {
          GVariant *output = nullptr;
          g_variant_get_child(opened->body.get(), 0, "v", &output);
          const bool agreed =
              g_variant_is_of_type(output, G_VARIANT_TYPE_BYTESTRING) && going->transfer->agree(bytesIn(output));
          g_variant_unref(output);
          if (!agreed) {
            // Not a key of the group: that session is let go.
            going->connection->call({secretsName, session->path, "org.freedesktop.Secret.Session", "Close"}, nullptr,
                                    [](DBusConnection::Result) {});
            return finishAttempt(going, false);
          }
        }
        session->transfer = std::move(going->transfer);
        session->unsealed = !encrypted;
        connected(going->connection, std::move(session), {});
        finishAttempt(going, true);
      },
      // A session the service opens once the try was given up ends with
      // the connection, which the try lets go as it gives up.
      {}, "(vo)", attempt->left());
}

void SecretServiceKeychain::finishAttempt(std::shared_ptr<Attempt> attempt, bool answered) {
  if (attempt->over)
    return;
  attempt->over = true;
  attempt->bound.cancel();
  g_cancellable_cancel(attempt->connecting);
  if (bus_->attempt == attempt)
    bus_->attempt.reset();
  // A connection the try gave up on closes once this answer is done with:
  // this may be its own reply.
  if (!answered && attempt->connection)
    thread_->post([gone = std::move(attempt->connection)] {});
  if (auto done = std::exchange(attempt->done, nullptr))
    done(answered);
}

void SecretServiceKeychain::connected(std::shared_ptr<DBusConnection> connection,
                                      std::shared_ptr<const Session> session, std::string unsealable) {
  bus_->connection = std::move(connection);
  bus_->connection->onClosed([this] { lose("the session bus went away", options_.reconnectFirst); });
  if (bus_->connection->isClosed())
    return lose("the session bus went away", options_.reconnectFirst);
  // The service's owner changing (gnome-keyring killed, crashed or
  // --replace'd) ends every session with it: the old one's path names
  // nothing in the new service. Gone, the keychain looks for it again as it
  // does after the bus went away; replaced, at once.
  bus_->connection->subscribe(
      "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", "(sss)",
      [this, on = bus_->connection.get()](const std::string &, const std::string &, GVariant *body) {
        const gchar *name = nullptr;
        const gchar *owner = nullptr;
        g_variant_get(body, "(&s&s&s)", &name, nullptr, &owner);
        if (std::string_view(name) != secretsName || bus_->connection.get() != on)
          return;
        if (owner[0] == '\0')
          lose("the Secret Service left the session bus", options_.reconnectFirst);
        else
          lose("the Secret Service was started again", std::chrono::milliseconds(0));
      },
      DBusSignalArg0{secretsName, false});
  // The service announces a collection made, deleted or changed (its lock
  // among its properties): only those are taken, and a look at the
  // collection costs one call.
  for (const char *member : {"CollectionCreated", "CollectionDeleted", "CollectionChanged"})
    bus_->connection->subscribe(secretsName, serviceInterface, member, servicePath, "(o)",
                                [this](const std::string &, const std::string &, GVariant *) { requestSettle(); });
  {
    std::lock_guard lock(mutex_);
    live_ = true;
    unsealed_ = session && session->unsealed;
    unsealable_ = std::move(unsealable);
    session_ = std::move(session);
    settledOnConnection_ = false;
    savesToFile_ = false;
    fileReason_.clear();
    current_ = false;
    // The first look, ahead of any change the service reports. A service
    // found again after the bus came back is settled again, moving in what
    // was saved to the file meanwhile.
    settlePending_ = true;
  }
  work_->post([this] { settle(); });
}

// On the D-Bus thread: the bus closed under the keychain (its daemon died),
// or the service on it left, was replaced or forgot the session. The
// connection goes (ending the session, and answering every call still
// waiting on it as closed), and a new one is looked for after `wait`.
void SecretServiceKeychain::lose(std::string why, std::chrono::milliseconds wait) {
  if (!bus_->connection || bus_->ended)
    return;
  // Let go once this answer or signal, which may be the connection's own,
  // is done with.
  thread_->post([gone = std::move(bus_->connection)] {});
  bool settled = false;
  {
    std::lock_guard lock(mutex_);
    live_ = false;
    lostReason_ = std::move(why);
    session_.reset();
    settled = std::exchange(settledOnConnection_, false);
  }
  reportState();
  // A session lost before a settle completed on it (a service that forgets
  // every session it opens, one whose owner changes every few
  // milliseconds) is no service found: the next try waits twice as long
  // as the last, as a try that finds none does.
  if (!settled)
    wait = std::max(wait, std::max(options_.reconnectFirst,
                                   std::min(bus_->reconnectWait * 2, options_.reconnectLongest)));
  bus_->reconnectWait = wait;
  scheduleReconnect();
}

void SecretServiceKeychain::scheduleReconnect() {
  if (bus_->ended)
    return;
  {
    std::lock_guard lock(mutex_);
    if (closing_)
      return;
  }
  // Ended with the bus's state, before the keychain goes.
  bus_->reconnect.arm(thread_->context(), bus_->reconnectWait, [this] {
    connect([this](bool answering) {
      // Found: the settle that follows tells where keys go, once the
      // file's have moved in.
      if (answering)
        return;
      bus_->reconnectWait =
          std::max(options_.reconnectFirst, std::min(bus_->reconnectWait * 2, options_.reconnectLongest));
      scheduleReconnect();
    });
  });
}

void SecretServiceKeychain::close() {
  std::set<std::shared_ptr<PendingCall>> calls;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    calls = calls_;
  }
  for (const auto &call : calls) {
    std::lock_guard lock(call->mutex);
    call->abandoned = true;
    call->changed.notify_all();
  }
}

SecretServiceKeychain::~SecretServiceKeychain() {
  // Work posted before (a removal) is given a moment to reach the service;
  // past that every call still in it is given up on at once, and what is
  // still posted runs without the service (a removal is noted in the
  // file).
  auto drained = std::make_shared<std::promise<void>>();
  auto done = drained->get_future();
  work_->post([drained] { drained->set_value(); });
  (void)done.wait_for(closingGrace);
  close();
  // Nothing on the D-Bus thread posts work from here on.
  thread_->run([this] {
    bus_->ended = true;
    if (bus_->attempt)
      finishAttempt(bus_->attempt, false);
    bus_->reconnect.cancel();
    bus_->stateSettle.cancel();
    // Closing the connection ends the session with it.
    bus_->connection.reset();
  });
  work_->sync();
  work_.reset();
  // The thread ends here, while what its last work may touch still lives.
  thread_.reset();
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
  work_->post([this] { settle(); });
}

// On the keychain's thread: look at the collection, and where it is
// unlocked and was not loaded since it was last unlocked, load it and move
// what the file still holds. A locked one, or none, waits: the service's
// word that a collection changed settles it again. Never prompts; each call
// is bounded.
void SecretServiceKeychain::settle() {
  std::optional<LoadedItems> loaded;
  DefaultCollection state = DefaultCollection::failed;
  std::string defaultCollection;
  std::string passedOver;
  bool sawEveryItem = false;
  if (session()) {
    state = lookAtDefault(callDeadline(), &defaultCollection);
    if (state == DefaultCollection::unlocked) {
      bool current = false;
      {
        std::lock_guard lock(mutex_);
        // A store refused before (most often a prompt for a collection
        // locked meanwhile) is forgotten: the collection takes keys now,
        // and a move below that it refuses says so again.
        fileReason_.clear();
        // Loaded on this connection and unlocked since: a change of another
        // property, or an item stored, is nothing to settle.
        current = ready_ && current_ && !locked_ && !noKeyring_;
        // A key saved or removed from here on keeps what that left.
        if (!current)
          changedSinceLoad_.clear();
      }
      if (current) {
        // Loaded already; a removal still owed (its item locked in another
        // collection, which may be unlocked now) is tried again.
        if (!file_.removals().empty() && carryOutRemovals(nullptr, false))
          state = DefaultCollection::locked;
        endSettling(state);
        return;
      }
      loaded = loadItems(callDeadline(), defaultCollection, passedOver, sawEveryItem);
    }
  }
  if (!loaded) {
    // A load cut short (the service left, was started again or forgot the
    // session while its items were read) did not complete the settle: a
    // loss that follows still counts as one before any settle.
    endSettling(state, state != DefaultCollection::unlocked);
    return;
  }
  if (passedOver != saidPassedOver_) {
    saidPassedOver_ = passedOver;
    if (!passedOver.empty() && options_.notice)
      options_.notice(passedOver);
  }
  {
    std::lock_guard lock(mutex_);
    loadSawEveryItem_ = sawEveryItem;
  }
  // Removals the service owes first: an item removed while the collection
  // was locked is still in it. Whatever the service does, a removed key is
  // never read again.
  if (options_.beforeClearing)
    options_.beforeClearing();
  if (carryOutRemovals(&*loaded, sawEveryItem)) {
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
        std::string why;
        auto moved = storeItem(*secret, key.first, key.second, callDeadline(), why);
        if (moved && !*moved) {
          // Kept in the file, and read from there; said, as a save's is.
          std::lock_guard lock(mutex_);
          fileReason_ = why;
        }
        if (!moved) {
          // Not taken in time: the rest stay in the file, read from there,
          // and saves go there too until the service is opened again.
          moving = false;
          std::lock_guard lock(mutex_);
          savesToFile_ = true;
        } else if (*moved) {
          {
            std::lock_guard lock(mutex_);
            fileReason_.clear();
          }
          if (options_.afterMoving)
            options_.afterMoving();
          file_.remove(key.first, key.second);
        }
      }
    }
    (*loaded)[key] = std::move(*secret);
  }
  {
    std::lock_guard lock(mutex_);
    // What the service and the file hold; a credential saved or removed
    // while this ran is kept as that left it (a save's is in the file,
    // moved in by the next load).
    for (auto &[key, secret] : *loaded)
      if (!changedSinceLoad_.contains(key))
        items_[key] = std::move(secret);
    changedSinceLoad_.clear();
    ready_ = true;
    current_ = true;
    locked_ = false;
    noKeyring_ = false;
    settledOnConnection_ = true;
    settlePending_ = false;
    settleAgain_ = false;
    settled_.notify_all();
  }
  reportState();
}

// On the keychain's thread: the removals the file says the service owes,
// carried out, and forgotten in one write of the file however many there
// were. A removal is carried out only once a search by its key's
// attributes finds no item of it, locked or not: a locked one cannot be
// deleted, and would be read once it is unlocked. Where the load saw
// every item of ours (none locked, none past the bound, none passed
// over), one it did not find is gone already and costs no call. The
// owed keys are taken out of `loaded`. Whether the collection was found
// locked again meanwhile, which ends the clearing as any locked
// collection's settle ends.
bool SecretServiceKeychain::carryOutRemovals(LoadedItems *loaded, bool sawEveryItem) {
  std::vector<CredentialKey> carriedOut;
  bool clearing = true;
  bool lockedAgain = false;
  for (const auto &removal : file_.removals()) {
    const bool found = loaded && loaded->erase(removal) > 0;
    if (!found && sawEveryItem) {
      carriedOut.push_back(removal);
      continue;
    }
    if (!clearing)
      continue;
    std::lock_guard order(writing_);
    // A save since the list was read forgot it: its new key stands.
    if (!owesRemoval(removal))
      continue;
    auto cleared = clearItem(removal.first, removal.second, callDeadline());
    if (cleared && *cleared) {
      carriedOut.push_back(removal);
      continue;
    }
    // An item of the key is left: locked in another collection, in this one
    // locked again since the load, or not deleted. Which, only a look
    // tells; in another collection it is owed until that one is unlocked.
    auto lookedAt = cleared ? std::optional(lookAtDefault(callDeadline())) : std::nullopt;
    if (lookedAt == DefaultCollection::unlocked)
      continue;
    // Locked again, or not done in time: the rest wait for the next settle.
    clearing = false;
    lockedAgain = lookedAt == DefaultCollection::locked;
  }
  file_.forgetRemovals(carriedOut);
  return lockedAgain;
}

// On the keychain's thread: a settle that did not load the collection ends, with what
// the look found; asked for again meanwhile (the service said a collection
// changed), it looks again. A collection locked once loaded keeps its copy
// readable, and saves go to the file until it is unlocked again. Not
// `completed`: the look found it unlocked, and its load was cut short.
void SecretServiceKeychain::endSettling(DefaultCollection state, bool completed) {
  bool again = false;
  {
    std::lock_guard lock(mutex_);
    // A look that failed changes nothing of what is known.
    if (state != DefaultCollection::failed) {
      locked_ = state == DefaultCollection::locked;
      noKeyring_ = state == DefaultCollection::none;
      settledOnConnection_ = settledOnConnection_ || completed;
    }
    again = std::exchange(settleAgain_, false) && !closing_;
    settlePending_ = again;
    settled_.notify_all();
  }
  reportState();
  if (again)
    work_->post([this] { settle(); });
}

bool SecretServiceKeychain::owesRemoval(const Key &key) const { return file_.isRemovalOwed(key.first, key.second); }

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
  bool live = false;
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
    waiting = live_ && !closing_ && (!ready_ || locked_ || noKeyring_);
    locked = waiting && locked_;
    live = !waiting && live_ && !closing_ && !savesToFile_;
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
  // A removal the service still owes for this key is forgotten before the
  // new item is stored: were the store the last thing done (a kill), the
  // next load would carry the removal out on the new item.
  const bool owed = owesRemoval(key);
  if (owed)
    file_.forgetRemoval(service, account);
  std::string why;
  auto stored = storeItem(SecretBytes(secret.begin(), secret.end()), key.first, key.second, callDeadline(), why);
  if (stored && *stored) {
    if (options_.afterStoring)
      options_.afterStoring();
    {
      std::lock_guard lock(mutex_);
      items_[key] = SecretBytes(secret.begin(), secret.end());
      fileReason_.clear();
    }
    reportState();
    return {};
  }
  if (stored) {
    // Refused, a prompt dismissed, the service gone meanwhile: the key goes
    // to the file, and the state says so and why until a key is stored in
    // the service again or a look finds the collection unlocked.
    {
      std::lock_guard lock(mutex_);
      fileReason_ = why;
    }
    reportState();
  } else {
    // Not done in time: the service hangs or the keychain is closing. The
    // next start moves the file's copy in.
    {
      std::lock_guard lock(mutex_);
      savesToFile_ = true;
    }
    reportState();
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
    // Loaded, the copy says whether the service may hold it, where the
    // load saw every item of ours; until then (locked, or not read yet),
    // or where it passed some over (locked in another collection, past
    // the bound, not opening), it may.
    inService = !ready_ || !loadSawEveryItem_ || items_.contains(key);
    items_.erase(key);
    changedSinceLoad_.insert(key);
    generation = ++generations_[key];
  }
  work_->post([this, inService, generation, key] {
    std::lock_guard order(writing_);
    {
      std::lock_guard lock(mutex_);
      // Saved again since it was asked for: the new key stands, and the old
      // item it replaced (or replaces once it moves in) needs no removal.
      if (generations_[key] != generation)
        return;
    }
    // Cleared where the collection is loaded; else, or where an item of it
    // is left (locked, in another collection or this one locked again
    // since, or not done in time), the removal waits in the file store
    // with the keys kept there, and the next settle carries it out.
    bool cleared = false;
    if (inService && session() && isReady())
      cleared = clearItem(key.first, key.second, callDeadline()).value_or(false);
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
  return live_ && !ready_ && locked_;
}

bool SecretServiceKeychain::waitUntilReady(std::chrono::milliseconds bound) const {
  std::unique_lock lock(mutex_);
  settled_.wait_for(lock, bound, [this] { return ready_ || !settlePending_; });
  return ready_;
}

void SecretServiceKeychain::sync() { work_->sync(); }

void SecretServiceKeychain::post(std::function<void()> work) { work_->post(std::move(work)); }

KeychainState SecretServiceKeychain::stateLocked() const {
  KeychainState state{KeysGo::file, {}, ready_};
  const std::string inService = "Secret Service on the session bus";
  const std::string unsealed = unsealed_ ? "it takes keys unsealed: it offers no sealed transfer" : "";
  // A state of the collection, with the transfer's own word after it.
  auto collection = [&](KeysGo where, std::string words) {
    state.where = where;
    if (!unsealed.empty())
      words += (words.empty() ? "" : "; ") + unsealed;
    state.sentence = inService + (words.empty() ? "" : " (" + words + ")");
  };
  if (!live_)
    state.sentence = "file (" + (lostReason_.empty() ? std::string("the session bus went away") : lostReason_) + ")";
  else if (!unsealable_.empty())
    state.sentence = "file (" + unsealable_ + ")";
  else if (savesToFile_)
    state.sentence = "file (the Secret Service did not store a key within " + callBoundText(options_.callBound) + ")";
  // Before a refusal: a collection locked is what a refused store's prompt
  // most often meant, and unlocking it is what to do.
  else if (locked_)
    collection(KeysGo::keyringLocked, "locked: keys wait in the file until it is unlocked");
  else if (noKeyring_)
    collection(KeysGo::noKeyring, "no default keyring: keys wait in the file until there is one");
  else if (!fileReason_.empty()) {
    state.where = KeysGo::keyringRefused;
    state.sentence = "file (" + fileReason_ + ")";
  } else if (!ready_)
    collection(KeysGo::file, "not read yet: keys wait in the file");
  else
    collection(KeysGo::keyring, "");
  if (!state.takesKeys() && !options_.fileWritable)
    state.where = KeysGo::nowhere;
  return state;
}

KeychainState SecretServiceKeychain::state() const {
  std::lock_guard lock(mutex_);
  return stateLocked();
}

KeychainState SecretServiceKeychain::setStateHandler(std::function<void(const KeychainState &)> handler) {
  std::lock_guard lock(mutex_);
  stateHandler_ = std::move(handler);
  reportedState_ = stateLocked();
  return reportedState_;
}

void SecretServiceKeychain::reportState() {
  {
    std::lock_guard lock(mutex_);
    if (closing_ || !stateHandler_)
      return;
  }
  thread_->post([this] { awaitState(); });
}

// On the D-Bus thread: the state is told once it has stayed changed for
// stateSettleTime; a flip back within it says nothing, and a flip to a
// third state waits anew.
void SecretServiceKeychain::awaitState() {
  if (bus_->ended)
    return;
  KeychainState state;
  {
    std::lock_guard lock(mutex_);
    if (closing_)
      return;
    state = stateLocked();
    if (state == reportedState_) {
      bus_->stateSettle.cancel();
      bus_->changedState.reset();
      return;
    }
  }
  if (state == bus_->changedState && bus_->stateSettle.armed())
    return;
  bus_->changedState = state;
  bus_->stateSettle.arm(thread_->context(), stateSettleTime, [this] {
    std::function<void(const KeychainState &)> handler;
    KeychainState held;
    {
      std::lock_guard lock(mutex_);
      held = stateLocked();
      if (closing_ || held != bus_->changedState || held == reportedState_ || !stateHandler_)
        return;
      reportedState_ = held;
      handler = stateHandler_;
    }
    bus_->changedState.reset();
    handler(held);
  });
}

} // namespace vesk::platform
