#pragma once

// Which desktop application (and host) version each built-in client was last
// tested with, and on which day: a small JSON table shipped beside the
// program as "TestedClientVersions.json". The catalogue is read once, never
// fails (a bad entry is dropped, a bad file gives an empty catalogue) and is
// merged into the built-in manifests that the controller receives. Nothing
// compares the tested versions with the installed ones; the host window
// shows them side by side.

#include <filesystem>
#include <map>
#include <string_view>

#include "core/DateFormat.h"
#include "domain/ClientID.h"
#include "domain/ClientManifest.h"

namespace vesk::clients {

inline constexpr std::string_view testedClientVersionsResourceName = "TestedClientVersions.json";

// The table is a line per client; anything near this size is not one, and
// the bound keeps the JSON parser from reading an arbitrary file whole.
inline constexpr std::size_t maximumTestedClientVersionsBytes = 1 << 20;

struct TestedClientConfigurationCatalog {
  std::map<domain::ClientID, domain::ClientTestedConfiguration> configurations;

  // Reads the table: a top-level object whose members are client ids
  // (exactly as written) mapped to configurations. Text that is not JSON, a
  // top level other than an object, or more than the bound gives an empty
  // catalogue; a member that does not decode or is not valid is left out.
  static TestedClientConfigurationCatalog load(std::string_view bytes);
  // The resource in `folder`, read as "{}" when it is missing, too large or
  // unreadable.
  static TestedClientConfigurationCatalog loadResource(const std::filesystem::path &folder);
  // The resource beside the running program.
  static TestedClientConfigurationCatalog loadBundledResource();

  // A trimmed desktop version that is not empty, and a day that
  // testedAtFormatter reads as written (untrimmed).
  static bool isValidConfiguration(const domain::ClientTestedConfiguration &configuration);

  // The manifest with its tested configuration replaced by this catalogue's
  // entry for its id, or cleared when there is none.
  domain::ClientManifest applyTestedConfiguration(domain::ClientManifest manifest) const;

  friend bool operator==(const TestedClientConfigurationCatalog &,
                         const TestedClientConfigurationCatalog &) = default;
};

// Both formats are shared by the whole process, built once on first use
// (safe when two threads first reach them together), in the locale
// "en_US_POSIX" and GMT, so that neither the user's language nor time zone
// moves a day. They fail only when ICU cannot build them.
using TestedDateFormatter = core::Expected<core::DateFormat, core::DateFormatError>;
// "yyyy-MM-dd" on the ISO 8601 calendar: how the table writes days.
const TestedDateFormatter &testedAtFormatter();
// "MMMM d, yyyy" on the Gregorian calendar: how the window shows them.
const TestedDateFormatter &testedDateDisplayFormatter();
TestedDateFormatter makeTestedDateFormatter(core::DateCalendar calendar, std::string_view pattern);

} // namespace vesk::clients
