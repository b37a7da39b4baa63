#pragma once

// The host's main window: a sidebar of the host's sections beside the
// page of the current one, and Back and Forward in the toolbar walking the
// history of the sections visited. It reads only the environment's
// snapshot and asks the host for everything through its poster.

#include <memory>
#include <optional>

#include <QMainWindow>

#include "VESK_Nimbo_Helper/window/FormModel.h"
#include "VESK_Nimbo_Helper/window/HostNavigation.h"
#include "VESK_Nimbo_Helper/window/HostWindowEnvironment.h"
#include "VESK_Nimbo_Helper/window/HostWindowState.h"
#include "core/Timer.h"

class QAction;
class QListWidget;

namespace vesk::host::window {

class DiagnosticsPage;
class FormView;
struct ClientPageState;
struct AdaptersPageState;

class HostWindow final : public QMainWindow {
public:
  static constexpr int defaultWidth = 780;
  static constexpr int defaultHeight = 620;

  // `environment` must outlive the window.
  explicit HostWindow(const HostWindowEnvironment &environment, QWidget *parent = nullptr);
  ~HostWindow() override;

  // The selection binding's setter.
  void navigate(const std::optional<HostSection> &section);
  void goBack();
  void goForward();
  const HostNavigation &navigation() const { return navigation_; }

  // Draws the current page again from the environment's snapshot.
  void redraw();
  // How many times the page was drawn.
  int redraws() const { return redraws_; }

  FormView &page() const { return *page_; }
  // The Diagnostics page, a widget of its own in place of the form: made
  // when its section is shown, gone when another is.
  DiagnosticsPage *diagnosticsPage() const { return diagnostics_; }
  QListWidget &sidebar() const { return *sidebar_; }
  QAction &backAction() const { return *back_; }
  QAction &forwardAction() const { return *forward_; }
  // The window's login item controller and update checker.
  const HostWindowState &state() const { return *state_; }

  // The page shown for a section; `state` as the window keeps it.
  static FormModel pageFor(const HostSection &section, const HostWindowEnvironment &environment,
                           const std::function<void(const HostSection &)> &selection,
                           const HostWindowState *state = nullptr);

protected:
  void showEvent(QShowEvent *event) override;

private:
  void showSection();
  void highlightCurrentSection();
  // Tells the core loop whether the Codex page is shown.
  void showingCodexSetup(bool shown);
  // Overview reads the login item afresh each time it is shown.
  void refreshLoginItem();
  // Each second: the pairing countdown, set in place.
  void tick();

  const HostWindowEnvironment &environment_;
  HostNavigation navigation_;
  QListWidget *sidebar_ = nullptr;
  FormView *page_ = nullptr;
  DiagnosticsPage *diagnostics_ = nullptr;
  QAction *back_ = nullptr;
  QAction *forward_ = nullptr;
  int redraws_ = 0;
  std::unique_ptr<HostWindowState> state_;
  bool refreshing_ = false;
  bool codexSetupShown_ = false;
  std::optional<core::Timer> countdown_;
  // The shown Client page's state, and its section.
  std::shared_ptr<ClientPageState> clientPageState_;
  HostSection clientPageSection_;
  // The Adapters page's, while it is shown.
  std::shared_ptr<AdaptersPageState> adaptersPageState_;
};

} // namespace vesk::host::window
