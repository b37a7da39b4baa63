#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "domain/ControllerSoftwareVersion.h"

namespace vesk::link {

// TXT keys to values; ordered, which is the order the record's entries take.
using TXTDictionary = std::map<std::string, std::string>;

// What a host announces to browsing controllers: who it is, which protocol
// majors it speaks and whether it is open for pairing right now.
struct BonjourHostAdvertisement {
  std::string hostID;
  std::int64_t protocolMajor = 0;
  std::int64_t protocolMinor = 0;
  domain::ControllerProtocolSupport protocolSupport;
  bool isPairingAvailable = false;
  std::optional<domain::ControllerSoftwareVersion> softwareVersion;

  // "id", "major", "minor", "minMajor", "maxMajor" and "pairing" always;
  // "version" and "build" when there is a software version, even empty.
  TXTDictionary txtDictionary() const;

  // The DNS-SD TXT bytes: entries in ascending key order, each a length byte
  // then "key=value". An entry longer than 255 bytes cannot be expressed
  // and is left out.
  std::vector<std::uint8_t> txtRecord() const;

  // The advertisement read back from a browsed record, or none when it has
  // no usable "id". Every other key falls back to a default.
  static std::optional<BonjourHostAdvertisement> fromTXTDictionary(const TXTDictionary &txt);

  friend bool operator==(const BonjourHostAdvertisement &,
                         const BonjourHostAdvertisement &) = default;
};

} // namespace vesk::link
