#pragma once

// Serves one external adapter's "technique." requests: the automation an
// adapter asks of the host. It admits only the techniques the adapter's
// manifest declares, reads the request's params into the method's record
// before anything happens, carries out the named operation with one
// automation primitive and answers a client value: true for an act, a
// primitive's record coded field by field (absent optionals left out,
// UUIDs upper-case), or an AutomationError whose detail the adapter reads.
//
// Threads: every request is served on the main executor, where the broker's
// state lives. An operation that waits (an application's activation)
// suspends there and other requests are served meanwhile; no operation
// holds an entry of the broker's maps across a wait. The work queue takes
// what must not run on the main executor (file reads, watches); it and the
// main executor must outlive the broker.
//
// Lifetime: the adapter process holds its broker across every launch of the
// adapter's executable, so open pasteboard transactions, the keep-awake
// assertion, hook inboxes and their waiting events outlive a restart of the
// child. A request in flight holds the broker. Releasing it releases its
// keep-awake assertion, drops open pasteboard transactions without
// restoring them, and stops every hook inbox (on the work queue) with its
// waiting events dropped; the inbox folders stay.
//
// What the broker hands out is limited, but it is no sandbox: an approved
// adapter runs with the user's rights, and so do the commands it runs.
// Storage reads refuse the host's own files (the protected roots), so that
// the host never hands over its keys or settings itself.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "adapters/HookEventBytes.h"
#include "adapters/StoragePathGuard.h"
#include "adapters/TechniqueHandler.h"
#include "adapters/TechniqueRequests.h"
#include "automation/AccessibilityAutomation.h"
#include "automation/ApplicationActivator.h"
#include "automation/CommandRunner.h"
#include "automation/DeepLinkOpener.h"
#include "automation/HookInbox.h"
#include "automation/InputInjector.h"
#include "automation/KeepAwakeService.h"
#include "automation/PasteboardTransaction.h"
#include "automation/SystemAudioService.h"
#include "core/Base64.h"
#include "core/Executor.h"
#include "core/QueueFactory.h"
#include "core/Time.h"
#include "domain/ClientManifest.h"
#include "platform/files/Files.h"
#include "platform/media/MediaKeys.h"

namespace vesk::adapters {

// The primitives a broker acts with, made for it alone: the Accessibility
// handles of one adapter's snapshots are never another's. None is null.
struct TechniquePrimitives {
  // Its volume and mute keys may act through `audio`: the broker keeps
  // both as long as it serves.
  std::unique_ptr<automation::InputInjector> input;
  std::unique_ptr<automation::AccessibilityAutomation> accessibility;
  std::unique_ptr<automation::ApplicationActivator> applications;
  std::unique_ptr<automation::DeepLinkOpener> links;
  std::unique_ptr<automation::CommandRunner> commands;
  std::unique_ptr<automation::SystemAudioService> audio;
};

struct TechniqueBrokerDependencies {
  TechniqueBrokerDependencies(core::Executor &mainExecutor, core::Executor &workQueue,
                              platform::Pasteboard &generalPasteboard, platform::PowerAssertions &powerAssertions)
      : main(mainExecutor), work(workQueue), pasteboard(generalPasteboard), power(powerAssertions) {}

  // Where every request is served, the keep-awake expiry and an endpoint
  // request's deadline run, and where hook events arrive.
  core::Executor &main;
  // A serial queue for what must not run on the main executor: storage
  // reads, starting and stopping hook inboxes, deleting their folders,
  // closing endpoint channels.
  core::Executor &work;
  // The pasteboard that "pasteboard.replace" and "pasteboard.restore" use.
  platform::Pasteboard &pasteboard;
  // Where a keep-awake service of the broker's own takes its assertion.
  platform::PowerAssertions &power;
  // Where that service hears that it lost an assertion it held (its bus
  // went away); none: it is not told.
  automation::KeepAwakeRefusals *keepAwakeRefusals = nullptr;
  // The host's own files, which storage never reads; the adapter manager
  // names them. None by default.
  ProtectedRoots protectedRoots;
  // The clock that bounds a storage query's time.
  core::MonotonicClock clock = core::systemMonotonicClock();
  // The count of this broker's waiting hook events; none: one of
  // `HookEventBytes::brokerBound` within the host's count across brokers.
  std::shared_ptr<HookEventBytes> hookEventBytes;
  // Makes the serial queues of its hook inboxes and endpoint channels.
  core::QueueFactory makeQueue = core::systemQueues();
};

// The platform services that the default factory makes its primitives on;
// each must outlive the broker.
struct TechniquePlatformServices {
  platform::InputEventService &input;
  platform::AccessibilityService &accessibility;
  platform::Workspace &workspace;
  platform::Pasteboard &pasteboard;
  platform::AudioOutput &audio;
  platform::PowerAssertions &power;
  // The desktop's own way with media and brightness keys; none posts them.
  platform::MediaKeys *mediaKeys = nullptr;
  // Where the keep-awake services hear of assertions `power` lost after
  // holding them; none: they are not told.
  automation::KeepAwakeRefusals *keepAwakeRefusals = nullptr;
};

// A broker's own primitives on `services`; `makeQueue` makes their queues
// (the command runner's).
TechniquePrimitives makeTechniquePrimitives(const TechniquePlatformServices &services,
                                            const core::QueueFactory &makeQueue = core::systemQueues());

class TechniqueBroker final : public TechniqueHandler, public std::enable_shared_from_this<TechniqueBroker> {
public:
  using Result = core::Expected<domain::ClientValue, automation::AutomationError>;
  // Told of every admitted request, before its params are read.
  using Observer = std::function<void(domain::ClientTechnique technique, const automation::AutomationContext &context)>;

  // Each open transaction holds a copy of the user's whole pasteboard,
  // images included, until it is restored; an adapter that never restores
  // must not grow the host without bound.
  static constexpr std::size_t maximumPasteboardTransactions = 16;
  static constexpr std::string_view defaultHookFolderName = "VESK Nimbo Hook Inboxes";
  static constexpr std::string_view undeclaredTechniqueText = "The adapter did not declare this automation technique";
  static constexpr std::string_view resultTooLargeText = "The technique result exceeds the 1 MiB message limit";
  // Each live inbox is a thread and a watch.
  static constexpr std::size_t maximumHookInboxes = 16;
  static constexpr std::size_t maximumWaitingHookEvents = 100;

  // An absent `keepAwake` is replaced by a service of the broker's own.
  // `hookRoot` is the folder that hook inboxes are made in.
  static std::shared_ptr<TechniqueBroker> make(TechniquePrimitives primitives,
                                               std::set<domain::ClientTechnique> allowedTechniques, Observer observer,
                                               std::unique_ptr<automation::KeepAwakeService> keepAwake,
                                               std::filesystem::path hookRoot,
                                               TechniqueBrokerDependencies dependencies);
  // New primitives of each kind on `services` (the input injector asks the
  // Accessibility service for trust; links open through the workspace),
  // every technique allowed, no observer, and hook inboxes in
  // "VESK Nimbo Hook Inboxes" inside the user's private temporary folder,
  // never under a predictable name in the shared one. Fails when that
  // folder cannot be had.
  static core::Expected<std::shared_ptr<TechniqueBroker>, platform::FileError>
  makeDefault(TechniquePlatformServices services, core::Executor &main, core::Executor &work);

  ~TechniqueBroker() override;
  TechniqueBroker(const TechniqueBroker &) = delete;
  TechniqueBroker &operator=(const TechniqueBroker &) = delete;

  // The technique of a method name, compared exactly; none for a name that
  // is not one of the eight technique methods.
  static std::optional<domain::ClientTechnique> technique(std::string_view method);

  core::Task<Result> handle(std::string method, std::optional<domain::ClientValue> params,
                            automation::AutomationContext context, std::size_t maximumResultBytes) override;

  const std::set<domain::ClientTechnique> &allowedTechniques() const { return allowedTechniques_; }
  const std::filesystem::path &hookRoot() const { return hookRoot_; }
  core::Executor &workQueue() const { return work_; }
  // How many hook events have reached the main executor, kept or dropped
  // (a full queue, a stopped inbox). Main executor only.
  std::uint64_t hookEventsReceived() const { return hookEventsReceived_; }
  // The bytes of this broker's hook events that the host holds.
  const HookEventBytes &hookEventBytes() const { return *hookEventBytes_; }

private:
  TechniqueBroker(TechniquePrimitives primitives, std::set<domain::ClientTechnique> allowedTechniques,
                  Observer observer, std::unique_ptr<automation::KeepAwakeService> keepAwake,
                  std::filesystem::path hookRoot, TechniqueBrokerDependencies dependencies);

  struct Method;
  struct InputOperation;
  struct AccessibilityOperation;
  struct OSOperation;
  // The exact bytes of one event file, counted while the host holds them.
  struct HookEvent {
    core::Data bytes;
    HookEventBytes::Held held;
  };
  struct HookInboxEntry {
    std::unique_ptr<automation::HookInbox> inbox;
    // Oldest first.
    std::deque<HookEvent> events;
  };
  static const Method *findMethod(std::string_view method);

  static core::Task<Result> serve(std::shared_ptr<TechniqueBroker> self, std::string method,
                                  std::optional<domain::ClientValue> params, automation::AutomationContext context,
                                  std::size_t maximumResultBytes);
  // Each reads its record from the params and carries out its operation;
  // the caller holds the broker while they run. `room` is the reply's room
  // for the result.
  core::Task<Result> serveInput(domain::ClientValue params, std::size_t room);
  core::Task<Result> serveAccessibility(domain::ClientValue params, std::size_t room);
  core::Task<Result> serveOS(domain::ClientValue params, std::size_t room);
  core::Task<Result> serveCLI(domain::ClientValue params, std::size_t room);
  core::Task<Result> serveURL(domain::ClientValue params, std::size_t room);
  core::Task<Result> serveEndpoint(domain::ClientValue params, std::size_t room);
  core::Task<Result> serveStorage(domain::ClientValue params, std::size_t room);
  core::Task<Result> serveHooks(domain::ClientValue params, std::size_t room);

  Result snapshot(const AccessibilityTechniqueRequest &request);
  Result performAction(const AccessibilityTechniqueRequest &request);
  Result setAttribute(const AccessibilityTechniqueRequest &request);
  Result clearHandles(const AccessibilityTechniqueRequest &request);

  core::Task<Result> activateApplication(OSTechniqueRequest request);
  core::Task<Result> runningApplications(OSTechniqueRequest request);
  core::Task<Result> replacePasteboard(OSTechniqueRequest request);
  core::Task<Result> restorePasteboard(OSTechniqueRequest request);
  core::Task<Result> audioState(OSTechniqueRequest request);
  core::Task<Result> setVolume(OSTechniqueRequest request);
  core::Task<Result> setMute(OSTechniqueRequest request);
  core::Task<Result> enableKeepAwake(OSTechniqueRequest request);
  core::Task<Result> disableKeepAwake(OSTechniqueRequest request);

  core::Task<Result> createHookInbox(HookTechniqueRequest request);
  Result drainHookInbox(const HookTechniqueRequest &request, std::size_t room);
  core::Task<Result> stopHookInbox(HookTechniqueRequest request);
  // On the main executor: an event that the inbox `id` took from its folder.
  void receiveHookEvent(const std::string &id, HookEvent event);

  const std::unique_ptr<automation::InputInjector> input_;
  const std::unique_ptr<automation::AccessibilityAutomation> accessibility_;
  const std::unique_ptr<automation::ApplicationActivator> applications_;
  const std::unique_ptr<automation::DeepLinkOpener> links_;
  const std::unique_ptr<automation::CommandRunner> commands_;
  const std::unique_ptr<automation::SystemAudioService> audio_;
  const std::unique_ptr<automation::KeepAwakeService> keepAwake_;
  const std::filesystem::path hookRoot_;
  const std::set<domain::ClientTechnique> allowedTechniques_;
  const Observer observer_;
  core::Executor &main_;
  core::Executor &work_;
  const core::QueueFactory makeQueue_;
  platform::Pasteboard &pasteboard_;
  const ProtectedRoots protectedRoots_;
  const core::MonotonicClock clock_;
  // By transaction id, the upper-case text of a random UUID.
  std::map<std::string, automation::PasteboardTransaction> pasteboardTransactions_;
  // By inbox id, the upper-case text of a random UUID: an id is here
  // exactly while its inbox is live.
  std::map<std::string, HookInboxEntry> hookInboxes_;
  // Inboxes whose start is under way count against the limit too.
  std::size_t hookInboxesStarting_ = 0;
  const std::shared_ptr<HookEventBytes> hookEventBytes_;
  std::uint64_t hookEventsReceived_ = 0;
};

} // namespace vesk::adapters
