// "technique.endpoint": one request and one reply over a local Unix-domain
// socket, each on a channel of its own.

#include "adapters/TechniqueBroker.h"

#include <algorithm>
#include <utility>

#include "adapters/TechniqueResults.h"
#include "automation/UnixSocketChannel.h"
#include "core/Timer.h"

namespace vesk::adapters {

namespace {

using automation::AutomationFailure;
using automation::AutomationResult;
using automation::automationFailure;
using automation::UnixSocketChannel;
using domain::ClientValue;

constexpr double defaultEndpointTimeout = 5;
constexpr std::int64_t defaultEndpointReplyBytes = 1'048'576;
constexpr const char *endpointQueueLabel = "com.tarnel.vesknimbo.automation.socket";
constexpr const char *endpointTimedOutText = "The local endpoint connection timed out";

// Connect, send, one receive, all within one deadline that starts with the
// connect: a server that accepts and then never answers must not hold the
// request (and the adapter's wait) for ever. Lives on the main executor;
// the channel's completions come from its queue and are moved here.
class EndpointExchange : public std::enable_shared_from_this<EndpointExchange> {
public:
  using Done = std::function<void(TechniqueResult)>;

  EndpointExchange(core::Executor &main, core::Executor &work, core::QueueFactory makeQueue, std::string path)
      : main_(main), work_(work), makeQueue_(std::move(makeQueue)), path_(std::move(path)), deadline_(main) {}
  ~EndpointExchange() { release(false); }
  EndpointExchange(const EndpointExchange &) = delete;
  EndpointExchange &operator=(const EndpointExchange &) = delete;

  void start(double timeout, core::Data payload, std::int64_t maximumBytes, Done done) {
    done_ = std::move(done);
    payload_ = std::move(payload);
    maximumBytes_ = maximumBytes;
    // A channel the system has no thread for fails this request alone.
    auto channel = UnixSocketChannel::make(path_, endpointQueueLabel, &main_, makeQueue_);
    if (!channel)
      return finish(core::Unexpected(std::move(channel).error()), false);
    channel_ = std::move(*channel);
    // A time-out the channel refuses is refused by it, with its own text.
    if (timeout > 0 && timeout <= UnixSocketChannel::maximumTimeout)
      deadline_.arm(core::toNanoseconds(core::Seconds(timeout)), [weak = weak_from_this()] {
        if (auto self = weak.lock())
          self->finish(automationFailure(AutomationFailure::timeout, endpointTimedOutText), true);
      });
    channel_->connect(timeout, onMain<AutomationResult<void>>(&EndpointExchange::connected));
  }

private:
  // A completion of the channel, carried over to the main executor; nothing
  // happens once the exchange has gone.
  template <class Value> std::function<void(Value)> onMain(void (EndpointExchange::*step)(Value)) {
    return [weak = weak_from_this(), &main = main_, step](Value value) {
      main.post([weak, step, value = std::move(value)]() mutable {
        if (auto self = weak.lock())
          ((*self).*step)(std::move(value));
      });
    };
  }

  void connected(AutomationResult<void> result) {
    if (!done_)
      return;
    // A channel that never connected is released without a close.
    if (!result)
      return finish(core::Unexpected(std::move(result).error()), false);
    channel_->send(std::move(payload_), onMain<AutomationResult<void>>(&EndpointExchange::sent));
  }

  void sent(AutomationResult<void> result) {
    if (!done_)
      return;
    if (!result)
      return finish(core::Unexpected(std::move(result).error()), true);
    channel_->receive(maximumBytes_, onMain<AutomationResult<core::Data>>(&EndpointExchange::received));
  }

  void received(AutomationResult<core::Data> result) {
    if (!done_)
      return;
    if (!result)
      return finish(core::Unexpected(std::move(result).error()), true);
    // Only this first chunk: a peer that closes without a reply gives "".
    finish(ClientValue::string(core::base64Encode(result->view())), true);
  }

  void finish(TechniqueResult answer, bool close) {
    if (!done_)
      return;
    deadline_.cancel();
    release(close);
    auto done = std::move(done_);
    done_ = nullptr;
    done(std::move(answer));
  }

  // Closing and destroying a channel wait for its queue: on the work queue,
  // and never waited for here.
  void release(bool close) {
    if (!channel_)
      return;
    std::shared_ptr<UnixSocketChannel> channel(std::move(channel_));
    work_.post([channel, close] {
      if (close)
        channel->close();
    });
  }

  core::Executor &main_;
  core::Executor &work_;
  core::QueueFactory makeQueue_;
  std::string path_;
  std::unique_ptr<UnixSocketChannel> channel_;
  core::Timer deadline_;
  Done done_;
  core::Data payload_;
  std::int64_t maximumBytes_ = 0;
};

using EndpointRequest = std::function<void(std::function<void(TechniqueResult)>)>;

// Starts the exchange when called; what it is called with holds the
// exchange until it answers.
EndpointRequest endpointRequest(core::Executor &main, core::Executor &work, const core::QueueFactory &makeQueue,
                                std::string path, double timeout, core::Data payload, std::int64_t maximumBytes) {
  auto exchange = std::make_shared<EndpointExchange>(main, work, makeQueue, std::move(path));
  return [exchange, timeout, payload = std::move(payload), maximumBytes](std::function<void(TechniqueResult)> done) {
    exchange->start(timeout, payload, maximumBytes, std::move(done));
  };
}

} // namespace

core::Task<TechniqueBroker::Result> TechniqueBroker::serveEndpoint(ClientValue params, std::size_t) {
  auto request = readTechniqueRequest<EndpointTechniqueRequest>(params);
  if (!request)
    co_return core::Unexpected(std::move(request).error());
  auto payload = core::base64Decode(request->payloadBase64.value_or(""));
  if (request->operation != "unix.request" || !payload)
    co_return automationFailure(AutomationFailure::invalidRequest, "A Unix endpoint request payload is required");
  const double timeout = std::min(request->timeout.value_or(defaultEndpointTimeout), UnixSocketChannel::maximumTimeout);

  EndpointRequest begin =
      endpointRequest(main_, work_, makeQueue_, request->path, timeout, core::Data(std::move(*payload)),
                      request->maximumBytes.value_or(defaultEndpointReplyBytes));
  TechniqueResult answer = co_await core::awaitCallback<TechniqueResult>(std::move(begin));
  co_return answer;
}

} // namespace vesk::adapters
