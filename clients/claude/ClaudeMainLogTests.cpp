#include "clients/claude/ClaudeMainLog.h"

#include <gtest/gtest.h>

namespace {

using namespace vesk::clients;
using Activity = ClaudeMainLogSessionActivity;

ClaudeMainLogLine session(Activity activity, std::string id) {
  return ClaudeMainLogSessionLine{activity, std::move(id)};
}
ClaudeMainLogLine request(std::string key, std::string tool, std::string id) {
  return ClaudePermissionRequestLine{std::move(key), std::move(tool), std::move(id)};
}
ClaudeMainLogLine response(std::string key, std::string decision) {
  return ClaudePermissionResponseLine{std::move(key), std::move(decision)};
}

TEST(ClaudeMainLog, EachLineStatesWhatTheFirstMatchingRuleFinds) {
  const ClaudeMainLogLine nothing = std::monostate{};
  struct Case {
    std::string line;
    ClaudeMainLogLine expected;
  };
  const Case cases[] = {
      // The session rules, with whatever stands before the marker.
      {"2026-01-01 10:00:00 [info] Starting local session local_a1 with cwd /x",
       session(Activity::started, "local_a1")},
      {"Sending message to session local_b", session(Activity::started, "local_b")},
      {"[warn] Interrupting session local_c.", session(Activity::interrupted, "local_c.")},
      {"[Stop hook] Query completed for session local_d", session(Activity::queryCompleted, "local_d")},
      // White space after the marker is skipped, Unicode's included; the id
      // ends at the next white space.
      {"Starting local session \t\u00a0 local_e\u2003rest", session(Activity::started, "local_e")},
      // The marker's trailing blank is part of it, and case counts.
      {"Starting local sessionlocal_f", nothing},
      {"starting local session local_f", nothing},
      {"Starting local session ", nothing},
      // An id without "local_" lets the next rule try the same line.
      {"Starting local session cli_1; Interrupting session local_g", session(Activity::interrupted, "local_g")},
      {"Sending message to session abc Starting local session local_h", session(Activity::started, "local_h")},
      {"Starting local session LOCAL_i", nothing},
      // Only the first occurrence of a marker counts.
      {"Interrupting session x Interrupting session local_j", nothing},
      // The first rule wins over a later one on the same line.
      {"Interrupting session local_k Starting local session local_l", session(Activity::started, "local_l")},
      // Permission requests: key and tool untrimmed, the id's first word.
      {"Emitted tool permission request req-1 for Bash in session local_m now",
       request("req-1", "Bash", "local_m")},
      {"Emitted tool permission request  spaced  for  Edit file  in session  local_n",
       request(" spaced ", " Edit file ", "local_n")},
      {"Emitted tool permission request q for AskUserQuestion in session local_o",
       request("q", "AskUserQuestion", "local_o")},
      // " in session " is looked for from the start of the rest, not after " for ".
      {"Emitted tool permission request k in session x for T in session local_p", nothing},
      {"Emitted tool permission request k for  in session local_q", nothing},
      {"Emitted tool permission request  for T in session local_r", nothing},
      {"Emitted tool permission request k for T in session cli_s", nothing},
      {"Emitted tool permission request k for T in session ", nothing},
      {"Emitted tool permission request k for T", nothing},
      // " for " right before " in session " sharing its blank is no tool.
      {"Emitted tool permission request k for in session local_t", nothing},
      // Responses: key untrimmed up to the first colon, the decision's first
      // word lower-cased.
      {"Received permission response for req-1: allow", response("req-1", "allow")},
      {"Received permission response for req-2:DENY", response("req-2", "deny")},
      {"Received permission response for  k :  DeNy  later", response(" k ", "deny")},
      {"Received permission response for a:b:c", response("a", "b:c")},
      {"Received permission response for req-3: denyAll", response("req-3", "denyall")},
      {"Received permission response for req-4", nothing},
      {"Received permission response for req-5:   ", nothing},
      {"Received permission response for :allow", nothing},
      {"Received permission response for ", nothing},
      // A request wins over a response on the same line.
      {"Received permission response for r:deny Emitted tool permission request k for T in session local_u",
       request("k", "T", "local_u")},
      {"", nothing},
      {"nothing to see", nothing},
  };
  for (const auto &[line, expected] : cases)
    EXPECT_EQ(classifyClaudeMainLogLine(line), expected) << line;
}

TEST(ClaudeMainLog, TheParsersAnswerOnTheirOwn) {
  EXPECT_EQ(localSessionIDAfter("Interrupting session ", "x Interrupting session local_1 y"), "local_1");
  EXPECT_EQ(localSessionIDAfter("Interrupting session ", "Interrupting session cli"), std::nullopt);
  EXPECT_EQ(localSessionIDAfter("Interrupting session ", "no marker"), std::nullopt);
  auto asked = parsePermissionRequestLine("Emitted tool permission request k for AskUserQuestion in session local_1");
  ASSERT_TRUE(asked);
  EXPECT_TRUE(asked->asksUserQuestion());
  auto tool = parsePermissionRequestLine("Emitted tool permission request k for askUserQuestion in session local_1");
  ASSERT_TRUE(tool);
  EXPECT_FALSE(tool->asksUserQuestion()) << "the tool name is compared exactly";
  // Only the lower-cased word "deny" denies; longer words beginning with it allow.
  for (auto [line, denies] : {std::pair{"Received permission response for k: Deny", true},
                              std::pair{"Received permission response for k:deny\tnow", true},
                              std::pair{"Received permission response for k: denying", false},
                              std::pair{"Received permission response for k: allow", false}}) {
    auto answer = parsePermissionResponseLine(line);
    ASSERT_TRUE(answer) << line;
    EXPECT_EQ(answer->denies(), denies) << line;
  }
}

TEST(ClaudeMainLog, ReplacementCharactersAndInvalidBytesNeverHideAMarkerOrEndAWord) {
  // A line decoded with U+FFFD, and raw invalid bytes: neither is white
  // space, so the id runs on through them.
  EXPECT_EQ(classifyClaudeMainLogLine("\xEF\xBF\xBD Starting local session local_\xEF\xBF\xBDx y"),
            session(Activity::started, "local_\xEF\xBF\xBDx"));
  EXPECT_EQ(classifyClaudeMainLogLine("\xFF\xC3 Interrupting session local_\xE2\x80 z"),
            session(Activity::interrupted, "local_\xE2\x80"));
  // U+0085 (NEL) and U+2028 end a word; U+200B (a format character) does not.
  EXPECT_EQ(localSessionIDAfter("Interrupting session ", "Interrupting session local_a\xC2\x85z"), "local_a");
  EXPECT_EQ(localSessionIDAfter("Interrupting session ", "Interrupting session local_a\xE2\x80\xA8z"), "local_a");
  EXPECT_EQ(localSessionIDAfter("Interrupting session ", "Interrupting session local_a\xE2\x80\x8Bz"),
            "local_a\xE2\x80\x8Bz");
}

} // namespace
