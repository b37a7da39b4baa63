/*
 * Turns loosely typed JSON results into account text, model descriptors and permission profiles,
 * and settles which model and effort a snapshot has selected. The parsers share a few member
 * readers that answer null or none for a missing or wrong-kind member, so the caller only decides
 * whether that drops the entry or leaves a field unset. Selection works on the catalogue held in
 * the same snapshot, so the catalogue has to be stored there before a selection is applied.
 * Permission and hyphenated titles pass through one splitter.
 */
#include "clients/codex/CodexAccountAndModels.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/Unicode.h"

namespace vesk::clients {

using domain::ClientValue;

namespace {

// The members of a non-empty object; none for anything else.
const ClientValue::Object *nonEmptyObject(const ClientValue &value) {
  const auto *object = value.asObject();
  return object && !object->empty() ? object : nullptr;
}

// The result points into `object` and lives no longer than it does.
const ClientValue *member(const ClientValue::Object &object, const std::string &key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &found->second;
}

std::optional<std::string> stringMember(const ClientValue::Object &object, const std::string &key) {
  const ClientValue *value = member(object, key);
  if (!value || !value->asString())
    return std::nullopt;
  return *value->asString();
}

// Only tests for blankness: a text such as " GPT X " comes back with its spaces.
std::optional<std::string> nonBlankMember(const ClientValue::Object &object, const std::string &key) {
  auto text = stringMember(object, key);
  if (!text)
    return std::nullopt;
  return domain::nonBlankString(*text);
}

const ClientValue::Array *arrayMember(const ClientValue::Object &object, const std::string &key) {
  const ClientValue *value = member(object, key);
  return value ? value->asArray() : nullptr;
}

// "data" of a non-empty object result.
const ClientValue::Array *resultData(const ClientValue &result) {
  const auto *object = nonEmptyObject(result);
  return object ? arrayMember(*object, "data") : nullptr;
}

// Splits at `separator`, drops empty pieces, capitalises each and joins
// them with single spaces.
std::string titleOfPieces(std::string_view text, char separator) {
  std::string title;
  std::size_t start = 0;
  // The bound includes text.size() because a trailing separator leaves `start` there, where substr
  // still gives an empty piece. After the last piece `start` is size() + 1 and the loop ends.
  while (start <= text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos)
      end = text.size();
    std::string_view piece = text.substr(start, end - start);
    if (!piece.empty()) {
      if (!title.empty())
        title += ' ';
      // Capitalising also lowers the other letters, so "MEDIUM" becomes "Medium".
      title += core::unicode::capitalizedWords(piece);
    }
    start = end + 1;
  }
  return title;
}

// The first match wins when ids repeat. The pointer goes into the snapshot's catalogue, so it is
// good only until that vector changes.
const domain::AgentModelDescriptor *catalogModel(const domain::CodexStateSnapshot &snapshot,
                                                 const std::string &modelID) {
  for (const auto &model : snapshot.modelCatalog)
    if (model.id == modelID)
      return &model;
  return nullptr;
}

} // namespace

std::optional<std::string> accountDescription(const ClientValue &account) {
  const auto *object = nonEmptyObject(account);
  if (!object)
    return std::nullopt;
  // Read with stringMember, not nonBlankMember, so a blank email such as "  " is still the answer
  // and the type is not consulted.
  if (auto email = stringMember(*object, "email"))
    return email;
  return stringMember(*object, "type");
}

std::vector<domain::AgentModelDescriptor> parseModelCatalog(const ClientValue &result) {
  std::vector<domain::AgentModelDescriptor> catalog;
  if (const auto *data = resultData(result))
    for (const auto &element : *data)
      if (auto model = parseModel(element))
        catalog.push_back(std::move(*model));
  return catalog;
}

std::optional<domain::AgentModelDescriptor> parseModel(const ClientValue &value) {
  const auto *object = nonEmptyObject(value);
  if (!object)
    return std::nullopt;
  auto id = nonBlankMember(*object, "id");
  auto displayName = nonBlankMember(*object, "displayName");
  if (!id || !displayName)
    return std::nullopt;
  domain::AgentModelDescriptor model;
  model.id = std::move(*id);
  model.displayName = std::move(*displayName);
  model.description = nonBlankMember(*object, "description");
  // Anything but a Boolean, such as the string "true", leaves the descriptor's initial value.
  if (const ClientValue *isDefault = member(*object, "isDefault"); isDefault && isDefault->asBool())
    model.isDefault = *isDefault->asBool();
  model.defaultReasoningEffort = nonBlankMember(*object, "defaultReasoningEffort");
  model.defaultServiceTierID = nonBlankMember(*object, "defaultServiceTier");
  // A bad entry is skipped alone and the rest keep their order, which matters because
  // selectDefaultModel may fall back to the first effort.
  if (const auto *efforts = arrayMember(*object, "supportedReasoningEfforts"))
    for (const auto &element : *efforts) {
      const auto *entry = nonEmptyObject(element);
      if (!entry)
        continue;
      auto effort = nonBlankMember(*entry, "reasoningEffort");
      if (!effort)
        continue;
      model.supportedReasoningEfforts.push_back({std::move(*effort), nonBlankMember(*entry, "description")});
    }
  if (const auto *tiers = arrayMember(*object, "serviceTiers"))
    for (const auto &element : *tiers) {
      const auto *entry = nonEmptyObject(element);
      if (!entry)
        continue;
      auto tierID = nonBlankMember(*entry, "id");
      auto name = nonBlankMember(*entry, "name");
      if (!tierID || !name)
        continue;
      model.serviceTiers.push_back({std::move(*tierID), std::move(*name), nonBlankMember(*entry, "description")});
    }
  return model;
}

void selectDefaultModel(domain::CodexStateSnapshot &snapshot) {
  if (snapshot.modelCatalog.empty()) {
    snapshot.selectedModelID.reset();
    snapshot.selectedReasoningEffort.reset();
    return;
  }
  // With several models marked default, the first in catalogue order is taken.
  auto chosen = std::find_if(snapshot.modelCatalog.begin(), snapshot.modelCatalog.end(),
                             [](const auto &model) { return model.isDefault; });
  if (chosen == snapshot.modelCatalog.end())
    chosen = snapshot.modelCatalog.begin();
  snapshot.selectedModelID = chosen->id;
  if (chosen->defaultReasoningEffort)
    snapshot.selectedReasoningEffort = chosen->defaultReasoningEffort;
  else if (!chosen->supportedReasoningEfforts.empty())
    snapshot.selectedReasoningEffort = chosen->supportedReasoningEfforts.front().id;
  else
    snapshot.selectedReasoningEffort.reset();
}

void applyThreadSettings(const std::optional<std::string> &modelID, const std::optional<std::string> &effortID,
                              domain::CodexStateSnapshot &snapshot) {
  // `model` points into snapshot.modelCatalog, which the selection fields below do not touch, so
  // it stays valid while they are written.
  const domain::AgentModelDescriptor *model = modelID ? catalogModel(snapshot, *modelID) : nullptr;
  if (!model) {
    selectDefaultModel(snapshot);
    return;
  }
  snapshot.selectedModelID = model->id;
  // With efforts low and medium, no default effort and a requested xhigh, the model is selected
  // and the effort becomes none, which also clears any earlier one.
  if (effortID && supportsEffort(model->supportedReasoningEfforts, *effortID))
    snapshot.selectedReasoningEffort = *effortID;
  else
    snapshot.selectedReasoningEffort = model->defaultReasoningEffort;
}

std::optional<domain::AgentModelDescriptor>
defaultModel(const std::vector<domain::AgentModelDescriptor> &catalog) {
  for (const auto &model : catalog)
    if (model.isDefault)
      return model;
  return std::nullopt;
}

// Compares exactly, so "Low" does not match "low".
bool supportsEffort(const std::vector<domain::AgentReasoningEffortDescriptor> &efforts,
                         std::string_view effortID) {
  return std::any_of(efforts.begin(), efforts.end(), [&](const auto &effort) { return effort.id == effortID; });
}

std::vector<domain::AgentPermissionDescriptor> parsePermissionProfiles(const ClientValue &result) {
  std::vector<domain::AgentPermissionDescriptor> profiles;
  const auto *data = resultData(result);
  if (!data)
    return profiles;
  for (const auto &element : *data) {
    const auto *entry = nonEmptyObject(element);
    if (!entry)
      continue;
    // Missing, non-Boolean and false all drop the profile, so one is listed only on an explicit
    // true.
    const ClientValue *allowed = member(*entry, "allowed");
    if (!allowed || !allowed->asBool() || !*allowed->asBool())
      continue;
    auto id = nonBlankMember(*entry, "id");
    if (!id)
      continue;
    // Worked out before the push_back below moves `id` away.
    std::string title = permissionTitle(*id);
    profiles.push_back({std::move(*id), std::move(title), nonBlankMember(*entry, "description")});
  }
  return profiles;
}

// Strips colons from both ends only, so "a:b" becomes "A:b" and an id of nothing but colons gives
// an empty title. For ":read_only:", first is 1 and last is 9, so 9 characters are kept.
std::string permissionTitle(std::string_view permissionID) {
  std::size_t first = permissionID.find_first_not_of(':');
  if (first == std::string_view::npos)
    return {};
  std::size_t last = permissionID.find_last_not_of(':');
  std::string text(permissionID.substr(first, last - first + 1));
  // Both separators become spaces so that one split handles mixed ids: "danger-full_access" gives
  // "Danger Full Access".
  std::replace(text.begin(), text.end(), '_', ' ');
  std::replace(text.begin(), text.end(), '-', ' ');
  return titleOfPieces(text, ' ');
}

// Underscores are not separators here: "x_high" gives "X_high".
std::string hyphenatedTitle(std::string_view text) { return titleOfPieces(text, '-'); }

std::string desktopCommandTitle(std::string_view commandID) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> titles{{
      {"realtimeVoice", "Voice chat"},
      {"composer.togglePlanMode", "Plan mode"},
      {"navigateForward", "Forward"},
      {"toggleSidebar", "Sidebar"},
      {"navigateBack", "Back"},
  }};
  for (const auto &[id, title] : titles)
    if (id == commandID)
      return std::string(title);
  return std::string(commandID);
}

} // namespace vesk::clients
