#pragma once

// A program of this build run as a child process in a home folder of the
// test's: its standard output (and unless told otherwise its standard
// error) is recorded line by line, and its standard input is a pipe the test
// writes to. For end-to-end tests of the host program and the controller
// tool; every child process of those tests is started here.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "automation/ChildProcess.h"
#include "test_support/Recorder.h"

namespace vesk::host::testing {

class ProgramProcess {
public:
  // Where the program's standard error goes: recorded in errorLines, the
  // test's own, so that it shows in the test's output as it comes, or the
  // program's standard output, as on a terminal.
  enum class StandardError { recorded, inherited, intoOutput };
  // Whether the program's standard output is read as it comes, or stalled:
  // full before the program starts and read only from `resumeOutput()` on,
  // as a terminal paused with Ctrl-S or a pager that stopped reading is.
  enum class StandardOutput { read, stalled };

  ProgramProcess(std::vector<std::string> arguments, const std::filesystem::path &home,
                 const std::vector<std::string> &moreEnvironment = {},
                 StandardError standardError = StandardError::recorded,
                 StandardOutput standardOutput = StandardOutput::read) {
    const bool recordErrors = standardError == StandardError::recorded;
    int output[2];
    int errors[2] = {-1, -1};
    int input[2];
    if (pipe2(output, O_CLOEXEC) != 0 || (recordErrors && pipe2(errors, O_CLOEXEC) != 0) ||
        pipe2(input, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (standardOutput == StandardOutput::stalled) {
      // A pipe's whole capacity, written into it while it is empty, fills
      // it without blocking.
      const int capacity = fcntl(output[1], F_GETPIPE_SZ);
      std::string filler(static_cast<std::size_t>(std::max(capacity, 1) - 1), '.');
      filler += '\n';
      if (capacity <= 0 || write(output[1], filler.data(), filler.size()) != static_cast<ssize_t>(filler.size()) ||
          pipe2(outputResuming_, O_CLOEXEC) != 0)
        throw std::runtime_error("filling the output");
    }
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    if (recordErrors)
      posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
    else if (standardError == StandardError::intoOutput)
      posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    std::vector<std::string> environment = {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                                            "XDG_CONFIG_HOME=" + (home / "config").string(), "PATH=/usr/bin:/bin"};
    environment.insert(environment.end(), moreEnvironment.begin(), moreEnvironment.end());
    // LeakSanitizer's suppressions of what system libraries keep (fontconfig
    // for Qt's fonts) reach every program as they reach the test, unless
    // the test names its own.
    const bool leaksNamed = std::any_of(moreEnvironment.begin(), moreEnvironment.end(), [](const std::string &entry) {
      return entry.starts_with("LSAN_OPTIONS=");
    });
    if (const char *leaks = std::getenv("LSAN_OPTIONS"); leaks && !leaksNamed)
      environment.push_back(std::string("LSAN_OPTIONS=") + leaks);
    std::vector<char *> envp;
    for (auto &entry : environment)
      envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<char *> argv;
    for (auto &argument : arguments)
      argv.push_back(argument.data());
    argv.push_back(nullptr);
    int spawned = posix_spawn(&pid_, arguments.front().c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(output[1]);
    if (recordErrors)
      close(errors[1]);
    close(input[0]);
    input_ = input[1];
    if (spawned != 0) {
      close(output[0]);
      if (recordErrors)
        close(errors[0]);
      closeInput();
      pid_ = 0;
      throw std::runtime_error("spawn");
    }
    if (pipe2(outputClosing_, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    outputReader_ = readLines(output[0], lines, outputClosing_[0], outputResuming_[0]);
    if (recordErrors)
      errorReader_ = readLines(errors[0], errorLines);
  }

  ProgramProcess(const ProgramProcess &) = delete;
  ProgramProcess &operator=(const ProgramProcess &) = delete;

  ~ProgramProcess() {
    closeInput();
    if (pid_ > 0)
      stop(SIGINT);
    joinReaders();
    for (int &end : outputClosing_)
      if (end >= 0)
        close(std::exchange(end, -1));
    for (int &end : outputResuming_)
      if (end >= 0)
        close(std::exchange(end, -1));
    if (::testing::Test::HasFailure()) {
      for (const auto &line : lines.values())
        std::cerr << "child: " << line << "\n";
      for (const auto &line : errorLines.values())
        std::cerr << "child (stderr): " << line << "\n";
    }
  }

  // Sends `signal` and waits until the program has ended; its wait status
  // (0 when it was already waited for: no signal goes out then).
  int stop(int signal) {
    if (pid_ > 0)
      kill(pid_, signal);
    return reap();
  }

  // Closes standard input and waits for the program to end by itself, and
  // for everything it printed to be recorded; its exit status, or -1 when
  // it did not exit.
  int waitForExit() {
    closeInput();
    int status = reap();
    joinReaders();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Waits at most `bound` for the program to end by itself; its wait status,
  // or none when it still runs (then it is left running).
  std::optional<int> waitForExit(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      int status = 0;
      if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0; // reaped: the id may be reused
        return status;
      }
      if (std::chrono::steady_clock::now() >= deadline)
        return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Closes the reading end of the program's standard output, as a
  // terminal that went away does: its next write there finds no reader.
  // Returns once it is closed.
  void closeOutput() {
    if (outputClosing_[1] < 0)
      return;
    close(outputClosing_[1]);
    outputClosing_[1] = -1;
    if (outputReader_.joinable())
      outputReader_.join();
  }

  // A stalled standard output is read from now on: the bytes that filled
  // it first come as one line of dots.
  void resumeOutput() {
    if (outputResuming_[1] >= 0)
      close(std::exchange(outputResuming_[1], -1));
  }

  // The program's process id; 0 once it has been waited for.
  pid_t pid() const { return pid_; }

  // Ends the program's standard input, as the end of a file or Ctrl-D does.
  void endInput() { closeInput(); }

  // What was written to the program's standard input and it has not read
  // yet, in bytes: 0 once it took every line given.
  std::size_t unreadInput() const {
    int count = 0;
    if (input_ < 0 || ioctl(input_, FIONREAD, &count) != 0)
      return 0;
    return static_cast<std::size_t>(count);
  }

  // Writes the whole line, however long, as the program reads it. A
  // program that no longer reads its standard input (it ended, or closed
  // it) fails the test with a sentence that says so: the write gets EPIPE,
  // never the SIGPIPE that would end the test binary without a report
  // (and leave the programs it started holding CTest's output).
  void writeLine(const std::string &line) { writeBytes(line + "\n"); }

  // The same for `bytes` as they are, a line's end only where they hold
  // one.
  void writeBytes(std::string_view bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
      const ssize_t wrote =
          input_ < 0 ? -1 : automation::writeWithoutSigpipe(input_, bytes.data() + written, bytes.size() - written);
      if (wrote < 0) {
        const int number = input_ < 0 ? EBADF : errno;
        ADD_FAILURE() << (number == EPIPE ? "The program no longer reads its standard input (it ended, or closed it)"
                                          : "The program's standard input cannot be written")
                      << ": " << written << " of " << bytes.size() << " bytes were written before it ("
                      << std::strerror(number) << ")";
        return;
      }
      written += static_cast<std::size_t>(wrote);
    }
  }

  // The rest of the `nth` (from 1) line that starts with `prefix`.
  std::string waitForLine(const std::string &prefix, std::size_t nth = 1) { return waitIn(lines, prefix, nth); }
  std::string waitForErrorLine(const std::string &prefix, std::size_t nth = 1) {
    return waitIn(errorLines, prefix, nth);
  }

  // Whether a line holding every one of `parts` arrives.
  bool waitForLineContaining(const std::vector<std::string> &parts) {
    return lines.waitFor([&](const std::vector<std::string> &all) {
      for (const auto &line : all) {
        bool holdsAll = true;
        for (const auto &part : parts)
          holdsAll = holdsAll && line.find(part) != std::string::npos;
        if (holdsAll)
          return true;
      }
      return false;
    });
  }

  vesk::testing::Recorder<std::string> lines;
  // Empty when the program's standard error is the test's.
  vesk::testing::Recorder<std::string> errorLines;

private:
  // Reads until the end of `fd`, or until `closing` (when given) ends;
  // with `resume`, only once that has ended.
  static std::thread readLines(int fd, vesk::testing::Recorder<std::string> &into, int closing = -1,
                               int resume = -1) {
    return std::thread([fd, &into, closing, resume] {
      std::string pending;
      char buffer[512];
      ssize_t got = 0;
      if (resume >= 0)
        for (;;) {
          pollfd watched[2] = {{resume, POLLIN, 0}, {closing, POLLIN, 0}};
          if (poll(watched, 2, -1) < 0 && errno == EINTR)
            continue;
          if (watched[1].revents != 0) {
            close(fd);
            return;
          }
          if (watched[0].revents != 0)
            break;
        }
      for (;;) {
        pollfd watched[2] = {{fd, POLLIN, 0}, {closing, POLLIN, 0}};
        if (poll(watched, closing >= 0 ? 2 : 1, -1) < 0) {
          if (errno == EINTR)
            continue;
          break;
        }
        if (closing >= 0 && watched[1].revents != 0)
          break;
        if ((got = read(fd, buffer, sizeof buffer)) <= 0)
          break;
        pending.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
          into.add(pending.substr(0, end));
      }
      close(fd);
    });
  }

  static std::string waitIn(vesk::testing::Recorder<std::string> &recorder, const std::string &prefix,
                            std::size_t nth) {
    std::string found;
    recorder.waitFor([&](const std::vector<std::string> &all) {
      std::size_t seen = 0;
      for (const auto &line : all) {
        if (line.starts_with(prefix) && ++seen == nth) {
          found = line.substr(prefix.size());
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // The readers end at the end of their pipes, once the program and
  // whatever it started have closed them.
  void joinReaders() {
    // A stalled output is read to its end too.
    resumeOutput();
    if (outputReader_.joinable())
      outputReader_.join();
    if (errorReader_.joinable())
      errorReader_.join();
  }

  void closeInput() {
    if (input_ >= 0)
      close(input_);
    input_ = -1;
  }

  int reap() {
    int status = 0;
    if (pid_ > 0)
      waitpid(pid_, &status, 0);
    pid_ = 0; // reaped: the id may be reused
    return status;
  }

  pid_t pid_ = 0;
  int input_ = -1;
  // Ended by closeOutput: the output's reader stops and closes it.
  int outputClosing_[2] = {-1, -1};
  // Ended by resumeOutput: a stalled output's reader begins.
  int outputResuming_[2] = {-1, -1};
  std::thread outputReader_;
  std::thread errorReader_;
};

} // namespace vesk::host::testing
