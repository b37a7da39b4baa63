/*
 * Narrows a list of command descriptors in one pass, either by id or by text. Both functions copy
 * the matches into a new list and leave their input untouched, so one's result can be fed to the
 * other.
 */
#include "controller/CommandCatalogSearch.h"

#include "core/Unicode.h"

namespace vesk::controller {

using domain::ControlBehaviorDescriptor;

std::vector<ControlBehaviorDescriptor>
CommandCatalogSearch::filter(const std::vector<ControlBehaviorDescriptor> &descriptors,
                             const std::set<std::string> &excludedIDs, const std::optional<std::string> &keptID) {
  std::vector<ControlBehaviorDescriptor> kept;
  // An absent keptID equals no id, so then the exclusion set alone decides.
  for (const auto &descriptor : descriptors)
    if (!excludedIDs.contains(descriptor.id) || descriptor.id == keptID)
      kept.push_back(descriptor);
  return kept;
}

std::vector<ControlBehaviorDescriptor>
CommandCatalogSearch::search(const std::vector<ControlBehaviorDescriptor> &descriptors, std::string_view query) {
  std::string trimmed = core::unicode::trimmed(query);
  // A query of spaces alone is trimmed to nothing and counts as blank.
  if (trimmed.empty())
    return descriptors;
  // Read once, so every descriptor is matched under the same locale.
  const std::string locale = core::unicode::currentLocaleIdentifier();
  std::vector<ControlBehaviorDescriptor> found;
  for (const auto &descriptor : descriptors)
    if (core::unicode::containsIgnoringCase(descriptor.title, trimmed, locale) ||
        core::unicode::containsIgnoringCase(descriptor.description, trimmed, locale) ||
        core::unicode::containsIgnoringCase(title(descriptor.category), trimmed, locale))
      found.push_back(descriptor);
  return found;
}

} // namespace vesk::controller
