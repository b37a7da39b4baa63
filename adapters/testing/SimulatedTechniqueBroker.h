#pragma once

// A technique broker on the simulated desktop, served on a manual main
// executor that other threads post to: the primitives made as the adapter
// manager makes them (trust from the Accessibility service, links through
// the workspace), except that command time limits follow the main
// executor's virtual clock; a real serial queue as the work queue; an
// observer that records each admitted request; and a call that serves one
// request to its end.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapters/AdapterLimits.h"
#include "adapters/TechniqueBroker.h"
#include "automation/testing/PumpedExecutor.h"
#include "core/EnumNames.h"
#include "core/EventLoop.h"
#include "core/Executor.h"
#include "core/JsonCoding.h"
#include "core/Task.h"
#include "domain/ClientManifest.h"
#include "platform/simulated/SimulatedDesktop.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::adapters::testing {

inline std::set<domain::ClientTechnique> everyTechnique() {
  return {domain::allClientTechniques.begin(), domain::allClientTechniques.end()};
}

inline TechniquePrimitives
simulatedTechniquePrimitives(platform::SimulatedDesktop &desktop,
                             automation::ApplicationActivator::ActivationOverride activation = {}) {
  TechniquePrimitives primitives;
  primitives.input =
      std::make_unique<automation::InputInjector>(desktop, [&desktop] { return desktop.isProcessTrusted(); });
  primitives.accessibility = std::make_unique<automation::AccessibilityAutomation>(desktop);
  primitives.applications = std::make_unique<automation::ApplicationActivator>(desktop, std::move(activation));
  primitives.links = std::make_unique<automation::DeepLinkOpener>(platform::workspaceURLOpener(desktop));
  primitives.commands = std::make_unique<automation::CommandRunner>();
  primitives.audio = std::make_unique<automation::SystemAudioService>(desktop);
  return primitives;
}

// A JSON text as a client value, for params and expected results.
inline domain::ClientValue clientValue(std::string_view text) {
  return vesk::json::decode<domain::ClientValue>(text).value();
}

// A result as text, for comparing: the value's JSON, or the error's kind
// and detail.
inline std::string describeResult(const TechniqueBroker::Result &result) {
  if (result)
    return vesk::json::encode(*result, vesk::json::Style::plain).value_or("?");
  return std::string(core::enumName(result.error().kind)) + ": " + result.error().detail;
}

// Serves one request of `technique` from `adapterID` to its end on `main`,
// running what other threads post; the answer as describeResult gives it,
// or "(no answer)" after the bound.
inline std::string serveTechnique(TechniqueBroker &broker, automation::testing::PumpedExecutor &main,
                                  std::string_view technique, std::string_view params,
                                  std::string adapterID = "com.example.tool") {
  std::optional<TechniqueBroker::Result> answer;
  core::start(main,
              broker.handle(std::string(technique), clientValue(params),
                            automation::AutomationContext(std::move(adapterID)), AdapterLimits::maximumMessageBytes),
              [&answer](core::TaskResult<TechniqueBroker::Result> result) {
                if (result)
                  answer.emplace(std::move(*result));
              });
  main.pumpUntil([&] { return answer.has_value(); });
  return answer ? describeResult(*answer) : std::string("(no answer)");
}

// The same for a `technique.os` request.
inline std::string serveOS(TechniqueBroker &broker, automation::testing::PumpedExecutor &main,
                           std::string_view params, std::string adapterID = "com.example.tool") {
  return serveTechnique(broker, main, "technique.os", params, std::move(adapterID));
}

struct ObservedTechnique {
  domain::ClientTechnique technique;
  automation::AutomationContext context;
  friend bool operator==(const ObservedTechnique &, const ObservedTechnique &) = default;
};

// What storage reads are bounded by.
struct SimulatedStorageOptions {
  ProtectedRoots protectedRoots;
  // The clock of a query's time bound.
  core::MonotonicClock clock = core::systemMonotonicClock();
};

class SimulatedTechniqueBroker {
public:
  using Result = TechniqueBroker::Result;

  struct Options {
    std::set<domain::ClientTechnique> allowed = everyTechnique();
    // Stands in for the system's activation when set.
    automation::ApplicationActivator::ActivationOverride activation;
    // The count of the broker's waiting hook events; none: the host's.
    std::shared_ptr<HookEventBytes> hookEventBytes;
  };

  SimulatedTechniqueBroker() : SimulatedTechniqueBroker(Options{}) {}
  explicit SimulatedTechniqueBroker(Options options)
      : SimulatedTechniqueBroker(std::move(options), SimulatedStorageOptions()) {}
  SimulatedTechniqueBroker(Options options, SimulatedStorageOptions storage) {
    auto primitives = simulatedTechniquePrimitives(desktop, std::move(options.activation));
    primitives.commands = std::make_unique<automation::CommandRunner>(main);
    TechniqueBrokerDependencies dependencies(main, work, desktop, desktop);
    dependencies.protectedRoots = std::move(storage.protectedRoots);
    dependencies.clock = std::move(storage.clock);
    dependencies.hookEventBytes = std::move(options.hookEventBytes);
    broker = TechniqueBroker::make(
        std::move(primitives), std::move(options.allowed),
        [observed = observed](domain::ClientTechnique technique, const automation::AutomationContext &context) {
          observed->push_back({technique, context});
        },
        nullptr, hooks.path() / "Hook Inboxes", std::move(dependencies));
  }
  ~SimulatedTechniqueBroker() {
    broker.reset();
    // Hook inboxes stop and endpoint channels close on the work queue.
    work.sync();
    main.runUntilIdle();
    work.sync();
  }

  // Starts one request; its answer is there once the main executor has run
  // (none while it waits).
  std::shared_ptr<std::optional<Result>> begin(std::string method, std::optional<domain::ClientValue> params,
                                               std::size_t room = AdapterLimits::maximumMessageBytes) {
    auto answer = std::make_shared<std::optional<Result>>();
    core::start(main,
                broker->handle(std::move(method), std::move(params), automation::AutomationContext(adapterID), room),
                [answer](core::TaskResult<Result> result) {
                  if (result)
                    answer->emplace(std::move(*result));
                });
    return answer;
  }
  // Serves one request to its end, running what other threads post until
  // it is answered; a request still waiting after the bound fails the test.
  Result serve(std::string method, std::optional<domain::ClientValue> params,
               std::size_t room = AdapterLimits::maximumMessageBytes) {
    auto answer = begin(std::move(method), std::move(params), room);
    main.pumpUntil([&answer] { return answer->has_value(); });
    if (!*answer)
      throw std::runtime_error("the technique request is still waiting");
    return std::move(**answer);
  }

  std::string adapterID = "com.example.tool";
  automation::testing::PumpedExecutor main;
  core::SerialQueue work{"technique broker work"};
  platform::SimulatedDesktop desktop{main};
  vesk::testing::TemporaryDirectory hooks;
  std::shared_ptr<std::vector<ObservedTechnique>> observed = std::make_shared<std::vector<ObservedTechnique>>();
  std::shared_ptr<TechniqueBroker> broker;
};

} // namespace vesk::adapters::testing
