#include "tests/demo/demo.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>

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
  try {
    peers = std::make_unique<TeamPeers>(DemoTeam(), kPeerLifetimeSeconds);
  } catch (const std::exception& e) {
    out << "ombrel_demo: cannot start the local service: " << e.what() << std::endl;
    return 1;
  }
  out << "\nOmbrel demo: the local service runs with the team \"" << peers->team_name() << "\".\n"
      << "  团队 (team):      " << peers->subdomain() << "\n"
      << "  用户名 (user):    " << peers->user_name() << "\n"
      << "  密码 (password):  " << peers->password() << "\n"
      << "(\"newbie\" / \"welcome1\" is asked for a new password first.)\n"
      << std::endl;

  const int result = program();
  peers.reset();
  return result;
}

}  // namespace ombreltest
