#pragma once

// Dock preferences files written by libplist, for the Mac controls' tests
// and the refresh benchmark: needs libplist alone, not test_support/, which
// the benchmarks' build leaves out.

#include <string>
#include <utility>
#include <vector>

#include <plist/plist.h>

namespace vesk::clients::mac::testing {

// A Dock preferences file's bytes: each key holds tiles whose "tile-data"
// names the bundle identifier; binary unless asked for XML.
inline std::string dockPreferencesBytes(const std::vector<std::pair<std::string, std::vector<std::string>>> &lists,
                                        bool binary = true) {
  plist_t root = plist_new_dict();
  for (const auto &[key, identifiers] : lists) {
    plist_t tiles = plist_new_array();
    for (const auto &identifier : identifiers) {
      plist_t tileData = plist_new_dict();
      plist_dict_set_item(tileData, "bundle-identifier", plist_new_string(identifier.c_str()));
      plist_dict_set_item(tileData, "file-label", plist_new_string("label"));
      plist_t tile = plist_new_dict();
      plist_dict_set_item(tile, "tile-data", tileData);
      plist_dict_set_item(tile, "tile-type", plist_new_string("file-tile"));
      plist_array_append_item(tiles, tile);
    }
    plist_dict_set_item(root, key.c_str(), tiles);
  }
  char *bytes = nullptr;
  std::uint32_t length = 0;
  if (binary)
    plist_to_bin(root, &bytes, &length);
  else
    plist_to_xml(root, &bytes, &length);
  std::string out(bytes, length);
  if (binary)
    plist_to_bin_free(bytes);
  else
    plist_to_xml_free(bytes);
  plist_free(root);
  return out;
}

} // namespace vesk::clients::mac::testing
