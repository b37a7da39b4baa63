#pragma once

// Property lists for tests, written by libplist itself (the reader's own
// library), so that fixtures are what real tools produce, in either format.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace vesk::testing {

using PropertyListValue = std::variant<std::string, bool, std::uint64_t, double>;
using PropertyListDictionary = std::map<std::string, PropertyListValue>;
enum class PropertyListFormat { xml, binary };

// The URL types of an application's dictionary: each entry one type's
// "CFBundleURLSchemes".
using PropertyListURLTypes = std::vector<std::vector<std::string>>;

// A property list whose top level is this dictionary, with
// "CFBundleURLTypes" when `urlTypes` is not empty.
std::string propertyListBytes(const PropertyListDictionary &entries, PropertyListFormat format,
                              const PropertyListURLTypes &urlTypes = {});

// Makes the folder `bundle` ("Chat.app") with "Contents/Info.plist" holding
// `entries` (and `urlTypes`, as above).
void writeApplicationBundle(const std::filesystem::path &bundle, const PropertyListDictionary &entries,
                            PropertyListFormat format = PropertyListFormat::xml,
                            const PropertyListURLTypes &urlTypes = {});

// One object of a binary property list written by hand, for shapes libplist
// will not write: an array or a dictionary refers to other objects by their
// index (a dictionary's keys first, then its values); a string holds text.
struct BinaryPropertyListObject {
  enum class Kind { array, dictionary, string };
  Kind kind = Kind::array;
  std::vector<std::uint64_t> references;
  std::string text;
};

// The objects as a binary property list, the first one on top, with
// references and offsets of four bytes.
std::string binaryPropertyListBytes(const std::vector<BinaryPropertyListObject> &objects);

// {"CFBundleIdentifier": "com.example.deep", "Deep": [[...["end"]...]]} with
// `levels` levels on its deepest path, counted as the reader's bound counts
// them: in the binary form each object on the path (the dictionary and the
// string included), in the XML form each element (<plist> included). At
// least three.
std::string nestedPropertyListBytes(std::size_t levels, PropertyListFormat format);

} // namespace vesk::testing
