/*
 * Looks for the whisper-cli tool and for a Whisper model file by building an ordered list of
 * candidate paths and returning the first that passes a check on disk. executableURL and modelURL
 * share this shape, with the user's stored path in front, so a stored path that no longer works
 * falls through to the next place. The two missing-text methods build their sentences from the
 * same settings and places, without searching again. The only state is the settings pointer, which
 * must outlive the resolver, and the list of places.
 */
#include "dictation/engines/LocalWhisperRuntimeResolver.h"

#include <algorithm>
#include <cstdlib>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "dictation/engines/WhisperModelDownloader.h"
#include "platform/bundle/BundleInfo.h"
#include "platform/paths/Paths.h"

namespace vesk::dictation {

namespace {

constexpr std::string_view toolName = "whisper-cli";

std::optional<std::filesystem::path> environmentFolder(const char *name) {
  const char *value = std::getenv(name);
  if (value == nullptr || *value == '\0')
    return std::nullopt;
  return std::filesystem::path(value);
}

// A folder as a person reads it: the home folder as "~".
std::string shownFolder(const std::filesystem::path &folder) {
  const std::filesystem::path home = platform::homeDirectory();
  const std::string text = folder.lexically_normal().string();
  const std::string homeText = home.lexically_normal().string();
  // The character after the home prefix must be a slash, or a sibling folder would match: with
  // home "/home/me", "/home/me/bin" becomes "~/bin" but "/home/media" stays as it is. An empty
  // home or "/" is never shortened.
  if (!homeText.empty() && homeText != "/" && text.starts_with(homeText) &&
      (text.size() == homeText.size() || text[homeText.size()] == '/'))
    return "~" + text.substr(homeText.size());
  return text;
}

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string> &items, std::string_view last) {
  std::string text;
  for (std::size_t index = 0; index < items.size(); ++index) {
    // With three items and "and", index 1 adds ", " and index 2 adds " and "; with two items,
    // index 1 is already the last and adds " and ".
    if (index > 0)
      text += index + 1 == items.size() ? " " + std::string(last) + " " : ", ";
    text += items[index];
  }
  return text;
}

// An empty stored text gives an empty path, which isExecutableFile and modelURL both pass over.
std::optional<std::filesystem::path> storedPath(const platform::UserDefaults &defaults, std::string_view key) {
  auto text = defaults.string(key);
  if (!text)
    return std::nullopt;
  return std::filesystem::path(*text);
}

} // namespace

WhisperRuntimePlaces WhisperRuntimePlaces::standard() {
  WhisperRuntimePlaces places;
  places.programDirectory = platform::programDirectory();
  // Inserted at the front, so the user's own copy is found before those in the system's folders.
  places.fixedExecutables.insert(places.fixedExecutables.begin(),
                                 platform::homeDirectory() / ".local" / "bin" / std::string(toolName));
  return places;
}

// The regular-file test is needed beside X_OK because a folder that may be entered passes the
// access check too.
bool isExecutableFile(const std::filesystem::path &path) {
  struct stat status {};
  return !path.empty() && ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// Existing is enough here; whether the file can be run is decided by executableURL, which puts
// this path through isExecutableFile like the others.
std::optional<std::filesystem::path> LocalWhisperRuntimeResolver::applicationExecutableURL() const {
  if (!places_.programDirectory)
    return std::nullopt;
  auto tool = *places_.programDirectory / toolName;
  struct stat status {};
  if (::stat(tool.c_str(), &status) != 0)
    return std::nullopt;
  return tool;
}

std::optional<std::filesystem::path> LocalWhisperRuntimeResolver::executableURL() const {
  std::vector<std::filesystem::path> candidates;
  if (auto stored = storedPath(*defaults_, whisperExecutablePathKey))
    candidates.push_back(std::move(*stored));
  if (auto bundled = applicationExecutableURL())
    candidates.push_back(std::move(*bundled));
  candidates.insert(candidates.end(), places_.fixedExecutables.begin(), places_.fixedExecutables.end());
  for (auto &candidate : candidates)
    if (isExecutableFile(candidate))
      return std::move(candidate);
  return std::nullopt;
}

std::filesystem::path LocalWhisperRuntimeResolver::hubCacheDirectory() const {
  if (auto cache = environmentFolder("HF_HUB_CACHE"))
    return *cache;
  // Only this base gets "hub" added: HF_HOME=/data/hf gives /data/hf/hub, while HF_HUB_CACHE above
  // is used as it stands.
  auto base = environmentFolder("HF_HOME").value_or(platform::homeDirectory() / ".cache" / "huggingface");
  return base / "hub";
}

std::vector<std::filesystem::path> LocalWhisperRuntimeResolver::hubSnapshotCandidates(std::string_view fileName) const {
  auto snapshots = hubCacheDirectory() / WhisperModelRepository::hubCacheFolder / "snapshots";
  std::vector<std::string> names;
  std::error_code failed;
  // The error_code form reports a missing cache folder through `failed` instead of throwing, so a
  // computer without a hub cache simply yields no candidates.
  std::filesystem::directory_iterator entries(snapshots, failed);
  if (failed)
    return {};
  for (auto end = std::filesystem::directory_iterator(); entries != end; entries.increment(failed)) {
    if (failed)
      return {};
    names.push_back(entries->path().filename().string());
  }
  // A directory is listed in no particular order; sorting makes the choice between several
  // snapshots repeatable.
  std::sort(names.begin(), names.end());
  std::vector<std::filesystem::path> candidates;
  candidates.reserve(names.size());
  // The paths are only composed here, so a snapshot may lack the file; modelURL checks each one.
  for (const auto &name : names)
    candidates.push_back(snapshots / name / fileName);
  return candidates;
}

std::optional<std::filesystem::path> LocalWhisperRuntimeResolver::modelURL(const WhisperModelCatalog::Entry &entry) const {
  std::vector<std::filesystem::path> candidates;
  if (auto stored = storedPath(*defaults_, whisperModelPathKey))
    candidates.push_back(std::move(*stored));
  for (auto &snapshot : hubSnapshotCandidates(entry.fileName))
    candidates.push_back(std::move(snapshot));
  candidates.push_back(platform::homeDirectory() / ".cache" / "whisper.cpp" / entry.fileName);
  for (auto &candidate : candidates) {
    struct stat status {};
    if (candidate.empty() || ::stat(candidate.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
      continue;
    // The exact size ties a file to this entry. A stored path that points to another model, or a
    // file only partly written, is skipped and the search goes on.
    if (static_cast<std::uint64_t>(status.st_size) == entry.sizeBytes)
      return std::move(candidate);
  }
  return std::nullopt;
}

std::string LocalWhisperRuntimeResolver::missingExecutableText() const {
  std::vector<std::string> places;
  if (auto stored = storedPath(*defaults_, whisperExecutablePathKey))
    places.push_back("at " + shownFolder(*stored));
  if (places_.programDirectory)
    places.push_back("beside the host");
  std::vector<std::string> folders;
  // The fixed entries name the tool itself, so the parent is shown: "/usr/bin/whisper-cli" reads
  // "/usr/bin".
  for (const auto &tool : places_.fixedExecutables)
    folders.push_back(shownFolder(tool.parent_path()));
  if (!folders.empty())
    places.push_back("in " + listed(folders, "and"));
  // The folders were already joined into one item, so a stored "/opt/w" gives "looked at /opt/w,
  // beside the host and in ~/.local/bin, /usr/local/bin and /usr/bin".
  return "no " + std::string(toolName) + " program (looked " + listed(places, "and") + ")";
}

std::string LocalWhisperRuntimeResolver::missingModelText(const WhisperModelCatalog::Entry &entry) const {
  std::vector<std::string> places;
  if (auto stored = storedPath(*defaults_, whisperModelPathKey))
    places.push_back("at " + shownFolder(*stored));
  places.push_back("in " + shownFolder(platform::homeDirectory() / ".cache" / "whisper.cpp"));
  places.push_back("in the Hugging Face cache");
  return "no " + std::string(entry.displayName) + " model file (" + std::string(entry.fileName) + ") " +
         listed(places, "or");
}

WhisperModelCatalog::Entry LocalWhisperRuntimeResolver::selectedModelEntry(const platform::UserDefaults &defaults) {
  auto id = defaults.string(whisperSelectedModelIDKey).value_or(std::string(WhisperModelCatalog::defaultModelID));
  if (auto entry = WhisperModelCatalog::entry(id))
    return *entry;
  // The result is dereferenced unchecked, so the catalogue must always hold an entry for
  // defaultModelID.
  return *WhisperModelCatalog::entry(WhisperModelCatalog::defaultModelID);
}

} // namespace vesk::dictation
