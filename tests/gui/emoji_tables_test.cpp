/*
 * Checks the two emoji lookup tables against fixed counts and sample rows. One table maps a code
 * point to its picture name, and the other maps an exact short name such as ":smile:" to a code
 * point. NamesOf inverts the name table by a full scan, and the expected lists rely on both tables
 * iterating in key order. The counts tie together: 824 pictured codes minus 821 named codes leaves
 * the three unnamed codes listed below. 823 distinct picture names means exactly one picture is
 * shared, and 842 names over 821 codes gives 21 extra names.
 */
#include "gui/main/emoji_tables.h"

#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

using ombrelwnd::EmojiCodeByName;
using ombrelwnd::EmojiImageByCode;

// Every short name of a code point, in key order.
std::vector<std::string> NamesOf(int code) {
  // Names come out sorted because the table iterates by key: 0x1f44d gives ":+1:" before
  // ":thumbsup:", since '+' sorts before 't'.
  std::vector<std::string> names;
  for (const auto& [name, c] : EmojiCodeByName())
    if (c == code) names.push_back(name);
  return names;
}

TEST(EmojiTablesTest, HoldEveryRowOnceWithTheirDistinctCodesAndImages) {
  EXPECT_EQ(EmojiImageByCode().size(), 824u);
  EXPECT_EQ(EmojiCodeByName().size(), 842u);

  std::set<int> named_codes;
  for (const auto& [name, code] : EmojiCodeByName()) {
    named_codes.insert(code);
    // Every named code must have exactly one picture, so looking up a short name never leads to a
    // missing image.
    EXPECT_EQ(EmojiImageByCode().count(code), 1u) << name << " names a code without a picture";
  }
  EXPECT_EQ(named_codes.size(), 821u);

  std::set<std::string> images;
  for (const auto& [code, image] : EmojiImageByCode()) images.insert(image);
  EXPECT_EQ(images.size(), 823u);

  // These are all 824 - 821 = 3 codes that have a picture but no name; the picker test relies on
  // 0x1f68b inserting nothing.
  for (int unnamed : {0x1f320, 0x1f508, 0x1f68b}) {
    EXPECT_EQ(EmojiImageByCode().count(unnamed), 1u);
    EXPECT_TRUE(NamesOf(unnamed).empty()) << std::hex << unnamed;
  }
}

TEST(EmojiTablesTest, CodePointsWithTheirShortNames) {
  struct Case {
    int code;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {0x260e, {":phone:", ":telephone:"}},
      {0x26f5, {":boat:", ":sailboat:"}},
      {0x2709, {":email:", ":envelope:"}},
      {0x270b, {":hand:", ":raised_hand:"}},
      {0x2757, {":exclamation:", ":heavy_exclamation_mark:"}},
      {0x1f3c3, {":runner:", ":running:"}},
      {0x1f41d, {":bee:", ":honeybee:"}},
      {0x1f43e, {":feet:", ":paw_prints:"}},
      {0x1f44a, {":facepunch:", ":punch:"}},
      {0x1f44d, {":+1:", ":thumbsup:"}},
      {0x1f44e, {":-1:", ":thumbsdown:"}},
      {0x1f455, {":shirt:", ":tshirt:"}},
      {0x1f45e, {":mans_shoe:", ":shoe:"}},
      {0x1f4a5, {":boom:", ":collision:"}},
      {0x1f4a9, {":hankey:", ":poop:", ":shit:"}},
      {0x1f4d6, {":book:", ":open_book:"}},
      {0x1f4dd, {":memo:", ":pencil:"}},
      {0x1f606, {":laughing:", ":satisfied:"}},
      {0x1f683, {":railway_car:", ":train:"}},
      {0x1f697, {":car:", ":red_car:"}},
      {0x00a9, {":copyright:"}},
      {0x00ae, {":registered:"}},
      {0x203c, {":bangbang:"}},
      {0x2049, {":interrobang:"}},
      {0x2122, {":tm:"}},
      {0x24c2, {":m:"}},
      {0x263a, {":relaxed:"}},
      {0x2702, {":scissors:"}},
      {0x3030, {":wavy_dash:"}},
      {0x303d, {":part_alternation_mark:"}},
      {0x3297, {":congratulations:"}},
      {0x3299, {":secret:"}},
      {0x1f004, {":mahjong:"}},
      {0x1f0cf, {":black_joker:"}},
      {0x1f17f, {":parking:"}},
      {0x1f303, {":stars:"}},
      {0x1f51f, {":keycap_ten:"}},
      {0x1f600, {":grinning:"}},
      {0x1f603, {":smiley:"}},
      {0x1f604, {":smile:"}},
      {0x1f6c5, {":left_luggage:"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names.front());
    EXPECT_EQ(NamesOf(c.code), c.names);
  }

  // Exactly those twenty code points have more than one name.
  std::set<int> shared;
  // Each name of a shared code reaches the set, which keeps each code once. Twenty shared codes,
  // one of them (0x1f4a9) with three names, account for the 21 extra names: 19 * 1 + 2.
  for (const auto& [name, code] : EmojiCodeByName())
    if (NamesOf(code).size() > 1) shared.insert(code);
  EXPECT_EQ(shared.size(), 20u);
}

TEST(EmojiTablesTest, ImageNamesAreTheLowerCaseHexOfAtLeastFourDigits) {
  // A picture name is "emoji_" plus the lower-case hex padded to four digits, so 0xa9 gives
  // "emoji_00a9"; a longer code keeps all its digits.
  const std::pair<int, const char*> cases[] = {
      {0x1f604, "emoji_1f604"},
      {0x263a, "emoji_263a"},
      {0x00a9, "emoji_00a9"},
      {0x00ae, "emoji_00ae"},
      {0x1f44d, "emoji_1f44d"},
      {0x1f508, "emoji_1f508"},
      // The one row that borrows another's picture.
      {0x1f320, "emoji_1f303"},
      {0x1f303, "emoji_1f303"},
  };
  // at() throws on a code with no picture, which fails the test rather than comparing.
  for (const auto& [code, image] : cases) EXPECT_EQ(EmojiImageByCode().at(code), image);
  EXPECT_EQ(ombrelwnd::EmojiImagePath("emoji_1f604"), "emoji/emoji_1f604.png");
}

TEST(EmojiTablesTest, PicturesComeInAscendingCodePointOrder) {
  const auto& images = EmojiImageByCode();
  std::vector<int> first, last;
  // The first and last three keys show that the picture table is ordered by ascending code point.
  for (auto it = images.begin(); it != std::next(images.begin(), 3); ++it)
    first.push_back(it->first);
  for (auto it = std::prev(images.end(), 3); it != images.end(); ++it) last.push_back(it->first);
  EXPECT_EQ(first, (std::vector<int>{0x00a9, 0x00ae, 0x203c}));
  EXPECT_EQ(last, (std::vector<int>{0x1f6c3, 0x1f6c4, 0x1f6c5}));
}

TEST(EmojiTablesTest, OnlyTheExactShortNameIsAnEmoji) {
  EXPECT_EQ(EmojiCodeByName().at(":smile:"), 0x1f604);
  EXPECT_EQ(EmojiCodeByName().at(":+1:"), 0x1f44d);
  EXPECT_EQ(EmojiCodeByName().at(":thumbsup:"), 0x1f44d);
  // Changed case, inner or outer spaces and missing colons all miss, as do plausible names that
  // the tables simply do not hold.
  for (const char* miss : {":Smile:", ":SMILE:", "smile", ":smile",
                           "smile:", ": smile:", ":smi le:", ":smile :", "::", "",
                           ":one:", ":hash:", ":us:", ":cn:", ":flag-cn:"}) {
    EXPECT_EQ(EmojiCodeByName().count(miss), 0u) << miss;
  }
}

TEST(EmojiTablesTest, BuildingAgainKeepsTheSameContent) {
  const auto images = EmojiImageByCode();
  const auto names = EmojiCodeByName();
  // The builder runs twice in a row, and both tables must still equal the copies taken before it
  // ran.
  ombrelwnd::BuildEmojiTables();
  ombrelwnd::BuildEmojiTables();
  EXPECT_EQ(EmojiImageByCode(), images);
  EXPECT_EQ(EmojiCodeByName(), names);
}

}  // namespace
