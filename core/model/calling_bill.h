#pragma once

#include <cstdint>
#include <string>

#include "core/model/coding_interface.h"

namespace ombrel {

// The user's calling minutes for the current billing period.
class CallingBill : public CodingInterface {
 public:
  CallingBill() = default;

  std::string uid() const { return uid_; }
  void set_uid(const std::string& v) { uid_ = v; }
  int basic() const { return basic_; }
  void set_basic(int v) { basic_ = v; }
  int addition() const { return addition_; }
  void set_addition(int v) { addition_ = v; }
  // Minutes remaining.
  int current() const { return current_; }
  void set_current(int v) { current_ = v; }
  // Start of the billing period.
  int64_t start_date() const { return start_date_; }
  void set_start_date(int64_t v) { start_date_ = v; }

  // False, with one log line and nothing changed, for text that is not a JSON object.
  bool InitWithJsonOrDie(const std::string& json) override;
  // Bills are never written back to the service: always "".
  std::string ToJson() const override;

 private:
  std::string uid_;
  int basic_ = 0;
  int addition_ = 0;
  int current_ = 0;
  int64_t start_date_ = 0;
};

}  // namespace ombrel
