#include "platform/frontwindow/FrontWindowRule.h"

#include <algorithm>
#include <set>

namespace vesk::platform {

void FrontWindowRule::said(const std::string &owner, const FrontWindow &window, bool active) {
  // It spoke: it answers.
  silent_.erase(owner);
  if (active) {
    active_[window.window] = Active{owner, window, ++order_};
    return;
  }
  if (active_.erase(window.window) > 0 && active_.empty())
    askNeeded_ = true;
}

void FrontWindowRule::gone(const std::string &owner) {
  silent_.erase(owner);
  const auto erased = std::erase_if(active_, [&owner](const auto &entry) { return entry.second.owner == owner; });
  if (erased > 0 && active_.empty())
    askNeeded_ = true;
}

void FrontWindowRule::forget() {
  active_.clear();
  silent_.clear();
  askNeeded_ = true;
}

void FrontWindowRule::walked(const std::vector<std::pair<std::string, FrontWindow>> &active,
                             const std::vector<Silent> &silent, core::Instant now) {
  askNeeded_ = false;
  std::set<std::string> silentOwners;
  for (const auto &application : silent)
    silentOwners.insert(application.owner);
  std::set<std::string> found;
  for (const auto &[owner, window] : active)
    found.insert(window.window);
  // Those that answered tell their windows' flags; the silent ones' stay.
  std::erase_if(active_, [&](const auto &entry) {
    return !silentOwners.contains(entry.second.owner) && !found.contains(entry.first);
  });
  for (const auto &[owner, window] : active) {
    if (silentOwners.contains(owner))
      continue;
    if (auto known = active_.find(window.window); known != active_.end())
      known->second.window = window;
    else
      active_[window.window] = Active{owner, window, ++order_};
  }
  std::erase_if(silent_, [&silentOwners](const auto &entry) { return !silentOwners.contains(entry.first); });
  for (const auto &application : silent) {
    auto [entry, added] = silent_.try_emplace(application.owner, Silence{application.application, now});
    if (!application.application.empty())
      entry->second.application = application.application;
  }
}

FrontWindowRule::Decision FrontWindowRule::decide(core::Instant now) const {
  if (!active_.empty()) {
    const auto last = std::max_element(active_.begin(), active_.end(), [](const auto &a, const auto &b) {
      return a.second.order < b.second.order;
    });
    return {Decision::Kind::window, last->second.window, {}};
  }
  if (askNeeded_)
    return {Decision::Kind::ask, std::nullopt, {}};
  std::vector<std::string> names;
  for (const auto &[owner, silence] : silent_)
    if (now - silence.since < silenceBound) {
      const auto &name = silence.application.empty() ? owner : silence.application;
      if (std::find(names.begin(), names.end(), name) == names.end())
        names.push_back(name);
    }
  if (!names.empty())
    return {Decision::Kind::untold, std::nullopt, untoldWhy(names)};
  return {Decision::Kind::none, std::nullopt, {}};
}

std::optional<std::string> FrontWindowRule::takeLapsed(core::Instant now) {
  if (!active_.empty() || askNeeded_)
    return std::nullopt;
  std::vector<std::string> names;
  for (auto &[owner, silence] : silent_)
    if (now - silence.since >= silenceBound && !silence.lapsedTaken) {
      silence.lapsedTaken = true;
      names.push_back(silence.application.empty() ? owner : silence.application);
    }
  if (names.empty())
    return std::nullopt;
  return untoldWhy(names);
}

std::string untoldWhy(const std::vector<std::string> &names) {
  if (names.empty())
    return {};
  if (names.size() == 1)
    return names.front() + " does not answer and may be in front";
  std::string joined;
  for (std::size_t index = 0; index < names.size(); ++index)
    joined += (index == 0 ? "" : index + 1 == names.size() ? " and " : ", ") + names[index];
  return joined + " do not answer; " + (names.size() == 2 ? "either" : "any of them") + " may be in front";
}

} // namespace vesk::platform
