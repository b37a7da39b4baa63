#pragma once

// The approvals file: one JSON object mapping a client id to the digest the
// user approved for it. Anything that is not an object of strings reads as
// no approvals at all, silently: the worst a damaged file can do is ask the
// user to approve again.

#include <map>
#include <string>
#include <string_view>

namespace vesk::adapters {

using AdapterApprovals = std::map<std::string, std::string>;

AdapterApprovals readAdapterApprovals(std::string_view document);
std::string writeAdapterApprovals(const AdapterApprovals &approvals);

} // namespace vesk::adapters
