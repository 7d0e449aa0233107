#pragma once

#include "core/util/log.h"

namespace ombreltest {

// Sets the log's contents switch for one scope, then turns it off again (its default).
class ScopedLogContents {
 public:
  explicit ScopedLogContents(bool on) { ombrel::SetLogContents(on); }
  ~ScopedLogContents() { ombrel::SetLogContents(false); }
  ScopedLogContents(const ScopedLogContents&) = delete;
  ScopedLogContents& operator=(const ScopedLogContents&) = delete;
};

}  // namespace ombreltest
