#pragma once

// Filtering and searching lists of command descriptors; results keep the
// input order.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "domain/ControlBehaviorDescriptor.h"

namespace vesk::controller {

struct CommandCatalogSearch {
  // Drops the descriptors whose id is excluded, except the kept one.
  static std::vector<domain::ControlBehaviorDescriptor>
  filter(const std::vector<domain::ControlBehaviorDescriptor> &descriptors, const std::set<std::string> &excludedIDs,
         const std::optional<std::string> &keptID);
  // The descriptors whose title, description or category title contains
  // the query (trimmed; ignoring case as the user's locale does, so a
  // Turkish user's "ı" finds "I"); all of them for a blank query.
  static std::vector<domain::ControlBehaviorDescriptor>
  search(const std::vector<domain::ControlBehaviorDescriptor> &descriptors, std::string_view query);
};

} // namespace vesk::controller
