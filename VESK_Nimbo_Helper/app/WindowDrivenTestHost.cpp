// The host program with a hand on its window, for the tests of what the
// program's window shows as the program runs: once the window shows, its
// Controller page is opened, the button of the row that
// VESK_TEST_PRESS_ROW names ("controller:phone-K") is pressed once the row
// shows ("Pressed controller:phone-K"), and each row of the page is printed
// on the standard output as it comes or changes ("Page controller:phone-K
// = Not connected", its value's text), beside the program's own lines.
// Everything else is the program as a user runs it.

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QTimer>

#include "VESK_Nimbo_Helper/app/VESK_Nimbo_HelperApp.h"
#include "VESK_Nimbo_Helper/window/FormView.h"
#include "VESK_Nimbo_Helper/window/HostWindow.h"

namespace {

// One line, in one write: the program's own lines go out beside it.
void say(const std::string &text) {
  const std::string line = text + "\n";
  (void)!::write(STDOUT_FILENO, line.data(), line.size());
}

// On Qt's thread, as its application is made.
void driveTheWindow() {
  struct Hand {
    std::string press;
    bool pressed = false;
    bool opened = false;
    std::map<std::string, std::string> shown;
  };
  auto hand = std::make_shared<Hand>();
  if (const char *row = std::getenv("VESK_TEST_PRESS_ROW"))
    hand->press = row;
  auto *timer = new QTimer(qApp);
  QObject::connect(timer, &QTimer::timeout, [hand] {
    for (auto *widget : QApplication::topLevelWidgets()) {
      auto *window = dynamic_cast<vesk::host::window::HostWindow *>(widget);
      if (!window || !window->isVisible())
        continue;
      if (!std::exchange(hand->opened, true))
        window->navigate(vesk::host::window::HostSection::controller());
      std::map<std::string, std::string> rows;
      QAbstractButton *pressing = nullptr;
      for (auto *row : window->page().findChildren<QWidget *>()) {
        const std::string name = row->objectName().toStdString();
        if (!name.starts_with("row:"))
          continue;
        auto *value = row->findChild<QLabel *>("value");
        rows[name.substr(4)] = value ? value->text().toStdString() : std::string();
        if (!hand->pressed && name.substr(4) == hand->press)
          pressing = row->findChild<QAbstractButton *>("action");
      }
      for (const auto &[name, text] : rows)
        if (auto before = hand->shown.find(name); before == hand->shown.end() || before->second != text)
          say("Page " + name + " = " + text);
      hand->shown = std::move(rows);
      if (pressing) {
        hand->pressed = true;
        say("Pressed " + hand->press);
        pressing->click();
      }
    }
  });
  timer->start(50);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(driveTheWindow)

int main(int argc, char **argv) { return vesk::host::runHostApplication(argc, argv); }
