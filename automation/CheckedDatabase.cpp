/*
 * Registers a SQLite file layer that wraps the system's and takes reads from checked descriptors
 * instead. CheckedDatabase::open checks the companion files, enters the connection in a shared
 * registry under its database's name, then opens SQLite on the layer. When SQLite opens the
 * database, log or journal, openFile finds the CheckedFile through that name and keeps a
 * descriptor beside the system's own file. Reads and sizes use that descriptor, while locks and
 * index mapping go to the file below. The registry entry must be there before SQLite opens
 * anything, and is removed after the connection is closed.
 */
#include "automation/CheckedDatabase.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace vesk::automation {

// Links a name SQLite passes to openFile back to its connection. The registry holds plain pointers
// to it, so its address must not change while it is entered.
struct CheckedDatabase::Registration {
  std::string name; // the database's name as SQLite is given it
  // Borrowed from the caller of open, and read again whenever SQLite opens a log or journal later
  // on.
  const CheckedFile *checked = nullptr;
  // Set by openFile, because a SQLite status code cannot carry the error itself.
  std::optional<AutomationError> refusal;
};

namespace {

using platform::UniqueFd;

constexpr const char *fileLayerName = "vesk-checked-read";
constexpr std::string_view logSuffix = "-wal";
constexpr std::string_view indexSuffix = "-shm";
constexpr std::string_view journalSuffix = "-journal";

// The open connections by their database's name: the layer's open finds
// the CheckedFile of a log or journal through it. A name holds the held
// folder's descriptor number, so two open connections never share one.
std::mutex registryLock;
// Callers hold registryLock while they use the map. The transparent std::less<> lets find take a
// string_view without building a string.
std::map<std::string, CheckedDatabase::Registration *, std::less<>> &registry() {
  static std::map<std::string, CheckedDatabase::Registration *, std::less<>> connections;
  return connections;
}

sqlite3_vfs *systemLayer(sqlite3_vfs *layer) { return static_cast<sqlite3_vfs *>(layer->pAppData); }

// One open file: SQLite's own below it, and the checked descriptor reads
// come from (none for files SQLite makes for itself, such as temporary
// ones, which pass straight through).
struct LayerFile {
  // Must stay the first member: SQLite passes a sqlite3_file pointer, and every method here casts
  // it to LayerFile.
  sqlite3_file base;
  // The checked descriptor, owned by this file until closeFile, or -1 when calls pass through.
  int readable;
  sqlite3_file *below;
};

// Rounds up to a multiple of 8 so that the system's file, placed right behind this one, is
// aligned: a size of 20 gives 27 / 8 * 8 = 24, and 24 stays 24.
constexpr int belowOffset = static_cast<int>((sizeof(LayerFile) + 7) / 8 * 8);

sqlite3_file *below(sqlite3_file *file) { return reinterpret_cast<LayerFile *>(file)->below; }

int closeFile(sqlite3_file *file) {
  auto *opened = reinterpret_cast<LayerFile *>(file);
  if (opened->readable >= 0)
    ::close(opened->readable);
  opened->readable = -1;
  return opened->below->pMethods->xClose(opened->below);
}

// Fills the whole buffer or reports a short read. With 60 bytes left and 100 asked for, one pread
// gives 60, the next gives 0, bytes 60 to 99 are zeroed and SQLITE_IOERR_SHORT_READ is returned.
int readFile(sqlite3_file *file, void *into, int amount, sqlite3_int64 offset) {
  auto *opened = reinterpret_cast<LayerFile *>(file);
  if (opened->readable < 0)
    return opened->below->pMethods->xRead(opened->below, into, amount, offset);
  auto *bytes = static_cast<unsigned char *>(into);
  int done = 0;
  while (done < amount) {
    // pread may return less than asked, so each turn continues at offset + done; it leaves the
    // descriptor's own position alone.
    ssize_t got = ::pread(opened->readable, bytes + done, static_cast<std::size_t>(amount - done),
                          static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return SQLITE_IOERR_READ;
    if (got == 0)
      break;
    done += static_cast<int>(got);
  }
  if (done < amount) {
    // SQLite's contract for a read past the end.
    std::memset(bytes + done, 0, static_cast<std::size_t>(amount - done));
    return SQLITE_IOERR_SHORT_READ;
  }
  return SQLITE_OK;
}

// A read-only connection never writes the database, its log or its
// journal; should it try, what it would write to is not what it reads.
int writeFile(sqlite3_file *file, const void *bytes, int amount, sqlite3_int64 offset) {
  auto *opened = reinterpret_cast<LayerFile *>(file);
  if (opened->readable >= 0)
    return SQLITE_READONLY;
  return opened->below->pMethods->xWrite(opened->below, bytes, amount, offset);
}

int truncateFile(sqlite3_file *file, sqlite3_int64 size) {
  auto *opened = reinterpret_cast<LayerFile *>(file);
  if (opened->readable >= 0)
    return SQLITE_READONLY;
  return opened->below->pMethods->xTruncate(opened->below, size);
}

int syncFile(sqlite3_file *file, int flags) { return below(file)->pMethods->xSync(below(file), flags); }

// The size comes from the same descriptor as the reads, so SQLite never combines the length of one
// file with the bytes of another.
int fileSize(sqlite3_file *file, sqlite3_int64 *size) {
  auto *opened = reinterpret_cast<LayerFile *>(file);
  if (opened->readable < 0)
    return opened->below->pMethods->xFileSize(opened->below, size);
  struct stat info {};
  if (::fstat(opened->readable, &info) != 0)
    return SQLITE_IOERR_FSTAT;
  *size = info.st_size;
  return SQLITE_OK;
}

int lockFile(sqlite3_file *file, int level) { return below(file)->pMethods->xLock(below(file), level); }
int unlockFile(sqlite3_file *file, int level) { return below(file)->pMethods->xUnlock(below(file), level); }
int checkReservedLock(sqlite3_file *file, int *reserved) {
  return below(file)->pMethods->xCheckReservedLock(below(file), reserved);
}
int fileControl(sqlite3_file *file, int operation, void *argument) {
  return below(file)->pMethods->xFileControl(below(file), operation, argument);
}
int sectorSize(sqlite3_file *file) { return below(file)->pMethods->xSectorSize(below(file)); }
int deviceCharacteristics(sqlite3_file *file) {
  return below(file)->pMethods->xDeviceCharacteristics(below(file));
}
// The four index methods exist in the file below only from interface version 2 on, which openFile
// requires before it hands out a file.
int mapIndex(sqlite3_file *file, int region, int size, int extend, void volatile **mapped) {
  return below(file)->pMethods->xShmMap(below(file), region, size, extend, mapped);
}
int lockIndex(sqlite3_file *file, int offset, int count, int flags) {
  return below(file)->pMethods->xShmLock(below(file), offset, count, flags);
}
void indexBarrier(sqlite3_file *file) { below(file)->pMethods->xShmBarrier(below(file)); }
int unmapIndex(sqlite3_file *file, int deleting) { return below(file)->pMethods->xShmUnmap(below(file), deleting); }
// No page is ever mapped from SQLite's own descriptor: every read goes
// through readFile.
int fetchPage(sqlite3_file *, sqlite3_int64, int, void **page) {
  *page = nullptr;
  // SQLITE_OK with a null page makes SQLite fall back to an ordinary read.
  return SQLITE_OK;
}
int unfetchPage(sqlite3_file *, sqlite3_int64, void *) { return SQLITE_OK; }

// Entries are positional and must follow the order of sqlite3_io_methods. Version 3 is the one
// that includes the fetch and unfetch entries at the end.
const sqlite3_io_methods layerMethods = {
    3,           closeFile,   readFile,    writeFile,  truncateFile, syncFile,          fileSize,
    lockFile,    unlockFile,  checkReservedLock,       fileControl,  sectorSize,        deviceCharacteristics,
    mapIndex,    lockIndex,   indexBarrier, unmapIndex, fetchPage,   unfetchPage,
};

// What `name` (the database's, its log's or its journal's) belongs to, and
// the suffix that makes it.
std::optional<std::pair<CheckedDatabase::Registration *, std::string_view>> registrationOf(std::string_view name,
                                                                                          int flags) {
  // Stays empty for the database itself, which openFile uses to tell it from a companion.
  std::string_view suffix;
  if (flags & SQLITE_OPEN_WAL)
    suffix = logSuffix;
  else if (flags & SQLITE_OPEN_MAIN_JOURNAL)
    suffix = journalSuffix;
  else if (!(flags & SQLITE_OPEN_MAIN_DB))
    return std::nullopt;
  // Checked before remove_suffix, which must not cut more than the name has. With the WAL flag,
  // "/proc/self/fd/7/a.db-wal" becomes "/proc/self/fd/7/a.db", the registered name.
  if (!name.ends_with(suffix))
    return std::nullopt;
  name.remove_suffix(suffix.size());
  std::lock_guard lock(registryLock);
  auto found = registry().find(name);
  if (found == registry().end())
    return std::nullopt;
  return std::pair{found->second, suffix};
}

int openFile(sqlite3_vfs *layer, const char *name, sqlite3_file *file, int flags, int *openedFlags) {
  auto *opened = reinterpret_cast<LayerFile *>(file);
  // SQLite calls xClose after a failed open only if pMethods is set. It stays null until the end,
  // so each failure must clean up here, through fail.
  opened->base.pMethods = nullptr;
  opened->readable = -1;
  // The system's file lives in the same block SQLite allocated; szOsFile in fileLayer reserves the
  // room for both.
  opened->below = reinterpret_cast<sqlite3_file *>(reinterpret_cast<char *>(file) + belowOffset);
  opened->below->pMethods = nullptr;
  sqlite3_vfs *system = systemLayer(layer);
  int status = system->xOpen(system, name, opened->below, flags, openedFlags);
  auto fail = [opened](int failure) {
    if (opened->below->pMethods)
      opened->below->pMethods->xClose(opened->below);
    opened->below->pMethods = nullptr;
    return failure;
  };
  if (status != SQLITE_OK)
    return fail(status);
  // The log's index is mapped through the file below.
  if (!opened->below->pMethods || opened->below->pMethods->iVersion < 2)
    return fail(SQLITE_CANTOPEN);
  // Other kinds, such as temporary files, skip this block and keep readable at -1.
  if (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL)) {
    std::optional<std::pair<CheckedDatabase::Registration *, std::string_view>> owner;
    if (name)
      owner = registrationOf(name, flags);
    // A database, log or journal with no name or no registered connection is refused rather than
    // read through the system's descriptor.
    if (!owner)
      return fail(SQLITE_CANTOPEN);
    auto &[registration, suffix] = *owner;
    auto readable = suffix.empty() ? openForReading(*registration->checked)
                                   : openCompanion(*registration->checked, suffix);
    if (!readable) {
      // Only a permission refusal is kept for the caller; other failures show up as
      // SQLITE_CANTOPEN alone.
      if (readable.error().kind == AutomationFailure::permissionDenied)
        registration->refusal = std::move(readable).error();
      return fail(SQLITE_CANTOPEN);
    }
    // Ownership passes to the LayerFile, and closeFile closes the descriptor.
    opened->readable = readable->release();
  }
  opened->base.pMethods = &layerMethods;
  return SQLITE_OK;
}

// The names this layer is given are already the ones to open: SQLite's own
// resolution would turn "/proc/self/fd/<n>" into the path it names.
int fullName(sqlite3_vfs *, const char *name, int room, char *into) {
  const std::size_t length = std::strlen(name);
  // The room must also hold the terminating zero: a name of 10 characters needs 11 bytes, so a
  // length equal to room is refused.
  if (room < 1 || length >= static_cast<std::size_t>(room) || name[0] != '/')
    return SQLITE_CANTOPEN;
  std::memcpy(into, name, length + 1);
  return SQLITE_OK;
}

// This and the calls below pass the system layer as the first argument, not ours, because its
// functions expect their own sqlite3_vfs.
int deleteFile(sqlite3_vfs *layer, const char *name, int sync) {
  return systemLayer(layer)->xDelete(systemLayer(layer), name, sync);
}
int accessFile(sqlite3_vfs *layer, const char *name, int flags, int *result) {
  return systemLayer(layer)->xAccess(systemLayer(layer), name, flags, result);
}
void *openLibrary(sqlite3_vfs *layer, const char *name) {
  return systemLayer(layer)->xDlOpen(systemLayer(layer), name);
}
void libraryError(sqlite3_vfs *layer, int room, char *into) {
  systemLayer(layer)->xDlError(systemLayer(layer), room, into);
}
void (*librarySymbol(sqlite3_vfs *layer, void *library, const char *symbol))(void) {
  return systemLayer(layer)->xDlSym(systemLayer(layer), library, symbol);
}
void closeLibrary(sqlite3_vfs *layer, void *library) { systemLayer(layer)->xDlClose(systemLayer(layer), library); }
int randomness(sqlite3_vfs *layer, int size, char *into) {
  return systemLayer(layer)->xRandomness(systemLayer(layer), size, into);
}
int sleepFor(sqlite3_vfs *layer, int microseconds) {
  return systemLayer(layer)->xSleep(systemLayer(layer), microseconds);
}
int currentTime(sqlite3_vfs *layer, double *now) { return systemLayer(layer)->xCurrentTime(systemLayer(layer), now); }
int lastError(sqlite3_vfs *layer, int room, char *into) {
  return systemLayer(layer)->xGetLastError(systemLayer(layer), room, into);
}
int currentTimeInteger(sqlite3_vfs *layer, sqlite3_int64 *now) {
  sqlite3_vfs *system = systemLayer(layer);
  // The integer clock exists only from version 2 on and may be null even then. The fallback turns
  // days into milliseconds: 0.5 days gives 43,200,000.
  if (system->iVersion >= 2 && system->xCurrentTimeInt64)
    return system->xCurrentTimeInt64(system, now);
  double days = 0;
  int status = system->xCurrentTime(system, &days);
  *now = static_cast<sqlite3_int64>(days * 86'400'000.0);
  return status;
}

// Registered once, never as the default; nothing but a CheckedDatabase
// names it.
sqlite3_vfs *fileLayer() {
  // The static's initializer runs once even with several threads. A failure is remembered too:
  // later calls return null without trying again.
  static sqlite3_vfs *layer = [] () -> sqlite3_vfs * {
    sqlite3_vfs *system = sqlite3_vfs_find(nullptr);
    if (!system)
      return nullptr;
    // Static because SQLite keeps the pointer after registration.
    static sqlite3_vfs made{};
    made.iVersion = 2;
    // Room for one LayerFile, its padding and the system's own file, matching the placement in
    // openFile.
    made.szOsFile = belowOffset + system->szOsFile;
    made.mxPathname = system->mxPathname;
    made.zName = fileLayerName;
    made.pAppData = system;
    made.xOpen = openFile;
    made.xDelete = deleteFile;
    made.xAccess = accessFile;
    made.xFullPathname = fullName;
    made.xDlOpen = openLibrary;
    made.xDlError = libraryError;
    made.xDlSym = librarySymbol;
    made.xDlClose = closeLibrary;
    made.xRandomness = randomness;
    made.xSleep = sleepFor;
    made.xCurrentTime = currentTime;
    made.xGetLastError = lastError;
    made.xCurrentTimeInt64 = currentTimeInteger;
    if (sqlite3_vfs_register(&made, 0) != SQLITE_OK)
      return nullptr;
    return &made;
  }();
  return layer;
}

} // namespace

AutomationResult<std::unique_ptr<CheckedDatabase>> CheckedDatabase::open(const CheckedFile &checked) {
  auto cannotOpen = [] {
    return automationFailure(AutomationFailure::ioFailure, "The SQLite database could not be opened read-only");
  };
  sqlite3_vfs *layer = fileLayer();
  if (!layer || !checked.file.valid() || !checked.folder.valid())
    return cannotOpen();
  // Each companion that is there now is checked before SQLite sees it; the
  // log and the journal again as SQLite opens them, the index only here.
  for (std::string_view suffix : {logSuffix, indexSuffix, journalSuffix}) {
    auto companion = openCompanion(checked, suffix);
    // A missing companion is normal, for example no journal while nothing is being written.
    if (companion || companion.error().errorNumber == ENOENT)
      continue;
    if (companion.error().kind == AutomationFailure::permissionDenied)
      return core::Unexpected(std::move(companion).error());
    return cannotOpen();
  }

  // From here on the destructor undoes each step, so an early return closes the connection and
  // removes the registry entry.
  std::unique_ptr<CheckedDatabase> database(new CheckedDatabase());
  database->registration_ = std::make_unique<Registration>();
  Registration &registration = *database->registration_;
  // With folder descriptor 7 and the name "a.db" this is "/proc/self/fd/7/a.db".
  registration.name = "/proc/self/fd/" + std::to_string(checked.folder.get()) + "/" + checked.name;
  registration.checked = &checked;
  {
    // The lock must be released before sqlite3_open_v2, whose call into openFile takes the same
    // non-recursive mutex in registrationOf.
    std::lock_guard lock(registryLock);
    // A name already entered fails the open and leaves the first connection's entry as it was.
    if (!registry().emplace(registration.name, &registration).second)
      return cannotOpen();
  }
  int status = sqlite3_open_v2(registration.name.c_str(), &database->connection_,
                               SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, fileLayerName);
  // SQLite can set connection_ even when the open fails; the destructor closes it then.
  if (status != SQLITE_OK || !database->connection_) {
    if (registration.refusal)
      return core::Unexpected(*registration.refusal);
    return cannotOpen();
  }
  return database;
}

// The connection goes first, since SQLite may still call into the layer while closing; only then
// is the name freed for another connection.
CheckedDatabase::~CheckedDatabase() {
  if (connection_)
    sqlite3_close_v2(connection_);
  if (registration_) {
    std::lock_guard lock(registryLock);
    auto found = registry().find(registration_->name);
    // The pointer is compared because an open that failed on a duplicate name also ends here and
    // must not erase the other connection's entry.
    if (found != registry().end() && found->second == registration_.get())
      registry().erase(found);
  }
}

// Relies on registration_, which open sets before it returns an object.
const std::optional<AutomationError> &CheckedDatabase::refusal() const { return registration_->refusal; }

} // namespace vesk::automation
