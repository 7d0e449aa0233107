// The main window's session list: the pure pieces (item names, badges, name colours, rows) by
// tables, then the demo team's list against the real core and the project's peers.

#include "gui/main/session_list.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/session/channel_manager.h"
#include "core/session/chat_manager.h"
#include "core/session/im_manager.h"
#include "core/session/user_manager.h"
#include "core/session/xmpp_client.h"
#include "gui/main/presence_images.h"
#include "gui/platform/button.h"
#include "gui/platform/label.h"
#include "gui/platform/list.h"
#include "gui/platform/list_container_element.h"
#include "gui/platform/paint_manager.h"
#include "gui/platform/picture.h"
#include "gui/shell/image_service.h"
#include "gui/shell/window_messages.h"
#include "main_window_fixture.h"

namespace {

using guitest::Driver;
using namespace maintest;
using ombrelwnd::SessionRow;
namespace hooks = DuiLib::testhooks;

TEST(SessionListPieces, BadgeTexts) {
  const struct {
    int count;
    const char* text;
  } cases[] = {{-3, ""}, {0, ""}, {1, "1"}, {42, "42"}, {99, "99"}, {100, "99+"}, {12345, "99+"}};
  for (const auto& c : cases) EXPECT_EQ(ombrelwnd::BadgeText(c.count), c.text) << c.count;
}

TEST(SessionListPieces, ItemNamesReadBackWhateverTheIdHolds) {
  const struct {
    int kind;
    const char* id;
    const char* name;
  } cases[] = {
      {ombrelwnd::kSessionChannel, "7e4d0000000000000000c001",
       "channelItem_7e4d0000000000000000c001"},
      {ombrelwnd::kSessionIm, "d001", "imItem_d001"},
      // Ids holding "_" read back whole.
      {ombrelwnd::kSessionChannel, "team_x_general", "channelItem_team_x_general"},
      {ombrelwnd::kSessionIm, "_lead", "imItem__lead"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ombrelwnd::SessionItemName(c.kind, c.id), c.name);
    int kind = -1;
    std::string id;
    ASSERT_TRUE(ombrelwnd::ParseSessionItemName(c.name, &kind, &id)) << c.name;
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(id, c.id);
  }
  EXPECT_EQ(ombrelwnd::SessionItemName(ombrelwnd::kSessionNone, "x"), "");
  EXPECT_EQ(ombrelwnd::SessionItemName(7, "x"), "");

  for (const char* name : {"", "channelItem", "channelItem_", "imItem_", "groupItem_g1", "_c1",
                           "ChannelItem_c1", "channelitem_c1", "status_btnu1"}) {
    int kind = -1;
    std::string id = "untouched";
    EXPECT_FALSE(ombrelwnd::ParseSessionItemName(name, &kind, &id)) << name;
    EXPECT_EQ(kind, -1);
    EXPECT_EQ(id, "untouched");
  }
}

TEST(SessionListPieces, NameColours) {
  const struct {
    bool highlighted;
    int unread;
    DWORD colour;
  } cases[] = {
      {false, 0, ombrelwnd::kItemNameQuietColour},  {false, -1, ombrelwnd::kItemNameQuietColour},
      {false, 1, ombrelwnd::kItemNameStrongColour}, {true, 0, ombrelwnd::kItemNameStrongColour},
      {true, 5, ombrelwnd::kItemNameStrongColour},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ombrelwnd::ItemNameColour(c.highlighted, c.unread), c.colour)
        << c.highlighted << " " << c.unread;
  }
}

std::vector<SessionRow> Items(int kind, const std::vector<std::string>& ids) {
  std::vector<SessionRow> rows;
  for (const std::string& id : ids) rows.push_back(SessionRow::Item(kind, id, "#" + id));
  return rows;
}

// The rows as a short picture: H header, S spacer, or the item's id.
std::vector<std::string> Shape(const std::vector<SessionRow>& rows) {
  std::vector<std::string> shape;
  for (const SessionRow& row : rows) {
    shape.push_back(row.type == SessionRow::kHeader   ? "H:" + row.text
                    : row.type == SessionRow::kSpacer ? "S"
                                                      : row.id);
  }
  return shape;
}

TEST(SessionListPieces, RowsAndTheirIndexes) {
  using V = std::vector<std::string>;
  const struct {
    V channels, ims, groups;
    V shape;
  } cases[] = {
      {{"c1", "c2"},
       {"i1"},
       {"g1"},
       {"H:频道", "c1", "c2", "S", "H:私聊", "i1", "S", "H:群组", "g1"}},
      // No channels: the header is followed by the spacer at once.
      {{}, {"i1", "i2"}, {}, {"H:频道", "S", "H:私聊", "i1", "i2", "S", "H:群组"}},
      {{}, {}, {}, {"H:频道", "S", "H:私聊", "S", "H:群组"}},
  };
  for (const auto& c : cases) {
    const auto rows = ombrelwnd::SessionRows(Items(ombrelwnd::kSessionChannel, c.channels),
                                             Items(ombrelwnd::kSessionIm, c.ims),
                                             Items(ombrelwnd::kSessionChannel, c.groups));
    EXPECT_EQ(Shape(rows), c.shape);
    for (size_t i = 0; i < c.shape.size(); ++i) {
      const std::string& id = c.shape[i];
      if (id != "S" && id.rfind("H:", 0) != 0) {
        EXPECT_EQ(ombrelwnd::IndexOfSessionRow(rows, id), static_cast<int>(i)) << id;
      }
    }
    EXPECT_EQ(ombrelwnd::IndexOfSessionRow(rows, "absent"), -1);
    EXPECT_EQ(ombrelwnd::IndexOfSessionRow(rows, ""), -1);
  }
}

class SessionListTest : public MainWindowTest {};

std::string ImageOf(const std::string& button) {
  auto* control = ControlAs<DuiLib::CButtonUI>(button);
  return control != nullptr ? control->GetNormalImage() : "<none>";
}

std::string TextOf(const std::string& name) {
  DuiLib::CControlUI* control = Control(name);
  return control != nullptr && control->IsVisible() ? control->GetText() : std::string();
}

DWORD ColourOf(const std::string& label) {
  auto* control = ControlAs<DuiLib::CLabelUI>(label);
  return control != nullptr ? control->GetTextColor() : 0;
}

TEST_F(SessionListTest, ListsTheTeamInThreeSectionsWithBadgesAndPresence) {
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(WaitForList(d));
    // The demo team's unread counters arrive with the end of the start-up chain.
    ASSERT_TRUE(d.WaitUntil([] {
      auto* badge = Control(ChannelItem(kChatter) + "_num_unread_id");
      return badge != nullptr && badge->IsVisible();
    }));

    std::vector<std::string> names;
    d.OnUi([&] {
      auto* list = ControlAs<DuiLib::CListUI>("sessionList");
      for (int i = 0; list != nullptr && i < list->GetCount(); ++i) {
        const std::string name = list->GetItemAt(i)->GetName();
        names.push_back(name.empty() ? "-" : name);
      }
    });
    // The first channel is open at start.
    const std::vector<std::string> expected = {
        // ann is not in 发布计划: only the channels she joined are listed.
        "-", ChannelItem(kGeneral), ChannelItem(kChatter), ChannelItem(kDesign), "-",
        "-", ImItem(kImBob),        ImItem(kImChen),       ImItem(kImLin),       "-",
        "-", ChannelItem(kGroup)};
    EXPECT_EQ(names, expected);

    EXPECT_EQ(Text(d, ChannelItem(kGeneral) + "_name_label_id"), "#全体成员");
    EXPECT_EQ(Text(d, ChannelItem(kGroup) + "_name_label_id"), "管理小组");
    EXPECT_EQ(Text(d, ImItem(kImBob) + "_name_label_id"), "鲍勃");

    EXPECT_EQ(Text(d, ChannelItem(kChatter) + "_num_unread_id"), "3");
    EXPECT_EQ(Text(d, ImItem(kImLin) + "_num_unread_id"), "1");
    EXPECT_FALSE(Visible(d, ChannelItem(kDesign) + "_num_unread_id"));
    EXPECT_FALSE(Visible(d, ImItem(kImBob) + "_num_unread_id"));

    d.OnUi([&] {
      // bob is online, chen away (demo_team.json).
      EXPECT_EQ(ImageOf(std::string("status_btn") + kBobUid),
                ombrelwnd::PresenceImage(ombrel::User::kStatusOnline));
      EXPECT_EQ(ImageOf(std::string("status_btn") + kChenUid),
                ombrelwnd::PresenceImage(ombrel::User::kStatusAway));
      // Unread channels read strong, the others quiet, the open one strong.
      EXPECT_EQ(ColourOf(ChannelItem(kChatter) + "_name_label_id"),
                ombrelwnd::kItemNameStrongColour);
      EXPECT_EQ(ColourOf(ChannelItem(kDesign) + "_name_label_id"), ombrelwnd::kItemNameQuietColour);
      EXPECT_EQ(ColourOf(ChannelItem(kGeneral) + "_name_label_id"),
                ombrelwnd::kItemNameStrongColour);
    });
    d.SavePng("session_list");
  });
}

TEST_F(SessionListTest, SelectingAConversationOpensItAndMarksItRead) {
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(WaitForList(d));
    ASSERT_TRUE(d.WaitUntil([] {
      auto* badge = Control(ChannelItem(kChatter) + "_num_unread_id");
      return badge != nullptr && badge->IsVisible();
    }));
    ASSERT_TRUE(Select(d, ChannelItem(kChatter)));
    ASSERT_TRUE(d.WaitUntil([] { return Opened(kChatter); }));
    d.OnUi([] {
      EXPECT_EQ(Main()->highlighted_kind(), ombrelwnd::kSessionChannel);
      EXPECT_EQ(Main()->highlighted_id(), kChatter);
    });
    EXPECT_EQ(Text(d, "title_label"), "#随便聊聊");
    EXPECT_FALSE(Visible(d, ChannelItem(kChatter) + "_num_unread_id"));
    EXPECT_EQ(ombrel::ChatManager::DefaultManager()->NumUnreadInChannelFromMemCache(kChatter).show,
              0);
    EXPECT_TRUE(d.WaitUntil([] { return peers_->web().ReadCursors().contains(kChatter); }));
    // Its newest cached messages are shown (the demo team has fewer than 20 there).
    const auto cached = ombrel::ChatManager::DefaultManager()->FetchMessagesFromCache(
        kChatter, 0, 2147483647, 20, nullptr, nullptr, false);
    ASSERT_FALSE(cached.empty());
    EXPECT_TRUE(d.WaitUntil([&] { return DisplayItems() == static_cast<int>(cached.size()); }))
        << DisplayCount(d);
    for (const char* button : {"members_btn", "add_members_btn", "leave_btn"}) {
      EXPECT_TRUE(Visible(d, button)) << button;
    }

    // A direct conversation hides the channel's buttons.
    ASSERT_TRUE(Select(d, ImItem(kImChen)));
    ASSERT_TRUE(d.WaitUntil([] { return Opened(kImChen); }));
    d.OnUi([] {
      EXPECT_EQ(Main()->highlighted_kind(), ombrelwnd::kSessionIm);
      EXPECT_EQ(Main()->highlighted_id(), kImChen);
    });
    EXPECT_EQ(Text(d, "title_label"), "陈晨");
    for (const char* button : {"members_btn", "add_members_btn", "leave_btn"}) {
      EXPECT_FALSE(Visible(d, button)) << button;
    }
    d.OnUi([] {
      // The conversation left reads quiet again.
      EXPECT_EQ(ColourOf(ChannelItem(kChatter) + "_name_label_id"),
                ombrelwnd::kItemNameQuietColour);
    });
    ASSERT_TRUE(Select(d, ChannelItem(kGeneral)));
    ASSERT_TRUE(d.WaitUntil([] { return Opened(kGeneral); }));
    EXPECT_TRUE(Visible(d, "members_btn"));
    EXPECT_TRUE(Visible(d, "leave_btn"));
    d.SavePng("session_selected");
  });
}

// A conversation whose partner is not a known member, listed before others, and a channel
// whose id holds "_".
class SessionListOddTeamTest : public MainWindowTest {
 protected:
  static constexpr char kUnderscore[] = "7e4d_chan_under";
  nlohmann::json Patch() override {
    nlohmann::json team = ombreltest::DemoTeam();
    nlohmann::json channel = team["channels"][2];  // one ann is in
    channel["_id"] = kUnderscore;
    channel["name"] = "下划线";
    return {
        // bob's conversation now has a stranger in it; bob gets a new one at the end.
        {"ims",
         {{{"_id", kImBob}, {"uids", {kAnnUid, "7e4d0000000000000000a999"}}, {"team_id", kTeamId}},
          {{"_id", "7e4d0000000000000000d004"},
           {"uids", {kAnnUid, kBobUid}},
           {"team_id", kTeamId}}}},
        // The team's announcement channel, which nobody leaves.
        {"channels", {channel, {{"_id", kDesign}, {"name", "团队公告"}, {"team_id", kTeamId}}}},
    };
  }
};

TEST_F(SessionListOddTeamTest, RowsFollowTheItemsBuiltAndIdsWithUnderscoresOpen) {
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(WaitForList(d));
    ASSERT_TRUE(d.WaitUntil([] { return Control(ChannelItem(kUnderscore)) != nullptr; }));
    bool listed = true;
    d.OnUi([&] { listed = Control(ImItem(kImBob)) != nullptr; });
    EXPECT_FALSE(listed) << "a conversation without a known partner has no item";

    // Each item opens its own conversation, the ones after the missing item included.
    for (const std::string& item :
         {ImItem(kImChen), ImItem(kImLin), ImItem("7e4d0000000000000000d004"),
          ChannelItem(kUnderscore), ChannelItem(kGroup)}) {
      ASSERT_TRUE(Select(d, item)) << item;
      int kind = 0;
      std::string id;
      ASSERT_TRUE(ombrelwnd::ParseSessionItemName(item, &kind, &id));
      EXPECT_TRUE(d.WaitUntil([&] { return Opened(id); })) << item;
      d.OnUi([&] {
        auto* list = ControlAs<DuiLib::CListUI>("sessionList");
        ASSERT_NE(list->GetSelectedItem(), nullptr);
        EXPECT_EQ(list->GetSelectedItem()->GetName(), item);
        EXPECT_EQ(Main()->IndexOfSession(id), list->GetCurSel());
      });
    }
    EXPECT_EQ(Text(d, "title_label"), "#管理小组");
    ASSERT_TRUE(Select(d, ChannelItem(kDesign)));
    ASSERT_TRUE(d.WaitUntil([] { return Opened(kDesign); }));
    EXPECT_TRUE(Visible(d, "members_btn"));
    EXPECT_FALSE(Visible(d, "leave_btn")) << "the announcement channel cannot be left";
    ASSERT_TRUE(Select(d, ChannelItem(kGroup)));
    ASSERT_TRUE(d.WaitUntil([] { return Opened(kGroup); }));

    // Closing an IM that is not open takes exactly its item away.
    d.ChooseMenuCommand(ombrelwnd::kCmdCloseIm);
    d.OnUi([] {
      DuiLib::CControlUI* item = Control(ImItem(kImChen));
      DuiLib::CPaintManagerUI* manager = item->GetManager();
      manager->SendNotify(item, "itemrclick");
    });
    EXPECT_TRUE(d.WaitUntil([] { return Control(ImItem(kImChen)) == nullptr; }));
    d.OnUi([] {
      EXPECT_NE(Control(ImItem(kImLin)), nullptr);
      EXPECT_EQ(Main()->current_session_id(), kGroup);
      auto* list = ControlAs<DuiLib::CListUI>("sessionList");
      EXPECT_EQ(list->GetSelectedItem()->GetName(), ChannelItem(kGroup));
      EXPECT_EQ(Main()->IndexOfSession(kImLin), list->GetItemIndex(Control(ImItem(kImLin))));
    });
  });
}

// ann is in hundreds of channels more, so the list is far taller than the window.
class SessionListLongTest : public MainWindowTest {
 protected:
  nlohmann::json Patch() override { return {{"channels", ManyChannels(300)}}; }
};

TEST_F(SessionListLongTest, AConversationOpenedFromTheMemberWindowsIsScrolledIntoView) {
  static constexpr char kDaiUid[] = "7e4d0000000000000000a004";
  static constexpr char kImDai[] = "7e4d0000000000000000d004";
  peers_->web().Script({{"method", "POST"},
                        {"path", "/api/session"},
                        {"body", nlohmann::json{{"code", 200},
                                                {"data",
                                                 {{"_id", kImDai},
                                                  {"created_at", 1700000100},
                                                  {"created_by", kAnnUid},
                                                  {"to", {{"uid", kDaiUid}}}}}}
                                     .dump()}});
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(WaitForList(d));
    ASSERT_TRUE(
        d.WaitUntil([] { return Control("channelItem_7e4d00000000000000e00299") != nullptr; }));
    ASSERT_TRUE(d.Click("open_im_btn"));
    ASSERT_TRUE(d.WaitForWindow("OpenImWnd"));
    ASSERT_TRUE(d.Click(std::string("ueid_") + kDaiUid));
    ASSERT_TRUE(d.WaitWindowGone("OpenImWnd"));
    ASSERT_TRUE(d.WaitUntil([] { return Opened(kImDai); }));
    d.OnUi([] {
      auto* list = ControlAs<DuiLib::CListUI>("sessionList");
      DuiLib::CControlUI* item = Control(ImItem(kImDai));
      ASSERT_NE(item, nullptr);
      EXPECT_EQ(static_cast<DuiLib::CControlUI*>(list->GetSelectedItem()), item);
      EXPECT_GT(list->GetScrollPos().cy, 0);
      // The whole row lies in the part of the list that shows.
      const RECT& shown = list->GetPos();
      const RECT& row = item->GetPos();
      EXPECT_GE(row.top, shown.top) << row.top << " " << shown.top << "-" << shown.bottom;
      EXPECT_LE(row.bottom, shown.bottom) << row.bottom << " " << shown.top << "-" << shown.bottom;
    });
    d.SavePng("session_list_scrolled");
  });
}

TEST_F(SessionListTest, PresenceAndCountsReachTheirRowsAfterAReloadAndAClose) {
  auto bob = Bob();
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(WaitForList(d));
    ASSERT_TRUE(d.WaitUntil([] { return Shown(ChannelItem(kChatter) + "_num_unread_id"); }));
    // Every row made anew, then chen's conversation closed: the rows after it move up.
    d.OnUi([] { SendMessageW(Main()->GetHWND(), ombrelwnd::kMsgSessionsReloaded, 0, 0); });
    d.ChooseMenuCommand(ombrelwnd::kCmdCloseIm);
    d.OnUi([] {
      DuiLib::CControlUI* item = Control(ImItem(kImChen));
      item->GetManager()->SendNotify(item, "itemrclick");
    });
    ASSERT_TRUE(d.WaitUntil([] { return Control(ImItem(kImChen)) == nullptr; }));

    bob->SendRaw("<presence><show>away</show></presence>");
    EXPECT_TRUE(d.WaitUntil([] {
      return ImageOf(std::string("status_btn") + kBobUid) ==
             ombrelwnd::PresenceImage(ombrel::User::kStatusAway);
    }));
    for (const auto& [id, count] : {std::pair{kImLin, 4}, std::pair{kGroup, 2}}) {
      ombrel::XmppClient::Shared()->SetNumUnread(id, count, count, true);
    }
    EXPECT_TRUE(d.WaitUntil([] {
      return TextOf(ImItem(kImLin) + "_num_unread_id") == "4" &&
             TextOf(ChannelItem(kGroup) + "_num_unread_id") == "2";
    }));
    d.OnUi([] {
      EXPECT_EQ(ColourOf(ChannelItem(kGroup) + "_name_label_id"), ombrelwnd::kItemNameStrongColour);
    });

    // Opening a row after the closed one opens that row's conversation and marks that row.
    ASSERT_TRUE(Select(d, ImItem(kImLin)));
    ASSERT_TRUE(d.WaitUntil([] { return Opened(kImLin); }));
    d.OnUi([] {
      auto* list = ControlAs<DuiLib::CListUI>("sessionList");
      EXPECT_EQ(Main()->IndexOfSession(kImLin), list->GetItemIndex(Control(ImItem(kImLin))));
      EXPECT_EQ(Main()->IndexOfSession(kGroup), list->GetItemIndex(Control(ChannelItem(kGroup))));
      EXPECT_EQ(Main()->IndexOfSession(kImChen), -1);
      EXPECT_FALSE(Shown(ImItem(kImLin) + "_num_unread_id"));
      EXPECT_EQ(ColourOf(ImItem(kImLin) + "_name_label_id"), ombrelwnd::kItemNameStrongColour);
    });
  });
}

// A member renamed on the service shows the new name in their conversation's row, and in the
// title of that conversation when it is open, once the members are fetched again, as their
// presence does when it changes.
TEST_F(SessionListTest, ARenamedMembersRowAndTitleFollowTheNameFetchedAgain) {
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(WaitForList(d));
    ASSERT_TRUE(Select(d, ImItem(kImBob)));
    ASSERT_TRUE(d.WaitUntil([] { return Opened(kImBob); }));
    d.OnUi([] {
      EXPECT_EQ(TextOf(ImItem(kImBob) + "_name_label_id"), "鲍勃");
      EXPECT_EQ(TextOf("title_label"), "鲍勃");
    });

    peers_->web().SetState(
        {{"users", {{{"team_id", kTeamId}, {"uid", kBobUid}, {"display_name", "鲍勃（设计）"}}}}});
    auto fetched = std::make_shared<std::promise<bool>>();
    auto fetched_done = fetched->get_future();
    ombrel::UserManager::DefaultManager()->GetTeamMembers(
        [fetched](bool ok, const std::string&, auto) { fetched->set_value(ok); });
    ASSERT_TRUE(ombreltest::Await(fetched_done));
    EXPECT_TRUE(d.WaitUntil([] {
      return TextOf(ImItem(kImBob) + "_name_label_id") == "鲍勃（设计）" &&
             TextOf("title_label") == "鲍勃（设计）";
    }));
    d.OnUi([] {
      // The row stays the open one, and the other rows as they were.
      EXPECT_EQ(ColourOf(ImItem(kImBob) + "_name_label_id"), ombrelwnd::kItemNameStrongColour);
      EXPECT_EQ(TextOf(ImItem(kImChen) + "_name_label_id"), "陈晨");
    });
    d.SavePng("session_list_renamed_member");
  });
}

TEST_F(SessionListTest, ClosingTheOpenImOpensTheFirstChannelAndLeavingMovesOn) {
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(WaitForList(d));
    ASSERT_TRUE(Select(d, ImItem(kImLin)));
    ASSERT_TRUE(d.WaitUntil([] { return Opened(kImLin); }));
    d.ChooseMenuCommand(ombrelwnd::kCmdCloseIm);
    d.OnUi([] {
      DuiLib::CControlUI* item = Control(ImItem(kImLin));
      item->GetManager()->SendNotify(item, "itemrclick");
    });
    EXPECT_TRUE(d.WaitUntil([] { return Opened(kGeneral); }));
    EXPECT_EQ(Text(d, "title_label"), "#全体成员");
    EXPECT_TRUE(d.WaitUntil([this] {
      for (const auto& entry : peers_->web().Log()) {
        // The core closes it on the service (its first request names the conversation).
        if (std::string(entry["target"]).rfind(std::string("/api/sessions/") + kImLin, 0) == 0) {
          return true;
        }
      }
      return false;
    }));

    // Leaving a channel takes it out of the list and opens the first channel.
    ASSERT_TRUE(Select(d, ChannelItem(kDesign)));
    ASSERT_TRUE(d.WaitUntil([] { return Opened(kDesign); }));
    ASSERT_TRUE(d.Click("leave_btn"));
    EXPECT_TRUE(d.WaitUntil([] {
      return Control(ChannelItem(kDesign)) == nullptr && Main()->current_session_id() == kGeneral;
    }));

    // The service holds both: neither comes back when the lists are loaded again from it, nor
    // when another conversation opens.
    const nlohmann::json ims = peers_->web().ViewAs(kAnnUid, kTeamId, "/api/sessions");
    for (const auto& entry : ims["data"]) EXPECT_NE(entry["_id"], kImLin);
    const nlohmann::json channels =
        peers_->web().ViewAs(kAnnUid, kTeamId, "/api/channels?filter=me");
    for (const auto& entry : channels["data"]) EXPECT_NE(entry["_id"], kDesign);
    auto loaded = std::make_shared<std::promise<void>>();
    auto loaded_future = loaded->get_future();
    ombrel::ChannelManager::DefaultManager()->GetChannels(false, [loaded](bool, auto&&, auto) {
      ombrel::IMManager::DefaultManager()->GetIMs(
          [loaded](bool, auto&&, auto) { loaded->set_value(); });
    });
    ombreltest::Await(loaded_future);
    d.OnUi([] { SendMessageW(Main()->GetHWND(), ombrelwnd::kMsgSessionsReloaded, 0, 0); });
    ASSERT_TRUE(Select(d, ImItem(kImChen)));
    ASSERT_TRUE(d.WaitUntil([] { return Opened(kImChen); }));
    d.OnUi([] {
      EXPECT_EQ(Control(ImItem(kImLin)), nullptr);
      EXPECT_EQ(Control(ChannelItem(kDesign)), nullptr);
    });
  });
}

// UI thread: the main window as drawn now, its colour at a point of the window as 0xAARRGGBB.
DWORD MainPixelAt(POINT point) {
  const HWND hwnd = Main()->GetHWND();
  RECT frame{};
  GetClientRect(hwnd, &frame);
  cairo_surface_t* surface =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, frame.right, frame.bottom);
  cairo_t* cr = cairo_create(surface);
  hooks::PaintManagerOf(hwnd)->Render(cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const DWORD pixel = *reinterpret_cast<const uint32_t*>(data + point.y * stride + point.x * 4);
  cairo_surface_destroy(surface);
  return pixel;
}

// UI thread: a direct conversation row's avatar (its 24 x 24 button), or null.
DuiLib::CButtonUI* RowAvatar(const std::string& row) {
  std::vector<DuiLib::CControlUI*> pending = {Control(row)};
  while (!pending.empty()) {
    DuiLib::CControlUI* control = pending.back();
    pending.pop_back();
    if (control == nullptr) continue;
    if (auto* button = dynamic_cast<DuiLib::CButtonUI*>(control);
        button != nullptr && button->GetFixedWidth() == 24) {
      return button;
    }
    if (auto* container = dynamic_cast<DuiLib::CContainerUI*>(control)) {
      for (int i = 0; i < container->GetCount(); ++i) pending.push_back(container->GetItemAt(i));
    }
  }
  return nullptr;
}

// A member's picture shows its row through its corners, whether the row is selected, under the
// pointer or neither.
TEST_F(SessionListTest, AvatarCornersShowTheRowBehindThem) {
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(WaitForList(d));
    ASSERT_TRUE(Select(d, ImItem(kImBob)));
    ASSERT_TRUE(d.WaitUntil([] { return Opened(kImBob); }));
    const std::string rows[] = {ImItem(kImBob), ImItem(kImChen), ImItem(kImLin)};
    ASSERT_TRUE(d.WaitUntil([&] {
      for (const std::string& row : rows) {
        DuiLib::CButtonUI* avatar = RowAvatar(row);
        if (avatar == nullptr || avatar->GetNormalImage() == ombrelwnd::kDefaultAvatarImage)
          return false;
      }
      return true;
    }));
    const HWND main = d.Window(kMainWindow);
    d.OnUi([&] {
      // The pointer rests on chen's row.
      const RECT& chen = Control(ImItem(kImChen))->GetPos();
      SendMessageW(main, WM_MOUSEMOVE, 0,
                   MAKELPARAM(static_cast<uint16_t>(chen.right - 10),
                              static_cast<uint16_t>((chen.top + chen.bottom) / 2)));
      for (const std::string& row : rows) {
        const RECT& at = RowAvatar(row)->GetPos();
        // Inside the avatar's rounded corner, but outside the picture's disc; beside the
        // avatar, the row.
        const DWORD corner = MainPixelAt(POINT{at.left + 2, at.top + 2});
        const DWORD row_colour = MainPixelAt(POINT{at.left - 2, at.top + 2});
        EXPECT_EQ(corner, row_colour) << row;
        EXPECT_NE(corner, 0xFFFFFFFFu) << row;
      }
    });
    d.SavePng("session_list_avatars");
  });
}

// The leave requests the Web API peer has logged for a channel.
int LeaveRequests(ombreltest::WebApiPeer& web, const std::string& channel) {
  int count = 0;
  for (const auto& entry : web.Log()) {
    if (entry["method"] == "PUT" && entry["path"] == "/api/channels/" + channel + "/leave") ++count;
  }
  return count;
}

// A leave acts once, on the conversation shown when it was clicked: clicks while its answer is
// on its way, and the second click of a double click that comes once the next conversation
// shows, leave nothing more. With no channel left to show, the window says so and its input box
// takes nothing.
TEST_F(SessionListTest, ALeaveActsOnceOnTheConversationItWasClickedOn) {
  peers_->web().Script({{"method", "PUT"},
                        {"path", std::string("/api/channels/") + kChatter + "/leave"},
                        {"hold", "leave"},
                        {"pass", true}});
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(WaitForList(d));
    ASSERT_TRUE(Select(d, ChannelItem(kChatter)));
    ASSERT_TRUE(d.WaitUntil([] { return Opened(kChatter); }));
    ASSERT_TRUE(d.Click("leave_btn"));
    ASSERT_TRUE(peers_->web().WaitParked("leave"));
    const HWND main = d.Window(kMainWindow);
    d.OnUi([main] {
      // While the answer is on its way, neither a click nor a double click asks again.
      hooks::ClickControl(main, "leave_btn");
      hooks::ClickControl(main, "leave_btn", false, true);
      EXPECT_FALSE(Control("leave_btn")->IsEnabled());
      EXPECT_EQ(Main()->current_session_id(), kChatter);
    });
    peers_->web().Release("leave");
    ASSERT_TRUE(
        d.WaitUntil([] { return Control(ChannelItem(kChatter)) == nullptr && Opened(kGeneral); }));
    EXPECT_EQ(LeaveRequests(peers_->web(), kChatter), 1);

    // The double click's second click lands on the conversation shown now: it stays.
    d.OnUi([main] {
      hooks::ClickControl(main, "leave_btn", false, true);
      EXPECT_TRUE(Control("leave_btn")->IsEnabled());
      EXPECT_EQ(Main()->current_session_id(), kGeneral);
    });
    EXPECT_EQ(Text(d, "title_label"), "#全体成员");

    // Single clicks leave each of ann's channels in turn, down to none.
    for (const char* channel : {kGeneral, kDesign}) {
      ASSERT_TRUE(d.WaitUntil([channel] { return Opened(channel); })) << channel;
      ASSERT_TRUE(d.Click("leave_btn"));
      ASSERT_TRUE(d.WaitUntil([channel] { return Control(ChannelItem(channel)) == nullptr; }));
      EXPECT_EQ(LeaveRequests(peers_->web(), channel), 1) << channel;
    }
    d.OnUi([] {
      EXPECT_EQ(Main()->current_session_id(), "");
      EXPECT_EQ(TextOf("title_label"), ombrelwnd::kNoSessionText);
      EXPECT_FALSE(Control("chat_input")->IsEnabled());
    });
    d.SavePng("session_list_none_left");
  });
}

// A close or a leave the service refuses keeps its row, says why in words, and the channel
// stays open; the rows stay through a rebuild of the list.
TEST_F(SessionListTest, ACloseOrLeaveTheServiceRefusesKeepsItsRowAndIsToldInWords) {
  peers_->web().Script({{"method", "PUT"},
                        {"path", std::string("/api/sessions/") + kImChen + "/unstar"},
                        {"status", 500},
                        {"body", "{}"}});
  peers_->web().Script({{"method", "DELETE"},
                        {"path", std::string("/api/sessions/") + kImLin},
                        {"body", R"({"code":1005})"}});
  peers_->web().Script({{"method", "PUT"},
                        {"path", std::string("/api/channels/") + kDesign + "/leave"},
                        {"drop", "before_response"}});
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(WaitForList(d));
    ASSERT_TRUE(Select(d, ChannelItem(kDesign)));
    ASSERT_TRUE(d.WaitUntil([] { return Opened(kDesign); }));
    const struct {
      const char* im;
      const char* said;
    } closes[] = {
        {kImChen, "关闭私聊失败：服务暂时无法处理（HTTP 500）"},
        {kImLin, "关闭私聊失败：你没有权限进行这项操作"},
    };
    for (const auto& c : closes) {
      d.ChooseMenuCommand(ombrelwnd::kCmdCloseIm);
      d.OnUi([&] {
        DuiLib::CControlUI* item = Control(ImItem(c.im));
        item->GetManager()->SendNotify(item, "itemrclick");
      });
      std::string text;
      ASSERT_TRUE(d.WaitForMessageBox(&text)) << c.im;
      EXPECT_EQ(text, c.said);
    }
    ASSERT_TRUE(d.Click("leave_btn"));
    std::string text;
    ASSERT_TRUE(d.WaitForMessageBox(&text));
    EXPECT_EQ(text, "离开频道失败：无法连接到服务器，请检查网络后重试");

    d.OnUi([] { SendMessageW(Main()->GetHWND(), ombrelwnd::kMsgSessionsReloaded, 0, 0); });
    d.OnUi([] {
      for (const std::string& item : {ImItem(kImChen), ImItem(kImLin), ChannelItem(kDesign)}) {
        EXPECT_NE(Control(item), nullptr) << item;
      }
      EXPECT_EQ(Main()->current_session_id(), kDesign);
      EXPECT_EQ(ControlAs<DuiLib::CListUI>("sessionList")->GetSelectedItem()->GetName(),
                ChannelItem(kDesign));
    });
    d.SavePng("session_list_refused_close");
  });
}

}  // namespace

// ann has direct conversations with hundreds of members more: most of their rows are out of
// view, below the demo team's.
class SessionListManyImsTest : public MainWindowTest {
 protected:
  static constexpr int kMany = 300;

  static std::string ManyUid(int i) {
    char uid[32];
    std::snprintf(uid, sizeof uid, "7e4d00000000000000f%05d", i);
    return uid;
  }
  static std::string ManyIm(int i) {
    char id[32];
    std::snprintf(id, sizeof id, "7e4d00000000000000d%05d", i);
    return id;
  }

  nlohmann::json Patch() override {
    nlohmann::json users = nlohmann::json::array();
    nlohmann::json ims = nlohmann::json::array();
    for (int i = 0; i < kMany; ++i) {
      const std::string name = "many" + std::to_string(i);
      users.push_back({{"team_id", kTeamId},
                       {"uid", ManyUid(i)},
                       {"name", name},
                       {"display_name", name},
                       {"email", name + "@demo.example"},
                       {"avatar", name + ".png"}});
      ims.push_back({{"_id", ManyIm(i)},
                     {"uids", {kAnnUid, ManyUid(i)}},
                     {"team_id", kTeamId},
                     {"created_at", 1700001000 + i}});
    }
    return {{"users", users}, {"ims", ims}};
  }

  // The avatars of the many members the service was asked for so far.
  int ManyAvatarRequests() {
    int count = 0;
    for (const auto& entry : peers_->web().Log()) {
      const std::string target = entry["target"];
      if (target.find("/many") != std::string::npos) ++count;
    }
    return count;
  }

  // UI thread: the avatar button of a direct conversation's row, or null.
  static DuiLib::CButtonUI* AvatarOfRow(const std::string& im_id) {
    auto* row = ControlAs<DuiLib::CContainerUI>(ImItem(im_id));
    auto* line = row != nullptr ? dynamic_cast<DuiLib::CContainerUI*>(row->GetItemAt(0)) : nullptr;
    return line != nullptr ? dynamic_cast<DuiLib::CButtonUI*>(line->GetItemAt(1)) : nullptr;
  }
  static bool AvatarShown(const std::string& im_id, int i) {
    DuiLib::CButtonUI* avatar = AvatarOfRow(im_id);
    return avatar != nullptr &&
           DuiLib::PicturePathOf(avatar->GetNormalImage()).find("many" + std::to_string(i) + "_") !=
               std::string::npos;
  }
  // UI thread: the many rows that lie in the part of the list that shows.
  static std::vector<int> ManyRowsInView() {
    auto* list = ControlAs<DuiLib::CListUI>("sessionList");
    std::vector<int> shown;
    for (int i = 0; list != nullptr && i < kMany; ++i) {
      DuiLib::CControlUI* row = Control(ImItem(ManyIm(i)));
      if (row == nullptr) continue;
      const RECT& r = row->GetPos();
      const RECT& view = list->GetPos();
      if (r.bottom > view.top && r.top < view.bottom) shown.push_back(i);
    }
    return shown;
  }
};

TEST_F(SessionListManyImsTest, OnlyRowsThatComeIntoViewAskForTheirAvatars) {
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(WaitForList(d));
    ASSERT_TRUE(d.WaitUntil([] { return Control(ImItem(ManyIm(kMany - 1))) != nullptr; }));
    // The list at its top: the demo team's rows and a few of the many show.
    std::vector<int> in_view;
    d.OnUi([&] {
      ControlAs<DuiLib::CListUI>("sessionList")->HomeUp();
      in_view = ManyRowsInView();
    });
    ASSERT_FALSE(in_view.empty());
    ASSERT_LT(in_view.size(), static_cast<size_t>(kMany / 4));
    const int first = in_view.front();
    ASSERT_TRUE(d.WaitUntil([&] { return AvatarShown(ManyIm(first), first); }));
    ASSERT_TRUE(ombrel::HttpClient::WaitUntilIdle(std::chrono::seconds(20)));
    EXPECT_LE(ManyAvatarRequests(), static_cast<int>(in_view.size()))
        << "rows out of view asked for their avatars";

    // The list built again (the sessions reloaded) keeps its rows and asks for nothing anew.
    DuiLib::CControlUI* first_row = nullptr;
    d.OnUi([&] { first_row = Control(ImItem(ManyIm(first))); });
    const int before_reload = ManyAvatarRequests();
    d.OnUi([] { SendMessageW(Main()->GetHWND(), ombrelwnd::kMsgSessionsReloaded, 0, 0); });
    d.OnUi([&] {
      EXPECT_EQ(Control(ImItem(ManyIm(first))), first_row);
      EXPECT_TRUE(AvatarShown(ManyIm(first), first));
    });
    ASSERT_TRUE(ombrel::HttpClient::WaitUntilIdle(std::chrono::seconds(20)));
    EXPECT_EQ(ManyAvatarRequests(), before_reload);

    // Scrolled to the end, the last rows' avatars come.
    d.OnUi([&] {
      ControlAs<DuiLib::CListUI>("sessionList")->EndDown();
      in_view = ManyRowsInView();
    });
    ASSERT_FALSE(in_view.empty());
    const int last = in_view.back();
    EXPECT_TRUE(d.WaitUntil([&] { return AvatarShown(ManyIm(last), last); }));
    ASSERT_TRUE(ombrel::HttpClient::WaitUntilIdle(std::chrono::seconds(20)));
    EXPECT_LT(ManyAvatarRequests(), kMany / 2);
    d.SavePng("session_list_many_ims_end");
  });
}
