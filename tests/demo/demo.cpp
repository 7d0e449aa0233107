#include "tests/demo/demo.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>

#include "tests/demo/scripted_member.h"
#include "tests/support/team_peers.h"

namespace ombreltest {
namespace {

// The peers stop with the demo; this only bounds them should it never end.
constexpr int kPeerLifetimeSeconds = 7 * 24 * 3600;

// Sets an environment variable for the life of the object.
class EnvironmentValue {
 public:
  EnvironmentValue(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~EnvironmentValue() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }
  EnvironmentValue(const EnvironmentValue&) = delete;
  EnvironmentValue& operator=(const EnvironmentValue&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace

int RunDemo(const std::string& home, const std::function<int()>& program, std::ostream& out) {
  // The demo team's registry, cache and images stay in a folder of the demo's own, apart from
  // what an installed program keeps; the next demo start finds its saved team and user there.
  const std::filesystem::path root(home);
  std::error_code error;
  std::filesystem::create_directories(root / "data", error);
  std::filesystem::create_directories(root / "cache", error);
  EnvironmentValue data("XDG_DATA_HOME", (root / "data").string());
  EnvironmentValue cache("XDG_CACHE_HOME", (root / "cache").string());

  std::unique_ptr<TeamPeers> peers;
  nlohmann::json team;
  try {
    team = DemoTeam();
    peers = std::make_unique<TeamPeers>(team, kPeerLifetimeSeconds);
  } catch (const std::exception& e) {
    out << "ombrel_demo: cannot start the local service: " << e.what() << std::endl;
    return 1;
  }
  // A member who answers direct messages; the demo goes on without one that cannot sign in.
  std::unique_ptr<ScriptedMember> member;
  if (std::optional<ScriptedMember::Script> script = ScriptedMember::FromTeam(team)) {
    member = std::make_unique<ScriptedMember>(peers->xmpp(), *script);
    if (!member->Start()) {
      out << "ombrel_demo: " << script->display_name << " could not sign in and will not answer."
          << std::endl;
      member.reset();
    }
  }
  out << "\nOmbrel demo: the local service runs with the team \"" << peers->team_name() << "\".\n"
      << "  团队 (team):      " << peers->subdomain() << "\n"
      << "  用户名 (user):    " << peers->user_name() << "\n"
      << "  密码 (password):  " << peers->password() << "\n"
      << "(\"newbie\" / \"welcome1\" is asked for a new password first.)\n";
  if (member) out << member->script().display_name << " answers every direct message you send.\n";
  out << std::endl;

  const int result = program();
  member.reset();
  peers.reset();
  return result;
}

}  // namespace ombreltest
