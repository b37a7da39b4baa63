#pragma once

// The host's icon in the desktop's system tray and the panel it opens.
// The icon's tooltip is the host's name; its symbol shows whether a
// controller is connected. A click opens a frameless panel 300 points wide
// beside the icon, drawn from `MenuBarContent` and redrawn from every
// snapshot the core hands over. Its "Open ..." button and the "Settings…"
// command (Ctrl+, wherever one of the host's windows is active) run
// `openHostWindow`; "Quit" leaves Qt's loop as SIGTERM does, after which
// the core stops with its grace and journal flush.

#include <functional>
#include <memory>
#include <string>

#include <QAction>
#include <QFrame>
#include <QObject>
#include <QSystemTrayIcon>

#include "VESK_Nimbo_Helper/window/HostWindowEnvironment.h"
#include "VESK_Nimbo_Helper/window/MenuBarContent.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace vesk::host::window {

// Brings the application forward (its open windows raised and
// activated), then asks the core to run the host's window opener; with
// none registered only the first happens.
void openHostWindow(const HostWindowEnvironment &environment);

// The panel's widgets: a header, the labelled rows and the two buttons,
// updated in place from each content.
class HostTrayPanel final : public QFrame {
public:
  static constexpr int width = 300;

  HostTrayPanel(std::function<void()> open, std::function<void()> quit);
  void setContent(const MenuBarContent &content);
  const MenuBarContent &content() const { return content_; }

private:
  struct Row {
    QWidget *row = nullptr;
    QLabel *title = nullptr;
    QLabel *value = nullptr;
  };
  Row &row(std::size_t index);

  MenuBarContent content_;
  QLabel *statusIcon_ = nullptr;
  QLabel *title_ = nullptr;
  QLabel *statusText_ = nullptr;
  QVBoxLayout *rowsLayout_ = nullptr;
  std::vector<Row> rows_;
  QPushButton *open_ = nullptr;
  QPushButton *quit_ = nullptr;
};

class HostTray final : public QObject {
public:
  struct Actions {
    std::function<void()> openHostWindow;
    std::function<void()> quit;
  };

  HostTray(std::string hostDisplayName, Actions actions);
  ~HostTray() override;

  // Puts the icon in the system tray, now or when a tray starts later;
  // false when the desktop has none now.
  bool showIcon();
  // A new snapshot from the core: the icon and the panel follow it.
  void snapshotArrived(std::shared_ptr<const HostWindowSnapshot> snapshot);
  // Opens the panel beside the icon (below it when there is room, else
  // above), or where the pointer is when the icon's place is unknown.
  void showPanel();

  QSystemTrayIcon &icon() { return icon_; }
  HostTrayPanel &panel() { return *panel_; }
  // "Settings…", Ctrl+, as an application shortcut.
  QAction &settingsAction() { return settings_; }
  // The icon's current symbol.
  const std::string &iconSymbol() const { return iconSymbol_; }

protected:
  bool eventFilter(QObject *watched, QEvent *event) override;

private:
  void redraw();

  std::string hostDisplayName_;
  Actions actions_;
  std::shared_ptr<const HostWindowSnapshot> snapshot_ = std::make_shared<const HostWindowSnapshot>();
  QSystemTrayIcon icon_;
  std::string iconSymbol_;
  std::unique_ptr<HostTrayPanel> panel_;
  QAction settings_;
};

} // namespace vesk::host::window
