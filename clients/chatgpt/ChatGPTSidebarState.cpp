/*
 * Turns the ChatGPT desktop application's global state JSON into one sidebar state value. The
 * reader hands its decoded_ member a loader that reads the file, up to a size limit, and passes
 * the bytes to the decoder, which touches no file itself. An unreadable file, text that does not
 * parse and a top level that is no object are errors. Malformed parts below that are skipped or
 * become empty or default values, so one odd key does not cost the rest of the state.
 */
#include "clients/chatgpt/ChatGPTSidebarState.h"

#include "automation/ReadOnlyStorage.h"
#include "core/JsonCoding.h"
#include "platform/paths/Paths.h"

namespace vesk::clients {

std::string_view describe(ChatGPTSidebarStateFailure failure) {
  switch (failure) {
  case ChatGPTSidebarStateFailure::unavailable:
    return "ChatGPT desktop state is unavailable";
  case ChatGPTSidebarStateFailure::invalidFormat:
    return "ChatGPT desktop state has an unsupported format";
  case ChatGPTSidebarStateFailure::invalidJSON:
    return "ChatGPT desktop state is not JSON";
  }
  // Reached only by a value outside the three enumerators.
  return "ChatGPT desktop state is unavailable";
}

// Keeps the parser's error beside the kind, so that description() can give its message instead of
// the fixed text.
ChatGPTSidebarStateError::ChatGPTSidebarStateError(json::CodingError error)
    : core::Error<ChatGPTSidebarStateFailure>(ChatGPTSidebarStateFailure::invalidJSON),
      parseError(std::move(error)) {}

std::string ChatGPTSidebarStateError::description() const {
  if (kind == ChatGPTSidebarStateFailure::invalidJSON && parseError)
    return parseError->message();
  return std::string(describe(kind));
}

// Works on the text alone: links are not resolved and the path need not exist. "/a/./b//../c/"
// gives "/a/c": the "." and the empty components are skipped, and ".." removes "b".
std::string standardizedFilePath(std::string_view path) {
  if (path.empty())
    return {};
  const bool absolute = path.front() == '/';
  // These views point into `path`; the text is copied only when the result is joined.
  std::vector<std::string_view> components;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    // The last component ends at the path's size, which puts `start` one past it and ends the
    // loop.
    if (end == std::string_view::npos)
      end = path.size();
    std::string_view component = path.substr(start, end - start);
    start = end + 1;
    if (component.empty() || component == ".")
      continue;
    if (component == "..") {
      // "../../a" keeps both climbs, since a ".." never cancels another; "/../a" becomes "/a",
      // since nothing lies above the root.
      if (!components.empty() && components.back() != "..")
        components.pop_back();
      else if (!absolute)
        components.push_back(component); // a relative path keeps what it climbs out of
      continue;
    }
    components.push_back(component);
  }
  std::string result = absolute ? "/" : "";
  for (std::size_t index = 0; index < components.size(); ++index) {
    if (index > 0)
      result += '/';
    result += components[index];
  }
  // A relative path that cancels out, such as "a/..", names the current directory.
  if (result.empty())
    result = ".";
  return result;
}

namespace {

// The result points into `object` and lives no longer than it. A key holding JSON null gives a
// non-null pointer, so callers still check the type.
const json::Value *member(const json::Value &object, std::string_view key) {
  if (!object.is_object())
    return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// An array holding anything but strings is the wrong type as a whole.
std::optional<std::vector<std::string>> stringArray(const json::Value *value) {
  if (!value || !value->is_array())
    return std::nullopt;
  std::vector<std::string> strings;
  strings.reserve(value->size());
  for (const auto &entry : *value) {
    if (!entry.is_string())
      return std::nullopt;
    strings.push_back(entry.get<std::string>());
  }
  return strings;
}

// A missing key, a wrong type and a mixed array all look like an empty list to the caller.
std::vector<std::string> stringArrayOrEmpty(const json::Value *value) {
  return stringArray(value).value_or(std::vector<std::string>{});
}

std::set<std::string> stringSetOrEmpty(const json::Value *value) {
  auto strings = stringArrayOrEmpty(value);
  return {strings.begin(), strings.end()};
}

// Only the exact string "priority" selects that mode; a missing or unknown value means recent.
ChatGPTSidebarSortMode sortMode(const json::Value *preferences, std::string_view key) {
  const json::Value *value = preferences ? member(*preferences, key) : nullptr;
  if (value && value->is_string() && value->get_ref<const std::string &>() == "priority")
    return ChatGPTSidebarSortMode::priority;
  return ChatGPTSidebarSortMode::recent;
}

} // namespace

ChatGPTSidebarStateResult decodeChatGPTSidebarState(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed)
    return core::Unexpected(ChatGPTSidebarStateError(parsed.error()));
  const json::Value &top = *parsed;
  if (!top.is_object())
    return core::Unexpected(ChatGPTSidebarStateError(ChatGPTSidebarStateFailure::invalidFormat));

  ChatGPTSidebarState state;
  state.pinnedThreadIDs = stringArrayOrEmpty(member(top, "pinned-thread-ids"));
  state.projectOrder = stringArrayOrEmpty(member(top, "project-order"));
  state.projectlessThreadIDs = stringSetOrEmpty(member(top, "projectless-thread-ids"));

  if (const json::Value *projects = member(top, "local-projects"); projects && projects->is_object()) {
    for (const auto &[id, value] : projects->items()) {
      if (!value.is_object())
        continue;
      ChatGPTSidebarProject project;
      project.id = id;
      const json::Value *name = member(value, "name");
      // The id stands in for a missing or non-string name; an empty name is kept.
      project.name = name && name->is_string() ? name->get<std::string>() : id;
      for (const auto &root : stringArrayOrEmpty(member(value, "rootPaths")))
        project.rootPaths.push_back(standardizedFilePath(root));
      state.projectsByID.insert_or_assign(id, std::move(project));
    }
  }

  if (const json::Value *assignments = member(top, "thread-project-assignments");
      assignments && assignments->is_object()) {
    for (const auto &[threadID, value] : assignments->items()) {
      // member() gives null for a value that is no object, so such a thread simply gets no
      // assignment. The project is not checked against projectsByID.
      const json::Value *projectID = member(value, "projectId");
      if (projectID && projectID->is_string())
        state.projectIDByThreadID.insert_or_assign(threadID, projectID->get<std::string>());
    }
  }

  const json::Value *atoms = member(top, "electron-persisted-atom-state");
  const json::Value *preferences = atoms ? member(*atoms, "flat-project-sidebar-preferences-v1") : nullptr;
  if (preferences && !preferences->is_object())
    preferences = nullptr;
  state.chatSortMode = sortMode(preferences, "chatSortMode");
  state.projectSortMode = sortMode(preferences, "projectSortMode");

  const json::Value *unreadByHost = atoms ? member(*atoms, "unread-thread-ids-by-host-v1") : nullptr;
  // Only the "local" host's threads count; those listed under other hosts are ignored.
  if (unreadByHost)
    state.unreadThreadIDs = stringSetOrEmpty(member(*unreadByHost, "local"));
  return state;
}

const std::filesystem::path &ChatGPTSidebarStateReader::defaultStateURL() {
  // Built on the first call and kept, so a later change of home directory has no effect.
  static const std::filesystem::path url = platform::homeDirectory() / ".codex" / ".codex-global-state.json";
  return url;
}

ChatGPTSidebarStateResult ChatGPTSidebarStateReader::read() const {
  return decoded_.value(stateURL_, [this](const std::optional<platform::FileIdentity> &,
                                          const decltype(decoded_)::Previous *) -> ChatGPTSidebarStateResult {
    auto bytes = automation::ReadOnlyStorage().readFile(stateURL_, maximumFileBytes);
    if (!bytes)
      return core::Unexpected(ChatGPTSidebarStateError(ChatGPTSidebarStateFailure::unavailable));
    const auto &data = bytes->bytes;
    // The view borrows the buffer in `bytes`, which must stay alive until decoding returns.
    return decodeChatGPTSidebarState(
        std::string_view(reinterpret_cast<const char *>(data.data()), data.size()));
  });
}

} // namespace vesk::clients
