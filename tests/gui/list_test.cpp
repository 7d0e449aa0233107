// Lists, headless: selection by click and by call, its notifications in order, a selection
// that never goes stale when items go, scrolling by call and by the scroll bar, a click handler
// that removes its item, the item look of rows built in code, and items that take no mouse.

#include "gui/platform/list.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cairo.h>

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

  // A row as the program builds them: a fixed height and a label inside.
  CListContainerElementUI* AddRow(const std::string& name, bool mouse = true) {
    auto* row = new CListContainerElementUI;
    row->SetName(name);
    row->SetFixedHeight(40);
    row->SetMouseEnabled(mouse);
    auto* label = new CLabelUI;
    label->SetName(name + "_label");
    label->SetText(name);
    label->SetPadding(RECT{10, 10, 0, 0});
    label->SetFixedWidth(100);
    label->SetFixedHeight(20);
    row->Add(label);
    list->Add(row);
    return row;
  }

  void MoveTo(POINT point) {
    SendMessageW(window, WM_MOUSEMOVE, 0,
                 MAKELPARAM(static_cast<uint16_t>(point.x), static_cast<uint16_t>(point.y)));
  }
  void Press(POINT point, UINT msg = WM_LBUTTONDOWN) {
    SendMessageW(window, msg, 0,
                 MAKELPARAM(static_cast<uint16_t>(point.x), static_cast<uint16_t>(point.y)));
  }

  // The window's colour at a point, as 0xAARRGGBB.
  DWORD PixelAt(POINT point) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 300, 200);
    cairo_t* cr = cairo_create(surface);
    window.GetPaintManager()->Render(cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const DWORD pixel = *reinterpret_cast<const uint32_t*>(data + point.y * stride + point.x * 4);
    cairo_surface_destroy(surface);
    return pixel;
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

TEST_F(ListTest, ItsScrollBarScrollsAPageOnItsTrackAndFollowsADraggedThumb) {
  for (int i = 0; i < 15; ++i) AddRow("imItem_E" + std::to_string(i));
  window.GetPaintManager()->EnsureLayout();
  // 20 rows of 40 in 160 pixels: the thumb is 160 * 160 / 800 = 32 high and travels 128.
  ASSERT_EQ(list->GetScrollRange().cy, 640);
  RECT track, thumb;
  ASSERT_TRUE(list->GetScrollBarRects(&track, &thumb));
  EXPECT_EQ(track.left, 294);
  EXPECT_EQ(thumb.bottom - thumb.top, 32);
  const long bar = (track.left + track.right) / 2;

  struct Step {
    const char* what;
    POINT press;
    POINT drag_to;  // {-1, -1}: a click, no drag
    long scrolled;
  };
  const Step steps[] = {
      {"a press below the thumb pages down", {bar, 150}, {-1, -1}, 160},
      {"a press above it pages up", {bar, 2}, {-1, -1}, 0},
      // The thumb at 0..32: dragged by 64 pixels, half its travel, half the range.
      {"the thumb follows a drag", {bar, 10}, {bar, 74}, 320},
      {"a drag past the end stops there", {bar, 74}, {bar, 900}, 640},
  };
  for (const Step& step : steps) {
    Press(step.press);
    if (step.drag_to.x >= 0) MoveTo(step.drag_to);
    SendMessageW(window, WM_LBUTTONUP, 0,
                 MAKELPARAM(static_cast<uint16_t>(step.press.x), static_cast<uint16_t>(0)));
    EXPECT_EQ(list->GetScrollPos().cy, step.scrolled) << step.what;
  }
  // Moving the pointer with no button down leaves the list where it is.
  MoveTo(POINT{bar, 10});
  EXPECT_EQ(list->GetScrollPos().cy, 640);
  // The bar lies over the rows: pressing it never clicked or selected one.
  EXPECT_EQ(Seen(), std::vector<std::string>{});
  // Left of the bar the rows take the press as before.
  window.ClickAt(POINT{bar - 10, 155});
  EXPECT_EQ(list->GetCurSel(), 19);
}

TEST_F(ListTest, RowsBuiltInCodeWearTheListsItemLook) {
  constexpr DWORD kHot = 0xFFF2F4F5;
  constexpr DWORD kSelected = 0xFFE0F7F4;
  constexpr DWORD kOwnHot = 0xFF112233;
  list->SetAttribute("itemhotbkcolor", "#FFF2F4F5");
  list->SetAttribute("itemselectedbkcolor", "#FFE0F7F4");
  list->RemoveAll();
  AddRow("imItem_E1");
  CListContainerElementUI* own = AddRow("imItem_E2");
  own->SetHotBkColor(kOwnHot);
  // A point of each row beside its label.
  const POINT first{200, 20};
  const POINT second{200, 60};
  EXPECT_EQ(PixelAt(first), 0xFFFFFFFFu);
  MoveTo(first);
  EXPECT_EQ(PixelAt(first), kHot);
  MoveTo(second);
  EXPECT_EQ(PixelAt(first), 0xFFFFFFFFu);
  EXPECT_EQ(PixelAt(second), kOwnHot) << "a row's own look wins";
  list->SelectItem(0);
  EXPECT_EQ(PixelAt(first), kSelected);
}

TEST_F(ListTest, ARowThatTakesNoMouseIsNeitherClickedNorSelectedThroughItsControls) {
  list->SetAttribute("itemhotbkcolor", "#FFF2F4F5");
  list->RemoveAll();
  AddRow("imItem_E1", false);
  AddRow("imItem_E2");
  struct Case {
    const char* control;
    bool takes_it;
  };
  const Case cases[] = {
      {"imItem_E1_label", false}, {"imItem_E1", false}, {"imItem_E2_label", true}};
  for (const Case& c : cases) {
    window.notifications.clear();
    list->SelectItem(-1);
    window.notifications.clear();
    window.GetPaintManager()->EnsureLayout();
    const RECT pos = window.Find(c.control)->GetPos();
    const POINT point{pos.left + 5, pos.top + 5};
    MoveTo(point);
    EXPECT_EQ(PixelAt(point) == 0xFFF2F4F5u, c.takes_it) << c.control << ": hot look";
    window.ClickAt(point);
    Press(point, WM_RBUTTONDOWN);
    EXPECT_EQ(!Seen().empty(), c.takes_it) << c.control;
    EXPECT_EQ(list->GetCurSel() >= 0, c.takes_it) << c.control;
  }
}

}  // namespace
