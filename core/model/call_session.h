#pragma once

#include <cstdint>
#include <string>

#include "core/model/coding_interface.h"

namespace ombrel {

// One call record of a call in the history: when it started, how long it lasted.
class Session : public CodingInterface {
 public:
  Session() = default;

  int64_t start_at() const { return start_at_; }
  void set_start_at(int64_t v) { start_at_ = v; }
  // Talk time; never negative.
  int64_t duration() const { return duration_; }
  void set_duration(int64_t v) { duration_ = v < 0 ? 0 : v; }
  // The service's integer, kept unchanged.
  int type() const { return type_; }
  void set_type(int v) { type_ = v; }
  bool accepted() const { return accepted_; }
  void set_accepted(bool v) { accepted_ = v; }
  // Not part of the service's JSON: the owner of the record sets it.
  std::string call_id() const { return call_id_; }
  void set_call_id(const std::string& v) { call_id_ = v; }

  // False, with one log line and nothing changed, for text that is not a JSON object.
  // call_id is left as it was.
  bool InitWithJsonOrDie(const std::string& json) override;
  // Records are never written back to the service: always "".
  std::string ToJson() const override;

 private:
  int64_t start_at_ = 0;
  int64_t duration_ = 0;
  int type_ = 0;
  bool accepted_ = false;
  std::string call_id_;
};

}  // namespace ombrel
