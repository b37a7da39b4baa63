/*
 * Checks the thread parser by building a small picture of what is known about thread "t" from the
 * bits of one byte, then parsing a JSON value from the remaining bytes against it. Input that is
 * not valid JSON ends the run early. A refusal is checked against the value's id, and an accepted
 * descriptor against its id, title, time, phase and encoding; a broken promise traps.
 */
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "clients/codex/CodexSlotDescriptors.h"
#include "core/JsonCoding.h"

using namespace vesk;
using namespace vesk::clients;

// The first byte picks what the service knows of the thread "t" (attention,
// log, unread marks, acknowledgement, pin); the rest is a thread object as
// the app-server might send it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0)
    return 0;
  // Bits 0-1 pick the attention, bits 2-4 the observed phase, and bits 5, 6 and 7 switch the
  // remaining facts on. For example, 0x06 gives waitingForApproval as attention and
  // waitingForInput as observed phase, so the two disagree.
  const std::uint8_t pick = data[0];
  auto thread = json::decode<domain::ClientValue>(std::string_view(reinterpret_cast<const char *>(data) + 1, size - 1));
  if (!thread)
    return 0;

  // Four entries, with none repeated, keep every two-bit index in range.
  const ChatGPTThreadAttention attentions[] = {ChatGPTThreadAttention::none, ChatGPTThreadAttention::waitingForInput,
                                               ChatGPTThreadAttention::waitingForApproval,
                                               ChatGPTThreadAttention::none};
  std::map<std::string, ChatGPTThreadAttention> attention{{"t", attentions[pick & 3]}};
  std::map<std::string, CodexObservedPhase> observed;
  const CodexObservedPhase phases[] = {CodexObservedPhase::active("a"), CodexObservedPhase::waitingForInput("a", "c"),
                                       CodexObservedPhase::waitingForApproval("a", "c"),
                                       CodexObservedPhase::completed("a"), CodexObservedPhase::failed("a"),
                                       CodexObservedPhase::idle()};
  // Values 6 and 7 lie past the six phases and leave the map empty, which covers a thread with no
  // observed phase.
  if (((pick >> 2) & 7) < 6)
    observed.emplace("t", phases[(pick >> 2) & 7]);
  std::set<std::string> helperUnread;
  if (pick & 0x20)
    helperUnread.insert("t");
  std::map<std::string, double> acknowledged;
  if (pick & 0x40)
    acknowledged.emplace("t", 100);
  std::map<std::string, std::string> latestTurnIDs;
  ChatGPTSidebarState sidebar;
  if (pick & 0x80) {
    sidebar.unreadThreadIDs.insert("t");
    sidebar.pinnedThreadIDs.push_back("t");
    latestTurnIDs.emplace("t", "n");
  }
  // A fixed time keeps a run repeatable from its input alone.
  core::WallClock wallClock = [] { return core::dateFromSecondsSince1970(1'767'225'600.0); };
  CodexThreadKnowledge knowledge{attention, observed, helperUnread, acknowledged, latestTurnIDs, wallClock};

  auto descriptor = parseThread(*thread, sidebar, knowledge);
  const auto *object = thread->asObject();
  if (!descriptor) {
    // Only a value without a string id is refused.
    if (object && !object->empty() && object->contains("id") && object->at("id").asString())
      __builtin_trap();
    return 0;
  }
  // The null test must come first, as the next operand dereferences the object.
  if (!object || *object->at("id").asString() != descriptor->id || descriptor->title.empty() ||
      !domain::nonBlankString(descriptor->title) || !std::isfinite(core::secondsSince1970(descriptor->updatedAt)))
    __builtin_trap();
  // The attention of the desktop application always wins.
  if (descriptor->id == "t" && attentions[pick & 3] == ChatGPTThreadAttention::waitingForApproval &&
      descriptor->phase != domain::CodexThreadPhase::waitingForApproval)
    __builtin_trap();
  // A slot must always reach the controller.
  if (!json::encode(*descriptor, json::Style::wire))
    __builtin_trap();
  return 0;
}
