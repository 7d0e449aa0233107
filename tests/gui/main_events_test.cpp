// The main window's live side against the real core and the project's peers: sending from the
// input box, messages and presence of another member through Prosody, the tray's flashing and
// connection notices across a dropped link, and the close button.

// The desktop tray's status icon is read through GTK's deprecated accessors.
#define GDK_DISABLE_DEPRECATION_WARNINGS
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/model/message.h"
#include "core/net/http_client.h"
#include "core/session/channel_manager.h"
#include "core/session/chat_manager.h"
#include "core/session/director.h"
#include "core/session/user_manager.h"
#include "core/session/xmpp_client.h"
#include "core/storage/ui_thread_check.h"
#include "core/util/constants.h"
#include "core/util/unique_id.h"
#include "gui/main/message_view.h"
#include "gui/main/presence_images.h"
#include "gui/platform/button.h"
#include "gui/platform/list.h"
#include "gui/platform/list_container_element.h"
#include "gui/platform/rich_edit.h"
#include "gui/platform/shell_open.h"
#include "gui/platform/text.h"
#include "gui/platform/tray.h"
#include "gui/platform/window.h"
#include "gui/shell/gui_utils.h"
#include "gui/shell/window_messages.h"
#include "main_window_fixture.h"
#include "tests/support/full_disk_vfs.h"
#include "tests/support/team_peers.h"

namespace {

using guitest::Driver;
using namespace maintest;
using ombrel::Message;

constexpr char kNoticeTitle[] = "与服务器连接中断";
constexpr char kPlans[] = "7e4d0000000000000000c004";  // 发布计划, without ann

bool Minimised(HWND hwnd) { return (GetWindowLongW(hwnd, GWL_STYLE) & WS_MINIMIZE) != 0; }

// The team's unread counter of messages for the user; any thread.
int TeamUnread() { return ombrel::ChatManager::DefaultManager()->NumUnreadInCurrentTeam().show; }

// UI thread: the tray shows its normal icon, not blinking.
bool TraySteady() { return !Main()->TrayFlashing() && Main()->TrayIcon() != nullptr; }

// A way of taking the main window out of the user's view, and of bringing it back; `png` names
// a picture of the window while it is away (null: none).
struct AwayAndBack {
  const char* how;
  std::function<void()> away, back;
  const char* png;
};

class MainEventsTest : public MainWindowTest {
 protected:
  // For each way: bob's message that arrives while the window is away stays unread (the row's
  // badge, the tray) until the window is back; one read as it arrived, before the window went,
  // is read only in the cache until then. Back in view, the conversation is read in the cache
  // and once on the service, and the tray is steady.
  static void ExpectReadOnceBackInView(guitest::Driver& d, ombreltest::BareXmppClient& bob,
                                       const std::vector<AwayAndBack>& ways);

  // The read-cursor requests for the conversation that have reached the service so far.
  static int ReadCursorRequestsLogged(const std::string& id) {
    int count = 0;
    for (const auto& entry : peers_->web().Log()) {
      if (entry["method"] == "PUT" && entry["target"] == "/api/messages/unread/clear?ref_id=" + id)
        ++count;
    }
    return count;
  }

  // The service's channel list requests so far.
  static int ChannelListRequests() {
    int count = 0;
    for (const auto& entry : peers_->web().Log()) {
      if (entry["method"] == "GET" && entry["target"] == "/api/channels?filter=all") ++count;
    }
    return count;
  }

  // ann joins 发布计划 on the service and in Prosody's routing.
  static void AddAnnToPlans() {
    nlohmann::json channels = ombreltest::DemoTeam()["channels"];
    std::vector<std::string> uids;
    for (auto& channel : channels) {
      if (channel["_id"] != kPlans) continue;
      channel["members"].push_back({{"uid", kAnnUid}});
      for (const auto& member : channel["members"]) uids.push_back(member["uid"]);
    }
    peers_->web().SetState({{"channels", channels}});
    peers_->xmpp().SetChannelMembers(kPlans, uids);
  }

  // The service's read-cursor requests for the conversation, once every request the client had
  // started is answered.
  static int ReadCursorRequests(const std::string& id) {
    EXPECT_TRUE(ombrel::HttpClient::WaitUntilIdle(std::chrono::seconds(30)));
    return ReadCursorRequestsLogged(id);
  }

  // Waits (bounded) until `count` read-cursor requests for the conversation have reached the
  // service, then gives their number once the window has taken a turn and every request it had
  // started is answered: one too many shows. A window back in view reports its read when it
  // hears it is active again, which may come after everything else the screen shows.
  static int ReadCursorRequestsReaching(Driver& d, const std::string& id, int count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ReadCursorRequestsLogged(id) < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    d.OnUi([] {});
    return ReadCursorRequests(id);
  }
};

// Waits until the start-up chain has ended (the unread counters are in).
bool WaitForStartUp(Driver& d) {
  return WaitForList(d) &&
         d.WaitUntil([] { return Shown(ChannelItem(kChatter) + "_num_unread_id"); });
}

// The conversation's cached messages with this text.
int CachedWithText(const std::string& conversation, const std::string& text, bool* delivered) {
  ombrel::ScopedCacheOnUiThreadAllowed inspection;
  const auto messages = ombrel::ChatManager::DefaultManager()->FetchMessagesFromCache(
      conversation, 0, 2147483647, 1000, nullptr, nullptr, false);
  int count = 0;
  for (const auto& m : messages) {
    if (m->content() != text) continue;
    ++count;
    if (delivered != nullptr) *delivered = m->message_id().rfind("local_", 0) != 0;
  }
  return count;
}

bool LocallyQueued(const std::string& text) {
  ombrel::ScopedCacheOnUiThreadAllowed inspection;
  const auto queued =
      ombrel::ChatManager::DefaultManager()->FetchLocalMessagesNotDeliveredFromCache(
          ombrel::ChatManager::kAllLocalMessages);
  return std::any_of(queued.begin(), queued.end(),
                     [&](const auto& m) { return m->content() == text; });
}

std::string DirectStanza(const std::string& im_id, const std::string& to_uid,
                         const std::string& text) {
  return Message::XmppTextMessage(Message::kChannelTypeIM, im_id, to_uid, text,
                                  std::to_string(ombrel::UniqueTimestamp()));
}

TEST_F(MainEventsTest, EnterSendsOnceTheServiceEchoesAndABlankInputSendsNothing) {
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(WaitForStartUp(d));
    ASSERT_EQ(Main()->current_session_id(), kGeneral);
    // The start-up chain's reload of the view has come back from the cache.
    ASSERT_TRUE(d.WaitUntil([] { return Opened(kGeneral); }));
    const int before = DisplayCount(d);

    ASSERT_TRUE(d.Type("chat_input", "  \n "));
    ASSERT_TRUE(d.PressKey(GDK_KEY_Return));
    EXPECT_EQ(d.Text("chat_input"), "  \n ");
    EXPECT_FALSE(LocallyQueued("  \n "));

    ASSERT_TRUE(d.Type("chat_input", "第一条消息"));
    ASSERT_TRUE(d.PressKey(GDK_KEY_Return));
    EXPECT_EQ(d.Text("chat_input"), "");
    EXPECT_TRUE(d.WaitUntil([&] { return DisplayItems() == before + 1; })) << DisplayCount(d);
    // A second message through the send button: once it shows, the first one has shown once.
    ASSERT_TRUE(d.Type("chat_input", "第二条消息"));
    ASSERT_TRUE(d.Click("send_message_btn"));
    EXPECT_TRUE(d.WaitUntil([&] { return DisplayItems() == before + 2; })) << DisplayCount(d);
    EXPECT_TRUE(d.WaitUntil([] {
      bool delivered = false;
      return CachedWithText(kGeneral, "第一条消息", &delivered) == 1 && delivered;
    }));
    EXPECT_EQ(DisplayCount(d), before + 2);
    EXPECT_FALSE(Visible(d, "send_status_label"));
    d.SavePng("main_wnd_sent");
  });
}

class MainEventsProxyTest : public MainWindowTest {
 protected:
  bool ThroughProxy() override { return true; }
};

TEST_F(MainEventsProxyTest, AFailedSendGivesTheTextBackAndSaysSo) {
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(WaitForStartUp(d));
    ombrel::XmppClient::Shared()->set_connect_timeout(2);
    proxy_->SetSilent(true);
    ASSERT_TRUE(d.Type("chat_input", "这条发不出去"));
    ASSERT_TRUE(d.PressKey(GDK_KEY_Return));
    EXPECT_TRUE(d.WaitUntil([&] { return d.Text("chat_input") == "这条发不出去"; }));
    EXPECT_TRUE(Visible(d, "send_status_label"));
    EXPECT_EQ(Text(d, "send_status_label"), ombrelwnd::kSendFailedText);
    EXPECT_FALSE(Visible(d, "composer_hint"));
    // The core keeps it to send again; it is not lost.
    EXPECT_TRUE(LocallyQueued("这条发不出去"));
    EXPECT_EQ(CachedWithText(kGeneral, "这条发不出去", nullptr), 1);
    d.SavePng("main_wnd_send_failed");
    // Closing the window while the link is still stalled.
  });
}

// A run that ended while a send waited for its echo (killed, or the machine went down) left
// the message's copy sending; the next start shows it as a failed send is shown.
class EarlierRunTest : public MainWindowTest {
 protected:
  static constexpr char kLeftText[] = "上次没等到回音的消息";

  void BeforeSession(const std::string& data_folder) override {
    ombrel::Director earlier;
    ASSERT_TRUE(earlier.Init(
        ombrel::User(kAnnUid, "ann", "安娜", "", "", ombrel::User::kStateDefault, false),
        ombrel::Team(kTeamId, peers_->subdomain(), peers_->team_name()), 0,
        ombrel::Token(kAnnUid, "t", "x", "s"), data_folder, "", "dev-main",
        ombrelwnd::kClientVersion, ombrelwnd::kStoreName));
    Message copy;
    copy.set_message_id("local_" + std::to_string(ombrel::UniqueTimestamp()));
    copy.set_channel_type(Message::kChannelTypeIM);
    copy.set_session_id(kImBob);
    copy.set_from_id(kAnnUid);
    copy.set_uid(kAnnUid);
    copy.set_to_id(kBobUid);
    copy.set_content(kLeftText);
    copy.set_preview(kLeftText);
    copy.set_content_type(Message::kContentTypeText);
    copy.set_sender_type(Message::kSenderTypeUser);
    copy.set_timestamp(ombrel::UniqueTimestamp());
    copy.set_read(true);
    copy.set_state(Message::kStateSending);
    ASSERT_TRUE(earlier.chat_manager()->SaveMessageToCache(copy, 0));
    ASSERT_TRUE(earlier.chat_manager()->SaveLocalMessageToCache(copy));
  }
};

TEST_F(EarlierRunTest, ASendLeftWithoutAnAnswerShowsAsNotSent) {
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(WaitForStartUp(d));
    ASSERT_TRUE(d.Click(ImItem(kImBob)));
    ASSERT_TRUE(d.WaitUntil([] { return Opened(kImBob); }));
    std::vector<std::string> texts;
    d.OnUi([&] { texts = ShownTexts(); });
    ASSERT_FALSE(texts.empty());
    const std::string& last = texts.back();
    EXPECT_NE(last.find(kLeftText), std::string::npos) << last;
    EXPECT_NE(last.find(ombrelwnd::kMessageNotSentText), std::string::npos) << last;
    EXPECT_TRUE(Visible(d, "send_failed_label"));
    // The messages delivered before it say nothing of the kind.
    for (size_t i = 0; i + 1 < texts.size(); ++i) {
      EXPECT_EQ(texts[i].find(ombrelwnd::kMessageNotSentText), std::string::npos) << texts[i];
    }
    d.SavePng("main_wnd_send_of_earlier_run_failed");
  });
}

TEST_F(MainEventsTest, SendingToAConversationWhosePartnerIsUnknownKeepsTheText) {
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(WaitForStartUp(d));
    ASSERT_TRUE(d.Click(ImItem(kImChen)));
    ASSERT_TRUE(d.WaitUntil([] { return Opened(kImChen); }));
    // chen leaves the team while her conversation is open.
    ASSERT_TRUE(ombrel::UserManager::DefaultManager()->DeleteUserFromCacheByUid(kChenUid, 0));
    ASSERT_TRUE(d.Type("chat_input", "还在吗"));
    ASSERT_TRUE(d.PressKey(GDK_KEY_Return));
    EXPECT_EQ(d.Text("chat_input"), "还在吗");
    EXPECT_EQ(Text(d, "send_status_label"), ombrelwnd::kNoRecipientText);
    EXPECT_TRUE(Visible(d, "send_status_label"));
    EXPECT_FALSE(LocallyQueued("还在吗"));
  });
}

TEST_F(MainEventsTest, ATextLongerThanOneMessageStaysInTheInputWithTheLimitInWords) {
  std::string too_long;
  for (size_t i = 0; i <= ombrel::ChatManager::kMaxTextCharacters; ++i) too_long += "字";
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(WaitForStartUp(d));
    d.OnUi([&] { ombrelwnd::MainChatInput()->SetText(too_long); });
    ASSERT_TRUE(d.Click("send_message_btn"));
    EXPECT_TRUE(Visible(d, "send_status_label"));
    EXPECT_EQ(Text(d, "send_status_label"), "消息过长，一条最多 10000 字，未发送");
    EXPECT_FALSE(Visible(d, "composer_hint"));
    EXPECT_EQ(d.Text("chat_input"), too_long);
    EXPECT_FALSE(LocallyQueued(too_long));
    EXPECT_EQ(CachedWithText(kGeneral, too_long, nullptr), 0);
    d.SavePng("main_wnd_text_too_long");

    // Typed on, still too long: the warning holds.
    ASSERT_TRUE(d.Click("chat_input"));
    ASSERT_TRUE(d.PressKey(GDK_KEY_a));
    ASSERT_EQ(d.Text("chat_input").size(), too_long.size() + 1);
    EXPECT_EQ(Text(d, "send_status_label"), "消息过长，一条最多 10000 字，未发送");
    EXPECT_TRUE(Visible(d, "send_status_label"));
    // New text in its place fits: the warning is no longer true and goes before any send.
    ASSERT_TRUE(d.Type("chat_input", "短一点"));
    EXPECT_FALSE(Visible(d, "send_status_label"));
    EXPECT_TRUE(Visible(d, "composer_hint"));
    EXPECT_FALSE(LocallyQueued("短一点"));
  });
}

TEST_F(MainEventsTest, AnotherMembersMessagesAndPresenceArriveLive) {
  auto bob = Bob();
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(WaitForStartUp(d));
    ASSERT_TRUE(d.Click(ImItem(kImBob)));
    ASSERT_TRUE(d.WaitUntil([] { return Opened(kImBob); }));
    const int before = DisplayCount(d);

    // In the open conversation: shown at once, no badge.
    bob->SendRaw(DirectStanza(kImBob, kAnnUid, "安娜，在吗？"));
    EXPECT_TRUE(d.WaitUntil([&] { return DisplayItems() == before + 1; })) << DisplayCount(d);
    EXPECT_FALSE(Visible(d, ImItem(kImBob) + "_num_unread_id"));

    // Elsewhere: the view stays, the conversation's badge rises and the tray flashes.
    ASSERT_TRUE(d.Click(ChannelItem(kDesign)));
    ASSERT_TRUE(d.WaitUntil([] { return Opened(kDesign); }));
    // Nothing is unread in the team for a moment, so the flash has stopped on the icon.
    d.OnUi([] {
      ombrel::ScopedCacheOnUiThreadAllowed seeding;
      auto* chat = ombrel::ChatManager::DefaultManager();
      for (const char* id : {kChatter, kImLin}) chat->MarkReadCursorForChannelInCache(id, 0, true);
    });
    EXPECT_TRUE(d.WaitUntil([] { return Main()->TrayIcon() != nullptr; }));
    const int design = DisplayCount(d);
    bob->SendRaw(DirectStanza(kImBob, kAnnUid, "看到请回复"));
    EXPECT_TRUE(d.WaitUntil([] { return Shown(ImItem(kImBob) + "_num_unread_id"); }));
    EXPECT_EQ(Text(d, ImItem(kImBob) + "_num_unread_id"), "1");
    EXPECT_EQ(DisplayCount(d), design);
    EXPECT_TRUE(d.WaitUntil([] { return Main()->TrayIcon() == nullptr; }));
    EXPECT_TRUE(d.WaitUntil([] { return Main()->TrayIcon() != nullptr; }));

    // Presence.
    const std::string dot = std::string("status_btn") + kBobUid;
    auto image_is = [&](ombrel::User::Status status) {
      return d.WaitUntil([&] {
        auto* button = ControlAs<DuiLib::CButtonUI>(dot);
        return button != nullptr && button->GetNormalImage() == ombrelwnd::PresenceImage(status);
      });
    };
    bob->SendRaw("<presence><show>away</show></presence>");
    EXPECT_TRUE(image_is(ombrel::User::kStatusAway));
    bob->SendRaw("<presence><show>busy</show></presence>");
    EXPECT_TRUE(image_is(ombrel::User::kStatusBusy));
    d.SavePng("main_wnd_live");
  });
}

// Opens bob's conversation with nothing else in the team unread, the tray steady.
bool OpenBobWithNothingElseUnread(Driver& d) {
  if (!WaitForStartUp(d) || !d.Click(ImItem(kImBob)) ||
      !d.WaitUntil([] { return Opened(kImBob); })) {
    return false;
  }
  d.OnUi([] {
    ombrel::ScopedCacheOnUiThreadAllowed seeding;
    auto* chat = ombrel::ChatManager::DefaultManager();
    for (const char* id : {kChatter, kImLin}) chat->MarkReadCursorForChannelInCache(id, 0, true);
  });
  return d.WaitUntil([] { return TeamUnread() == 0 && TraySteady(); });
}

void MainEventsTest::ExpectReadOnceBackInView(Driver& d, ombreltest::BareXmppClient& bob,
                                              const std::vector<AwayAndBack>& ways) {
  const HWND main = d.Window(kMainWindow);
  const std::string badge = ImItem(kImBob) + "_num_unread_id";
  for (const AwayAndBack& way : ways) {
    for (const bool meanwhile : {true, false}) {
      SCOPED_TRACE(std::string(way.how) +
                   (meanwhile ? ", bob writing meanwhile" : ", bob's message read before"));
      const int requests = ReadCursorRequests(kImBob);
      const int before = DisplayCount(d);
      const std::string text = std::string(meanwhile ? "趁你不在：" : "看到了吗：") + way.how;
      if (!meanwhile) {
        // Read as it is shown: no badge and a steady tray; so far only the cache knows.
        bob.SendRaw(DirectStanza(kImBob, kAnnUid, text));
        EXPECT_TRUE(d.WaitUntil([&] { return DisplayItems() == before + 1; })) << DisplayCount(d);
        EXPECT_TRUE(d.WaitUntil([] { return TeamUnread() == 0 && TraySteady(); }));
        EXPECT_FALSE(Visible(d, badge));
        EXPECT_EQ(ReadCursorRequests(kImBob), requests);
      }
      way.away();
      if (meanwhile) {
        // It is shown in the conversation, yet counted unread: the item's badge and the tray.
        bob.SendRaw(DirectStanza(kImBob, kAnnUid, text));
        EXPECT_TRUE(d.WaitUntil([&] { return DisplayItems() == before + 1; })) << DisplayCount(d);
        EXPECT_TRUE(d.WaitUntil([&] { return Shown(badge) && Main()->TrayFlashing(); }));
        EXPECT_EQ(Text(d, badge), "1");
        EXPECT_EQ(
            ombrel::ChatManager::DefaultManager()->NumUnreadInChannelFromMemCache(kImBob).show, 1);
        if (way.png != nullptr) {
          // Drawn as it is, out of view: a minimised window paints nothing on the screen.
          d.OnUi([&] {
            const std::string path = guitest::ArtifactPath(std::string(way.png) + ".png");
            EXPECT_TRUE(DuiLib::testhooks::SaveWindowPng(main, path));
          });
        }
        EXPECT_EQ(ReadCursorRequests(kImBob), requests);
        // The members fetched again meanwhile (bob renamed) fill the rows anew: the badge stays.
        const std::string renamed = "鲍勃（" + std::to_string(&way - ways.data() + 1) + "）";
        peers_->web().SetState(
            {{"users", {{{"team_id", kTeamId}, {"uid", kBobUid}, {"display_name", renamed}}}}});
        ombrel::UserManager::DefaultManager()->GetTeamMembers(
            [](bool, const std::string&, auto) {});
        EXPECT_TRUE(d.WaitUntil([&] {
          DuiLib::CControlUI* name = Control(ImItem(kImBob) + "_name_label_id");
          return name != nullptr && name->GetText() == renamed;
        }));
        EXPECT_TRUE(Visible(d, badge));
        EXPECT_EQ(Text(d, badge), "1");
      }

      // Back in view: read now, in the cache and on the service, and the tray is steady.
      way.back();
      EXPECT_TRUE(d.WaitUntil([main] { return IsWindowVisible(main) && !Minimised(main); }));
      EXPECT_TRUE(d.WaitUntil([&] { return !Shown(badge) && TeamUnread() == 0 && TraySteady(); }));
      EXPECT_EQ(ReadCursorRequestsReaching(d, kImBob, requests + 1), requests + 1);
      EXPECT_TRUE(d.WaitUntil([] { return Opened(kImBob); }));
    }
  }
}

TEST_F(MainEventsTest, AMessageToTheOpenConversationStaysUnreadUntilTheWindowIsBackInView) {
  auto bob = Bob();
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(d.WaitForTrayIcon());
    ASSERT_TRUE(OpenBobWithNothingElseUnread(d));
    const HWND main = d.Window(kMainWindow);
    ExpectReadOnceBackInView(
        d, *bob,
        {{"hidden in the tray",
          [&] {
            ASSERT_TRUE(d.Click("customCloseBtn"));
            ASSERT_TRUE(d.WaitUntil([main] { return !IsWindowVisible(main); }));
          },
          [&] { ASSERT_TRUE(d.ClickTray(WM_LBUTTONDOWN)); }, nullptr},
         {"minimised",
          [&] {
            d.OnUi([main] { ShowWindow(main, SW_SHOWMINIMIZED); });
            ASSERT_TRUE(d.WaitUntil([main] { return Minimised(main); }));
          },
          [&] { d.OnUi([main] { ShowWindow(main, SW_RESTORE); }); }, nullptr}});
    d.SavePng("main_wnd_back_in_view");
  });
}

TEST_F(MainEventsTest, WhatWasReadAsItArrivedReachesTheServiceWhenAnotherConversationOpens) {
  auto bob = Bob();
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(OpenBobWithNothingElseUnread(d));
    const int requests = ReadCursorRequests(kImBob);
    const int before = DisplayCount(d);
    bob->SendRaw(DirectStanza(kImBob, kAnnUid, "读到了就换个会话"));
    EXPECT_TRUE(d.WaitUntil([&] { return DisplayItems() == before + 1; })) << DisplayCount(d);
    EXPECT_TRUE(d.WaitUntil([] { return TeamUnread() == 0 && TraySteady(); }));
    EXPECT_EQ(ReadCursorRequests(kImBob), requests);
    // Leaving bob's conversation tells the service what was read in it; the design channel is
    // marked on its own.
    const int design = ReadCursorRequests(kDesign);
    ASSERT_TRUE(d.Click(ChannelItem(kDesign)));
    ASSERT_TRUE(d.WaitUntil([] { return Opened(kDesign); }));
    EXPECT_EQ(ReadCursorRequests(kImBob), requests + 1);
    EXPECT_EQ(ReadCursorRequests(kDesign), design + 1);
  });
}

// The start-up ended and the design channel open, away from the channel under test; the main
// window, or null.
HWND StartedWithDesignOpen(Driver& d) {
  if (!WaitForStartUp(d) || !d.Click(ChannelItem(kDesign)) ||
      !d.WaitUntil([] { return Opened(kDesign); })) {
    return nullptr;
  }
  return d.Window(kMainWindow);
}

// Whether the UI thread has handled everything posted to the window before this call.
bool UiCaughtUp(Driver& d, HWND main) {
  auto reached = std::make_shared<std::atomic<bool>>(false);
  d.OnUi([main, reached] { DuiLib::PostTask(main, [reached] { *reached = true; }); });
  return d.WaitUntil([reached] { return reached->load(); });
}

// A public channel the user was not in: the service adds them, and its next message brings
// its row, whose message then opens. The service's first list answers late, fails or never
// comes in time; the next message tries again.
TEST_F(MainEventsTest, APublicChannelTheUserIsAddedToAppearsWithItsMessage) {
  struct Answer {
    const char* how;
    nlohmann::json rule;  // of the first list request after the message; null: none
    bool listed_at_once;
  };
  const std::vector<Answer> answers = {
      {"late", {{"delay_ms", 1500}, {"pass", true}}, true},
      {"failing", {{"status", 500}, {"body", R"({"code":500,"message":"busy"})"}}, false},
      {"dropped", {{"drop", "before_response"}}, false},
  };
  auto bob = Bob();
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    const HWND main = StartedWithDesignOpen(d);
    ASSERT_NE(main, nullptr);
    for (const Answer& answer : answers) {
      SCOPED_TRACE(answer.how);
      d.OnUi([] { EXPECT_EQ(Control(ChannelItem(kPlans)), nullptr); });
      AddAnnToPlans();
      nlohmann::json rule = answer.rule;
      rule["method"] = "GET";
      rule["path"] = "/api/channels";
      peers_->web().Script(rule);
      const int requests = ChannelListRequests();

      const std::string text = std::string("发布计划有变：") + answer.how;
      bob->SendRaw(Message::XmppTextMessage(Message::kChannelTypeChannel, kPlans, "", text,
                                            std::to_string(ombrel::UniqueTimestamp())));
      if (!answer.listed_at_once) {
        // The failed answer changes no row; the next message asks again.
        EXPECT_TRUE(d.WaitUntil([&] { return ChannelListRequests() > requests; }));
        EXPECT_TRUE(ombrel::HttpClient::WaitUntilIdle(std::chrono::seconds(30)));
        // Behind what the answer posted: a marker.
        EXPECT_TRUE(UiCaughtUp(d, main));
        d.OnUi([] { EXPECT_EQ(Control(ChannelItem(kPlans)), nullptr); });
        bob->SendRaw(Message::XmppTextMessage(Message::kChannelTypeChannel, kPlans, "",
                                              text + "（再说一次）",
                                              std::to_string(ombrel::UniqueTimestamp())));
      }
      EXPECT_TRUE(d.WaitUntil([] { return Control(ChannelItem(kPlans)) != nullptr; }));
      EXPECT_TRUE(d.Click(ChannelItem(kPlans)));
      EXPECT_TRUE(d.WaitUntil([&] {
        const auto texts = ShownTexts();
        return Opened(kPlans) && std::find(texts.begin(), texts.end(), text) != texts.end();
      }));
      d.SavePng(std::string("main_wnd_added_channel_") + answer.how);
      // Out again for the next way.
      ASSERT_TRUE(d.Click(ChannelItem(kDesign)));
      ASSERT_TRUE(d.WaitUntil([] { return Opened(kDesign); }));
      peers_->web().SetState({{"channels", ombreltest::DemoTeam()["channels"]}});
      ombrel::Director::DefaultDirector()->channel_manager()->GetChannels(
          false, [main](bool, const std::string&, auto) {
            PostMessageW(main, ombrelwnd::kMsgSessionsReloaded, 0, 0);
          });
      EXPECT_TRUE(d.WaitUntil([] { return Control(ChannelItem(kPlans)) == nullptr; }));
    }
  });
}

// A burst in a channel the user was just added to, the service's list late: the list is asked
// for once, and once more for what came meanwhile, not once a message; the row then appears
// with every message.
TEST_F(MainEventsTest, ABurstInAChannelTheUserIsAddedToAsksForTheListOnceAndOnceMore) {
  constexpr int kBurst = 30;
  auto bob = Bob();
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    const HWND main = StartedWithDesignOpen(d);
    ASSERT_NE(main, nullptr);
    d.OnUi([] { EXPECT_EQ(Control(ChannelItem(kPlans)), nullptr); });
    AddAnnToPlans();
    // Every list request answered late.
    peers_->web().Script({{"method", "GET"},
                          {"path", "/api/channels"},
                          {"delay_ms", 1500},
                          {"pass", true},
                          {"times", 0}});
    const int requests = ChannelListRequests();

    std::vector<std::string> texts;
    for (int i = 0; i < kBurst; ++i) {
      texts.push_back("发布计划第" + std::to_string(i) + "条");
      bob->SendRaw(Message::XmppTextMessage(Message::kChannelTypeChannel, kPlans, "", texts.back(),
                                            std::to_string(ombrel::UniqueTimestamp())));
    }
    EXPECT_TRUE(d.WaitUntil([] { return Control(ChannelItem(kPlans)) != nullptr; }));
    // Every request answered and what their ends started asked too, then nothing more.
    EXPECT_TRUE(ombrel::HttpClient::WaitUntilIdle(std::chrono::seconds(30)));
    EXPECT_TRUE(UiCaughtUp(d, main));
    EXPECT_TRUE(ombrel::HttpClient::WaitUntilIdle(std::chrono::seconds(30)));
    const int asked = ChannelListRequests() - requests;
    std::printf("%d messages in a channel not yet listed: %d channel list requests\n", kBurst,
                asked);
    EXPECT_GE(asked, 1);
    EXPECT_LE(asked, 2);

    // Every message kept, and the newest page shown when the row opens.
    for (const std::string& text : texts) EXPECT_EQ(CachedWithText(kPlans, text, nullptr), 1);
    EXPECT_TRUE(d.Click(ChannelItem(kPlans)));
    EXPECT_TRUE(d.WaitUntil([&] {
      const auto shown = ShownTexts();
      return Opened(kPlans) &&
             std::all_of(texts.end() - ombrelwnd::MainWnd::kFirstPageMessages, texts.end(),
                         [&](const auto& text) {
                           return std::find(shown.begin(), shown.end(), text) != shown.end();
                         });
    }));
    d.SavePng("main_wnd_added_channel_burst");
  });
}

// The main window on a desktop of the test's own: openbox manages the windows and trayer is the
// tray (GTK's status icon embedded in it).
class MainEventsDesktopTest : public MainEventsTest {
 protected:
  void SetUp() override {
    MainEventsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    window_manager_ = std::make_unique<guitest::DesktopProgram>(guitest::WindowManagerCommand());
    ASSERT_TRUE(guitest::PumpUntil(guitest::WindowManagerRunning, std::chrono::seconds(20)));
    tray_ = std::make_unique<guitest::DesktopProgram>(guitest::XEmbedTrayCommand());
    ASSERT_TRUE(guitest::PumpUntil(guitest::XEmbedTrayRunning, std::chrono::seconds(20)));
  }

  void TearDown() override {
    tray_.reset();
    window_manager_.reset();
    MainEventsTest::TearDown();
  }

  std::unique_ptr<guitest::DesktopProgram> window_manager_, tray_;
};

// The main window with the desktop's own tray in place of the driver's.
int ShowMainWindowInTheDesktopsTray() {
  DuiLib::SetTrayBackendFactory(nullptr);
  return ShowMainWindow();
}

// Bob's conversation opened, nothing else unread, and the icon in the desktop's tray; the main
// window, active (the window manager may take a while to give it the focus), or null.
HWND OpenBobInTheDesktopsTray(Driver& d) {
  if (!OpenBobWithNothingElseUnread(d)) return nullptr;
  const HWND main = d.Window(kMainWindow);
  const bool ready = d.WaitUntil(
      [main] { return DuiLib::TrayIconShown(main, 0) && GetForegroundWindow() == main; });
  return ready ? main : nullptr;
}

// openbox flashes the frame of a window that asks for attention (the urgency hint) on a timer
// that ticks every 600 ms until the tick after the window has the focus or the hint is gone, and
// frees the frame of a window that is hidden without stopping that timer: a window hidden before
// that tick takes the window manager down (the window is then left unmanaged and without the
// focus). A window that was flagged waits that tick out before it is hidden.
void WaitOutTheWindowManagersFlash() {
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
}

// Where the desktop's tray shows the icon, on the screen; UI thread.
GdkRectangle TrayIconArea(HWND owner) {
  GdkRectangle area{};
  GtkStatusIcon* icon = DuiLib::TrayStatusIcon(owner, 0);
  if (icon != nullptr) gtk_status_icon_get_geometry(icon, nullptr, &area, nullptr);
  return area;
}

// A person's click on the tray icon, through the X server; UI thread.
void ClickTrayIcon(HWND owner) {
  const GdkRectangle area = TrayIconArea(owner);
  ASSERT_GT(area.width, 0);
  guitest::FakeClick(area.x + area.width / 2, area.y + area.height / 2, 1);
}

// The tray as the screen shows it around the icon, four times as large; UI thread.
void SaveTrayPng(HWND owner, const std::string& name) {
  const GdkRectangle area = TrayIconArea(owner);
  ASSERT_GT(area.width, 0);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), 0, 0,
                                               area.x + area.width * 4, area.y + area.height);
  ASSERT_NE(shot, nullptr);
  GdkPixbuf* large = gdk_pixbuf_scale_simple(shot, gdk_pixbuf_get_width(shot) * 4,
                                             gdk_pixbuf_get_height(shot) * 4, GDK_INTERP_NEAREST);
  const std::string path = guitest::ArtifactPath(name + ".png");
  EXPECT_TRUE(gdk_pixbuf_save(large, path.c_str(), "png", nullptr, nullptr));
  g_object_unref(large);
  g_object_unref(shot);
}

// UI thread: the texts of the tooltips shown on the screen by this program.
std::vector<std::string> ShownTooltips() {
  std::vector<std::string> texts;
  GList* windows = gtk_window_list_toplevels();
  for (GList* it = windows; it != nullptr; it = it->next) {
    GtkWindow* tip = GTK_WINDOW(it->data);
    if (gtk_window_get_type_hint(tip) != GDK_WINDOW_TYPE_HINT_TOOLTIP ||
        !gtk_widget_get_mapped(GTK_WIDGET(tip))) {
      continue;
    }
    std::vector<GtkWidget*> pending = {GTK_WIDGET(tip)};
    while (!pending.empty()) {
      GtkWidget* widget = pending.back();
      pending.pop_back();
      if (GTK_IS_LABEL(widget) && gtk_widget_get_visible(widget)) {
        texts.push_back(gtk_label_get_text(GTK_LABEL(widget)));
      }
      if (GTK_IS_CONTAINER(widget)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* c = children; c != nullptr; c = c->next) pending.push_back(GTK_WIDGET(c->data));
        g_list_free(children);
      }
    }
  }
  g_list_free(windows);
  return texts;
}

// The close button's tooltip, shown as the user clicks it to put the window in the tray, is
// gone with it: over the tray icon, the icon's own tooltip shows, not the button's.
TEST_F(MainEventsDesktopTest, TheCloseButtonsTooltipGoesWithTheWindowIntoTheTray) {
  Driver::Run(ShowMainWindowInTheDesktopsTray, [&](Driver& d) {
    const HWND main = OpenBobInTheDesktopsTray(d);
    ASSERT_NE(main, nullptr);
    // The window manager may still be placing the window, and the tray its icon: the pointer
    // follows each until it rests on it.
    POINT close{};
    bool aimed = false;
    ASSERT_TRUE(d.WaitUntil([&] {
      maintest::AimAt(main, "customCloseBtn", &close, &aimed);
      return ShownTooltips() == std::vector<std::string>{"关闭"};
    }));
    d.OnUi([&] { guitest::FakeClick(close.x, close.y, 1); });
    ASSERT_TRUE(d.WaitUntil([main] { return !IsWindowVisible(main); }));
    POINT icon_centre{};
    EXPECT_TRUE(d.WaitUntil([&] {
      const GdkRectangle icon = TrayIconArea(main);
      const POINT centre{icon.x + icon.width / 2, icon.y + icon.height / 2};
      if (icon.width > 0 && (centre.x != icon_centre.x || centre.y != icon_centre.y)) {
        icon_centre = centre;
        guitest::FakeMotion(centre.x, centre.y);
      }
      return ShownTooltips() == std::vector<std::string>{"Ombrel"};
    })) <<
        [&] {
          std::string shown;
          d.OnUi([&] {
            for (const std::string& text : ShownTooltips()) shown += "[" + text + "]";
          });
          return shown;
        }();
    d.OnUi([main] { SaveTrayPng(main, "main_wnd_tray_tooltip"); });
  });
}

// Holds the chat manager's worker, and what is queued behind it, until released.
class WorkerHold {
 public:
  WorkerHold() {
    auto state = state_;
    ombrel::ChatManager::DefaultManager()->FetchPageInBackground(
        kGeneral, std::nullopt, false, 1, [state](ombrel::ChatManager::MessageList, bool) {
          std::unique_lock<std::mutex> lock(state->mutex);
          state->changed.wait(lock, [&] { return state->released; });
        });
  }
  ~WorkerHold() { Release(); }
  void Release() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->released = true;
    state_->changed.notify_all();
  }
  bool released() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->released;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Releases the hold once the main window has taken in a rise of the conversation's counters: in
// the window's turn, after the event the core posted to it just before.
class ReleaseAfterRise : public ombrel::NumUnreadHandler {
 public:
  ReleaseAfterRise(HWND main, std::string id, WorkerHold* hold)
      : main_(main), id_(std::move(id)), hold_(hold) {}
  void HandleNumUnread(const std::string& id, ombrel::_NumUnread counts) override {
    if (id != id_ || counts.show == 0) return;
    WorkerHold* hold = hold_;
    DuiLib::PostTask(main_, [hold] { hold->Release(); });
  }

 private:
  HWND main_;
  std::string id_;
  WorkerHold* hold_;
};

TEST_F(MainEventsDesktopTest, AMessageReadInTheOpenConversationLeavesTheTraySteadyAndCalm) {
  auto bob = Bob();
  Driver::Run(ShowMainWindowInTheDesktopsTray, [&](Driver& d) {
    const HWND main = OpenBobInTheDesktopsTray(d);
    ASSERT_NE(main, nullptr);
    const int before = DisplayCount(d);
    // The counters are cleared on the chat manager's worker only after the window has handled
    // their rise, which it must not show.
    WorkerHold hold;
    ReleaseAfterRise release(main, kImBob, &hold);
    ombrel::ChatManager::DefaultManager()->AddNumUnreadHandler(&release);
    bob->SendRaw(DirectStanza(kImBob, kAnnUid, "你看，我回复了"));
    EXPECT_TRUE(d.WaitUntil([&] { return DisplayItems() == before + 1; })) << DisplayCount(d);
    EXPECT_TRUE(d.WaitUntil([&] { return hold.released() && TeamUnread() == 0; }));
    // The tray and the urgency hint follow the counters: steady, and calm.
    EXPECT_TRUE(d.WaitUntil([main] {
      return TraySteady() &&
             !gtk_window_get_urgency_hint(GTK_WINDOW(DuiLib::testhooks::NativeWidget(main)));
    }));
    ombrel::ChatManager::DefaultManager()->RemoveNumUnreadHandler(&release);
    EXPECT_FALSE(Visible(d, ImItem(kImBob) + "_num_unread_id"));
    d.OnUi([main] { SaveTrayPng(main, "main_wnd_tray_after_read"); });
  });
}

TEST_F(MainEventsDesktopTest, AWindowBackFromTheWindowManagerOrTheTrayMarksItsConversationRead) {
  auto bob = Bob();
  Driver::Run(ShowMainWindowInTheDesktopsTray, [&](Driver& d) {
    const HWND main = OpenBobInTheDesktopsTray(d);
    ASSERT_NE(main, nullptr);
    GtkWidget* toplevel = nullptr;
    d.OnUi([&] { toplevel = DuiLib::testhooks::NativeWidget(main); });
    ASSERT_NE(toplevel, nullptr);
    ExpectReadOnceBackInView(
        d, *bob,
        {{"minimised and restored by the window manager",
          [&] {
            d.OnUi([&] { guitest::AskWindowManagerToMinimise(toplevel); });
            ASSERT_TRUE(d.WaitUntil([main] { return Minimised(main); }));
          },
          [&] { d.OnUi([&] { guitest::AskWindowManagerToActivate(toplevel); }); },
          "main_wnd_minimised_badge"},
         {"hidden in the tray and shown by its icon",
          [&] {
            WaitOutTheWindowManagersFlash();
            ASSERT_TRUE(d.Click("customCloseBtn"));
            ASSERT_TRUE(d.WaitUntil([main] { return !IsWindowVisible(main); }));
          },
          [&] { d.OnUi([main] { ClickTrayIcon(main); }); }, nullptr}});
  });
}

// Another program's window over the main window takes the focus: what bob writes meanwhile is
// shown but counts (badge, flashing tray, urgency hint) until the user makes the window active.
TEST_F(MainEventsDesktopTest, AMessageArrivingWhileAnotherProgramsWindowIsActiveStaysUnread) {
  auto bob = Bob();
  Driver::Run(ShowMainWindowInTheDesktopsTray, [&](Driver& d) {
    const HWND main = OpenBobInTheDesktopsTray(d);
    ASSERT_NE(main, nullptr);
    GtkWidget* toplevel = nullptr;
    d.OnUi([&] { toplevel = DuiLib::testhooks::NativeWidget(main); });
    ASSERT_NE(toplevel, nullptr);
    ASSERT_TRUE(d.WaitUntil([main] { return GetForegroundWindow() == main; }));
    const std::string badge = ImItem(kImBob) + "_num_unread_id";
    const int requests = ReadCursorRequests(kImBob);
    const int before = DisplayCount(d);
    {
      guitest::DesktopProgram cover(
          {"xmessage", "-geometry", "1600x1200+0+0", "挡住了 / covering the main window"});
      ASSERT_TRUE(cover.started());
      ASSERT_TRUE(d.WaitUntil([] { return GetForegroundWindow() == nullptr; }));
      bob->SendRaw(DirectStanza(kImBob, kAnnUid, "被挡住的时候写的"));
      EXPECT_TRUE(d.WaitUntil([&] { return DisplayItems() == before + 1; })) << DisplayCount(d);
      EXPECT_TRUE(d.WaitUntil([&] {
        return Shown(badge) && Main()->TrayFlashing() &&
               gtk_window_get_urgency_hint(GTK_WINDOW(toplevel));
      }));
      EXPECT_EQ(Text(d, badge), "1");
      EXPECT_EQ(TeamUnread(), 1);
      EXPECT_EQ(ReadCursorRequests(kImBob), requests);
      d.OnUi([main] { SaveTrayPng(main, "main_wnd_covered_tray"); });
    }
    // The cover gone, the window manager or the user makes the window active again: read, in
    // the cache and on the service.
    d.OnUi([&] { guitest::AskWindowManagerToActivate(toplevel); });
    EXPECT_TRUE(d.WaitUntil([&] {
      return !Shown(badge) && TeamUnread() == 0 && TraySteady() &&
             !gtk_window_get_urgency_hint(GTK_WINDOW(toplevel));
    }));
    EXPECT_EQ(ReadCursorRequestsReaching(d, kImBob, requests + 1), requests + 1);
    d.SavePng("main_wnd_active_again");
  });
}

TEST_F(MainEventsTest, ADirectMessageInANewImListsItAndLeavesTheOpenConversationAsItIs) {
  static constexpr char kDaiUid[] = "7e4d0000000000000000a004";
  static constexpr char kImDai[] = "7e4d0000000000000000d004";
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(WaitForStartUp(d));
    ASSERT_TRUE(d.Click(ChannelItem(kDesign)));
    ASSERT_TRUE(d.WaitUntil([] { return Opened(kDesign); }));
    // ann is writing in the design channel; its messages as shown are marked.
    ASSERT_TRUE(d.Type("chat_input", "写到一半"));
    d.OnUi([] {
      auto* display = ControlAs<DuiLib::CContainerUI>("chat_display");
      ASSERT_GT(display->GetCount(), 0);
      display->GetItemAt(0)->SetName("shown_before");
    });
    const int requests = ReadCursorRequests(kDesign);

    // dai opens a conversation with ann on the service and writes in it.
    peers_->web().SetState({{"ims",
                             {{{"_id", kImDai},
                               {"uids", {kDaiUid, kAnnUid}},
                               {"team_id", kTeamId},
                               {"created_at", 1700000100}}}}});
    peers_->web().Script({{"method", "PUT"},
                          {"path", std::string("/api/sessions/") + kImDai + "/active"},
                          {"body", R"({"code":200,"data":{}})"}});
    auto dai = peers_->xmpp().ConnectedClient(kDaiUid, "xmpp-dai-7f3a91");
    dai->SendRaw(DirectStanza(kImDai, kAnnUid, "安娜你好，我是戴维"));

    EXPECT_TRUE(d.WaitUntil([] { return Shown(ImItem(kImDai) + "_num_unread_id"); }));
    EXPECT_EQ(Text(d, ImItem(kImDai) + "_num_unread_id"), "1");
    EXPECT_EQ(Text(d, ImItem(kImDai) + "_name_label_id"), "戴维");
    d.OnUi([] {
      EXPECT_EQ(Main()->current_session_id(), kDesign);
      auto* list = ControlAs<DuiLib::CListUI>("sessionList");
      EXPECT_EQ(static_cast<DuiLib::CControlUI*>(list->GetSelectedItem()),
                Control(ChannelItem(kDesign)));
      EXPECT_NE(Control("shown_before"), nullptr) << "the messages were loaded again";
      DuiLib::CControlUI* input = Control("chat_input");
      EXPECT_EQ(input->GetManager()->GetFocus(), input);
    });
    EXPECT_EQ(d.Text("chat_input"), "写到一半");
    EXPECT_EQ(ReadCursorRequests(kDesign), requests);
    d.SavePng("main_wnd_new_im");
  });
}

int SteadyRed(Driver& d) {
  int red = -1;
  d.WaitUntil([&] {
    red = Main() != nullptr ? SquareRed(Main()->TrayIcon()) : -1;
    return red >= 0;
  });
  return red;
}

std::vector<std::string> Balloons(Driver& d) {
  const auto icons = d.TrayIcons();
  return icons.empty() ? std::vector<std::string>() : icons.front().balloons;
}

TEST_F(MainEventsProxyTest, ADroppedLinkGreysTheTrayWithOneNoticeAndItsReturnReconnects) {
  const int result = Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(WaitForStartUp(d));
    ASSERT_TRUE(d.WaitForTrayIcon());
    d.SetConnected(true);
    ombrel::XmppClient::Shared()->set_reconnect_delay(1);
    EXPECT_LT(SteadyRed(d), 0x60);

    // The link drops and the server cannot be reached again for now.
    proxy_->RefuseNext(1000000);
    proxy_->Drop();
    EXPECT_TRUE(d.WaitUntil([] { return !Main()->IsOnline(); }));
    EXPECT_TRUE(d.WaitUntil([&] { return !Balloons(d).empty(); }));
    EXPECT_GT(SteadyRed(d), 0x90);
    const std::vector<std::string> notices = Balloons(d);
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices.front().substr(0, notices.front().find('\n')), kNoticeTitle);

    // The unread flash goes on after the notice, without repeating it.
    for (int phase = 0; phase < 4; ++phase) {
      EXPECT_TRUE(d.WaitUntil([&] { return d.TrayIcons().front().has_image == (phase % 2 == 1); }));
    }
    const std::vector<std::string> later = Balloons(d);
    EXPECT_EQ(std::adjacent_find(later.begin(), later.end()), later.end());
    EXPECT_LE(later.size(), 2u);  // at most "reconnecting", then "failed"

    // The link is back: the next connectivity tick connects again.
    proxy_->Pass();
    const HWND main = d.Window(kMainWindow);
    EXPECT_TRUE(d.WaitUntil(
        [&] {
          SendMessageW(main, WM_TIMER, ombrelwnd::kConnectivityTimer, 0);
          return Main()->IsOnline() && ombrel::XmppClient::Shared()->connection_state() == 0;
        },
        std::chrono::seconds(40)));
    EXPECT_LT(SteadyRed(d), 0x60);
    d.SetConnected(std::nullopt);

    d.ChooseMenuCommand(ombrelwnd::kCmdQuit);
    ASSERT_TRUE(d.ClickTray(WM_RBUTTONUP));
    EXPECT_TRUE(d.WaitWindowGone(kMainWindow));
    EXPECT_TRUE(d.TrayIcons().empty());
  });
  EXPECT_EQ(result, 0);
}

TEST_F(MainEventsTest, TheCloseButtonHidesToTheTrayWhichBringsTheWindowBack) {
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(WaitForStartUp(d));
    ASSERT_TRUE(d.WaitForTrayIcon());
    const HWND main = d.Window(kMainWindow);
    ASSERT_TRUE(d.Click("customCloseBtn"));
    EXPECT_TRUE(d.WaitUntil([main] { return !IsWindowVisible(main); }));
    EXPECT_EQ(d.TrayIcons().size(), 1u);
    ASSERT_TRUE(d.ClickTray(WM_LBUTTONDOWN));
    EXPECT_TRUE(d.WaitUntil([main] { return IsWindowVisible(main) && !Minimised(main); }));
    // It comes back on the first conversation with something for the user.
    EXPECT_TRUE(d.WaitUntil([] { return Opened(kChatter); }));
  });
}

// What a program reading the clipboard is offered; "" when nothing answers.
std::string ClipboardTargets() {
  std::string out;
  std::FILE* pipe = popen("xclip -o -selection clipboard -t TARGETS 2>/dev/null", "r");
  if (pipe == nullptr) return out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  pclose(pipe);
  return out;
}

TEST_F(MainEventsTest, TheScreenshotButtonPutsTheScreenOnTheClipboard) {
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(d.WaitForWindow(kMainWindow));
    ASSERT_TRUE(d.Click("screenshot_btn"));
    // Asked of the program from outside, as another program would (bounded).
    bool image = false;
    for (int i = 0; i < 100 && !image; ++i) {
      image = ClipboardTargets().find("image/png") != std::string::npos;
      if (!image) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(image);
  });
}

// As the head's popup menus report an item to the main window; UI thread.
void ChooseMenuItem(const char* name) {
  DuiLib::CControlUI item;
  item.SetName(name);
  Control("sessionList")->GetManager()->SendNotify(&item, "itemclick");
}

// Waits for the message box that says no program opens web pages, past the questions before it
// (a link whose text is not its address asks).
bool SaidNoProgramForWebPages(Driver& d) {
  std::string box;
  for (int i = 0; i < 4; ++i) {
    if (!d.WaitForMessageBox(&box)) return false;
    if (box == ombrelwnd::kNoProgramForWebPage) return true;
  }
  return false;
}

TEST_F(MainEventsTest, TeamMenuItemsOpenTheTeamsWebPages) {
  std::mutex mutex;
  std::vector<std::string> opened;
  bool browser = true;  // UI thread
  DuiLib::SetUriLauncher([&](const std::string& uri) {
    std::lock_guard<std::mutex> lock(mutex);
    opened.push_back(uri);
    return browser;
  });
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(d.WaitForWindow(kMainWindow));
    d.OnUi([] {
      for (const char* name : {"menu_config_team", "menu_account_config", "menu_unknown"})
        ChooseMenuItem(name);
    });
    // Where no program opens web pages, the window says so.
    d.OnUi([&] {
      browser = false;
      ChooseMenuItem("menu_account_config");
    });
    EXPECT_TRUE(SaidNoProgramForWebPages(d));
  });
  DuiLib::SetUriLauncher(nullptr);
  const std::string site = "https://demo." + ombrel::kServiceDomain;
  EXPECT_EQ(opened, (std::vector<std::string>{site + "/admin", site + "/account/setting",
                                              site + "/account/setting"}));
  EXPECT_EQ(ombrelwnd::TeamWebPageUrl("demo", "/dashboard"), site + "/dashboard");
}

// The first text with a link under the control, or null; UI thread.
DuiLib::CTextUI* LinkedText(DuiLib::CControlUI* control) {
  if (auto* text = dynamic_cast<DuiLib::CTextUI*>(control); text && text->GetLinkCount() > 0) {
    return text;
  }
  if (auto* container = dynamic_cast<DuiLib::CContainerUI*>(control)) {
    for (int i = 0; i < container->GetCount(); ++i) {
      if (DuiLib::CTextUI* found = LinkedText(container->GetItemAt(i))) return found;
    }
  }
  return nullptr;
}

TEST_F(MainEventsTest, AWebLinkInAMessageOpensInTheBrowser) {
  std::mutex mutex;
  std::vector<std::string> opened;
  bool browser = true;  // UI thread
  DuiLib::SetUriLauncher([&](const std::string& uri) {
    std::lock_guard<std::mutex> lock(mutex);
    opened.push_back(uri);
    return browser;
  });
  auto bob = Bob();
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(WaitForStartUp(d));
    ASSERT_TRUE(d.Click(ImItem(kImBob)));
    ASSERT_TRUE(d.WaitUntil([] { return Opened(kImBob); }));
    const int before = DisplayCount(d);
    bob->SendRaw(DirectStanza(kImBob, kAnnUid, "计划在 [https://example.com/plan?week=3|这里]"));
    ASSERT_TRUE(d.WaitUntil([&] { return DisplayItems() == before + 1; }));
    auto click_link = [] {
      auto* display = ControlAs<DuiLib::CContainerUI>("chat_display");
      DuiLib::CTextUI* text = LinkedText(display->GetItemAt(display->GetCount() - 1));
      ASSERT_NE(text, nullptr);
      // As the text control reports a click on its first link.
      text->GetManager()->SendNotify(text, "link", 0);
    };
    d.OnUi(click_link);
    // Where no program opens web pages, the window says so.
    d.OnUi([&] {
      browser = false;
      click_link();
    });
    EXPECT_TRUE(SaidNoProgramForWebPages(d));
  });
  DuiLib::SetUriLauncher(nullptr);
  EXPECT_EQ(opened, std::vector<std::string>(2, "https://example.com/plan?week=3"));
}

// ann out of a channel's room on the chat server while the service still lists her in it, for
// as long as it lives: what she sends there, the server refuses at once with an error.
class OutOfRoom {
 public:
  OutOfRoom(ombreltest::XmppPeer& xmpp, std::string channel)
      : xmpp_(xmpp), channel_(std::move(channel)) {
    // The team held by name: a loop over a part of a temporary would outlive the temporary.
    const nlohmann::json team = ombreltest::DemoTeam();
    for (const auto& c : team["channels"]) {
      if (c["_id"] != channel_) continue;
      for (const auto& member : c["members"]) members_.push_back(member["uid"]);
    }
    std::vector<std::string> without = members_;
    std::erase(without, std::string(kAnnUid));
    xmpp_.SetChannelMembers(channel_, without);
  }
  ~OutOfRoom() { xmpp_.SetChannelMembers(channel_, members_); }

 private:
  ombreltest::XmppPeer& xmpp_;
  std::string channel_;
  std::vector<std::string> members_;
};

// UI thread: the line under the input box, when shown.
std::string SendStatus() {
  DuiLib::CControlUI* status = Control("send_status_label");
  return status != nullptr && status->IsVisible() ? status->GetText() : std::string();
}
std::string InputText() {
  DuiLib::CControlUI* input = Control("chat_input");
  return input != nullptr ? input->GetText() : std::string();
}

// A failed send's text goes back only into its own conversation's empty input; otherwise that
// conversation keeps it as its draft, and it comes back when the conversation opens with an
// empty input. It is never joined to what the user typed, nor taken along to another
// conversation.
TEST_F(MainEventsTest, AFailedTextGoesBackOnlyIntoItsOwnEmptyInputAndOtherwiseWaitsAsItsDraft) {
  OutOfRoom refused(peers_->xmpp(), kDesign);
  const std::string first = "打字时失败的消息";
  const std::string second = "切走以后失败的消息";
  const std::string elsewhere = ombrelwnd::SendFailedKeptText("#设计讨论");
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(WaitForStartUp(d));
    ASSERT_TRUE(d.Click(ChannelItem(kDesign)));
    ASSERT_TRUE(d.WaitUntil([] { return Opened(kDesign); }));

    // The refusal arrives while the user types the next message: it stays apart.
    {
      WorkerHold hold;
      ASSERT_TRUE(d.Type("chat_input", first));
      ASSERT_TRUE(d.PressKey(GDK_KEY_Return));
      ASSERT_TRUE(d.Type("chat_input", "下一条"));
    }
    EXPECT_TRUE(d.WaitUntil([] { return SendStatus() == ombrelwnd::kSendFailedKeptHereText; }))
        << d.Text("send_status_label");
    EXPECT_EQ(d.Text("chat_input"), "下一条");
    EXPECT_TRUE(d.WaitUntil([] { return Shown("send_failed_label"); }));
    d.SavePng("main_wnd_send_failed_kept_as_draft");

    // Another conversation: the user's own text goes along as it always has, the failed one not.
    ASSERT_TRUE(d.Click(ChannelItem(kGeneral)));
    ASSERT_TRUE(d.WaitUntil([] { return Opened(kGeneral); }));
    EXPECT_EQ(d.Text("chat_input"), "下一条");
    // Its own conversation opened with text in the input: the user hears the draft waits.
    ASSERT_TRUE(d.Click(ChannelItem(kDesign)));
    EXPECT_TRUE(d.WaitUntil([] { return SendStatus() == ombrelwnd::kDraftWaitsText; }));
    EXPECT_EQ(d.Text("chat_input"), "下一条");
    // Opened with an empty input: the failed text is back, alone.
    ASSERT_TRUE(d.Type("chat_input", ""));
    ASSERT_TRUE(d.Click(ChannelItem(kGeneral)));
    ASSERT_TRUE(d.WaitUntil([] { return Opened(kGeneral); }));
    ASSERT_TRUE(d.Click(ChannelItem(kDesign)));
    EXPECT_TRUE(d.WaitUntil([&] {
      return InputText() == first && SendStatus() == ombrelwnd::kDraftPutBackText;
    })) << d.Text("chat_input");
    // Left as it was, it stays with its conversation rather than going to the next one.
    ASSERT_TRUE(d.Click(ChannelItem(kGeneral)));
    ASSERT_TRUE(d.WaitUntil([] { return Opened(kGeneral); }));
    EXPECT_EQ(d.Text("chat_input"), "");
    EXPECT_EQ(d.Text("send_status_label"), elsewhere);
    ASSERT_TRUE(d.Click(ChannelItem(kDesign)));
    EXPECT_TRUE(d.WaitUntil([&] { return InputText() == first; })) << d.Text("chat_input");

    // The refusal arrives while another conversation is open: its input stays as it is, and the
    // line under it says where the text is.
    {
      WorkerHold hold;
      ASSERT_TRUE(d.Type("chat_input", second));
      ASSERT_TRUE(d.PressKey(GDK_KEY_Return));
      ASSERT_TRUE(d.Click(ChannelItem(kGeneral)));
      ASSERT_TRUE(d.WaitUntil([] { return Main()->current_session_id() == kGeneral; }));
    }
    EXPECT_TRUE(d.WaitUntil([&] { return SendStatus() == elsewhere; }))
        << d.Text("send_status_label");
    EXPECT_EQ(d.Text("chat_input"), "");
    d.SavePng("main_wnd_send_failed_elsewhere");
    ASSERT_TRUE(d.Click(ChannelItem(kDesign)));
    EXPECT_TRUE(d.WaitUntil([&] {
      return InputText() == second && SendStatus() == ombrelwnd::kDraftPutBackText;
    })) << d.Text("chat_input");
  });
}

// Two texts fail in one conversation while the user types: the first becomes its draft, and
// the second, which would replace it, stays the failed message it is in the view; the line under
// the input says so, never that it was kept as the draft. Neither is joined to anything.
TEST_F(MainEventsTest, ASecondFailedTextWhereTheDraftIsTakenStaysAFailedMessageAndIsSaidSo) {
  OutOfRoom refused(peers_->xmpp(), kDesign);
  const std::string first = "第一条失败的消息";
  const std::string second = "第二条失败的消息";
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(WaitForStartUp(d));
    ASSERT_TRUE(d.Click(ChannelItem(kDesign)));
    ASSERT_TRUE(d.WaitUntil([] { return Opened(kDesign); }));
    {
      WorkerHold hold;
      ASSERT_TRUE(d.Type("chat_input", first));
      ASSERT_TRUE(d.PressKey(GDK_KEY_Return));
      ASSERT_TRUE(d.Type("chat_input", second));
      ASSERT_TRUE(d.PressKey(GDK_KEY_Return));
      ASSERT_TRUE(d.Type("chat_input", "下一条"));
    }
    EXPECT_TRUE(d.WaitUntil([] { return SendStatus() == ombrelwnd::kSendFailedLeftHereText; }))
        << d.Text("send_status_label");
    EXPECT_EQ(d.Text("chat_input"), "下一条");
    EXPECT_TRUE(d.WaitUntil([&] {
      auto* display = ControlAs<DuiLib::CContainerUI>("chat_display");
      int failed = 0;
      for (int i = 0; display != nullptr && i < display->GetCount(); ++i) {
        failed += display->GetItemAt(i)->FindControl("send_failed_label") != nullptr;
      }
      return failed == 2;
    }));
    // The draft is the first text, whole and alone.
    ASSERT_TRUE(d.Type("chat_input", ""));
    ASSERT_TRUE(d.Click(ChannelItem(kGeneral)));
    ASSERT_TRUE(d.WaitUntil([] { return Opened(kGeneral); }));
    ASSERT_TRUE(d.Click(ChannelItem(kDesign)));
    EXPECT_TRUE(d.WaitUntil([&] {
      return InputText() == first && SendStatus() == ombrelwnd::kDraftPutBackText;
    })) << d.Text("chat_input");
  });
}

// A text fails while the disk is full: its draft cannot be stored, and the line under the input
// says where the text is (its failed message), not that it was kept as the draft.
TEST_F(MainEventsTest, AFailedTextWhoseDraftTheFullDiskRefusesIsNotSaidKept) {
  OutOfRoom refused(peers_->xmpp(), kDesign);
  // The session again, over a disk that fills up. The session ends as a quit ends it, storing
  // what waits.
  ASSERT_TRUE(ombrel::HttpClient::WaitUntilIdle(std::chrono::seconds(30)));
  auto end_session = [] {
    ombrel::ScopedCacheOnUiThreadAllowed quit;
    ombrel::Director::ResetDefaultDirector(nullptr);
  };
  end_session();
  ombreltest::FullDiskVfs disk(temp_.File("data"));
  ASSERT_NO_FATAL_FAILURE(StartSession());
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(WaitForStartUp(d));
    ASSERT_TRUE(d.Click(ChannelItem(kDesign)));
    ASSERT_TRUE(d.WaitUntil([] { return Opened(kDesign); }));
    {
      WorkerHold hold;
      ASSERT_TRUE(d.Type("chat_input", "满盘时失败的消息"));
      ASSERT_TRUE(d.PressKey(GDK_KEY_Return));
      ASSERT_TRUE(d.Type("chat_input", "下一条"));
      disk.SetFull(true);
    }
    EXPECT_TRUE(d.WaitUntil([] { return SendStatus() == ombrelwnd::kSendFailedLeftHereText; }))
        << d.Text("send_status_label");
    EXPECT_EQ(d.Text("chat_input"), "下一条");
    EXPECT_TRUE(d.WaitUntil([] { return Shown("send_failed_label"); }));
    disk.SetFull(false);
  });
  ASSERT_TRUE(ombrel::HttpClient::WaitUntilIdle(std::chrono::seconds(30)));
  end_session();
}

// A failed text given back to the input, and then put back from its draft, is still there after
// a quit: the input lasts only for the run, its conversation's draft until the text is sent.
TEST_F(MainEventsTest, AFailedTextGivenBackOutlivesAQuitUntilItIsSent) {
  OutOfRoom refused(peers_->xmpp(), kDesign);
  const std::string text = "退出前失败的消息";
  auto restart = [&] {
    ASSERT_TRUE(ombrel::HttpClient::WaitUntilIdle(std::chrono::seconds(30)));
    ombrel::Director::ResetDefaultDirector(nullptr);
    ASSERT_NO_FATAL_FAILURE(StartSession());
  };
  auto open_design = [&](Driver& d) {
    ASSERT_TRUE(d.Click(ChannelItem(kGeneral)));
    ASSERT_TRUE(d.WaitUntil([] { return Opened(kGeneral); }));
    ASSERT_TRUE(d.Type("chat_input", ""));
    ASSERT_TRUE(d.Click(ChannelItem(kDesign)));
    ASSERT_TRUE(d.WaitUntil([] { return Opened(kDesign); }));
  };
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(WaitForStartUp(d));
    ASSERT_TRUE(d.Click(ChannelItem(kDesign)));
    ASSERT_TRUE(d.WaitUntil([] { return Opened(kDesign); }));
    ASSERT_TRUE(d.Type("chat_input", text));
    ASSERT_TRUE(d.PressKey(GDK_KEY_Return));
    EXPECT_TRUE(d.WaitUntil([&] {
      return InputText() == text && SendStatus() == ombrelwnd::kSendFailedText;
    })) << d.Text("send_status_label");
  });
  // Given back, then put back from the draft at each start.
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    ASSERT_NO_FATAL_FAILURE(restart());
    Driver::Run(ShowMainWindow, [&](Driver& d) {
      ASSERT_TRUE(WaitForStartUp(d));
      ASSERT_NO_FATAL_FAILURE(open_design(d));
      EXPECT_TRUE(d.WaitUntil([&] {
        return InputText() == text && SendStatus() == ombrelwnd::kDraftPutBackText;
      })) << d.Text("chat_input");
    });
  }
  // Sent from the input, it is no draft any more (it fails again here, and is given back).
  ASSERT_NO_FATAL_FAILURE(restart());
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(WaitForStartUp(d));
    ASSERT_NO_FATAL_FAILURE(open_design(d));
    ASSERT_TRUE(d.WaitUntil([&] { return InputText() == text; }));
    ASSERT_TRUE(d.Type("chat_input", "改过的消息"));
    ASSERT_TRUE(d.PressKey(GDK_KEY_Return));
    ASSERT_TRUE(d.WaitUntil([&] { return InputText() == "改过的消息"; }));
    ASSERT_TRUE(d.Type("chat_input", "没发的字"));
    ASSERT_TRUE(d.Click(ChannelItem(kGeneral)));
    ASSERT_TRUE(d.WaitUntil([] { return Opened(kGeneral); }));
  });
  ASSERT_NO_FATAL_FAILURE(restart());
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(WaitForStartUp(d));
    ASSERT_NO_FATAL_FAILURE(open_design(d));
    EXPECT_TRUE(d.WaitUntil([&] { return InputText() == "改过的消息"; })) << d.Text("chat_input");
  });
}

// The service refuses a send (a channel the user is no longer in): it fails at once, not at its
// time-out. Until then the copy shows as sending in the conversation opened again, and then as
// failed where it stands, without opening the conversation again.
TEST_F(MainEventsProxyTest, ARefusedSendFailsAtOnceAndItsCopyShowsSendingThenFailed) {
  OutOfRoom refused(peers_->xmpp(), kDesign);
  const std::string text = "不在频道里发的消息";
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(WaitForStartUp(d));
    // Only the refusal can end the send within the test.
    ombrel::XmppClient::Shared()->set_connect_timeout(3600);
    ombrel::XmppClient::Shared()->set_reply_wait(3600);
    ASSERT_TRUE(d.Click(ChannelItem(kDesign)));
    ASSERT_TRUE(d.WaitUntil([] { return Opened(kDesign); }));
    proxy_->SetSilent(true);
    ASSERT_TRUE(d.Type("chat_input", text));
    ASSERT_TRUE(d.PressKey(GDK_KEY_Return));
    EXPECT_EQ(d.Text("chat_input"), "");
    ASSERT_TRUE(d.WaitUntil([&] { return CachedWithText(kDesign, text, nullptr) == 1; }));

    // Left and opened again while it waits: shown, as sending.
    ASSERT_TRUE(d.Click(ChannelItem(kGeneral)));
    ASSERT_TRUE(d.WaitUntil([] { return Opened(kGeneral); }));
    ASSERT_TRUE(d.Click(ChannelItem(kDesign)));
    ASSERT_TRUE(d.WaitUntil([] { return Opened(kDesign); }));
    std::vector<std::string> texts;
    d.OnUi([&] { texts = ShownTexts(); });
    ASSERT_FALSE(texts.empty());
    EXPECT_NE(texts.back().find(text), std::string::npos) << texts.back();
    EXPECT_NE(texts.back().find(ombrelwnd::kMessageSendingText), std::string::npos) << texts.back();
    EXPECT_TRUE(Visible(d, "send_pending_label"));
    EXPECT_FALSE(Visible(d, "send_failed_label"));
    d.SavePng("main_wnd_send_pending");

    // The stanza reaches the server, which refuses it: failed at once, in the open view.
    const int shown = DisplayCount(d);
    proxy_->SetSilent(false);
    EXPECT_TRUE(d.WaitUntil([] { return Shown("send_failed_label"); }));
    EXPECT_FALSE(Visible(d, "send_pending_label"));
    EXPECT_EQ(DisplayCount(d), shown);
    EXPECT_TRUE(d.WaitUntil(
        [&] { return InputText() == text && SendStatus() == ombrelwnd::kSendFailedText; }));
    d.OnUi([&] { texts = ShownTexts(); });
    EXPECT_EQ(
        std::count_if(texts.begin(), texts.end(),
                      [&](const std::string& t) { return t.find(text) != std::string::npos; }),
        1);
    EXPECT_TRUE(LocallyQueued(text));
    d.SavePng("main_wnd_send_refused");
  });
}

// A copy shown as sending gives way to the service's echo where it stands: shown once, as sent.
TEST_F(MainEventsProxyTest, ASendingCopyGivesWayToItsEcho) {
  const std::string text = "等回音的消息";
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(WaitForStartUp(d));
    ombrel::XmppClient::Shared()->set_connect_timeout(3600);
    ombrel::XmppClient::Shared()->set_reply_wait(3600);
    ASSERT_TRUE(d.WaitUntil([] { return Opened(kGeneral); }));
    proxy_->SetSilent(true);
    ASSERT_TRUE(d.Type("chat_input", text));
    ASSERT_TRUE(d.PressKey(GDK_KEY_Return));
    ASSERT_TRUE(d.WaitUntil([&] { return CachedWithText(kGeneral, text, nullptr) == 1; }));
    ASSERT_TRUE(d.Click(ChannelItem(kDesign)));
    ASSERT_TRUE(d.WaitUntil([] { return Opened(kDesign); }));
    ASSERT_TRUE(d.Click(ChannelItem(kGeneral)));
    ASSERT_TRUE(d.WaitUntil([] { return Opened(kGeneral); }));
    ASSERT_TRUE(Visible(d, "send_pending_label"));
    const int shown = DisplayCount(d);
    proxy_->SetSilent(false);
    EXPECT_TRUE(d.WaitUntil([] { return !Shown("send_pending_label"); }));
    EXPECT_EQ(DisplayCount(d), shown);
    std::vector<std::string> texts;
    d.OnUi([&] { texts = ShownTexts(); });
    EXPECT_EQ(
        std::count_if(texts.begin(), texts.end(),
                      [&](const std::string& t) { return t.find(text) != std::string::npos; }),
        1);
    EXPECT_FALSE(Visible(d, "send_failed_label"));
    EXPECT_TRUE(d.WaitUntil([&] {
      bool delivered = false;
      return CachedWithText(kGeneral, text, &delivered) == 1 && delivered;
    }));
  });
}

// The tray flashes for what calls for the user (direct messages and mentions), as the badges
// count it, and its click opens what made it flash: a burst in a channel that does not mention
// the user, while the window is hidden, only makes the channel's name strong.
TEST_F(MainEventsDesktopTest, ChannelMessagesWhileHiddenFlashTheTrayOnlyForAMention) {
  auto bob = Bob();
  constexpr int kBurst = 50;
  Driver::Run(ShowMainWindowInTheDesktopsTray, [&](Driver& d) {
    const HWND main = OpenBobInTheDesktopsTray(d);
    ASSERT_NE(main, nullptr);
    GtkWidget* toplevel = nullptr;
    d.OnUi([&] { toplevel = DuiLib::testhooks::NativeWidget(main); });
    // Flagged at the start, until the window manager gave it the focus.
    WaitOutTheWindowManagersFlash();
    ASSERT_TRUE(d.Click("customCloseBtn"));
    ASSERT_TRUE(d.WaitUntil([main] { return !IsWindowVisible(main); }));
    auto* chat = ombrel::ChatManager::DefaultManager();
    for (int i = 0; i < kBurst; ++i) {
      bob->SendRaw(Message::XmppTextMessage(Message::kChannelTypeChannel, kDesign, "",
                                            "大家看一下第" + std::to_string(i + 1) + "条",
                                            std::to_string(ombrel::UniqueTimestamp())));
    }
    const std::string badge = ChannelItem(kDesign) + "_num_unread_id";
    ASSERT_TRUE(d.WaitUntil(
        [&] { return chat->NumUnreadInChannelFromMemCache(kDesign).unread == kBurst; }));
    // The window has taken in the counters posted to it before this turn.
    d.OnUi([] {});
    EXPECT_FALSE(Main()->TrayFlashing());
    EXPECT_FALSE(gtk_window_get_urgency_hint(GTK_WINDOW(toplevel)));
    EXPECT_FALSE(Visible(d, badge));
    d.OnUi([main] { SaveTrayPng(main, "main_wnd_tray_channel_burst"); });

    // A mention: the tray flashes, and its click opens the channel.
    bob->SendRaw(Message::XmppTextMessage(Message::kChannelTypeChannel, kDesign, "",
                                          std::string("@") + kAnnUid + " 你来看看",
                                          std::to_string(ombrel::UniqueTimestamp())));
    EXPECT_TRUE(d.WaitUntil([&] { return Main()->TrayFlashing() && Shown(badge); }));
    d.OnUi([main] { ClickTrayIcon(main); });
    EXPECT_TRUE(d.WaitUntil([main] { return IsWindowVisible(main) && Opened(kDesign); }));
    EXPECT_TRUE(d.WaitUntil([&] { return TeamUnread() == 0 && TraySteady() && !Shown(badge); }));
    d.SavePng("main_wnd_tray_opened_mention");
  });
}
}  // namespace
