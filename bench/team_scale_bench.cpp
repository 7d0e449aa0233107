// How the work that grows with the team's size scales: a team of N members, N channels and N
// IMs, at N = 3,000 and at N = 30,000. Each step is timed at both sizes and printed with the
// ratio of the two times: a step whose cost is linear in N reads about 10.
//
// Steps (each a row of kSteps, run in that order on one session per size):
// - store the team: every member, every channel with its members and every IM written to a
//   new cache through the managers' own save operations, as after sign-in.
//
// Each channel has kChannelMembers members, so the rows to write grow with N alone.
//
// SQLite's own work for each CREATE TABLE grows with the number of tables already in the
// schema (it re-reads the schema table and walks every table), so storing N member tables is
// not linear even through the plain sqlite3 API.
// The core's log lines go to /dev/null while it runs (their cost is still counted).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_report.h"

#include "core/model/channel.h"
#include "core/model/im.h"
#include "core/model/team.h"
#include "core/model/token.h"
#include "core/model/user.h"
#include "core/session/channel_manager.h"
#include "core/session/director.h"
#include "core/session/im_manager.h"
#include "core/session/user_manager.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using ombrel::Channel;
using ombrel::IM;
using ombrel::User;

constexpr int kSmall = 3000;
constexpr int kLarge = 30000;
constexpr int kChannelMembers = 8;
constexpr double kLinear = static_cast<double>(kLarge) / kSmall;

const char kTeamId[] = "t1";
const char kMyUid[] = "u1";
const int64_t kNow = 1765540000;

struct Team {
  std::vector<std::unique_ptr<User>> users;
  std::vector<std::unique_ptr<Channel>> channels;
  std::vector<std::unique_ptr<IM>> ims;
};

std::string Id(char kind, int n) {
  char id[32];
  std::snprintf(id, sizeof id, "%c%023d", kind, n);
  return id;
}

Team MakeTeam(int n) {
  Team team;
  for (int i = 0; i < n; ++i) {
    const std::string uid = i == 0 ? std::string(kMyUid) : Id('U', i);
    const std::string name = "member" + std::to_string(i);
    const std::string email = name + "@acme.example";
    const std::string avatar = "https://files.example/avatars/" + uid + ".png";
    team.users.push_back(std::make_unique<User>(
        uid, name, "Member " + std::to_string(i), email.c_str(), avatar.c_str(), User::kRoleDefault,
        User::kStateDefault, false, "+1555" + std::to_string(1000000 + i), "works here",
        "Engineering", static_cast<User::Status>(i % 4)));
  }
  for (int c = 0; c < n; ++c) {
    auto channel =
        std::make_unique<Channel>(Id('C', c), "channel-" + std::to_string(c), 1700000000 + c,
                                  kMyUid, Channel::kTypePublic, c % 3 == 0, false, false);
    channel->set_topic({"the topic of channel " + std::to_string(c), kMyUid, 1700000000 + c});
    std::vector<ombrel::Member> members;
    for (int k = 0; k < kChannelMembers; ++k) {
      members.push_back({team.users[(c * 7 + k * 131) % n]->uid(), true, ""});
    }
    channel->set_members(std::move(members));
    team.channels.push_back(std::move(channel));
  }
  for (int i = 0; i < n; ++i) {
    team.ims.push_back(std::make_unique<IM>(Id('D', i), kMyUid, team.users[(i + 1) % n]->uid(),
                                            kMyUid, 1700000000 + i, false));
  }
  return team;
}

// One session over a new cache, installed as the default one; ended by the destructor.
class Session {
 public:
  explicit Session(const std::string& root) {
    auto director = std::make_unique<ombrel::Director>();
    const User me(kMyUid, "member0", "Member 0", "", "", User::kStateDefault, false);
    if (director->Init(me, ombrel::Team(kTeamId, "acme", "Acme"), 0,
                       ombrel::Token(kMyUid, "h", "x", "s"), root, "", "bench", "3", "bench")) {
      director_ = director.release();
      ombrel::Director::ResetDefaultDirector(director_);
    }
  }
  ~Session() { ombrel::Director::ResetDefaultDirector(nullptr); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  ombrel::Director* director() const { return director_; }

 private:
  ombrel::Director* director_ = nullptr;
};

bool StoreTeam(ombrel::Director* director, const Team& team) {
  return director->user_manager()->SaveUsersToCache(team.users, kNow) &&
         director->channel_manager()->SaveChannelsToCache(team.channels, kNow) &&
         director->im_manager()->SaveImsToCache(team.ims, kNow);
}

struct Step {
  const char* name;
  bool (*run)(ombrel::Director* director, const Team& team);
};

// Later steps run on the state the earlier ones left.
const Step kSteps[] = {
    {"store the team", &StoreTeam},
};
constexpr size_t kStepCount = std::size(kSteps);

// Milliseconds of each step at team size n; empty when a step failed.
std::vector<double> RunAt(int n, benchreport::Report* report) {
  const Team team = MakeTeam(n);
  ombreltest::TempDir dir;
  Session session(dir.path().string());
  if (session.director() == nullptr) {
    report->Line("N = %d: the session did not open", n);
    return {};
  }
  std::vector<double> ms;
  for (const Step& step : kSteps) {
    const Clock::time_point start = Clock::now();
    const bool ok = step.run(session.director(), team);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!ok) {
      report->Line("N = %d: %s failed", n, step.name);
      return {};
    }
  }
  return ms;
}

}  // namespace

// With a size as argument, runs that size alone (for a profiler).
int main(int argc, char** argv) {
  benchreport::Report report;
  report.Line("a team of N members, N channels of %d members and N IMs", kChannelMembers);
  if (argc > 1) {
    const int n = std::atoi(argv[1]);
    const std::vector<double> ms = RunAt(n, &report);
    for (size_t i = 0; i < ms.size(); ++i) {
      report.Line("%-16s N = %d: %9.1f ms", kSteps[i].name, n, ms[i]);
    }
    return ms.size() == kStepCount ? 0 : 1;
  }
  const std::vector<double> small = RunAt(kSmall, &report);
  const std::vector<double> large = RunAt(kLarge, &report);
  if (small.size() != kStepCount || large.size() != kStepCount) return 1;
  for (size_t i = 0; i < kStepCount; ++i) {
    const double ratio = small[i] > 0 ? large[i] / small[i] : 0;
    report.Line("%-16s N = %d: %9.1f ms   N = %d: %9.1f ms   ratio %5.1f (linear: %.0f)",
                kSteps[i].name, kSmall, small[i], kLarge, large[i], ratio, kLinear);
  }
  return 0;
}
