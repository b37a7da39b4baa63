/*
 * Pins down what other code may rely on in the shared automation values: the JSON names of the
 * failure kinds, the two texts of an error, the mapping from errno to kind, and equality of
 * errors, targets and contexts. The failure tests walk enumNames, so a kind entered there is
 * covered without a new test. The cases share no state and can run in any order.
 */
#include "automation/AutomationError.h"
#include "automation/AutomationContext.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <set>
#include <string_view>

#include "core/EnumNames.h"
#include "core/JsonCoding.h"

namespace {

using namespace vesk::automation;
namespace json = vesk::json;

// The JSON form is the quoted enumerator name, so renaming an entry in enumNames changes stored or
// exchanged data and not just a label.
TEST(AutomationFailure, EveryCaseRoundTripsThroughJsonAsItsRawValue) {
  for (const auto &entry : enumNames(AutomationFailure{})) {
    auto text = json::encode(entry.value, json::Style::plain);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "\"" + std::string(entry.name) + "\"");
    auto back = json::decode<AutomationFailure>(*text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, entry.value);
  }
}

TEST(AutomationFailure, ATextThatDiffersOnlyInLetterCaseIsNoCase) {
  EXPECT_FALSE(vesk::core::enumFromName<AutomationFailure>("OutputLimitExceeded"));
  EXPECT_FALSE(vesk::core::enumFromName<AutomationFailure>(""));
  EXPECT_FALSE(json::decode<AutomationFailure>("\"OutputLimitExceeded\""));
  EXPECT_FALSE(json::decode<AutomationFailure>("\"TIMEOUT\""));
  // A number is refused as well, so the order of the enumerators never becomes part of the JSON
  // form.
  EXPECT_FALSE(json::decode<AutomationFailure>("3"));
}

// Equality covers kind, detail and errno: the four comparisons change one of them at a time, down
// to a single trailing period.
TEST(AutomationError, ItsTextForPeopleIsTheDetailAloneAndItsLogTextLeadsWithTheKind) {
  AutomationError error(AutomationFailure::timeout, "The command timed out");
  EXPECT_EQ(error.description(), "The command timed out");
  EXPECT_EQ(error.message(), "The automation call ran past its deadline: The command timed out");
  EXPECT_EQ(error, AutomationError(AutomationFailure::timeout, "The command timed out"));
  EXPECT_NE(error, AutomationError(AutomationFailure::ioFailure, "The command timed out"));
  EXPECT_NE(error, AutomationError(AutomationFailure::timeout, "The command timed out."));
  EXPECT_NE(error, AutomationError(AutomationFailure::timeout, "The command timed out", ETIMEDOUT));
}

TEST(AutomationError, ItIsTheCoreErrorOfItsKindWithOneSentencePerKind) {
  // Code that handles errors of every library through their common base
  // sees the same kind and detail.
  const vesk::core::Error<AutomationFailure> &base =
      AutomationError(AutomationFailure::cancelled, "The command was cancelled");
  // Binding the temporary to a const base reference keeps the whole error alive until the test
  // ends, so these reads are valid.
  EXPECT_EQ(base.kind, AutomationFailure::cancelled);
  EXPECT_EQ(base.detail, "The command was cancelled");
  EXPECT_EQ(AutomationError().kind, AutomationFailure::ioFailure);

  std::set<std::string_view> sentences;
  for (const auto &entry : enumNames(AutomationFailure{})) {
    auto sentence = describe(entry.value);
    ASSERT_FALSE(sentence.empty()) << entry.name;
    EXPECT_TRUE(std::isupper(static_cast<unsigned char>(sentence.front()))) << entry.name;
    EXPECT_NE(sentence.back(), '.') << entry.name;
    // The set drops duplicates, so the size check after the loop fails if two kinds share a
    // sentence.
    sentences.insert(sentence);
    // An empty detail leaves the sentence alone, with no ": " after it.
    EXPECT_EQ(AutomationError(entry.value, "").message(), sentence) << entry.name;
  }
  EXPECT_EQ(sentences.size(), enumNames(AutomationFailure{}).size());
}

// The cases take one or more errnos from each branch of systemFailure, and EPIPE stands for the
// default branch.
TEST(AutomationError, APassedOnSystemFailureKeepsItsErrnoAndNamesItsSubject) {
  struct Case {
    int number;
    AutomationFailure failure;
  };
  for (auto [number, failure] : {Case{ENOENT, AutomationFailure::targetUnavailable},
                                 Case{ECONNREFUSED, AutomationFailure::targetUnavailable},
                                 Case{EACCES, AutomationFailure::permissionDenied},
                                 Case{ECANCELED, AutomationFailure::cancelled},
                                 Case{EPIPE, AutomationFailure::ioFailure}}) {
    AutomationError error = systemFailure(number, "/tmp/socket");
    EXPECT_EQ(error.kind, failure) << number;
    EXPECT_EQ(error.errorNumber, number);
    EXPECT_EQ(error.detail, "/tmp/socket: " + vesk::core::systemErrorText(number));
  }
  // No subject means no separator either.
  EXPECT_EQ(systemFailure(ENOENT).detail, vesk::core::systemErrorText(ENOENT));
}

TEST(AutomationTarget, ProcessTargetsAreEqualOnlyForTheSameIdentifier) {
  // Process 0 is still a process target: the variant's alternative decides, so no identifier
  // doubles as a mark for global.
  EXPECT_NE(AutomationTarget::process(0), AutomationTarget::global());
  EXPECT_EQ(AutomationTarget::process(42), AutomationTarget::process(42));
  EXPECT_NE(AutomationTarget::process(42), AutomationTarget::process(43));
  EXPECT_EQ(AutomationTarget::global(), AutomationTarget::global());
  // The identifier is handed back unvalidated, even when negative.
  EXPECT_EQ(AutomationTarget::process(-1).processIdentifier(), -1);
  EXPECT_FALSE(AutomationTarget::global().processIdentifier());
}

TEST(AutomationContext, ContextsAreEqualOnlyWithTheSameAdapterAndTheSameTrace) {
  using vesk::observability::ObservabilityTraceContext;
  // Two calls of newTrace with the same argument must give different traces; the last check relies
  // on that. Copies of this one compare equal.
  auto trace = ObservabilityTraceContext::newTrace("codex");
  AutomationContext bare("com.example.adapter");
  AutomationContext traced("com.example.adapter", trace);
  EXPECT_EQ(bare.adapterID, "com.example.adapter");
  EXPECT_EQ(traced.traceContext, trace);
  EXPECT_NE(bare, traced);
  EXPECT_EQ(traced, AutomationContext("com.example.adapter", trace));
  EXPECT_NE(traced, AutomationContext("com.example.other", trace));
  EXPECT_NE(traced, AutomationContext("com.example.adapter", ObservabilityTraceContext::newTrace("codex")));
}

} // namespace
