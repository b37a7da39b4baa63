/*
 * Codes manifests as JSON and answers two questions about them: whether a version is accepted, and
 * which descriptor has a given behaviour id. The small records use field lists, while the manifest
 * has a hand-written writer and reader, because one of its maps may be missing from the input.
 * Both name the same keys in the same order, so a new field has to go into each.
 */
#include "domain/ClientManifest.h"

#include "core/JsonCoding.h"

namespace vesk::domain {

bool ClientVersionPolicy::accepts(const std::optional<std::string> &version) const {
  if (exactVersions.empty())
    return true;
  // The presence test guards the dereference, and it refuses an absent version once any version is
  // listed.
  return version && exactVersions.contains(*version);
}

VESK_JSON_FIELDS(ClientVersionPolicy, exactVersions)
VESK_JSON_FIELDS(ClientTestedConfiguration, desktopVersion, desktopBuild, hostVersion, hostBuild,
                 testedAt)
VESK_JSON_FIELDS(ClientSettingDescriptor, id, title, detail, kind, defaultValue, options)

const ControlBehaviorDescriptor *ClientManifest::behavior(std::string_view behaviorID) const {
  // With duplicate ids the first descriptor wins. The pointer aims into the behaviors vector, so
  // it must not be used after that vector changes or the manifest is gone.
  for (const auto &descriptor : behaviors)
    if (descriptor.id == behaviorID)
      return &descriptor;
  return nullptr;
}

void encodeJson(json::Value &out, const ClientManifest &value) {
  json::ObjectWriter(out)
      .field("id", value.id)
      .field("displayName", value.displayName)
      .field("subtitle", value.subtitle)
      .field("symbol", value.symbol)
      .field("surfaceStyle", value.surfaceStyle)
      .field("capabilities", value.capabilities)
      .field("behaviors", value.behaviors)
      .field("integrationKind", value.integrationKind)
      .field("versionPolicy", value.versionPolicy)
      .field("defaultAssignments", value.defaultAssignments)
      .field("settings", value.settings)
      .field("techniques", value.techniques)
      .field("presentationMetadata", value.presentationMetadata)
      .field("adapterVersion", value.adapterVersion)
      .field("testedConfiguration", value.testedConfiguration);
}

// Read in the order of the fields, so the first failing key is the one
// reported. Manifests written before presentation hints existed carry none.
void decodeJson(const json::Value &in, ClientManifest &value) {
  json::ObjectReader reader(in);
  reader.field("id", value.id)
      .field("displayName", value.displayName)
      .field("subtitle", value.subtitle)
      .field("symbol", value.symbol)
      .field("surfaceStyle", value.surfaceStyle)
      .field("capabilities", value.capabilities)
      .field("behaviors", value.behaviors)
      .field("integrationKind", value.integrationKind)
      .field("versionPolicy", value.versionPolicy)
      .field("defaultAssignments", value.defaultAssignments)
      .field("settings", value.settings)
      .field("techniques", value.techniques);
  // The target may already hold entries; emptying it first keeps them from surviving when the key
  // is missing.
  value.presentationMetadata.clear();
  reader.fieldIfPresent("presentationMetadata", value.presentationMetadata)
      .field("adapterVersion", value.adapterVersion)
      .field("testedConfiguration", value.testedConfiguration);
}

} // namespace vesk::domain
