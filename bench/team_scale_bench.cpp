// How the work that grows with the team's size scales: a team of N members, N channels and N
// IMs, at N = 3,000 and at N = 30,000. Each step is timed at both sizes and printed with the
// ratio of the two times: a step whose cost is linear in N reads about 10. Goal: a ratio of at
// most 11 for every step; each row says whether it is met.
//
// Steps (one row each, run in this order on one session per size):
// - store the team: every member, every channel with its members and every IM written to a
//   new cache through the managers' own save operations, as after sign-in.
// - build the session list: the program's main window, shown over the stored team, reads its
//   lists from the team roster and lays out a list that has no rows yet, as when the window
//   opens (timed on the UI thread; the median of kListBuilds). Before each build the roster's
//   channels and IMs are taken away and the list emptied (not timed), then put back.
// - build it again unchanged: the same, over the list as it stands, as when the start-up chain
//   ends with nothing new (rows are used again; the median of kListBuilds).
// - one presence update: a member's new status handed to the main window as the XMPP thread
//   hands it, until the UI thread has set the icon of the member's row (the median of
//   kPresenceUpdates; each update is checked to have changed the icon).
//
// Each channel has kChannelMembers members, so the rows to write grow with N alone. A third of
// the channels are joined, so the list shows N / 3 channels and N IMs.
//
// The window runs on the display in DISPLAY or an Xvfb of the bench's own; the Web API is
// pointed at a loopback port that refuses, so the window's start-up requests fail at once.
// The core's log lines go to /dev/null while it runs (their cost is still counted).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_display.h"
#include "bench/bench_report.h"

#include "core/model/channel.h"
#include "core/model/im.h"
#include "core/model/team.h"
#include "core/model/token.h"
#include "core/model/user.h"
#include "core/net/http_client.h"
#include "core/net/transport_config.h"
#include "core/session/channel_manager.h"
#include "core/session/director.h"
#include "core/session/im_manager.h"
#include "core/session/team_roster.h"
#include "core/session/user_manager.h"
#include "gui/main/main_wnd.h"
#include "gui/platform/button.h"
#include "gui/platform/paint_manager.h"
#include "gui/platform/test_hooks.h"
#include "gui/shell/window_manager.h"
#include "tests/support/gui_driver.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using ombrel::Channel;
using ombrel::IM;
using ombrel::User;

constexpr int kSmall = 3000;
constexpr int kLarge = 30000;
constexpr int kChannelMembers = 8;
constexpr int kListBuilds = 7;
constexpr int kPresenceUpdates = 21;
constexpr double kLinear = static_cast<double>(kLarge) / kSmall;
constexpr double kGoalRatio = 11;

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

const char* const kSteps[] = {"store the team", "build the session list",
                              "build it again unchanged", "one presence update"};
constexpr size_t kStepCount = std::size(kSteps);

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? -1 : values[values.size() / 2];
}

template <class T>
std::vector<std::unique_ptr<T>> Copies(const std::vector<std::unique_ptr<T>>& records) {
  std::vector<std::unique_ptr<T>> copies;
  copies.reserve(records.size());
  for (const auto& record : records) copies.push_back(std::make_unique<T>(*record));
  return copies;
}

// The list builds and the presence update, in the main window over the stored team; false
// when the window did not come or an update did not reach its row.
bool TimeMainWindow(const Team& team, ombrel::TeamRoster* roster, double* build_ms,
                    double* rebuild_ms, double* presence_ms, benchreport::Report* report) {
  bool ok = false;
  guitest::Driver::Run(
      [] {
        ombrelwnd::WindowManager::Instance()->ShowMainWnd();
        return 0;
      },
      [&](guitest::Driver& d) {
        d.SetWaitLimit(std::chrono::minutes(10));
        if (!d.WaitForWindow("MainWindow")) return;
        ombrelwnd::MainWnd* main = ombrelwnd::WindowManager::Instance()->main_wnd;
        auto time_build = [&] {
          double ms = -1;
          d.OnUi([&] {
            const Clock::time_point start = Clock::now();
            main->RefreshLists();
            main->BuildSessionList();
            ms = MsSince(start);
          });
          return ms;
        };
        std::vector<double> builds;
        for (int i = 0; i < kListBuilds; ++i) {
          roster->ReplaceChannels({});
          roster->ReplaceIms({});
          time_build();
          roster->ReplaceChannels(Copies(team.channels));
          roster->ReplaceIms(Copies(team.ims));
          builds.push_back(time_build());
        }
        *build_ms = Median(builds);
        std::vector<double> rebuilds;
        for (int i = 0; i < kListBuilds; ++i) rebuilds.push_back(time_build());
        *rebuild_ms = Median(rebuilds);

        // The partner of the first IM.
        const std::string uid = team.users[1]->uid();
        DuiLib::CButtonUI* icon = nullptr;
        d.OnUi([&] {
          DuiLib::CPaintManagerUI* manager = DuiLib::testhooks::PaintManagerOf(main->GetHWND());
          if (manager != nullptr) {
            icon = dynamic_cast<DuiLib::CButtonUI*>(manager->FindControl("status_btn" + uid));
          }
        });
        if (icon == nullptr) {
          report->Line("the row of %s has no presence icon", uid.c_str());
          return;
        }
        std::vector<double> updates;
        std::string before;
        d.OnUi([&] { before = icon->GetNormalImage(); });
        for (int i = 0; i < kPresenceUpdates; ++i) {
          const User::Status status = i % 2 == 0 ? User::kStatusBusy : User::kStatusOnline;
          std::string after;
          const Clock::time_point start = Clock::now();
          main->HandleUserStatus(uid, status);
          // Posted behind the update: it runs once the update has been applied.
          d.OnUi([&] { after = icon->GetNormalImage(); });
          updates.push_back(MsSince(start));
          if (after == before) {
            report->Line("presence update %d did not reach the row of %s", i, uid.c_str());
            return;
          }
          before = after;
        }
        *presence_ms = Median(updates);
        ok = true;
      });
  return ok;
}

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
  const Clock::time_point start = Clock::now();
  if (!StoreTeam(session.director(), team)) {
    report->Line("N = %d: storing the team failed", n);
    return {};
  }
  ms.push_back(MsSince(start));
  double build_ms = -1, rebuild_ms = -1, presence_ms = -1;
  const bool shown = TimeMainWindow(team, session.director()->team_roster(), &build_ms, &rebuild_ms,
                                    &presence_ms, report);
  // The window's start-up requests have failed by now; none may outlive the session.
  ombrel::HttpClient::WaitUntilIdle(std::chrono::seconds(60));
  if (!shown) {
    report->Line("N = %d: the main window steps failed", n);
    return {};
  }
  ms.push_back(build_ms);
  ms.push_back(rebuild_ms);
  ms.push_back(presence_ms);
  return ms;
}

}  // namespace

// With a size as argument, runs that size alone (for a profiler).
int main(int argc, char** argv) {
  benchreport::Report report;
  const benchdisplay::Display screen;
  // Every Web API host goes to a loopback port where nothing listens.
  ombrel::TransportOptions transport;
  transport.connect_to = {"::127.0.0.1:1"};
  transport.connect_timeout_seconds = 5;
  ombrel::TransportConfig::Set(transport);
  report.Line("a team of N members, N channels of %d members and N IMs", kChannelMembers);
  if (argc > 1) {
    const int n = std::atoi(argv[1]);
    const std::vector<double> ms = RunAt(n, &report);
    for (size_t i = 0; i < ms.size(); ++i) {
      report.Line("%-33s N = %d: %9.1f ms", kSteps[i], n, ms[i]);
    }
    return ms.size() == kStepCount ? 0 : 1;
  }
  const std::vector<double> small = RunAt(kSmall, &report);
  const std::vector<double> large = RunAt(kLarge, &report);
  if (small.size() != kStepCount || large.size() != kStepCount) return 1;
  int missed = 0;
  for (size_t i = 0; i < kStepCount; ++i) {
    const double ratio = small[i] > 0 ? large[i] / small[i] : 0;
    const bool met = small[i] > 0 && ratio <= kGoalRatio;
    missed += met ? 0 : 1;
    report.Line(
        "%-26s N = %d: %9.2f ms   N = %d: %9.2f ms   ratio %5.1f (linear: %.0f, goal: at "
        "most %.0f): %s",
        kSteps[i], kSmall, small[i], kLarge, large[i], ratio, kLinear, kGoalRatio,
        met ? "met" : "NOT met");
  }
  if (missed == 0) {
    report.Line("every step meets the goal of a ratio of at most %.0f", kGoalRatio);
  } else {
    report.Line("%d of %zu steps do not meet the goal of a ratio of at most %.0f", missed,
                kStepCount, kGoalRatio);
  }
  return 0;
}
