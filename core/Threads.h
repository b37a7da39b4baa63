#pragma once

// The host's own threads, made where a refusal is a value: the system may
// refuse a thread (the user's process count used up, memory short), and
// that refusal fails the one feature that needed the thread, in words,
// never the process. Every thread the host's code makes comes from here
// (a serial queue's, a backend's own loop, the sandbox launcher, a
// download); what a library makes on its own (GLib's, Qt's) is the
// library's.

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/Expected.h"

namespace vesk::core {

// The system would not make a thread: EAGAIN when the user's process count
// is used up, ENOMEM when memory is short. A passing shortage, and no fault
// of the host's: the feature that needed the thread fails with it, in
// words, and the process goes on.
struct ThreadRefused {
  int code = EAGAIN;

  // "the system refused a new thread (Resource temporarily unavailable);
  // too many processes for this user?": the question only where the count
  // of processes is the likely cause.
  std::string message() const;
  friend bool operator==(const ThreadRefused &, const ThreadRefused &) = default;
};

// The refusal that std::thread's constructor threw, as it reports the
// system's; none for another error.
std::optional<ThreadRefused> threadRefusalOf(const std::system_error &error);

// A thread running `body`, or the system's refusal of it. Any other error
// of the thread's making is thrown on, as std::thread throws it.
template <class Body>
Expected<std::thread, ThreadRefused> makeThread(Body &&body) {
  try {
    return std::thread(std::forward<Body>(body));
  } catch (const std::system_error &error) {
    if (auto refused = threadRefusalOf(error))
      return Unexpected(*refused);
    throw;
  }
}

// The same for a std::jthread, whose body may take its stop token.
template <class Body>
Expected<std::jthread, ThreadRefused> makeJThread(Body &&body) {
  try {
    return std::jthread(std::forward<Body>(body));
  } catch (const std::system_error &error) {
    if (auto refused = threadRefusalOf(error))
      return Unexpected(*refused);
    throw;
  }
}

} // namespace vesk::core
