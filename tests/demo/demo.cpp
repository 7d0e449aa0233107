#include "tests/demo/demo.h"

#include <stdlib.h>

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

// A new, empty folder under `home` for one run, removed with the object.
class RunFolder {
 public:
  explicit RunFolder(const std::string& home) {
    std::error_code error;
    std::filesystem::create_directories(home, error);
    std::string pattern = (std::filesystem::path(home) / "run-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot make a folder for the run in " + home);
    }
    path_ = pattern;
    std::filesystem::create_directory(path_ / "data", error);
    std::filesystem::create_directory(path_ / "cache", error);
  }
  ~RunFolder() {
    std::error_code error;
    std::filesystem::remove_all(path_, error);
  }
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace

int RunDemo(const std::string& home, const std::function<int()>& program, std::ostream& out) {
  // The service is seeded afresh on each start, so the registry, cache and images start
  // afresh too, in a folder of this run's own apart from what an installed program keeps: a
  // cache of an earlier run would contradict the service (channels joined then, counts read).
  std::unique_ptr<RunFolder> run;
  try {
    run = std::make_unique<RunFolder>(home);
  } catch (const std::exception& e) {
    out << "ombrel_demo: " << e.what() << std::endl;
    return 1;
  }
  EnvironmentValue data("XDG_DATA_HOME", (run->path() / "data").string());
  EnvironmentValue cache("XDG_CACHE_HOME", (run->path() / "cache").string());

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
