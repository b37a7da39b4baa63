// vesk-nimbo-controller: a controller on the command line, for trying a host
// and for end-to-end tests. "--help" explains every command and payload
// with examples (ToolHelp.cpp).
//
//   vesk-nimbo-controller pair HOST PORT CODE DEVICE-ID [DEVICE-NAME]
//   vesk-nimbo-controller connect [HOST PORT] DEVICE-ID
//   vesk-nimbo-controller hosts
//   vesk-nimbo-controller forget HOST-ID
//
// "pair" and "connect" read payloads from standard input, one JSON object
// per line ({"type":"ping","body":"<UUID>"}), send each in an envelope, and
// print every envelope that comes back as one JSON line. Pairing sends the
// pairing request first and, once the host accepts it, keeps the device's
// key in the credential store (--store FOLDER, else this user's own folder),
// from where "connect" takes it, and the host in the paired-host registry
// of "controller.json" beside the keys, as the active one. "connect" says
// hello first, as a controller does, under the name the device paired
// with; lines typed before the connection is ready wait for it, and with
// "pair" for the pairing's result, since the host answers only a paired
// device's actions; lines piped in faster than the host reads them wait in
// the pipe, the tool reading on as its connection takes them. What comes
// back goes at the pace the tool's own output is taken: a few dozen
// envelopes wait to be printed at most, and past them the tool reads no
// more from the host (ToolOutput.h). The tool
// remembers where it last reached each host; "connect" without an address
// goes there, and when the active host is not found where it was, looks it
// up by DNS-SD by its id. "hosts" prints the registry as one JSON line, with
// those addresses; "forget" removes a host from it and prints what remains.
// A wrong or expired pairing code, a pairing the host refused, a key the
// host did not accept, and the host going away are each said in a line of
// their own. A key refused within a few seconds of this tool's own pairing
// with that host is tried once more a second later first: the host takes a
// new device's key only as its listener starts again, half a second after
// the pairing.
//
// The preferences kept in "controller.json" too give the client joystick
// mode, which --joystick-mode commands|pointer|scroll stores. While
// connected, standard input also takes "touch DX DY" (a touch at that
// displacement in points from the centre of the joystick knob of the client
// --client ID, default "codex", of radius --radius R, default 60) and
// "lift", shaped as a controller shapes them; each shaped send is printed on
// standard error with its message id.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

#include "controller/tool/ControllerToolStore.h"
#include "controller/tool/ToolHelp.h"
#include "controller/tool/ToolHostLookup.h"
#include "controller/tool/ToolJoystick.h"
#include "controller/tool/ToolOutput.h"
#include "core/EventLoop.h"
#include "core/JsonCoding.h"
#include "core/Timer.h"
#include "link/ControllerClient.h"
#include "platform/secrets/FileKeychain.h"
#include "wire/ControllerFrameCodec.h"
#include "wire/ControllerPairingPolicy.h"
#include "wire/ControllerProtocolVersion.h"
#include "platform/paths/Paths.h"

namespace {

using namespace vesk;

constexpr std::string_view storeService = "com.tarnel.vesknimbo.controller";

int usage() {
  std::fputs("usage: vesk-nimbo-controller [OPTIONS] pair HOST PORT CODE DEVICE-ID [DEVICE-NAME]\n"
             "       vesk-nimbo-controller [OPTIONS] connect [HOST PORT] DEVICE-ID\n"
             "       vesk-nimbo-controller [OPTIONS] hosts\n"
             "       vesk-nimbo-controller [OPTIONS] forget HOST-ID\n"
             "options: --store FOLDER, --joystick-mode commands|pointer|scroll, --client ID, --radius R\n"
             "vesk-nimbo-controller --help explains each command and payload with examples.\n",
             stderr);
  return 2;
}

struct Options {
  std::filesystem::path store = platform::applicationSupportDirectory() / "VESK Nimbo Controller" / "Credentials";
  std::optional<controller::ClientJoystickMode> joystickMode;
  domain::ClientID client = domain::ClientID::codex();
  double radius = 60;
};

// The leading options; false on one that does not read.
bool takeOptions(std::vector<std::string> &arguments, Options &options) {
  while (arguments.size() >= 2 && arguments[0].starts_with("--")) {
    const std::string &name = arguments[0];
    const std::string &value = arguments[1];
    if (name == "--store") {
      options.store = value;
    } else if (name == "--joystick-mode") {
      options.joystickMode = core::enumFromName<controller::ClientJoystickMode>(value);
      if (!options.joystickMode)
        return false;
    } else if (name == "--client") {
      options.client = domain::ClientID(value);
    } else if (name == "--radius") {
      char *end = nullptr;
      options.radius = std::strtod(value.c_str(), &end);
      if (value.empty() || *end != '\0' || !(options.radius > 0) || !std::isfinite(options.radius))
        return false;
    } else {
      return false;
    }
    arguments.erase(arguments.begin(), arguments.begin() + 2);
  }
  return true;
}

// The stored preferences, with the joystick mode of the command line stored
// first. Preferences that do not decode are reported and left as they are;
// the defaults serve instead.
controller::ControllerPreferences loadPreferences(const Options &options) {
  controller::ControllerToolStore store(options.store);
  auto preferences = store.preferences();
  if (!preferences) {
    std::fprintf(stderr, "the preferences in %s do not decode, and are left as they are: %s\n", store.path().c_str(),
                 preferences.error().message().c_str());
    auto defaults = controller::ControllerPreferences::defaultPreferences();
    if (options.joystickMode)
      defaults.clientJoystickMode = *options.joystickMode;
    return defaults;
  }
  if (options.joystickMode) {
    preferences->clientJoystickMode = *options.joystickMode;
    if (auto failure = store.savePreferences(*preferences))
      std::fprintf(stderr, "the preferences could not be kept: %s\n", failure->c_str());
  }
  return *preferences;
}

// "touch DX DY" or "lift": what the joystick sends for it; none for any
// other line.
std::optional<std::vector<wire::ControllerWirePayload>> shapedLine(controller::ToolJoystick &joystick,
                                                                   const std::string &line) {
  if (line == "lift")
    return joystick.lift();
  if (!line.starts_with("touch "))
    return std::nullopt;
  const char *start = line.c_str() + 6;
  char *end = nullptr;
  double dx = std::strtod(start, &end);
  if (end == start)
    return std::nullopt;
  start = end;
  double dy = std::strtod(start, &end);
  if (end == start || *end != '\0')
    return std::nullopt;
  return joystick.touch(dx, dy);
}

void reportUnreadableRegistry(const controller::ControllerToolStore &store, const json::CodingError &error) {
  std::fprintf(stderr, "the paired hosts in %s do not decode, and are left as they are: %s\n",
               store.path().c_str(), error.message().c_str());
}

// The registry as one JSON line, each paired host with the address and port
// it was last reached at ("lastAddress", "lastPort") when the tool knows them.
bool printRegistry(const controller::HostRegistry &registry, const controller::ToolMemory &memory) {
  auto value = json::toValue(registry);
  if (!value)
    return false;
  for (auto &host : (*value)["pairedHosts"]) {
    if (!host.is_object() || !host.contains("id") || !host["id"].is_string())
      continue;
    auto endpoint = memory.lastEndpoints.find(host["id"].get<std::string>());
    if (endpoint == memory.lastEndpoints.end())
      continue;
    host["lastAddress"] = endpoint->second.address;
    host["lastPort"] = endpoint->second.port;
  }
  auto text = json::serialize(*value, json::Style::plain);
  if (!text)
    return false;
  std::printf("%s\n", text->c_str());
  return true;
}

// "hosts" and "forget": the registry alone, no connection.
int runRegistryCommand(const std::filesystem::path &folder, const std::vector<std::string> &arguments) {
  controller::ControllerToolStore store(folder);
  auto registry = store.hostRegistry();
  if (!registry) {
    reportUnreadableRegistry(store, registry.error());
    return 1;
  }
  if (arguments[0] == "forget") {
    registry->remove(arguments[1]);
    registry->normalized();
    if (auto failure = store.saveHostRegistry(*registry)) {
      std::fprintf(stderr, "the paired hosts could not be kept: %s\n", failure->c_str());
      return 1;
    }
  }
  return printRegistry(*registry, store.memory()) ? 0 : 1;
}

// An accepted pairing: the host joins the registry as the active one.
void rememberPairedHost(const std::filesystem::path &folder, const domain::PairingResult &result) {
  controller::ControllerToolStore store(folder);
  auto registry = store.hostRegistry();
  if (!registry) {
    reportUnreadableRegistry(store, registry.error());
    return;
  }
  registry->upsert({result.helperID, result.helperName});
  registry->select(result.helperID);
  registry->normalized();
  if (auto failure = store.saveHostRegistry(*registry))
    std::fprintf(stderr, "paired, but the host could not be kept: %s\n", failure->c_str());
}

// Where a host was reached, and under which name a device paired: kept
// when it changed. A document whose paired hosts do not decode is left as
// it is, this too.
void rememberEndpoint(const std::filesystem::path &folder, const std::string &hostID,
                      const controller::ToolHostEndpoint &endpoint) {
  controller::ControllerToolStore store(folder);
  if (!store.hostRegistry())
    return;
  auto memory = store.memory();
  if (auto known = memory.lastEndpoints.find(hostID); known != memory.lastEndpoints.end() && known->second == endpoint)
    return;
  memory.lastEndpoints[hostID] = endpoint;
  if (auto failure = store.saveMemory(memory))
    std::fprintf(stderr, "the host's address could not be kept: %s\n", failure->c_str());
}

// The name a device paired under, and with which host and when, for a
// "connect" moments later.
void rememberPairing(const std::filesystem::path &folder, const std::string &deviceID, const std::string &name,
                     const std::string &hostID) {
  controller::ControllerToolStore store(folder);
  if (!store.hostRegistry())
    return;
  auto memory = store.memory();
  memory.deviceNames[deviceID] = name;
  memory.pairings[deviceID] = {hostID, core::Date(std::chrono::system_clock::now())};
  if (auto failure = store.saveMemory(memory))
    std::fprintf(stderr, "the device's name could not be kept: %s\n", failure->c_str());
}

std::optional<std::uint16_t> parsePort(const std::string &text) {
  char *end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < 1 || value > 65535)
    return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

constexpr std::string_view defaultDeviceName = "vesk-nimbo-controller";
// The handshake cannot tell a wrong code from one that expired or that
// five wrong tries closed, and the tool cannot see whether the host has a
// window: both ways to a new code are said.
std::string codeNotAccepted() {
  using Policy = wire::ControllerPairingPolicy;
  return "the pairing code was not accepted: it is wrong, it expired (a code lasts " +
         std::to_string(static_cast<long long>(Policy::codeLifetime.count()) / 60) +
         " minutes), or pairing closed after " + std::to_string(Policy::maximumFailedAttempts) +
         " wrong codes; get a new code with \"Generate new code\" in the host's window, or, where the host has no "
         "window, by starting vesk-nimbo-host again, which makes the running host print one";
}
// How long "connect" looks for a host on DNS-SD before it gives up.
constexpr std::chrono::seconds lookupLimit{5};
// How long the answers to what was sent are awaited once standard input has
// ended: longer than the host's own bounds on an action (an adapter's
// request, 10 s).
constexpr std::chrono::seconds answersAfterInputLimit{15};

// The lines read from standard input and not yet sent. The reading thread
// stops at `limit` of them, or once they hold `byteLimit` (one line larger
// than that passes alone), until the session has sent some: a script that
// pipes thousands of lines at once then goes at the pace the host reads
// them, instead of piling them up in the tool until its connection takes
// the host for one that does not read.
class InputWindow {
public:
  static constexpr std::size_t limit = 64;
  static constexpr std::size_t byteLimit = wire::ControllerFrameCodec::maximumFrameLength;

  // On the reading thread, before a line of `bytes` is handed on.
  void take(std::size_t bytes) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return outstanding_ == 0 || (outstanding_ < limit && bytes_ + bytes <= byteLimit); });
    ++outstanding_;
    bytes_ += bytes;
  }
  // On the loop, once the line taken with `bytes` is sent (or could not be).
  void give(std::size_t bytes) {
    {
      std::lock_guard lock(mutex_);
      --outstanding_;
      bytes_ -= bytes;
    }
    room_.notify_one();
  }

private:
  std::mutex mutex_;
  std::condition_variable room_;
  std::size_t outstanding_ = 0;
  std::size_t bytes_ = 0;
};

// Standard input cut into lines, within a bound: a line longer than one
// frame can carry could never be sent, so it is dropped as soon as it
// passes that, said on standard error with its length once it ends, and
// the lines after it are read as before. A line is kept in the blocks it
// came in (each reserved once, never grown and copied as it comes) and
// joined once when it ends, so that reading one costs no more than its
// size, and one longer than the bound no more than the bound.
class InputLines {
public:
  static constexpr std::size_t maximumLineBytes = wire::ControllerFrameCodec::maximumFrameLength;

  explicit InputLines(std::function<void(std::string)> line) : line_(std::move(line)) {}

  // What was read next.
  void add(std::string_view bytes) {
    for (std::size_t end; (end = bytes.find('\n')) != std::string_view::npos;) {
      // A whole line in one read, the usual case, goes as it is.
      if (length_ == 0)
        line_(std::string(bytes.substr(0, end)));
      else {
        keep(bytes.substr(0, end));
        finishLine();
      }
      bytes.remove_prefix(end + 1);
    }
    keep(bytes);
  }

  // Standard input ended: a last line without its newline counts too.
  void end() { finishLine(); }

private:
  static constexpr std::size_t pieceBytes = 1024 * 1024;

  void keep(std::string_view bytes) {
    length_ += bytes.size();
    if (dropping_)
      return;
    if (length_ > maximumLineBytes) {
      dropping_ = true;
      pieces_ = {};
      return;
    }
    while (!bytes.empty()) {
      if (pieces_.empty() || pieces_.back().size() == pieces_.back().capacity()) {
        pieces_.emplace_back();
        pieces_.back().reserve(std::min(std::max(bytes.size(), std::size_t{4096}), pieceBytes));
      }
      auto &piece = pieces_.back();
      const std::size_t taken = std::min(bytes.size(), piece.capacity() - piece.size());
      piece.append(bytes.substr(0, taken));
      bytes.remove_prefix(taken);
    }
  }

  void finishLine() {
    if (dropping_) {
      std::fprintf(stderr,
                   "an input line of %zu bytes was dropped: it is longer than the %zu bytes (40 MiB) a frame carries\n",
                   length_, maximumLineBytes);
    } else if (length_ != 0) {
      std::string line;
      line.reserve(length_);
      for (const auto &piece : pieces_)
        line += piece;
      // The pieces go before the line is handed on, which may wait.
      pieces_ = {};
      line_(std::move(line));
    }
    pieces_ = {};
    length_ = 0;
    dropping_ = false;
  }

  std::function<void(std::string)> line_;
  std::vector<std::string> pieces_;
  std::size_t length_ = 0;
  bool dropping_ = false;
};

// How long after this tool's own pairing with a host a key it refused is
// tried again, and how long after the refusal: the host takes a new
// device's key only as its listener starts again, half a second after the
// pairing.
constexpr std::chrono::seconds freshPairingWindow{5};
constexpr std::chrono::seconds freshPairingRetryDelay{1};

// What the command line asked to connect for.
struct Plan {
  std::optional<link::ControllerPairingAttempt> pairing;
  std::string deviceID;
  std::string deviceName;
  platform::PreSharedKey credential;
  // Where to go first; none when only DNS-SD can say.
  std::optional<controller::ToolHostEndpoint> endpoint;
  // The host expected there, looked up by DNS-SD when it is not found.
  std::optional<std::string> hostID;
  // Until when a refusal of the key is tried once more: set when this tool
  // paired the device with the host at `endpoint` moments ago.
  std::optional<core::Date> freshPairingUntil;
};

// One connection to the host after another: the first, and the one made
// after the host was found again by DNS-SD. Lives on the loop.
class Session {
public:
  Session(core::EventLoop &loop, core::SerialQueue &network, Plan plan, std::filesystem::path store,
          controller::ToolJoystick &joystick, InputWindow &window, controller::ToolOutputWindow &output)
      : loop_(loop), network_(network), plan_(std::move(plan)), store_(std::move(store)), joystick_(joystick),
        window_(window), output_(output) {}

  void begin() {
    if (plan_.endpoint)
      connect(*plan_.endpoint);
    else
      lookUp("no address is known for the host");
  }

  // A line of standard input; held until the connection is ready, so that
  // the hello (or the pairing request) goes first, and while the
  // connection has more to send than the network holds, so that lines go
  // at the pace the host reads them.
  void input(std::string line) {
    held_.push_back(std::move(line));
    if (ready_)
      sendHeld();
  }

  // Standard input ended: the tool ends once everything read is sent and
  // the host has answered what takes an answer by its request (an action's
  // result, a pong), or after answersAfterInputLimit.
  void inputEnded() {
    inputEnded_ = true;
    endTimer_.arm(std::chrono::duration_cast<core::Nanoseconds>(answersAfterInputLimit), [this] {
      finish(status_, "standard input ended; " + std::to_string(awaited_.size()) + " answer" +
                          (awaited_.size() == 1 ? "" : "s") + " did not come within " +
                          std::to_string(answersAfterInputLimit.count()) + " s");
    });
    endIfAnswered();
  }

  void end() {
    output_.close();
    if (client_)
      client_->cancel();
  }

  int status() const { return status_; }

private:
  void connect(const controller::ToolHostEndpoint &endpoint) {
    if (client_)
      client_->cancel();
    endpoint_ = endpoint;
    wasTried_ = true;
    const std::uint64_t generation = ++generation_;
    roomAsked_ = false;
    client_ = std::make_unique<link::ControllerClient>(network_.context(), loop_, endpoint.address, endpoint.port,
                                                       plan_.credential);
    client_->connection().setOnStateChange([this, generation](const link::ControllerWireState &state) {
      loop_.post([this, generation, state] {
        if (generation == generation_)
          changed(state);
      });
    });
    // On the connection's thread: the text is made there, and the thread
    // waits while the output window is full, so that nothing more is read
    // from the host until what was read is printed.
    client_->connection().setOnEnvelope([this, generation](const wire::ControllerWireEnvelope &envelope) {
      auto text = json::encode(envelope, json::Style::plain);
      const std::size_t bytes = text ? text->size() : 0;
      if (!output_.take(bytes))
        return;
      loop_.post([this, generation, envelope, text = std::move(text), bytes] {
        if (generation == generation_)
          received(envelope, text ? &*text : nullptr);
        output_.give(bytes);
      });
    });
    client_->connection().setOnDiagnostic([](const std::string &) {});
    client_->start();
  }

  void changed(const link::ControllerWireState &state) {
    using Kind = link::ControllerWireState::Kind;
    switch (state.kind) {
    case Kind::ready:
      becameReady();
      return;
    case Kind::failed:
    case Kind::waiting:
      if (wasReady_)
        return finish(1, "the host went away: " + state.text);
      return failedToConnect(state.text);
    case Kind::cancelled:
      if (wasReady_)
        return finish(status_, "the host closed the connection");
      return finish(status_, {});
    case Kind::setup:
      return;
    }
  }

  void becameReady() {
    // The credential's identity ("pair", "device:<id>") is the TLS layer's
    // tag, not a name a user gave.
    if (plan_.pairing)
      std::fprintf(stderr, "pairing with %s port %u\n", endpoint_.address.c_str(),
                   static_cast<unsigned>(endpoint_.port));
    else
      std::fprintf(stderr, "connected as %s to %s port %u\n", plan_.deviceID.c_str(), endpoint_.address.c_str(),
                   static_cast<unsigned>(endpoint_.port));
    wasReady_ = true;
    if (plan_.pairing) {
      // The host answers only a paired device's actions: what was typed
      // waits for the pairing's result (sendHeld).
      client_->send(wire::ControllerWirePayload::PairingRequest{plan_.pairing->request});
      return;
    }
    // What a controller says first: who it is and which protocol it speaks.
    domain::DeviceHello hello;
    hello.deviceID = plan_.deviceID;
    hello.deviceName = plan_.deviceName;
    hello.protocolSupport = wire::ControllerProtocolVersion::supported;
    client_->send(wire::ControllerWirePayload::Hello{std::move(hello)});
    sendHeld();
  }

  // From now on each line goes as it is read; those read before go now,
  // in their order, as long as the connection takes them without making
  // them wait; the rest go once it has room again.
  void sendHeld() {
    ready_ = true;
    auto &connection = client_->connection();
    while (!held_.empty() && !connection.sendQueueFull()) {
      std::string line = std::move(held_.front());
      held_.pop_front();
      sendLine(line);
      window_.give(line.size());
    }
    if (held_.empty() || roomAsked_)
      return;
    roomAsked_ = true;
    connection.whenSendRoom([this, generation = generation_] {
      loop_.post([this, generation] {
        if (generation != generation_)
          return;
        roomAsked_ = false;
        sendHeld();
        endIfAnswered();
      });
    });
  }

  void failedToConnect(const std::string &text) {
    // A pre-shared key the host does not share fails the handshake: for a
    // pairing the key comes from the code.
    if (text.starts_with("TLS handshake")) {
      if (plan_.pairing)
        return finish(1, codeNotAccepted());
      if (plan_.freshPairingUntil && std::chrono::system_clock::now() < *plan_.freshPairingUntil) {
        plan_.freshPairingUntil.reset();
        std::fprintf(stderr,
                     "the host did not take the key of %s yet (it takes a new device's key half a second after "
                     "the pairing); trying once more in %lld s\n",
                     plan_.deviceID.c_str(), static_cast<long long>(freshPairingRetryDelay.count()));
        retryTimer_.arm(std::chrono::duration_cast<core::Nanoseconds>(freshPairingRetryDelay),
                        [this, endpoint = endpoint_] { connect(endpoint); });
        return;
      }
      // The handshake cannot tell a device the host forgot from one whose
      // key it cannot read yet (its keyring locked).
      return finish(1, "the host did not accept the key of " + plan_.deviceID +
                           ": it does not know this device, or cannot read its key yet (its keyring may be "
                           "locked); pair again only if the host no longer lists it");
    }
    if (plan_.pairing || lookedUp_ || !plan_.hostID)
      return finish(1, "connection failed: " + text);
    lookUp("the host is not at " + endpoint_.address + " port " + std::to_string(endpoint_.port) + " (" + text + ")");
  }

  // DNS-SD blocks for a while: it runs on a thread of its own, and its
  // answer comes back to the loop.
  void lookUp(const std::string &why) {
    lookedUp_ = true;
    if (!plan_.hostID)
      return finish(1, why + ", and no host is active to look for; give HOST PORT");
    std::fprintf(stderr, "%s; looking for it by DNS-SD\n", why.c_str());
    std::optional<controller::ToolHostEndpoint> tried;
    if (wasTried_)
      tried = endpoint_;
    std::thread([this, hostID = *plan_.hostID, tried, why] {
      auto found = controller::findHostByDNSSD(hostID, tried, lookupLimit);
      loop_.post([this, found = std::move(found), why, tried] {
        // A host started again listens on a port the system chose anew,
        // unless it was told one: where DNS-SD cannot say where it went,
        // that is what finds it the next time.
        if (!found)
          return finish(1, why + "; " + found.error() +
                               (tried ? "; a host started with --bind ADDRESS:PORT keeps its port across restarts, "
                                        "where connect finds it without DNS-SD"
                                      : ""));
        std::fprintf(stderr, "found the host by DNS-SD at %s port %u\n", found->address.c_str(),
                     static_cast<unsigned>(found->port));
        connect(*found);
      });
    }).detach();
  }

  // `text`: the envelope as printed; none where it does not encode.
  void received(const wire::ControllerWireEnvelope &envelope, const std::string *text) {
    // What a pairing keeps is kept before its result is printed, so that
    // whoever reads the result finds the key and the host stored.
    const auto *result = envelope.payload.get<wire::ControllerWirePayload::PairingResult>();
    bool refused = false;
    if (plan_.pairing && result) {
      if (result->body.accepted)
        keepPairing(result->body);
      else
        refused = true;
    }
    if (const auto *hello = envelope.payload.get<wire::ControllerWirePayload::Hello>(); hello && !plan_.pairing)
      rememberEndpoint(store_, hello->body.deviceID, endpoint_);
    if (text)
      std::printf("%s\n", text->c_str());
    std::fflush(stdout);
    if (refused)
      return finish(1, pairingRefusal(result->body.failure));
    using Payload = wire::ControllerWirePayload;
    if (result || envelope.payload.get<Payload::Hello>())
      greeted_ = true;
    if (result && !ready_)
      sendHeld();
    if (const auto *answer = envelope.payload.get<Payload::ClientActionResult>())
      awaited_.erase(answer->body.requestID);
    if (const auto *answer = envelope.payload.get<Payload::DictationActionResult>())
      awaited_.erase(answer->body.requestID);
    if (const auto *pong = envelope.payload.get<Payload::Pong>())
      awaited_.erase(pong->body);
    endIfAnswered();
  }

  void endIfAnswered() {
    if (inputEnded_ && ready_ && greeted_ && held_.empty() && awaited_.empty())
      finish(status_, "standard input ended");
  }

  // What a refused pairing means, in words of pairing: the failure codes
  // are shared with the Mac controls, whose sentences say something else.
  static std::string pairingRefusal(std::optional<domain::ControllerActionFailure> failure) {
    using Failure = domain::ControllerActionFailure;
    if (!failure || *failure == Failure::unauthorized)
      return codeNotAccepted();
    switch (*failure) {
    case Failure::pairingUnavailable:
      return "the host refused the pairing: it already keeps as many paired controllers as it can (forget one on "
             "the host first)";
    case Failure::incompatibleVersion:
      return "the host refused the pairing: the host and this tool share no protocol version (one of them needs "
             "an update)";
    default:
      return "the host refused the pairing: it could not complete it (it could not store this device's key, or "
             "too many pairings were waiting; the host's output and journal say which); try again";
    }
  }

  void keepPairing(const domain::PairingResult &result) {
    platform::FileKeychain keychain(store_);
    const auto &request = plan_.pairing->request;
    auto saved = keychain.save(request.persistentCredential.bytes, storeService, request.deviceID);
    if (saved)
      std::fprintf(stderr, "paired; the key for %s is kept in %s\n", request.deviceID.c_str(), store_.c_str());
    else
      std::fprintf(stderr, "paired, but the key could not be kept: %s\n", saved.error().message().c_str());
    rememberPairedHost(store_, result);
    rememberPairing(store_, request.deviceID, request.deviceName, result.helperID);
    rememberEndpoint(store_, result.helperID, endpoint_);
  }

  void sendLine(const std::string &line) {
    if (auto shaped = shapedLine(joystick_, line)) {
      for (auto &payload : *shaped) {
        auto text = json::encode(payload, json::Style::plain);
        auto messageID = client_->send(std::move(payload));
        std::fprintf(stderr, "sent %s %s\n", messageID.string().c_str(), text ? text->c_str() : "");
      }
      return;
    }
    auto payload = json::decode<wire::ControllerWirePayload>(line);
    if (!payload) {
      std::fprintf(stderr, "not a payload: %s\n", payload.error().message().c_str());
      return;
    }
    using Payload = wire::ControllerWirePayload;
    std::optional<core::Uuid> ping;
    if (const auto *sent = payload->get<Payload::Ping>())
      ping = sent->body;
    const bool answeredByRequest = payload->get<Payload::ClientAction>() || payload->get<Payload::DictationAction>();
    auto messageID = client_->send(std::move(*payload));
    if (ping)
      awaited_.insert(*ping);
    else if (answeredByRequest)
      awaited_.insert(messageID);
  }

  void finish(int status, const std::string &line) {
    if (finished_)
      return;
    finished_ = true;
    status_ = status;
    retryTimer_.cancel();
    // What was read and not printed is not printed any more.
    output_.close();
    if (!line.empty())
      std::fprintf(stderr, "%s\n", line.c_str());
    if (client_)
      client_->cancel();
    loop_.stop();
  }

  core::EventLoop &loop_;
  core::SerialQueue &network_;
  Plan plan_;
  std::filesystem::path store_;
  controller::ToolJoystick &joystick_;
  InputWindow &window_;
  controller::ToolOutputWindow &output_;
  std::unique_ptr<link::ControllerClient> client_;
  controller::ToolHostEndpoint endpoint_;
  std::uint64_t generation_ = 0;
  bool wasReady_ = false;
  bool ready_ = false;
  bool lookedUp_ = false;
  bool wasTried_ = false; // endpoint_ is one connected to
  bool finished_ = false;
  int status_ = 0;
  std::deque<std::string> held_;
  // Whether the connection will say when it has room for what is held.
  bool roomAsked_ = false;
  // Once standard input has ended: whether the host has answered the hello
  // or the pairing request, and the requests sent whose answers are still
  // awaited (by request id, a ping by its own id).
  bool inputEnded_ = false;
  bool greeted_ = false;
  std::set<core::Uuid> awaited_;
  core::Timer endTimer_{loop_};
  core::Timer retryTimer_{loop_};
};

} // namespace

int main(int argc, char **argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  // Asked for anywhere among the options, or as the command.
  const bool helpAsked = std::any_of(arguments.begin(), arguments.end(), [](const std::string &argument) {
    return argument == "--help" || argument == "-h";
  });
  if (helpAsked || (!arguments.empty() && arguments[0] == "help")) {
    controller::printToolHelp(stdout);
    return 0;
  }
  Options options;
  if (!takeOptions(arguments, options))
    return usage();
  const std::filesystem::path &store = options.store;
  auto preferences = loadPreferences(options);
  if (arguments.size() == 1 && arguments[0] == "hosts")
    return runRegistryCommand(store, arguments);
  if (arguments.size() == 2 && arguments[0] == "forget")
    return runRegistryCommand(store, arguments);
  if (arguments.empty())
    return usage();
  const std::string &command = arguments[0];
  const bool pairs = command == "pair" && (arguments.size() == 5 || arguments.size() == 6);
  const bool connects = command == "connect" && (arguments.size() == 2 || arguments.size() == 4);
  if (!pairs && !connects)
    return usage();

  controller::ControllerToolStore toolStore(store);
  const auto memory = toolStore.memory();
  Plan plan;
  if (arguments.size() >= 4) {
    auto port = parsePort(arguments[2]);
    if (!port)
      return usage();
    plan.endpoint = controller::ToolHostEndpoint{arguments[1], *port};
  }
  if (pairs) {
    plan.deviceID = arguments[4];
    plan.deviceName = arguments.size() > 5 ? arguments[5] : std::string(defaultDeviceName);
    plan.pairing = link::ControllerClient::preparePairing(arguments[3], plan.deviceID, plan.deviceName);
    plan.credential = plan.pairing->credential;
  } else {
    plan.deviceID = arguments.back();
    auto key = platform::FileKeychain(store).read(storeService, plan.deviceID);
    if (!key) {
      std::fprintf(stderr, "no key is stored for %s; pair first\n", plan.deviceID.c_str());
      return 1;
    }
    plan.credential = link::ControllerClient::deviceCredential(plan.deviceID, std::move(*key));
    auto name = memory.deviceNames.find(plan.deviceID);
    plan.deviceName = name != memory.deviceNames.end() ? name->second : std::string(defaultDeviceName);
    if (auto registry = toolStore.hostRegistry())
      plan.hostID = registry->activeHostID;
    if (!plan.endpoint && plan.hostID)
      if (auto last = memory.lastEndpoints.find(*plan.hostID); last != memory.lastEndpoints.end())
        plan.endpoint = last->second;
    // Paired moments ago, by this tool, with the host it goes to now.
    if (auto pairing = memory.pairings.find(plan.deviceID); pairing != memory.pairings.end() && plan.endpoint) {
      const auto paired = memory.lastEndpoints.find(pairing->second.hostID);
      const auto now = std::chrono::system_clock::now();
      const core::Date until = pairing->second.pairedAt + freshPairingWindow;
      if (paired != memory.lastEndpoints.end() && paired->second == *plan.endpoint &&
          pairing->second.pairedAt <= now && now < until)
        plan.freshPairingUntil = until;
    }
  }

  core::EventLoop loop;
  core::SerialQueue network("vesk.controller.network");
  controller::ToolJoystick joystick(preferences.clientJoystickMode, options.client, options.radius,
                                    preferences.joystickAssignments);
  InputWindow window;
  controller::ToolOutputWindow output;
  Session session(loop, network, std::move(plan), store, joystick, window, output);
  session.begin();

  // Standard input is read on a thread of its own, in blocks (a stream
  // read a character at a time through C++'s streams in step with C's
  // cost a quarter of the tool's processor time), and cut into lines
  // within their bound (`InputLines`); each line goes to the session on the
  // loop as it is cut, within the InputWindow of those unsent. The thread
  // is left behind at exit, blocked in its read or its window.
  std::thread([&loop, &session, &window] {
    InputLines lines([&](std::string line) {
      if (line.empty())
        return;
      window.take(line.size());
      loop.post([&session, line = std::move(line)]() mutable { session.input(std::move(line)); });
    });
    char block[65536];
    for (;;) {
      const ssize_t count = ::read(STDIN_FILENO, block, sizeof block);
      if (count < 0 && errno == EINTR)
        continue;
      if (count <= 0)
        break;
      lines.add(std::string_view(block, static_cast<std::size_t>(count)));
    }
    lines.end();
    loop.post([&session] { session.inputEnded(); });
  }).detach();

  loop.run({SIGINT, SIGTERM});
  session.end();
  network.sync();
  std::fflush(stdout);
  std::_Exit(session.status());
}
