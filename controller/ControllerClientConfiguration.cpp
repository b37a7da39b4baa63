/*
 * Keeps the client order and the enabled list consistent while clients are switched, moved and
 * stepped through. The constructor and each completed change end in normalized(), which removes
 * duplicates and enabled ids missing from the order. What the user sees is derived on demand by
 * enabledOrderedClients(), so the sequence of enabledClients itself does not affect it.
 */
#include "controller/ControllerClientConfiguration.h"

#include <algorithm>
#include <unordered_set>

#include "core/JsonCoding.h"

namespace vesk::controller {

using domain::ClientID;

ControllerClientConfiguration::ControllerClientConfiguration(std::int64_t version, std::vector<ClientID> orderedClients,
                                                             std::vector<ClientID> enabledClients)
    : version(version), orderedClients(std::move(orderedClients)), enabledClients(std::move(enabledClients)) {
  normalized();
}

ControllerClientConfiguration ControllerClientConfiguration::defaultConfiguration() {
  static const ControllerClientConfiguration configuration = [] {
    std::vector<ClientID> builtIn = {ClientID::mac(), ClientID::codex(), ClientID::claude(), ClientID::cursor()};
    return ControllerClientConfiguration(currentVersion, builtIn, builtIn);
  }();
  return configuration;
}

void ControllerClientConfiguration::normalized() {
  std::unordered_set<ClientID> ordered;
  std::vector<ClientID> keptOrder;
  // The set takes its copy of the id before the move empties the original; a repeated id fails to
  // insert and is dropped.
  for (auto &client : orderedClients)
    if (ordered.insert(client).second)
      keptOrder.push_back(std::move(client));
  std::unordered_set<ClientID> enabled;
  std::vector<ClientID> keptEnabled;
  // This pass needs the finished set of ordered ids, so it must come second.
  for (auto &client : enabledClients)
    if (ordered.contains(client) && enabled.insert(client).second)
      keptEnabled.push_back(std::move(client));
  orderedClients = std::move(keptOrder);
  enabledClients = std::move(keptEnabled);
}

bool ControllerClientConfiguration::isEnabled(const ClientID &client) const {
  return std::find(enabledClients.begin(), enabledClients.end(), client) != enabledClients.end();
}

std::vector<ClientID> ControllerClientConfiguration::enabledOrderedClients() const {
  std::vector<ClientID> enabled;
  for (const auto &client : orderedClients)
    if (isEnabled(client))
      enabled.push_back(client);
  return enabled;
}

void ControllerClientConfiguration::setEnabled(bool enabled, const ClientID &client) {
  // No change of state means no change of position either: enabling an enabled client leaves it
  // where it is.
  if (enabled == isEnabled(client))
    return;
  if (enabled) {
    enabledClients.push_back(client);
    std::erase(orderedClients, client);
    // With order [A, B, C, D] and A and B enabled, enabling D removes it, finds C as the first
    // disabled client and gives [A, B, D, C]. With none disabled, the client goes to the end. A
    // client new to the order is added the same way.
    auto firstDisabled = std::find_if(orderedClients.begin(), orderedClients.end(),
                                      [this](const ClientID &other) { return !isEnabled(other); });
    orderedClients.insert(firstDisabled, client);
  } else {
    std::erase(enabledClients, client);
    std::erase(orderedClients, client);
    orderedClients.push_back(client);
  }
  normalized();
}

void ControllerClientConfiguration::moveClients(const std::set<std::int64_t> &offsets, std::int64_t destination) {
  auto enabled = enabledOrderedClients();
  auto count = static_cast<std::int64_t>(enabled.size());
  // All offsets are checked before anything changes, so one bad offset rejects the whole move.
  for (auto offset : offsets)
    if (offset < 0 || offset >= count)
      return;
  std::vector<ClientID> moved;
  for (auto offset : offsets)
    moved.push_back(enabled[static_cast<std::size_t>(offset)]);
  // Erasing from the highest offset down keeps the lower ones valid.
  for (auto offset = offsets.rbegin(); offset != offsets.rend(); ++offset)
    enabled.erase(enabled.begin() + *offset);
  // Removed clients that stood before the destination shift it left. Moving offsets {0, 2} of [A,
  // B, C, D] to 3 leaves [B, D]; two offsets lie below 3, so the index is 1 and the result [B, A,
  // C, D].
  auto below = static_cast<std::int64_t>(std::count_if(offsets.begin(), offsets.end(),
                                                       [destination](std::int64_t offset) { return offset < destination; }));
  // Computed without overflow for any destination: both terms are small.
  std::int64_t index = destination < 0 ? 0 : destination - below;
  index = std::clamp<std::int64_t>(index, 0, static_cast<std::int64_t>(enabled.size()));
  enabled.insert(enabled.begin() + index, moved.begin(), moved.end());
  // The disabled clients follow in their existing relative order; without this loop they would be
  // lost from the configuration.
  for (const auto &client : orderedClients)
    if (!isEnabled(client))
      enabled.push_back(client);
  orderedClients = std::move(enabled);
  normalized();
}

std::optional<ClientID> ControllerClientConfiguration::adjacentEnabledClient(const std::optional<ClientID> &current,
                                                                             std::int64_t step) const {
  auto enabled = enabledOrderedClients();
  if (enabled.empty())
    return std::nullopt;
  auto found = current ? std::find(enabled.begin(), enabled.end(), *current) : enabled.end();
  if (found == enabled.end())
    return step >= 0 ? enabled.front() : enabled.back();
  auto count = enabled.size();
  auto index = static_cast<std::size_t>(found - enabled.begin());
  // Adding count before subtracting keeps the unsigned index from going below zero: of three
  // clients, stepping back from 0 gives (0 + 3 - 1) % 3 = 2. A sole enabled client leads to
  // itself.
  return enabled[(step < 0 ? index + count - 1 : index + 1) % count];
}

VESK_JSON_FIELDS(ControllerClientConfiguration, version, orderedClients, enabledClients)

} // namespace vesk::controller
