#pragma once

// Property lists for tests, written by libplist itself (the reader's own
// library), so that fixtures are what real tools produce, in either format.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <variant>

namespace vesk::testing {

using PropertyListValue = std::variant<std::string, bool, std::uint64_t, double>;
using PropertyListDictionary = std::map<std::string, PropertyListValue>;
enum class PropertyListFormat { xml, binary };

// A property list whose top level is this dictionary.
std::string propertyListBytes(const PropertyListDictionary &entries, PropertyListFormat format);

// Makes the folder `bundle` ("Chat.app") with "Contents/Info.plist" holding
// `entries`.
void writeApplicationBundle(const std::filesystem::path &bundle, const PropertyListDictionary &entries,
                            PropertyListFormat format = PropertyListFormat::xml);

} // namespace vesk::testing
