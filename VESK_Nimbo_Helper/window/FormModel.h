#pragma once

// A page as the one form widget draws it: a navigation title and grouped
// sections of rows. Pages are pure functions of the window's environment
// that make one of these; the widget updates what changed.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/Executor.h"

namespace vesk::host::window {

// The colour of a value: the system's secondary and tertiary styles, or
// its red, orange and green.
enum class Tint { primary, secondary, tertiary, red, orange, green };

std::string_view describe(Tint tint);

struct FormRow {
  enum class Kind {
    // A title and its value (with, at times, a second line in small type
    // beneath it); not clickable.
    value,
    // A status row: the whole row is a button that runs `action`; its value
    // in its tint and a chevron. Its accessible name is the title and its
    // accessible value the value.
    status,
    // A borderless button across the row's width, led by `symbol`.
    button,
    // A title, the state in its tint, and a button titled `actionTitle`
    // when there is one.
    permission,
    // The value alone in its tint, across the row, led by `symbol` when
    // set; selectable when `selectable` says so.
    text,
    // The value large, monospaced, centred and selectable (the pairing
    // code).
    code,
    // A switch titled `title` showing `on`; `action` runs when the user
    // flips it (the switch keeps no state of its own).
    toggle,
    // A spinning indicator labelled with the value.
    activity,
    // A title and a menu of `options`, showing the one whose id is
    // `selection`; a choice calls `choose` and the menu shows `selection`
    // again until a new model carries the choice.
    picker,
    // A title, a bar 120 points wide filled to `progress` (0 to 1) and
    // `value` beside it.
    progress,
    // One line of `buttons`: the leading ones from the left, the trailing
    // ones at the right end.
    buttons,
  };
  Kind kind = Kind::value;
  // Stable within its section, so that the widget updates rows in place.
  std::string id;
  std::string title;
  std::string value;
  Tint tint = Tint::secondary;
  std::optional<std::string> detail;
  std::optional<std::string> actionTitle;
  std::string symbol;
  // Empty: the title.
  std::string accessibleName;
  core::Work action;
  // A toggle's state.
  bool on = false;
  // Whether the row's button or switch can be used.
  bool enabled = true;
  // The button destroys something (drawn in red).
  bool destructive = false;
  // A text row's value can be selected and copied.
  bool selectable = false;
  // A value row's value in the caption font (a badge).
  bool captionValue = false;
  // A value row's digits of equal width (a countdown that must not jitter).
  bool equalWidthDigits = false;
  // A picker's.
  struct Option {
    std::string id;
    std::string title;
    bool enabled = true;
  };
  std::vector<Option> options = {};
  std::string selection = {};
  std::function<void(const std::string &id)> choose = {};
  // A progress row's.
  double progress = 0;
  // A buttons row's, in their order.
  struct Button {
    std::string title;
    core::Work action;
    bool destructive = false;
    bool trailing = false;
  };
  std::vector<Button> buttons = {};
};

// A confirmation dialog the page shows while its model carries it.
struct FormDialog {
  enum class Role { normal, cancel, destructive };
  struct Button {
    std::string title;
    Role role = Role::normal;
    bool isDefault = false;
    core::Work action;
  };
  std::string id;
  std::string title;
  std::string message;
  std::vector<Button> buttons;
  // Runs once the dialog closes, however it closes, after the action of
  // the button that closed it.
  core::Work closed;
};

// A folder chooser the page shows while its model carries it.
struct FormFolderChooser {
  std::string id;
  std::string title;
  // Whether a folder may be chosen; the chooser stays open on one that
  // may not, and nothing is chosen.
  std::function<bool(const std::string &folder)> accepts;
  // Runs with the folder chosen.
  std::function<void(const std::string &folder)> chosen;
  // Runs once the chooser closes, however it closes, after `chosen`.
  core::Work closed;
};

struct FormSection {
  std::string id;
  // Empty: no header.
  std::string header;
  std::vector<FormRow> rows;
  std::optional<std::string> footer;
  // The symbol before the header; empty: none.
  std::string headerSymbol = {};
  Tint footerTint = Tint::secondary;
};

// The rows most pages are made of.
// A value row: `title` and `value` in `tint`.
FormRow valueRow(std::string id, std::string title, std::string value, Tint tint = Tint::secondary);
// A text row: `text` alone in `tint` (also its title), led by `symbol`.
FormRow textRow(std::string id, std::string text, Tint tint, std::string symbol = {});
// A button row titled `title` that runs `action`.
FormRow buttonRow(std::string id, std::string title, core::Work action);

struct FormModel {
  std::string title;
  std::vector<FormSection> sections;
  std::optional<FormDialog> dialog = std::nullopt;
  std::optional<FormFolderChooser> chooser = std::nullopt;

  // The row with `id` in any section; none when absent.
  const FormRow *row(std::string_view id) const;
  const FormSection *section(std::string_view id) const;
};

} // namespace vesk::host::window
