// A fixed unit that scripts/measure-build.sh compiles beside what it
// measures, pinned to the same processors, to show how fast those
// processors were at that moment: on a shared machine the same compile's
// processor time moves by a third from one hour to the next, whatever the
// load average says. It uses only the standard library and the JSON
// library, so that its cost does not move with this tree's sources.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <variant>
#include <vector>

namespace {

using Value = std::variant<bool, double, std::string, std::vector<std::string>>;

struct Entry {
  std::string name;
  std::optional<std::filesystem::path> path;
  std::map<std::string, Value> values;
  std::chrono::steady_clock::time_point seen;
};

std::vector<Entry> parse(const std::string &text) {
  std::vector<Entry> entries;
  const auto document = nlohmann::json::parse(text, nullptr, false);
  if (!document.is_array())
    return entries;
  static const std::regex name("^[A-Za-z][A-Za-z0-9 _-]*$");
  for (const auto &item : document) {
    if (!item.is_object() || !item.contains("name") || !item["name"].is_string())
      continue;
    Entry entry{item["name"].get<std::string>(), std::nullopt, {}, std::chrono::steady_clock::now()};
    if (!std::regex_match(entry.name, name))
      continue;
    if (item.contains("path") && item["path"].is_string())
      entry.path = std::filesystem::path(item["path"].get<std::string>());
    for (const auto &[key, value] : item.items()) {
      if (value.is_boolean())
        entry.values[key] = value.get<bool>();
      else if (value.is_number())
        entry.values[key] = value.get<double>();
      else if (value.is_string())
        entry.values[key] = value.get<std::string>();
      else if (value.is_array())
        entry.values[key] = value.get<std::vector<std::string>>();
    }
    entries.push_back(std::move(entry));
  }
  std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) { return a.name < b.name; });
  return entries;
}

std::string describe(const std::vector<Entry> &entries) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto &entry : entries) {
    nlohmann::json item = {{"name", entry.name}};
    if (entry.path)
      item["path"] = entry.path->lexically_normal().string();
    for (const auto &[key, value] : entry.values)
      std::visit([&, &k = key](const auto &v) { item[k] = v; }, value);
    out.push_back(std::move(item));
  }
  return out.dump(2);
}

} // namespace

std::function<std::string(const std::string &)> measureReference() {
  return [](const std::string &text) {
    auto shared = std::make_shared<std::vector<Entry>>(parse(text));
    return describe(*shared);
  };
}
