#include "clients/codex/CodexSessionLifecycleObserver.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <sys/stat.h>

#include "automation/FileWatch.h"
#include "core/EventLoop.h"
#include "observability/ObservabilityCenter.h"
#include "platform/files/FileIdentity.h"
#include "platform/paths/Paths.h"

namespace vesk::clients {

namespace {

bool isHiddenSessionEntry(const std::filesystem::path &entry) {
  auto name = entry.filename().native();
  return !name.empty() && name.front() == '.';
}

bool hasSessionLogSuffix(const std::string &text, const std::string &suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

namespace {

// A folder's identity as the walk meets it (links are not followed). Its
// modification time moves when an entry is added, removed or renamed in it.
std::optional<platform::FileIdentity> folderIdentity(const std::filesystem::path &folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0)
    return std::nullopt;
  return platform::FileIdentity::of(info);
}

} // namespace

// One followed thread; lives on the queue.
struct CodexFollowedSessionLog {
  CodexFollowedSessionLog(std::string id, std::filesystem::path log, CodexObservedPhase initial, std::uint64_t size)
      : threadID(std::move(id)), url(std::move(log)), phase(initial), parser(std::move(initial)), offset(size) {}
  std::string threadID;
  std::filesystem::path url;
  CodexObservedPhase phase;
  CodexSessionLifecycleParser parser;
  std::unique_ptr<automation::FileWatch> source;
  std::uint64_t offset = 0;
  std::string partial;
  // The line in progress grew past the bound; its bytes are dropped up to
  // its line feed.
  bool skippingLongLine = false;
};

struct CodexSessionLifecycleObserver::State : std::enable_shared_from_this<State> {
  State(core::SerialQueue &serial, std::filesystem::path sessions, Options settings)
      : queue(serial), sessionsURL(std::move(sessions)), options(std::move(settings)) {}

  core::SerialQueue &queue;
  std::filesystem::path sessionsURL;
  Options options;
  std::map<std::string, std::shared_ptr<CodexFollowedSessionLog>> observations;
  std::map<std::string, std::filesystem::path> cachedURLs;
  // The ids the last whole walk found no log for, and every folder it
  // entered with its stamp (none: the sessions folder was missing). No log
  // can have appeared while none of them changed, so the ids are not
  // looked for again until one does: a slot thread without a log would
  // otherwise cost a walk of the user's whole history at every refresh.
  struct MissedWalk {
    std::set<std::string> ids;
    std::vector<std::pair<std::filesystem::path, std::optional<platform::FileIdentity>>> folders;
    bool settled = true; // else walked again next time
  };
  std::optional<MissedWalk> missed;
  // The latest turn of each log asked for, with the log's identity when read.
  struct KeptTurn {
    platform::FileIdentity identity;
    bool settled = false; // else read again next time
    std::optional<CodexAssistantTurnSnapshot> turn;
  };
  // A preview asks for one thread at a time; a few are kept.
  static constexpr std::size_t keptTurnsBound = 64;
  std::map<std::filesystem::path, KeptTurn> keptTurns;
  Callback callback;
  observability::ObservabilityLog log{observability::ObservabilityDomain::codex, "codex.sessions"};

  // A line over the bound is no record the runtime writes: recorded once
  // per line, then skipped.
  void lineSkipped(const std::string &threadID, std::uint64_t bytes) {
    log.warning();
    if (options.onLineSkipped)
      options.onLineSkipped(threadID, bytes);
  }

  void report(const std::string &threadID, const CodexObservedPhase &phase, bool first) {
    if (!callback)
      return;
    auto handler = callback; // the callback may replace itself
    handler(threadID, phase, first);
  }

  CodexSessionLogReading reading(std::size_t chunkBytes, const std::string &threadID) {
    CodexSessionLogReading out;
    out.chunkBytes = chunkBytes;
    out.maximumLineBytes = options.maximumLineBytes;
    out.onLineSkipped = [this, threadID](std::uint64_t bytes) { lineSkipped(threadID, bytes); };
    return out;
  }

  std::map<std::string, std::filesystem::path> sessionFileURLs(const std::vector<std::string> &ids) {
    std::map<std::string, std::filesystem::path> result;
    std::set<std::string> missing;
    for (const auto &id : ids) {
      auto cached = cachedURLs.find(id);
      if (cached != cachedURLs.end())
        result[id] = cached->second;
      else
        missing.insert(id);
    }
    if (missing.empty() || stillMissing(missing))
      return result;
    if (options.onWalk)
      options.onWalk();
    MissedWalk walked;
    const core::Date now = options.wallClock();
    auto enter = [&walked, now](const std::filesystem::path &folder) {
      auto identity = folderIdentity(folder);
      walked.settled = walked.settled && platform::isSettled(identity, now);
      walked.folders.emplace_back(folder, identity);
    };
    enter(sessionsURL);
    std::size_t found = 0;
    std::error_code error;
    std::filesystem::recursive_directory_iterator walk(
        sessionsURL, std::filesystem::directory_options::skip_permission_denied, error);
    for (std::filesystem::recursive_directory_iterator end; !error && walk != end; walk.increment(error)) {
      const auto &entry = walk->path();
      if (isHiddenSessionEntry(entry)) {
        walk.disable_recursion_pending();
        continue;
      }
      std::error_code typeError;
      if (walk->is_directory(typeError) && !walk->is_symlink(typeError))
        enter(entry);
      if (entry.extension() != ".jsonl")
        continue;
      if (options.onWalkEntry)
        options.onWalkEntry(entry);
      std::string name = entry.filename().string();
      for (const auto &id : missing) {
        if (!hasSessionLogSuffix(name, "-" + id + ".jsonl"))
          continue;
        if (!result.count(id))
          ++found;
        result[id] = entry;
        cachedURLs[id] = entry;
      }
      if (found == missing.size())
        break;
    }
    missed.reset();
    if (!error && found < missing.size() && walked.settled) {
      for (const auto &id : missing)
        if (!result.count(id))
          walked.ids.insert(id);
      missed = std::move(walked);
    }
    return result;
  }

  // Whether the last whole walk missed every one of `ids` and no folder it
  // entered has changed since.
  bool stillMissing(const std::set<std::string> &ids) const {
    if (!missed || !std::includes(missed->ids.begin(), missed->ids.end(), ids.begin(), ids.end()))
      return false;
    for (const auto &[folder, identity] : missed->folders)
      if (folderIdentity(folder) != identity)
        return false;
    return true;
  }

  // The latest turn of the log at `url`, derived again only when the log
  // changed or had changed just before the last reading.
  CodexSessionLogResult<std::optional<CodexAssistantTurnSnapshot>> latestTurn(const std::string &threadID,
                                                                             const std::filesystem::path &url) {
    auto identity = platform::FileIdentity::of(url);
    if (auto kept = keptTurns.find(url); identity && kept != keptTurns.end()) {
      if (kept->second.identity == *identity && kept->second.settled)
        return kept->second.turn;
    }
    keptTurns.erase(url);
    auto turn = codexLatestAssistantTurn(url, reading(codexAssistantTurnChunkBytes, threadID));
    // Identified before the reading: a change during it shows next time.
    if (turn && identity) {
      if (keptTurns.size() >= keptTurnsBound)
        keptTurns.clear();
      keptTurns.insert_or_assign(url, KeptTurn{*identity, platform::isSettled(identity, options.wallClock()), *turn});
    }
    return turn;
  }

  void observe(const std::vector<std::string> &threadIDs) {
    std::set<std::string> wanted(threadIDs.begin(), threadIDs.end());
    for (auto observation = observations.begin(); observation != observations.end();) {
      if (wanted.count(observation->first))
        ++observation;
      else
        observation = observations.erase(observation); // ends its watch
    }
    std::vector<std::string> collected;
    for (const auto &id : threadIDs)
      if (!observations.count(id) && std::find(collected.begin(), collected.end(), id) == collected.end())
        collected.push_back(id);
    if (collected.empty())
      return;
    auto urls = sessionFileURLs(collected);
    for (const auto &id : collected) {
      auto url = urls.find(id);
      if (url == urls.end() || observations.count(id))
        continue;
      if (!follow(id, url->second))
        cachedURLs.erase(id); // looked for again next time
    }
  }

  bool follow(const std::string &threadID, const std::filesystem::path &url) {
    // The size first: the backward reading ends there and the watch starts
    // there, so a line written in between is read by the tail, once.
    auto source = openCodexSessionLog(url);
    if (!source)
      return false;
    auto size = (*source)->size();
    if (!size.has_value())
      return false;
    auto phase = codexInitialPhase(**source, *size, reading(codexInitialPhaseChunkBytes, threadID));
    source->reset();
    if (!phase)
      return false;
    if (options.afterSizeTaken)
      options.afterSizeTaken(url);
    auto watch = automation::openWatch(url, 0, automation::fileObjectEvents);
    if (!watch)
      return false;
    auto observation = std::make_shared<CodexFollowedSessionLog>(threadID, url, *phase, *size);
    observation->source = std::make_unique<automation::FileWatch>(queue);
    std::weak_ptr<State> weakState = weak_from_this();
    std::weak_ptr<CodexFollowedSessionLog> weakObservation = observation;
    auto readAppended = [weakState, weakObservation] {
      auto state = weakState.lock();
      auto followed = weakObservation.lock();
      if (!state || !followed)
        return;
      auto current = state->observations.find(followed->threadID);
      if (current != state->observations.end() && current->second == followed)
        state->readAppendedLines(*followed);
    };
    observation->source->begin(std::move(*watch), readAppended);
    observations[threadID] = observation;
    report(threadID, *phase, true);
    // Whatever was written between the size and the watch.
    queue.post(readAppended);
    return true;
  }

  void readAppendedLines(CodexFollowedSessionLog &observation) {
    // Opened as the first reading opened it: a log replaced by a FIFO or a
    // device is not read, and the read ends at the size taken here, so a
    // file that grows as fast as it is read never holds the queue.
    auto source = openCodexSessionLog(observation.url);
    if (!source)
      return;
    auto size = (*source)->size();
    if (!size.has_value())
      return;
    // Read in pieces, so a large append never sits in memory whole and a
    // line past the bound is dropped as it arrives.
    constexpr std::uint64_t pieceBytes = 64 * 1024;
    std::string buffer;
    while (observation.offset < *size) {
      auto length = static_cast<std::size_t>(std::min(pieceBytes, *size - observation.offset));
      buffer.resize(length);
      if (!(*source)->read(observation.offset, buffer.data(), length))
        break;
      observation.offset += length;
      consumeAppended(observation, buffer);
      // The callback may have stopped following this thread.
      auto current = observations.find(observation.threadID);
      if (current == observations.end() || current->second.get() != &observation)
        break;
    }
  }

  void consumeAppended(CodexFollowedSessionLog &observation, std::string_view bytes) {
    const std::size_t bound = options.maximumLineBytes;
    while (!bytes.empty()) {
      auto feed = bytes.find('\n');
      std::string_view piece = bytes.substr(0, feed);
      bytes = feed == std::string_view::npos ? std::string_view() : bytes.substr(feed + 1);
      bool ended = feed != std::string_view::npos;
      if (!observation.skippingLongLine && observation.partial.size() + piece.size() > bound) {
        std::uint64_t held = observation.partial.size() + piece.size();
        std::string().swap(observation.partial);
        observation.skippingLongLine = true;
        lineSkipped(observation.threadID, held);
      }
      if (observation.skippingLongLine) {
        if (ended)
          observation.skippingLongLine = false;
        continue;
      }
      observation.partial.append(piece);
      if (!ended)
        continue;
      std::string line = std::move(observation.partial);
      observation.partial.clear();
      if (line.empty())
        continue;
      if (auto phase = observation.parser.consume(line)) {
        observation.phase = *phase;
        report(observation.threadID, *phase, false);
      }
    }
  }

  void stopAll() {
    observations.clear();
    callback = nullptr;
  }
};

core::Task<CodexSessionLogResult<std::optional<CodexAssistantTurnSnapshot>>>
CodexSessionObserving::latestAssistantTurn(std::string) {
  co_return std::optional<CodexAssistantTurnSnapshot>();
}

std::filesystem::path CodexSessionLifecycleObserver::defaultSessionsDirectory() {
  return platform::homeDirectory() / ".codex" / "sessions";
}

CodexSessionLifecycleObserver::CodexSessionLifecycleObserver(std::unique_ptr<core::SerialQueue> queue,
                                                             std::filesystem::path sessionsURL, Options options)
    : queue_(std::move(queue)),
      state_(std::make_shared<State>(*queue_, std::move(sessionsURL), std::move(options))) {}

CodexSessionLifecycleObserver::~CodexSessionLifecycleObserver() {
  // Watches end on the queue, before the queue itself goes.
  queue_->post([state = state_] { state->stopAll(); });
  queue_->sync();
  state_.reset();
}

void CodexSessionLifecycleObserver::setCallback(Callback callback) {
  queue_->post([state = state_, callback = std::move(callback)]() mutable { state->callback = std::move(callback); });
}

void CodexSessionLifecycleObserver::observe(std::vector<std::string> threadIDs) {
  queue_->post([state = state_, threadIDs = std::move(threadIDs)] { state->observe(threadIDs); });
}

namespace {

core::Task<CodexSessionLogResult<std::optional<CodexAssistantTurnSnapshot>>>
latestAssistantTurnOnQueue(std::shared_ptr<CodexSessionLifecycleObserver::State> state, core::Executor &queue,
                           std::string threadID);

} // namespace

void CodexSessionLifecycleObserver::stopAll() {
  queue_->post([state = state_] { state->stopAll(); });
}

core::Task<CodexSessionLogResult<std::optional<CodexAssistantTurnSnapshot>>>
CodexSessionLifecycleObserver::latestAssistantTurn(std::string threadID) {
  return latestAssistantTurnOnQueue(state_, *queue_, std::move(threadID));
}

namespace {

core::Task<CodexSessionLogResult<std::optional<CodexAssistantTurnSnapshot>>>
latestAssistantTurnOnQueue(std::shared_ptr<CodexSessionLifecycleObserver::State> state, core::Executor &queue,
                           std::string threadID) {
  co_await core::resumeOn(queue);
  auto urls = state->sessionFileURLs({threadID});
  auto url = urls.find(threadID);
  if (url == urls.end())
    co_return std::optional<CodexAssistantTurnSnapshot>();
  co_return state->latestTurn(threadID, url->second);
}

} // namespace

} // namespace vesk::clients
