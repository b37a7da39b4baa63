#include "VESK_Nimbo_Helper/window/FormModel.h"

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
