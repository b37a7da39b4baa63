#pragma once

// A SQLite database opened read-only from a CheckedFile, so that every byte
// SQLite reads of the database, its write-ahead log and its rollback
// journal comes through a descriptor that was checked.
//
// SQLite cannot simply be handed the held descriptor's /proc/self/fd path:
// its own file layer resolves every link in a database's name, that one
// included, and opens the text it finds by name, as it does the companion
// files ("<name>-wal", "<name>-shm", "<name>-journal"). So the connection
// runs on a file layer of ours over the system's: names stay as given, the
// database is named inside the held folder ("/proc/self/fd/<folder>/<name>",
// which the kernel resolves through the held folder, never its path), and
// reads of the database, the log and the journal come from descriptors
// opened as CheckedFile says, not from the ones SQLite opened by name. The
// system layer still does the locking and maps the "-shm" index, so a live
// writer's log is read as it stands (which a read with "immutable=1" would
// miss, and the databases adapters read are live ones). The index itself
// is checked before the open; it only says where in the checked log a page
// is, and none of its bytes reach a row.

#include <sqlite3.h>

#include <memory>
#include <optional>

#include "automation/AutomationError.h"
#include "automation/CheckedFile.h"

namespace vesk::automation {

class CheckedDatabase {
public:
  // Opens read-only: fails with the companions' refusal when one of them
  // is not admitted, with `ioFailure` "The SQLite database could not be
  // opened read-only" otherwise. `checked` must outlive the connection.
  static AutomationResult<std::unique_ptr<CheckedDatabase>> open(const CheckedFile &checked);
  ~CheckedDatabase();
  CheckedDatabase(const CheckedDatabase &) = delete;
  CheckedDatabase &operator=(const CheckedDatabase &) = delete;

  sqlite3 *connection() const { return connection_; }
  // A companion refused while the connection read (a log or journal that
  // appeared meanwhile); a statement that failed then failed for it.
  const std::optional<AutomationError> &refusal() const;

  struct Registration;

private:
  CheckedDatabase() = default;
  sqlite3 *connection_ = nullptr;
  std::unique_ptr<Registration> registration_;
};

} // namespace vesk::automation
