// Lists, headless: selection by click and by call, its notifications in order, a selection
// that never goes stale when items go, scrolling, and a click handler that removes its item.

#include "gui/platform/list.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "gui/platform/label.h"
#include "gui/platform/list_container_element.h"
#include "gui/platform/window.h"
#include "gui_test_support.h"
#include "test_window.h"

namespace {

using guitest::TestWindow;
using namespace DuiLib;

constexpr const char* kListSkin = R"(<?xml version="1.0" encoding="utf-8"?>
<Window size="300,200">
  <VerticalLayout name="root">
    <List name="sessionList" height="160" tooltip="会话">
      <ListContainerElement name="channelItem_C01" height="40" tooltip="#general"/>
      <ListContainerElement name="channelItem_C02" height="40"/>
      <ListContainerElement name="imItem_D01" height="40"/>
      <ListContainerElement name="imItem_D02" height="40"/>
      <ListContainerElement name="imItem_D03" height="40"/>
    </List>
  </VerticalLayout>
</Window>)";

std::string ListSkinFile() {
  const std::string path =
      ::testing::TempDir() + "list_test_skin_" + std::to_string(getpid()) + ".xml";
  std::ofstream(path) << kListSkin;
  return path;
}

class ListTest : public ::testing::Test {
 protected:
  ListTest() : window(ListSkinFile()) {}
  void SetUp() override {
    SetHeadless(true);
    ASSERT_NE(window.CreateDialog("list"), nullptr);
    list = window.Find<CListUI>("sessionList");
    ASSERT_NE(list, nullptr);
  }
  void TearDown() override { SetHeadless(false); }

  std::vector<std::string> Seen() const {
    std::vector<std::string> out;
    for (const guitest::Seen& s : window.notifications) {
      if (s.type.rfind("item", 0) == 0)
        out.push_back(s.type + ":" + s.sender + ":" + std::to_string(static_cast<int>(s.wparam)));
    }
    return out;
  }

  TestWindow window;
  CListUI* list = nullptr;
};

TEST_F(ListTest, AClickSendsItemclickThenSelectsTheItem) {
  EXPECT_EQ(list->GetCurSel(), -1);
  window.Click("channelItem_C02");
  EXPECT_EQ(list->GetCurSel(), 1);
  EXPECT_EQ(Seen(),
            (std::vector<std::string>{"itemclick:channelItem_C02:0", "itemselect:sessionList:1"}));
  // The selected item again: a click, no new selection.
  window.Click("channelItem_C02");
  EXPECT_EQ(Seen().size(), 3u);
  window.Click("channelItem_C01");
  EXPECT_EQ(list->GetCurSel(), 0);
  EXPECT_FALSE(window.Find<CListContainerElementUI>("channelItem_C02")->IsSelected());
  EXPECT_EQ(Seen().back(), "itemselect:sessionList:0");
}

TEST_F(ListTest, SelectItemSelectsWithoutTakingTheFocus) {
  EXPECT_TRUE(list->SelectItem(3));
  EXPECT_EQ(list->GetCurSel(), 3);
  EXPECT_EQ(list->GetSelectedItem()->GetName(), "imItem_D02");
  EXPECT_FALSE(list->IsFocused());
  EXPECT_EQ(Seen(), (std::vector<std::string>{"itemselect:sessionList:3"}));
  EXPECT_FALSE(list->SelectItem(5));
  EXPECT_FALSE(list->SelectItem(-2));
  EXPECT_EQ(list->GetCurSel(), 3);
  EXPECT_TRUE(list->SelectItem(-1));
  EXPECT_EQ(list->GetCurSel(), -1);
  EXPECT_TRUE(list->SelectItem(0, true));
  EXPECT_TRUE(list->IsFocused());
}

TEST_F(ListTest, ARightClickReportsTheItemAndKeepsTheSelection) {
  list->SelectItem(0);
  window.Click("imItem_D01", true);
  EXPECT_TRUE(window.Saw("itemrclick", "imItem_D01"));
  EXPECT_EQ(list->GetCurSel(), 0);
}

TEST_F(ListTest, TheSelectionFollowsItsItemWhenItemsComeAndGo) {
  list->SelectItem(2);
  list->AddAt(new CListContainerElementUI, 0);
  EXPECT_EQ(list->GetCurSel(), 3);
  list->RemoveAt(3);  // the selected one
  EXPECT_EQ(list->GetCurSel(), -1);
  list->SelectItem(1);
  list->RemoveAll();
  EXPECT_EQ(list->GetCurSel(), -1);
  EXPECT_FALSE(list->SelectItem(0));
}

TEST_F(ListTest, AnItemclickHandlerMayRebuildTheList) {
  window.on_notify = [&](TNotifyUI& msg) {
    if (msg.sType == "itemclick") {
      list->RemoveAll();
      auto* item = new CListContainerElementUI;
      item->SetName("channelItem_C09");
      item->SetFixedHeight(40);
      list->Add(item);
    }
  };
  window.Click("imItem_D01");
  EXPECT_EQ(list->GetCount(), 1);
  // The clicked item has gone: nothing is selected on its behalf.
  EXPECT_EQ(list->GetCurSel(), -1);
  EXPECT_FALSE(window.Saw("itemselect", "sessionList"));
}

TEST_F(ListTest, ItScrollsToAPositionAndToTheEnd) {
  EXPECT_EQ(list->GetScrollRange().cy, 5 * 40 - 160);
  list->EndDown();
  EXPECT_EQ(list->GetScrollPos().cy, 40);
  EXPECT_EQ(window.Find("imItem_D03")->GetPos().bottom, list->GetPos().bottom);
  list->SetScrollPos(SIZE{0, 10});
  EXPECT_EQ(list->GetScrollPos().cy, 10);
  list->SetScrollPos(SIZE{0, 1000});
  EXPECT_EQ(list->GetScrollPos().cy, 40);
  // A click lands on the item that is under the pointer after scrolling.
  list->EndDown();
  window.ClickAt(POINT{50, 155});
  EXPECT_EQ(list->GetCurSel(), 4);
}

}  // namespace
