#pragma once

#include <cstdint>
#include <string>

#include "core/storage/sql.h"

namespace ombreltest {

// The first value of the first row of sql, as an integer, read on db through a record set
// of its own.
inline int64_t QueryInt(const sql::Database& db, const std::string& sql) {
  static const sql::Field kOne[] = {sql::Field("n", sql::kTypeInteger, 0),
                                    sql::Field(sql::kUseEnd)};
  sql::RecordSet rs(db.handle(), kOne);
  rs.query(sql);
  return rs.recordAt(0)->valueAt(0)->asInt64();
}

}  // namespace ombreltest
