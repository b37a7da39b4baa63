#pragma once

// Which Debian package installed a desktop entry file, and that package's
// version, from dpkg's database: each installed package's file list
// (info/<package>.list, or info/<package>:<arch>.list for a multi-arch
// one) and the status file, whose stanzas give each package's Status and
// Version.
//
// The database can be large (thousands of lists), so it is read once and
// again only after dpkg changed it (the status file's size or modification
// time), and only the lists' desktop entry files are kept. Slow on a
// change (file I/O): call it on a serial queue. Safe from any thread.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace vesk::platform {

inline constexpr const char *dpkgDatabaseFolder = "/var/lib/dpkg";

// The status file of a busy system is a few megabytes, a file list at most
// a few; past these bounds the database is not one we read.
inline constexpr std::size_t maximumDpkgStatusBytes = 64 << 20;
inline constexpr std::size_t maximumDpkgListBytes = 16 << 20;

// The version of every package the status file names as installed
// ("install ok installed"), by package name. A stanza without a Package or
// a Version gives nothing; the first stanza of a name (across architectures)
// counts.
std::map<std::string, std::string> installedPackageVersions(std::string_view status);

// The version of the installed package that lists `file` among its files;
// none when none does, or the database cannot be read. A reading of the
// database asked to stop by `stop` gives up between lists and keeps
// nothing (the next call reads it again).
std::optional<std::string> packageVersionOfFile(const std::filesystem::path &file,
                                                const std::filesystem::path &database = dpkgDatabaseFolder,
                                                std::stop_token stop = {});

} // namespace vesk::platform
