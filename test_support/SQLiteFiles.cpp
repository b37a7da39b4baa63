/*
 * Runs a batch of SQL on a connection of its own; the first failing statement stops the batch.
 */
#include "test_support/SQLiteFiles.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace vesk::testing {

void executeSQL(const std::filesystem::path &database, const char *sql) {
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
  char *message = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
  // The message stays null on success, which sqlite3_free accepts.
  sqlite3_free(message);
  sqlite3_close(db);
}

} // namespace vesk::testing
