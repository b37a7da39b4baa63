/*
 * Works out which phase a thread is in from the lines of its session log, in two directions. The
 * parser reads forward, one line per call, carrying the current turn and the calls still waiting
 * for an answer, and reports a phase only when it differs from the last. codexInitialPhase reads
 * backward from a given end and stops at the first line that settles the matter. A parser
 * constructed with that phase can carry on forward from there. Both use the same tests for
 * approval calls and for errors.
 */
#include "clients/codex/CodexSessionLifecycle.h"

#include "core/JsonCoding.h"
#include "core/Unicode.h"

namespace vesk::clients {

// The match ignores case and accepts the word anywhere, so "Request_Approval" counts. Callers test
// for "request_user_input" first.
bool isCodexApprovalCall(std::string_view name) {
  std::string lower = core::unicode::lowercased(name);
  return lower.find("approval") != std::string::npos || lower.find("permission") != std::string::npos;
}

namespace {

// A null error is the same as none; any other value counts, even an empty string.
bool hasNonNullError(const json::Value &payload) {
  auto error = payload.find("error");
  return error != payload.end() && !error->is_null();
}

} // namespace

CodexSessionLifecycleParser::CodexSessionLifecycleParser(CodexObservedPhase phase) : phase_(std::move(phase)) {
  // The state behind the given phase is rebuilt, not just the phase. Without the waiting call's
  // ID, its later output would match nothing and the thread would stay waiting.
  if (phase_.kind != CodexObservedPhaseKind::idle)
    currentTurnID_ = phase_.turnID;
  if (phase_.kind == CodexObservedPhaseKind::waitingForInput)
    pendingInputCallIDs_.insert(phase_.callID);
  if (phase_.kind == CodexObservedPhaseKind::waitingForApproval)
    pendingApprovalCallIDs_.insert(phase_.callID);
}

// Returns nothing when the line is unreadable, irrelevant or leaves the phase as it was. The turn
// and the pending calls may have changed even then.
std::optional<CodexObservedPhase> CodexSessionLifecycleParser::consume(std::string_view text) {
  auto line = decodeCodexSessionLogLine(text);
  if (!line)
    return std::nullopt;
  const json::Value &payload = *line->payload;
  std::optional<CodexObservedPhase> next;
  auto endTurn = [&] {
    auto turn = codexSessionLogString(payload, "turn_id");
    // An ending line without a turn ID keeps the one already known. A start, in contrast, replaces
    // it even with nothing, so a new turn never carries the old one's ID.
    currentTurnID_ = turn ? std::move(turn) : currentTurnID_;
    pendingInputCallIDs_.clear();
    pendingApprovalCallIDs_.clear();
  };

  if (line->type == "event_msg" && line->payloadType == "task_started") {
    currentTurnID_ = codexSessionLogString(payload, "turn_id");
    pendingInputCallIDs_.clear();
    pendingApprovalCallIDs_.clear();
    next = CodexObservedPhase::active(currentTurnID_);
  } else if (line->type == "response_item" && line->payloadType == "function_call") {
    auto name = codexSessionLogString(payload, "name");
    auto call = codexSessionLogString(payload, "call_id");
    if (name && call) {
      // A question is never taken for an approval, whatever its name holds.
      if (*name == "request_user_input") {
        pendingInputCallIDs_.insert(*call);
        next = CodexObservedPhase::waitingForInput(currentTurnID_, *call);
      } else if (isCodexApprovalCall(*name)) {
        pendingApprovalCallIDs_.insert(*call);
        next = CodexObservedPhase::waitingForApproval(currentTurnID_, *call);
      }
    }
  } else if (line->type == "response_item" && line->payloadType == "function_call_output") {
    auto call = codexSessionLogString(payload, "call_id");
    // Outputs of ordinary tool calls were never recorded as pending, so they do not change the
    // phase.
    if (call && (pendingInputCallIDs_.count(*call) || pendingApprovalCallIDs_.count(*call))) {
      pendingInputCallIDs_.erase(*call);
      pendingApprovalCallIDs_.erase(*call);
      next = CodexObservedPhase::active(currentTurnID_);
    }
  } else if (line->type == "event_msg" && line->payloadType == "task_complete") {
    // This must come first, as the phase below is built from the turn ID it updates.
    endTurn();
    next = hasNonNullError(payload) ? CodexObservedPhase::failed(currentTurnID_)
                                    : CodexObservedPhase::completed(currentTurnID_);
  } else if (line->type == "event_msg" && line->payloadType == "turn_aborted") {
    endTurn();
    // A missing reason is not equal to "interrupted" and so counts as a failure.
    next = codexSessionLogString(payload, "reason") == std::optional<std::string>("interrupted")
               ? CodexObservedPhase::idle()
               : CodexObservedPhase::failed(currentTurnID_);
  } else if (line->type == "event_msg" && line->payloadType == "error") {
    next = CodexObservedPhase::failed(currentTurnID_);
  }

  // A repeated line, such as a second error in the same turn, yields an equal phase and is not
  // reported again.
  if (!next || *next == phase_)
    return std::nullopt;
  phase_ = *next;
  return next;
}

CodexSessionLogResult<CodexObservedPhase> codexInitialPhase(CodexSessionLogSource &source, std::uint64_t end,
                                                            const CodexSessionLogReading &reading) {
  enum class Waiting { question, approval };
  // Reading backward meets an output before its call, so answered IDs are collected first and
  // their calls skipped later. With start, call A, call B, output of B, the walk skips B, keeps A
  // and reports waiting on A at the start.
  std::set<std::string> answered;
  std::optional<std::pair<std::string, Waiting>> candidate;
  // Stays idle if the whole log is read without a deciding line.
  CodexObservedPhase result = CodexObservedPhase::idle();
  candidate.reset();

  // Returning true asks for the next line further back; false ends the reading with the result
  // set.
  auto visit = [&](std::string_view text) {
    auto line = decodeCodexSessionLogLine(text);
    if (!line)
      return true;
    const json::Value &payload = *line->payload;
    if (line->type == "response_item") {
      if (line->payloadType == "function_call_output") {
        if (auto call = codexSessionLogString(payload, "call_id"))
          answered.insert(std::move(*call));
      } else if (line->payloadType == "function_call") {
        auto call = codexSessionLogString(payload, "call_id");
        auto name = codexSessionLogString(payload, "name");
        if (call && name && !answered.count(*call)) {
          // Further back replaces nearer: the earliest unanswered call of
          // the turn is the one the thread waits on.
          if (*name == "request_user_input")
            candidate.emplace(*call, Waiting::question);
          else if (isCodexApprovalCall(*name))
            candidate.emplace(*call, Waiting::approval);
        }
      }
      return true;
    }
    if (line->type != "event_msg")
      return true;
    // The backward reading knows no current turn to fall back to.
    auto turn = codexSessionLogString(payload, "turn_id");
    if (line->payloadType == "task_complete") {
      result = hasNonNullError(payload) ? CodexObservedPhase::failed(turn) : CodexObservedPhase::completed(turn);
      return false;
    }
    if (line->payloadType == "turn_aborted") {
      result = codexSessionLogString(payload, "reason") == std::optional<std::string>("interrupted")
                   ? CodexObservedPhase::idle()
                   : CodexObservedPhase::failed(turn);
      return false;
    }
    if (line->payloadType == "error") {
      result = CodexObservedPhase::failed(turn);
      return false;
    }
    // Every line of the turn has been seen by now, so a remaining candidate is truly unanswered.
    if (line->payloadType == "task_started") {
      if (!candidate)
        result = CodexObservedPhase::active(turn);
      else if (candidate->second == Waiting::question)
        result = CodexObservedPhase::waitingForInput(turn, candidate->first);
      else
        result = CodexObservedPhase::waitingForApproval(turn, candidate->first);
      return false;
    }
    return true;
  };
  auto read = readCodexSessionLogBackward(source, end, reading, visit);
  // A failed read is passed on as an error and not mistaken for idle.
  if (!read)
    return core::Unexpected(std::move(read).error());
  return result;
}

CodexSessionLogResult<CodexObservedPhase> codexInitialPhase(const std::filesystem::path &path,
                                                            const CodexSessionLogReading &reading) {
  auto source = openCodexSessionLog(path);
  if (!source)
    return core::Unexpected(std::move(source).error());
  // The size taken here fixes where the backward reading begins.
  auto size = (*source)->size();
  if (!size)
    return core::Unexpected(std::move(size).error());
  return codexInitialPhase(**source, *size, reading);
}

} // namespace vesk::clients
