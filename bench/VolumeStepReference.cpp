// vesk-volume-step-reference: the references of the volume step benchmark
// (VolumeStepLatencyBenchmarks.cpp), a process of their own as the host is,
// pinned as it is. It takes one TLS-PSK connection (TLS 1.2, the link's
// suite) from the benchmark's controller and, for each action's frame that
// comes, does the bare volume step a libpulse client does: the frame read
// with SSL_read, the sink read, its volume written stepped from that
// reading (up for a turn of +1, down for -1), the server's answer awaited,
// on libpulse's threaded main loop. Other frames (the controller tool's
// hello) are read and take no step. Given a file, it then sends that
// file's bytes back over the connection, as the host sends the state and
// the action's result after its step: the bare step with the link's bytes.
//
//   vesk-volume-step-reference SERVER SINK IDENTITY KEY-HEX [BYTES-FILE]
//
// It prints "Listening on port N" once it listens on loopback, and ends
// when the connection does.
//
// With "subscribe" it is the benchmark's subscriber in a process of its
// own instead: a libpulse client on the threaded main loop, subscribed to
// the sinks, that prints "Subscribed" once it is, then "change NS" for each
// sink change the server tells of, NS the CLOCK_MONOTONIC nanoseconds at
// which libpulse handed it over (the clock of the benchmark's own
// subscriber); it ends with its standard input or a signal.
//
//   vesk-volume-step-reference subscribe SERVER

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/operation.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>
#include <pulse/volume.h>

#include "bench/PulseContextReady.h"

namespace {

// The host's step: 5% of the server's 100% (platform::soundKeyVolumeStep).
constexpr double volumeStep = 0.05;

std::string identity;
std::vector<unsigned char> key;

unsigned int serverKey(SSL *, const char *named, unsigned char *psk, unsigned int maximum) {
  if (!named || identity != named || key.size() > maximum)
    return 0;
  std::memcpy(psk, key.data(), key.size());
  return static_cast<unsigned int>(key.size());
}

bool fromHex(const std::string &text, std::vector<unsigned char> &out) {
  if (text.size() % 2 != 0)
    return false;
  for (std::size_t at = 0; at < text.size(); at += 2) {
    unsigned value = 0;
    if (std::sscanf(text.c_str() + at, "%2x", &value) != 1)
      return false;
    out.push_back(static_cast<unsigned char>(value));
  }
  return true;
}

// libpulse's threaded main loop, the caller taking its lock to ask and
// waiting on it for the answer, as libpulse documents.
class Step {
public:
  bool open(const char *server, const char *sink) {
    sink_ = sink;
    loop_ = pa_threaded_mainloop_new();
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "volume step reference");
    pa_context_set_state_callback(
        context_, [](pa_context *, void *data) { pa_threaded_mainloop_signal(static_cast<Step *>(data)->loop_, 0); },
        this);
    if (pa_context_connect(context_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return false;
    pa_threaded_mainloop_lock(loop_);
    if (pa_threaded_mainloop_start(loop_) < 0) {
      pa_threaded_mainloop_unlock(loop_);
      return false;
    }
    const bool ready = vesk::bench::waitForContextReady(loop_, context_);
    pa_threaded_mainloop_unlock(loop_);
    return ready;
  }

  ~Step() {
    if (!loop_)
      return;
    pa_threaded_mainloop_stop(loop_);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    pa_threaded_mainloop_free(loop_);
  }

  // Reads the sink, writes its volume moved by `delta` from that reading,
  // and waits for the server's answer.
  bool take(double delta) {
    delta_ = delta;
    done_ = false;
    taken_ = false;
    pa_threaded_mainloop_lock(loop_);
    auto *reading = pa_context_get_sink_info_by_name(
        context_, sink_.c_str(),
        [](pa_context *context, const pa_sink_info *info, int last, void *data) {
          auto *self = static_cast<Step *>(data);
          if (!info) {
            if (last < 0) {
              self->done_ = true;
              pa_threaded_mainloop_signal(self->loop_, 0);
            }
            return;
          }
          pa_cvolume volume = info->volume;
          const double level =
              std::clamp(std::min(static_cast<double>(pa_cvolume_max(&info->volume)) / PA_VOLUME_NORM, 1.0) +
                             self->delta_,
                         0.0, 1.0);
          pa_cvolume_scale(&volume, static_cast<pa_volume_t>(std::lround(level * PA_VOLUME_NORM)));
          pa_operation_unref(pa_context_set_sink_volume_by_index(
              context, info->index, &volume,
              [](pa_context *, int succeeded, void *answered) {
                auto *step = static_cast<Step *>(answered);
                step->taken_ = succeeded != 0;
                step->done_ = true;
                pa_threaded_mainloop_signal(step->loop_, 0);
              },
              self));
        },
        this);
    if (reading)
      pa_operation_unref(reading);
    while (reading && !done_)
      pa_threaded_mainloop_wait(loop_);
    pa_threaded_mainloop_unlock(loop_);
    return reading && taken_;
  }

private:
  pa_threaded_mainloop *loop_ = nullptr;
  pa_context *context_ = nullptr;
  std::string sink_;
  // Under the main loop's lock.
  double delta_ = 0;
  bool done_ = false;
  bool taken_ = false;
};

bool readWhole(SSL *ssl, unsigned char *into, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const int got = SSL_read(ssl, into + done, static_cast<int>(std::min<std::size_t>(size - done, 1 << 30)));
    if (got <= 0)
      return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// The subscriber: each sink change told, with when libpulse handed it over.
int subscribe(const char *server) {
  pa_threaded_mainloop *loop = pa_threaded_mainloop_new();
  pa_context *context = pa_context_new(pa_threaded_mainloop_get_api(loop), "volume step subscriber");
  pa_context_set_state_callback(
      context,
      [](pa_context *, void *data) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop *>(data), 0); },
      loop);
  pa_context_set_subscribe_callback(
      context,
      [](pa_context *, pa_subscription_event_type_t type, std::uint32_t, void *) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK ||
            (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_CHANGE)
          return;
        std::printf("change %lld\n", static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec);
        std::fflush(stdout);
      },
      nullptr);
  if (pa_context_connect(context, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return 1;
  pa_threaded_mainloop_lock(loop);
  if (pa_threaded_mainloop_start(loop) < 0) {
    pa_threaded_mainloop_unlock(loop);
    return 1;
  }
  const bool ready = vesk::bench::waitForContextReady(loop, context);
  bool subscribed = false;
  // The loop, and the subscription's answer: 1 taken, -1 refused.
  std::pair<pa_threaded_mainloop *, int> subscribedState{loop, 0};
  if (ready) {
    // Said once the server has taken the subscription, so that no change
    // the benchmark makes after the line goes untold.
    pa_operation *asked = pa_context_subscribe(
        context, PA_SUBSCRIPTION_MASK_SINK,
        [](pa_context *, int succeeded, void *data) {
          auto *done = static_cast<std::pair<pa_threaded_mainloop *, int> *>(data);
          done->second = succeeded ? 1 : -1;
          pa_threaded_mainloop_signal(done->first, 0);
        },
        &subscribedState);
    while (asked && subscribedState.second == 0 && PA_CONTEXT_IS_GOOD(pa_context_get_state(context)))
      pa_threaded_mainloop_wait(loop);
    if (asked)
      pa_operation_unref(asked);
    subscribed = subscribedState.second > 0;
  }
  pa_threaded_mainloop_unlock(loop);
  if (subscribed) {
    std::printf("Subscribed\n");
    std::fflush(stdout);
    char ignored[256];
    while (std::fread(ignored, 1, sizeof ignored, stdin) > 0) {
    }
  }
  pa_threaded_mainloop_stop(loop);
  pa_context_disconnect(context);
  pa_context_unref(context);
  pa_threaded_mainloop_free(loop);
  return subscribed ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
  if (argc == 3 && std::string(argv[1]) == "subscribe")
    return subscribe(argv[2]);
  if (argc < 5 || !fromHex(argv[4], key)) {
    std::fprintf(stderr, "usage: %s SERVER SINK IDENTITY KEY-HEX [BYTES-FILE]\n       %s subscribe SERVER\n", argv[0],
                 argv[0]);
    return 2;
  }
  identity = argv[3];
  std::vector<unsigned char> reply;
  if (argc > 5) {
    std::ifstream file(argv[5], std::ios::binary);
    reply.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    if (reply.empty()) {
      std::fprintf(stderr, "%s: nothing to send\n", argv[5]);
      return 2;
    }
  }
  Step step;
  if (!step.open(argv[1], argv[2])) {
    std::fprintf(stderr, "the sound server %s did not answer\n", argv[1]);
    return 1;
  }

  SSL_CTX *context = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(context, "PSK-AES128-GCM-SHA256");
  SSL_CTX_set_psk_server_callback(context, serverKey);

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
    std::perror("listen");
    return 1;
  }
  std::printf("Listening on port %u\n", static_cast<unsigned>(ntohs(address.sin_port)));
  std::fflush(stdout);
  const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  if (connection < 0) {
    std::perror("accept");
    return 1;
  }
  // As the link: no delay, so that a frame goes out when written.
  const int on = 1;
  ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  SSL *ssl = SSL_new(context);
  SSL_set_fd(ssl, connection);
  if (SSL_accept(ssl) != 1) {
    std::fprintf(stderr, "the handshake failed\n");
    return 1;
  }
  std::vector<unsigned char> frame;
  for (;;) {
    unsigned char header[4];
    if (!readWhole(ssl, header, sizeof header))
      break;
    const std::size_t size = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                             (std::size_t{header[2]} << 8) | std::size_t{header[3]};
    frame.resize(size);
    if (!readWhole(ssl, frame.data(), size))
      break;
    const std::string_view text(reinterpret_cast<const char *>(frame.data()), frame.size());
    if (text.find(R"("type":"clientAction")") == std::string_view::npos)
      continue;
    // A turn down says so; anything else is a turn up.
    const double delta = text.find("\"delta\":-") != std::string_view::npos ? -volumeStep : volumeStep;
    if (!step.take(delta)) {
      std::fprintf(stderr, "the sound server refused the step\n");
      return 1;
    }
    if (!reply.empty() && SSL_write(ssl, reply.data(), static_cast<int>(reply.size())) != static_cast<int>(reply.size()))
      break;
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ::close(connection);
  SSL_CTX_free(context);
  return 0;
}
