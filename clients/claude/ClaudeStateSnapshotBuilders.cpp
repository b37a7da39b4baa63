/*
 * Builds the model and permission catalogs from session records and the composer's state, and the
 * service status from what is installed. Titles are first reduced to ids, which are merged with
 * the records' ids in sorted sets, so duplicates vanish and the catalogs come out in id order;
 * display texts are then looked up or rebuilt from the ids. The installation read from disk is the
 * input of the service status. No results are kept between calls.
 */
#include "clients/claude/ClaudeStateSnapshotBuilders.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "clients/claude/ClaudeDesktopElementTexts.h"
#include "core/Unicode.h"
#include "platform/bundle/ApplicationBundle.h"
#include "platform/bundle/BundleInfo.h"

namespace vesk::clients {

namespace {

// The order decides when a title contains several of these words: the first one in this list wins,
// not the first in the title.
constexpr std::array<std::string_view, 4> knownEfforts{"low", "medium", "high", "max"};
constexpr std::string_view claudePrefix = "claude-";
constexpr std::string_view middleDot = "\xC2\xB7";

// The bytes of non-ASCII characters fall outside these ranges, so modelSlug treats them as
// separators.
bool isSlugCharacter(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Empty pieces are dropped: "4--5" gives "4" and "5", and an empty text gives none.
std::vector<std::string> hyphenPieces(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('-', start);
    if (end == std::string_view::npos)
      end = text.size();
    if (end > start)
      pieces.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

// First letter upper case, the rest lower case.
std::string capitalized(std::string_view word) {
  return core::unicode::capitalizedWords(core::unicode::lowercased(word));
}

} // namespace

// Only the part before a middle dot counts: "Opus 4.5 · Fast" becomes "opus-4-5-" and then
// "claude-opus-4-5". A run of other characters gives one hyphen, but each dot gives its own.
// Without a letter or digit there is no slug.
std::optional<std::string> ClaudeStateSnapshotBuilders::modelSlug(std::string_view title) {
  const std::size_t dot = title.find(middleDot);
  const std::string lower = core::unicode::lowercased(title.substr(0, dot));
  std::string slug;
  bool inRun = false;
  for (char c : lower) {
    if (isSlugCharacter(c)) {
      slug.push_back(c == '.' ? '-' : c);
      inRun = false;
    } else if (!inRun) {
      slug.push_back('-');
      inRun = true;
    }
  }
  const std::size_t first = slug.find_first_not_of('-');
  if (first == std::string::npos)
    return std::nullopt;
  slug = slug.substr(first, slug.find_last_not_of('-') - first + 1);
  // Added only when missing, so "Claude Opus 4.5" and "Opus 4.5" get the same id.
  if (!slug.starts_with(claudePrefix))
    slug.insert(0, claudePrefix);
  return slug;
}

// A known effort is found anywhere in the title, so "Extra High" gives "high". An unknown title is
// its own id, lower-cased and trimmed, which can be empty.
std::string ClaudeStateSnapshotBuilders::reasoningEffortID(std::string_view title) {
  const std::string lower = core::unicode::lowercased(title);
  for (std::string_view effort : knownEfforts)
    if (lower.find(effort) != std::string::npos)
      return std::string(effort);
  return core::unicode::trimmed(lower);
}

// Rebuilds a title from an id: "claude-opus-4-5" leaves the pieces "opus", "4" and "5", joined as
// "Opus 4.5". An id with no pieces left is returned unchanged.
std::string ClaudeStateSnapshotBuilders::modelDisplayName(std::string_view modelID) {
  std::string rest(modelID);
  // The search resumes at the same position because erasing moves the following text there.
  for (std::size_t at = rest.find(claudePrefix); at != std::string::npos; at = rest.find(claudePrefix, at))
    rest.erase(at, claudePrefix.size());
  const std::vector<std::string> pieces = hyphenPieces(rest);
  if (pieces.empty())
    return std::string(modelID);
  std::string name = capitalized(pieces.front());
  for (std::size_t index = 1; index < pieces.size(); ++index)
    name += (index == 1 ? " " : ".") + pieces[index];
  return name;
}

std::vector<domain::AgentModelDescriptor>
ClaudeStateSnapshotBuilders::modelCatalog(const std::vector<ClaudeDesktopSessionRecord> &records,
                                          const std::optional<ClaudeDesktopComposerState> &composerState) {
  std::set<std::string> models;
  // Of two titles with one id, the first names it.
  std::map<std::string, std::string> titles;
  if (composerState)
    for (const auto &title : composerState->modelTitles)
      if (auto id = modelSlug(title)) {
        models.insert(*id);
        titles.emplace(*id, title);
      }
  // The records' models are a fallback for when the menu gave no id. This must come before the
  // composer's current model is added, or that one model would keep the records out.
  if (models.empty())
    for (const auto &record : records)
      if (record.model)
        models.insert(*record.model);
  if (composerState && composerState->modelTitle)
    if (auto id = modelSlug(*composerState->modelTitle))
      models.insert(*id);

  std::set<std::string> efforts;
  if (composerState)
    for (const auto &title : composerState->effortTitles)
      efforts.insert(reasoningEffortID(title));
  for (const auto &record : records)
    if (record.effort)
      efforts.insert(*record.effort);
  if (composerState && composerState->effortTitle) {
    std::string id = reasoningEffortID(*composerState->effortTitle);
    if (!id.empty())
      efforts.insert(std::move(id));
  }
  if (models.empty())
    return {};

  // Without "high" the alphabetically first effort is taken: of "medium" and "max" that is "max".
  std::optional<std::string> defaultEffort;
  if (efforts.count("high") != 0)
    defaultEffort = "high";
  else if (!efforts.empty())
    defaultEffort = *efforts.begin();
  std::vector<domain::AgentReasoningEffortDescriptor> effortDescriptors;
  for (const auto &effort : efforts) {
    std::string description;
    for (const auto &piece : hyphenPieces(effort))
      description += (description.empty() ? "" : " ") + capitalized(piece);
    effortDescriptors.push_back({effort, std::move(description)});
  }

  // Only the first record decides the default. If there is none, it has no model, or its model is
  // not in the set, no entry is marked as default.
  const std::optional<std::string> recentModel = records.empty() ? std::nullopt : records.front().model;
  std::vector<domain::AgentModelDescriptor> catalog;
  for (const auto &model : models) {
    domain::AgentModelDescriptor descriptor;
    descriptor.id = model;
    auto title = titles.find(model);
    descriptor.displayName = title != titles.end() ? title->second : modelDisplayName(model);
    descriptor.description = std::string(modelDescription);
    descriptor.isDefault = recentModel == model;
    descriptor.defaultReasoningEffort = defaultEffort;
    descriptor.supportedReasoningEfforts = effortDescriptors;
    catalog.push_back(std::move(descriptor));
  }
  return catalog;
}

std::vector<domain::AgentPermissionDescriptor>
ClaudeStateSnapshotBuilders::permissionCatalog(const std::vector<ClaudeDesktopSessionRecord> &records,
                                               const std::optional<ClaudeDesktopComposerState> &composerState) {
  // The keys are lower case because the lookup lower-cases the mode: "acceptEdits" finds its title
  // here, while the catalog entry keeps the original spelling. Modes without a title are left out.
  static const std::map<std::string, std::string, std::less<>> permissionTitles{
      {"default", "Manual"}, {"acceptedits", "Accept edits"}, {"plan", "Plan"},
      {"auto", "Auto"},      {"bypasspermissions", "Bypass permissions"}};
  std::set<std::string> modes;
  if (composerState)
    for (const auto &title : composerState->permissionTitles)
      if (auto mode = normalizedPermissionMode(title))
        modes.insert(*mode);
  for (const auto &record : records)
    if (record.permissionMode)
      modes.insert(*record.permissionMode);
  if (composerState && composerState->permissionTitle)
    if (auto mode = normalizedPermissionMode(*composerState->permissionTitle))
      modes.insert(*mode);

  std::vector<domain::AgentPermissionDescriptor> catalog;
  for (const auto &mode : modes) {
    auto title = permissionTitles.find(core::unicode::lowercased(mode));
    if (title == permissionTitles.end())
      continue;
    catalog.push_back({mode, title->second, std::string(permissionDescription)});
  }
  return catalog;
}

// Orders digit runs by value and other bytes one by one, so "1.9.0" comes before "1.10.0". Equal
// texts give false in both directions.
bool ClaudeStateSnapshotBuilders::numericOrderBefore(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      std::size_t endA = i;
      while (endA < a.size() && isDigit(a[endA]))
        ++endA;
      std::size_t endB = j;
      while (endB < b.size() && isDigit(b[endB]))
        ++endB;
      // Compared by value without converting: leading zeros dropped, then
      // the longer run is the larger, then digit by digit.
      std::string_view runA = a.substr(i, endA - i);
      std::string_view runB = b.substr(j, endB - j);
      // A run of zeros has no other digit, so the minimum strips it to nothing and "0" equals
      // "00".
      runA.remove_prefix(std::min(runA.find_first_not_of('0'), runA.size()));
      runB.remove_prefix(std::min(runB.find_first_not_of('0'), runB.size()));
      if (runA.size() != runB.size())
        return runA.size() < runB.size();
      if (runA != runB)
        return runA < runB;
      // Equal values may differ in length, as "01" and "1" do, so each text has its own position.
      i = endA;
      j = endB;
      continue;
    }
    if (a[i] != b[j])
      return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    ++i;
    ++j;
  }
  // One text has run out; the one with nothing left comes first, so "1.2" is before "1.2.1".
  return a.size() - i < b.size() - j;
}

// A bundle path alone counts as installed; if the bundle cannot be opened, only the desktop
// version stays unset. Without a path the runtime directory is not looked at either.
ClaudeDesktopInstallation ClaudeStateSnapshotBuilders::readInstallation(
    const std::optional<std::filesystem::path> &bundleURL, const std::filesystem::path &home) {
  ClaudeDesktopInstallation installation;
  if (!bundleURL)
    return installation;
  installation.isInstalled = true;
  if (auto bundle = platform::ApplicationBundle::open(*bundleURL))
    installation.desktopVersion = bundle->info.string(platform::bundleShortVersionKey);

  std::error_code error;
  std::filesystem::directory_iterator entries(home / "Library/Application Support/Claude/claude-code", error);
  std::optional<std::string> newest;
  // Errors go into the code instead of being thrown: a missing directory leaves no runtime
  // version, and a failure midway keeps the newest name found so far.
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    std::string name = entries->path().filename().string();
    if (name.empty() || name.front() == '.')
      continue;
    // Directory entries come in no particular order, so each name is compared with the best so
    // far.
    if (!newest || numericOrderBefore(*newest, name))
      newest = std::move(name);
  }
  installation.runtimeVersion = std::move(newest);
  return installation;
}

// A missing installation outranks the trust flag and the session count, and carries no versions.
domain::ClaudeServiceStatus ClaudeStateSnapshotBuilders::serviceStatus(const ClaudeDesktopInstallation &installation,
                                                                      bool trusted, std::int64_t sessionCount) {
  if (!installation.isInstalled)
    return {domain::ClaudeServicePhase::unavailable, std::nullopt, std::nullopt, "Claude Desktop is not installed"};
  return {trusted ? domain::ClaudeServicePhase::ready : domain::ClaudeServicePhase::accessibilityRequired,
          installation.desktopVersion, installation.runtimeVersion,
          sessionCount == 1 ? std::string("1 Claude Desktop task")
                            : std::to_string(sessionCount) + " Claude Desktop tasks"};
}

} // namespace vesk::clients
