// A stand-in for the Codex runtime, for tests of the app-server client and
// of everything built on it. The host runs the runtime with fixed arguments
// and an environment holding only PATH, so this program takes its script
// from "fake-script.json" beside its own executable, and leaves its records
// there too:
//   fake-launches.jsonl  one line per run (--version too): pid, arguments,
//                        environment and working directory;
//   fake-received.jsonl  every line received on standard input, as is.
//
// The script (every member optional):
//   "version": {"stdout": text, "stderr": text, "status": n}
//                        what --version prints and its exit status;
//   "ignoreTerm": true   ignore SIGTERM and outlive the end of standard input;
//   "onStart": [steps]   run once the app-server starts;
//   "methods": {method: [steps]}
//                        run for each request with that method; a request
//                        with no entry gets {"result": {}};
//   "calls": {method: [[steps], [steps], ...]}
//                        run the n-th list for the n-th request with that
//                        method, the last list for every request past the
//                        end; takes precedence over "methods";
//   "notifications": {method: [steps]}
//                        run for each notification with that method.
// Steps, in order:
//   {"result": value} / {"error": value}   answer the request;
//   {"text": text}       write text as is, "$ID" replaced by the request's id,
//                        "$CALL" by how many requests with its method have
//                        arrived (1 for the first) and "$FILL" by "fill"
//                        letters x; with "chunkBytes"
//                        it is written in pieces of that size, "pauseMs"
//                        apart;
//   {"pauseMs": n}       wait;
//   {"hold": method}     keep the remaining steps until a line with that
//                        method arrives;
//   {"exit": n, "stderr": text}            write text to standard error and
//                        exit with status n;
//   {"stopReading": true}
//                        never read standard input again (nor do anything
//                        else) until killed;
//   a "text" step with "repeat": n         writes its text n times.

#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

extern char **environ;

namespace {

using nlohmann::json;

std::filesystem::path folder;
json script = json::object();

struct Held {
  std::string method;
  json id;
  std::size_t call;
  std::vector<json> steps;
};
std::vector<Held> held;
// Requests received so far, per method.
std::map<std::string, std::size_t> callsByMethod;

void writeAll(int descriptor, const std::string &bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(descriptor, bytes.data() + done, bytes.size() - done);
    if (n <= 0)
      std::_Exit(3);
    done += static_cast<std::size_t>(n);
  }
}

void append(const std::string &name, const std::string &line) {
  std::ofstream out(folder / name, std::ios::app | std::ios::binary);
  out << line << '\n';
}

void pause(const json &step) {
  if (step.contains("pauseMs"))
    std::this_thread::sleep_for(std::chrono::milliseconds(step["pauseMs"].get<int>()));
}

void replaceAll(std::string &text, const std::string &from, const std::string &to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Each scripted result or error as text, encoded once: a runtime listing
// hundreds of threads is asked every few seconds, and what a measure of the
// host counts should not be the fake copying and encoding its script.
std::map<const json *, std::string> encodedAnswers;

const std::string &encodedAnswer(const json &value) {
  auto found = encodedAnswers.find(&value);
  if (found == encodedAnswers.end())
    found = encodedAnswers.emplace(&value, value.dump()).first;
  return found->second;
}

void run(const json &id, std::vector<json> steps, std::size_t call = 0);

// Steps of the script itself, which lives as long as the program.
void runScripted(const json &id, const json &steps, std::size_t call = 0) {
  for (std::size_t index = 0; index < steps.size(); ++index) {
    const json &step = steps[index];
    if (step.contains("hold") || step.contains("text") || step.contains("stopReading") || step.contains("exit") ||
        step.contains("pauseMs")) {
      run(id, std::vector<json>(steps.begin() + static_cast<std::ptrdiff_t>(index), steps.end()), call);
      return;
    }
    if (step.contains("result"))
      writeAll(1, "{\"id\":" + id.dump() + ",\"result\":" + encodedAnswer(step["result"]) + "}\n");
    else if (step.contains("error"))
      writeAll(1, "{\"error\":" + encodedAnswer(step["error"]) + ",\"id\":" + id.dump() + "}\n");
  }
}

void run(const json &id, std::vector<json> steps, std::size_t call) {
  for (std::size_t index = 0; index < steps.size(); ++index) {
    const json &step = steps[index];
    if (step.contains("hold")) {
      held.push_back({step["hold"].get<std::string>(), id, call, {steps.begin() + index + 1, steps.end()}});
      return;
    }
    if (step.contains("result")) {
      writeAll(1, json{{"id", id}, {"result", step["result"]}}.dump() + "\n");
    } else if (step.contains("error")) {
      writeAll(1, json{{"id", id}, {"error", step["error"]}}.dump() + "\n");
    } else if (step.contains("text")) {
      std::string text = step["text"].get<std::string>();
      replaceAll(text, "$ID", id.dump());
      replaceAll(text, "$CALL", std::to_string(call));
      replaceAll(text, "$FILL", std::string(step.value("fill", std::size_t{0}), 'x'));
      std::size_t piece = step.value("chunkBytes", text.size());
      for (std::size_t round = step.value("repeat", std::size_t{1}); round > 0; --round)
        for (std::size_t at = 0; at < text.size(); at += piece) {
          if (at > 0)
            pause(step);
          writeAll(1, text.substr(at, piece));
        }
      continue;
    } else if (step.contains("stopReading")) {
      for (;;)
        ::pause();
    } else if (step.contains("exit")) {
      writeAll(2, step.value("stderr", std::string()));
      std::_Exit(step["exit"].get<int>());
    }
    pause(step);
  }
}

void receive(const std::string &line) {
  append("fake-received.jsonl", line);
  json message = json::parse(line, nullptr, false);
  if (!message.is_object() || !message.contains("method") || !message["method"].is_string())
    return;
  std::string method = message["method"].get<std::string>();
  for (std::size_t index = 0; index < held.size();) {
    if (held[index].method == method) {
      Held release = std::move(held[index]);
      held.erase(held.begin() + static_cast<std::ptrdiff_t>(index));
      run(release.id, release.steps, release.call);
    } else {
      ++index;
    }
  }
  if (message.contains("id")) {
    std::size_t call = ++callsByMethod[method];
    static const json none = json::object();
    const json &calls = script.contains("calls") ? script["calls"] : none;
    const json &methods = script.contains("methods") ? script["methods"] : none;
    if (calls.contains(method) && !calls[method].empty()) {
      const json &lists = calls[method];
      runScripted(message["id"], lists[std::min(call, lists.size()) - 1], call);
    } else if (methods.contains(method)) {
      runScripted(message["id"], methods[method], call);
    } else {
      run(message["id"], {json{{"result", json::object()}}}, call);
    }
  } else {
    const json &notifications = script.value("notifications", json::object());
    if (notifications.contains(method))
      run(nullptr, notifications[method].get<std::vector<json>>());
  }
}

} // namespace

int main(int argc, char **argv) {
  folder = std::filesystem::canonical("/proc/self/exe").parent_path();
  std::ifstream scriptFile(folder / "fake-script.json");
  if (scriptFile)
    script = json::parse(scriptFile, nullptr, false);
  if (!script.is_object())
    return 4;

  std::vector<std::string> arguments(argv + 1, argv + argc);
  bool version = arguments == std::vector<std::string>{"--version"};
  // Set before the launch is recorded: a test that has read the record may
  // rely on it.
  bool ignoreTerm = !version && script.value("ignoreTerm", false);
  if (ignoreTerm)
    std::signal(SIGTERM, SIG_IGN);
  json environment = json::array();
  for (char **entry = environ; *entry; ++entry)
    environment.push_back(*entry);
  std::error_code error;
  auto workingDirectory = std::filesystem::current_path(error);
  append("fake-launches.jsonl", json{{"pid", ::getpid()},
                                     {"arguments", arguments},
                                     {"environment", environment},
                                     {"workingDirectory", workingDirectory.string()}}
                                    .dump());
  if (version) {
    json answer = script.value("version", json{{"stdout", "codex-cli 0.0.0-fake\n"}});
    writeAll(1, answer.value("stdout", std::string()));
    writeAll(2, answer.value("stderr", std::string()));
    return answer.value("status", 0);
  }


  run(nullptr, script.value("onStart", std::vector<json>{}));

  std::string pending;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n <= 0)
      break;
    pending.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      receive(line);
    }
  }
  // Standard input ended; one that ignores SIGTERM lingers until killed.
  while (ignoreTerm)
    ::pause();
  return 0;
}
