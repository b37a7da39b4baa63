#include "clients/cursor/CursorTranscriptReader.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "clients/cursor/CursorValueMembers.h"
#include "core/JsonCoding.h"

namespace vesk::clients {

using domain::ClientValue;

namespace {

using cursor_values::member;
using cursor_values::textMember;

// Kept of a transcript before its last line, to tell a file appended to
// from one rewritten: a record's end is well within it.
constexpr std::size_t beforeLastLineBytes = 64;

// Each line of `bytes`, last first, that parses as a JSON object, with
// where the line starts in `bytes`.
template <class Visit>
void visitObjectsBackwards(std::string_view bytes, Visit visit) {
  std::size_t end = bytes.size();
  while (end > 0) {
    auto feed = bytes.rfind('\n', end - 1);
    std::size_t start = feed == std::string_view::npos ? 0 : feed + 1;
    if (end > start) {
      auto value = json::decode<ClientValue>(bytes.substr(start, end - start));
      if (value && value->asObject() && visit(*value->asObject(), start))
        return;
    }
    if (feed == std::string_view::npos)
      break;
    end = feed;
  }
}

} // namespace

bool CursorTranscriptReader::latestTurnFailedIn(std::string_view transcriptSuffix) {
  return latestTurnIn(transcriptSuffix, 0).failed;
}

CursorTranscriptReader::LatestTurn CursorTranscriptReader::latestTurnIn(std::string_view bytes,
                                                                        std::int64_t start) {
  LatestTurn turn;
  visitObjectsBackwards(bytes, [&](const ClientValue::Object &record, std::size_t at) {
    auto type = textMember(record, "type");
    if (!type || *type != "turn_ended")
      return false;
    auto status = textMember(record, "status");
    turn.failed = status && *status == "error";
    turn.decidedAt = start + static_cast<std::int64_t>(at);
    return true;
  });
  auto feed = bytes.rfind('\n');
  if (feed != std::string_view::npos) {
    turn.lastLineStart = start + static_cast<std::int64_t>(feed) + 1;
    const std::size_t kept = std::min<std::size_t>(feed + 1, beforeLastLineBytes);
    turn.beforeLastLine = std::string(bytes.substr(feed + 1 - kept, kept));
  } else if (start == 0) {
    turn.lastLineStart = 0;
  }
  return turn;
}

std::optional<std::string> CursorTranscriptReader::latestAssistantMessageIn(std::string_view transcriptSuffix) {
  std::optional<std::string> answer;
  visitObjectsBackwards(transcriptSuffix, [&](const ClientValue::Object &record, std::size_t) {
    auto role = textMember(record, "role");
    if (!role || *role != "assistant")
      return false;
    auto message = member(record, "message");
    if (!message || !message->asObject())
      return false;
    auto content = member(*message->asObject(), "content");
    if (!content || !content->asArray())
      return false;
    const auto &items = *content->asArray();
    if (!std::all_of(items.begin(), items.end(), [](const ClientValue &item) { return item.asObject() != nullptr; }))
      return false;
    std::string joined;
    bool first = true;
    for (const auto &item : items) {
      auto type = textMember(*item.asObject(), "type");
      auto text = textMember(*item.asObject(), "text");
      if (!type || *type != "text" || !text || !domain::nonBlankString(*text))
        continue;
      if (!first)
        joined += "\n\n";
      joined += *text;
      first = false;
    }
    if (!domain::nonBlankString(joined))
      return false;
    answer = std::move(joined);
    return true;
  });
  return answer;
}

CursorTranscriptReader::CursorTranscriptReader(std::filesystem::path projectsRoot, automation::ReadOnlyStorage storage,
                                               core::WallClock now)
    : projectsRoot_(std::move(projectsRoot)), storage_(storage), latestTurns_(std::move(now)) {}

bool CursorTranscriptReader::latestTurnFailedAt(const std::filesystem::path &transcript) {
  return latestTurns_.value(transcript, latestTurnDerivation(transcript)).failed;
}

CursorTranscriptReader::LatestTurnCache::Derive
CursorTranscriptReader::latestTurnDerivation(const std::filesystem::path &transcript) const {
  return [this, &transcript](const std::optional<platform::FileIdentity> &identity,
                             const LatestTurnCache::Previous *previous) {
    return deriveLatestTurn(transcript, identity, previous);
  };
}

// The folders of the listed transcripts, from the projects root down, are
// watched, so that while nothing is heard in them a refresh takes the kept
// answers without examining a transcript. Anything heard, a folder that
// could not be watched, or a transcript without a settled answer (new to
// the list, or changed less than two seconds before it was read) has every
// listed transcript examined again; the folders are watched anew before.
// A transcript that had another name when it was read (a hard link, or a
// symbolic link's target, which Cursor may write through) changes unheard
// in these folders: those few are examined at every refresh. Once every
// answer for one registry read has settled, and none of them is of such a
// transcript, they are kept together with it, and a quiet refresh of the
// same read looks none up.
std::vector<bool>
CursorTranscriptReader::latestTurnsFailedAt(const std::shared_ptr<const void> &listing,
                                            const std::vector<const std::filesystem::path *> &transcripts) {
  std::vector<bool> failed;
  failed.reserve(transcripts.size());
  std::lock_guard lock(mutex_);
  if (!changes_.takeChanged()) {
    if (settledListing_ == listing && settledAnswers_.size() == transcripts.size())
      return settledAnswers_;
    bool otherNames = false;
    for (const auto *transcript : transcripts) {
      auto kept = latestTurns_.quietValue(*transcript, latestTurnDerivation(*transcript), otherNames);
      if (!kept)
        break;
      failed.push_back(kept->failed);
    }
    if (failed.size() == transcripts.size()) {
      // The transcripts of tasks no longer listed are not kept.
      latestTurns_.sweep();
      if (!otherNames) {
        settledListing_ = listing;
        settledAnswers_ = failed;
      }
      return failed;
    }
    failed.clear();
  }
  settledListing_.reset();
  settledAnswers_.clear();
  changes_.restart();
  changes_.add(projectsRoot_);
  std::set<std::filesystem::path> watched;
  for (const auto *transcript : transcripts) {
    // Each folder below the root that is there; the first one missing is
    // heard when it comes, in the folder above.
    std::filesystem::path folder = projectsRoot_;
    for (const auto &part : transcript->parent_path().lexically_relative(projectsRoot_)) {
      folder /= part;
      if (watched.contains(folder))
        continue;
      std::error_code error;
      if (!std::filesystem::is_directory(folder, error))
        break;
      changes_.add(folder);
      watched.insert(folder);
    }
  }
  for (const auto *transcript : transcripts)
    failed.push_back(latestTurnFailedAt(*transcript));
  latestTurns_.sweep();
  return failed;
}

// The last latestTurnReadBytes of the file as it was when `identity` was
// taken; of a file that grew since the previous read, only what it grew by
// when that answers the same.
CursorTranscriptReader::LatestTurn
CursorTranscriptReader::deriveLatestTurn(const std::filesystem::path &path,
                                         const std::optional<platform::FileIdentity> &identity,
                                         const LatestTurnCache::Previous *previous) const {
  // A transcript that cannot be examined or read has no failed turn.
  if (!identity)
    return {};
  const std::int64_t size = identity->size;
  if (previous && previous->identity && identity->isGrowthOf(*previous->identity))
    if (auto grown = latestTurnAppended(path, size, previous->value))
      return *grown;
  if (size <= 0)
    return latestTurnIn({}, 0);
  const std::int64_t start = std::max<std::int64_t>(0, size - latestTurnReadBytes);
  auto bytes = storage_.readRange(path, static_cast<std::uint64_t>(start), size - start);
  if (!bytes)
    return {};
  return latestTurnIn(bytes->view(), start);
}

// None when the whole window must be read instead: the growth fills most of
// it, the bytes before the earlier last line are not the ones read then (the
// file was rewritten, not appended to), or nothing in the growth decides and
// the earlier decision has left the window.
std::optional<CursorTranscriptReader::LatestTurn>
CursorTranscriptReader::latestTurnAppended(const std::filesystem::path &path, std::int64_t size,
                                           const LatestTurn &before) const {
  if (!before.lastLineStart)
    return std::nullopt;
  const std::int64_t lineStart = *before.lastLineStart;
  const std::int64_t windowStart =
      std::max<std::int64_t>(0, size - latestTurnReadBytes);
  const std::int64_t from = lineStart - static_cast<std::int64_t>(before.beforeLastLine.size());
  if (from < windowStart || size <= from)
    return std::nullopt;
  auto bytes = storage_.readRange(path, static_cast<std::uint64_t>(from), size - from);
  if (!bytes || static_cast<std::int64_t>(bytes->size()) != size - from)
    return std::nullopt;
  std::string_view read = bytes->view();
  if (!read.starts_with(before.beforeLastLine))
    return std::nullopt;
  // From a line's start on, the lines are those a read of the whole window
  // would split.
  LatestTurn grown = latestTurnIn(read.substr(before.beforeLastLine.size()), lineStart);
  if (!grown.lastLineStart) {
    grown.lastLineStart = lineStart;
    grown.beforeLastLine = before.beforeLastLine;
  } else if (grown.beforeLastLine.size() < beforeLastLineBytes) {
    auto feed = read.rfind('\n');
    const std::size_t kept = std::min<std::size_t>(feed + 1, beforeLastLineBytes);
    grown.beforeLastLine = std::string(read.substr(feed + 1 - kept, kept));
  }
  if (grown.decidedAt)
    return grown;
  // The earlier deciding record is a whole line still inside the window, and
  // no line after it ends a turn.
  if (before.decidedAt && *before.decidedAt >= windowStart) {
    grown.failed = before.failed;
    grown.decidedAt = before.decidedAt;
    return grown;
  }
  // The whole file was read, line by line, and no line ends a turn.
  if (windowStart == 0 && !before.decidedAt)
    return grown;
  return std::nullopt;
}

std::optional<std::string>
CursorTranscriptReader::latestAssistantMessageAt(const std::filesystem::path &transcript) const {
  auto bytes = storage_.readSuffix(transcript, latestMessageReadBytes);
  if (!bytes)
    return std::nullopt;
  return latestAssistantMessageIn(bytes->view());
}

} // namespace vesk::clients
