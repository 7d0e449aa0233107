#pragma once

// A database file SQLite cannot use any more (cut short, its header or pages overwritten) is
// moved out of the way, kept for the user, so that a new one can take its place: the cache and
// the account registry are rebuilt from the service and the next sign-in, instead of every
// later start failing on the same file.

#include <cstddef>
#include <string>
#include <vector>

struct sqlite3;

namespace sql {

// True when SQLite does not read the file at path as a database, or its quick check finds
// faults. A file it cannot look at (missing, locked, on a full or unreadable disk) is not called
// broken: nothing is wrong with its contents that a later start would not get past.
bool IsBrokenFile(const std::string& path);

// Renames the file at path to "<path>.broken-<YYYYMMDD-HHMMSS>" (local time; "-<n>" after it
// for a later copy of the same second, and after the latest copy's name when the clock is behind
// it, so that the newest copy always sorts last), its write-ahead log and index with it, so that
// a new file can be made at path (a word to check it goes too). They are made readable by their
// owner alone first, and of the files set aside from path (only names of exactly that form) the
// newest kKeptBrokenFiles stay. Returns the new name; "" when the file could not be moved out of
// the way, in which case nothing new is to be made there.
std::string SetAsideBrokenFile(const std::string& path);
constexpr size_t kKeptBrokenFiles = 3;

// Damage found in a file during a run (a statement failed with SQLite's "corrupt" or "not a
// database") where the start did not look: the storage layer leaves word beside the file,
// "<file>.check", for the next open to check it. Without any damage this costs nothing.
void NoteDamagedFile(sqlite3* db, int result);
// Whether a run left word to check the file at path; the word goes.
bool TakeCheckRequest(const std::string& path);

struct SetAsideFile {
  std::string path;     // where the broken file was
  std::string kept_as;  // its name now
};
// The files set aside in this process since the last call, oldest first: for the program to
// tell the user once.
std::vector<SetAsideFile> TakeSetAsideFiles();

}  // namespace sql
