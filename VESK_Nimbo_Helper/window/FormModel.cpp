/*
 * Turns tints into names, builds the common kinds of row and finds rows and sections by id. The
 * builders take their strings by value and move them into the row; a field they do not set keeps
 * its default from FormRow. The lookups return a pointer into the model's own vectors, valid until
 * those vectors change or the model goes.
 */
#include "VESK_Nimbo_Helper/window/FormModel.h"

#include <utility>

namespace vesk::host::window {

std::string_view describe(Tint tint) {
  switch (tint) {
  case Tint::primary:
    return "primary";
  case Tint::secondary:
    return "secondary";
  case Tint::tertiary:
    return "tertiary";
  case Tint::red:
    return "red";
  case Tint::orange:
    return "orange";
  case Tint::green:
    return "green";
  }
  return "primary";
}

FormRow valueRow(std::string id, std::string title, std::string value, Tint tint) {
  FormRow row;
  row.kind = FormRow::Kind::value;
  row.id = std::move(id);
  row.title = std::move(title);
  row.value = std::move(value);
  row.tint = tint;
  return row;
}

FormRow textRow(std::string id, std::string text, Tint tint, std::string symbol) {
  FormRow row;
  row.kind = FormRow::Kind::text;
  row.id = std::move(id);
  // Copied here, before the move below empties `text`.
  row.title = text;
  row.value = std::move(text);
  row.tint = tint;
  row.symbol = std::move(symbol);
  return row;
}

FormRow buttonRow(std::string id, std::string title, core::Work action) {
  FormRow row;
  row.kind = FormRow::Kind::button;
  row.id = std::move(id);
  row.title = std::move(title);
  row.action = std::move(action);
  return row;
}

// When two sections hold the same id, the row of the earlier section is returned.
const FormRow *FormModel::row(std::string_view id) const {
  for (const auto &section : sections)
    for (const auto &entry : section.rows)
      if (entry.id == id)
        return &entry;
  return nullptr;
}

const FormSection *FormModel::section(std::string_view id) const {
  for (const auto &entry : sections)
    if (entry.id == id)
      return &entry;
  return nullptr;
}

} // namespace vesk::host::window
