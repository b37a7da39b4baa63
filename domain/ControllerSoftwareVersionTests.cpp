/*
 * Pins down the version texts, the protocol range check, the issue id and the JSON forms of these
 * types. The JSON cases compare exact strings or check that a decode fails, so renaming a key or
 * loosening a required field shows up here.
 */
#include "domain/ControllerSoftwareVersion.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/JsonCoding.h"

namespace {

using namespace vesk::domain;
namespace json = vesk::json;

TEST(ControllerSoftwareVersion, DisplayTextShowsTheBuildOnlyWhenThereIsOne) {
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((ControllerSoftwareVersion{"2.0", "17"}).displayText(), "2.0 (17)");
  EXPECT_EQ((ControllerSoftwareVersion{"2.0", ""}).displayText(), "2.0");
}

TEST(ControllerSoftwareVersion, RequiresBothKeysButAcceptsAnEmptyBuild) {
  EXPECT_EQ(json::decode<ControllerSoftwareVersion>(R"({"version":"2.0","build":""})").value(),
            (ControllerSoftwareVersion{"2.0", ""}));
  // An empty build is a value, but a missing key is an error; nor is the number 2 below turned
  // into the string "2".
  EXPECT_FALSE(json::decode<ControllerSoftwareVersion>(R"({"version":"2.0"})"));
  EXPECT_FALSE(json::decode<ControllerSoftwareVersion>(R"({"version":2,"build":"1"})"));
}

TEST(ControllerProtocolSupport, SupportsExactlyTheMajorsInItsRange) {
  constexpr auto int64Min = std::numeric_limits<std::int64_t>::min();
  constexpr auto int64Max = std::numeric_limits<std::int64_t>::max();
  struct Case {
    ControllerProtocolSupport range;
    std::int64_t major;
    bool supported;
  };
  // Covers both neighbours of a one-major range, both ends of a wider one, and inverted ranges. In
  // {35, 34}, major 34 fails the lower bound and 35 the upper. The int64 extremes would overflow a
  // check that subtracted the bounds.
  const Case cases[] = {
      {{34, 34}, 34, true},   {{34, 34}, 33, false},  {{34, 34}, 35, false},
      {{30, 40}, 30, true},   {{30, 40}, 40, true},   {{35, 34}, 34, false},
      {{35, 34}, 35, false},  {{int64Min, int64Max}, int64Max, true},
      {{int64Max, int64Min}, 0, false},
  };
  // All rows share one assertion, so the message has to name the range and major that failed.
  for (const auto &c : cases)
    EXPECT_EQ(c.range.supports(c.major), c.supported)
        << c.range.minimumMajor << "..." << c.range.maximumMajor << " for " << c.major;
  // The keys come out in alphabetical order, not in the order of the fields, so maximumMajor is
  // first.
  EXPECT_EQ(*json::encode(ControllerProtocolSupport{33, 34}, json::Style::plain),
            R"({"maximumMajor":34,"minimumMajor":33})");
}

TEST(ControllerCompatibilityIssue, IdentifiesItselfByTargetHostMajorAndBuild) {
  // No remote software yet, which is what puts "unknown" in the id's last part.
  ControllerCompatibilityIssue issue{ControllerUpdateTarget::controller, "Studio", std::nullopt, 33};
  EXPECT_EQ(issue.id(), "controller:Studio:33:unknown");
  issue.remoteSoftware = ControllerSoftwareVersion{"3.0", "120"};
  EXPECT_EQ(issue.id(), "controller:Studio:33:120");
  issue.target = ControllerUpdateTarget::host;
  // A negative major is written with its sign, and the empty build leaves nothing after the last
  // colon.
  issue.remoteProtocolMajor = -1;
  issue.remoteSoftware->build = "";
  EXPECT_EQ(issue.id(), "host:Studio:-1:");
}

TEST(ControllerCompatibilityIssue, NamesTheApplicationToUpdate) {
  ControllerCompatibilityIssue issue{ControllerUpdateTarget::controller, "Studio", std::nullopt, 33};
  EXPECT_EQ(issue.title(), "Update Required");
  EXPECT_EQ(issue.targetApplicationName(), "VESK Nimbo");
  issue.target = ControllerUpdateTarget::host;
  EXPECT_EQ(issue.title(), "Update Required");
  EXPECT_EQ(issue.targetApplicationName(), "VESK Nimbo Host");
}

TEST(ControllerCompatibilityIssue, WritesRemoteSoftwareOnlyWhenKnown) {
  ControllerCompatibilityIssue issue{ControllerUpdateTarget::host, "Studio", std::nullopt, 35};
  // Absent software leaves its key out altogether instead of writing null.
  EXPECT_EQ(*json::encode(issue, json::Style::plain),
            R"({"hostName":"Studio","remoteProtocolMajor":35,"target":"host"})");
  issue.remoteSoftware = ControllerSoftwareVersion{"3.0", "120"};
  EXPECT_EQ(json::decode<ControllerCompatibilityIssue>(*json::encode(issue, json::Style::plain))
                .value(),
            issue);
  // The same object with "host" is valid, so the unknown target alone makes the whole decode fail.
  EXPECT_FALSE(json::decode<ControllerCompatibilityIssue>(
      R"({"hostName":"Studio","remoteProtocolMajor":35,"target":"phone"})"));
}

TEST(ControllerUpdateTarget, KnowsOnlyItsTwoRawValues) {
  EXPECT_EQ(vesk::core::enumFromName<ControllerUpdateTarget>("host"), ControllerUpdateTarget::host);
  EXPECT_EQ(vesk::core::enumFromName<ControllerUpdateTarget>("controller"),
            ControllerUpdateTarget::controller);
  // Raw names match by exact case.
  EXPECT_FALSE(vesk::core::enumFromName<ControllerUpdateTarget>("Host"));
}

} // namespace
