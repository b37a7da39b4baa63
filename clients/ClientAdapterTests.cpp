/*
 * Tests the adapter made of callbacks and the registry that holds adapters. The adapter tests
 * cover which handler answers which call, what happens without a handler, and a result that
 * outlives its adapter. The registry tests cover two separate orders: catalogue and states follow
 * the sort name, while start and stop follow registration. The helpers at the top build adapters
 * whose state names their id, so that an assertion can tell them apart.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "clients/ClientDictationTarget.h"
#include "clients/ClosureHostClientAdapter.h"
#include "clients/HostClientAdapterRegistry.h"

namespace vesk::clients {
namespace {

domain::ClientManifest manifestNamed(std::string id, std::string displayName) {
  domain::ClientManifest manifest;
  manifest.id = std::move(id);
  manifest.displayName = std::move(displayName);
  return manifest;
}

// Fills in a state provider only when the test gave none, so a test that counts state reads keeps
// its own. The provider captures the id by copy because it runs long after this function has
// returned.
std::shared_ptr<ClosureHostClientAdapter> adapterFor(std::string id, std::string displayName,
                                                     ClosureHostClientAdapter::Handlers handlers = {}) {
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
  // The id alone decides: a different display name does not make a second "mac" acceptable.
  EXPECT_FALSE(registry.registerAdapter(adapterFor("mac", "Second Mac")));

  std::vector<std::string> names;
  for (const auto &manifest : registry.catalog())
    names.push_back(manifest.displayName);
  // A plain byte comparison would put "codex" last, since lower-case letters sort after upper-case
  // ones.
  EXPECT_EQ(names, (std::vector<std::string>{"Claude", "codex", "Mac"}));
  std::vector<std::string> details;
  for (const auto &snapshot : registry.stateSnapshots())
    details.push_back(snapshot.detail);
  // The snapshots come in the same order as the manifests, although each is computed by its own
  // adapter.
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
  // The handlers are copied into the adapter, but their lambda refers to the local counter, which
  // is declared earlier and so outlives the adapter.
  auto adapter = adapterFor("mac", "Mac", handlers);
  adapter->publishState();
  EXPECT_EQ(computed, 0);
  std::vector<domain::ClientStateSnapshot> reported;
  adapter->setOnState([&](const auto &snapshot) { reported.push_back(snapshot); });
  adapter->publishState();
  // One publish with a listener computes the state once; the earlier publish was not kept and made
  // up for later.
  EXPECT_EQ(computed, 1);
  EXPECT_EQ(reported.size(), 1u);
}

TEST(ClosureAdapter, AResultThatArrivesAfterTheAdapterIsGoneIsDropped) {
  // Keeps the completion beyond the perform call, as a service that answers later would.
  ActionResultCallback pending;
  ClosureHostClientAdapter::Handlers handlers;
  handlers.actionHandler = [&](const auto &, const auto &, ActionResultCallback completion) {
    pending = std::move(completion);
  };
  std::vector<domain::ClientActionResult> delivered;
  auto adapter = adapterFor("mac", "Mac", handlers);
  adapter->setOnActionResult([&](const auto &result) { delivered.push_back(result); });

  adapter->perform({}, core::Uuid::random());
  // The adapter is still alive, so this result goes through to the callback set above.
  pending(domain::ClientActionResult{});
  EXPECT_EQ(delivered.size(), 1u);

  adapter->perform({}, core::Uuid::random());
  // Drops the only strong reference. The parked completion holds the adapter weakly, so calling it
  // afterwards finds nobody and the count stays at one.
  adapter.reset();
  pending(domain::ClientActionResult{});
  EXPECT_EQ(delivered.size(), 1u);
}

TEST(ClosureAdapter, WithoutAnAssetCallbackAFetchYieldsNoAssetAndItIsNoDictationTarget) {
  auto adapter = adapterFor("codex", "Codex");
  // Three layers to tell apart: the outer optional says that the completion ran, the result that
  // it succeeded, and the inner optional whether there is an asset.
  std::optional<AdapterResult<std::optional<domain::ClientAsset>>> asset;
  adapter->asset({"codex", "token"}, [&](auto result) { asset = std::move(result); });
  // Also shows that the answer came before asset() returned, as nothing here waits for it.
  ASSERT_TRUE(asset && *asset);
  EXPECT_FALSE(**asset);
  // The dictation service's interface is separate from the adapter contract, so a cast at run time
  // tells whether a client offers it.
  EXPECT_FALSE(dynamic_cast<ClientDictationTarget *>(adapter.get()));
}

// Revision and support are asked for every realtime envelope, so the counter has to stay at zero
// through all of these calls.
TEST(ClosureAdapter, TheHotPathQuestionsAreAnsweredWithoutAState) {
  int statesBuilt = 0;
  ClosureHostClientAdapter::Handlers handlers;
  handlers.stateProvider = [&] {
    ++statesBuilt;
    return fallbackClientSnapshot("mac");
  };
  handlers.mappingRevisionProvider = [] { return std::uint64_t{7}; };
  auto manifest = manifestNamed("mac", "Mac");
  domain::ControlBehaviorDescriptor behavior;
  behavior.id = "mac.media.playPause";
  manifest.behaviors.push_back(behavior);
  auto adapter = std::make_shared<ClosureHostClientAdapter>(manifest, handlers);
  EXPECT_EQ(adapter->mappingRevision(), 7u);
  EXPECT_TRUE(adapter->supports("mac.media.playPause"));
  // Ids are compared whole: a prefix of an advertised behaviour is not supported, and neither is
  // the empty id.
  EXPECT_FALSE(adapter->supports("mac.media"));
  EXPECT_FALSE(adapter->supports(""));
  EXPECT_EQ(statesBuilt, 0);

  // Without a revision callback the revision is the state's.
  handlers.mappingRevisionProvider = nullptr;
  // The first adapter has its own copy of the handlers, so these changes reach only the adapter
  // built below.
  handlers.stateProvider = [] {
    auto snapshot = fallbackClientSnapshot("mac");
    snapshot.mappingRevision = 12;
    return snapshot;
  };
  EXPECT_EQ(std::make_shared<ClosureHostClientAdapter>(manifest, handlers)->mappingRevision(), 12u);
}

TEST(ClosureAdapter, ControllerEventsReachTheirHandlers) {
  std::vector<std::string> seen;
  ClosureHostClientAdapter::Handlers handlers;
  handlers.controllerAuthorisedHandler = [&] { seen.push_back("authorised"); };
  handlers.interactionReleaseHandler = [&](domain::ControllerInteractionResource resource, const std::string &id) {
    seen.push_back(std::string(core::enumName(resource)) + " of " + id);
  };
  auto adapter = adapterFor("mac", "Mac", handlers);
  adapter->controllerAuthorised();
  adapter->releaseInteraction(domain::ControllerInteractionResource::joystick, "A");
  // The resource and the controller id both arrive unchanged, and the events come in the order of
  // the calls.
  EXPECT_EQ(seen, (std::vector<std::string>{"authorised", "joystick of A"}));
  // Without handlers both are no-ops.
  auto bare = adapterFor("codex", "Codex");
  bare->controllerAuthorised();
  bare->releaseInteraction(domain::ControllerInteractionResource::dictation, "A");
}

TEST(ClientAdapterRegistry, ARegistrationNamesTheClientsDomainAndMaySortItUnderAnotherName) {
  HostClientAdapterRegistry registry;
  // "Alpha" replaces the manifest's "Zeta" for sorting only, so zeta comes before beta below while
  // its manifest stays as it was.
  EXPECT_TRUE(registry.registerAdapter({adapterFor("zeta", "Zeta"), observability::ObservabilityDomain::codex, "Alpha"}));
  EXPECT_TRUE(registry.registerAdapter(adapterFor("beta", "Beta")));
  EXPECT_FALSE(registry.registerAdapter(ClientRegistration{}));
  EXPECT_EQ(registry.domain("zeta"), observability::ObservabilityDomain::codex);
  // An adapter registered without a domain gets host, and so does an id that nobody registered;
  // the domain alone does not tell whether a client exists.
  EXPECT_EQ(registry.domain("beta"), observability::ObservabilityDomain::host);
  EXPECT_EQ(registry.domain("nowhere"), observability::ObservabilityDomain::host);
  std::vector<std::string> ids;
  for (const auto &manifest : registry.catalog())
    ids.push_back(manifest.id.rawValue);
  EXPECT_EQ(ids, (std::vector<std::string>{"zeta", "beta"}));
  ASSERT_TRUE(registry.registration("zeta"));
  EXPECT_EQ(registry.registration("zeta")->displayName, "Alpha");
  // Without a name of its own, the registration takes the manifest's display name.
  EXPECT_EQ(registry.registration("beta")->displayName, "Beta");
}

TEST(ClientAdapterRegistry, ClientsStartInRegistrationOrderAndStopInReverse) {
  HostClientAdapterRegistry registry;
  std::vector<std::string> calls;
  // The handlers share the log by reference but copy the id, which is gone by the time the
  // registry starts the clients.
  auto recording = [&calls](std::string id, std::string displayName) {
    ClosureHostClientAdapter::Handlers handlers;
    handlers.startHandler = [&calls, id] { calls.push_back("start " + id); };
    handlers.stopHandler = [&calls, id] { calls.push_back("stop " + id); };
    return adapterFor(id, std::move(displayName), std::move(handlers));
  };
  // Neither the ids' order nor the names' order.
  for (const auto &[id, name] : {std::pair{"mac", "Mac"}, std::pair{"codex", "Codex"}, std::pair{"zed", "Zed"},
                                 std::pair{"claude", "Claude"}, std::pair{"alpha", "Alpha"}})
    ASSERT_TRUE(registry.registerAdapter(recording(id, name)));
  // Removing one from the middle must leave the order of the others alone; "zed" appears in
  // neither half of the log.
  ASSERT_TRUE(registry.unregisterAdapter("zed"));
  // A refused second registration keeps the first one's place.
  EXPECT_FALSE(registry.registerAdapter(recording("mac", "Second Mac")));

  registry.startAll();
  registry.stopAll();
  EXPECT_EQ(calls, (std::vector<std::string>{"start mac", "start codex", "start claude", "start alpha", "stop alpha",
                                             "stop claude", "stop codex", "stop mac"}));
}

} // namespace
} // namespace vesk::clients
