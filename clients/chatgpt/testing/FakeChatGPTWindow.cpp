/*
 * Builds an accessibility tree on the simulated desktop and edits it for tests. Both constructors
 * end in buildWindow, which hangs a focused window under an application; groups then go into the
 * window, lists into groups and rows into lists. Lists and rows take their place from the frame of
 * the element above them, so the tree is built from the outside in. Editing the tree and posting a
 * notification are separate calls, which lets a test choose what is announced and when.
 */
#include "clients/chatgpt/testing/FakeChatGPTWindow.h"

namespace vesk::clients::chatgpt::testing {

using platform::SimulatedElementRef;
using platform::simulatedElement;

FakeChatGPTWindow::FakeChatGPTWindow(platform::SimulatedDesktop &desktop, FakeRect window)
    : desktop_(desktop), windowFrame_(window) {
  launch();
}

FakeChatGPTWindow::FakeChatGPTWindow(platform::SimulatedDesktop &desktop,
                                     platform::SimulatedApplication &launched, FakeRect window)
    : desktop_(desktop), windowFrame_(window) {
  buildWindow(launched);
}

void FakeChatGPTWindow::launch() { buildWindow(desktop_.launch("com.openai.codex", "ChatGPT")); }

void FakeChatGPTWindow::buildWindow(platform::SimulatedApplication &launched) {
  // Both the process id and the root are taken anew here, so after replaceProcess the accessors
  // describe the new instance.
  processIdentifier_ = launched.processIdentifier();
  application_ = launched.root();
  window_ = simulatedElement("AXWindow")->title("ChatGPT")->frame(windowFrame_.x, windowFrame_.y,
                                                                 windowFrame_.width, windowFrame_.height);
  application_->child(window_)->attribute("AXFocusedWindow", window_->reference());
}

SimulatedElementRef FakeChatGPTWindow::addGroup(double offset, double width, std::optional<double> height,
                                                const SimulatedElementRef &parent) {
  // The offset counts from the window's left edge even when a parent is given, so nested groups do
  // not add up their offsets.
  auto group = simulatedElement("AXGroup")->frame(windowFrame_.x + offset, windowFrame_.y, width,
                                                  height.value_or(windowFrame_.height));
  (parent ? parent : window_)->child(group);
  return group;
}

SimulatedElementRef FakeChatGPTWindow::addList(const SimulatedElementRef &sidebar) {
  auto list = simulatedElement("AXList");
  // A sidebar without a position gives a list without a frame, and addRow needs a list that has
  // both position and size.
  if (auto frame = sidebar->attributeValue("AXPosition")) {
    auto size = sidebar->attributeValue("AXSize");
    auto origin = frame->packed()->point();
    auto extent = size->packed()->size();
    list->frame(origin->x, origin->y, extent->width, extent->height);
  }
  sidebar->child(list);
  return list;
}

SimulatedElementRef FakeChatGPTWindow::addRow(const SimulatedElementRef &list, std::string text, double top,
                                              FakeRowText where, double inset, double narrower) {
  auto origin = list->attributeValue("AXPosition")->packed()->point();
  auto extent = list->attributeValue("AXSize")->packed()->size();
  const double x = origin->x + inset;
  const double y = windowFrame_.y + top;
  // The inset moves the left edge but does not shorten the row. In a list at x 100 and 300 wide,
  // inset 8 and narrower 10 give a row from 108 to 398.
  const double width = extent->width - narrower;
  auto button = simulatedElement("AXButton")->frame(x, y, width, rowHeight)->actions({"AXPress"});
  auto row = simulatedElement("AXGroup")->frame(x, y, width, rowHeight)->child(button);
  setText(row, std::move(text), where);
  list->child(row);
  return row;
}

SimulatedElementRef FakeChatGPTWindow::button(const SimulatedElementRef &row) {
  // Relies on addRow making the button the row's first child; the row must not be empty.
  return row->childElements().front();
}

void FakeChatGPTWindow::setText(const SimulatedElementRef &row, std::string text, FakeRowText where) {
  auto target = button(row);
  // Clearing all three attributes first keeps the text in one place only, also when it moves from
  // title to value.
  for (const char *name : {"AXTitle", "AXDescription", "AXValue"})
    target->removeAttribute(name);
  switch (where) {
  case FakeRowText::title:
    target->title(std::move(text));
    break;
  case FakeRowText::description:
    target->description(std::move(text));
    break;
  case FakeRowText::value:
    target->value(std::move(text));
    break;
  }
}

void FakeChatGPTWindow::childrenChanged(const SimulatedElementRef &element) {
  desktop_.postNotification(element, "AXChildrenChanged");
}

void FakeChatGPTWindow::layoutChanged(const SimulatedElementRef &element) {
  desktop_.postNotification(element, "AXLayoutChanged");
}

void FakeChatGPTWindow::destroyed(const SimulatedElementRef &element) { desktop_.destroy(element); }

void FakeChatGPTWindow::replaceProcess() {
  // Terminate needs the old process id, which launch overwrites, so this order matters. Groups,
  // lists and rows added earlier are not carried over.
  desktop_.terminate(processIdentifier_);
  launch();
}

} // namespace vesk::clients::chatgpt::testing
