#pragma once

// The one table from the pages' symbol names ("square.grid.2x2",
// "chevron.right", ...) to the icons drawn for them. Most are the style's
// own pixmaps; the status and tray symbols are drawn here, at any size and
// in any colour, since their colour carries meaning.

#include <optional>
#include <string_view>

#include <QColor>
#include <QIcon>

namespace vesk::host::window {

// An empty icon for a name the table lacks. A drawn symbol takes
// `colour`, else its own (the palette's text colour, or green for the
// filled checkmark); the style's pixmaps keep theirs.
QIcon symbolIcon(std::string_view symbol, std::optional<QColor> colour = std::nullopt);

} // namespace vesk::host::window
