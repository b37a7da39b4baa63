/*
 * Edits a list of paired hosts and the optional id of the active one, and supplies the values that
 * describe the link to a host. Lookups, edits and equality match ids through sameHostID, while
 * normalized() puts canonical compositions in a set to find repeats in one pass. Repeated ids can
 * stay in the list after decoding, so lookups settle on the first match until normalized() is
 * called.
 */
#include "controller/HostRegistry.h"

#include <algorithm>

#include "core/JsonCoding.h"
#include "core/Unicode.h"

namespace vesk::controller {

// Equal bytes settle the question at once, so the Unicode comparison runs only for ids whose bytes
// differ.
bool sameHostID(std::string_view a, std::string_view b) {
  return a == b || core::unicode::canonicallyEquivalent(a, b);
}

VESK_JSON_FIELDS(PairedHost, id, name)

namespace {

bool sameOptionalHostID(const std::optional<std::string> &a, const std::optional<std::string> &b) {
  // Once both sides agree on presence, !a means both are absent and thus equal; otherwise both
  // hold a value and can be dereferenced.
  return a.has_value() == b.has_value() && (!a || sameHostID(*a, *b));
}

} // namespace

bool operator==(const HostRegistry &a, const HostRegistry &b) {
  // The order of the hosts counts, but the spelling of ids and names counts only up to canonical
  // equivalence.
  return a.version == b.version && a.pairedHosts == b.pairedHosts && sameOptionalHostID(a.activeHostID, b.activeHostID);
}

std::optional<PairedHost> HostRegistry::activeHost() const {
  if (!activeHostID)
    return std::nullopt;
  auto found = std::find_if(pairedHosts.begin(), pairedHosts.end(),
                            [this](const PairedHost &host) { return sameHostID(host.id, *activeHostID); });
  if (found == pairedHosts.end())
    return std::nullopt;
  return *found;
}

void HostRegistry::upsert(const PairedHost &host) {
  auto found = std::find_if(pairedHosts.begin(), pairedHosts.end(),
                            [&](const PairedHost &listed) { return sameHostID(listed.id, host.id); });
  if (found == pairedHosts.end())
    pairedHosts.push_back(host);
  else
    *found = host;
}

bool HostRegistry::select(std::string_view id) {
  auto found = std::find_if(pairedHosts.begin(), pairedHosts.end(),
                            [&](const PairedHost &host) { return sameHostID(host.id, id); });
  if (found == pairedHosts.end())
    return false;
  // Stores the caller's spelling, which may differ in bytes from the listed one; later lookups
  // still match it.
  activeHostID = std::string(id);
  return true;
}

void HostRegistry::remove(std::string_view id) {
  std::erase_if(pairedHosts, [&](const PairedHost &host) { return sameHostID(host.id, id); });
  // Tested apart from the erasure, so an active id is cleared even when no listed host had it.
  if (activeHostID && sameHostID(*activeHostID, id))
    activeHostID.reset();
}

void HostRegistry::normalized() {
  version = currentVersion;
  // Kept ids in their canonical composition, so that equivalent spellings
  // meet in the set.
  std::set<std::string> kept;
  // The empty test comes first, so an empty id never enters the set. insert reports false for an
  // id already there, which drops the later host and keeps the earlier one.
  std::erase_if(pairedHosts, [&](const PairedHost &host) {
    return host.id.empty() || !kept.insert(core::unicode::canonicalComposition(host.id)).second;
  });
  // Must follow the erasure, which fills the set. An empty active id is cleared too, as the set
  // never holds one.
  if (activeHostID && !kept.contains(core::unicode::canonicalComposition(*activeHostID)))
    activeHostID.reset();
}

VESK_JSON_FIELDS(HostRegistry, version, pairedHosts, activeHostID)

std::string_view title(HostConnectionPhase phase) {
  switch (phase) {
  case HostConnectionPhase::unavailable:
    return "Host unavailable";
  case HostConnectionPhase::discovering:
    return "Discovering nearby hosts";
  case HostConnectionPhase::pairing:
    return "Pairing";
  case HostConnectionPhase::connecting:
    return "Connecting";
  case HostConnectionPhase::connected:
    return "Connected";
  case HostConnectionPhase::reconnecting:
    return "Reconnecting";
  case HostConnectionPhase::incompatible:
    return "Host update required";
  }
  // Reached only by a value outside the named phases, which gets an empty title.
  return {};
}

// Names inside the initialisers' parentheses mean the parameters, so the default range is built
// from the argument: major 34 gives {34, 34}.
DiscoveredHost::DiscoveredHost(std::string id, std::string name, std::string endpointDescription,
                               std::int64_t protocolMajor, std::int64_t protocolMinor, bool isPairingAvailable,
                               std::optional<domain::ControllerProtocolSupport> protocolSupport,
                               std::optional<domain::ControllerSoftwareVersion> softwareVersion)
    : id(std::move(id)), name(std::move(name)), endpointDescription(std::move(endpointDescription)),
      protocolMajor(protocolMajor), protocolMinor(protocolMinor), isPairingAvailable(isPairingAvailable),
      protocolSupport(protocolSupport.value_or(domain::ControllerProtocolSupport{protocolMajor, protocolMajor})),
      softwareVersion(std::move(softwareVersion)) {}

HostConnectionState HostConnectionState::initial() {
  static const HostConnectionState state;
  return state;
}

bool HostConnectionState::isHostDiscovered(std::string_view id) const {
  return std::any_of(discoveredHosts.begin(), discoveredHosts.end(),
                     [&](const DiscoveredHost &host) { return sameHostID(host.id, id); });
}

} // namespace vesk::controller
