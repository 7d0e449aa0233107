/*
 * Copies and compares teams by all three fields.
 */
#include "core/model/team.h"

namespace ombrel {

Team::Team(const std::string& team_id, const std::string& team_subdomain,
           const std::string& team_name)
    : team_id_(team_id), team_name_(team_name), team_subdomain_(team_subdomain) {}

std::unique_ptr<Team> Team::Clone() const {
  // Passes subdomain before name to match the constructor's order; swapping them would silently
  // exchange the two fields.
  return std::make_unique<Team>(team_id_, team_subdomain_, team_name_);
}

bool Team::Equals(const Team& other) const {
  return team_id_ == other.team_id_ && team_name_ == other.team_name_ &&
         team_subdomain_ == other.team_subdomain_;
}

}  // namespace ombrel
