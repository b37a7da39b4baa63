#include "test_support/PropertyLists.h"

#include <fstream>
#include <stdexcept>

#include <plist/plist.h>

namespace vesk::testing {

std::string propertyListBytes(const PropertyListDictionary &entries, PropertyListFormat format) {
  plist_t root = plist_new_dict();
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
  plist_free(root);
  if (!bytes)
    throw std::runtime_error("libplist wrote nothing");
  std::string result(bytes, length);
  if (format == PropertyListFormat::xml)
    plist_to_xml_free(bytes);
  else
    plist_to_bin_free(bytes);
  return result;
}

void writeApplicationBundle(const std::filesystem::path &bundle, const PropertyListDictionary &entries,
                            PropertyListFormat format) {
  std::filesystem::create_directories(bundle / "Contents");
  std::ofstream file(bundle / "Contents" / "Info.plist", std::ios::binary | std::ios::trunc);
  file << propertyListBytes(entries, format);
  if (!file)
    throw std::runtime_error("the fixture could not be written");
}

} // namespace vesk::testing
