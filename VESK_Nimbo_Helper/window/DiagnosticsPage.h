#pragma once

// The window's Diagnostics page: the operations of the observability
// center's recorded events, narrowed by an area (the Filter menu) and a
// search text, each a row that discloses its events when it has several;
// "Clear" empties the center and "Export" saves its events as JSON Lines.
//
// The center belongs to the core loop: the page reaches it only by posting
// requests there. Made, it attaches a DiagnosticsFeed on the core loop that
// hands it the center's events and then every change, throttled; gone, it
// detaches it. What it shows is a DiagnosticsPageModel drawn again on each
// list, area or search text.
//
// For tests and assistive tools: the title is "title", the search field
// "search", the Filter menu's button "filter" (its text names the chosen
// area), the buttons "clear" and
// "export", the list "operations" (each row's id under Qt::UserRole, its
// labels "time", "title", "domain", "detail", "outcome" and "duration";
// an event's line in a disclosure its "time", "title", "outcome" and, where
// its cause was recorded with it or the host knows what its failure code
// means, "cause"),
// the empty text "empty" (inside the list) and the footer "footer".

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QPointer>
#include <QWidget>

#include "VESK_Nimbo_Helper/window/HostWindowEnvironment.h"
#include "core/QueueFactory.h"
#include "observability/DiagnosticsPageModel.h"

class QFileDialog;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace vesk::host::window {

class DiagnosticsFeed;

class DiagnosticsPage final : public QWidget {
public:
  static constexpr std::string_view exportFilter = "Plain Text (*.jsonl *.txt)";

  // `environment` must outlive the page.
  explicit DiagnosticsPage(const HostWindowEnvironment &environment, QWidget *parent = nullptr);
  ~DiagnosticsPage() override;
  DiagnosticsPage(const DiagnosticsPage &) = delete;
  DiagnosticsPage &operator=(const DiagnosticsPage &) = delete;

  const observability::DiagnosticsPageModel &model() const { return model_; }
  // How many lists of events reached the page.
  int deliveries() const { return deliveries_; }

  // "Clear": the list empties at once; the center is cleared on the core
  // loop, with its journal file.
  void clear();
  // "Export": the center's events are taken as JSON Lines now, then the
  // save dialog opens (without blocking) on the default name; a chosen file
  // is written off the window's thread, on a queue of the page's own. A
  // saved export shows nothing; one that could not be written (a folder
  // that cannot be written, a full disk, no thread for the queue) is shown
  // on the page with its reason ("exportFailure") and journalled as a
  // diagnostic ("diagnostics.exportFailed"), so that it never looks saved.
  void exportWithDialog();
  // The same export, written to `path` in place of the dialog's choice.
  void exportTo(std::filesystem::path path);
  // The save dialog while it is open. It opens in the folder of the last
  // export saved through it in this run, else in the user's Documents
  // folder, else (where there is none) in the home folder: never in the
  // program's working folder, which is "/" for a host a user service
  // started.
  QFileDialog *exportDialog() const;
  // As at the program's start: no export saved yet.
  static void forgetExportFolder();

  // The area chosen in the Filter menu; none is all areas.
  void chooseArea(std::optional<observability::ObservabilityDomain> domain);

private:
  void eventsArrived(const observability::ObservabilityEventList &events);
  void takeExport(std::function<void(std::string)> then);
  void openExportDialog(std::string bytes);
  void writeExport(std::filesystem::path path, std::string bytes);
  // On Qt's thread: how the last export went; none: it was saved.
  void exportWritten(std::optional<std::string> failure);
  void redraw();
  void showArea();
  QTreeWidgetItem *addRow(const observability::DiagnosticsOperationRowModel &row);

  const HostWindowEnvironment &environment_;
  observability::DiagnosticsPageModel model_;
  std::shared_ptr<DiagnosticsFeed> feed_;
  int deliveries_ = 0;

  QLineEdit *search_ = nullptr;
  QToolButton *filter_ = nullptr;
  QMenu *filterMenu_ = nullptr;
  QPushButton *clear_ = nullptr;
  QPushButton *export_ = nullptr;
  QTreeWidget *operations_ = nullptr;
  QLabel *empty_ = nullptr;
  QLabel *exportFailure_ = nullptr;
  QPointer<QFileDialog> exportDialog_;
  // Last, so that it goes first: its thread ends (the write under way
  // finished) before what a result would reach.
  core::QueueOnDemand exportQueue_;
};

} // namespace vesk::host::window
