#pragma once

#include <string>

namespace ombrel {

// One item of a robot's menu, fetched for one user and one robot service.
class Menu {
 public:
  Menu() = default;
  // Note the order: id, name, action, pos, parent, link, uid, service id.
  Menu(const std::string& id, const std::string& name, int action, int pos,
       const std::string& parent_id, const std::string& link, const std::string& uid,
       const std::string& service_id);
  Menu(const Menu&) = default;
  Menu& operator=(const Menu&) = default;
  virtual ~Menu() = default;

  std::string id() const { return id_; }
  std::string parent_id() const { return parent_id_; }
  int pos() const { return pos_; }
  std::string name() const { return name_; }
  std::string link() const { return link_; }
  // How the robot responds to the item, the service's integer.
  int action() const { return action_; }
  std::string uid() const { return uid_; }
  std::string service_id() const { return service_id_; }

  // Fills the item from its JSON and takes uid and service_id from the caller. Members that
  // are missing read as "" or 0, replacing the defaults. False, with one log line and nothing
  // changed, for text that is not a JSON object.
  bool InitWithJsonOrDie(const std::string& json, const std::string& uid,
                         const std::string& service_id);

 private:
  std::string id_;
  std::string parent_id_ = "-1";  // a top-level item
  int pos_ = -1;
  std::string name_;
  std::string link_ = "http://";
  int action_ = 0;
  std::string uid_;
  std::string service_id_;
};

}  // namespace ombrel
