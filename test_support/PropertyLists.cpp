/*
 * Builds property list fixtures in two ways. Ordinary dictionaries become a libplist node tree,
 * which propertyListBytes serializes and writeApplicationBundle stores in a bundle. Hand-made
 * shapes go through binaryPropertyListBytes, which lays out objects, offset table and trailer
 * itself; nestedPropertyListBytes uses it for the binary form and writes the XML form as plain
 * text.
 */
#include "test_support/PropertyLists.h"

#include <fstream>
#include <stdexcept>

#include <plist/plist.h>

namespace vesk::testing {

std::string propertyListBytes(const PropertyListDictionary &entries, PropertyListFormat format,
                              const PropertyListURLTypes &urlTypes) {
  plist_t root = plist_new_dict();
  if (!urlTypes.empty()) {
    plist_t types = plist_new_array();
    for (const auto &schemes : urlTypes) {
      plist_t names = plist_new_array();
      for (const auto &scheme : schemes)
        plist_array_append_item(names, plist_new_string(scheme.c_str()));
      plist_t type = plist_new_dict();
      plist_dict_set_item(type, "CFBundleURLSchemes", names);
      plist_array_append_item(types, type);
    }
    plist_dict_set_item(root, "CFBundleURLTypes", types);
  }
  // Runs after the URL types are set, so an entry named "CFBundleURLTypes" would replace them.
  for (const auto &[key, value] : entries) {
    plist_t node = nullptr;
    if (const auto *text = std::get_if<std::string>(&value))
      node = plist_new_string(text->c_str());
    else if (const auto *flag = std::get_if<bool>(&value))
      node = plist_new_bool(*flag ? 1 : 0);
    else if (const auto *number = std::get_if<std::uint64_t>(&value))
      node = plist_new_uint(*number);
    else
      node = plist_new_real(std::get<double>(value));
    plist_dict_set_item(root, key.c_str(), node);
  }
  char *bytes = nullptr;
  std::uint32_t length = 0;
  if (format == PropertyListFormat::xml)
    plist_to_xml(root, &bytes, &length);
  else
    plist_to_bin(root, &bytes, &length);
  // Frees the whole tree, since a node added to an array or dictionary belongs to it.
  plist_free(root);
  if (!bytes)
    throw std::runtime_error("libplist wrote nothing");
  // The length is passed because the binary form holds zero bytes, which would end a C string
  // early.
  std::string result(bytes, length);
  if (format == PropertyListFormat::xml)
    plist_to_xml_free(bytes);
  else
    plist_to_bin_free(bytes);
  return result;
}

void writeApplicationBundle(const std::filesystem::path &bundle, const PropertyListDictionary &entries,
                            PropertyListFormat format, const PropertyListURLTypes &urlTypes) {
  std::filesystem::create_directories(bundle / "Contents");
  std::ofstream file(bundle / "Contents" / "Info.plist", std::ios::binary | std::ios::trunc);
  file << propertyListBytes(entries, format, urlTypes);
  if (!file)
    throw std::runtime_error("the fixture could not be written");
}

std::string binaryPropertyListBytes(const std::vector<BinaryPropertyListObject> &objects) {
  constexpr int referenceSize = 4;
  std::string bytes = "bplist00";
  // Writes the highest byte first, as the format requires: put(258, 4) appends 00 01 02 after one
  // more 00.
  auto put = [&](std::uint64_t value, int size) {
    for (int index = size - 1; index >= 0; --index)
      bytes.push_back(static_cast<char>((value >> (8 * index)) & 0xFF));
  };
  // The kind fills the high four bits and the count the low four: an array of 3 starts with A3. A
  // low half of 15 says the count follows as an integer, so an array of 20 starts with AF 13 and
  // eight bytes.
  auto putHead = [&](unsigned kind, std::uint64_t count) {
    if (count < 15) {
      bytes.push_back(static_cast<char>(kind << 4 | count));
    } else {
      bytes.push_back(static_cast<char>(kind << 4 | 0x0F));
      bytes.push_back(static_cast<char>(0x13)); // an eight-byte integer follows
      put(count, 8);
    }
  };
  std::vector<std::uint64_t> offsets;
  for (const auto &object : objects) {
    // Taken before the object is written, so offsets[i] is where object i starts; the first is 8,
    // just after the magic.
    offsets.push_back(bytes.size());
    using Kind = BinaryPropertyListObject::Kind;
    if (object.kind == Kind::string) {
      putHead(0x5, object.text.size());
      bytes += object.text;
      continue;
    }
    bool dictionary = object.kind == Kind::dictionary;
    // A dictionary counts pairs, not references: four references give D2.
    putHead(dictionary ? 0xD : 0xA, dictionary ? object.references.size() / 2 : object.references.size());
    for (auto reference : object.references)
      put(reference, referenceSize);
  }
  const std::uint64_t table = bytes.size();
  for (auto offset : offsets)
    put(offset, 4);
  // The trailer must be exactly 32 bytes at the very end: six zeros, the offset and reference
  // sizes, then the object count, the top object's index (0) and the table's position.
  bytes.append(6, '\0');
  bytes.push_back(4);
  bytes.push_back(referenceSize);
  put(objects.size(), 8);
  put(0, 8);
  put(table, 8);
  return bytes;
}

std::string nestedPropertyListBytes(std::size_t levels, PropertyListFormat format) {
  if (levels < 3)
    throw std::invalid_argument("three levels at least");
  if (format == PropertyListFormat::xml) {
    // Five levels leave two arrays here, but three in the binary form, which has no <plist> level.
    const std::size_t arrays = levels - 3; // <plist>, <dict> and the <string> take three
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                       "<key>CFBundleIdentifier</key><string>com.example.deep</string><key>Deep</key>";
    text.reserve(text.size() + arrays * 15 + 64);
    for (std::size_t index = 0; index < arrays; ++index)
      text += "<array>";
    text += "<string>end</string>";
    for (std::size_t index = 0; index < arrays; ++index)
      text += "</array>";
    return text + "</dict></plist>\n";
  }
  using Kind = BinaryPropertyListObject::Kind;
  const std::size_t arrays = levels - 2; // the dictionary and the string take two
  std::vector<BinaryPropertyListObject> objects = {
      {Kind::dictionary, {1, 2, 3, 4}, {}},
      {Kind::string, {}, "CFBundleIdentifier"},
      {Kind::string, {}, "Deep"},
      {Kind::string, {}, "com.example.deep"},
  };
  // Each array refers to the object pushed next. The first is object 4, the dictionary's last
  // reference, and points to 5; the last one points to the "end" string.
  for (std::size_t index = 0; index < arrays; ++index)
    objects.push_back({Kind::array, {objects.size() + 1}, {}});
  objects.push_back({Kind::string, {}, "end"});
  return binaryPropertyListBytes(objects);
}

} // namespace vesk::testing
