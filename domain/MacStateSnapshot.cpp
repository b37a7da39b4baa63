/*
 * Gives the Mac snapshot its JSON coding by listing all six fields.
 */
#include "domain/MacStateSnapshot.h"

#include "core/JsonCoding.h"

namespace vesk::domain {

VESK_JSON_FIELDS(MacStateSnapshot, activeBundleIdentifier, volume, isMuted, volumeSupported,
                 muteSupported, sequence)

} // namespace vesk::domain
