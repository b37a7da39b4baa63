/*
 * Lists the JSON fields of the three handshake messages; an encoded pairing request therefore
 * contains the credential itself.
 */
#include "domain/DeviceHello.h"

#include "core/JsonCoding.h"

namespace vesk::domain {

VESK_JSON_FIELDS(DeviceHello, deviceID, deviceName, capabilities, softwareVersion, protocolSupport)
VESK_JSON_FIELDS(PairingRequest, deviceID, deviceName, code, persistentCredential)
VESK_JSON_FIELDS(PairingResult, accepted, helperID, helperName, failure)

} // namespace vesk::domain
