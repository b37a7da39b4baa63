#include "adapters/AdapterBundleManifest.h"

#include <map>
#include <optional>

#include "adapters/AdapterLimits.h"
#include "core/JsonCoding.h"
#include "core/Unicode.h"

namespace vesk::adapters {

VESK_JSON_FIELDS(AdapterBundleManifest, bundleSchemaVersion, adapterProtocolVersion, adapterVersion, executable,
                 client)

namespace {

using ManifestFailure = AdapterManifestFailure;
namespace unicode = core::unicode;

constexpr std::size_t identifierLength = 128;
constexpr std::size_t titleLength = 128;
constexpr std::size_t detailLength = 1024;
constexpr std::size_t versionLength = 64;
constexpr std::size_t subtitleLength = 256;
constexpr std::string_view switcherBehavior = "client.switcher";

// Letters, marks and numbers of any script, and "-", "." and "_". The
// empty text passes; emptiness is its own rule.
bool hasIdentifierCharacters(std::string_view text) {
  if (!unicode::isValidUtf8(text))
    return false;
  for (char32_t scalar : unicode::scalars(text))
    if (!unicode::isLetterMarkOrNumber(scalar) && scalar != U'-' && scalar != U'.' && scalar != U'_')
      return false;
  return true;
}

bool isIdentifier(std::string_view text) {
  return !text.empty() && unicode::graphemeCount(text) <= identifierLength && hasIdentifierCharacters(text);
}

// Not blank once trimmed, and at most `length` characters untrimmed.
bool isTextField(std::string_view text, std::size_t length) {
  return !unicode::trimmed(text).empty() && unicode::graphemeCount(text) <= length;
}

bool isOptionalDetail(const std::optional<std::string> &detail) {
  return !detail || unicode::graphemeCount(*detail) <= detailLength;
}

// Relative, without "\", and every "/"-separated piece a real name.
bool isExecutablePath(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos)
    return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    std::string_view piece = path.substr(start, slash == std::string_view::npos ? path.size() - start : slash - start);
    if (piece.empty() || piece == "." || piece == "..")
      return false;
    if (slash == std::string_view::npos)
      return true;
    start = slash + 1;
  }
}

bool isBehavior(const domain::ControlBehaviorDescriptor &behavior) {
  return isIdentifier(behavior.id) && isTextField(behavior.title, titleLength) &&
         unicode::graphemeCount(behavior.description) <= detailLength && isTextField(behavior.symbol, titleLength) &&
         !behavior.compatibleControlTypes.empty();
}

bool isSetting(const domain::ClientSettingDescriptor &setting) {
  if (!isIdentifier(setting.id) || !isTextField(setting.title, titleLength) || !isOptionalDetail(setting.detail))
    return false;
  std::set<std::string_view> optionIDs;
  for (const auto &option : setting.options)
    if (!optionIDs.insert(option.id).second)
      return false;
  for (const auto &option : setting.options)
    if (!isIdentifier(option.id) || !isTextField(option.title, titleLength) || !isOptionalDetail(option.detail))
      return false;
  return setting.kind != domain::ClientSettingKind::choice || !setting.options.empty();
}

template <class Items, class IDOf>
bool hasUniqueIDs(const Items &items, IDOf idOf) {
  std::set<std::string_view> seen;
  for (const auto &item : items)
    if (!seen.insert(idOf(item)).second)
      return false;
  return true;
}

bool isDefaultAssignment(const domain::ClientManifest &client, domain::ControlID control,
                         const domain::ControlBehaviorAssignment &assignment) {
  if (assignment.behaviorID == switcherBehavior)
    return control == domain::ControlID::touch0;
  const auto *behavior = client.behavior(assignment.behaviorID);
  return behavior && behavior->compatibleControlTypes.contains(domain::controlType(control));
}

} // namespace

const std::set<std::string> &reservedClientIDs() {
  // Built once; a function-local static is initialised thread-safely.
  static const std::set<std::string> ids = [] {
    std::set<std::string> built;
    for (const auto &id : domain::ClientID::allCases())
      built.insert(id.rawValue);
    return built;
  }();
  return ids;
}

bool isValidAdapterClientID(std::string_view id) {
  std::size_t pieces = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = id.find('.', start);
    std::string_view piece = id.substr(start, dot == std::string_view::npos ? id.size() - start : dot - start);
    if (!isIdentifier(piece))
      return false;
    ++pieces;
    if (dot == std::string_view::npos)
      return pieces >= 2;
    start = dot + 1;
  }
}

core::Expected<void, AdapterManifestFailure> validateAdapterManifest(const AdapterBundleManifest &manifest) {
  const domain::ClientManifest &client = manifest.client;
  const std::string &id = client.id.rawValue;
  if (manifest.bundleSchemaVersion != adapterProtocolVersion)
    return core::Unexpected(ManifestFailure::unsupportedBundleSchema);
  if (manifest.adapterProtocolVersion != adapterProtocolVersion)
    return core::Unexpected(ManifestFailure::unsupportedAdapterProtocol);
  if (!isValidAdapterClientID(id))
    return core::Unexpected(ManifestFailure::invalidClientID);
  if (reservedClientIDs().contains(id) || unicode::lowercased(id).starts_with(reservedClientIDPrefix))
    return core::Unexpected(ManifestFailure::reservedClientID);
  if (!isTextField(manifest.adapterVersion, versionLength))
    return core::Unexpected(ManifestFailure::invalidVersion);
  if (!isExecutablePath(manifest.executable))
    return core::Unexpected(ManifestFailure::invalidExecutable);
  if (!isTextField(client.displayName, titleLength) || !isTextField(client.symbol, titleLength) ||
      unicode::graphemeCount(client.subtitle) > subtitleLength ||
      client.surfaceStyle == domain::ControllerSurfaceStyle::local)
    return core::Unexpected(ManifestFailure::invalidPresentation);
  // Each behaviour is checked before their ids are compared; for settings
  // it is the other way round.
  for (const auto &behavior : client.behaviors)
    if (!isBehavior(behavior))
      return core::Unexpected(ManifestFailure::invalidBehavior);
  if (!hasUniqueIDs(client.behaviors, [](const auto &behavior) { return std::string_view(behavior.id); }))
    return core::Unexpected(ManifestFailure::duplicateBehavior);
  for (const auto &[control, assignment] : client.defaultAssignments)
    if (!isDefaultAssignment(client, control, assignment))
      return core::Unexpected(ManifestFailure::invalidDefaultAssignment);
  if (!hasUniqueIDs(client.settings, [](const auto &setting) { return std::string_view(setting.id); }))
    return core::Unexpected(ManifestFailure::duplicateSetting);
  for (const auto &setting : client.settings)
    if (!isSetting(setting))
      return core::Unexpected(ManifestFailure::invalidSetting);
  return {};
}

} // namespace vesk::adapters
