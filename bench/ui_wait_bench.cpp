// How long the UI thread keeps work waiting while the user switches conversations in a team of
// 3,000 members: a prober thread posts a task to the UI thread every 2 ms, and the longest time
// from a post to its run is the figure. Measured twice in one run: with nothing else going on,
// and while a worker stores messages through the chat manager (pages of 100, as a sync stores
// them), from before the first switch until after the last and at least 20,000 of them.
// Goal: under 16 ms (one frame) under load.
//
// The program signs in through the core against the project's peers, opens the main window as
// the registry does and lets its start-up chain finish before the switches begin.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_display.h"
#include "bench/bench_report.h"
#include "bench/bench_session.h"
#include "bench/ui_prober.h"
#include "core/model/message.h"
#include "core/model/team.h"
#include "core/model/token.h"
#include "core/model/user.h"
#include "core/net/auth.h"
#include "core/net/http_client.h"
#include "core/net/web_api.h"
#include "core/session/chat_manager.h"
#include "core/session/director.h"
#include "core/session/user_manager.h"
#include "gui/main/main_wnd.h"
#include "gui/main/session_list.h"
#include "gui/platform/test_hooks.h"
#include "gui/shell/gui_utils.h"
#include "gui/shell/window_manager.h"
#include "gui/signin/session_loading.h"
#include "tests/support/gui_driver.h"
#include "tests/support/team_peers.h"

namespace {

namespace fs = std::filesystem;

constexpr int kMembers = 3000;
constexpr int kChannels = 30;
constexpr int kIms = 20;
constexpr int kSwitches = 50;
constexpr int kStoredMessages = 20000;
constexpr int kPage = 100;

// The large team with direct conversations of the sign-in user added.
nlohmann::json TeamWithIms(std::vector<std::string>* channel_ids,
                           std::vector<std::string>* im_ids) {
  nlohmann::json team = ombreltest::LargeTeam(kMembers, kChannels);
  const std::string team_id = team["teams"][0]["id"];
  const std::string ann = team["users"][0]["uid"];
  team["ims"] = nlohmann::json::array();
  char id[32];
  for (int i = 0; i < kIms; ++i) {
    std::snprintf(id, sizeof id, "7e4d00000000000000d%05d", i);
    const std::string partner = team["users"][1 + i * 7]["uid"];
    team["ims"].push_back(
        {{"_id", id}, {"uids", {ann, partner}}, {"team_id", team_id}, {"created_at", 1700000000}});
    im_ids->push_back(id);
  }
  for (const nlohmann::json& channel : team["channels"]) channel_ids->push_back(channel["_id"]);
  return team;
}

// Stores channel messages in pages through the chat manager until `stop` is set and at least
// kStoredMessages are stored.
void StoreMessages(const std::vector<std::string>& channels, const std::string& uid,
                   const std::atomic<bool>* stop, std::atomic<int>* stored) {
  const ombrel::ChatManager* chat = ombrel::ChatManager::DefaultManager();
  if (chat == nullptr) return;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  for (int first = 0; first < kStoredMessages || !stop->load(); first += kPage) {
    std::vector<std::unique_ptr<ombrel::Message>> page;
    for (int i = first; i < first + kPage; ++i) {
      auto message = ombrel::Message::TextMessageForChannel(
          channels[i % channels.size()], "同步来的第 " + std::to_string(i) + " 条消息");
      message->set_message_id("stored" + std::to_string(i));
      message->set_uid(uid);
      message->set_timestamp(now - 2 * kStoredMessages + i);
      page.push_back(std::move(message));
    }
    chat->SaveMessagesToCache(page, now);
    *stored += kPage;
  }
}

}  // namespace

int main() {
  benchreport::Report report;
  const benchdisplay::Display screen;
  const fs::path root = fs::temp_directory_path() / ("ombrel-uiwait-" + std::to_string(getpid()));
  fs::create_directories(root);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);

  std::vector<std::string> channel_ids, im_ids;
  report.Line("seeding a team of %d members, %d channels and %d direct conversations...", kMembers,
              kChannels, kIms);
  ombreltest::TeamPeers peers(TeamWithIms(&channel_ids, &im_ids), 1800);
  const std::unique_ptr<ombrel::Team> team = benchsession::LookUpTeam(peers.subdomain());
  if (team == nullptr || !benchsession::SignIn(*team, peers.user_name(), peers.password())) {
    report.Line("sign-in failed");
    return 1;
  }

  double quiet_ms = -1, loaded_ms = -1;
  int stored_during = 0, stored_total = 0;
  bool ok = false;
  guitest::Driver::Run(
      [] {
        ombrelwnd::WindowManager::Instance()->ShowMainWnd();
        return 0;
      },
      [&](guitest::Driver& d) {
        d.SetWaitLimit(std::chrono::seconds(120));
        if (!d.WaitForWindow("MainWindow")) return;
        if (!d.WaitUntil([&] {
              ombrelwnd::MainWnd* main = ombrelwnd::WindowManager::Instance()->main_wnd;
              return main != nullptr && !main->current_session_id().empty();
            })) {
          return;
        }
        ombrel::HttpClient::WaitUntilIdle(std::chrono::seconds(60));
        // The start-up chain ends with the lists rebuilt; every direct conversation is listed.
        if (!d.WaitUntil([&] {
              ombrelwnd::MainWnd* main = ombrelwnd::WindowManager::Instance()->main_wnd;
              return main != nullptr && main->KindOfSession(im_ids.back()) == ombrelwnd::kSessionIm;
            })) {
          report.Line("the direct conversations never showed");
          return;
        }
        const auto switches = [&] {
          for (int i = 0; i < kSwitches; ++i) {
            const bool im = i % 2 == 1;
            const std::string& id =
                im ? im_ids[(i / 2) % im_ids.size()] : channel_ids[(i / 2) % channel_ids.size()];
            d.OnUi([&] {
              ombrelwnd::WindowManager::Instance()->main_wnd->SelectSession(
                  im ? ombrelwnd::kSessionIm : ombrelwnd::kSessionChannel, id);
            });
            // The next switch once this conversation's messages are shown.
            d.WaitUntil([&] {
              const ombrelwnd::MainWnd* main = ombrelwnd::WindowManager::Instance()->main_wnd;
              return main->current_session_id() == id && !main->view_state().loading;
            });
          }
        };
        benchprobe::UiProber prober;
        // Quiet: the switches alone.
        d.OnUi([] {});
        prober.Reset();
        switches();
        d.OnUi([] {});
        quiet_ms = prober.LongestMs();

        // Under load: the same switches while a worker stores messages, through every one.
        std::atomic<bool> stop{false};
        std::atomic<int> stored{0};
        prober.Reset();
        std::thread writer(StoreMessages, channel_ids,
                           ombrel::Director::DefaultDirector()->me()->uid(), &stop, &stored);
        while (stored.load() < kPage) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        switches();
        stored_during = stored.load();
        stop = true;
        // Measured until the worker has stopped.
        writer.join();
        stored_total = stored.load();
        d.OnUi([] {});
        loaded_ms = prober.LongestMs();
        ok = true;
      });

  report.Line("the UI thread's longest wait while switching conversations %d times:", kSwitches);
  report.Line("  nothing else going on:                    %8.1f ms", quiet_ms);
  report.Line("  a worker storing messages throughout:      %8.1f ms  (goal: under 16 ms)",
              loaded_ms);
  report.Line(
      "  messages stored by the last switch: %d, in all: %d (the wait is measured until the "
      "worker stopped)",
      stored_during, stored_total);
  if (quiet_ms > 0) report.Line("under load against quiet: %.2fx", loaded_ms / quiet_ms);
  fs::remove_all(root);
  return ok ? 0 : 1;
}
