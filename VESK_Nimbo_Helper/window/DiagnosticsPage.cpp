/*
 * Draws the recorded events as a tree of operations and passes the user's choices on to the core
 * loop. Each input (a new list from the feed, an area, a search text, a clear) is first stored in
 * model_, then redraw() rebuilds the tree from it. Widgets and model_ are touched on Qt's thread;
 * the center is reached through environment_.request(), and its events come back through the feed.
 * An export takes three steps: bytes from the center, a file written on exportQueue_, and the
 * outcome posted back to the page. Callbacks that may outlive the page hold a QPointer or the
 * shared feed.
 */
#include "VESK_Nimbo_Helper/window/DiagnosticsPage.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <utility>

#include <QActionGroup>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QStandardPaths>
#include <QStyle>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "VESK_Nimbo_Helper/window/DiagnosticsFailureText.h"
#include "VESK_Nimbo_Helper/window/DiagnosticsFeed.h"
#include "VESK_Nimbo_Helper/window/FormView.h"
#include "VESK_Nimbo_Helper/window/HostWindowSnapshot.h"
#include "observability/ObservabilityCenter.h"
#include "platform/files/Files.h"

namespace vesk::host::window {

namespace {

using observability::DiagnosticsOperationRowModel;
using observability::DiagnosticsOutcomeText;
using observability::DiagnosticsPageModel;
using observability::DiagnosticsRowDetail;

// An operation's id on a top-level item, an event's id on a child. redraw() reads these ids back
// to find the same rows in the tree it builds next.
constexpr int idRole = Qt::UserRole;

// The folder of the last export saved through the dialog in this run,
// across the pages made and ended as the user comes and goes.
QString &lastExportFolder() {
  // Returned by reference, so that the dialog can assign it and forgetExportFolder() can empty it.
  // Empty means that no folder has been remembered, and openExportDialog() then falls back to
  // firstExportFolder().
  static QString folder;
  return folder;
}

// Qt names a Documents folder whether or not it exists.
QString firstExportFolder() {
  const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  if (!documents.isEmpty() && QFileInfo(documents).isDir())
    return documents;
  return QDir::homePath();
}

// The size is passed on because a string_view need not end in a null character.
QString toQString(std::string_view value) { return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())); }

// The property carries the tint by name, which a test can read without parsing the style sheet
// that does the colouring.
void tintLabel(QLabel *label, Tint tint) {
  label->setProperty("tint", toQString(describe(tint)));
  label->setStyleSheet(QStringLiteral("color: %1;").arg(FormView::colour(tint).name()));
}

QLabel *makeLabel(const char *name, const std::string &text, QWidget *parent, bool caption = false) {
  auto *made = new QLabel(toQString(text), parent);
  made->setObjectName(name);
  if (caption) {
    QFont font = made->font();
    // A caption is drawn at 85% of the label's own size, for example 8.5 points where the font has
    // 10.
    font.setPointSizeF(font.pointSizeF() * 0.85);
    made->setFont(font);
  }
  return made;
}

// A line of a row that may be longer than the row is wide (a title, an
// adapter's failure with its place and id): drawn to the width it gets,
// ending in "…" when cut, and never wider than the list. `text()` keeps the
// whole line; the property "shownText" holds what is drawn.
class ElidingLabel final : public QLabel {
public:
  using QLabel::QLabel;

  // Without word wrap, QLabel asks for at least the width of its whole text, which would keep the
  // layout from ever cutting it. The minimum is capped here at the width of "M…"; a text narrower
  // than that keeps its own smaller minimum.
  QSize minimumSizeHint() const override {
    QSize size = QLabel::minimumSizeHint();
    size.setWidth(std::min(size.width(), fontMetrics().horizontalAdvance(QStringLiteral("M\u2026"))));
    return size;
  }

protected:
  // What fits depends on the width, so the property and the tool tip are worked out again at each
  // resize. The tool tip is set only while the line is cut, since otherwise it would repeat what
  // is already visible.
  void resizeEvent(QResizeEvent *event) override {
    QLabel::resizeEvent(event);
    const QString shown = shownText();
    setProperty("shownText", shown);
    setToolTip(shown == text() ? QString() : text());
  }
  void paintEvent(QPaintEvent *) override {
    // Draws the cut text itself in place of QLabel's painting, which would draw the whole of
    // text(). The colour still follows the label's palette and foreground role.
    QPainter painter(this);
    style()->drawItemText(&painter, contentsRect(), static_cast<int>(alignment()), palette(), isEnabled(), shownText(),
                          foregroundRole());
  }

private:
  QString shownText() const { return fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width()); }
};

QLabel *makeElidingLabel(const char *name, const std::string &text, QWidget *parent, bool caption = false) {
  auto *made = new ElidingLabel(toQString(text), parent);
  made->setObjectName(name);
  if (caption) {
    QFont font = made->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    made->setFont(font);
  }
  return made;
}

// Orange for a problem, else in the secondary style.
void addOutcome(const std::optional<DiagnosticsOutcomeText> &outcome, QWidget *parent, QBoxLayout *layout,
                bool caption, Qt::Alignment alignment) {
  // An operation or event without an outcome gets no label at all, so a lookup of "outcome" in its
  // widget finds nothing.
  if (!outcome)
    return;
  auto *text = makeLabel("outcome", outcome->text, parent, caption);
  tintLabel(text, outcome->isProblem ? Tint::orange : Tint::secondary);
  layout->addWidget(text, 0, alignment);
}

// Work posted from any thread, run on Qt's thread in its event loop.
void postToQt(core::Work work) {
  // The queued connection makes the work run later from the event loop, even when the caller is
  // already on Qt's thread, so a caller is never re-entered. With no application object the work
  // is dropped.
  if (auto *application = QCoreApplication::instance())
    (void)QMetaObject::invokeMethod(application, std::move(work), Qt::QueuedConnection);
}

} // namespace

// The order matters: redraw() uses the buttons, the tree and the empty label without checking
// them, so all of them are made before the feed is attached and the first redraw() runs.
// `environment` is kept by reference.
DiagnosticsPage::DiagnosticsPage(const HostWindowEnvironment &environment, QWidget *parent)
    : QWidget(parent), environment_(environment), model_(environment.locale, environment.timeZone),
      exportQueue_("com.tarnel.vesknimbo.diagnostics-export", environment.makeQueue) {
  auto *column = new QVBoxLayout(this);
  column->setContentsMargins(20, 16, 20, 16);
  column->setSpacing(8);

  auto *header = new QHBoxLayout;
  auto *title = new QLabel(toQString(DiagnosticsPageModel::title), this);
  title->setObjectName("title");
  QFont titleFont = title->font();
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.6);
  titleFont.setBold(true);
  title->setFont(titleFont);
  header->addWidget(title);
  header->addStretch(1);

  filter_ = new QToolButton(this);
  filter_->setObjectName("filter");
  filter_->setAccessibleName(toQString(DiagnosticsPageModel::filterTitle));
  filter_->setPopupMode(QToolButton::InstantPopup);
  filterMenu_ = new QMenu(filter_);
  auto *areas = new QActionGroup(filterMenu_);
  const auto options = DiagnosticsPageModel::filterOptions();
  for (const auto &option : options) {
    auto *action = filterMenu_->addAction(toQString(option.title));
    action->setCheckable(true);
    // The option without a domain stands for all areas, so it is the one checked at the start.
    action->setChecked(!option.domain);
    areas->addAction(action);
    // triggered, not toggled: chooseArea() sets the check marks itself, and setChecked() does not
    // emit triggered, so the call does not come round again.
    QObject::connect(action, &QAction::triggered, this, [this, domain = option.domain] { chooseArea(domain); });
  }
  filter_->setMenu(filterMenu_);
  showArea();
  header->addWidget(filter_);

  clear_ = new QPushButton(toQString(DiagnosticsPageModel::clearTitle), this);
  clear_->setObjectName("clear");
  // Destructive.
  QPalette destructive = clear_->palette();
  // The disabled colours are left alone, so that the button still looks disabled when redraw()
  // turns it off for want of events.
  for (auto group : {QPalette::Active, QPalette::Inactive})
    destructive.setColor(group, QPalette::ButtonText, FormView::colour(Tint::red));
  clear_->setPalette(destructive);
  QObject::connect(clear_, &QPushButton::clicked, this, [this] { clear(); });
  header->addWidget(clear_);

  export_ = new QPushButton(toQString(DiagnosticsPageModel::exportTitle), this);
  export_->setObjectName("export");
  QObject::connect(export_, &QPushButton::clicked, this, [this] { exportWithDialog(); });
  header->addWidget(export_);
  column->addLayout(header);

  exportFailure_ = makeLabel("exportFailure", {}, this);
  tintLabel(exportFailure_, Tint::orange);
  exportFailure_->setWordWrap(true);
  exportFailure_->hide();
  column->addWidget(exportFailure_);

  search_ = new QLineEdit(this);
  search_->setObjectName("search");
  search_->setPlaceholderText(QStringLiteral("Search"));
  search_->setClearButtonEnabled(true);
  // textChanged also comes for setText() and for the clear button, so the model's query follows
  // the field however it is changed.
  QObject::connect(search_, &QLineEdit::textChanged, this, [this](const QString &text) {
    model_.query = text.toStdString();
    redraw();
  });
  column->addWidget(search_);

  operations_ = new QTreeWidget(this);
  operations_->setObjectName("operations");
  operations_->setColumnCount(2);
  operations_->setHeaderHidden(true);
  // Rows differ in height: an operation with a detail has a second line, and an event's line is
  // lower than both.
  operations_->setUniformRowHeights(false);
  operations_->setSelectionMode(QAbstractItemView::SingleSelection);
  // The first column takes the width that is left and the second only what its labels need. A
  // stretched last section would widen the outcomes instead.
  operations_->header()->setStretchLastSection(false);
  operations_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  operations_->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
  column->addWidget(operations_, 1);

  // The empty text stands in the list, where the rows would be.
  auto *inList = new QVBoxLayout(operations_->viewport());
  inList->setContentsMargins(8, 6, 8, 6);
  // A child of the viewport and not an item of the tree, so operations_->clear() leaves it in
  // place and redraw() only has to show or hide it.
  empty_ = makeLabel("empty", {}, operations_->viewport());
  tintLabel(empty_, Tint::secondary);
  inList->addWidget(empty_);
  inList->addStretch(1);

  auto *footer = makeLabel("footer", std::string(DiagnosticsPageModel::footer), this, true);
  tintLabel(footer, Tint::secondary);
  footer->setWordWrap(true);
  column->addWidget(footer);

  // The handler holds a bare `this`. That holds good because it is called on the window's thread,
  // where the destructor closes the feed before the page is gone.
  feed_ = DiagnosticsFeed::make(postToQt, [this](const observability::ObservabilityEventList &events) {
    eventsArrived(events);
  });
  // The request holds the feed and not the page, as it may run on the core loop after the page has
  // ended.
  environment_.request(
      [feed = feed_](HostServices &) { feed->attach(observability::ObservabilityCenter::shared()); });
  // Sets the buttons and the empty text before any list has arrived.
  redraw();
}

DiagnosticsPage::~DiagnosticsPage() {
  // close() comes first because it takes effect here and now: a delivery already posted no longer
  // reaches the handler and its `this`. The detach is only a request that runs later on the core
  // loop, and its copy of the pointer keeps the feed alive until then.
  feed_->close();
  environment_.request([feed = feed_](HostServices &) { feed->detach(); });
}

// Each delivery is the complete list, since the feed has already applied the changes to it; the
// model's snapshot is replaced, not added to.
void DiagnosticsPage::eventsArrived(const observability::ObservabilityEventList &events) {
  ++deliveries_;
  model_.eventSnapshot = events;
  redraw();
}

void DiagnosticsPage::chooseArea(std::optional<observability::ObservabilityDomain> domain) {
  model_.domain = domain;
  const auto options = DiagnosticsPageModel::filterOptions();
  const auto actions = filterMenu_->actions();
  // Actions and options are matched by position, as the constructor added one action per option in
  // the same order. Nothing else may be put into this menu without changing this loop. The marks
  // are set here so that a call from code, not from the menu, shows the right area too.
  for (qsizetype i = 0; i < actions.size() && i < static_cast<qsizetype>(options.size()); ++i)
    actions[i]->setChecked(options[static_cast<std::size_t>(i)].domain == domain);
  showArea();
  redraw();
}

void DiagnosticsPage::showArea() {
  // The button names the area the list is narrowed to, as a picker does.
  for (const auto &option : DiagnosticsPageModel::filterOptions())
    if (option.domain == model_.domain)
      filter_->setText(toQString(DiagnosticsPageModel::filterTitle) + QStringLiteral(": ") + toQString(option.title));
}

// The page's own copy is emptied first, so the user sees the result without waiting for the core
// loop. The center is looked up only when the request runs, and there may be none by then.
void DiagnosticsPage::clear() {
  model_.eventSnapshot.clear();
  redraw();
  environment_.request([](HostServices &) {
    if (auto center = observability::ObservabilityCenter::shared())
      center->clear();
  });
}

void DiagnosticsPage::takeExport(std::function<void(std::string)> then) {
  // Shared by the two callbacks: the first fills it on the core loop, the second then moves it out
  // to `then`. Without a center it stays empty and `then` is still called, with no bytes.
  auto bytes = std::make_shared<std::string>();
  environment_.request(
      [bytes](HostServices &) {
        if (auto center = observability::ObservabilityCenter::shared())
          *bytes = center->exportJSONLines();
      },
      [bytes, then = std::move(then)] { then(std::move(*bytes)); });
}

void DiagnosticsPage::exportWithDialog() {
  // The bytes are taken before the dialog opens, so events recorded while the user picks a name
  // are not in the file. The page may end before they arrive, in which case they are dropped.
  takeExport([self = QPointer<DiagnosticsPage>(this)](std::string bytes) {
    if (self)
      self->openExportDialog(std::move(bytes));
  });
}

void DiagnosticsPage::exportTo(std::filesystem::path path) {
  takeExport([self = QPointer<DiagnosticsPage>(this), path = std::move(path)](std::string bytes) {
    if (self)
      self->writeExport(path, std::move(bytes));
  });
}

QFileDialog *DiagnosticsPage::exportDialog() const { return exportDialog_; }

void DiagnosticsPage::forgetExportFolder() { lastExportFolder().clear(); }

void DiagnosticsPage::openExportDialog(std::string bytes) {
  // One dialog at a time: if "Export" was pressed twice before the first dialog opened, the bytes
  // of the second press are dropped here.
  if (exportDialog_)
    return;
  const QString folder = lastExportFolder().isEmpty() ? firstExportFolder() : lastExportFolder();
  auto *dialog = new QFileDialog(this, toQString(DiagnosticsPageModel::exportTitle), folder, toQString(exportFilter));
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setFileMode(QFileDialog::AnyFile);
  dialog->selectFile(toQString(DiagnosticsPageModel::exportFileName));
  // The dialog deletes itself once closed, which sets the QPointer exportDialog_ to null and so
  // lets the next export open a new one.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(dialog, &QFileDialog::fileSelected, dialog,
                   [self = QPointer<DiagnosticsPage>(this), bytes = std::move(bytes)](const QString &file) {
                     if (!file.isEmpty())
                       lastExportFolder() = QFileInfo(file).absolutePath();
                     if (self && !file.isEmpty())
                       self->writeExport(file.toStdString(), bytes);
                   });
  exportDialog_ = dialog;
  // Window-modal, and the event loop goes on.
  dialog->open();
}

void DiagnosticsPage::writeExport(std::filesystem::path path, std::string bytes) {
  // Getting the queue can fail when the system refuses a thread. That is reported at once like a
  // failed write, and nothing is posted.
  auto queue = exportQueue_.get();
  if (!queue) {
    exportWritten(queue.error().message());
    return;
  }
  (*queue)->post([self = QPointer<DiagnosticsPage>(this), path = std::move(path), bytes = std::move(bytes)] {
    // Runs on the export queue's thread, so a slow disk does not hold up the window. No widget may
    // be touched here; the result is reduced to an optional message, none meaning success.
    auto written = platform::writeFileAtomically(path, bytes);
    std::optional<std::string> failure;
    if (!written)
      failure = written.error().message();
    // The QPointer is only carried on the queue's thread and tested back on Qt's thread, where the
    // page is destroyed. Tested earlier, it could become null between the test and the call.
    postToQt([self, failure = std::move(failure)] {
      if (self)
        self->exportWritten(failure);
    });
  });
}

void DiagnosticsPage::exportWritten(std::optional<std::string> failure) {
  // A success hides the sentence left by an earlier failure.
  exportFailure_->setVisible(failure.has_value());
  if (!failure)
    return;
  // A full disk or a refused thread must not look like a saved export.
  exportFailure_->setText(toQString("The export could not be saved: " + *failure));
  // The log entry is made on the core loop, like the page's other dealings with the center.
  environment_.request([](HostServices &) {
    observability::ObservabilityLog(observability::ObservabilityDomain::host, "diagnostics.exportFailed").warning();
  });
}

// Rebuilds the tree from nothing on each change. What the user opened and selected lives only in
// the items, so it is read by id before they are cleared and put back on the new ones. An id whose
// operation is no longer visible simply finds no match.
void DiagnosticsPage::redraw() {
  const bool enabled = model_.controlsEnabled();
  filter_->setEnabled(enabled);
  clear_->setEnabled(enabled);
  export_->setEnabled(enabled);

  // What the user opened and chose stays so across a new list.
  std::set<QString> expanded;
  QString selected;
  for (int i = 0; i < operations_->topLevelItemCount(); ++i) {
    auto *item = operations_->topLevelItem(i);
    if (item->isExpanded())
      expanded.insert(item->data(0, idRole).toString());
  }
  // The current item can be one that is not selected, for example where only the keyboard focus
  // rests; such a row is not selected anew.
  if (auto *current = operations_->currentItem(); current && current->isSelected())
    selected = current->data(0, idRole).toString();

  // Deletes the items together with the widgets set on them, so no item pointer taken before this
  // line may be used after it.
  operations_->clear();
  // Adapters by their manifests' names.
  const auto snapshot = environment_.snapshot;
  // Gives none for a client with no adapter record and for a manifest with an empty name; the row
  // then shows the client without a manifest's name. It refers to the local `snapshot`, so it must
  // not be kept beyond this call.
  const DiagnosticsClientName clientName = [&snapshot](std::string_view id) -> std::optional<std::string> {
    for (const auto &record : snapshot->adapterRecords)
      if (record.installed.clientID() == id && !record.installed.manifest.client.displayName.empty())
        return record.installed.manifest.client.displayName;
    return std::nullopt;
  };
  for (const auto &operation : model_.visibleOperations()) {
    auto row = model_.row(operation);
    // Rewrites the model's row in place with what the window knows, so it has to come before
    // addRow() copies the texts into labels.
    presentDiagnosticsRow(operation, row, clientName);
    auto *item = addRow(row);
    const QString id = item->data(0, idRole).toString();
    // Done after addRow(), as an item can be expanded only once it is in the tree.
    if (expanded.count(id))
      item->setExpanded(true);
    if (id == selected)
      operations_->setCurrentItem(item);
  }
  const bool none = operations_->topLevelItemCount() == 0;
  // The text is the model's choice: with a query that matches nothing it says so, and with no
  // query it says that there are no diagnostics yet.
  empty_->setText(toQString(model_.emptyText()));
  empty_->setVisible(none);
}

QTreeWidgetItem *DiagnosticsPage::addRow(const DiagnosticsOperationRowModel &row) {
  // Constructed on the tree, the item is appended to it, so the rows keep the order of
  // visibleOperations().
  auto *item = new QTreeWidgetItem(operations_);
  item->setData(0, idRole, toQString(row.id));

  // Made without a parent: setItemWidget() below hands this widget and `value` to the tree, which
  // deletes them with the item.
  auto *labelled = new QWidget;
  labelled->setObjectName(toQString("row:" + row.id));
  auto *lines = new QVBoxLayout(labelled);
  lines->setContentsMargins(2, 4, 2, 4);
  lines->setSpacing(3);
  auto *first = new QHBoxLayout;
  first->setSpacing(8);
  auto *time = makeLabel("time", row.time, labelled);
  FormView::equalWidthDigits(time);
  tintLabel(time, Tint::secondary);
  first->addWidget(time, 0, Qt::AlignVCenter);
  first->addWidget(makeElidingLabel("title", row.title, labelled), 0, Qt::AlignVCenter);
  auto *domain = makeLabel("domain", row.domain, labelled, true);
  tintLabel(domain, Tint::secondary);
  first->addWidget(domain, 0, Qt::AlignVCenter);
  first->addStretch(1);
  lines->addLayout(first);
  if (row.detail) {
    auto *detail = makeElidingLabel("detail", row.detail->text, labelled, true);
    if (row.detail->kind == DiagnosticsRowDetail::Kind::metrics)
      FormView::equalWidthDigits(detail);
    // Both kinds of failure, a code and a recorded cause, are orange; metrics and subtitles stay
    // in the secondary tint.
    const bool failure = row.detail->kind == DiagnosticsRowDetail::Kind::failureCode ||
                         row.detail->kind == DiagnosticsRowDetail::Kind::failureCause;
    tintLabel(detail, failure ? Tint::orange : Tint::secondary);
    lines->addWidget(detail);
  }

  auto *value = new QWidget;
  auto *values = new QVBoxLayout(value);
  values->setContentsMargins(2, 4, 8, 4);
  values->setSpacing(2);
  addOutcome(row.outcome, value, values, false, Qt::AlignRight);
  if (row.duration) {
    auto *duration = makeLabel("duration", *row.duration, value, true);
    FormView::equalWidthDigits(duration);
    tintLabel(duration, Tint::secondary);
    values->addWidget(duration, 0, Qt::AlignRight);
  }
  values->addStretch(1);

  // The item has no text of its own to measure, so its size comes from the widget. It is taken
  // once every line is in the layout; any earlier and a row with a detail would be measured
  // without it.
  item->setSizeHint(0, labelled->sizeHint());
  operations_->setItemWidget(item, 0, labelled);
  operations_->setItemWidget(item, 1, value);

  // An operation of one event gets no children, as its row already says everything; the tree then
  // shows no arrow for it.
  if (row.hasDisclosure()) {
    for (const auto &event : row.events) {
      auto *child = new QTreeWidgetItem(item);
      child->setData(0, idRole, toQString(event.id.string()));
      auto *line = new QWidget;
      auto *items = new QHBoxLayout(line);
      items->setContentsMargins(2, 1, 2, 1);
      items->setSpacing(10);
      auto *eventTime = makeLabel("time", event.time, line, true);
      FormView::equalWidthDigits(eventTime);
      tintLabel(eventTime, Tint::tertiary);
      items->addWidget(eventTime, 0, Qt::AlignBaseline);
      items->addWidget(makeElidingLabel("title", event.title, line, true), 0, Qt::AlignBaseline);
      addOutcome(event.outcome, line, items, true, Qt::AlignBaseline);
      // Why the event failed, beside it: the cause recorded with it, else
      // what the host knows of its code.
      std::optional<std::string> cause = event.failureCause;
      if (!cause && event.failureCode)
        cause = diagnosticsCauseText(*event.failureCode);
      if (cause) {
        // The label "cause" exists only where there is something to say, so its absence means that
        // neither the event nor the host has an explanation.
        auto *text = makeElidingLabel("cause", *cause, line, true);
        tintLabel(text, Tint::secondary);
        // The width the time, title and outcome leave, cut where it is
        // longer (a desktop's refusal may be): the title stays whole.
        text->setSizePolicy(QSizePolicy::Ignored, text->sizePolicy().verticalPolicy());
        items->addWidget(text, 1, Qt::AlignBaseline);
      } else {
        // Takes the room a cause would have had, so that the time, title and outcome stay together
        // at the left.
        items->addStretch(1);
      }
      child->setSizeHint(0, line->sizeHint());
      operations_->setItemWidget(child, 0, line);
    }
  }
  return item;
}

} // namespace vesk::host::window
