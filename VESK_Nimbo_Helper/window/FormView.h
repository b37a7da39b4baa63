#pragma once

// The one widget that draws any page's form: the navigation title, then
// each section's header, its rows in a group and its footer. A new model
// of the same shape (the same sections and rows, by id and kind) updates
// the texts, colours and actions in place; another shape is built afresh.
//
// For tests and assistive tools each row is named "row:<id>", its value
// label "value", the second line "detail" and its button "action", a
// picker's menu "picker" and a progress row's bar "bar"; a label's tint is
// its "tint" property. The model's dialog is a message box named
// "dialog:<id>", opened with open() and closed when a model no longer
// carries it; its folder chooser likewise a file dialog named
// "chooser:<id>". A buttons row's buttons are named "action:<title>".

#include <string>
#include <vector>

#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>
#include <QScrollArea>

#include "VESK_Nimbo_Helper/window/FormModel.h"

class QLabel;
class QAbstractButton;
class QComboBox;
class QProgressBar;
class QVBoxLayout;

namespace vesk::host::window {

class FormView final : public QScrollArea {
public:
  explicit FormView(QWidget *parent = nullptr);

  void setModel(FormModel model);
  const FormModel &model() const { return model_; }
  // Sets the value of the row `id` in place, drawing nothing else (a live
  // countdown); false when there is no such row.
  bool setRowValue(std::string_view id, const std::string &value);
  // How many times the widgets were built afresh (not updated in place).
  int rebuilds() const { return rebuilds_; }

  // The colour a tint draws with.
  static QColor colour(Tint tint);
  // Sets `label` in digits of equal width, so that a text that counts
  // (a countdown, times in a column) does not jitter.
  static void equalWidthDigits(QLabel *label);
  // The open dialog, if any.
  QMessageBox *dialog() const { return dialog_; }
  // The open folder chooser, if any.
  QFileDialog *chooser() const { return chooser_; }

private:
  struct RowWidgets {
    QWidget *row = nullptr;
    QLabel *value = nullptr;
    QLabel *detail = nullptr;
    QAbstractButton *button = nullptr;
    QComboBox *picker = nullptr;
    QProgressBar *bar = nullptr;
  };
  struct SectionWidgets {
    QLabel *header = nullptr;
    QLabel *footer = nullptr;
    std::vector<RowWidgets> rows;
  };

  static std::string shape(const FormModel &model);
  void rebuild();
  void refreshRows();
  QWidget *makeRow(const FormRow &row, std::size_t section, std::size_t index, RowWidgets &widgets);
  void runAction(std::size_t section, std::size_t index);
  void runButton(std::size_t section, std::size_t index, std::size_t button);
  void choose(std::size_t section, std::size_t index, int option);
  void syncDialog();
  void syncChooser();

  FormModel model_;
  std::string shape_;
  QLabel *title_ = nullptr;
  std::vector<SectionWidgets> sections_;
  int rebuilds_ = 0;
  QPointer<QMessageBox> dialog_;
  QPointer<QFileDialog> chooser_;
};

} // namespace vesk::host::window
