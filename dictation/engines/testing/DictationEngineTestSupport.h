#pragma once

// What the engines' tests share: a scratch folder that is also the user's
// temporary folder and home, tasks run to their end on a pumped executor,
// the outside tools that make and measure real audio (espeak-ng, ffmpeg,
// sox), and a stand-in "whisper-cli" that records its arguments, keeps a
// copy of its input and does what its mode file says.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "automation/CommandRunner.h"
#include "automation/testing/AutomationTestSupport.h"
#include "automation/testing/PumpedExecutor.h"
#include "core/Task.h"
#include "dictation/LocalTranscriptionService.h"
#include "platform/paths/Paths.h"
#include "test_support/EnvironmentVariable.h"
#include "test_support/Recorder.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::dictation::testing {

// Skips the test, saying which, when one of the tools is not installed.
#define VESK_REQUIRE_TOOLS(...)                                                                                    \
  do {                                                                                                             \
    for (const char *tool : {__VA_ARGS__})                                                                         \
      if (::access(tool, X_OK) != 0)                                                                               \
        GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";                                  \
  } while (false)

inline constexpr const char *espeak = "/usr/bin/espeak-ng";
inline constexpr const char *ffmpeg = "/usr/bin/ffmpeg";
inline constexpr const char *soxi = "/usr/bin/soxi";
inline constexpr const char *sox = "/usr/bin/sox";

// How long a test waits for the answer to a dictation that transcribes:
// the answer follows the converter's run and the recogniser's, and on a
// loaded machine each may take the runner's whole time limit (PocketSphinx,
// a second and a half of work, took 25 to 35 s at nice 10 beside a load of
// 34 on 8 cores). Past both the host answers with the failure, which the
// test then reports instead of "no answer".
inline constexpr std::chrono::milliseconds transcriptionAnswerBound =
    2 * std::chrono::milliseconds(static_cast<long>(automation::CommandRunner::maximumTimeout * 1000)) +
    vesk::testing::eventBound;

// The text a shell command printed, trimmed at its end; none when it
// failed.
inline std::optional<std::string> commandOutput(const std::string &command) {
  FILE *pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr)
    return std::nullopt;
  std::string output;
  char buffer[512];
  while (std::size_t count = std::fread(buffer, 1, sizeof buffer, pipe))
    output.append(buffer, count);
  if (::pclose(pipe) != 0)
    return std::nullopt;
  while (!output.empty() && (output.back() == '\n' || output.back() == ' '))
    output.pop_back();
  return output;
}

inline std::string quoted(const std::filesystem::path &path) { return "'" + path.string() + "'"; }

// A short phrase spoken by espeak-ng, as WAVE.
inline void speak(const std::filesystem::path &file, const std::string &words = "hello world, this is a test") {
  ASSERT_TRUE(commandOutput(std::string(espeak) + " -w " + quoted(file) + " '" + words + "'"));
}

// The file re-encoded by ffmpeg in the container its extension names
// (AAC in m4a, 16-bit PCM in caf).
inline void reencode(const std::filesystem::path &from, const std::filesystem::path &to) {
  std::string codec = to.extension() == ".m4a" ? "aac" : "pcm_s16le";
  ASSERT_TRUE(commandOutput(std::string(ffmpeg) + " -nostdin -loglevel error -y -i " + quoted(from) + " -c:a " +
                            codec + " " + quoted(to)));
}

struct SoundInfo {
  double sampleRate = 0;
  int channels = 0;
  int bits = 0;
  double seconds = 0;
};

// As sox reads the file.
inline SoundInfo measure(const std::filesystem::path &file) {
  SoundInfo info;
  auto ask = [&](const char *option) {
    return std::stod(commandOutput(std::string(soxi) + " " + option + " " + quoted(file)).value_or("0"));
  };
  info.sampleRate = ask("-r");
  info.channels = static_cast<int>(ask("-c"));
  info.bits = static_cast<int>(ask("-b"));
  info.seconds = ask("-D");
  return info;
}

// A scratch folder that is the user's temporary folder ($TMPDIR) and home
// ($HOME, with the Hugging Face variables cleared and the support folder
// inside it), so the engines' files land where the test looks.
class EngineScratch {
public:
  EngineScratch()
      : tmp_("TMPDIR", (root_ / "tmp").string()), home_("HOME", (root_ / "home").string()),
        data_("XDG_DATA_HOME", (root_ / "home" / "data").string()), hubCache_("HF_HUB_CACHE", ""),
        hubHome_("HF_HOME", "") {
    std::filesystem::create_directories(root_ / "tmp");
    std::filesystem::create_directories(root_ / "home");
  }

  const std::filesystem::path &root() const { return root_.path(); }
  std::filesystem::path operator/(const std::filesystem::path &child) const { return root_ / child; }
  std::filesystem::path home() const { return root_ / "home"; }

  // The names in the engines' private temporary folder.
  std::vector<std::string> temporaryFiles() const {
    std::vector<std::string> names;
    auto folder = platform::privateTemporaryDirectory();
    if (!folder)
      return {"(no private folder)"};
    for (const auto &entry : std::filesystem::directory_iterator(*folder))
      names.push_back(entry.path().filename().string());
    return names;
  }

private:
  vesk::testing::TemporaryDirectory root_;
  vesk::testing::ScopedEnvironmentVariable tmp_;
  vesk::testing::ScopedEnvironmentVariable home_;
  vesk::testing::ScopedEnvironmentVariable data_;
  vesk::testing::ScopedEnvironmentVariable hubCache_;
  vesk::testing::ScopedEnvironmentVariable hubHome_;
};

// Runs a task on the pumped executor until it ends.
template <class T>
T runToEnd(automation::testing::PumpedExecutor &main, core::Task<T> task) {
  std::optional<core::TaskResult<T>> outcome;
  core::start(main, std::move(task), [&](core::TaskResult<T> result) { outcome = std::move(result); });
  EXPECT_TRUE(main.pumpUntil([&] { return outcome.has_value(); }));
  if (!outcome || !*outcome) {
    ADD_FAILURE() << "the task did not end with a value";
    std::abort();
  }
  return std::move(**outcome);
}

// The text the user reads, or "ok: " and the value.
inline std::string shown(const LocalTranscriptionResult<std::string> &result) {
  return result ? "ok: " + *result : userText(result.error());
}
inline std::string shown(const LocalTranscriptionResult<void> &result) {
  return result ? std::string("ok") : userText(result.error());
}

// A stand-in for whisper.cpp's "whisper-cli": it writes its arguments, one
// per line, to "arguments", copies its input ("-f") to "input.wav", and
// then follows "mode": "transcript" writes "text" to the output base
// ("-of") + ".txt"; "print" prints "text"; "fail" prints "text" and exits
// 1; "slow" writes a line to the FIFO "ready" and sleeps a minute; "hold"
// writes that line, waits for one on the FIFO "release" and then writes the
// transcript. The tool
// gets no environment, so everything is named by its full path.
class WhisperStandIn {
public:
  explicit WhisperStandIn(std::filesystem::path folder) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
    automation::testing::writeScript(folder_ / "whisper-cli",
                                     "dir=" + quoted(folder_) + "\n"
                                     ": > \"$dir/arguments\"\n"
                                     "for argument in \"$@\"; do printf '%s\\n' \"$argument\" >> \"$dir/arguments\"; done\n"
                                     "while [ $# -gt 0 ]; do\n"
                                     "  case \"$1\" in -f) input=\"$2\"; shift;; -of) base=\"$2\"; shift;; esac\n"
                                     "  shift\n"
                                     "done\n"
                                     "/bin/cp \"$input\" \"$dir/input.wav\"\n"
                                     "case \"$(/bin/cat \"$dir/mode\")\" in\n"
                                     "  transcript) /bin/cat \"$dir/text\" > \"$base.txt\";;\n"
                                     "  print) /bin/cat \"$dir/text\";;\n"
                                     "  fail) /bin/cat \"$dir/text\"; exit 1;;\n"
                                     "  slow) echo ready > \"$dir/ready\"; exec /bin/sleep 60;;\n"
                                     "  hold) echo ready > \"$dir/ready\"; read line < \"$dir/release\"\n"
                                     "        /bin/cat \"$dir/text\" > \"$base.txt\";;\n"
                                     "esac\n");
    follow("transcript", "transcript");
  }

  std::filesystem::path executable() const { return folder_ / "whisper-cli"; }
  std::filesystem::path readyFifo() const { return folder_ / "ready"; }
  std::filesystem::path releaseFifo() const { return folder_ / "release"; }
  std::filesystem::path inputCopy() const { return folder_ / "input.wav"; }
  void follow(const std::string &mode, const std::string &text = {}) {
    automation::testing::writeFile(folder_ / "mode", mode);
    automation::testing::writeFile(folder_ / "text", text);
  }
  // The last run's arguments; empty before the first.
  std::vector<std::string> arguments() const {
    std::vector<std::string> lines;
    std::string text = automation::testing::readWholeFile(folder_ / "arguments");
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      lines.push_back(text.substr(start, end - start));
    return lines;
  }
  bool ran() const { return std::filesystem::exists(folder_ / "arguments"); }
  void forget() {
    std::filesystem::remove(folder_ / "arguments");
    std::filesystem::remove(folder_ / "input.wav");
  }

private:
  std::filesystem::path folder_;
};

// A model file of exactly `size` bytes that takes no room on disk.
inline void sparseFile(const std::filesystem::path &file, std::uintmax_t size) {
  std::filesystem::create_directories(file.parent_path());
  automation::testing::writeFile(file, "");
  std::filesystem::resize_file(file, size);
}

} // namespace vesk::dictation::testing
