#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/model/coding_interface.h"

namespace ombrel {

// One entry of the call history: the members a call connects, with its missed count.
class Call : public CodingInterface {
 public:
  Call() = default;
  // accepted counts only when it is 1, as on the wire.
  Call(const std::string& id, int type, std::vector<std::string> uids,
       std::vector<std::string> phones, int accepted, int num_missed, int64_t last_called_at);

  std::string id() const { return id_; }
  void set_id(const std::string& v) { id_ = v; }
  // The service's integer, kept unchanged.
  int type() const { return type_; }
  void set_type(int v) { type_ = v; }
  std::vector<std::string> uids() const { return uids_; }
  void set_uids(std::vector<std::string> v) { uids_ = std::move(v); }
  std::vector<std::string> phones() const { return phones_; }
  void set_phones(std::vector<std::string> v) { phones_ = std::move(v); }
  bool accepted() const { return accepted_; }
  void set_accepted(bool v) { accepted_ = v; }
  int num_missed() const { return num_missed_; }
  void set_num_missed(int v) { num_missed_ = v; }
  int64_t last_called_at() const { return last_called_at_; }
  void set_last_called_at(int64_t v) { last_called_at_ = v; }

  // Identifies a call by who is in it, whatever the order of the members and whichever list
  // a value is in: the MD5 hex digest of all values, sorted by bytes, joined with ",".
  static std::string MembersKey(const std::vector<std::string>& uids,
                                const std::vector<std::string>& phones);

  // False, with one log line and nothing changed, for text that is not a JSON object.
  // A second parse replaces the member lists.
  bool InitWithJsonOrDie(const std::string& json) override;
  // Calls are never written back to the service: always "".
  std::string ToJson() const override;

 private:
  std::string id_;
  int type_ = 0;
  std::vector<std::string> uids_;
  std::vector<std::string> phones_;
  bool accepted_ = false;
  int num_missed_ = 0;
  int64_t last_called_at_ = 0;
};

}  // namespace ombrel
