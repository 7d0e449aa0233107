/*
 * Checks the XML skin builder, which turns skin text into a tree of controls for a paint manager.
 * The <Window> element's attributes and its <Font> children go to the manager, and each control
 * element's attributes go to its control. Each test builds from text with CreateFromText, or from
 * a file with Create. On success it attaches the root with AttachDialog and then finds controls by
 * name through the manager. A refused skin comes back as null with a reason in GetError, and
 * values that do not parse leave the control's default. SetAttributeList reads the same attribute
 * syntax for a lone control.
 */
#include "gui/platform/dialog_builder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "gui/platform/button.h"
#include "gui/platform/container.h"
#include "gui/platform/label.h"
#include "gui/platform/list_container_element.h"
#include "gui/platform/paint_manager.h"
#include "gui/platform/text.h"
#include "gui_test_support.h"

namespace {

using namespace DuiLib;

// One skin covers window settings, two fonts and four children of different kinds, one of which
// holds a control two levels down; colours come as #RRGGBB, #AARRGGBB and 0xAARRGGBB.
TEST(SkinBuilder, BuildsTheTreeWithItsAttributesAndWindowSettings) {
  CPaintManagerUI manager;
  CDialogBuilder builder;
  CControlUI* root = builder.CreateFromText(R"(
    <Window size="300,200" caption="30" sizebox="6,5,4,3" mininfo="240,160" textcolor="#111111" linkcolor="#51BCB6" linkhovercolor="0xFF59C796">
      <Font id="1" family="WenQuanYi Micro Hei" size="13" bold="true"/>
      <Font id="0" family="DejaVu Sans" size="11" default="true"/>
      <VerticalLayout name="root" inset="1,2,3,4" childpadding="5" vscrollbar="true">
        <Label name="title" text="标题" font="1" textcolor="#FF0000" padding="12,0,0,0" height="30"
               align="center" tooltip="tip" userdata="u1"/>
        <Text name="body" showhtml="true" text="{a v}x{/a}" textpadding="5,3,0,0"/>
        <Button name="ok" width="80" normalimage="a.png" bkcolor="#80FFFFFF" borderround="3,3"
                visible="false" enabled="false" mouse="false"/>
        <ListContainerElement name="item" height="36" selectedbkcolor="#EEEEEE">
          <HorizontalLayout><Control name="deep"/></HorizontalLayout>
        </ListContainerElement>
      </VerticalLayout>
    </Window>)",
                                            &manager);
  // GetError is streamed only when the assertion fails, so a refused skin shows its reason in the
  // failure message.
  ASSERT_NE(root, nullptr) << builder.GetError();
  manager.AttachDialog(root);

  EXPECT_EQ(manager.GetInitSize().cx, 300);
  EXPECT_EQ(manager.GetInitSize().cy, 200);
  EXPECT_EQ(manager.GetCaptionHeight(), 30);
  // Four-number boxes read as left, top, right, bottom: sizebox 6,5,4,3 gives left 6 and bottom 3,
  // and the layout's inset 1,2,3,4 gives bottom 4 below.
  EXPECT_EQ(manager.GetSizeBox().left, 6);
  EXPECT_EQ(manager.GetSizeBox().bottom, 3);
  EXPECT_EQ(manager.GetMinInfo().cx, 240);
  EXPECT_EQ(manager.GetMinInfo().cy, 160);
  // A six-digit colour reads as opaque, so #111111 becomes 0xFF111111, while the eight-digit 0x
  // form keeps the alpha it was given.
  EXPECT_EQ(manager.GetDefaultFontColor(), 0xFF111111u);
  EXPECT_EQ(manager.GetDefaultLinkFontColor(), 0xFF51BCB6u);
  EXPECT_EQ(manager.GetDefaultLinkHoverFontColor(), 0xFF59C796u);
  EXPECT_EQ(manager.GetFont(1).size, 13);
  EXPECT_TRUE(manager.GetFont(1).bold);
  // Index -1 and an index with no font (7) both give the font marked default, here id 0 at size
  // 11.
  EXPECT_EQ(manager.GetFont(-1).family, "DejaVu Sans");
  EXPECT_EQ(manager.GetFont(7).size, 11);  // unknown index: the default font

  // dynamic_cast yields null unless the element became that class, and ASSERT_NE then stops the
  // test before the pointer is used.
  auto* layout = dynamic_cast<CVerticalLayoutUI*>(manager.FindControl("root"));
  ASSERT_NE(layout, nullptr);
  // Four direct children: the Font elements belong to the window, not the layout, and the nested
  // Control counts under its own parent.
  EXPECT_EQ(layout->GetCount(), 4);
  EXPECT_EQ(layout->GetInset().bottom, 4);
  EXPECT_EQ(layout->GetChildPadding(), 5);
  auto* title = dynamic_cast<CLabelUI*>(manager.FindControl("title"));
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->GetText(), "标题");
  EXPECT_EQ(title->GetFont(), 1);
  EXPECT_EQ(title->GetTextColor(), 0xFFFF0000u);
  EXPECT_EQ(title->GetPadding().left, 12);
  EXPECT_EQ(title->GetFixedHeight(), 30);
  EXPECT_EQ(title->GetToolTip(), "tip");
  EXPECT_EQ(title->GetUserData(), "u1");
  auto* body = dynamic_cast<CTextUI*>(manager.FindControl("body"));
  ASSERT_NE(body, nullptr);
  EXPECT_TRUE(body->IsShowHtml());
  EXPECT_EQ(body->GetTextPadding().top, 3);
  auto* ok = dynamic_cast<CButtonUI*>(manager.FindControl("ok"));
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->GetNormalImage(), "a.png");
  EXPECT_EQ(ok->GetFixedWidth(), 80);
  // The alpha 0x80 written in #80FFFFFF is kept as given.
  EXPECT_EQ(ok->GetBkColor(), 0x80FFFFFFu);
  EXPECT_EQ(ok->GetBorderRound().cx, 3);
  EXPECT_FALSE(ok->IsVisible());
  EXPECT_FALSE(ok->IsEnabled());
  EXPECT_FALSE(ok->IsMouseEnabled());
  EXPECT_NE(dynamic_cast<CListContainerElementUI*>(manager.FindControl("item")), nullptr);
  ASSERT_NE(manager.FindControl("deep"), nullptr);
  // deep sits in the HorizontalLayout, whose parent is the list element item, so two GetParent
  // steps reach it.
  EXPECT_EQ(manager.FindControl("deep")->GetParent()->GetParent(), manager.FindControl("item"));
  EXPECT_EQ(manager.FindControl("missing"), nullptr);
}

TEST(SkinBuilder, ValuesThatDoNotReadLeaveTheDefault) {
  CPaintManagerUI manager;
  CDialogBuilder builder;
  // bkcolor names a colour by word, height is not a number, padding has two of four values,
  // visible is not true or false, and colour is not an attribute at all; none of these refuses the
  // skin.
  CControlUI* root = builder.CreateFromText(
      R"(<Window><Label name="l" bkcolor="red" height="tall" padding="1,2" visible="yes" colour="#FFFFFF"/></Window>)",
      &manager);
  ASSERT_NE(root, nullptr) << builder.GetError();
  manager.AttachDialog(root);
  CControlUI* label = manager.FindControl("l");
  // The defaults that remain: no background colour, no fixed height, zero padding, and visible.
  EXPECT_EQ(label->GetBkColor(), 0u);
  EXPECT_EQ(label->GetFixedHeight(), 0);
  EXPECT_EQ(label->GetPadding().left, 0);
  EXPECT_TRUE(label->IsVisible());
}

TEST(SkinBuilder, ASkinThatIsNotOneIsRefusedWithAReason) {
  // Each pair is a skin and a piece its error text must contain: an unclosed root, a wrong root
  // element, no control (a Font is not one), two roots, an unknown element nested a level down,
  // and a Label given a child.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<Window><Label/></Window", "not XML"},
      {"<Dialog><Label/></Dialog>", "<Window>"},
      {"<Window/>", "one root control"},
      {"<Window><Font id=\"0\" size=\"12\"/></Window>", "one root control"},
      {"<Window><Label/><Label/></Window>", "one root control"},
      {"<Window><VerticalLayout><Slider name=\"e\"/></VerticalLayout></Window>",
       "unknown control <Slider>"},
      {"<Window><Label><Button/></Label></Window>", "cannot hold controls"},
  };
  for (const auto& [xml, reason] : cases) {
    SCOPED_TRACE(xml);
    // A fresh manager and builder per case, so no error text or font from an earlier case carries
    // over.
    CPaintManagerUI manager;
    CDialogBuilder builder;
    EXPECT_EQ(builder.CreateFromText(xml, &manager), nullptr);
    EXPECT_NE(builder.GetError().find(reason), std::string::npos) << builder.GetError();
  }
  CPaintManagerUI manager;
  // A skin file that does not exist under the resource path is refused too, and the error names
  // the file.
  manager.SetResourcePath(guitest::ProgramSkinFolder());
  CDialogBuilder builder;
  EXPECT_EQ(builder.Create("no_such_skin.xml", &manager), nullptr);
  EXPECT_NE(builder.GetError().find("no_such_skin.xml"), std::string::npos);
}

TEST(SkinBuilder, AttributeListsSetWhatTheSkinWould) {
  CLabelUI label;
  EXPECT_TRUE(label.SetAttributeList("height=\"36\" padding=\"12,0,0,0\" textcolor=\"#FF12161A\""));
  EXPECT_EQ(label.GetFixedHeight(), 36);
  EXPECT_EQ(label.GetPadding().left, 12);
  EXPECT_EQ(label.GetTextColor(), 0xFF12161Au);
  // An unquoted value fails the whole list, and the height set earlier stays 36.
  EXPECT_FALSE(label.SetAttributeList("height=36"));
  EXPECT_EQ(label.GetFixedHeight(), 36);
}

}  // namespace
