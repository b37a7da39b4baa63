#include <gtest/gtest.h>

#include "VESK_Nimbo_Helper/HostResultCache.h"

namespace vesk::host {
namespace {

TEST(ResultCache, KeepsTheNewest256AndTheFirstResultOfAnId) {
  HostResultCache<int> cache;
  std::vector<core::Uuid> ids;
  for (int i = 0; i < 257; ++i) {
    ids.push_back(core::Uuid::random());
    EXPECT_TRUE(cache.beginProcessing(ids.back()));
    EXPECT_FALSE(cache.beginProcessing(ids.back()));
    cache.store(i, ids.back());
  }
  EXPECT_EQ(cache.size(), 256u);
  EXPECT_FALSE(cache.cachedResult(ids.front()));
  EXPECT_EQ(cache.cachedResult(ids[1]), 1);

  EXPECT_TRUE(cache.beginProcessing(ids[1]));
  cache.store(99, ids[1]);
  EXPECT_EQ(cache.cachedResult(ids[1]), 1);
  EXPECT_FALSE(cache.isProcessing(ids[1]));
  // Re-storing an id did not take a second place: one more new id pushes
  // out only the oldest.
  cache.store(300, core::Uuid::random());
  EXPECT_FALSE(cache.cachedResult(ids[1]));
  EXPECT_EQ(cache.cachedResult(ids[2]), 2);
}

} // namespace
} // namespace vesk::host
