/*
 * Shows a tray icon and, on a click, a popup panel with the host's status and commands. Each
 * snapshot that arrives is stored and drawn at once into both icon and panel, so showPanel() only
 * has to size and place what is already there. The panel's buttons and the Settings action end in
 * the callbacks given to HostTray. As these are Qt widgets, all of it must run on the GUI thread.
 */
#include "VESK_Nimbo_Helper/window/HostTray.h"

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "VESK_Nimbo_Helper/window/FormView.h"
#include "VESK_Nimbo_Helper/window/HostWindow.h"
#include "VESK_Nimbo_Helper/window/SymbolIcons.h"
#include "clients/HostWindowOpener.h"

namespace vesk::host::window {

namespace {

QString trayText(const std::string &value) { return QString::fromStdString(value); }

// The primary tint clears the style sheet, so the label falls back to its normal text colour.
void setTextColour(QLabel *label, Tint tint) {
  label->setStyleSheet(tint == Tint::primary ? QString()
                                             : QStringLiteral("color: %1;").arg(FormView::colour(tint).name()));
}

QFrame *trayDivider(QWidget *parent) {
  auto *line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

constexpr int statusIconSize = 22;

} // namespace

// The type must be exactly Qt::Window, which passes over popups such as the tray panel. The opener
// is asked in either case, whether or not a window was there to raise.
void openHostWindow(const HostWindowEnvironment &environment) {
  // The nearest thing to bringing an application forward: its windows.
  for (QWidget *widget : QApplication::topLevelWidgets())
    if (widget->isVisible() && widget->windowType() == Qt::Window) {
      widget->raise();
      widget->activateWindow();
    }
  environment.request([](HostServices &services) { services.opener.open(); });
}

// Builds the fixed parts once and leaves rowsLayout_ empty between the dividers for row() to fill;
// texts and icon come with the first setContent(). Widgets and layouts belong to the panel through
// their Qt parents, so nothing here is deleted by hand.
HostTrayPanel::HostTrayPanel(std::function<void()> open, std::function<void()> quit)
    : QFrame(nullptr, Qt::Popup | Qt::FramelessWindowHint) {
  setObjectName("trayPanel");
  setFrameShape(QFrame::StyledPanel);
  setFixedWidth(width);
  auto *stack = new QVBoxLayout(this);
  stack->setSpacing(12);
  stack->setContentsMargins(14, 14, 14, 14);

  auto *header = new QHBoxLayout;
  header->setSpacing(8);
  statusIcon_ = new QLabel(this);
  statusIcon_->setObjectName("statusIcon");
  statusIcon_->setFixedSize(statusIconSize, statusIconSize);
  header->addWidget(statusIcon_, 0, Qt::AlignVCenter);
  auto *names = new QVBoxLayout;
  names->setSpacing(2);
  title_ = new QLabel(this);
  title_->setObjectName("title");
  QFont headline = title_->font();
  headline.setBold(true);
  title_->setFont(headline);
  statusText_ = new QLabel(this);
  statusText_->setObjectName("statusText");
  QFont caption = statusText_->font();
  caption.setPointSizeF(caption.pointSizeF() * 0.85);
  statusText_->setFont(caption);
  setTextColour(statusText_, Tint::secondary);
  names->addWidget(title_);
  names->addWidget(statusText_);
  header->addLayout(names, 1);
  stack->addLayout(header);

  stack->addWidget(trayDivider(this));
  rowsLayout_ = new QVBoxLayout;
  rowsLayout_->setSpacing(12);
  stack->addLayout(rowsLayout_);
  stack->addWidget(trayDivider(this));

  open_ = new QPushButton(this);
  open_->setObjectName("open");
  quit_ = new QPushButton(this);
  quit_->setObjectName("quit");
  stack->addWidget(open_, 0, Qt::AlignLeft);
  stack->addWidget(quit_, 0, Qt::AlignLeft);
  // The panel goes before its action runs, as a menu does.
  QObject::connect(open_, &QPushButton::clicked, this, [this, open = std::move(open)] {
    hide();
    if (open)
      open();
  });
  QObject::connect(quit_, &QPushButton::clicked, this, [this, quit = std::move(quit)] {
    hide();
    if (quit)
      quit();
  });
}

// Makes rows up to `index` on demand. The reference holds only until the next call that adds a
// row, since the vector may then move its entries; the widgets they point to stay where they are.
HostTrayPanel::Row &HostTrayPanel::row(std::size_t index) {
  while (rows_.size() <= index) {
    Row made;
    made.row = new QWidget(this);
    auto *layout = new QHBoxLayout(made.row);
    layout->setContentsMargins(0, 0, 0, 0);
    made.title = new QLabel(made.row);
    made.value = new QLabel(made.row);
    setTextColour(made.value, Tint::secondary);
    layout->addWidget(made.title);
    layout->addStretch(1);
    layout->addWidget(made.value);
    rowsLayout_->addWidget(made.row);
    rows_.push_back(made);
  }
  return rows_[index];
}

void HostTrayPanel::setContent(const MenuBarContent &content) {
  // An empty stored title marks the first call, when the icon must be drawn even if symbol and
  // tint equal the stored defaults. Later calls render it again only on a change.
  const bool first = content_.title.empty();
  if (first || content.statusSymbol != content_.statusSymbol || content.statusTint != content_.statusTint)
    statusIcon_->setPixmap(symbolIcon(content.statusSymbol, FormView::colour(content.statusTint))
                               .pixmap(statusIconSize, statusIconSize));
  title_->setText(trayText(content.title));
  statusText_->setText(trayText(content.statusText));
  for (std::size_t i = 0; i < content.rows.size(); ++i) {
    auto &shown = row(i);
    shown.row->setObjectName(trayText("row:" + content.rows[i].title));
    shown.title->setText(trayText(content.rows[i].title));
    shown.value->setText(trayText(content.rows[i].value));
    shown.row->setVisible(true);
  }
  // Rows beyond the content's (the Pairing row once the issue is gone)
  // stay, hidden, for the next content that has them.
  for (std::size_t i = content.rows.size(); i < rows_.size(); ++i) {
    // Without its name, a hidden row is not found by a lookup for "row:<title>".
    rows_[i].row->setObjectName(QString());
    rows_[i].row->setVisible(false);
  }
  open_->setText(trayText(content.openTitle));
  quit_->setText(trayText(content.quitTitle));
  // Stored last, because the icon check above compares against the previous content.
  content_ = content;
}

HostTray::HostTray(std::string hostDisplayName, Actions actions)
    : hostDisplayName_(std::move(hostDisplayName)), actions_(std::move(actions)),
      settings_(QStringLiteral("Settings\u2026")) {
  panel_ = std::make_unique<HostTrayPanel>([this] { if (actions_.openHostWindow) actions_.openHostWindow(); },
                                           [this] { if (actions_.quit) actions_.quit(); });
  icon_.setToolTip(trayText(hostDisplayName_));
  // Only a plain click opens the panel; other activations, such as a double or middle click, are
  // ignored here.
  QObject::connect(&icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger)
      showPanel();
  });
  settings_.setObjectName("settings");
  settings_.setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
  settings_.setShortcutContext(Qt::ApplicationShortcut);
  QObject::connect(&settings_, &QAction::triggered, this, [this] {
    if (actions_.openHostWindow)
      actions_.openHostWindow();
  });
  // The panel carries the action too, so the shortcut also works while only the panel is visible.
  // addAction() takes no ownership: settings_ remains a member.
  panel_->addAction(&settings_);
  // Qt matches a shortcut only on a visible widget that carries it: each
  // host window takes the command as it is shown.
  qApp->installEventFilter(this);
  redraw();
}

HostTray::~HostTray() {
  // QObject's own destructor would drop the filter only after settings_ is gone, and eventFilter()
  // uses settings_.
  qApp->removeEventFilter(this);
  icon_.hide();
}

// Sees every event of the application, so it returns false to let each go on to its receiver. A
// window shown a second time gets no second entry, as a widget lists an action once.
bool HostTray::eventFilter(QObject *watched, QEvent *event) {
  if (event->type() == QEvent::Show)
    if (auto *window = dynamic_cast<HostWindow *>(watched))
      window->addAction(&settings_);
  return false;
}

bool HostTray::showIcon() {
  // Shown whether or not a tray runs now: Qt's X11 tray code watches for a
  // tray manager and puts a shown icon in the one that appears.
  icon_.show();
  return QSystemTrayIcon::isSystemTrayAvailable();
}

void HostTray::snapshotArrived(std::shared_ptr<const HostWindowSnapshot> snapshot) {
  // Must not be null, as redraw() dereferences it unchecked.
  snapshot_ = std::move(snapshot);
  redraw();
}

void HostTray::redraw() {
  // The tray icon is replaced only when its symbol changes, while the panel takes the new content
  // each time.
  if (auto symbol = trayIconSymbol(*snapshot_); symbol != iconSymbol_) {
    iconSymbol_ = std::move(symbol);
    icon_.setIcon(symbolIcon(iconSymbol_));
  }
  panel_->setContent(MenuBarContent::make(*snapshot_, hostDisplayName_));
}

void HostTray::showPanel() {
  // As tall as its rows need; the width is fixed.
  panel_->adjustSize();
  const QSize size = panel_->size();
  const QRect beside = icon_.geometry();
  // QRect's bottom is its last row inside: an icon at y 0 that is 24 high has bottom 23, so the
  // panel starts at 24. Where the platform reports no icon geometry, the cursor's position serves
  // instead.
  QPoint anchor = beside.isValid() ? beside.bottomLeft() + QPoint(0, 1) : QCursor::pos();
  QScreen *screen = QGuiApplication::screenAt(beside.isValid() ? beside.center() : anchor);
  if (!screen)
    screen = QGuiApplication::primaryScreen();
  // With no screen at all, this rectangle is the panel's own place, so the limits below leave the
  // position unchanged.
  const QRect available = screen ? screen->availableGeometry() : QRect(anchor, size);
  QPoint at = anchor;
  // Above the icon when the panel would run off the bottom (a tray at the
  // foot of the screen).
  if (at.y() + size.height() > available.bottom() + 1)
    at.setY((beside.isValid() ? beside.top() : anchor.y()) - size.height() - 1);
  // On an area from 0 to 1919, a panel 300 wide can start at 1620 at most, so an icon at 1800
  // moves it left. The inner max covers a panel larger than the area: std::clamp needs an upper
  // limit no lower than the lower one, and the panel then aligns left, or top in the next line.
  at.setX(std::clamp(at.x(), available.left(), std::max(available.left(), available.right() + 1 - size.width())));
  at.setY(std::clamp(at.y(), available.top(), std::max(available.top(), available.bottom() + 1 - size.height())));
  panel_->move(at);
  panel_->show();
  panel_->raise();
  panel_->activateWindow();
}

} // namespace vesk::host::window
