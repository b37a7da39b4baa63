#pragma once

// Where the host keeps its files, following the XDG base directories.

#include <filesystem>

namespace vesk::platform {

// $HOME, else the password database's home folder.
std::filesystem::path homeDirectory();
// The Application Support folder: $XDG_DATA_HOME when absolute, else
// ~/.local/share.
std::filesystem::path applicationSupportDirectory();
// $XDG_CONFIG_HOME when absolute, else ~/.config.
std::filesystem::path configurationDirectory();

} // namespace vesk::platform
