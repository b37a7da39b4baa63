#include "wire/ResourceListText.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/JsonCoding.h"

namespace vesk::wire {

namespace {

class KeptTexts {
public:
  std::shared_ptr<const std::string> find(std::uint64_t serial) {
    std::lock_guard lock(mutex_);
    for (auto &entry : entries_)
      if (entry.serial == serial && !entry.held.expired()) {
        entry.used = ++uses_;
        return entry.text;
      }
    return nullptr;
  }

  void keep(const domain::ClientResourceList::Identity &identity, std::shared_ptr<const std::string> text) {
    std::lock_guard lock(mutex_);
    // A text is worth keeping only while its list can be sent again as it
    // was (an edited list is the same list under a new serial).
    std::erase_if(entries_, [&](const Entry &entry) {
      const bool sameList = !entry.held.owner_before(identity.held) && !identity.held.owner_before(entry.held);
      return entry.held.expired() || sameList;
    });
    if (entries_.size() >= keptResourceListTexts)
      entries_.erase(std::min_element(entries_.begin(), entries_.end(),
                                      [](const Entry &a, const Entry &b) { return a.used < b.used; }));
    entries_.push_back({identity.serial, identity.held, std::move(text), ++uses_});
  }

private:
  struct Entry {
    std::uint64_t serial;
    std::weak_ptr<const void> held;
    std::shared_ptr<const std::string> text;
    std::uint64_t used;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
  std::uint64_t uses_ = 0;
};

KeptTexts &keptTexts() {
  static KeptTexts kept;
  return kept;
}

} // namespace

core::Expected<std::shared_ptr<const std::string>, json::CodingError>
resourceListText(const domain::ClientResourceList &list) {
  static const auto emptyList = std::make_shared<const std::string>("[]");
  const auto identity = list.identity();
  if (identity.serial == 0)
    return emptyList;
  if (auto kept = keptTexts().find(identity.serial))
    return kept;
  // Written outside the lock: two threads may write one list at once, and
  // the later keeps its text.
  auto text = json::encode(list.items(), json::Style::wire);
  if (!text)
    return core::Unexpected(std::move(text).error());
  auto made = std::make_shared<const std::string>(std::move(*text));
  keptTexts().keep(identity, made);
  return made;
}

} // namespace vesk::wire
