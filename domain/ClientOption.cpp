/*
 * Gives ClientOption its JSON form through the four fields listed.
 */
#include "domain/ClientOption.h"

#include "core/JsonCoding.h"

namespace vesk::domain {

VESK_JSON_FIELDS(ClientOption, id, title, detail, isAvailable)

} // namespace vesk::domain
