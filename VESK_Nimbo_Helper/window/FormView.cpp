/*
 * Draws a FormModel as a scrolling column of sections and rows and keeps the Qt widgets in step
 * with each new model. setModel stores the model and compares its shape with that of the widgets
 * on screen: an equal shape goes to refreshRows, which writes into the existing widgets, and a
 * different one to rebuild, which makes new widgets and then refreshes them too. Click handlers
 * hold a row's position and look its action up in the stored model when they fire. The dialog and
 * the folder chooser are windows of their own, matched to the model by id and reporting back
 * through their finished signal.
 */
#include "VESK_Nimbo_Helper/window/FormView.h"

#include <algorithm>

#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSpacerItem>
#include <QSplitter>
#include <QStandardItemModel>
#include <QTreeView>
#include <QVBoxLayout>

#include "VESK_Nimbo_Helper/window/SymbolIcons.h"

namespace vesk::host::window {

namespace {

QString qText(const std::string &value) { return QString::fromStdString(value); }

// A title bar's font against the window's, and the room its buttons and
// margins take.
constexpr double titleFontScale = 1.2;
constexpr int titleBarButtonsWidth = 160;
// The folder chooser, inside the window's default 780 x 620.
constexpr int chooserWidth = 740;
constexpr int chooserHeight = 480;
// Room beside the places' names for the list's own margins.
constexpr int placesMargin = 12;

// The tint's name is kept on the label as a property, so the next call can tell whether anything
// changed. Primary clears the style sheet, which leaves the label the window's own text colour and
// not the one colour() gives.
void paint(QLabel *label, Tint tint) {
  const auto name = QString::fromUtf8(describe(tint).data(), static_cast<int>(describe(tint).size()));
  // A style sheet set again costs a polish of the label, even unchanged.
  if (label->property("tint").toString() == name)
    return;
  label->setProperty("tint", name);
  if (tint == Tint::primary)
    label->setStyleSheet({});
  else
    label->setStyleSheet(QStringLiteral("color: %1;").arg(FormView::colour(tint).name()));
}

QLabel *captionLabel(QWidget *parent) {
  auto *label = new QLabel(parent);
  QFont font = label->font();
  font.setPointSizeF(font.pointSizeF() * 0.85);
  label->setFont(font);
  paint(label, Tint::secondary);
  return label;
}

// A picker's entries follow the row's options; its current one is the
// row's selection, none when no option has that id.
void refreshPicker(QComboBox &picker, const FormRow &row) {
  // Clearing, filling and selecting change the current index, and QComboBox signals that; nobody
  // should hear of it while the entries are being replaced.
  QSignalBlocker blocker(&picker);
  bool same = picker.count() == static_cast<int>(row.options.size());
  for (int i = 0; same && i < picker.count(); ++i)
    same = picker.itemData(i).toString() == qText(row.options[static_cast<std::size_t>(i)].id) &&
           picker.itemText(i) == qText(row.options[static_cast<std::size_t>(i)].title);
  // The entries are replaced when their count, an id or a title differs. A change of the selection
  // or of an enabled flag alone keeps them and is handled below.
  if (!same) {
    picker.clear();
    for (const auto &option : row.options)
      picker.addItem(qText(option.title), qText(option.id));
  }
  // QComboBox has no enabled flag for an entry, but the items of its standard model do. With
  // another kind of model the cast gives null and the entries stay as they are.
  auto *items = qobject_cast<QStandardItemModel *>(picker.model());
  int current = -1;
  for (std::size_t i = 0; i < row.options.size(); ++i) {
    if (items)
      if (auto *item = items->item(static_cast<int>(i)))
        item->setEnabled(row.options[i].enabled);
    // The first option with the selected id wins. With no match `current` stays -1, which makes
    // the picker show no choice.
    if (current < 0 && row.options[i].id == row.selection)
      current = static_cast<int>(i);
  }
  picker.setCurrentIndex(current);
}

// A folder chooser that keeps itself open on a folder its model does not
// accept.
class FolderChooserDialog final : public QFileDialog {
public:
  FolderChooserDialog(QWidget *parent, std::function<bool(const std::string &)> accepts)
      : QFileDialog(parent), accepts_(std::move(accepts)) {}

  // Returning without calling the base class is what keeps the dialog open. With an `accepts_`
  // function, an empty selection is refused as well as a folder it turns down; without one, the
  // decision is left to QFileDialog.
  void accept() override {
    const QStringList folders = selectedFiles();
    if (accepts_ && (folders.isEmpty() || !accepts_(folders.first().toStdString())))
      return;
    QFileDialog::accept();
  }

private:
  std::function<bool(const std::string &)> accepts_;
};

// Labels inside a clickable row let the clicks through to it.
QLabel *passiveLabel(const QString &value, QWidget *parent) {
  auto *label = new QLabel(value, parent);
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  return label;
}

} // namespace

FormView::FormView(QWidget *parent) : QScrollArea(parent) {
  // The content follows the width of the view, so rows fill it and wrapped text breaks again when
  // the window is resized.
  setWidgetResizable(true);
  setFrameShape(QFrame::NoFrame);
}

// Changes the family and keeps the label's size and weight, so it can follow captionLabel on the
// same label. The style hint lets Qt pick another monospaced font where the named one is not
// installed.
void FormView::equalWidthDigits(QLabel *label) {
  QFont digits = label->font();
  digits.setStyleHint(QFont::Monospace);
  digits.setFamily(QStringLiteral("DejaVu Sans Mono"));
  label->setFont(digits);
}

QColor FormView::colour(Tint tint) {
  switch (tint) {
  case Tint::primary:
    return QColor(0x1d, 0x1d, 0x1f);
  case Tint::secondary:
    return QColor(0x80, 0x80, 0x80);
  case Tint::tertiary:
    return QColor(0xb0, 0xb0, 0xb0);
  case Tint::red:
    return QColor(0xff, 0x3b, 0x30);
  case Tint::orange:
    return QColor(0xff, 0x95, 0x00);
  case Tint::green:
    return QColor(0x34, 0xc7, 0x59);
  }
  return QColor(0x1d, 0x1d, 0x1f);
}

// Writes out, in order, what decides which widgets are made. A section "net" headed "Network" with
// no symbol, a footer and one plain value row "ip" gives "[net|Network||footer]ip:0;". Values,
// tints and enabled flags are left out, so that a change in them alone keeps the widgets, and with
// them focus and scroll position.
std::string FormView::shape(const FormModel &model) {
  std::string made;
  for (const auto &section : model.sections) {
    made += "[" + section.id + "|" + section.header + "|" + section.headerSymbol + (section.footer ? "|footer" : "") +
            "]";
    for (const auto &row : section.rows) {
      made += row.id + ":" + std::to_string(static_cast<int>(row.kind)) + (row.captionValue ? "c" : "") +
              (row.equalWidthDigits ? "d" : "");
      for (const auto &button : row.buttons)
        made += "," + button.title;
      made += ";";
    }
  }
  return made;
}

// The model is stored before anything else, because the methods called from here read `model_` and
// take no argument. The dialog and the chooser are not part of the shape, so they are compared
// after either path.
void FormView::setModel(FormModel model) {
  model_ = std::move(model);
  auto newShape = shape(model_);
  // Without a title label nothing has been built yet, and refreshRows needs that label. The test
  // makes the first model build its widgets even when it has no sections and so an empty shape.
  if (title_ && newShape == shape_) {
    refreshRows();
  } else {
    shape_ = std::move(newShape);
    rebuild();
  }
  syncDialog();
  syncChooser();
}

// Runs when the user picks an entry. The positions were fixed when the row was built, so they are
// checked against the model as it is now; one out of range does nothing.
void FormView::choose(std::size_t section, std::size_t index, int option) {
  if (section >= model_.sections.size() || index >= model_.sections[section].rows.size())
    return;
  const auto &row = model_.sections[section].rows[index];
  if (option < 0 || static_cast<std::size_t>(option) >= row.options.size())
    return;
  // Both are copied out of the row first: the callback may set a new model, which replaces the
  // vectors that `row` refers into.
  auto chosen = row.options[static_cast<std::size_t>(option)].id;
  auto choose = row.choose;
  // The menu shows the published value until a model carries the choice.
  refreshRows();
  if (choose)
    choose(chosen);
}

// Brings the open dialog in line with the model. No dialog in the model closes the open one, the
// same id leaves it alone, and another id opens a new box. Changed text or buttons therefore need
// a new id to be shown.
void FormView::syncDialog() {
  if (!model_.dialog) {
    if (dialog_) {
      // Closed by the model: nothing of it runs.
      auto *open = dialog_.data();
      dialog_ = nullptr;
      // Disconnected before closing, since close() can emit finished, and the handler below would
      // then run `closed` and perhaps a button's action.
      QObject::disconnect(open, nullptr, this, nullptr);
      open->close();
      open->deleteLater();
    }
    return;
  }
  // The object name doubles as the record of which dialog is open.
  if (dialog_ && dialog_->objectName() == qText("dialog:" + model_.dialog->id))
    return;
  const auto &dialog = *model_.dialog;
  // The parent is the window and not the form's content, so a rebuild while the box is open does
  // not delete it.
  auto *box = new QMessageBox(window());
  box->setObjectName(qText("dialog:" + dialog.id));
  box->setWindowTitle(qText(dialog.title));
  box->setText(qText(dialog.title));
  box->setInformativeText(qText(dialog.message));
  // A window manager cuts a title wider than its window short. The box
  // sizes itself to its text alone, so a row as wide as the title in a
  // title bar's font (bold, a little larger than the window's), with room
  // for the frame's buttons, keeps it at least that wide.
  QFont titleFont = box->font();
  titleFont.setBold(true);
  titleFont.setPointSizeF(titleFont.pointSizeF() * titleFontScale);
  // A title 300 pixels wide in this font asks for 300 + 160 = 460.
  const int titleWidth = QFontMetrics(titleFont).horizontalAdvance(qText(dialog.title)) + titleBarButtonsWidth;
  // QMessageBox lays itself out in a grid. The spacer takes a new last row across all columns and
  // has no height, so it widens the box without adding a visible gap. If the layout were of
  // another kind, the width would be left alone.
  if (auto *grid = qobject_cast<QGridLayout *>(box->layout()))
    grid->addItem(new QSpacerItem(titleWidth, 0, QSizePolicy::Minimum, QSizePolicy::Minimum), grid->rowCount(), 0,
                  1, grid->columnCount());
  // The actions are copied along with their buttons, so the handler does not depend on the model
  // still carrying this dialog when it closes.
  std::vector<std::pair<QAbstractButton *, core::Work>> actions;
  for (const auto &button : dialog.buttons) {
    auto role = button.role == FormDialog::Role::cancel        ? QMessageBox::RejectRole
                : button.role == FormDialog::Role::destructive ? QMessageBox::DestructiveRole
                                                               : QMessageBox::AcceptRole;
    auto *made = box->addButton(qText(button.title), role);
    if (button.isDefault)
      box->setDefaultButton(made);
    // Pressing Esc or closing the box then counts as a click on this button, so its action runs in
    // those cases too.
    if (button.role == FormDialog::Role::cancel)
      box->setEscapeButton(made);
    actions.emplace_back(made, button.action);
  }
  QObject::connect(box, &QMessageBox::finished, this,
                   [this, box, actions = std::move(actions), closed = dialog.closed](int) {
                     // Cleared before any action runs, so that a model set by an action does not
                     // take this finished box for an open one. The comparison spares a newer box
                     // that may already have taken its place.
                     if (dialog_ == box)
                       dialog_ = nullptr;
                     // Deletion waits for the event loop, so the box can still be asked below
                     // which button was clicked.
                     box->deleteLater();
                     auto *clicked = box->clickedButton();
                     // A box that closed without a button has no clicked button, so no entry
                     // matches and `closed` alone runs.
                     for (const auto &[button, action] : actions)
                       if (button == clicked && action)
                         action();
                     if (closed)
                       closed();
                   });
  dialog_ = box;
  // open() returns at once and blocks input to the parent window; the outcome arrives through
  // finished.
  box->open();
}

// Follows the same rules as syncDialog: matched by id, closed silently when the model drops it,
// and left as it is while the id stays the same.
void FormView::syncChooser() {
  if (!model_.chooser) {
    if (chooser_) {
      // Closed by the model: nothing of it runs.
      auto *open = chooser_.data();
      chooser_ = nullptr;
      // As for the dialog, this comes before close() so that neither `chosen` nor `closed` runs.
      QObject::disconnect(open, nullptr, this, nullptr);
      open->close();
      open->deleteLater();
    }
    return;
  }
  if (chooser_ && chooser_->objectName() == qText("chooser:" + model_.chooser->id))
    return;
  const auto &chooser = *model_.chooser;
  auto *dialog = new FolderChooserDialog(window(), chooser.accepts);
  dialog->setObjectName(qText("chooser:" + chooser.id));
  dialog->setWindowTitle(qText(chooser.title));
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setOption(QFileDialog::ShowDirsOnly);
  // Qt's own dialog, so that its accepting goes through the check above.
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  // Within the window's default size, every column of the folder list in
  // full: the name takes what the size, type and date leave.
  dialog->resize(chooserWidth, chooserHeight);
  // The list, the places and the splitter are looked up by the object names Qt gives them in its
  // own dialog, so the native one must be turned off first. A name that is not found skips its
  // adjustment and the chooser still works.
  if (auto *list = dialog->findChild<QTreeView *>(QStringLiteral("treeView"))) {
    list->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    // Has to follow the call for all columns, which would otherwise set the name column back to
    // fitting its contents.
    list->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  }
  // The places beside it ("Computer", the home folder) as wide as their
  // names.
  auto *places = dialog->findChild<QAbstractItemView *>(QStringLiteral("sidebar"));
  auto *splitter = dialog->findChild<QSplitter *>(QStringLiteral("splitter"));
  if (places && splitter && splitter->count() == 2) {
    // Names 110 wide in a frame of 1 give 110 + 2 + 12 = 124; a splitter 700 wide then leaves 576
    // for the folder list. The max below keeps that remainder from going negative in a narrow
    // splitter.
    const int wanted = places->sizeHintForColumn(0) + 2 * places->frameWidth() + placesMargin;
    splitter->setSizes({wanted, std::max(0, splitter->width() - wanted)});
  }
  // The callbacks are captured as copies, because the model may have been replaced by the time the
  // user decides.
  auto finished = [this, dialog, chosen = chooser.chosen, accepts = chooser.accepts,
                   closed = chooser.closed](int result) {
    if (chooser_ == dialog)
      chooser_ = nullptr;
    dialog->deleteLater();
    const QStringList folders = dialog->selectedFiles();
    // Cancelling, or ending with nothing selected, skips `chosen` and goes straight to `closed`.
    if (result == QDialog::Accepted && !folders.isEmpty()) {
      const auto folder = folders.first().toStdString();
      // Asked again after the dialog's own check: a folder that is no longer acceptable is not
      // passed on, though the chooser has closed by then.
      if ((!accepts || accepts(folder)) && chosen)
        chosen(folder);
    }
    if (closed)
      closed();
  };
  QObject::connect(dialog, &QFileDialog::finished, this, std::move(finished));
  chooser_ = dialog;
  dialog->open();
}

// `button` is the position in the row's whole list, leading and trailing buttons together, as
// makeRow counted it.
void FormView::runButton(std::size_t section, std::size_t index, std::size_t button) {
  if (section >= model_.sections.size() || index >= model_.sections[section].rows.size())
    return;
  const auto &buttons = model_.sections[section].rows[index].buttons;
  if (button >= buttons.size())
    return;
  // A copy, as for a row's action.
  auto action = buttons[button].action;
  if (action)
    action();
}

void FormView::runAction(std::size_t section, std::size_t index) {
  if (section >= model_.sections.size() || index >= model_.sections[section].rows.size())
    return;
  // A copy: the action may replace the model (a navigation redraws).
  auto action = model_.sections[section].rows[index].action;
  // A row without an action can still be clicked; nothing happens then.
  if (action)
    action();
}

// Makes the widgets for one row and records in `widgets` the ones refreshRows writes to later.
// Values, details and states stay blank here, because rebuild ends with a refresh. Titles, fonts
// and symbols are mostly set here. The widget returned has no parent yet; the layout it is added
// to in rebuild gives it one.
QWidget *FormView::makeRow(const FormRow &row, std::size_t section, std::size_t index, RowWidgets &widgets) {
  QWidget *widget = nullptr;
  QHBoxLayout *layout = nullptr;
  switch (row.kind) {
  case FormRow::Kind::value: {
    widget = new QWidget;
    layout = new QHBoxLayout(widget);
    layout->addWidget(new QLabel(qText(row.title), widget));
    layout->addStretch(1);
    auto *column = new QVBoxLayout;
    column->setSpacing(2);
    widgets.value = row.captionValue ? captionLabel(widget) : new QLabel(widget);
    widgets.value->setObjectName("value");
    widgets.value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    if (row.equalWidthDigits)
      equalWidthDigits(widgets.value);
    // Made for a row without a detail too and then hidden by refreshRows, so a detail can come and
    // go without a rebuild.
    widgets.detail = captionLabel(widget);
    widgets.detail->setObjectName("detail");
    widgets.detail->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    column->addWidget(widgets.value);
    column->addWidget(widgets.detail);
    layout->addLayout(column);
    break;
  }
  case FormRow::Kind::status: {
    auto *button = new QPushButton;
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    layout = new QHBoxLayout(button);
    layout->addWidget(passiveLabel(qText(row.title), button));
    layout->addStretch(1);
    layout->setSpacing(6);
    widgets.value = passiveLabel({}, button);
    widgets.value->setObjectName("value");
    layout->addWidget(widgets.value);
    // The chevron, small, semibold, in the tertiary style.
    auto *chevron = passiveLabel(QStringLiteral("\u203a"), button);
    QFont chevronFont = chevron->font();
    chevronFont.setWeight(QFont::DemiBold);
    chevron->setFont(chevronFont);
    paint(chevron, Tint::tertiary);
    layout->addWidget(chevron);
    // A push button takes its size from its own text and icon, of which this one has none, and not
    // from a layout inside it. Without this height the labels would not be sure of their room.
    button->setMinimumHeight(layout->sizeHint().height());
    QObject::connect(button, &QPushButton::clicked, this, [this, section, index] { runAction(section, index); });
    widgets.button = button;
    widget = button;
    break;
  }
  case FormRow::Kind::button: {
    auto *button = new QPushButton(symbolIcon(row.symbol), qText(row.title));
    button->setFlat(true);
    button->setStyleSheet(QStringLiteral("text-align: left; padding: 6px 10px;"));
    QObject::connect(button, &QPushButton::clicked, this, [this, section, index] { runAction(section, index); });
    widgets.button = button;
    widget = button;
    break;
  }
  case FormRow::Kind::picker: {
    widget = new QWidget;
    layout = new QHBoxLayout(widget);
    layout->addWidget(new QLabel(qText(row.title), widget));
    layout->addStretch(1);
    widgets.picker = new QComboBox(widget);
    widgets.picker->setObjectName("picker");
    widgets.picker->setAccessibleName(qText(row.title));
    // `activated` comes from the user's choice and not from setCurrentIndex, so refreshPicker
    // putting the selection back does not call this again.
    QObject::connect(widgets.picker, &QComboBox::activated, this,
                     [this, section, index](int option) { choose(section, index, option); });
    layout->addWidget(widgets.picker);
    break;
  }
  case FormRow::Kind::progress: {
    widget = new QWidget;
    layout = new QHBoxLayout(widget);
    layout->addWidget(new QLabel(qText(row.title), widget));
    layout->addStretch(1);
    layout->setSpacing(8);
    widgets.bar = new QProgressBar(widget);
    widgets.bar->setObjectName("bar");
    widgets.bar->setFixedWidth(120);
    // The bar counts in whole numbers, so the fraction is shown in thousandths.
    widgets.bar->setRange(0, 1000);
    widgets.bar->setTextVisible(false);
    layout->addWidget(widgets.bar);
    widgets.value = new QLabel(widget);
    widgets.value->setObjectName("value");
    equalWidthDigits(widgets.value);
    layout->addWidget(widgets.value);
    break;
  }
  case FormRow::Kind::permission: {
    widget = new QWidget;
    layout = new QHBoxLayout(widget);
    layout->addWidget(new QLabel(qText(row.title), widget));
    layout->addStretch(1);
    layout->setSpacing(8);
    widgets.value = new QLabel(widget);
    widgets.value->setObjectName("value");
    layout->addWidget(widgets.value);
    auto *button = new QPushButton(widget);
    button->setObjectName("action");
    QObject::connect(button, &QPushButton::clicked, this, [this, section, index] { runAction(section, index); });
    layout->addWidget(button);
    widgets.button = button;
    break;
  }
  case FormRow::Kind::text: {
    widget = new QWidget;
    layout = new QHBoxLayout(widget);
    layout->setSpacing(6);
    if (!row.symbol.empty()) {
      auto *icon = new QLabel(widget);
      icon->setObjectName("symbol");
      icon->setPixmap(symbolIcon(row.symbol).pixmap(16, 16));
      layout->addWidget(icon);
    }
    widgets.value = new QLabel(widget);
    widgets.value->setObjectName("value");
    widgets.value->setWordWrap(true);
    if (row.selectable)
      widgets.value->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    layout->addWidget(widgets.value, 1);
    break;
  }
  case FormRow::Kind::code: {
    widget = new QWidget;
    layout = new QHBoxLayout(widget);
    layout->setContentsMargins(0, 6, 0, 6);
    widgets.value = new QLabel(widget);
    widgets.value->setObjectName("value");
    QFont font(QStringLiteral("monospace"));
    font.setStyleHint(QFont::Monospace);
    font.setPointSize(34);
    font.setWeight(QFont::DemiBold);
    widgets.value->setFont(font);
    widgets.value->setAlignment(Qt::AlignCenter);
    widgets.value->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    layout->addWidget(widgets.value, 1);
    break;
  }
  case FormRow::Kind::toggle: {
    widget = new QWidget;
    layout = new QHBoxLayout(widget);
    auto *toggle = new QCheckBox(qText(row.title), widget);
    toggle->setObjectName("action");
    // Mirrors the check box, which puts its box at the right end of the row with the title to the
    // left of it.
    toggle->setLayoutDirection(Qt::RightToLeft);
    // The action may bring a new model and a rebuild, so afterwards the row is looked up again by
    // id and the QPointer tells whether the check box still exists. `clicked` is not emitted by
    // setChecked, so restoring the state does not run the action a second time.
    QObject::connect(toggle, &QCheckBox::clicked, this, [this, section, index, id = row.id, shown = QPointer(toggle)] {
      runAction(section, index);
      // The switch shows what the model says, whatever the click did.
      if (const auto *now = model_.row(id); now && shown)
        shown->setChecked(now->on);
    });
    layout->addWidget(toggle, 1);
    widgets.button = toggle;
    break;
  }
  case FormRow::Kind::buttons: {
    widget = new QWidget;
    layout = new QHBoxLayout(widget);
    layout->setSpacing(8);
    // Leading buttons, the flexible space, then the trailing ones.
    auto add = [&](bool trailing) {
      // `b` runs over the whole list in both passes, which keeps it the index runButton expects.
      // With Open, a trailing Delete and Copy, the first pass adds 0 and 2, and the second adds 1
      // after the space.
      for (std::size_t b = 0; b < row.buttons.size(); ++b) {
        const auto &entry = row.buttons[b];
        if (entry.trailing != trailing)
          continue;
        auto *button = new QPushButton(qText(entry.title), widget);
        button->setObjectName(qText("action:" + entry.title));
        if (entry.destructive)
          button->setStyleSheet(QStringLiteral("color: %1;").arg(colour(Tint::red).name()));
        QObject::connect(button, &QPushButton::clicked, this,
                         [this, section, index, b] { runButton(section, index, b); });
        layout->addWidget(button, 0, Qt::AlignVCenter);
      }
    };
    add(false);
    layout->addStretch(1);
    add(true);
    break;
  }
  case FormRow::Kind::activity: {
    widget = new QWidget;
    layout = new QHBoxLayout(widget);
    layout->setSpacing(8);
    auto *spinner = new QProgressBar(widget);
    spinner->setObjectName("spinner");
    // An empty range makes QProgressBar show a moving busy indicator instead of a share done.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(48, 10);
    layout->addWidget(spinner);
    widgets.value = new QLabel(widget);
    widgets.value->setObjectName("value");
    layout->addWidget(widgets.value, 1);
    break;
  }
  }
  // Each kind needs a case above that sets `widget`; a new kind without one would arrive here with
  // a null pointer.
  widget->setObjectName(qText("row:" + row.id));
  widgets.row = widget;
  return widget;
}

// Replaces the whole content with widgets made from the stored model. The new content is completed
// off screen, swapped in, filled by refreshRows and last of all scrolled.
void FormView::rebuild() {
  ++rebuilds_;
  // A row that comes or goes on the page being read (an update check's
  // result below the fold) keeps the reader where they were; another page
  // starts at its top.
  const bool samePage = title_ && title_->text() == qText(model_.title);
  // Read while the old title and content are still in place; both are replaced below.
  const int scrolled = samePage ? verticalScrollBar()->value() : 0;
  auto *content = new QWidget;
  content->setObjectName("form");
  auto *column = new QVBoxLayout(content);
  column->setContentsMargins(20, 16, 20, 16);
  column->setSpacing(6);
  title_ = new QLabel(content);
  title_->setObjectName("title");
  QFont titleFont = title_->font();
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.6);
  titleFont.setBold(true);
  title_->setFont(titleFont);
  column->addWidget(title_);
  column->addSpacing(8);

  sections_.clear();
  for (std::size_t s = 0; s < model_.sections.size(); ++s) {
    const auto &section = model_.sections[s];
    SectionWidgets widgets;
    if (!section.header.empty()) {
      widgets.header = new QLabel(qText(section.header), content);
      QFont font = widgets.header->font();
      font.setBold(true);
      widgets.header->setFont(font);
      // A symbol that yields no icon gets the same plain header as a section without one.
      const QIcon icon = section.headerSymbol.empty() ? QIcon() : symbolIcon(section.headerSymbol);
      if (icon.isNull()) {
        column->addWidget(widgets.header);
      } else {
        auto *line = new QHBoxLayout;
        line->setSpacing(6);
        auto *symbol = new QLabel(content);
        symbol->setObjectName(qText("symbol:" + section.id));
        symbol->setPixmap(icon.pixmap(16, 16));
        line->addWidget(symbol);
        line->addWidget(widgets.header, 1);
        column->addLayout(line);
      }
    }
    auto *group = new QFrame(content);
    group->setObjectName(qText("section:" + section.id));
    group->setFrameShape(QFrame::StyledPanel);
    auto *rows = new QVBoxLayout(group);
    rows->setContentsMargins(4, 2, 4, 2);
    rows->setSpacing(0);
    for (std::size_t r = 0; r < section.rows.size(); ++r) {
      RowWidgets rowWidgets;
      rows->addWidget(makeRow(section.rows[r], s, r, rowWidgets));
      // Pushed in the model's order, so that the same section and row positions lead to the
      // model's entry and to its widgets. refreshRows and setRowValue rely on this.
      widgets.rows.push_back(rowWidgets);
    }
    column->addWidget(group);
    if (section.footer) {
      widgets.footer = captionLabel(content);
      widgets.footer->setObjectName(qText("footer:" + section.id));
      widgets.footer->setWordWrap(true);
      column->addWidget(widgets.footer);
    }
    column->addSpacing(12);
    sections_.push_back(std::move(widgets));
  }
  // Takes up the spare height, so a short page stays at the top instead of spreading out.
  column->addStretch(1);
  // The old content goes once control is back in the event loop: the
  // click that asked for this may still be running in one of its buttons.
  if (auto *old = takeWidget())
    old->deleteLater();
  setWidget(content);
  // The new labels are still blank here. Filling them before the scroll position is restored
  // matters, because their text decides how tall the page is.
  refreshRows();
  if (scrolled > 0) {
    // The scroll range follows the new content once its layout has run.
    content->layout()->activate();
    // The scroll bar limits the value to its range, so a page that became shorter ends up at its
    // bottom.
    verticalScrollBar()->setValue(scrolled);
  }
}

// Writes the stored model into the existing widgets. Also called by choose, to undo what the
// user's pick changed in the menu. Model and widgets are walked side by side up to the shorter of
// the two, and a null pointer means that the row's kind has no such part.
void FormView::refreshRows() {
  title_->setText(qText(model_.title));
  for (std::size_t s = 0; s < model_.sections.size() && s < sections_.size(); ++s) {
    const auto &section = model_.sections[s];
    auto &widgets = sections_[s];
    if (widgets.footer && section.footer) {
      widgets.footer->setText(qText(*section.footer));
      paint(widgets.footer, section.footerTint);
    }
    for (std::size_t r = 0; r < section.rows.size() && r < widgets.rows.size(); ++r) {
      const auto &row = section.rows[r];
      auto &rowWidgets = widgets.rows[r];
      if (rowWidgets.value) {
        rowWidgets.value->setText(qText(row.value));
        paint(rowWidgets.value, row.tint);
      }
      if (rowWidgets.detail) {
        rowWidgets.detail->setText(row.detail ? qText(*row.detail) : QString());
        rowWidgets.detail->setVisible(row.detail.has_value());
      }
      const auto &name = row.accessibleName.empty() ? row.title : row.accessibleName;
      rowWidgets.row->setAccessibleName(qText(name));
      if (row.kind == FormRow::Kind::status)
        rowWidgets.row->setAccessibleDescription(qText(row.value));
      if (row.kind == FormRow::Kind::permission && rowWidgets.button) {
        // With no action title the button is hidden, not removed, so it can return without a
        // rebuild.
        rowWidgets.button->setText(row.actionTitle ? qText(*row.actionTitle) : QString());
        rowWidgets.button->setVisible(row.actionTitle.has_value());
        if (rowWidgets.button->property("destructive").toBool() != row.destructive) {
          rowWidgets.button->setProperty("destructive", row.destructive);
          rowWidgets.button->setStyleSheet(row.destructive ? QStringLiteral("color: %1;").arg(colour(Tint::red).name())
                                                           : QString());
        }
      }
      if (rowWidgets.button) {
        rowWidgets.button->setEnabled(row.enabled);
        const auto style = row.destructive ? QStringLiteral("color: %1;").arg(colour(Tint::red).name()) : QString();
        // The button kind is left out because its style sheet holds the alignment and padding from
        // makeRow, which this would wipe. The comparison avoids setting an unchanged sheet again.
        if (row.kind != FormRow::Kind::button && rowWidgets.button->styleSheet() != style)
          rowWidgets.button->setStyleSheet(style);
      }
      if (row.kind == FormRow::Kind::toggle && rowWidgets.button) {
        // setChecked emits toggled when the state changes; blocked, because this change comes from
        // the model and not from the user.
        QSignalBlocker blocker(rowWidgets.button);
        rowWidgets.button->setText(qText(row.title));
        rowWidgets.button->setChecked(row.on);
      }
      if (rowWidgets.picker)
        refreshPicker(*rowWidgets.picker, row);
      // Clamped, scaled and rounded: 0.4567 becomes 457, and 1.3 is held to 1 and fills the bar at
      // 1000.
      if (rowWidgets.bar)
        rowWidgets.bar->setValue(static_cast<int>(std::clamp(row.progress, 0.0, 1.0) * 1000 + 0.5));
    }
  }
}

// Changes one value without a new model, a shape comparison or a refresh of the other rows. The
// stored model is changed along with the label, so a later refresh writes the same text again. The
// first row with the id is taken; a row whose kind has no value label still stores the value and
// returns true. An unknown id changes nothing and returns false.
bool FormView::setRowValue(std::string_view id, const std::string &value) {
  for (std::size_t s = 0; s < model_.sections.size() && s < sections_.size(); ++s) {
    auto &rows = model_.sections[s].rows;
    for (std::size_t r = 0; r < rows.size() && r < sections_[s].rows.size(); ++r) {
      if (rows[r].id != id)
        continue;
      rows[r].value = value;
      if (auto *label = sections_[s].rows[r].value)
        label->setText(qText(value));
      return true;
    }
  }
  return false;
}

} // namespace vesk::host::window
