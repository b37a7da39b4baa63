/*
 * Finds where a host can be reached by browsing DNS-SD through Avahi, blocking the calling thread
 * until there is a result or the time limit passes. The browser callback starts a resolver for
 * each instance it hears of, and the resolver callback compares the host id in the TXT record with
 * the wanted one. Both work on one Lookup on the caller's stack and stop the poll loop by asking
 * it to quit. They run from that loop, on the same thread, so the shared state needs no lock.
 */
#include "controller/tool/ToolHostLookup.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <net/if.h>

#include <memory>
#include <optional>
#include <set>

#include "link/BonjourHostAdvertisement.h"
#include "link/ControllerNetworkConstants.h"
#include "platform/discovery/AvahiServiceAdvertiser.h"

namespace vesk::controller {

namespace {

struct Lookup {
  std::string hostID;
  AvahiSimplePoll *poll = nullptr;
  AvahiClient *client = nullptr;
  // Where the host was not found: a record that still names it is one the
  // host has not replaced yet.
  std::optional<ToolHostEndpoint> excluding;
  std::optional<ToolHostEndpoint> found;
  // Instances seen and not yet resolved; with the browser's "all for now",
  // none left means the network has nothing more to say, unless the host's
  // own record still names the old endpoint and its update is awaited.
  int resolving = 0;
  // Resolvers that have reported at least once. The pointers serve only as identities and are not
  // owned here.
  std::set<AvahiServiceResolver *> answered;
  bool awaitingUpdate = false;
  bool listed = false;
  std::string failure;
};

link::TXTDictionary dictionaryOf(AvahiStringList *txt) {
  link::TXTDictionary dictionary;
  for (AvahiStringList *entry = txt; entry; entry = avahi_string_list_get_next(entry)) {
    char *key = nullptr;
    char *value = nullptr;
    std::size_t size = 0;
    // A failed split has handed over no strings, so skipping the entry leaks nothing.
    if (avahi_string_list_get_pair(entry, &key, &value, &size) != 0)
      continue;
    // The size is passed because a TXT value may contain null bytes. A key without a value is kept
    // with an empty string.
    dictionary.emplace(key, value ? std::string(value, size) : std::string());
    // Avahi allocated both strings, so they go back through its own free function.
    avahi_free(key);
    avahi_free(value);
  }
  return dictionary;
}

// A link-local IPv6 address reaches the host only through its interface.
std::string addressText(const AvahiAddress &address, AvahiIfIndex interface) {
  char text[AVAHI_ADDRESS_STR_MAX] = {};
  avahi_address_snprint(text, sizeof text, &address);
  std::string made = text;
  if (address.proto == AVAHI_PROTO_INET6 && made.starts_with("fe80:")) {
    char name[IF_NAMESIZE] = {};
    // Gives for example "fe80::1%eth0". If the interface has no name any more, the address is
    // returned without a scope.
    if (if_indextoname(static_cast<unsigned>(interface), name))
      made += std::string("%") + name;
  }
  return made;
}

void resolved(AvahiServiceResolver *resolver, AvahiIfIndex interface, AvahiProtocol, AvahiResolverEvent event,
              const char *, const char *, const char *, const char *, const AvahiAddress *address,
              std::uint16_t port, AvahiStringList *txt, AvahiLookupResultFlags, void *context) {
  auto &lookup = *static_cast<Lookup *>(context);
  // A resolver answers once and then again whenever the record changes; it
  // is kept (the client frees it) so that a port's update is heard.
  if (lookup.answered.insert(resolver).second)
    --lookup.resolving;
  if (event == AVAHI_RESOLVER_FOUND && address && !lookup.found) {
    auto advertisement = link::BonjourHostAdvertisement::fromTXTDictionary(dictionaryOf(txt));
    if (advertisement && advertisement->hostID == lookup.hostID) {
      ToolHostEndpoint endpoint{addressText(*address, interface), port};
      // Address and port must both match to be excluded: with port 50123 excluded, the same
      // address at 50124 is taken as found.
      if (lookup.excluding && endpoint == *lookup.excluding)
        lookup.awaitingUpdate = true;
      else
        lookup.found = endpoint;
    }
  }
  if (lookup.found || (lookup.listed && lookup.resolving == 0 && !lookup.awaitingUpdate))
    avahi_simple_poll_quit(lookup.poll);
}

void browsed(AvahiServiceBrowser *, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
             const char *name, const char *type, const char *domain, AvahiLookupResultFlags, void *context) {
  auto &lookup = *static_cast<Lookup *>(context);
  switch (event) {
  case AVAHI_BROWSER_NEW:
    // Counted only if the resolver was created, since one that does not exist would never report
    // and the count could not return to zero.
    if (avahi_service_resolver_new(lookup.client, interface, protocol, name, type, domain, AVAHI_PROTO_UNSPEC,
                                   AvahiLookupFlags(0), resolved, &lookup))
      ++lookup.resolving;
    break;
  case AVAHI_BROWSER_ALL_FOR_NOW:
    lookup.listed = true;
    if (lookup.resolving == 0)
      avahi_simple_poll_quit(lookup.poll);
    break;
  case AVAHI_BROWSER_FAILURE:
    lookup.failure = platform::avahiErrorText(avahi_client_errno(lookup.client));
    avahi_simple_poll_quit(lookup.poll);
    break;
  case AVAHI_BROWSER_REMOVE:
  case AVAHI_BROWSER_CACHE_EXHAUSTED:
    break;
  }
}

} // namespace

// A limit of zero or less ends the loop before the first poll, so the result is the "not
// advertised" error.
core::Expected<ToolHostEndpoint, std::string> findHostByDNSSD(const std::string &hostID,
                                                              std::optional<ToolHostEndpoint> excluding,
                                                              std::chrono::milliseconds limit) {
  Lookup lookup;
  lookup.hostID = hostID;
  lookup.excluding = std::move(excluding);
  std::unique_ptr<AvahiSimplePoll, decltype(&avahi_simple_poll_free)> poll(avahi_simple_poll_new(),
                                                                           avahi_simple_poll_free);
  if (!poll)
    return core::Unexpected(std::string("DNS-SD could not be started"));
  lookup.poll = poll.get();
  int error = 0;
  // Declared after the poll so that it is destroyed first, as the client still uses the poll while
  // it is being freed. With no flags set, creation fails when the daemon is not running.
  std::unique_ptr<AvahiClient, decltype(&avahi_client_free)> client(
      avahi_client_new(avahi_simple_poll_get(poll.get()), AvahiClientFlags(0), nullptr, nullptr, &error),
      avahi_client_free);
  if (!client)
    return core::Unexpected("DNS-SD is not available: " + platform::avahiErrorText(error));
  lookup.client = client.get();
  const std::string type = link::ControllerNetworkConstants::serviceType();
  // Freed with the client, as are its resolvers.
  if (!avahi_service_browser_new(client.get(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.c_str(), nullptr,
                                 AvahiLookupFlags(0), browsed, &lookup))
    return core::Unexpected("DNS-SD browsing failed: " + platform::avahiErrorText(avahi_client_errno(client.get())));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Worked out anew each round, because one iteration returns after any event. With a limit of
    // 3000 ms and an event at 1200 ms, the next wait is at most 1800 ms, so steady traffic cannot
    // stretch the search.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      break;
    if (avahi_simple_poll_iterate(poll.get(), static_cast<int>(left.count())) != 0)
      break; // quit, or the poll failed
  }
  // A found endpoint wins over a browsing failure, and a failure is reported before the two milder
  // reasons.
  if (lookup.found)
    return *lookup.found;
  if (!lookup.failure.empty())
    return core::Unexpected("DNS-SD browsing failed: " + lookup.failure);
  if (lookup.awaitingUpdate)
    return core::Unexpected(std::string("DNS-SD still names the same address and port"));
  return core::Unexpected(std::string("the host is not advertised on DNS-SD"));
}

} // namespace vesk::controller
