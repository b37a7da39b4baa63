#pragma once

// The text of a client state's resources as the controller link writes
// them (the JSON kit's wire style), made once per list and kept with the
// link, by the list's identity: the Mac's thousands of applications go out
// with every volume step, in the state and again in the action's result,
// and are encoded once per catalogue reading and front application.
//
// The last few texts written are kept while their lists are alive (a
// list's edit gives it a new identity, and so a new text); a text is handed
// out shared, so that a frame on its way keeps it however the kept ones
// change. Safe from any thread.

#include <memory>
#include <string>

#include "core/Expected.h"
#include "core/JsonFwd.h"
#include "domain/ClientStateSnapshot.h"

namespace vesk::wire {

// How many lists' texts are kept at most.
inline constexpr std::size_t keptResourceListTexts = 4;

// The list's text, kept or made now; the kit's failure when it cannot be
// written. The empty list is "[]".
core::Expected<std::shared_ptr<const std::string>, json::CodingError>
resourceListText(const domain::ClientResourceList &list);

} // namespace vesk::wire
