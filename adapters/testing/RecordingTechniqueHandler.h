#pragma once

// A technique handler that records each call and answers it with a fixed
// rule, or holds every call until the test releases them.

#include <functional>
#include <mutex>
#include <vector>

#include "adapters/TechniqueHandler.h"
#include "test_support/Recorder.h"

namespace vesk::adapters::testing {

class RecordingTechniqueHandler final : public TechniqueHandler {
public:
  using Result = core::Expected<domain::ClientValue, automation::AutomationError>;
  struct Call {
    std::string method;
    std::optional<domain::ClientValue> params;
    automation::AutomationContext context;
    std::size_t maximumResultBytes = 0;
  };

  // How a call is answered; by default with {}.
  std::function<Result(const Call &)> answer;
  // Set before the calls come: they wait for release().
  bool holding = false;
  // Each call's method, once the call is held or answered.
  vesk::testing::Recorder<std::string> methods;

  core::Task<Result> handle(std::string method, std::optional<domain::ClientValue> params,
                            automation::AutomationContext context, std::size_t maximumResultBytes) override {
    Call call{std::move(method), std::move(params), std::move(context), maximumResultBytes};
    {
      std::lock_guard guard(mutex_);
      calls_.push_back(call);
    }
    if (holding) {
      std::function<void(std::function<void(Result)>)> begin = [this, method = call.method](
                                                                   std::function<void(Result)> done) {
        {
          std::lock_guard guard(mutex_);
          held_.push_back(std::move(done));
        }
        methods.add(method);
      };
      co_return co_await core::awaitCallback<Result>(std::move(begin));
    }
    methods.add(call.method);
    co_return answer ? answer(call) : Result(domain::ClientValue::object({}));
  }

  std::vector<Call> calls() {
    std::lock_guard guard(mutex_);
    return calls_;
  }
  // Answers every held call with {}.
  void release() {
    std::vector<std::function<void(Result)>> held;
    {
      std::lock_guard guard(mutex_);
      held.swap(held_);
    }
    for (auto &done : held)
      done(Result(domain::ClientValue::object({})));
  }

private:
  std::mutex mutex_;
  std::vector<Call> calls_;
  std::vector<std::function<void(Result)>> held_;
};

} // namespace vesk::adapters::testing
