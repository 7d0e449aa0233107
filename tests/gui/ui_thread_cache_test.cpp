// The UI thread never waits on SQLite: in this test program every cache statement run on the
// UI thread fails the test that ran it, naming the statement. The windows read the team from
// the core's memory, which events keep current; the cases below show data that arrived after
// the windows were built reaching them without a cache call.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/session/channel_manager.h"
#include "core/session/team_roster.h"
#include "core/session/user_manager.h"
#include "core/storage/ui_thread_check.h"
#include "gui/dialogs/member_list.h"
#include "gui/main/presence_images.h"
#include "gui/platform/button.h"
#include "gui/platform/list_container_element.h"
#include "gui/shell/window_messages.h"
#include "main_window_fixture.h"

namespace {

void FailCacheCallOnUiThread(const std::string& statement) {
  ADD_FAILURE() << "a cache statement ran on the UI thread: " << statement;
}

class CacheCallsOffTheUiThread : public ::testing::Environment {
 public:
  void SetUp() override {
    // The tests run the program's windows on this thread.
    ombrel::RegisterUiThread();
    ombrel::SetCacheCallOnUiThreadHandler(FailCacheCallOnUiThread);
  }
  void TearDown() override { ombrel::SetCacheCallOnUiThreadHandler(nullptr); }
};

::testing::Environment* const check =
    ::testing::AddGlobalTestEnvironment(new CacheCallsOffTheUiThread);

}  // namespace

namespace maintest {
namespace {

using guitest::Driver;

constexpr char kNewUid[] = "7e4d0000000000000000a0aa";
constexpr char kNewChannel[] = "7e4d0000000000000000c0aa";

// The uids of the rows of a member window's list; UI thread.
std::vector<std::string> MemberRows(HWND window) {
  std::vector<std::string> uids;
  DuiLib::CPaintManagerUI* manager = DuiLib::testhooks::PaintManagerOf(window);
  auto* list = manager != nullptr
                   ? dynamic_cast<DuiLib::CContainerUI*>(manager->FindControl("result_list"))
                   : nullptr;
  for (int i = 0; list != nullptr && i < list->GetCount(); ++i) {
    auto* item = dynamic_cast<DuiLib::CContainerUI*>(list->GetItemAt(i));
    auto* row = item != nullptr ? dynamic_cast<DuiLib::CContainerUI*>(item->GetItemAt(0)) : nullptr;
    DuiLib::CControlUI* action = row != nullptr ? row->GetItemAt(row->GetCount() - 1) : nullptr;
    std::string uid;
    if (action != nullptr && ombrelwnd::ParseUserItemId(action->GetName(), &uid)) {
      uids.push_back(uid);
    }
  }
  return uids;
}

bool Lists(const std::vector<std::string>& uids, const std::string& uid) {
  return std::find(uids.begin(), uids.end(), uid) != uids.end();
}

std::string PresenceOf(const std::string& uid) {
  auto* button = ControlAs<DuiLib::CButtonUI>(std::string("status_btn") + uid);
  return button != nullptr ? button->GetNormalImage() : std::string();
}

using TeamMemoryTest = MainWindowTest;

TEST_F(TeamMemoryTest, WhatTheCoreStoresAfterTheWindowsOpenedReachesThemFromMemory) {
  auto bob = Bob();
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(WaitForList(d));

    // A member the core stores after the session loaded (this script runs off the UI thread,
    // as the core's workers do) is offered by the next open-IM window.
    auto newcomer = std::make_unique<ombrel::User>(kNewUid, "newbie2", "后来的人", "", "",
                                                   ombrel::User::kStateDefault, false);
    ASSERT_TRUE(ombrel::UserManager::DefaultManager()->SaveUserToCache(*newcomer, 1));
    ASSERT_TRUE(d.Click("open_im_btn"));
    ASSERT_TRUE(d.WaitForWindow("OpenImWnd"));
    const HWND open_im = d.Window("OpenImWnd");
    std::vector<std::string> rows;
    d.OnUi([&] { rows = MemberRows(open_im); });
    EXPECT_TRUE(Lists(rows, kNewUid));
    EXPECT_TRUE(Lists(rows, kBobUid));
    d.SavePng("team_memory_open_im");
    d.OnUi([] { ombrelwnd::WindowManager::Instance()->CloseOpenImWnd(); });
    ASSERT_TRUE(d.WaitWindowGone("OpenImWnd"));

    // A channel joined: stored by the core, listed when the list is built again.
    ombrel::ChannelManager::ChannelList joined;
    joined.push_back(std::make_unique<ombrel::Channel>(kNewChannel, "新频道", 1700000000, kAnnUid,
                                                       ombrel::Channel::kTypePublic, true, false,
                                                       false));
    ASSERT_TRUE(ombrel::ChannelManager::DefaultManager()->SaveChannelsToCache(joined, 1));
    d.OnUi([] { SendMessageW(Main()->GetHWND(), ombrelwnd::kMsgSessionsReloaded, 0, 0); });
    EXPECT_TRUE(d.WaitUntil([] { return Control(ChannelItem(kNewChannel)) != nullptr; }));

    // Presence reaches the partner's row, and the core's memory has it for the next build.
    bob->SendRaw("<presence><show>busy</show></presence>");
    EXPECT_TRUE(d.WaitUntil(
        [] { return PresenceOf(kBobUid) == ombrelwnd::PresenceImage(ombrel::User::kStatusBusy); }));
    const auto stored = ombrel::TeamRoster::Default()->UserByUid(kBobUid);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->status(), ombrel::User::kStatusBusy);
    d.SavePng("team_memory_main");
  });
}

}  // namespace
}  // namespace maintest
