#pragma once

// The ChatGPT desktop application's sidebar settings, read from its global
// state file (".codex/.codex-global-state.json" in the home folder). The
// file belongs to that application: only the keys below are read, the rest
// is ignored, and nothing here ever writes it.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/EnumNames.h"
#include "core/Error.h"
#include "core/Expected.h"
#include "core/JsonFwd.h"
#include "core/Time.h"
#include "platform/files/FileIdentity.h"

namespace vesk::clients {

enum class ChatGPTSidebarSortMode { recent, priority };
constexpr auto enumNames(ChatGPTSidebarSortMode) {
  using E = core::EnumName<ChatGPTSidebarSortMode>;
  return std::array{E{ChatGPTSidebarSortMode::recent, "recent"},
                    E{ChatGPTSidebarSortMode::priority, "priority"}};
}

struct ChatGPTSidebarProject {
  std::string id;
  std::string name;
  std::vector<std::string> rootPaths; // each standardised (standardizedFilePath)

  friend bool operator==(const ChatGPTSidebarProject &, const ChatGPTSidebarProject &) = default;
};

struct ChatGPTSidebarState {
  std::vector<std::string> pinnedThreadIDs; // sidebar order
  std::vector<std::string> projectOrder;    // sidebar order
  std::map<std::string, ChatGPTSidebarProject> projectsByID;
  std::map<std::string, std::string> projectIDByThreadID;
  std::set<std::string> projectlessThreadIDs;
  std::set<std::string> unreadThreadIDs; // unread for the local host
  ChatGPTSidebarSortMode chatSortMode = ChatGPTSidebarSortMode::recent;
  ChatGPTSidebarSortMode projectSortMode = ChatGPTSidebarSortMode::recent;

  friend bool operator==(const ChatGPTSidebarState &, const ChatGPTSidebarState &) = default;
};

enum class ChatGPTSidebarStateFailure {
  unavailable,   // the file cannot be read
  invalidFormat, // the top level is not an object
  invalidJSON,   // the parser's own error is in `parseError`
};

std::string_view describe(ChatGPTSidebarStateFailure failure);

struct ChatGPTSidebarStateError : core::Error<ChatGPTSidebarStateFailure> {
  ChatGPTSidebarStateError() = default;
  explicit ChatGPTSidebarStateError(ChatGPTSidebarStateFailure failure)
      : core::Error<ChatGPTSidebarStateFailure>(failure) {}
  explicit ChatGPTSidebarStateError(json::CodingError error);

  std::optional<json::CodingError> parseError;

  // The text shown to people: the kind's sentence, or the parser's message
  // for text that is not JSON.
  std::string description() const;

  friend bool operator==(const ChatGPTSidebarStateError &, const ChatGPTSidebarStateError &) = default;
};

using ChatGPTSidebarStateResult = core::Expected<ChatGPTSidebarState, ChatGPTSidebarStateError>;

// The path of a file URL made from `path` once standardised: "." components
// dropped, ".." resolved against the component before it (at the root it
// stays at the root), repeated "/" collapsed, and no trailing "/" except for
// the root itself. The project roots of the state and the threads' folders
// are both put in this form, so they compare as plain strings.
std::string standardizedFilePath(std::string_view path);

// The state held by `text`, the bytes of a state file.
ChatGPTSidebarStateResult decodeChatGPTSidebarState(std::string_view text);

// The desktop application's global state file, as a client reads it.
class ChatGPTSidebarStateSource {
public:
  virtual ~ChatGPTSidebarStateSource() = default;
  virtual ChatGPTSidebarStateResult read() const = 0;
};

// Any thread may call it. The file is read and decoded again only when its
// identity changes: a client polls it every few seconds, and it rarely
// changes.
class ChatGPTSidebarStateReader final : public ChatGPTSidebarStateSource {
public:
  // The file is never larger than this in practice; a larger one is refused
  // as unreadable rather than read whole.
  static constexpr std::int64_t maximumFileBytes = 16'777'216;

  // The home folder's ".codex/.codex-global-state.json", computed once.
  static const std::filesystem::path &defaultStateURL();

  // `now` decides when a change of the file has settled.
  explicit ChatGPTSidebarStateReader(std::filesystem::path stateURL = defaultStateURL(),
                                     core::WallClock now = core::systemWallClock())
      : stateURL_(std::move(stateURL)), decoded_(std::move(now)) {}

  const std::filesystem::path &stateURL() const { return stateURL_; }
  ChatGPTSidebarStateResult read() const override;
  // How many times the file was read and decoded.
  std::uint64_t decodings() const { return decoded_.derivations(); }

private:
  std::filesystem::path stateURL_;
  mutable platform::FileDerivationCache<ChatGPTSidebarStateResult> decoded_;
};

} // namespace vesk::clients
