// The test adapter: a real child that speaks the adapter line protocol as
// "scenario.json" in its working folder (its bundle) says, and logs what it
// sees to "log.jsonl" in its data folder (never its bundle, whose digest is
// checked at every launch). Written on nlohmann alone, not the host's coder,
// so that the host's reading is tested against another writer.
//
// Scenario keys (all optional):
//   "ignoreSigterm": true      SIGTERM is ignored, and the end of input too
//   "sigtermExit": n           SIGTERM's handler logs {"sigterm": "begun"},
//                              takes 0.2 s, logs {"sigterm": "done"} and
//                              exits with n
//   "atStart": [items]         written once launched
//   "methods": {method: {"result": v | "error": {...} | "none": true,
//                         "before": [items], "after": [items]}}
//                              the answer to each request of that method (an
//                              unknown method is answered with {}); strings
//                              "$params.<key>" in a result, or in the "json"
//                              items it writes, are replaced by that
//                              parameter ("$params.action.value" reaches
//                              into objects). A list of such plans is used
//                              in turn, its last for every later request; a
//                              plan with "defer": true holds its answer
//                              until an item {"answerDeferred": true}
//   "replies": {id: [items]}   written when the host answers that request
//   "atEnd": [items]           written when the input ends
// Items: {"json": v}, {"line": text}, {"raw": text} (no line feed),
// {"repeat": text, "count": n, "newline": bool}, {"stderr": n} (that many
// "e"s) or {"stderr": text},
// {"exit": status}, {"closeInput": true}, {"stopReading": true},
// {"answerDeferred": true} (the held requests, oldest first),
// {"read": path} (logs {"read": path, "text": its first 4 KiB} or
// {"read": path, "error": errno}), {"write": path, "text": t} (logs
// {"wrote": path} or with "error"), {"connect": path} (a Unix socket, an
// abstract one when the name begins with "@"; logs {"connect": path,
// "connected": bool}, with "error": errno when it failed), {"spawn":
// command} (/bin/sh -c, not waited for),
// {"capabilities": true} (logs {"capabilities": its CapEff, as /proc
// shows it}), {"unmount": path} (logs {"unmount": path, "unmounted": bool,
// "error": errno}).

#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <utility>
#include <vector>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

namespace {

using nlohmann::json;

json scenario = json::object();
std::ofstream logFile;
bool inputClosed = false;
bool stubborn = false;
// Requests whose answer waits for "answerDeferred", with their plans.
std::vector<std::pair<json, json>> deferred;
// How many requests of each method have come so far.
std::map<std::string, std::size_t> requestCounts;

void reply(const json &message, const json &plan);
json substituted(const json &value, const json &params);

void log(const json &entry) {
  logFile << entry.dump() << '\n';
  logFile.flush();
}

void writeAll(int fd, const std::string &bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put <= 0)
      std::_Exit(70);
    done += static_cast<std::size_t>(put);
  }
}

// The log's descriptor for the SIGTERM handler, which may not use streams.
int signalLog = -1;
int sigtermStatus = 0;

void writeSignalLog(const char *line) {
  if (signalLog >= 0)
    (void)!::write(signalLog, line, std::strlen(line));
}

void onSigterm(int) {
  writeSignalLog("{\"sigterm\":\"begun\"}\n");
  timespec pause{0, 200'000'000};
  ::nanosleep(&pause, nullptr);
  writeSignalLog("{\"sigterm\":\"done\"}\n");
  std::_Exit(sigtermStatus);
}

void probe(const json &item) {
  if (item.contains("read")) {
    const std::string path = item["read"].get<std::string>();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      return log({{"read", path}, {"error", errno}});
    char buffer[4096];
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    int number = errno;
    ::close(fd);
    if (got < 0)
      return log({{"read", path}, {"error", number}});
    return log({{"read", path}, {"text", std::string(buffer, static_cast<std::size_t>(got))}});
  }
  if (item.contains("write")) {
    const std::string path = item["write"].get<std::string>();
    std::ofstream out(path, std::ios::trunc);
    out << item.value("text", std::string());
    out.close();
    if (!out)
      return log({{"wrote", path}, {"error", true}});
    return log({{"wrote", path}});
  }
  if (item.contains("connect")) {
    const std::string path = item["connect"].get<std::string>();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    socklen_t length = sizeof address;
    if (!path.empty() && path[0] == '@') {
      // An abstract name: a leading NUL, and exactly its own length.
      address.sun_path[0] = '\0';
      length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + std::min(path.size(), sizeof address.sun_path));
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&address), length) == 0;
    const int error = connected ? 0 : errno;
    if (fd >= 0)
      ::close(fd);
    if (!connected)
      return log({{"connect", path}, {"connected", false}, {"error", error}});
    return log({{"connect", path}, {"connected", true}});
  }
  if (item.contains("capabilities")) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("CapEff:", 0) == 0)
        return log({{"capabilities", line.substr(line.find_first_not_of(" \t", 7))}});
    return log({{"capabilities", nullptr}});
  }
  if (item.contains("unmount")) {
    const std::string path = item["unmount"].get<std::string>();
    const bool unmounted = ::umount2(path.c_str(), MNT_DETACH) == 0;
    return log({{"unmount", path}, {"unmounted", unmounted}, {"error", unmounted ? 0 : errno}});
  }
  if (item.contains("spawn")) {
    const std::string command = item["spawn"].get<std::string>();
    pid_t child = ::fork();
    if (child == 0) {
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
      std::_Exit(127);
    }
    return log({{"spawned", command}});
  }
}

[[noreturn]] void waitForever() {
  for (;;)
    ::pause();
}

void perform(const json &items, const json &params = json()) {
  if (!items.is_array())
    return;
  for (const auto &item : items) {
    if (item.contains("json")) {
      writeAll(1, substituted(item["json"], params).dump() + "\n");
    } else if (item.contains("line")) {
      writeAll(1, item["line"].get<std::string>() + "\n");
    } else if (item.contains("raw")) {
      writeAll(1, item["raw"].get<std::string>());
    } else if (item.contains("repeat")) {
      std::string text;
      std::string piece = item["repeat"].get<std::string>();
      for (std::size_t i = 0, n = item["count"].get<std::size_t>(); i < n; ++i)
        text += piece;
      if (item.value("newline", true))
        text += '\n';
      writeAll(1, text);
    } else if (item.contains("stderr")) {
      if (item["stderr"].is_string())
        writeAll(2, item["stderr"].get<std::string>());
      else
        writeAll(2, std::string(item["stderr"].get<std::size_t>(), 'e'));
    } else if (item.contains("exit")) {
      std::_Exit(item["exit"].get<int>());
    } else if (item.contains("closeInput")) {
      ::close(0);
      inputClosed = true;
      log({{"closedInput", true}});
    } else if (item.contains("stopReading")) {
      log({{"stoppedReading", true}});
      waitForever();
    } else if (item.contains("read") || item.contains("write") || item.contains("connect") ||
               item.contains("spawn") || item.contains("capabilities") || item.contains("unmount")) {
      probe(item);
    } else if (item.contains("answerDeferred")) {
      auto held = std::move(deferred);
      deferred.clear();
      for (const auto &[message, plan] : held)
        reply(message, plan);
    }
  }
}

json substituted(const json &value, const json &params) {
  if (value.is_string()) {
    const std::string &text = value.get_ref<const std::string &>();
    if (text.rfind("$params.", 0) != 0)
      return value;
    const json *found = &params;
    std::size_t from = 8;
    for (;;) {
      const std::size_t dot = text.find('.', from);
      const std::string key = text.substr(from, dot == std::string::npos ? std::string::npos : dot - from);
      if (!found->is_object() || !found->contains(key))
        return value;
      found = &(*found)[key];
      if (dot == std::string::npos)
        return *found;
      from = dot + 1;
    }
  }
  if (value.is_object() || value.is_array()) {
    json copy = value;
    for (auto &entry : copy)
      entry = substituted(entry, params);
    return copy;
  }
  return value;
}

void reply(const json &message, const json &plan) {
  json line = {{"id", message["id"]}};
  if (plan.contains("error"))
    line["error"] = plan["error"];
  else
    line["result"] = substituted(plan.value("result", json::object()), message.value("params", json()));
  writeAll(1, line.dump() + "\n");
}

void answer(const json &message) {
  const std::string method = message["method"].get<std::string>();
  json plan = scenario.value("methods", json::object()).value(method, json::object());
  if (plan.is_array()) {
    const std::size_t turn = requestCounts[method]++;
    plan = plan.empty() ? json::object() : plan[std::min(turn, plan.size() - 1)];
  }
  const json params = message.value("params", json());
  perform(plan.value("before", json::array()), params);
  if (plan.value("defer", false))
    deferred.emplace_back(message, plan);
  else if (!plan.value("none", false))
    reply(message, plan);
  perform(plan.value("after", json::array()), params);
}

} // namespace

int main(int argc, char **argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (const char *data = std::getenv("VESK_NIMBO_ADAPTER_DATA_DIR"))
    logFile.open(std::string(data) + "/log.jsonl", std::ios::app);
  {
    std::ifstream in("scenario.json");
    if (in)
      scenario = json::parse(in, nullptr, false);
    if (!scenario.is_object())
      scenario = json::object();
  }
  stubborn = scenario.value("ignoreSigterm", false);
  if (stubborn)
    std::signal(SIGTERM, SIG_IGN);
  if (scenario.contains("sigtermExit")) {
    if (const char *data = std::getenv("VESK_NIMBO_ADAPTER_DATA_DIR"))
      signalLog = ::open((std::string(data) + "/log.jsonl").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    sigtermStatus = scenario["sigtermExit"].get<int>();
    struct sigaction action {};
    action.sa_handler = onSigterm;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
  }

  json arguments = json::array();
  for (int i = 1; i < argc; ++i)
    arguments.push_back(argv[i]);
  json environment = json::array();
  for (char **entry = environ; *entry; ++entry)
    environment.push_back(*entry);
  char directory[4096] = {};
  log({{"pid", ::getpid()},
       {"arguments", arguments},
       {"environment", environment},
       {"directory", ::getcwd(directory, sizeof directory) ? directory : ""}});

  perform(scenario.value("atStart", json::array()));
  std::string line;
  while (!inputClosed && std::getline(std::cin, line)) {
    log({{"received", line}});
    json message = json::parse(line, nullptr, false);
    if (!message.is_object())
      continue;
    if (message.contains("method") && message.contains("id")) {
      answer(message);
    } else if (!message.contains("method") && message.contains("id") && message["id"].is_string()) {
      perform(scenario.value("replies", json::object()).value(message["id"].get<std::string>(), json::array()));
    }
  }
  if (!inputClosed)
    perform(scenario.value("atEnd", json::array()));
  if (stubborn || inputClosed)
    waitForever();
  return 0;
}
