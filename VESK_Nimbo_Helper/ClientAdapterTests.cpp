/*
 * Exercises three pieces of the host without a server or a connection: the adapter registry, the
 * adapter built from closures, and the cache of results by id. The adapters come from one helper
 * that fills in a recognisable state, and a test passes its own handlers where it needs to count
 * calls or hold back an answer. Callbacks write into locals of the test, which are read straight
 * after the call that should have filled them.
 */
#include <gtest/gtest.h>

#include "VESK_Nimbo_Helper/HostClientAdapter.h"
#include "VESK_Nimbo_Helper/HostResultCache.h"

namespace vesk::host {
namespace {

domain::ClientManifest manifestNamed(std::string id, std::string displayName) {
  domain::ClientManifest manifest;
  manifest.id = std::move(id);
  manifest.displayName = std::move(displayName);
  return manifest;
}

std::shared_ptr<ClosureHostClientAdapter> adapterFor(std::string id, std::string displayName,
                                                     ClosureHostClientAdapter::Handlers handlers = {}) {
  // Filled in just when the test brought no provider of its own. The id is captured by value
  // because the closure outlives this call, and its text in the detail shows which adapter a
  // snapshot came from.
  if (!handlers.stateProvider) {
    handlers.stateProvider = [id] {
      domain::ClientStateSnapshot snapshot;
      snapshot.clientID = id;
      snapshot.detail = "state of " + id;
      return snapshot;
    };
  }
  return std::make_shared<ClosureHostClientAdapter>(manifestNamed(id, std::move(displayName)), std::move(handlers));
}

TEST(ClientAdapterRegistry, CatalogueAndStatesFollowDisplayNamesCaseInsensitivelyWhateverTheRegistrationOrder) {
  HostClientAdapterRegistry registry;
  EXPECT_TRUE(registry.registerAdapter(adapterFor("mac", "Mac")));
  EXPECT_TRUE(registry.registerAdapter(adapterFor("codex", "codex")));
  EXPECT_TRUE(registry.registerAdapter(adapterFor("claude", "Claude")));
  // An id already taken is refused and the first adapter stays: the names below hold "Mac", not
  // "Second Mac".
  EXPECT_FALSE(registry.registerAdapter(adapterFor("mac", "Second Mac")));

  std::vector<std::string> names;
  for (const auto &manifest : registry.catalog())
    names.push_back(manifest.displayName);
  // A plain byte comparison would give Claude, Mac, codex, as capitals sort before small letters.
  EXPECT_EQ(names, (std::vector<std::string>{"Claude", "codex", "Mac"}));
  std::vector<std::string> details;
  for (const auto &snapshot : registry.stateSnapshots())
    details.push_back(snapshot.detail);
  EXPECT_EQ(details, (std::vector<std::string>{"state of claude", "state of codex", "state of mac"}));

  EXPECT_TRUE(registry.unregisterAdapter("codex"));
  EXPECT_FALSE(registry.adapter("codex"));
  EXPECT_FALSE(registry.unregisterAdapter("codex"));
}

TEST(ClosureAdapter, PublishStateComputesNothingUntilSomeoneListens) {
  int computed = 0;
  ClosureHostClientAdapter::Handlers handlers;
  handlers.stateProvider = [&] {
    ++computed;
    return fallbackClientSnapshot("mac");
  };
  auto adapter = adapterFor("mac", "Mac", handlers);
  // With no listener set the provider must not run, so the count stays 0; the same call after
  // setOnState raises it to 1.
  adapter->publishState();
  EXPECT_EQ(computed, 0);
  std::vector<domain::ClientStateSnapshot> reported;
  adapter->setOnState([&](const auto &snapshot) { reported.push_back(snapshot); });
  adapter->publishState();
  EXPECT_EQ(computed, 1);
  EXPECT_EQ(reported.size(), 1u);
}

TEST(ClosureAdapter, AResultThatArrivesAfterTheAdapterIsGoneIsDropped) {
  // Holds the completion outside the adapter, so that the test chooses when the answer arrives.
  ActionResultCallback pending;
  ClosureHostClientAdapter::Handlers handlers;
  handlers.actionHandler = [&](const auto &, const auto &, ActionResultCallback completion) {
    pending = std::move(completion);
  };
  std::vector<domain::ClientActionResult> delivered;
  auto adapter = adapterFor("mac", "Mac", handlers);
  adapter->setOnActionResult([&](const auto &result) { delivered.push_back(result); });

  adapter->perform({}, core::Uuid::random());
  pending(domain::ClientActionResult{});
  EXPECT_EQ(delivered.size(), 1u);

  adapter->perform({}, core::Uuid::random());
  // Drops the test's reference while the second completion is still held. Were that completion to
  // keep the adapter alive, the answer below would be delivered and the count would become 2.
  adapter.reset();
  pending(domain::ClientActionResult{});
  EXPECT_EQ(delivered.size(), 1u);
}

TEST(ClosureAdapter, WithoutAnAssetCallbackAFetchYieldsNoAssetAndDictationTargetsAreUnsupported) {
  auto adapter = adapterFor("codex", "Codex");
  std::optional<AdapterResult<std::optional<domain::ClientAsset>>> asset;
  adapter->asset({"codex", "token"}, [&](auto result) { asset = std::move(result); });
  // Three layers: the outer optional says the callback ran, the result inside it that the fetch
  // did not fail, and the innermost optional, checked next, that there is no asset.
  ASSERT_TRUE(asset && *asset);
  EXPECT_FALSE(**asset);

  std::optional<AdapterResult<domain::ClientValue>> target;
  adapter->captureDictationTarget(core::Uuid::random(), [&](auto result) { target = std::move(result); });
  ASSERT_TRUE(target);
  ASSERT_FALSE(*target);
  EXPECT_EQ(target->error().kind, domain::ClientActionFailure::unsupportedAction);
}

TEST(ResultCache, KeepsTheNewest256AndTheFirstResultOfAnId) {
  HostResultCache<int> cache;
  std::vector<core::Uuid> ids;
  // One id more than the cache holds: storing 0 to 256 pushes out ids[0], which leaves ids[1] with
  // value 1 as the oldest.
  for (int i = 0; i < 257; ++i) {
    ids.push_back(core::Uuid::random());
    EXPECT_TRUE(cache.beginProcessing(ids.back()));
    // An id that is being processed cannot be begun a second time.
    EXPECT_FALSE(cache.beginProcessing(ids.back()));
    cache.store(i, ids.back());
  }
  EXPECT_EQ(cache.size(), 256u);
  EXPECT_FALSE(cache.cachedResult(ids.front()));
  EXPECT_EQ(cache.cachedResult(ids[1]), 1);

  // A stored id is no longer being processed, so it can begin again. The second store then ends
  // the processing but does not replace the value: 1 stays and 99 is dropped.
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
