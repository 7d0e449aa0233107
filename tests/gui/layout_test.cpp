// Layout of control trees, measured without any window.

#include <gtest/gtest.h>

#include <string>

#include "gui/platform/container.h"
#include "gui/platform/dialog_builder.h"
#include "gui/platform/paint_manager.h"
#include "gui/platform/render.h"
#include "gui/platform/text.h"

namespace {

using namespace DuiLib;

class LayoutTest : public ::testing::Test {
 protected:
  // Parses the markup into a control tree owned by the fixture's manager, attaches it as the
  // dialog root and lays it out once, so positions are ready before the first check.
  void Build(const std::string& xml) {
    CDialogBuilder builder;
    CControlUI* root = builder.CreateFromText(xml, &manager_);
    // An assertion inside a helper returns only from Build; a test that calls it carries on with
    // no root unless it checks for fatal failures.
    ASSERT_NE(root, nullptr) << builder.GetError();
    manager_.AttachDialog(root);
    manager_.EnsureLayout();
  }
  // Lays out again first, so any visibility, scroll or child change made since the last layout
  // shows in the position read; an unknown name records a failure and gives an empty RECT.
  RECT Pos(const std::string& name) {
    manager_.EnsureLayout();
    CControlUI* control = manager_.FindControl(name);
    EXPECT_NE(control, nullptr) << name;
    return control != nullptr ? control->GetPos() : RECT{};
  }
  void ExpectPos(const std::string& name, RECT expected) {
    const RECT got = Pos(name);
    EXPECT_EQ(got.left, expected.left) << name;
    EXPECT_EQ(got.top, expected.top) << name;
    EXPECT_EQ(got.right, expected.right) << name;
    EXPECT_EQ(got.bottom, expected.bottom) << name;
  }
  template <typename T>
  T* Get(const std::string& name) {
    // Null when no control has the name or when it is not of type T.
    return dynamic_cast<T*>(manager_.FindControl(name));
  }

  // Each test gets a fresh manager; nothing here opens a window.
  CPaintManagerUI manager_;
};

TEST_F(LayoutTest, VerticalLayoutStacksFixedItemsAndSharesTheRest) {
  Build(R"(<Window size="200,300">
    <VerticalLayout name="v" inset="10,10,10,10" childpadding="4">
      <Control name="a" height="50" padding="5,6,7,8"/>
      <Control name="b"/>
      <Control name="hidden" height="30" visible="false"/>
      <Control name="d"/>
      <Control name="e" height="20" width="100"/>
    </VerticalLayout></Window>)");
  // 280 high inside; fixed 64 + 20, three gaps of 4: 184 left, 92 each for b and d.
  ExpectPos("v", RECT{0, 0, 200, 300});
  // Left 10+5 and right 190-7 come from the padding; top is 10+6. The bottom padding of 8 plus the
  // gap of 4 puts b at 66+8+4 = 78.
  ExpectPos("a", RECT{15, 16, 183, 66});
  ExpectPos("b", RECT{10, 78, 190, 170});
  ExpectPos("d", RECT{10, 174, 190, 266});
  ExpectPos("e", RECT{10, 270, 110, 290});

  // Hiding and showing items lays the rest out again.
  Get<CControlUI>("b")->SetVisible(false);
  // With b hidden, only two gaps remain, so d gets 280-64-20-8 = 188 and starts where b did.
  ExpectPos("d", RECT{10, 78, 190, 266});
  Get<CControlUI>("hidden")->SetVisible(true);
  // The shown item takes its fixed 30. d shrinks to 280-64-20-30-12 = 154.
  ExpectPos("hidden", RECT{10, 78, 190, 108});
}

TEST_F(LayoutTest, HorizontalLayoutPlacesFixedWidthsAndSharesTheRest) {
  Build(R"(<Window size="300,40">
    <HorizontalLayout name="h" inset="12,10,12,10" childpadding="8">
      <Control name="spacer"/>
      <Control name="cancel" width="96"/>
      <Control name="ok" width="96" height="10" padding="0,5,0,0"/>
    </HorizontalLayout></Window>)");
  // 276 wide inside; two buttons and two gaps take 208.
  ExpectPos("spacer", RECT{12, 10, 80, 30});
  ExpectPos("cancel", RECT{88, 10, 184, 30});
  // A fixed height is not stretched to the row: ok starts at the inset top 10 plus its top padding
  // 5 and keeps its 10.
  ExpectPos("ok", RECT{192, 15, 288, 25});
}

TEST_F(LayoutTest, TextTakesTheHeightItsLinesNeedAtTheAvailableWidth) {
  Build(R"(<Window size="300,400"><VerticalLayout>
      <Text name="one" text="一行"/>
      <Text name="many" text="一段很长的消息，会在三百像素宽的地方折成好几行，然后再继续写一些文字让它更长一点。这一段还要再长一些，好让它至少折成三行，再多写几个字。"/>
      <Text name="padded" text="一行" textpadding="5,10,0,6"/>
      <Control name="rest"/>
    </VerticalLayout></Window>)");
  auto* one = Get<CTextUI>("one");
  auto* many = Get<CTextUI>("many");
  // The height of one line is the reference for the other checks.
  const long line = Pos("one").bottom - Pos("one").top;
  EXPECT_GT(line, 10);
  EXPECT_GE(Pos("many").bottom - Pos("many").top, 3 * line);
  // The text padding adds its top 10 and bottom 6 to the height of one line.
  EXPECT_EQ(Pos("padded").bottom - Pos("padded").top, line + 16);
  // The plain control takes whatever height the texts leave, down to the window's bottom.
  EXPECT_EQ(Pos("rest").bottom, 400);
  // Measuring for another width, as the message view does for its fixed column.
  EXPECT_EQ(one->EstimateSize(SIZE{570, 9999}).cy, line);
  // More width means fewer lines, so the wide estimate is lower.
  EXPECT_LT(many->EstimateSize(SIZE{2000, 9999}).cy, many->EstimateSize(SIZE{150, 9999}).cy);
  // Markup is measured as it is shown.
  one->SetShowHtml(true);
  // The colour tags take no width when markup is shown. The marked text therefore wraps exactly
  // like 200 plain characters.
  one->SetText("{c #FF0000}" + std::string(200, 'x') + "{/c}");
  const long wrapped = one->EstimateSize(SIZE{300, 9999}).cy;
  one->SetText(std::string(200, 'x'));
  EXPECT_EQ(one->EstimateSize(SIZE{300, 9999}).cy, wrapped);
}

TEST_F(LayoutTest, AScrollingLayoutScrollsItsItemsIntoView) {
  std::string items;
  for (int i = 0; i < 10; ++i)
    items += "<Control name=\"i" + std::to_string(i) + "\" height=\"30\"/>";
  Build(R"(<Window size="100,100"><VerticalLayout name="list" vscrollbar="true">)" + items +
        "</VerticalLayout></Window>");
  auto* list = Get<CVerticalLayoutUI>("list");
  // Ten items of 30 are 300 high in a 100-high view: 300-100 = 200.
  EXPECT_EQ(list->GetScrollRange().cy, 200);
  list->EndDown();
  EXPECT_EQ(list->GetScrollPos().cy, 200);
  // Items move up by the scroll position: i9 at 270-200 = 70.
  ExpectPos("i9", RECT{0, 70, 100, 100});
  ExpectPos("i0", RECT{0, -200, 100, -170});
  // The wheel scrolls towards the top by its notches; the scroll position stays in range.
  EXPECT_TRUE(list->DoEvent(ControlEvent{UiEvent::kScrollWheel, POINT{50, 50},
                                         static_cast<WPARAM>(static_cast<uint16_t>(WHEEL_DELTA))}));
  // The delta goes in the WPARAM's low 16 bits. One notch up moves the position from 200 to 160.
  EXPECT_EQ(list->GetScrollPos().cy, 160);
  list->SetScrollPos(SIZE{0, 5000});
  // Positions past the range are clamped to its end.
  EXPECT_EQ(list->GetScrollPos().cy, 200);
  list->HomeUp();
  ExpectPos("i0", RECT{0, 0, 100, 30});
  // Items added or removed change the range.
  auto* extra = new CControlUI;
  extra->SetFixedHeight(30);
  list->Add(extra);
  manager_.EnsureLayout();
  // Eleven items: 330-100 = 230.
  EXPECT_EQ(list->GetScrollRange().cy, 230);
  list->RemoveAll();
  manager_.EnsureLayout();
  EXPECT_EQ(list->GetCount(), 0);
  EXPECT_EQ(list->GetScrollRange().cy, 0);
  EXPECT_EQ(list->GetScrollPos().cy, 0);
  // With nothing to scroll, the wheel event is not handled.
  EXPECT_FALSE(
      list->DoEvent(ControlEvent{UiEvent::kScrollWheel, POINT{50, 50},
                                 static_cast<WPARAM>(static_cast<uint16_t>(WHEEL_DELTA))}));
}

TEST_F(LayoutTest, TheMouseFindsTheDeepestControlThatTakesIt) {
  Build(R"(<Window size="200,100"><VerticalLayout name="root" mouse="false">
      <ListContainerElement name="item" height="50"><HorizontalLayout name="row" mouse="false">
        <Button name="avatar" width="40" mouse="false"/>
        <Button name="badge" width="40"/>
        <Button name="hidden" width="40" visible="false"/>
      </HorizontalLayout></ListContainerElement>
    </VerticalLayout></Window>)");
  // Neither avatar nor row takes the mouse, so the hit goes up to the list item.
  EXPECT_EQ(manager_.FindControl(POINT{10, 10}), manager_.FindControl("item"));
  EXPECT_EQ(manager_.FindControl(POINT{50, 10}), manager_.FindControl("badge"));
  // The hidden button is skipped, and the row beneath it takes no mouse, so the item is found
  // again.
  EXPECT_EQ(manager_.FindControl(POINT{90, 10}), manager_.FindControl("item"));
  // Below the item only the root is left, and it takes no mouse.
  EXPECT_EQ(manager_.FindControl(POINT{10, 80}), nullptr);
  EXPECT_EQ(manager_.FindControl(POINT{500, 10}), nullptr);
}

}  // namespace

namespace {

TEST(TextLayout, BrokenUtf8IsShownRepairedInsteadOfBreakingTheText) {
  // The bytes are invalid UTF-8, with a sequence cut off at the end. The layout must still build
  // and measure.
  const DuiLib::TextLayout layout(
      "ab\xff\xfe"
      "c 中\xe4",
      false, DuiLib::FontSpec(), -1, 0, DuiLib::LinkColours());
  // Each stray byte and the cut-off tail become one U+FFFD replacement character each.
  EXPECT_EQ(layout.parsed().plain,
            "ab\xef\xbf\xbd\xef\xbf\xbd"
            "c 中\xef\xbf\xbd");
  EXPECT_GT(layout.Size().cx, 0);
  // Markup keeps its meaning around the repaired bytes.
  const DuiLib::TextLayout marked("\xff{a v}x{/a}", true, DuiLib::FontSpec(), -1, 0,
                                  DuiLib::LinkColours());
  // The replaced byte before the tag does not shift the markup, so exactly one link is found and
  // it keeps its value.
  ASSERT_EQ(marked.parsed().links.size(), 1u);
  EXPECT_EQ(marked.parsed().links[0].value, "v");
}

}  // namespace
