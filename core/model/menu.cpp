/*
 * Builds a Menu item from its fields, or from one JSON object of the service plus the caller's uid
 * and service id; the text is checked before any field changes.
 */
#include "core/model/menu.h"

#include <cstdint>
#include <limits>

#include "core/model/json_util.h"
#include "core/util/log.h"

namespace ombrel {
Menu::Menu(const std::string& id, const std::string& name, int action, int pos,
           const std::string& parent_id, const std::string& link, const std::string& uid,
           const std::string& service_id)
    : id_(id),
      parent_id_(parent_id),
      pos_(pos),
      name_(name),
      link_(link),
      action_(action),
      uid_(uid),
      service_id_(service_id) {}

bool Menu::InitWithJsonOrDie(const std::string& json, const std::string& uid,
                             const std::string& service_id) {
  nlohmann::json j;
  std::string error;
  if (!ParseJson(json, &j, &error)) {
    log_error("Menu InitWithJson died with error %s", error.c_str());
    return false;
  }
  // The lenient readers would turn an array or a number into an item of empty fields; refusing it
  // here leaves the item unchanged.
  if (!j.is_object()) {
    log_error("Menu InitWithJson died with error %s", "top level is not an object");
    return false;
  }

  id_ = JsonString(j, "id");
  // Out-of-range numbers are clamped: a pos of 5000000000 becomes 2147483647.
  pos_ = JsonInt32(j, "pos");
  parent_id_ = JsonString(j, "parent_id");
  name_ = JsonString(j, "name");
  link_ = JsonString(j, "link");
  action_ = JsonInt32(j, "action");
  uid_ = uid;
  service_id_ = service_id;
  return true;
}

}  // namespace ombrel
