#include "adapters/AdapterApprovals.h"

#include "core/JsonCoding.h"

namespace vesk::adapters {

AdapterApprovals readAdapterApprovals(std::string_view document) {
  auto approvals = json::decode<AdapterApprovals>(document);
  if (!approvals)
    return {};
  return std::move(*approvals);
}

std::string writeAdapterApprovals(const AdapterApprovals &approvals) {
  // Strings of a map that was read or built from checked ids and digests;
  // only invalid UTF-8 could refuse, and then nothing is approved.
  return json::encode(approvals, json::Style::wire).value_or(std::string("{}"));
}

} // namespace vesk::adapters
