// vesk-nimbo-controller: a controller on the command line, for trying a host
// and for end-to-end tests.
//
//   vesk-nimbo-controller pair HOST PORT CODE DEVICE-ID [DEVICE-NAME]
//   vesk-nimbo-controller connect HOST PORT DEVICE-ID
//   vesk-nimbo-controller hosts
//   vesk-nimbo-controller forget HOST-ID
//
// "pair" and "connect" read payloads from standard input, one JSON object
// per line ({"type":"ping","body":"<UUID>"}), send each in an envelope, and
// print every envelope that comes back as one JSON line. Pairing sends the
// pairing request first and, once the host accepts it, keeps the device's
// key in the credential store (--store FOLDER, else this user's own folder),
// from where "connect" takes it, and the host in the paired-host registry
// of "controller.json" beside the keys, as the active one. "hosts" prints
// that registry as one JSON line; "forget" removes a host from it and
// prints what remains.
//
// The preferences kept in "controller.json" too give the client joystick
// mode, which --joystick-mode commands|pointer|scroll stores. While
// connected, standard input also takes "touch DX DY" (a touch at that
// displacement in points from the centre of the joystick knob of the client
// --client ID, default "codex", of radius --radius R, default 60) and
// "lift", shaped as a controller shapes them; each shaped send is printed on
// standard error with its message id.

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "controller/tool/ControllerToolStore.h"
#include "controller/tool/ToolJoystick.h"
#include "core/EventLoop.h"
#include "core/JsonCoding.h"
#include "link/ControllerClient.h"
#include "platform/secrets/FileKeychain.h"
#include "platform/paths/Paths.h"

namespace {

using namespace vesk;

constexpr std::string_view storeService = "com.tarnel.vesknimbo.controller";

int usage() {
  std::fputs("usage: vesk-nimbo-controller [OPTIONS] pair HOST PORT CODE DEVICE-ID [DEVICE-NAME]\n"
             "       vesk-nimbo-controller [OPTIONS] connect HOST PORT DEVICE-ID\n"
             "       vesk-nimbo-controller [OPTIONS] hosts\n"
             "       vesk-nimbo-controller [OPTIONS] forget HOST-ID\n"
             "options: --store FOLDER, --joystick-mode commands|pointer|scroll, --client ID, --radius R\n",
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

bool printRegistry(const controller::HostRegistry &registry) {
  auto text = json::encode(registry, json::Style::plain);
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
  return printRegistry(*registry) ? 0 : 1;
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

std::optional<std::uint16_t> parsePort(const std::string &text) {
  char *end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < 1 || value > 65535)
    return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

} // namespace

int main(int argc, char **argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  Options options;
  if (!takeOptions(arguments, options))
    return usage();
  const std::filesystem::path &store = options.store;
  auto preferences = loadPreferences(options);
  if (arguments.size() == 1 && arguments[0] == "hosts")
    return runRegistryCommand(store, arguments);
  if (arguments.size() == 2 && arguments[0] == "forget")
    return runRegistryCommand(store, arguments);
  if (arguments.size() < 4)
    return usage();
  const std::string &command = arguments[0];
  auto port = parsePort(arguments[2]);
  if (!port || (command != "pair" && command != "connect") || (command == "pair" && arguments.size() < 5))
    return usage();

  platform::FileKeychain keychain(store);
  platform::PreSharedKey credential;
  std::optional<link::ControllerPairingAttempt> pairing;
  if (command == "pair") {
    pairing = link::ControllerClient::preparePairing(arguments[3], arguments[4],
                                                     arguments.size() > 5 ? arguments[5] : "vesk-nimbo-controller");
    credential = pairing->credential;
  } else {
    auto key = keychain.read(storeService, arguments[3]);
    if (!key) {
      std::fprintf(stderr, "no key is stored for %s; pair first\n", arguments[3].c_str());
      return 1;
    }
    credential = link::ControllerClient::deviceCredential(arguments[3], std::move(*key));
  }

  core::EventLoop loop;
  core::SerialQueue network("vesk.controller.network");
  link::ControllerClient client(network.context(), loop, arguments[1], *port, credential);
  int status = 0;
  client.connection().setOnStateChange([&](const link::ControllerWireState &state) {
    loop.post([&, state] {
      using Kind = link::ControllerWireState::Kind;
      if (state.kind == Kind::ready) {
        std::fprintf(stderr, "connected as %s\n", credential.identity.c_str());
        if (pairing)
          client.send(wire::ControllerWirePayload::PairingRequest{pairing->request});
      } else if (state.kind == Kind::failed || state.kind == Kind::waiting) {
        std::fprintf(stderr, "connection failed: %s\n", state.text.c_str());
        status = 1;
        client.cancel();
        loop.stop();
      } else if (state.kind == Kind::cancelled) {
        loop.stop();
      }
    });
  });
  client.connection().setOnEnvelope([&](const wire::ControllerWireEnvelope &envelope) {
    loop.post([&, envelope] {
      // What a pairing keeps is kept before its result is printed, so that
      // whoever reads the result finds the key and the host stored.
      auto *result = envelope.payload.get<wire::ControllerWirePayload::PairingResult>();
      if (pairing && result && result->body.accepted) {
        auto saved = keychain.save(pairing->request.persistentCredential.bytes, storeService, pairing->request.deviceID);
        if (saved)
          std::fprintf(stderr, "paired; the key for %s is kept in %s\n", pairing->request.deviceID.c_str(),
                       store.c_str());
        else
          std::fprintf(stderr, "paired, but the key could not be kept: %s\n", saved.error().message().c_str());
        rememberPairedHost(store, result->body);
      }
      if (auto text = json::encode(envelope, json::Style::plain))
        std::printf("%s\n", text->c_str());
      std::fflush(stdout);
    });
  });
  client.connection().setOnDiagnostic([](const std::string &) {});
  client.start();

  controller::ToolJoystick joystick(preferences.clientJoystickMode, options.client, options.radius,
                                    preferences.joystickAssignments);

  // Standard input is read on a thread of its own; each line becomes a send
  // on the loop. The thread is left behind at exit, blocked in its read.
  std::thread([&loop, &client, &joystick] {
    for (std::string line; std::getline(std::cin, line);) {
      if (line.empty())
        continue;
      loop.post([&client, &joystick, line] {
        if (auto shaped = shapedLine(joystick, line)) {
          for (auto &payload : *shaped) {
            auto text = json::encode(payload, json::Style::plain);
            auto messageID = client.send(std::move(payload));
            std::fprintf(stderr, "sent %s %s\n", messageID.string().c_str(), text ? text->c_str() : "");
          }
          return;
        }
        auto payload = json::decode<wire::ControllerWirePayload>(line);
        if (!payload) {
          std::fprintf(stderr, "not a payload: %s\n", payload.error().message().c_str());
          return;
        }
        client.send(std::move(*payload));
      });
    }
  }).detach();

  loop.run({SIGINT, SIGTERM});
  client.cancel();
  network.sync();
  std::fflush(stdout);
  std::_Exit(status);
}
