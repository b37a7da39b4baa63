#pragma once

// The ChatGPT desktop application's window as the sidebar reader sees it,
// on the simulated desktop: an application "com.openai.codex" whose focused
// window holds a sidebar group with lists of task rows. A row is a group
// holding one button whose title, description or value is the row's text.
// Everything is placed in screen points; tests then change rows, replace
// the process and post the sidebar's notifications.

#include <optional>
#include <string>

#include <sys/types.h>

#include "platform/simulated/SimulatedDesktop.h"

namespace vesk::clients::chatgpt::testing {

enum class FakeRowText { title, description, value };

struct FakeRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

class FakeChatGPTWindow {
public:
  static constexpr double rowHeight = 28;

  // Launches the application with its focused window at `window`.
  FakeChatGPTWindow(platform::SimulatedDesktop &desktop, FakeRect window);
  // Builds the focused window in an instance the workspace has launched.
  FakeChatGPTWindow(platform::SimulatedDesktop &desktop, platform::SimulatedApplication &launched,
                    FakeRect window);

  pid_t processIdentifier() const { return processIdentifier_; }
  const platform::SimulatedElementRef &application() const { return application_; }
  const platform::SimulatedElementRef &window() const { return window_; }
  FakeRect windowFrame() const { return windowFrame_; }

  // A group `offset` points right of the window's left edge, `width` wide,
  // as tall as the window (or `height`), inside `parent` (the window when
  // none).
  platform::SimulatedElementRef addGroup(double offset, double width, std::optional<double> height = std::nullopt,
                                         const platform::SimulatedElementRef &parent = nullptr);
  // A list filling `sidebar`.
  platform::SimulatedElementRef addList(const platform::SimulatedElementRef &sidebar);
  // A row at `top` points below the window's top: its button is `inset`
  // points in from the list's left edge and as wide as the list less
  // `narrower` points (a negative value makes it wider).
  platform::SimulatedElementRef addRow(const platform::SimulatedElementRef &list, std::string text, double top,
                                       FakeRowText where = FakeRowText::title, double inset = 0,
                                       double narrower = 10);
  // The row's button, where its text lives.
  static platform::SimulatedElementRef button(const platform::SimulatedElementRef &row);
  static void setText(const platform::SimulatedElementRef &row, std::string text,
                      FakeRowText where = FakeRowText::title);

  // The sidebar's three notifications.
  void childrenChanged(const platform::SimulatedElementRef &element);
  void layoutChanged(const platform::SimulatedElementRef &element);
  void destroyed(const platform::SimulatedElementRef &element);

  // Quits the application and starts it again under a new process id, with
  // an empty window of the same frame.
  void replaceProcess();

private:
  void launch();
  void buildWindow(platform::SimulatedApplication &launched);

  platform::SimulatedDesktop &desktop_;
  FakeRect windowFrame_;
  pid_t processIdentifier_ = 0;
  platform::SimulatedElementRef application_;
  platform::SimulatedElementRef window_;
};

} // namespace vesk::clients::chatgpt::testing
