/*
 * Builds the window's sidebar, toolbar and page area, and redraws the current page whenever the
 * section or the data behind it changes. Sidebar clicks, Back and Forward change the navigation
 * history and then go through showSection(), which brings the buttons, the highlight and the
 * visible widget in line with it before redraw() sets a new form model. New snapshots and changes
 * of the window's state skip that path and call redraw() directly. Work for the core is posted
 * through the environment, so its effects come back later as a new snapshot.
 */
#include "VESK_Nimbo_Helper/window/HostWindow.h"

#include <utility>

#include <QAction>
#include <QKeySequence>
#include <QListWidget>
#include <QPointer>
#include <QSplitter>
#include <QToolBar>

#include "VESK_Nimbo_Helper/window/AdaptersPage.h"
#include "VESK_Nimbo_Helper/window/ClientPage.h"
#include "VESK_Nimbo_Helper/window/ControllerPage.h"
#include "VESK_Nimbo_Helper/window/DiagnosticsPage.h"
#include "VESK_Nimbo_Helper/window/DictationPage.h"
#include "VESK_Nimbo_Helper/window/FormView.h"
#include "VESK_Nimbo_Helper/window/OverviewPage.h"
#include "VESK_Nimbo_Helper/window/PermissionsPage.h"
#include "VESK_Nimbo_Helper/window/SymbolIcons.h"

namespace vesk::host::window {

namespace {

// Holds a row's index into sidebarRows(). Group headers never get it, so an invalid value is what
// tells a header from a section row.
constexpr int sectionRole = Qt::UserRole + 1;

// The title of a page that is not built yet.
std::string placeholderTitle(const HostSection &section) {
  using Kind = HostSection::Kind;
  switch (section.kind) {
  case Kind::overview:
    return "Overview";
  case Kind::controller:
    return "Controller";
  case Kind::client:
    return std::string(title(section.client));
  case Kind::adapters:
    return "Adapters";
  case Kind::dictation:
    return "Dictation";
  case Kind::permissions:
    return "Permissions";
  case Kind::diagnostics:
    return "Diagnostics";
  }
  // Reached only if the kind holds a value outside the enumerators handled above.
  return "Overview";
}

} // namespace

// Client and Adapters pages made here get fresh state and an empty redraw callback, so they
// remember nothing between calls. redraw() therefore builds those two itself with the state it
// keeps. Diagnostics falls to the default, a form with just its title, because its content is a
// separate widget.
FormModel HostWindow::pageFor(const HostSection &section, const HostWindowEnvironment &environment,
                              const std::function<void(const HostSection &)> &selection,
                              const HostWindowState *state) {
  switch (section.kind) {
  case HostSection::Kind::overview:
    return overviewPage(environment, selection, state);
  case HostSection::Kind::controller:
    return controllerPage(environment, state);
  case HostSection::Kind::permissions:
    return permissionsPage(environment);
  case HostSection::Kind::client:
    return clientPage(section.client, environment, std::make_shared<ClientPageState>(), {});
  case HostSection::Kind::dictation:
    return dictationPage(environment);
  case HostSection::Kind::adapters:
    return adaptersPage(environment, std::make_shared<AdaptersPageState>(), {});
  default:
    return FormModel{placeholderTitle(section), {}};
  }
}

HostWindow::HostWindow(const HostWindowEnvironment &environment, QWidget *parent)
    : QMainWindow(parent), environment_(environment) {
  setWindowTitle(QString::fromStdString(environment_.hostDisplayName()));
  // The login item and the update checker redraw the page when they change
  // (a refresh while a section is shown draws once, with the section).
  state_ = std::make_unique<HostWindowState>(environment_, [this] {
    if (!refreshing_)
      redraw();
  });
  // Without an executor there is no timer, and the pairing countdown changes only when the page is
  // redrawn.
  if (environment_.windowExecutor) {
    countdown_.emplace(*environment_.windowExecutor);
    countdown_->armRepeating(std::chrono::seconds(1), [this] { tick(); });
  }
  resize(defaultWidth, defaultHeight);

  auto *toolbar = addToolBar(QStringLiteral("Navigation"));
  toolbar->setObjectName("navigation");
  toolbar->setMovable(false);
  toolbar->setFloatable(false);
  // The toggle action would let the toolbar's context menu hide Back and Forward.
  toolbar->toggleViewAction()->setEnabled(false);
  back_ = toolbar->addAction(symbolIcon("chevron.left"), QStringLiteral("Back"));
  back_->setObjectName("back");
  back_->setToolTip(QStringLiteral("Back"));
  back_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_BracketLeft));
  forward_ = toolbar->addAction(symbolIcon("chevron.right"), QStringLiteral("Forward"));
  forward_->setObjectName("forward");
  forward_->setToolTip(QStringLiteral("Forward"));
  forward_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_BracketRight));
  QObject::connect(back_, &QAction::triggered, this, [this] { goBack(); });
  QObject::connect(forward_, &QAction::triggered, this, [this] { goForward(); });

  auto *split = new QSplitter(this);
  split->setChildrenCollapsible(false);
  sidebar_ = new QListWidget(split);
  sidebar_->setObjectName("sidebar");
  sidebar_->setMinimumWidth(190);
  sidebar_->setMaximumWidth(260);
  sidebar_->setIconSize(QSize(16, 16));
  std::string group;
  const auto &rows = sidebarRows();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto &row = rows[i];
    // A header is added where the group name changes, so rows of one group must be adjacent or
    // their header repeats. Rows with an empty group at the start get none. With groups A, A, B
    // the list has five items, and the row with index 2 sits at list position 4; this is why the
    // index is stored and not taken from the position.
    if (row.group != group) {
      group = row.group;
      auto *header = new QListWidgetItem(QString::fromStdString(group), sidebar_);
      // With no flags set, a header can't be selected or clicked into being the current row.
      header->setFlags(Qt::NoItemFlags);
      QFont font = header->font();
      font.setBold(true);
      header->setFont(font);
    }
    auto *item = new QListWidgetItem(symbolIcon(row.symbol), QString::fromStdString(row.title), sidebar_);
    item->setData(sectionRole, static_cast<int>(i));
  }
  page_ = new FormView(split);
  page_->setObjectName("page");
  split->addWidget(sidebar_);
  split->addWidget(page_);
  split->setStretchFactor(0, 0);
  split->setStretchFactor(1, 1);
  // The page gets what the sidebar leaves of the default width: 780 - 210 = 570.
  split->setSizes({210, defaultWidth - 210});
  setCentralWidget(split);

  QObject::connect(sidebar_, &QListWidget::currentItemChanged, this, [this](QListWidgetItem *item, QListWidgetItem *) {
    if (!item || !item->data(sectionRole).isValid()) {
      navigate(std::nullopt);
      return;
    }
    navigate(sidebarRows()[static_cast<std::size_t>(item->data(sectionRole).toInt())].section);
  });
  // Ctrl+click on the selected row clears the selection without changing
  // the current row; the page stays, and so does its highlight.
  QObject::connect(sidebar_, &QListWidget::itemSelectionChanged, this, [this] {
    if (sidebar_->selectedItems().isEmpty())
      highlightCurrentSection();
  });
  // Nothing has been drawn yet; this shows the section the navigation starts on.
  showSection();
}

// Does nothing unless the Codex page was the one shown. Otherwise the core would go on reading the
// keybindings file for a window that is gone.
HostWindow::~HostWindow() { showingCodexSetup(false); }

// The login item can change while the window is out of view, and coming back into view does not
// pass through showSection(), so Overview is refreshed here as well.
void HostWindow::showEvent(QShowEvent *event) {
  QMainWindow::showEvent(event);
  if (navigation_.currentSection() == HostSection::overview() && state_->launchAtLogin()) {
    refreshLoginItem();
    redraw();
  }
}

// Changes reported while refresh() runs don't redraw, because both callers redraw right after it.
// A report that comes after it has returned draws as usual.
void HostWindow::refreshLoginItem() {
  if (auto *launchAtLogin = state_->launchAtLogin()) {
    refreshing_ = true;
    launchAtLogin->refresh();
    refreshing_ = false;
  }
}

// Only the one row's value is set, so the form is not rebuilt each second and redraws_ does not
// grow. When there is no countdown text the row keeps its value.
void HostWindow::tick() {
  if (navigation_.currentSection() != HostSection::controller())
    return;
  if (auto text = pairingCountdown(environment_))
    page_->setRowValue(pairingCountdownRowID, *text);
}

void HostWindow::navigate(const std::optional<HostSection> &section) {
  navigation_.navigate(section);
  showSection();
}

void HostWindow::goBack() {
  navigation_.goBack();
  showSection();
}

void HostWindow::goForward() {
  navigation_.goForward();
  showSection();
}

void HostWindow::highlightCurrentSection() {
  // The selected row follows the current section, without navigating.
  const auto &rows = sidebarRows();
  // Without the blocker, setCurrentItem() would emit currentItemChanged and navigate again, and
  // the selection handler could call back into this method.
  QSignalBlocker blocker(sidebar_);
  for (int i = 0; i < sidebar_->count(); ++i) {
    auto *item = sidebar_->item(i);
    auto index = item->data(sectionRole);
    if (index.isValid() && rows[static_cast<std::size_t>(index.toInt())].section == navigation_.currentSection()) {
      sidebar_->setCurrentItem(item);
      // Setting the current item again does nothing when it already is current, so a row
      // deselected by Ctrl+click has to be selected explicitly.
      item->setSelected(true);
      return;
    }
  }
}

void HostWindow::showSection() {
  back_->setEnabled(navigation_.canGoBack());
  forward_->setEnabled(navigation_.canGoForward());
  highlightCurrentSection();
  // The Diagnostics page follows the observability center while it is
  // shown, and stops when another section is.
  const bool diagnostics = navigation_.currentSection().kind == HostSection::Kind::diagnostics;
  // True only on entering or leaving Diagnostics. Moving between other sections, or showing
  // Diagnostics again, leaves the widgets alone.
  if (diagnostics != (diagnostics_ != nullptr)) {
    auto *split = static_cast<QSplitter *>(page_->parentWidget());
    const QList<int> sizes = split->sizes();
    // The visible page is at index 1, or at index 2 after a hidden Diagnostics widget; a hidden or
    // absent entry counts 0. From widths 210 and 570 this gives 570, so Diagnostics opens with
    // 210, 570, 0 and the form comes back with 210, 0, 570, and the sidebar keeps its width.
    const int pageWidth = sizes.value(1) + sizes.value(2);
    if (diagnostics) {
      diagnostics_ = new DiagnosticsPage(environment_);
      diagnostics_->setObjectName("diagnostics");
      split->insertWidget(1, diagnostics_);
      split->setStretchFactor(1, 1);
      page_->hide();
      split->setSizes({sizes.value(0), pageWidth, 0});
    } else {
      // Deleted later: the click that navigated may still run in one of
      // its widgets.
      diagnostics_->hide();
      // The member is cleared at once, so diagnosticsPage() returns null from here on, although
      // the widget lives until the event loop deletes it.
      std::exchange(diagnostics_, nullptr)->deleteLater();
      page_->show();
      split->setSizes({sizes.value(0), 0, pageWidth});
    }
  }
  if (navigation_.currentSection() == HostSection::overview())
    refreshLoginItem();
  // This only posts to the core, so the redraw below still uses the present snapshot; the one with
  // freshly read keybindings arrives later.
  showingCodexSetup(navigation_.currentSection() == HostSection::forClient(HostClient::codex));
  redraw();
}

void HostWindow::showingCodexSetup(bool shown) {
  // The Codex page reads the keybindings file each time it is drawn; the
  // snapshots read it for it, anew only while it is shown.
  if (shown == codexSetupShown_)
    return;
  codexSetupShown_ = shown;
  // The request captures the flag and not the window, since it may run after the window was
  // destroyed.
  environment_.request([shown](HostServices &services) {
    if (services.bridge)
      services.bridge->showCodexSetup(shown);
  });
}

void HostWindow::redraw() {
  ++redraws_;
  // A row's action may navigate, which draws this window again, so the
  // selection holds the window weakly.
  QPointer<HostWindow> self(this);
  const auto &current = navigation_.currentSection();
  // A Client page keeps its state while it stays shown; another page, or
  // another client's, starts afresh.
  if (!clientPageState_ || !(clientPageSection_ == current)) {
    // Runs for other kinds of section too: going from a client's page to Overview and back
    // replaces the state twice, so the client's page starts afresh.
    clientPageState_ = std::make_shared<ClientPageState>();
    clientPageSection_ = current;
  }
  if (current.kind == HostSection::Kind::client) {
    page_->setModel(clientPage(current.client, environment_, clientPageState_, [self] {
      if (self)
        self->redraw();
    }));
    return;
  }
  if (current.kind != HostSection::Kind::adapters) {
    adaptersPageState_.reset();
  } else {
    // The state is made when missing and passed again on later redraws, so a new snapshot does not
    // reset what the Adapters page holds.
    if (!adaptersPageState_)
      adaptersPageState_ = std::make_shared<AdaptersPageState>();
    page_->setModel(adaptersPage(environment_, adaptersPageState_, [self] {
      if (self)
        self->redraw();
    }));
    return;
  }
  // Of the sections left here, only Overview uses the navigation callback, and only Overview and
  // Controller read the window state.
  page_->setModel(pageFor(
      current, environment_,
      [self](const HostSection &section) {
        if (self)
          self->navigate(section);
      },
      state_.get()));
}

} // namespace vesk::host::window
