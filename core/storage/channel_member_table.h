#pragma once

#include <memory>

struct sqlite3;

namespace sql {
class Table;
}

namespace ombrel {

// The members of every channel in one table, "ChannelMembers", of a borrowed connection: one
// row per channel and member, found through an index on (channelID, uid); a channel's rows
// keep the order they were added in (_ID). One table rather than one per channel, because
// SQLite's cost of creating a table grows with the number of tables already there.
// Statement failures surface as sql::Exception.
class ChannelMemberTable {
 public:
  explicit ChannelMemberTable(sqlite3* db);
  virtual ~ChannelMemberTable();
  ChannelMemberTable(const ChannelMemberTable&) = delete;
  ChannelMemberTable& operator=(const ChannelMemberTable&) = delete;

  // Creates the table and its index unless they exist. Must run before anything else.
  bool InitOrDie();
  sql::Table& table() const;

  // Caches of layout version 9 and before kept each channel's members in a table of its own,
  // "c_mem_<channel id>" (columns _ID, uid, nickname, isActive), and an older build may still
  // write such tables into a cache that was moved already. Whether the file holds any.
  static bool HasOneTablePerChannelTables(sqlite3* db);
  // Moves the rows of every such table into this one (after the rows the channel has here
  // already, leaving out a member the channel has here already), then drops it. A table of
  // another shape cannot be moved: it is renamed "broken_<name>", out of the way of later
  // opens, and logged once, and the others move all the same. Returns how many tables were
  // moved. The caller holds a transaction around it, so a failure of any other kind (a full
  // disk, a read-only file) leaves every old table as it was. Each DROP TABLE scans SQLite's
  // schema table, so this costs about what making the old tables did: once, and only for
  // tables written in the old layout.
  static int MoveOneTablePerChannelLayout(sqlite3* db);

 private:
  sqlite3* db_;
  std::unique_ptr<sql::Table> table_;
};

}  // namespace ombrel
