/*
 * Holds the user's controller settings as one record and carries it to and from a versioned JSON
 * document. Decoding starts from a copy of the defaults, lays the stored keys over it and upgrades
 * older documents along the way; encoding writes the current version. Two values from old
 * documents, a microphone id and a dial function, cannot be placed while decoding, so they wait in
 * the record, and are saved with it, until the caller runs their migrations. Per-host choices live
 * in maps keyed by host id, and their getters fall back to a fixed default. The helpers between
 * the operations and the codec turn maps with enumeration or integer keys into JSON and back.
 */
#include "controller/ControllerPreferences.h"

#include <limits>

#include "core/JsonCoding.h"
#include "domain/ControlDefaults.h"

namespace vesk::controller {

using domain::ControlBehaviorAssignment;
using domain::ControlID;
using domain::JoystickDirection;

std::map<ControlID, ControlBehaviorAssignment> ControlDefaults::localAssignments() {
  static const std::map<ControlID, ControlBehaviorAssignment> assignments = {
      {ControlID::dial0, ControlBehaviorAssignment("local.dial")},
      {ControlID::joystick0, ControlBehaviorAssignment("local.joystick")}};
  return assignments;
}

// The constructor and resetAssignments both take their joystick commands from here, so a new
// record and a reset one agree.
std::map<JoystickDirection, std::string> ControlDefaults::joystickAssignments() {
  return domain::defaultJoystickAssignments();
}

// Only the two maps with built-in content are set here; the other fields take their initializers
// from the class. controlAssignments starts empty, so no control has a behaviour until assign,
// resetAssignments, a migration or a decoded document gives it one.
ControllerPreferences::ControllerPreferences()
    : acrylicSlotAssignments(domain::defaultAcrylicSlotAssignments()),
      joystickAssignments(ControlDefaults::joystickAssignments()) {}

ControllerPreferences ControllerPreferences::defaultPreferences() {
  static const ControllerPreferences preferences;
  return preferences;
}

// Replaces the whole assignment, so a symbol override set earlier does not survive. Call
// setSymbolOverride after this, not before.
void ControllerPreferences::assign(const domain::ControlBehaviorDescriptor &descriptor, ControlID control) {
  controlAssignments.insert_or_assign(control, ControlBehaviorAssignment(descriptor.id, descriptor.keycap));
}

// Passing no symbol clears the override and keeps the behaviour.
void ControllerPreferences::setSymbolOverride(const std::optional<std::string> &symbol, ControlID control) {
  if (auto assigned = controlAssignments.find(control); assigned != controlAssignments.end())
    assigned->second.symbolOverride = symbol;
}

// The given map replaces the old one, so a control missing from it ends up unassigned. Slot
// assignments and per-host choices are left alone.
void ControllerPreferences::resetAssignments(std::map<ControlID, ControlBehaviorAssignment> assignments) {
  controlAssignments = std::move(assignments);
  joystickAssignments = ControlDefaults::joystickAssignments();
}

// A waiting legacy device id is not consulted: until migrateLegacyMicrophoneInputDevice has run, a
// host without an entry gets the system default.
std::string ControllerPreferences::microphoneInputDeviceID(const std::optional<std::string> &hostID) const {
  if (hostID)
    if (auto entry = microphoneInputDeviceIDByHost.find(*hostID); entry != microphoneInputDeviceIDByHost.end())
      return entry->second;
  return std::string(systemDefaultInputDeviceID);
}

// Storing the system default id still creates an entry, which counts as a choice and keeps the
// legacy migration from filling in another device.
void ControllerPreferences::setMicrophoneInputDeviceID(const std::string &deviceID, const std::string &hostID) {
  microphoneInputDeviceIDByHost.insert_or_assign(hostID, deviceID);
}

MacApplicationLayoutMode ControllerPreferences::macApplicationLayoutMode(const std::optional<std::string> &hostID) const {
  if (hostID)
    if (auto entry = macApplicationLayoutModeByHost.find(*hostID); entry != macApplicationLayoutModeByHost.end())
      return entry->second;
  return MacApplicationLayoutMode::dock;
}

void ControllerPreferences::setMacApplicationLayoutMode(MacApplicationLayoutMode mode, const std::string &hostID) {
  macApplicationLayoutModeByHost.insert_or_assign(hostID, mode);
}

// Each map keyed by host id needs its erase here, or a removed host's choices come back when the
// same id is used again. A host without entries is no error.
void ControllerPreferences::removeHostPreferences(const std::string &hostID) {
  macAppAssignmentsByHost.erase(hostID);
  macApplicationLayoutModeByHost.erase(hostID);
  microphoneInputDeviceIDByHost.erase(hostID);
}

// The legacy id goes to the first host this is called with. With "mic-1" waiting, a call for "A"
// and then one for "B" leaves "B" on the system default.
void ControllerPreferences::migrateLegacyMicrophoneInputDevice(const std::optional<std::string> &hostID) {
  if (!legacyMicrophoneInputDeviceID || !hostID)
    return;
  // try_emplace keeps an entry the host already has; insert_or_assign would overwrite the user's
  // newer choice.
  microphoneInputDeviceIDByHost.try_emplace(*hostID, *legacyMicrophoneInputDeviceID);
  legacyMicrophoneInputDeviceID.reset();
}

// True means that a legacy value was consumed and the record changed, not that the dial got a new
// assignment. An unknown behaviour also uses the value up, so call this only when knownBehaviorIDs
// is complete.
bool ControllerPreferences::migrateLegacyDialFunction(const std::set<std::string> &knownBehaviorIDs,
                                                      const std::optional<std::string> &tactileDetentsBehaviorID) {
  if (!legacyDialFunction)
    return false;
  std::optional<std::string> behavior;
  // Refers into the optional, so it must not be used after the reset below.
  const std::string &legacy = *legacyDialFunction;
  if (legacy == "model")
    behavior = "settings.model";
  else if (legacy == "reasoning")
    behavior = "settings.reasoning";
  else if (legacy == "permissions")
    behavior = "settings.permissions";
  else if (legacy == "volume")
    behavior = "mac.systemVolume";
  else if (legacy == "tactileDetents")
    behavior = tactileDetentsBehaviorID;
  // An unrecognized name leaves behavior empty, as does "tactileDetents" without an id from the
  // caller; the dial then keeps what it has.
  if (behavior && knownBehaviorIDs.contains(*behavior)) {
    auto previous = controlAssignments.find(ControlID::dial0);
    // Copied out before insert_or_assign replaces the assignment that holds it.
    auto symbol = previous == controlAssignments.end() ? std::nullopt : previous->second.symbolOverride;
    controlAssignments.insert_or_assign(ControlID::dial0, ControlBehaviorAssignment(*behavior, symbol));
  }
  legacyDialFunction.reset();
  return true;
}

namespace {

// The stored version that the version this code writes still reads
// "dialFunction" at; from 21 to 24 it was never written.
constexpr std::int64_t lastVersionWithDialFunction = 20;
// These bounds describe documents already stored, so they stay as they are when currentVersion
// rises.
constexpr std::int64_t firstVersionWithSlotSettings = 16;
constexpr std::int64_t firstVersionWithSingleTapChoice = 7;
constexpr std::int64_t lastVersionWithoutLayouts = 13;

// Adds the element's index to a failure's path while it unwinds. The inner position is added first
// and outer ones go before it, which is why it prepends.
template <class Body>
void atIndex(std::size_t index, Body &&body) {
  try {
    body();
  } catch (json::Failure &failure) {
    failure.prependIndex(index);
    throw;
  }
}

// A map keyed by an enumeration is an array alternating keys and values; a
// key given twice takes its later value.
template <class Key, class T>
json::Value writeAlternating(const std::map<Key, T> &map) {
  // Starting from an array makes an empty map come out as [], which readAlternating accepts, and
  // not as null.
  json::Value out = json::Value::array();
  for (const auto &[key, value] : map) {
    json::Value written;
    json::write(written, key);
    out.push_back(std::move(written));
    json::write(written, value);
    out.push_back(std::move(written));
  }
  return out;
}

template <class Key, class T>
std::map<Key, T> readAlternating(const json::Value &in) {
  if (!in.is_array())
    json::failTypeMismatch("an array", in);
  // Checked before the loop, which reads index + 1 without a test of its own.
  if (in.size() % 2 != 0)
    json::fail(json::CodingFailure::dataCorrupted, "Expected keys and values in pairs, found an odd number of elements");
  std::map<Key, T> out;
  for (std::size_t index = 0; index < in.size(); index += 2) {
    Key key{};
    T value{};
    // The reported index is the place in the array, not the pair's: a bad value in the second pair
    // is reported at 3.
    atIndex(index, [&] { json::read(in[index], key); });
    atIndex(index + 1, [&] { json::read(in[index + 1], value); });
    out.insert_or_assign(key, std::move(value));
  }
  return out;
}

// A map keyed by an integer is an object keyed by its decimal text: an
// optional sign and ASCII digits, within 64 bits.
std::int64_t decimalKey(const std::string &key) {
  std::string_view digits = key;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // json::fail throws, and the code after each refuse() relies on that.
  auto refuse = [&] {
    json::fail(json::CodingFailure::dataCorrupted, "The key \"" + key + "\" is not a 64-bit decimal integer");
  };
  // Catches both an empty key and a sign on its own.
  if (digits.empty())
    refuse();
  // 9223372036854775808, the magnitude of the smallest 64-bit integer and one more than the
  // largest.
  constexpr std::uint64_t largestMagnitude = std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1;
  std::uint64_t magnitude = 0;
  for (char digit : digits) {
    if (digit < '0' || digit > '9')
      refuse();
    auto value = static_cast<std::uint64_t>(digit - '0');
    // Tests before multiplying, so magnitude never passes the limit. At 922337203685477580 a
    // further 8 gives exactly the limit and is accepted, while a 9 lowers the quotient to
    // 922337203685477579 and is refused.
    if (magnitude > (largestMagnitude - value) / 10)
      refuse();
    magnitude = magnitude * 10 + value;
  }
  // The limit itself fits only with a minus sign.
  if (!negative && magnitude == largestMagnitude)
    refuse();
  // The smallest value is returned by name because its magnitude has no positive int64_t to
  // negate.
  if (negative)
    return magnitude == largestMagnitude ? std::numeric_limits<std::int64_t>::min()
                                         : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

// Keys are written in plain form, so one read as "+1" is saved as "1".
template <class T>
json::Value writeIntegerKeyed(const std::map<std::int64_t, T> &map) {
  json::Value out = json::Value::object();
  for (const auto &[key, value] : map)
    json::write(out[std::to_string(key)], value);
  return out;
}

template <class T>
std::map<std::int64_t, T> readIntegerKeyed(const json::Value &in) {
  if (!in.is_object())
    json::failTypeMismatch("an object", in);
  std::map<std::int64_t, T> out;
  for (auto entry = in.begin(); entry != in.end(); ++entry) {
    json::atKey(entry.key(), [&] {
      T value{};
      json::read(entry.value(), value);
      // Different texts can name one number, such as "1" and "+1"; the entry visited later wins.
      out.insert_or_assign(decimalKey(entry.key()), std::move(value));
    });
  }
  return out;
}

using HostApplications = std::map<std::string, std::map<std::int64_t, std::string>>;

// A host with no slots is written as an empty object, so it is still there after a round trip.
json::Value writeHostApplications(const HostApplications &hosts) {
  json::Value out = json::Value::object();
  for (const auto &[host, slots] : hosts)
    out[host] = writeIntegerKeyed(slots);
  return out;
}

HostApplications readHostApplications(const json::Value &in) {
  if (!in.is_object())
    json::failTypeMismatch("an object", in);
  HostApplications out;
  for (auto entry = in.begin(); entry != in.end(); ++entry)
    json::atKey(entry.key(), [&] { out[entry.key()] = readIntegerKeyed<std::string>(entry.value()); });
  return out;
}

// Reads `key` with `read` when it is present and not null.
template <class T, class Read>
void readIfPresent(const json::ObjectReader &reader, std::string_view key, T &out, Read &&read) {
  // The result replaces the default map and is not merged into it: a stored {"0":4} leaves slot 0
  // as the only entry. A failing read throws before the assignment.
  if (const json::Value *value = reader.find(key))
    json::atKey(key, [&] { out = read(*value); });
}

} // namespace

// An unset legacy value leaves its key out of the document.
void encodeJson(json::Value &out, const ControllerPreferences &value) {
  json::ObjectWriter writer(out);
  writer.field("version", ControllerPreferences::currentVersion)
      .field("acrylicSlotMode", value.acrylicSlotMode)
      .field("focusWithSingleTap", value.focusWithSingleTap)
      .field("acrylicStatusIconsEnabled", value.acrylicStatusIconsEnabled)
      .field("macJoystickMode", value.macJoystickMode)
      .field("clientJoystickMode", value.clientJoystickMode);
  json::atKey("controlAssignments", [&] { out["controlAssignments"] = writeAlternating(value.controlAssignments); });
  out["acrylicSlotAssignments"] = writeIntegerKeyed(value.acrylicSlotAssignments);
  out["joystickAssignments"] = writeAlternating(value.joystickAssignments);
  out["macAppAssignmentsByHost"] = writeHostApplications(value.macAppAssignmentsByHost);
  writer.field("macApplicationLayoutModeByHost", value.macApplicationLayoutModeByHost)
      .field("microphoneInputDeviceIDByHost", value.microphoneInputDeviceIDByHost)
      .field("microphoneInputDeviceID", value.legacyMicrophoneInputDeviceID)
      // Kept until the dial's assignment is made from it, so that a save
      // before that step does not lose the user's old choice.
      .field("dialFunction", value.legacyDialFunction)
      .field("mechanicalSoundEnabled", value.mechanicalSoundEnabled)
      .field("mechanicalSoundVolume", value.mechanicalSoundVolume)
      .field("alertSoundsEnabled", value.alertSoundsEnabled)
      .field("hapticsEnabled", value.hapticsEnabled)
      .field("hapticIntensity", value.hapticIntensity);
}

// Raising currentVersion also changes which documents have their dial function read, since that
// test compares with it: at 26, a stored 25 would fall outside.
void decodeJson(const json::Value &in, ControllerPreferences &value) {
  json::ObjectReader reader(in);
  ControllerPreferences preferences = ControllerPreferences::defaultPreferences();
  // A document without a version, or with a null one, counts as version 1 and goes through all the
  // upgrades.
  std::int64_t stored = 1;
  reader.fieldIfPresent("version", stored);
  // The record is current once upgraded; the stored number is used only for the decisions below.
  preferences.version = ControllerPreferences::currentVersion;

  if (stored >= firstVersionWithSlotSettings)
    reader.fieldIfPresent("acrylicSlotMode", preferences.acrylicSlotMode);
  reader.fieldIfPresent("focusWithSingleTap", preferences.focusWithSingleTap);
  // Comes after the read, so it overrides a stored false, while a value of the wrong type still
  // fails even in these old documents.
  if (stored < firstVersionWithSingleTapChoice)
    preferences.focusWithSingleTap = true;
  if (reader.contains("acrylicStatusIconsEnabled"))
    reader.field("acrylicStatusIconsEnabled", preferences.acrylicStatusIconsEnabled);
  else
    reader.fieldIfPresent("agentStatusIconsEnabled", preferences.acrylicStatusIconsEnabled);
  reader.fieldIfPresent("macJoystickMode", preferences.macJoystickMode);
  reader.fieldIfPresent("clientJoystickMode", preferences.clientJoystickMode);

  // Older documents may hold these keys too, but they are skipped unread, so even malformed
  // content there does no harm.
  if (stored >= firstVersionWithSlotSettings) {
    readIfPresent(reader, "controlAssignments", preferences.controlAssignments,
                  readAlternating<ControlID, ControlBehaviorAssignment>);
    readIfPresent(reader, "acrylicSlotAssignments", preferences.acrylicSlotAssignments, readIntegerKeyed<std::int64_t>);
    readIfPresent(reader, "joystickAssignments", preferences.joystickAssignments,
                  readAlternating<JoystickDirection, std::string>);
  }

  // One key or the other is the source; the two maps are never combined.
  if (reader.contains("macAppAssignmentsByHost"))
    readIfPresent(reader, "macAppAssignmentsByHost", preferences.macAppAssignmentsByHost, readHostApplications);
  else
    readIfPresent(reader, "macAppAssignmentsByHelper", preferences.macAppAssignmentsByHost, readHostApplications);
  reader.fieldIfPresent("macApplicationLayoutModeByHost", preferences.macApplicationLayoutModeByHost);
  // Needs both maps read first: it visits the hosts that have assignments, and try_emplace leaves
  // a stored layout as it is.
  if (stored <= lastVersionWithoutLayouts)
    for (const auto &[host, slots] : preferences.macAppAssignmentsByHost)
      preferences.macApplicationLayoutModeByHost.try_emplace(host, MacApplicationLayoutMode::custom);
  reader.fieldIfPresent("microphoneInputDeviceIDByHost", preferences.microphoneInputDeviceIDByHost);
  reader.field("microphoneInputDeviceID", preferences.legacyMicrophoneInputDeviceID);
  // Versions 21 to 24 wrote no dial function and read none; this one writes
  // it back while it waits for its migration.
  if (stored <= lastVersionWithDialFunction || stored >= ControllerPreferences::currentVersion)
    reader.field("dialFunction", preferences.legacyDialFunction);

  reader.fieldIfPresent("mechanicalSoundEnabled", preferences.mechanicalSoundEnabled)
      .fieldIfPresent("mechanicalSoundVolume", preferences.mechanicalSoundVolume)
      .fieldIfPresent("alertSoundsEnabled", preferences.alertSoundsEnabled)
      .fieldIfPresent("hapticsEnabled", preferences.hapticsEnabled)
      .fieldIfPresent("hapticIntensity", preferences.hapticIntensity);
  // Assigned last, so a read that fails partway leaves the caller's record untouched.
  value = std::move(preferences);
}

} // namespace vesk::controller
