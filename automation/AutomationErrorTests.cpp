#include "automation/AutomationError.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "core/JsonCoding.h"

namespace {

using namespace vesk::automation;
namespace json = vesk::json;

TEST(AutomationFailure, EveryCaseRoundTripsThroughJsonAsItsRawValue) {
  for (const auto &entry : enumNames(AutomationFailure{})) {
    auto text = json::encode(entry.value, json::Style::plain);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "\"" + std::string(entry.name) + "\"");
    auto back = json::decode<AutomationFailure>(*text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, entry.value);
    EXPECT_EQ(automationFailureFromRawValue(rawValue(entry.value)), entry.value);
  }
}

TEST(AutomationFailure, ATextThatDiffersOnlyInLetterCaseIsNoCase) {
  EXPECT_FALSE(automationFailureFromRawValue("OutputLimitExceeded"));
  EXPECT_FALSE(automationFailureFromRawValue(""));
  EXPECT_FALSE(json::decode<AutomationFailure>("\"TIMEOUT\""));
  EXPECT_FALSE(json::decode<AutomationFailure>("3"));
}

TEST(AutomationError, ItsTextForPeopleIsTheDetailAlone) {
  AutomationError error(AutomationFailure::timeout, "The command timed out");
  EXPECT_EQ(error.description(), "The command timed out");
  EXPECT_EQ(error.message(), "The command timed out");
  EXPECT_EQ(error, AutomationError(AutomationFailure::timeout, "The command timed out"));
  EXPECT_NE(error, AutomationError(AutomationFailure::ioFailure, "The command timed out"));
  EXPECT_NE(error, AutomationError(AutomationFailure::timeout, "The command timed out."));
}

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
    EXPECT_EQ(error.failure, failure) << number;
    EXPECT_EQ(error.errorNumber, number);
    EXPECT_EQ(error.detail, "/tmp/socket: " + vesk::core::systemErrorText(number));
  }
  EXPECT_EQ(systemFailure(ENOENT).detail, vesk::core::systemErrorText(ENOENT));
}

TEST(AutomationTarget, ProcessTargetsAreEqualOnlyForTheSameIdentifier) {
  EXPECT_NE(AutomationTarget::process(0), AutomationTarget::global());
  EXPECT_EQ(AutomationTarget::process(42), AutomationTarget::process(42));
  EXPECT_NE(AutomationTarget::process(42), AutomationTarget::process(43));
  EXPECT_EQ(AutomationTarget::global(), AutomationTarget::global());
  EXPECT_EQ(AutomationTarget::process(-1).processIdentifier(), -1);
  EXPECT_FALSE(AutomationTarget::global().processIdentifier());
}

} // namespace
