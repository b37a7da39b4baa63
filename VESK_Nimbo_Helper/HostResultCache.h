#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>

#include "core/Uuid.h"

namespace vesk::host {

// Results by request id, so that a repeated request gets its answer again
// and a request still running is not started twice. Holds at most
// `capacity` results; the oldest stored goes first.
template <class Result>
class HostResultCache {
public:
  static constexpr std::int64_t defaultCapacity = 256;

  explicit HostResultCache(std::int64_t capacity = defaultCapacity) : capacity_(capacity < 1 ? 1 : capacity) {}

  std::optional<Result> cachedResult(const core::Uuid &requestID) const {
    auto found = values_.find(requestID);
    if (found == values_.end())
      return std::nullopt;
    return found->second;
  }

  // False when the request is already running.
  bool beginProcessing(const core::Uuid &requestID) { return processing_.insert(requestID).second; }

  // The first result stored for an id stays.
  void store(const Result &result, const core::Uuid &requestID) {
    processing_.erase(requestID);
    if (values_.contains(requestID))
      return;
    values_.emplace(requestID, result);
    order_.push_back(requestID);
    if (static_cast<std::int64_t>(order_.size()) > capacity_) {
      values_.erase(order_.front());
      order_.pop_front();
    }
  }

  bool isProcessing(const core::Uuid &requestID) const { return processing_.contains(requestID); }
  std::size_t size() const { return values_.size(); }

private:
  std::int64_t capacity_;
  std::map<core::Uuid, Result> values_;
  std::deque<core::Uuid> order_;
  std::set<core::Uuid> processing_;
};

} // namespace vesk::host
