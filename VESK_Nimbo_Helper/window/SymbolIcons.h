#pragma once

// The one table from the pages' symbol names ("square.grid.2x2",
// "chevron.right", ...) to the icons drawn for them.

#include <string_view>

#include <QIcon>

namespace vesk::host::window {

// An empty icon for a name the table lacks.
QIcon symbolIcon(std::string_view symbol);

} // namespace vesk::host::window
