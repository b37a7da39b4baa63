#pragma once

// A stand-in for the ChatGPT desktop application's IPC socket, for tests:
// it listens on ".codex/ipc/ipc.sock" under a short temporary home folder,
// reads and writes length-prefixed JSON frames with its own few lines,
// answers "initialize" with a client id and each request as scripted (a
// result, an error, or nothing until the test answers), sends a snapshot
// when a loaded thread is followed, and records every frame it receives.
// The test can also send any broadcast or raw bytes, and close the link.

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vesk::clients::chatgpt::testing {

class FakeChatGPTIPCServer {
public:
  using Json = nlohmann::json;

  FakeChatGPTIPCServer() {
    char pattern[] = "/tmp/vipc.XXXXXX";
    home_ = ::mkdtemp(pattern);
    std::filesystem::create_directories(folder());
    ::pipe2(wake_, O_CLOEXEC);
    listen();
    thread_ = std::thread([this] { run(); });
  }
  ~FakeChatGPTIPCServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wakeUp();
    thread_.join();
    closeFd(client_);
    closeFd(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }
  FakeChatGPTIPCServer(const FakeChatGPTIPCServer &) = delete;
  FakeChatGPTIPCServer &operator=(const FakeChatGPTIPCServer &) = delete;

  std::filesystem::path home() const { return home_; }
  std::filesystem::path folder() const { return home_ / ".codex" / "ipc"; }
  std::string socketPath() const { return (folder() / "ipc.sock").string(); }

  // What "initialize" returns as its result.
  void setInitializeResult(Json result) {
    std::lock_guard lock(mutex_);
    initializeResult_ = std::move(result);
  }
  // The keys besides "type" and "requestId" of the answer to `method`;
  // none leaves requests of that method unanswered.
  void setReply(const std::string &method, std::optional<Json> reply) {
    std::lock_guard lock(mutex_);
    replies_[method] = std::move(reply);
  }
  // A following=true for the thread is answered with a snapshot.
  void loadThread(const std::string &threadID, Json state, std::int64_t revision) {
    std::lock_guard lock(mutex_);
    loaded_[threadID] = {std::move(state), revision};
  }
  void unloadThread(const std::string &threadID) {
    std::lock_guard lock(mutex_);
    loaded_.erase(threadID);
  }

  void answer(const std::string &requestID, Json fields) {
    fields["type"] = "response";
    fields["requestId"] = requestID;
    send(fields);
  }
  void sendChange(const std::string &threadID, Json change) {
    send(Json{{"type", "broadcast"},
              {"method", "thread-stream-state-changed"},
              {"sourceClientId", "desktop"},
              {"version", 1},
              {"params", {{"conversationId", threadID}, {"change", std::move(change)}}}});
  }
  void send(const Json &message) { sendRaw(frame(message.dump())); }
  void sendRaw(const std::string &bytes) {
    std::lock_guard lock(mutex_);
    writeAll(bytes);
  }
  static std::string frame(const std::string &body) {
    auto length = static_cast<std::uint32_t>(body.size());
    std::string bytes;
    for (int shift = 0; shift < 32; shift += 8)
      bytes.push_back(static_cast<char>((length >> shift) & 0xff));
    return bytes + body;
  }
  // Ends the current connection; the server keeps listening.
  void closeConnection() {
    std::lock_guard lock(mutex_);
    closeFd(client_);
    buffer_.clear();
  }
  // Stops listening and leaves the socket file behind, as a crashed
  // application does.
  void stopListening() {
    std::lock_guard lock(mutex_);
    closeFd(listener_);
    closeFd(client_);
  }

  std::vector<Json> frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::size_t connections() {
    std::lock_guard lock(mutex_);
    return connections_;
  }
  // Waits (bounded) until `predicate` holds for the frames received so far;
  // the predicate sees them under the server's lock and must only read its
  // argument.
  bool waitFor(const std::function<bool(const std::vector<Json> &)> &predicate) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return predicate(frames_); });
  }
  bool waitForCount(std::size_t count) {
    return waitFor([count](const std::vector<Json> &all) { return all.size() >= count; });
  }
  // The frames of one method, in order.
  static std::vector<Json> framesOf(const std::vector<Json> &all, const std::string &method) {
    std::vector<Json> found;
    for (const auto &message : all)
      if (message.is_object() && message.value("method", "") == method)
        found.push_back(message);
    return found;
  }
  std::vector<Json> framesOf(const std::string &method) { return framesOf(frames(), method); }
  // The following broadcasts as "+id" / "-id", in order.
  static std::vector<std::string> followingChanges(const std::vector<Json> &all) {
    std::vector<std::string> changes;
    for (auto &message : framesOf(all, "thread-stream-following-changed"))
      changes.push_back((message["params"]["following"].get<bool>() ? "+" : "-") +
                        message["params"]["conversationId"].get<std::string>());
    return changes;
  }
  std::vector<std::string> followingChanges() { return followingChanges(frames()); }

private:
  struct Loaded {
    Json state;
    std::int64_t revision;
  };

  static void closeFd(int &fd) {
    if (fd >= 0)
      ::close(fd);
    fd = -1;
  }
  void wakeUp() {
    char byte = 0;
    (void)!::write(wake_[1], &byte, 1);
  }
  void listen() {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath().c_str(), sizeof address.sun_path - 1);
    ::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address);
    ::listen(listener_, 8);
  }
  void writeAll(const std::string &bytes) {
    std::size_t at = 0;
    while (client_ >= 0 && at < bytes.size()) {
      ssize_t n = ::send(client_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0)
        return;
      at += static_cast<std::size_t>(n);
    }
  }

  void run() {
    for (;;) {
      pollfd entries[3];
      int count = 0;
      {
        std::lock_guard lock(mutex_);
        if (stopping_)
          return;
        entries[count++] = {wake_[0], POLLIN, 0};
        if (listener_ >= 0)
          entries[count++] = {listener_, POLLIN, 0};
        if (client_ >= 0)
          entries[count++] = {client_, POLLIN, 0};
      }
      // A short poll so that descriptors the test closed are noticed.
      if (::poll(entries, static_cast<nfds_t>(count), 20) <= 0)
        continue;
      std::lock_guard lock(mutex_);
      for (int i = 0; i < count; ++i) {
        if (!entries[i].revents)
          continue;
        if (entries[i].fd == wake_[0]) {
          char drain[16];
          (void)!::read(wake_[0], drain, sizeof drain);
        } else if (entries[i].fd == listener_) {
          int accepted = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
          if (accepted >= 0) {
            closeFd(client_);
            buffer_.clear();
            client_ = accepted;
            ++connections_;
          }
        } else if (entries[i].fd == client_) {
          char chunk[65536];
          ssize_t n = ::read(client_, chunk, sizeof chunk);
          if (n <= 0) {
            closeFd(client_);
            continue;
          }
          buffer_.append(chunk, static_cast<std::size_t>(n));
          consumeFrames();
        }
      }
    }
  }

  void consumeFrames() {
    while (buffer_.size() >= 4) {
      const auto *head = reinterpret_cast<const unsigned char *>(buffer_.data());
      std::size_t length = head[0] | head[1] << 8 | head[2] << 16 | std::size_t(head[3]) << 24;
      if (buffer_.size() < 4 + length)
        return;
      std::string body = buffer_.substr(4, length);
      buffer_.erase(0, 4 + length);
      Json message = Json::parse(body, nullptr, false);
      frames_.push_back(message);
      changed_.notify_all();
      react(message);
    }
  }

  void react(const Json &message) {
    if (!message.is_object())
      return;
    std::string type = message.value("type", "");
    std::string method = message.value("method", "");
    if (type == "request") {
      Json reply;
      if (method == "initialize") {
        reply = {{"resultType", "success"}, {"result", initializeResult_}};
      } else {
        auto scripted = replies_.find(method);
        if (scripted == replies_.end())
          reply = {{"resultType", "success"}, {"result", Json::object()}};
        else if (!scripted->second)
          return;
        else
          reply = *scripted->second;
      }
      reply["type"] = "response";
      reply["requestId"] = message.value("requestId", "");
      writeAll(frame(reply.dump()));
      return;
    }
    if (type == "broadcast" && method == "thread-stream-following-changed") {
      const Json &params = message["params"];
      if (!params.value("following", false))
        return;
      auto thread = loaded_.find(params.value("conversationId", ""));
      if (thread == loaded_.end())
        return;
      Json change = {{"type", "snapshot"},
                     {"conversationState", thread->second.state},
                     {"revision", thread->second.revision}};
      writeAll(frame(Json{{"type", "broadcast"},
                          {"method", "thread-stream-state-changed"},
                          {"sourceClientId", "desktop"},
                          {"version", 1},
                          {"params", {{"conversationId", thread->first}, {"change", change}}}}
                         .dump()));
    }
  }

  std::filesystem::path home_;
  int wake_[2] = {-1, -1};
  int listener_ = -1;
  int client_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::string buffer_;
  std::vector<Json> frames_;
  std::size_t connections_ = 0;
  Json initializeResult_ = {{"clientId", "fake-client"}};
  std::map<std::string, std::optional<Json>> replies_;
  std::map<std::string, Loaded> loaded_;
};

} // namespace vesk::clients::chatgpt::testing
