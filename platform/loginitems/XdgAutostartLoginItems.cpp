/*
 * Keeps the login item as a Desktop Entry file and reads such files back. Writing puts the path
 * through two layers, quoting for the command line and then the string escapes of the value;
 * reading undoes them in the opposite order. Registering makes its checks before it touches the
 * disk, then creates the folders and replaces the file in one step. No state is cached: status
 * looks at the program's path and the file each time, so changes made by others are noticed.
 */
#include "platform/loginitems/XdgAutostartLoginItems.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/Unicode.h"
#include "platform/paths/Paths.h"

namespace vesk::platform {

namespace {

// A missing file gets its own kind so that callers can tell it from other failures; the system's
// number is kept in both cases.
FileError systemFileError(const std::filesystem::path &path, int number) {
  return FileError(number == ENOENT ? FileFailure::notFound : FileFailure::ioFailure,
                   path.string() + ": " + core::systemErrorText(number), number);
}

bool hasLineBreak(std::string_view text) { return text.find_first_of("\n\r") != std::string_view::npos; }

// The string escapes of a Desktop Entry value.
std::string escapedValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
    case '\\':
      out += "\\\\";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      out += c;
    }
  }
  // A leading space would be taken for the blank after "=".
  if (!out.empty() && out.front() == ' ')
    out.replace(0, 1, "\\s");
  return out;
}

// Works in one pass, so the result of one escape is never read as the start of another: a doubled
// backslash followed by "t" gives a backslash and a "t", not a tab.
std::string unescapedValue(std::string_view text) {
  std::string out;
  for (std::size_t index = 0; index < text.size(); ++index) {
    char c = text[index];
    // A backslash at the very end has nothing to escape and is kept.
    if (c != '\\' || index + 1 == text.size()) {
      out += c;
      continue;
    }
    char next = text[index + 1];
    switch (next) {
    case 's':
      out += ' ';
      break;
    case 'n':
      out += '\n';
      break;
    case 't':
      out += '\t';
      break;
    case 'r':
      out += '\r';
      break;
    case '\\':
      out += '\\';
      break;
    default:
      // Not an escape: kept as written.
      out += c;
      out += next;
    }
    // Steps over the second character of the pair; the loop steps over the first.
    ++index;
  }
  return out;
}

// The arguments of an "Exec" value whose string escapes are undone:
// separated by blanks, double quotes group, and inside them a backslash
// escapes '"', '`', '$' and '\'. "%%" is a percent sign; other field codes
// stand for files and addresses a launcher would pass, and are dropped.
std::vector<std::string> execArguments(std::string_view text) {
  std::vector<std::string> arguments;
  std::string current;
  // Kept apart from whether `current` is empty, so that "" in quotes still gives one empty
  // argument while a run of blanks gives none.
  bool inArgument = false;
  bool quoted = false;
  for (std::size_t index = 0; index < text.size(); ++index) {
    char c = text[index];
    if (!quoted && (c == ' ' || c == '\t')) {
      if (inArgument)
        arguments.push_back(std::move(current));
      // A moved-from string has no specified content, so it is cleared before the next argument.
      current.clear();
      inArgument = false;
      continue;
    }
    inArgument = true;
    if (c == '"') {
      // Quotes group without ending the argument: a"b c"d is the single argument "ab cd".
      quoted = !quoted;
    } else if (quoted && c == '\\' && index + 1 < text.size() &&
               std::string_view("\"`$\\").find(text[index + 1]) != std::string_view::npos) {
      current += text[++index];
    } else if (c == '%' && index + 1 < text.size()) {
      // Takes the character after the percent sign in any case, so "%%" gives one sign and "%f"
      // gives nothing. This holds inside quotes too, which is where `autostartEntryText` doubles
      // them. A percent sign that ends the text is kept.
      if (text[++index] == '%')
        current += '%';
    } else {
      current += c;
    }
  }
  // The last argument has no blank after it to end it; a quote left open ends here as well.
  if (inArgument)
    arguments.push_back(std::move(current));
  return arguments;
}

} // namespace

AutostartEntry readAutostartEntry(std::string_view text) {
  AutostartEntry entry;
  bool inDesktopEntry = false;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = core::unicode::trimmedBlanks(text.substr(0, end));
    // The rest is cut off before the line is looked at, so each `continue` below still moves on. A
    // last line without a line break leaves an empty rest and ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#')
      continue;
    if (line.front() == '[') {
      // Any other group header turns this off, so a "Hidden" under "[Desktop Action x]" is not
      // taken for the entry's own.
      inDesktopEntry = line == "[Desktop Entry]";
      continue;
    }
    // The first "=" divides the line, so a value may hold more of them. Where a key is repeated,
    // the last one wins.
    auto equals = line.find('=');
    if (!inDesktopEntry || equals == std::string_view::npos)
      continue;
    std::string_view key = core::unicode::trimmedBlanks(line.substr(0, equals));
    // String escapes are undone here, before `execArguments` undoes the quoting; the other way
    // round, the doubled backslashes would be misread.
    std::string value = unescapedValue(core::unicode::trimmedBlanks(line.substr(equals + 1)));
    if (key == "Name")
      entry.name = std::move(value);
    else if (key == "Exec")
      entry.exec = execArguments(value);
    else if (key == "Hidden")
      entry.hidden = value == "true";
  }
  return entry;
}

std::optional<std::string> autostartEntryText(std::string_view displayName, const std::filesystem::path &program) {
  const std::string &path = program.native();
  if (hasLineBreak(path) || hasLineBreak(displayName))
    return std::nullopt;
  // For the path /a$b the quoted form is "/a\$b", and `escapedValue` then doubles the backslash,
  // so the file holds "/a\\$b". A backslash in the path becomes two by quoting and four in the
  // file.
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\')
      quoted += '\\';
    if (c == '%')
      quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return "[Desktop Entry]\nType=Application\nName=" + escapedValue(displayName) + "\nExec=" + escapedValue(quoted) +
         "\n";
}

std::optional<std::filesystem::path> runningProgramPath() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || !path.is_absolute())
    return std::nullopt;
  return path;
}

XdgAutostartLoginItems::XdgAutostartLoginItems(std::string bundleIdentifier, std::string displayName,
                                               ProgramPath programPath)
    : bundleIdentifier_(std::move(bundleIdentifier)), displayName_(std::move(displayName)),
      programPath_(std::move(programPath)) {}

std::filesystem::path XdgAutostartLoginItems::entryPath() const {
  return configurationDirectory() / "autostart" / (bundleIdentifier_ + ".desktop");
}

LoginItemStatus XdgAutostartLoginItems::status() const {
  // Calling an empty function would throw, so it is tested before it is called.
  if (!programPath_ || !programPath_())
    return LoginItemStatus::notFound;
  auto path = entryPath();
  struct stat info {};
  // Any failure of stat, not just a missing file, reads as not registered.
  if (::stat(path.c_str(), &info) != 0)
    return LoginItemStatus::notRegistered;
  auto text = readFile(path, maximumAutostartEntryBytes);
  // An entry that exists but cannot be read is still started by the
  // desktop, which reads it whole.
  if (text && readAutostartEntry(*text).hidden)
    return LoginItemStatus::notRegistered;
  return LoginItemStatus::enabled;
}

core::Expected<void, FileError> XdgAutostartLoginItems::registerItem() {
  // The path is asked for at each registration, so the entry names the program as it is at that
  // moment.
  auto program = programPath_ ? programPath_() : std::nullopt;
  if (!program)
    return core::Unexpected(FileError(FileFailure::notFound, "The program's path cannot be read"));
  // The bundle identifier names a file in the autostart folder, nothing else.
  if (bundleIdentifier_.empty() || bundleIdentifier_.find('/') != std::string::npos || bundleIdentifier_ == "." ||
      bundleIdentifier_ == "..")
    return core::Unexpected(FileError(FileFailure::ioFailure, "The bundle identifier cannot name an autostart entry",
                                      EINVAL));
  auto text = autostartEntryText(displayName_, *program);
  if (!text)
    return core::Unexpected(
        FileError(FileFailure::ioFailure, program->string() + ": a line break cannot be written in an entry", EINVAL));
  auto path = entryPath();
  auto folder = path.parent_path();
  // mkdir makes a single level, so the configuration directory has to be there before the
  // autostart folder.
  if (auto parent = createDirectories(folder.parent_path()); !parent)
    return core::Unexpected(std::move(parent).error());
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
    return core::Unexpected(systemFileError(folder, errno));
  // EEXIST also comes for something that is no folder, so what is there is checked. stat follows
  // links, so a link to a folder is accepted.
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0)
    return core::Unexpected(systemFileError(folder, errno));
  if (!S_ISDIR(info.st_mode))
    return core::Unexpected(systemFileError(folder, ENOTDIR));
  // Replaces an entry that is already there, including one that says "Hidden=true", which makes
  // the item enabled again.
  return writeFileAtomically(path, *text, 0644);
}

core::Expected<void, FileError> XdgAutostartLoginItems::unregisterItem() {
  auto path = entryPath();
  // Unlinking needs no look at the content, so a hidden entry is deleted too; where the entry is a
  // link, the link goes and its target stays.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return core::Unexpected(systemFileError(path, errno));
  return {};
}

} // namespace vesk::platform
