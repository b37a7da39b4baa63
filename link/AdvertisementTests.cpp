#include "link/BonjourHostAdvertisement.h"

#include <gtest/gtest.h>

#include <string>

namespace vesk::link {
namespace {

BonjourHostAdvertisement hostAdvertisement(std::string hostID) {
  BonjourHostAdvertisement advertisement;
  advertisement.hostID = std::move(hostID);
  advertisement.protocolMajor = 34;
  advertisement.protocolMinor = 0;
  advertisement.protocolSupport = {34, 34};
  advertisement.isPairingAvailable = true;
  return advertisement;
}

// The record as its entries, each checked against its length byte.
std::vector<std::string> entries(const std::vector<std::uint8_t> &record) {
  std::vector<std::string> result;
  std::size_t at = 0;
  while (at < record.size()) {
    std::size_t length = record[at++];
    EXPECT_GE(record.size() - at, length) << "entry overruns the record";
    result.emplace_back(record.begin() + static_cast<std::ptrdiff_t>(at),
                        record.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
  }
  return result;
}

TEST(BonjourHostAdvertisement, HostRecordListsItsSixEntriesInKeyOrder) {
  auto record = hostAdvertisement("F00D").txtRecord();
  EXPECT_EQ(entries(record), (std::vector<std::string>{"id=F00D", "major=34", "maxMajor=34",
                                                       "minMajor=34", "minor=0", "pairing=1"}));
  EXPECT_EQ(record[0], 7);  // "id=F00D"
  EXPECT_EQ(record[8], 8);  // "major=34"
}

TEST(BonjourHostAdvertisement, SoftwareVersionAddsBuildFirstAndVersionLast) {
  auto advertisement = hostAdvertisement("host");
  advertisement.isPairingAvailable = false;
  advertisement.softwareVersion = domain::ControllerSoftwareVersion{"1.2", "7"};
  auto list = entries(advertisement.txtRecord());
  ASSERT_EQ(list.size(), 8u);
  EXPECT_EQ(list.front(), "build=7");
  EXPECT_EQ(list.back(), "version=1.2");
  EXPECT_EQ(list[6], "pairing=0");

  advertisement.softwareVersion = domain::ControllerSoftwareVersion{"", ""};
  EXPECT_EQ(advertisement.txtDictionary().count("build"), 1u) << "kept even when empty";
  EXPECT_EQ(advertisement.txtDictionary().at("version"), "");
}

TEST(BonjourHostAdvertisement, EntryOfMoreThan255BytesIsLeftOut) {
  // "id=" plus 252 bytes is 255: the longest a TXT string can be.
  auto fits = entries(hostAdvertisement(std::string(252, 'h')).txtRecord());
  ASSERT_EQ(fits.size(), 6u);
  EXPECT_EQ(fits[0].size(), 255u);

  auto tooLong = entries(hostAdvertisement(std::string(253, 'h')).txtRecord());
  EXPECT_EQ(tooLong, (std::vector<std::string>{"major=34", "maxMajor=34", "minMajor=34", "minor=0",
                                               "pairing=1"}));
}

TEST(BonjourHostAdvertisement, NegativeNumbersAreWrittenInPlainDecimal) {
  auto advertisement = hostAdvertisement("h");
  advertisement.protocolMajor = -3;
  advertisement.protocolSupport = {std::numeric_limits<std::int64_t>::min(), 0};
  auto txt = advertisement.txtDictionary();
  EXPECT_EQ(txt.at("major"), "-3");
  EXPECT_EQ(txt.at("minMajor"), "-9223372036854775808");
  EXPECT_EQ(BonjourHostAdvertisement::fromTXTDictionary(txt), advertisement);
}

TEST(BonjourHostAdvertisement, ParserNeedsAnIdAndDefaultsEverythingElse) {
  EXPECT_EQ(BonjourHostAdvertisement::fromTXTDictionary({}), std::nullopt);
  EXPECT_EQ(BonjourHostAdvertisement::fromTXTDictionary({{"id", ""}, {"major", "34"}}), std::nullopt);
  EXPECT_EQ(BonjourHostAdvertisement::fromTXTDictionary({{"ID", "host"}}), std::nullopt);

  auto parsed = BonjourHostAdvertisement::fromTXTDictionary({{"id", "host"}});
  ASSERT_TRUE(parsed);
  BonjourHostAdvertisement expected = hostAdvertisement("host");
  expected.isPairingAvailable = false;
  EXPECT_EQ(*parsed, expected);
}

struct IntegerCase {
  const char *major;
  std::int64_t expected;
};

TEST(BonjourHostAdvertisement, MajorIsReadOnlyFromAStrictDecimal) {
  const IntegerCase cases[] = {
      {"35", 35},
      {"+35", 35},
      {"-2", -2},
      {"0035", 35},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", 34},
      {"-9223372036854775809", 34},
      {"x", 34},
      {"", 34},
      {" 35", 34},
      {"35 ", 34},
      {"3.5", 34},
      {"0x23", 34},
      {"+", 34},
      {"-", 34},
      {"+-3", 34},
  };
  for (const auto &c : cases) {
    auto parsed = BonjourHostAdvertisement::fromTXTDictionary({{"id", "h"}, {"major", c.major}});
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->protocolMajor, c.expected) << '"' << c.major << '"';
    // The range follows the major when it is not announced.
    EXPECT_EQ(parsed->protocolSupport, (domain::ControllerProtocolSupport{c.expected, c.expected}))
        << '"' << c.major << '"';
  }
}

TEST(BonjourHostAdvertisement, PairingIsOpenOnlyForExactlyOne) {
  for (const char *text : {"true", "01", "1 ", "yes", ""}) {
    auto parsed = BonjourHostAdvertisement::fromTXTDictionary({{"id", "h"}, {"pairing", text}});
    ASSERT_TRUE(parsed);
    EXPECT_FALSE(parsed->isPairingAvailable) << '"' << text << '"';
  }
  EXPECT_TRUE(BonjourHostAdvertisement::fromTXTDictionary({{"id", "h"}, {"pairing", "1"}})
                  ->isPairingAvailable);
}

TEST(BonjourHostAdvertisement, SoftwareVersionNeedsANonEmptyVersion) {
  auto withoutVersion =
      BonjourHostAdvertisement::fromTXTDictionary({{"id", "h"}, {"version", ""}, {"build", "9"}});
  EXPECT_EQ(withoutVersion->softwareVersion, std::nullopt);
  auto withoutBuild = BonjourHostAdvertisement::fromTXTDictionary({{"id", "h"}, {"version", "2.0"}});
  EXPECT_EQ(withoutBuild->softwareVersion, (domain::ControllerSoftwareVersion{"2.0", ""}));
}

TEST(BonjourHostAdvertisement, DictionaryReadsBackAsTheSameAdvertisement) {
  auto advertisement = hostAdvertisement("D2F0-host");
  advertisement.protocolMinor = 3;
  advertisement.protocolSupport = {33, 36};
  advertisement.softwareVersion = domain::ControllerSoftwareVersion{"1.4", ""};
  EXPECT_EQ(BonjourHostAdvertisement::fromTXTDictionary(advertisement.txtDictionary()), advertisement);

  advertisement.softwareVersion = domain::ControllerSoftwareVersion{"", "12"};
  auto parsed = BonjourHostAdvertisement::fromTXTDictionary(advertisement.txtDictionary());
  EXPECT_EQ(parsed->softwareVersion, std::nullopt) << "an empty version comes back absent";
}

} // namespace
} // namespace vesk::link
