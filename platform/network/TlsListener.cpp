/*
 * Accepts TCP connections on a strand and hands each one on, wrapped as a server-side TLS
 * connection. The make functions build the OpenSSL context and give the acceptor a duplicate of a
 * listening descriptor; handlers are set next, and start() then begins a chain in which each
 * accept arms the following one. The public object only posts start and cancel to the acceptor's
 * strand, where the shared Impl does the work. Pending callbacks hold Impl, so it can outlive the
 * public object.
 */
#include "platform/network/TlsListener.h"

#include <asio/post.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/strand.hpp>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "platform/network/ListeningSocket.h"
#include "platform/network/TlsContext.h"

namespace vesk::platform {

struct TlsListener::Impl : std::enable_shared_from_this<TlsListener::Impl> {
  Impl(asio::io_context &io, std::shared_ptr<TlsContext> context, core::Executor &timerExecutor)
      : io(io), acceptor(asio::make_strand(io)), tls(std::move(context)), timers(timerExecutor) {}

  void start() {
    if (started || cancelled)
      return;
    started = true;
    report({ListenerState::Kind::setup, {}});
    report({ListenerState::Kind::ready, {}});
    // Registration results are reposted to the strand, so a late one is dropped after cancel().
    // The weak pointer keeps the callback from holding Impl alive through the publication that
    // Impl itself owns.
    if (advertiser) {
      std::weak_ptr<Impl> weak = weak_from_this();
      publication = advertiser->publish(service, port, [weak](const ServiceRegistration &registration) {
        if (auto self = weak.lock())
          asio::post(self->acceptor.get_executor(), [self, registration] {
            if (!self->cancelled && self->registrationHandler)
              self->registrationHandler(registration);
          });
      });
    }
    acceptNext();
  }

  void acceptNext() {
    // The new socket gets a fresh strand, so its connection does not run in turn with the listener
    // or with other connections. Holding self keeps the acceptor alive until the accept completes.
    acceptor.async_accept(asio::make_strand(io), [self = shared_from_this()](const std::error_code &error,
                                                                             asio::ip::tcp::socket socket) {
      // Closing the acceptor completes the pending accept with an error; this check comes first so
      // that a cancel is not reported as a failure.
      if (self->cancelled)
        return;
      if (error)
        return self->acceptFailed(error);
      self->pausedSinceLastAccept = false;
      auto connection = acceptedTlsConnection(std::move(socket), self->tls, self->timers);
      if (self->newConnectionHandler)
        self->newConnectionHandler(std::move(connection));
      self->acceptNext();
    });
  }

  // Only an error of the listening socket itself ends the listener. An
  // error of one incoming connection is passed over; running out of
  // descriptors, buffers or memory pauses accepting briefly, since
  // retrying at once would spin on the same error while nothing frees up.
  void acceptFailed(const std::error_code &error) {
    if (error.category() != asio::error::get_system_category())
      return report({ListenerState::Kind::failed, error.message()});
    switch (error.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return pause();
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
    case EOPNOTSUPP:
    case EFAULT:
      return report({ListenerState::Kind::failed, error.message()});
    // For example, ECONNABORTED means one peer left before it was accepted, so the next accept is
    // armed at once.
    default:
      return acceptNext();
    }
  }

  void pause() {
    // Counts a run of failures once: three EMFILE errors in a row add 1, and the next successful
    // accept rearms the count.
    if (!pausedSinceLastAccept)
      networkCounters().acceptPauses.fetch_add(1, std::memory_order_relaxed);
    pausedSinceLastAccept = true;
    std::weak_ptr<Impl> weak = weak_from_this();
    resumeTimer = timers.postAfter(tlsAcceptPause, [weak] {
      // The timer fires on another executor, so accepting resumes through the strand, where the
      // cancelled flag can be read without a lock.
      if (auto self = weak.lock())
        asio::post(self->acceptor.get_executor(), [self] {
          if (!self->cancelled)
            self->acceptNext();
        });
    });
  }

  void cancel() {
    if (cancelled)
      return;
    // Set before the close, so that accept, timer and registration callbacks already queued on the
    // strand find it and do nothing.
    cancelled = true;
    resumeTimer.cancel();
    std::error_code ignored;
    acceptor.close(ignored);
    publication.reset();
    if (started)
      report({ListenerState::Kind::cancelled, {}});
  }

  void report(const ListenerState &state) {
    if (stateHandler)
      stateHandler(state);
  }

  asio::io_context &io;
  asio::ip::tcp::acceptor acceptor;
  std::shared_ptr<TlsContext> tls;
  core::Executor &timers;
  std::uint16_t port = 0;
  ServiceDescription service;
  ServiceAdvertiser *advertiser = nullptr;
  std::unique_ptr<ServicePublication> publication;
  StateHandler stateHandler;
  NewConnectionHandler newConnectionHandler;
  RegistrationHandler registrationHandler;
  bool started = false;
  bool cancelled = false;
  bool pausedSinceLastAccept = false;
  core::TimerHandle resumeTimer;
};

std::string_view describe(TlsListenerFailure failure) {
  switch (failure) {
  case TlsListenerFailure::parametersRefused:
    return "The TLS parameters are refused";
  case TlsListenerFailure::addressInvalid:
    return "The listening address is invalid";
  case TlsListenerFailure::listenFailed:
    return "The listener could not listen";
  }
  return "The listener could not be made";
}

core::Expected<std::unique_ptr<TlsListener>, TlsListenerError>
TlsListener::make(asio::io_context &context, const TlsParameters &parameters, const std::string &bindAddress,
                  core::Executor &timers) {
  std::error_code error;
  (void)asio::ip::make_address(bindAddress, error);
  if (error)
    return core::fail(TlsListenerFailure::addressInvalid, bindAddress);
  auto socket = ListeningSocket::open({bindAddress, 0}, parameters.allowLocalEndpointReuse);
  if (!socket)
    return core::Unexpected(std::move(socket).error());
  // The listener's duplicate keeps the socket once this one goes.
  return make(context, parameters, *socket, timers);
}

core::Expected<std::unique_ptr<TlsListener>, TlsListenerError>
TlsListener::make(asio::io_context &context, const TlsParameters &parameters, const ListeningSocket &socket,
                  core::Executor &timers) {
  auto tls = makeTlsContext(parameters, TlsRole::server);
  if (!tls)
    return core::fail(TlsListenerFailure::parametersRefused, tls.error().message());
  // The duplicate refers to the same listening socket, so closing the acceptor leaves the caller's
  // descriptor listening. Close-on-exec keeps it out of programs the process launches.
  const int duplicate = ::fcntl(socket.descriptor(), F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0)
    return core::fail(TlsListenerFailure::listenFailed,
                      describe(socket.endpoint()) + ": " + core::systemErrorText(errno));
  auto impl = std::make_shared<Impl>(context, *tls, timers);
  const bool version6 = socket.endpoint().address.find(':') != std::string::npos;
  std::error_code error;
  impl->acceptor.assign(version6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), duplicate, error);
  if (error) {
    ::close(duplicate);
    return core::fail(TlsListenerFailure::listenFailed, error.message());
  }
  // Written before the listener is returned and not changed afterwards, so port() can read it
  // without the strand.
  impl->port = socket.endpoint().port;
  return std::unique_ptr<TlsListener>(new TlsListener(std::move(impl)));
}

TlsListener::TlsListener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Only posts the cancel, so handlers can still run after the destructor returns, including the
// final cancelled report. Whatever they capture must allow for that.
TlsListener::~TlsListener() { cancel(); }

void TlsListener::setService(ServiceDescription service, ServiceAdvertiser &advertiser) {
  // The setters write straight to Impl without the strand; posting start() afterwards is what
  // makes their values visible there.
  impl_->service = std::move(service);
  impl_->advertiser = &advertiser;
}
void TlsListener::setStateHandler(StateHandler handler) { impl_->stateHandler = std::move(handler); }
void TlsListener::setNewConnectionHandler(NewConnectionHandler handler) {
  impl_->newConnectionHandler = std::move(handler);
}
void TlsListener::setRegistrationHandler(RegistrationHandler handler) {
  impl_->registrationHandler = std::move(handler);
}

void TlsListener::start() {
  asio::post(impl_->acceptor.get_executor(), [impl = impl_] { impl->start(); });
}

void TlsListener::cancel() {
  asio::post(impl_->acceptor.get_executor(), [impl = impl_] { impl->cancel(); });
}

std::uint16_t TlsListener::port() const { return impl_->port; }

} // namespace vesk::platform
