#pragma once

#include <filesystem>

namespace vesk::testing {

// Runs `sql` (any number of statements) against the database file, creating
// it when missing; a failure is reported as a test failure with SQLite's
// message.
void executeSQL(const std::filesystem::path &database, const char *sql);

} // namespace vesk::testing
