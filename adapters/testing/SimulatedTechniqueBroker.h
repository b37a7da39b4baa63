#pragma once

// A technique broker on the simulated desktop, served on a manual main
// executor: the primitives made as the adapter manager makes them (trust
// from the Accessibility service, links through the workspace), an observer
// that records each admitted request, and a call that serves one request
// to its end on virtual time.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "adapters/AdapterLimits.h"
#include "adapters/TechniqueBroker.h"
#include "core/EventLoop.h"
#include "core/Executor.h"
#include "core/Task.h"
#include "domain/ClientManifest.h"
#include "platform/desktop/SimulatedDesktop.h"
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
  primitives.links = std::make_unique<automation::DeepLinkOpener>(automation::DeepLinkOpener::workspaceOpen(desktop));
  primitives.commands = std::make_unique<automation::CommandRunner>();
  primitives.audio = std::make_unique<automation::SystemAudioService>(desktop);
  return primitives;
}

struct ObservedTechnique {
  domain::ClientTechnique technique;
  automation::AutomationContext context;
  friend bool operator==(const ObservedTechnique &, const ObservedTechnique &) = default;
};

class SimulatedTechniqueBroker {
public:
  using Result = TechniqueBroker::Result;

  struct Options {
    std::set<domain::ClientTechnique> allowed = everyTechnique();
    // Stands in for the system's activation when set.
    automation::ApplicationActivator::ActivationOverride activation;
  };

  SimulatedTechniqueBroker() : SimulatedTechniqueBroker(Options{}) {}
  explicit SimulatedTechniqueBroker(Options options) {
    broker = TechniqueBroker::make(
        simulatedTechniquePrimitives(desktop, std::move(options.activation)), std::move(options.allowed),
        [observed = observed](domain::ClientTechnique technique, const automation::AutomationContext &context) {
          observed->push_back({technique, context});
        },
        nullptr, hooks.path() / "Hook Inboxes", TechniqueBrokerDependencies(main, work, desktop, desktop));
  }
  ~SimulatedTechniqueBroker() {
    broker.reset();
    main.runUntilIdle();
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
  // Serves one request to its end; a request that is still waiting fails
  // the test.
  Result serve(std::string method, std::optional<domain::ClientValue> params,
               std::size_t room = AdapterLimits::maximumMessageBytes) {
    auto answer = begin(std::move(method), std::move(params), room);
    main.runUntilIdle();
    if (!*answer)
      throw std::runtime_error("the technique request is still waiting");
    return std::move(**answer);
  }

  std::string adapterID = "com.example.tool";
  core::ManualExecutor main;
  core::ManualExecutor work;
  platform::SimulatedDesktop desktop{main};
  vesk::testing::TemporaryDirectory hooks;
  std::shared_ptr<std::vector<ObservedTechnique>> observed = std::make_shared<std::vector<ObservedTechnique>>();
  std::shared_ptr<TechniqueBroker> broker;
};

} // namespace vesk::adapters::testing
