/*
 * Advertises services through one Avahi client at a time, shared by the publications of an
 * advertiser. publish builds an Entry, puts it in the shared State and either registers it at once
 * or leaves that to clientChanged, which runs as the client changes state. registerEntry fills and
 * commits the entry group, and groupChanged then reports the outcome or tries again under another
 * name. The advertiser and its entries own State together, and the poll's lock guards the entry
 * set and the groups against Avahi's thread.
 */
#include "platform/discovery/AvahiServiceAdvertiser.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <set>

namespace vesk::platform {

std::string avahiErrorText(int error) {
  if (error == AVAHI_ERR_NO_DAEMON)
    return "avahi-daemon is not running";
  return avahi_strerror(error);
}

namespace avahi_detail {

// Each collision moves to the next alternative name; a network that keeps
// colliding this often is not one we can advertise on.
constexpr int maximumRenames = 64;

struct Entry;

} // namespace avahi_detail

using avahi_detail::Entry;
using avahi_detail::maximumRenames;


// Everything here is touched with the threaded poll's lock held: Avahi runs
// its callbacks with it held on its own thread.
struct AvahiServiceAdvertiser::State {
  AvahiThreadedPoll *poll = nullptr;
  AvahiClient *client = nullptr;
  std::set<Entry *> entries;

  // Runs when the last owner goes. The thread stops first so that no callback runs during the
  // teardown, and the poll is freed last because the client was built on it.
  ~State() {
    if (poll)
      avahi_threaded_poll_stop(poll);
    if (client)
      avahi_client_free(client);
    if (poll)
      avahi_threaded_poll_free(poll);
  }
  // Without a poll there is no thread to guard against: an entry whose TXT record was rejected can
  // be destroyed before any poll exists.
  void lock() {
    if (poll)
      avahi_threaded_poll_lock(poll);
  }
  void unlock() {
    if (poll)
      avahi_threaded_poll_unlock(poll);
  }
};

namespace avahi_detail {

using State = AvahiServiceAdvertiser::State;

struct Entry final : ServicePublication {
  std::shared_ptr<State> state;
  ServiceDescription service;
  std::uint16_t port = 0;
  AvahiStringList *txt = nullptr;
  AvahiEntryGroup *group = nullptr;
  ServiceAdvertiser::RegistrationHandler handler;
  int renames = 0;

  // Freeing the group under the lock withdraws the service and ends the callbacks that carry this
  // entry as context. The erase does nothing for an entry that publish gave up on before inserting
  // it.
  ~Entry() override {
    state->lock();
    if (group)
      avahi_entry_group_free(group);
    state->entries.erase(this);
    state->unlock();
    avahi_string_list_free(txt);
  }

  // Except for the two early failures in publish, this runs with the poll's lock held, so a
  // handler must not publish or destroy a publication from inside the call.
  void report(ServiceRegistration::Kind kind, std::string error = {}) {
    if (handler)
      handler({kind, kind == ServiceRegistration::Kind::published ? service.name : std::string(), std::move(error)});
  }
  void notPublished(AvahiClient *client) {
    report(ServiceRegistration::Kind::notPublished, avahiErrorText(avahi_client_errno(client)));
  }
  void rename() {
    char *next = avahi_alternative_service_name(service.name.c_str());
    service.name = next;
    avahi_free(next);
  }
};

void registerEntry(Entry *entry, AvahiClient *client);

void groupChanged(AvahiEntryGroup *group, AvahiEntryGroupState state, void *context) {
  auto *entry = static_cast<Entry *>(context);
  switch (state) {
  case AVAHI_ENTRY_GROUP_ESTABLISHED:
    entry->report(ServiceRegistration::Kind::published);
    break;
  case AVAHI_ENTRY_GROUP_COLLISION:
    // Another host holds the name: take the next one, as DNS-SD expects.
    entry->rename();
    avahi_entry_group_reset(group);
    registerEntry(entry, avahi_entry_group_get_client(group));
    break;
  case AVAHI_ENTRY_GROUP_FAILURE:
    entry->notPublished(avahi_entry_group_get_client(group));
    break;
  default:
    break;
  }
}

void registerEntry(Entry *entry, AvahiClient *client) {
  if (!entry->group) {
    entry->group = avahi_entry_group_new(client, groupChanged, entry);
    if (!entry->group)
      return entry->notPublished(client);
  }
  for (;;) {
    // Counts attempts, not renames, over the entry's whole life: after 3 attempts here, a
    // collision found later on the network goes on with the 4th. The 64th is still made, the 65th
    // gives up.
    if (++entry->renames > maximumRenames)
      return entry->report(ServiceRegistration::Kind::notPublished, "No free service name was found");
    int added = avahi_entry_group_add_service_strlst(entry->group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                     AvahiPublishFlags(0), entry->service.name.c_str(),
                                                     entry->service.type.c_str(), nullptr, nullptr,
                                                     entry->port, entry->txt);
    if (added == AVAHI_ERR_COLLISION) {
      entry->rename();
      avahi_entry_group_reset(entry->group);
      continue;
    }
    if (added < 0)
      return entry->report(ServiceRegistration::Kind::notPublished, avahiErrorText(added));
    break;
  }
  // A successful commit only starts the claim to the name, so success is reported from
  // groupChanged and not here.
  if (int committed = avahi_entry_group_commit(entry->group); committed < 0)
    entry->report(ServiceRegistration::Kind::notPublished, avahiErrorText(committed));
}

// Can run inside avahi_client_new, before state->client is assigned, so it works with the client
// it is given.
void clientChanged(AvahiClient *client, AvahiClientState clientState, void *context) {
  auto *state = static_cast<State *>(context);
  switch (clientState) {
  case AVAHI_CLIENT_S_RUNNING:
    // Entries that still have a service in their group are left alone; those with a group emptied
    // by a reset, or with none, are registered.
    for (Entry *entry : state->entries)
      if (!entry->group || avahi_entry_group_is_empty(entry->group))
        registerEntry(entry, client);
    break;
  case AVAHI_CLIENT_S_COLLISION:
  case AVAHI_CLIENT_S_REGISTERING:
    // The host name is being (re)registered; services follow once running.
    for (Entry *entry : state->entries)
      if (entry->group)
        avahi_entry_group_reset(entry->group);
    break;
  case AVAHI_CLIENT_FAILURE:
    // The daemon went away. Its groups die with the client, which the next
    // publish replaces.
    for (Entry *entry : state->entries) {
      if (entry->group) {
        avahi_entry_group_free(entry->group);
        // A kept pointer would be freed again by ~Entry, and registerEntry would reuse the dead
        // group with the next client.
        entry->group = nullptr;
      }
      entry->notPublished(client);
    }
    break;
  default:
    break;
  }
}

} // namespace avahi_detail

using avahi_detail::clientChanged;

AvahiServiceAdvertiser::AvahiServiceAdvertiser() : state_(std::make_shared<State>()) {}

AvahiServiceAdvertiser::~AvahiServiceAdvertiser() = default;

std::unique_ptr<ServicePublication> AvahiServiceAdvertiser::publish(ServiceDescription service, std::uint16_t port,
                                                                    RegistrationHandler handler) {
  auto entry = std::make_unique<Entry>();
  entry->state = state_;
  entry->service = std::move(service);
  entry->port = port;
  entry->handler = std::move(handler);
  if (!entry->service.txtRecord.empty() &&
      avahi_string_list_parse(entry->service.txtRecord.data(), entry->service.txtRecord.size(), &entry->txt) < 0) {
    entry->report(ServiceRegistration::Kind::notPublished, "The TXT record is invalid");
    entry->handler = nullptr;
    return entry;
  }
  if (!state_->poll) {
    state_->poll = avahi_threaded_poll_new();
    if (!state_->poll || avahi_threaded_poll_start(state_->poll) < 0) {
      entry->report(ServiceRegistration::Kind::notPublished, "The DNS-SD client could not start");
      entry->handler = nullptr;
      return entry;
    }
  }
  state_->lock();
  state_->entries.insert(entry.get());
  // A failed client does not recover. Its replacement, once running, registers each entry without
  // a group, so earlier publications come back along with the new one.
  if (state_->client && avahi_client_get_state(state_->client) == AVAHI_CLIENT_FAILURE) {
    avahi_client_free(state_->client);
    state_->client = nullptr;
  }
  if (!state_->client) {
    int error = 0;
    // Creating the client already runs its callback once it is connected,
    // which registers this entry.
    state_->client = avahi_client_new(avahi_threaded_poll_get(state_->poll), AvahiClientFlags(0), clientChanged,
                                      state_.get(), &error);
    // The entry stays in the set, so a later publish that gets a client registers it too.
    if (!state_->client)
      entry->report(ServiceRegistration::Kind::notPublished, avahiErrorText(error));
  } else if (avahi_client_get_state(state_->client) == AVAHI_CLIENT_S_RUNNING) {
    // In the states between, nothing is done here: clientChanged registers the entry once the
    // client is running.
    registerEntry(entry.get(), state_->client);
  }
  state_->unlock();
  return entry;
}

} // namespace vesk::platform
