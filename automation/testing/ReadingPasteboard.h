#pragma once

// The pasteboard and the window of a paste whose reads are told, on the
// simulated desktop: the pasteboard tells each read by a process, as X11's
// selections (which the host serves) do, and the window pasted into keeps
// its paste keys while busy, as the X server and the compositor keep a
// stopped client's keys, handling each on waking and reading whatever the
// pasteboard holds then.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/Executor.h"
#include "platform/pasteboard/Pasteboard.h"
#include "platform/simulated/SimulatedDesktop.h"

namespace vesk::automation::testing {

// Served straight to the windows: no desktop hands it on. A wait for one
// process's read counts that process's alone; one for any read, any.
class ReadingPasteboard final : public platform::Pasteboard {
public:
  explicit ReadingPasteboard(platform::SimulatedDesktop &desktop) : desktop_(desktop) {}

  // A read by `process` of what the host holds.
  void read(std::int32_t process) {
    std::vector<std::function<void()>> told;
    std::erase_if(readers_, [&](Reader &reader) {
      if (reader.process != 0 && reader.process != process)
        return false;
      told.push_back(std::move(reader.read));
      return true;
    });
    for (auto &tell : told)
      tell();
  }

  std::int64_t changeCount() override { return desktop_.changeCount(); }
  std::size_t itemCount() override { return desktop_.itemCount(); }
  std::vector<std::string> types(std::size_t itemIndex) override { return desktop_.types(itemIndex); }
  std::optional<core::Data> data(std::size_t itemIndex, std::string_view type) override {
    return desktop_.data(itemIndex, type);
  }
  std::int64_t clearContents() override {
    readers_.clear();
    return desktop_.clearContents();
  }
  bool setString(std::string_view text, std::string_view type) override { return desktop_.setString(text, type); }
  bool writeItems(const std::vector<platform::PasteboardItem> &items) override { return desktop_.writeItems(items); }
  bool tellsReads() const override { return true; }
  void onNextRead(std::function<void()> read) override { readers_.push_back({0, std::move(read)}); }
  void onNextReadBy(const platform::PasteboardReader &reader, std::function<void()> read) override {
    readers_.push_back({reader.processIdentifier, std::move(read)});
  }

private:
  struct Reader {
    std::int32_t process;
    std::function<void()> read;
  };
  platform::SimulatedDesktop &desktop_;
  std::vector<Reader> readers_;
};

// A window that pastes on Command-V from `board`, busy when told: then it
// keeps its keys, and on waking handles each in turn. What it pasted goes
// to `pasted` ("(nothing)" for an empty pasteboard).
class BusyPasteWindow {
public:
  BusyPasteWindow(core::ManualExecutor &main, platform::SimulatedApplication &application, ReadingPasteboard &board,
                  std::vector<std::string> &pasted)
      : main_(main), application_(application), board_(board), pasted_(pasted) {
    application.onEvent([this](platform::SimulatedApplication &, const platform::InputEvent &event) {
      const auto *key = std::get_if<platform::KeyboardEvent>(&event.body);
      if (!key || key->keyCode != 9 || !key->keyDown || event.flags != platform::eventFlags::command)
        return;
      if (busy)
        ++keysKept;
      else
        handleKey();
    });
  }
  BusyPasteWindow(const BusyPasteWindow &) = delete;
  BusyPasteWindow &operator=(const BusyPasteWindow &) = delete;

  // Wakes, and handles the keys kept, each in its own turn of the main
  // executor.
  void wake() {
    busy = false;
    for (; keysKept > 0; --keysKept) {
      handleKey();
      main_.runUntilIdle();
    }
  }

  bool busy = false;
  int keysKept = 0;

private:
  void handleKey() {
    auto text = board_.data(0, platform::plainTextPasteboardType);
    pasted_.push_back(text ? std::string(text->view()) : "(nothing)");
    board_.read(application_.processIdentifier());
  }

  core::ManualExecutor &main_;
  platform::SimulatedApplication &application_;
  ReadingPasteboard &board_;
  std::vector<std::string> &pasted_;
};

} // namespace vesk::automation::testing
