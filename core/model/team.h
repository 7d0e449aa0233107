#pragma once

#include <memory>
#include <string>

namespace ombrel {

// The team signed in to.
class Team {
 public:
  // Note the order: id, subdomain, name.
  Team(const std::string& team_id, const std::string& team_subdomain, const std::string& team_name);
  virtual ~Team() = default;

  std::string team_id() const { return team_id_; }
  std::string team_name() const { return team_name_; }
  std::string team_subdomain() const { return team_subdomain_; }

  std::unique_ptr<Team> Clone() const;
  bool Equals(const Team& other) const;

 private:
  std::string team_id_;
  std::string team_name_;
  std::string team_subdomain_;
};

}  // namespace ombrel
