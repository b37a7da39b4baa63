/*
 * Names the fields by which the catalogue records are coded as JSON, and supplies the snapshot
 * whose Dock and recent lists are both empty.
 */
#include "domain/MacApplicationDescriptor.h"

#include "core/JsonCoding.h"

namespace vesk::domain {

MacApplicationSourcesSnapshot MacApplicationSourcesSnapshot::empty() { return {}; }

VESK_JSON_FIELDS(MacApplicationDescriptor, bundleIdentifier, displayName, iconToken, isAvailable)
VESK_JSON_FIELDS(MacApplicationIcon, token, pngData)
VESK_JSON_FIELDS(MacApplicationSourcesSnapshot, dockBundleIdentifiers, recentBundleIdentifiers)

} // namespace vesk::domain
