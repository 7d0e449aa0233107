/*
 * Checks the skin-attribute parsers by table: each case pairs an input text with the value it must
 * give, or with nullopt where the text must be refused. Each loop wraps its checks in SCOPED_TRACE
 * so a failure names the input that caused it.
 */
#include "gui/platform/attributes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace DuiLib;

// Six hex digits after "#" get an opaque alpha of FF, and eight are kept as written. "0x" or "0X"
// takes up to eight digits, so "0xFF" gives 0x000000FF and nine digits are refused. Any other
// length, a sign, leading space or missing prefix is refused.
TEST(SkinAttributes, ColoursReadAsArgb) {
  const std::vector<std::pair<std::string, std::optional<DWORD>>> cases = {
      {"#3FD1BE", 0xFF3FD1BE},    {"#3fd1be", 0xFF3FD1BE},    {"#803FD1BE", 0x803FD1BE},
      {"0xFFBABABA", 0xFFBABABA}, {"0x000000FF", 0x000000FF}, {"0xFF", 0x000000FF},
      {"0XFF51BCB6", 0xFF51BCB6}, {"#000000", 0xFF000000},    {"#00000000", 0x00000000},
      {"", std::nullopt},         {"#", std::nullopt},        {"#FFF", std::nullopt},
      {"#12345", std::nullopt},   {"#1234567", std::nullopt}, {"#123456789", std::nullopt},
      {"red", std::nullopt},      {"0x", std::nullopt},       {"0x1FFFFFFFF", std::nullopt},
      {"#GG0000", std::nullopt},  {" #FFFFFF", std::nullopt}, {"0x-1", std::nullopt},
      {"FF0000", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseColor(text), expected);
  }
}

TEST(SkinAttributes, NumbersSizesAndPaddings) {
  EXPECT_EQ(ParseInt("36"), 36);
  EXPECT_EQ(ParseInt("-5"), -5);
  EXPECT_EQ(ParseInt("+5"), 5);
  EXPECT_EQ(ParseInt(""), std::nullopt);
  EXPECT_EQ(ParseInt("3px"), std::nullopt);
  // A value beyond the int range is refused, not wrapped.
  EXPECT_EQ(ParseInt("99999999999"), std::nullopt);
  EXPECT_EQ(ParseBool("true"), true);
  EXPECT_EQ(ParseBool("false"), false);
  // Only the words true and false count; "1" is refused.
  EXPECT_EQ(ParseBool("1"), std::nullopt);

  // A size is exactly two integers split by one comma, with spaces allowed around each, as in " 3
  // , 3 ".
  const std::vector<std::pair<std::string, std::optional<SIZE>>> sizes = {
      {"420,320", SIZE{420, 320}}, {" 3 , 3 ", SIZE{3, 3}}, {"0,0", SIZE{0, 0}},
      {"420", std::nullopt},       {"1,2,3", std::nullopt}, {"a,b", std::nullopt},
      {",", std::nullopt},
  };
  for (const auto& [text, expected] : sizes) {
    SCOPED_TRACE(text);
    const auto got = ParseSize(text);
    // Presence is asserted first, so the field checks never read an empty optional.
    ASSERT_EQ(got.has_value(), expected.has_value());
    if (got) {
      EXPECT_EQ(got->cx, expected->cx);
      EXPECT_EQ(got->cy, expected->cy);
    }
  }
  // A rect needs exactly four integers, read as left, top, right, bottom.
  const std::vector<std::pair<std::string, std::optional<RECT>>> rects = {
      {"12,0,0,0", RECT{12, 0, 0, 0}},   {"16, 6, 0, 0", RECT{16, 6, 0, 0}},
      {"-1,-2,3,4", RECT{-1, -2, 3, 4}}, {"1,2,3", std::nullopt},
      {"1,2,3,4,5", std::nullopt},       {"", std::nullopt},
  };
  for (const auto& [text, expected] : rects) {
    SCOPED_TRACE(text);
    const auto got = ParseRect(text);
    ASSERT_EQ(got.has_value(), expected.has_value());
    if (got) {
      EXPECT_EQ(got->left, expected->left);
      EXPECT_EQ(got->top, expected->top);
      EXPECT_EQ(got->right, expected->right);
      EXPECT_EQ(got->bottom, expected->bottom);
    }
  }
}

TEST(SkinAttributes, AttributeLists) {
  using List = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(ParseAttributeList("height=\"36\""), (List{{"height", "36"}}));
  // Inside quotes, spaces and "=" are kept as value text, and pairs come back in source order.
  EXPECT_EQ(ParseAttributeList("  height=\"36\"  padding=\"12,0,0,0\" text=\"a b=c\" "),
            (List{{"height", "36"}, {"padding", "12,0,0,0"}, {"text", "a b=c"}}));
  EXPECT_EQ(ParseAttributeList("text=\"\""), (List{{"text", ""}}));
  EXPECT_EQ(ParseAttributeList(""), List{});
  // Unquoted or unclosed values, an empty name, and pairs with no space between them are refused.
  EXPECT_EQ(ParseAttributeList("height=36"), std::nullopt);
  EXPECT_EQ(ParseAttributeList("height=\"36"), std::nullopt);
  EXPECT_EQ(ParseAttributeList("=\"36\""), std::nullopt);
  EXPECT_EQ(ParseAttributeList("a=\"1\"b=\"2\""), std::nullopt);
}

}  // namespace
