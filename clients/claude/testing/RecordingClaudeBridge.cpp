/*
 * Stands in for a session store and a desktop bridge, logging requests and replaying what a test
 * put into the public fields. A bridge command first notes the arguments it keeps, then runs a
 * shared macro that logs the call, looks up the answer by command name, waits, logs the end, and
 * throws or returns the failure. Whatever follows the macro is the success result. A name in calls
 * but not in ended therefore marks a command still waiting or cancelled, except for inspections,
 * which never enter ended.
 */
#include "clients/claude/testing/RecordingClaudeBridge.h"

#include <memory>
#include <stdexcept>

namespace vesk::clients::claude::testing {

core::Task<ClaudeSessionListing> RecordingClaudeStore::loadSessionRecords() {
  ++loads;
  // Compared by content, so loads with equal records share one pointer. A change makes a new
  // vector and leaves listings already handed out as they were.
  if (!listing || *listing != records)
    listing = std::make_shared<const std::vector<ClaudeDesktopSessionRecord>>(records);
  co_return listing;
}

core::Task<std::optional<ClaudeAssistantTurnSnapshot>>
RecordingClaudeStore::loadLatestAssistantTurn(ClaudeDesktopSessionRecord record, bool turnInProgress) {
  // The record does not affect the answer: every session gets the same turn, and only the logged
  // id and flag tell the reads apart.
  turnReads.emplace_back(record.sessionId, turnInProgress);
  co_return turn;
}

std::optional<ClaudeVisibleComposerInspection> RecordingClaudeBridge::inspectVisibleComposer(TraceContext trace) {
  if (trace)
    calls.push_back(Call{"inspectVisibleComposer", trace});
  return inspection;
}

std::optional<std::vector<std::string>> RecordingClaudeBridge::sidebarRows(const std::vector<std::string> &titles) {
  // The titles are only logged. The answer is the preset rows whatever was asked, or none when the
  // test set none.
  askedTitles.push_back(titles);
  return rows;
}

std::vector<std::string> RecordingClaudeBridge::commands() const {
  std::vector<std::string> names;
  for (const auto &call : calls)
    names.push_back(call.command);
  return names;
}

RecordingClaudeBridge::Answer RecordingClaudeBridge::begin(std::string command, TraceContext trace) {
  // Looked up before the next line moves the name away.
  auto found = answers.find(command);
  calls.push_back(Call{std::move(command), std::move(trace)});
  // A missing entry gives a default answer: no delay, no throw, no failure. The answer is a copy
  // and the entry stays, so it serves every later call of that name, and editing the map during a
  // wait does not change a command already under way.
  return found == answers.end() ? Answer{} : found->second;
}

// Each command: its answer's delay (a cancellation ends the command there),
// then a throw, its failure, or its success.
#define VESK_RECORDING_ANSWER(name, trace)                                                                            \
  const Answer answer = begin(name, trace);                                                                          \
  if (answer.delay > core::Nanoseconds{0})                                                                            \
    co_await core::delay(answer.delay);                                                                               \
  ended.push_back(name);                                                                                              \
  if (answer.throws)                                                                                                  \
    throw std::runtime_error("the bridge broke");                                                                     \
  if (answer.failure)                                                                                                 \
    co_return core::Unexpected<ClaudeDesktopBridgeError>(*answer.failure);

core::Task<ClaudeDesktopResult<void>> RecordingClaudeBridge::activateClaude() {
  // The macro leaves the coroutine on a throw or a failure, so the line after it runs only on
  // success. The name is in ended in all three cases, since it is added right after the wait.
  VESK_RECORDING_ANSWER("activateClaude", std::nullopt)
  co_return ClaudeDesktopResult<void>{};
}

core::Task<ClaudeDesktopResult<void>> RecordingClaudeBridge::selectSessionSlot(std::int64_t slotIndex,
                                                                               std::optional<std::string> expected,
                                                                               TraceContext trace) {
  // Logged ahead of the macro, so the request is kept even when the command fails or is cancelled
  // during its delay.
  slotsSelected.emplace_back(slotIndex, expected);
  VESK_RECORDING_ANSWER("selectSessionSlot", trace)
  co_return ClaudeDesktopResult<void>{};
}

core::Task<ClaudeDesktopResult<void>> RecordingClaudeBridge::openNewTask(TraceContext trace) {
  VESK_RECORDING_ANSWER("openNewTask", trace)
  co_return ClaudeDesktopResult<void>{};
}

core::Task<ClaudeDesktopResult<std::string>> RecordingClaudeBridge::submitComposer() {
  VESK_RECORDING_ANSWER("submitComposer", std::nullopt)
  co_return std::string("Return sent to Claude");
}

core::Task<ClaudeDesktopResult<void>> RecordingClaudeBridge::respondToApproval(domain::ClaudeApprovalDecision decision) {
  decisions.push_back(decision);
  VESK_RECORDING_ANSWER("respondToApproval", std::nullopt)
  co_return ClaudeDesktopResult<void>{};
}

// The target is read after the wait, so a test can still change preparedTarget while the command
// is delayed, unlike its answer, which is fixed at the start.
core::Task<ClaudeDesktopResult<ClaudeComposerTarget>>
RecordingClaudeBridge::prepareVisibleComposerTarget(TraceContext trace) {
  VESK_RECORDING_ANSWER("prepareVisibleComposerTarget", trace)
  co_return preparedTarget;
}

// The composer target is dropped unrecorded; a test can check the title and the trace, but not
// which target was passed.
core::Task<ClaudeDesktopResult<void>> RecordingClaudeBridge::setPermissionMode(std::string title, ClaudeComposerTarget,
                                                                               TraceContext trace) {
  permissionTitles.push_back(title);
  VESK_RECORDING_ANSWER("setPermissionMode", trace)
  co_return ClaudeDesktopResult<void>{};
}

core::Task<ClaudeDesktopResult<void>> RecordingClaudeBridge::toggleFastMode(std::optional<bool> wanted,
                                                                            TraceContext trace) {
  // A call without a wanted state adds an empty entry, so the list keeps one entry per call.
  fastModeWanted.push_back(wanted);
  VESK_RECORDING_ANSWER("toggleFastMode", trace)
  co_return ClaudeDesktopResult<void>{};
}

// The delta is neither logged nor applied. This command and the two control commands below share
// one preset snapshot as their success result.
core::Task<ClaudeDesktopInspecting::NavigationResult> RecordingClaudeBridge::navigateComposer(std::int64_t) {
  VESK_RECORDING_ANSWER("navigateComposer", std::nullopt)
  co_return navigation;
}

core::Task<ClaudeDesktopInspecting::NavigationResult>
RecordingClaudeBridge::activateComposerControl(std::string, std::optional<std::string>, TraceContext trace) {
  VESK_RECORDING_ANSWER("activateComposerControl", trace)
  co_return navigation;
}

core::Task<ClaudeDesktopInspecting::NavigationResult> RecordingClaudeBridge::cancelComposerControl() {
  VESK_RECORDING_ANSWER("cancelComposerControl", std::nullopt)
  co_return navigation;
}

// No on or off state is kept: two toggles are two logged calls with the same empty success.
core::Task<ClaudeDesktopResult<void>> RecordingClaudeBridge::toggleVoiceChat(TraceContext trace) {
  VESK_RECORDING_ANSWER("toggleVoiceChat", trace)
  co_return ClaudeDesktopResult<void>{};
}

// The text does not alternate between calls; it stays as set until the test changes sidebarText.
core::Task<ClaudeDesktopResult<std::string>> RecordingClaudeBridge::toggleSidebar(TraceContext trace) {
  VESK_RECORDING_ANSWER("toggleSidebar", trace)
  co_return sidebarText;
}

// The direction is not logged. It shows only in the success text, so a failed call does not tell
// forward from back.
core::Task<ClaudeDesktopResult<std::string>> RecordingClaudeBridge::navigateTask(bool forward, TraceContext trace) {
  VESK_RECORDING_ANSWER("navigateTask", trace)
  co_return std::string(forward ? "Next Claude task" : "Previous Claude task");
}

#undef VESK_RECORDING_ANSWER

} // namespace vesk::clients::claude::testing
