#include "gui/platform/markup.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using DuiLib::EscapeMarkup;
using DuiLib::ParsedMarkup;
using DuiLib::ParseMarkup;

struct Link {
  size_t begin;
  size_t end;
  std::string value;
};

struct Colour {
  size_t begin;
  size_t end;
  DWORD colour;
};

struct MarkupCase {
  std::string text;
  std::string plain;
  std::vector<Link> links;
  std::vector<Colour> colours;
};

TEST(Markup, ReadsLinksColoursAndEverythingElseAsWritten) {
  const std::vector<MarkupCase> cases = {
      {"plain text", "plain text", {}, {}},
      {"", "", {}, {}},
      {"{a x=|link|https://a.b/c|}open{/a} it", "open it", {{0, 4, "x=|link|https://a.b/c|"}}, {}},
      {"{a}bare{/a}", "bare", {{0, 4, ""}}, {}},
      {"ann  {c #DDDDDD}09:05{/c}", "ann  09:05", {}, {{5, 10, 0xFFDDDDDD}}},
      {"{c #80102030}half{/c}", "half", {}, {{0, 4, 0x80102030}}},
      {"{c #FF0000}red {a v}link{/a} red{/c}",
       "red link red",
       {{4, 8, "v"}},
       {{0, 12, 0xFFFF0000}}},
      {"{c #FF0000}a{c #00FF00}b{/c}c{/c}", "abc", {}, {{0, 3, 0xFFFF0000}, {1, 2, 0xFF00FF00}}},
      // Not tags: shown as written.
      {"{b}bold{/b}", "{b}bold{/b}", {}, {}},
      {"{c red}x{/c}", "{c red}x{/c}", {}, {}},
      {"{c #12345}x", "{c #12345}x", {}, {}},
      {"closing {/a} alone", "closing {/a} alone", {}, {}},
      {"{/c}", "{/c}", {}, {}},
      {"{a never closed", "{a never closed", {}, {}},
      {"a } b", "a } b", {}, {}},
      // A tag left open runs to the end; a link inside a link is text.
      {"{a v}to the end", "to the end", {{0, 10, "v"}}, {}},
      {"{a v}x{a w}y{/a}", "x{a w}y", {{0, 7, "v"}}, {}},
      // Doubled braces stand for one, in text and in values.
      {"{{a v}}not a link", "{a v}not a link", {}, {}},
      {"{a v}}w}x{/a}", "x", {{0, 1, "v}w"}}, {}},
      {"{a {{v}}}x{/a}", "x", {{0, 1, "{v}"}}, {}},
      // UTF-8 passes through untouched; offsets are bytes.
      {"团队 {a 频道}频道{/a}", "团队 频道", {{7, 13, "频道"}}, {}},
      {"line one\nline two", "line one\nline two", {}, {}},
  };
  for (const MarkupCase& c : cases) {
    SCOPED_TRACE(c.text);
    const ParsedMarkup parsed = ParseMarkup(c.text);
    EXPECT_EQ(parsed.plain, c.plain);
    ASSERT_EQ(parsed.links.size(), c.links.size());
    for (size_t i = 0; i < c.links.size(); ++i) {
      EXPECT_EQ(parsed.links[i].begin, c.links[i].begin);
      EXPECT_EQ(parsed.links[i].end, c.links[i].end);
      EXPECT_EQ(parsed.links[i].value, c.links[i].value);
    }
    ASSERT_EQ(parsed.colours.size(), c.colours.size());
    for (size_t i = 0; i < c.colours.size(); ++i) {
      EXPECT_EQ(parsed.colours[i].begin, c.colours[i].begin);
      EXPECT_EQ(parsed.colours[i].end, c.colours[i].end);
      EXPECT_EQ(parsed.colours[i].colour, c.colours[i].colour);
    }
  }
}

TEST(Markup, EscapedTextIsShownExactlyAndNeverBecomesATag) {
  const std::vector<std::string> hostile = {
      "{a x=|link|http://evil/|}click me{/a}",
      "{c #FF0000}alarm{/c}",
      "}{a v}x{/a}{",
      "{{}}{{{",
      "\\{a v}x",
      "tail {",
      "{/a}{/c}",
      "中文 {c #00FF00}绿{/c}",
      "{u}under{/u}",
  };
  for (const std::string& text : hostile) {
    SCOPED_TRACE(text);
    const ParsedMarkup parsed = ParseMarkup(EscapeMarkup(text));
    EXPECT_EQ(parsed.plain, text);
    EXPECT_TRUE(parsed.links.empty());
    EXPECT_TRUE(parsed.colours.empty());
    EXPECT_TRUE(parsed.underlines.empty());
  }
  // Random texts over the characters that matter.
  std::mt19937 random(20240607);
  const std::string alphabet = "{}acu/# x=|F0\\";
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const int length = static_cast<int>(random() % 24);
    for (int i = 0; i < length; ++i) text.push_back(alphabet[random() % alphabet.size()]);
    const ParsedMarkup parsed = ParseMarkup(EscapeMarkup(text));
    ASSERT_EQ(parsed.plain, text);
    ASSERT_TRUE(parsed.links.empty() && parsed.colours.empty() && parsed.underlines.empty())
        << text;
  }
}

TEST(Markup, UnderlinesRunToTheirEndOrTheTextsEnd) {
  ParsedMarkup parsed = ParseMarkup("a {a v}{u}b{/u}{/a} c {u}d");
  EXPECT_EQ(parsed.plain, "a b c d");
  ASSERT_EQ(parsed.underlines.size(), 2u);
  EXPECT_EQ(parsed.underlines[0].begin, 2u);
  EXPECT_EQ(parsed.underlines[0].end, 3u);
  EXPECT_EQ(parsed.underlines[1].begin, 6u);
  EXPECT_EQ(parsed.underlines[1].end, 7u);
  EXPECT_EQ(ParseMarkup("{/u} x").plain, "{/u} x");
}

TEST(Markup, HiddenControlsAreTakenOutAndEverythingElseStays) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"invoice\u202Efdp.exe", "invoicefdp.exe"},
      {"\u202Eeval", "eval"},
      {"e\u200Bv\u200Ca\u200Dl\u2060\u2064", "eval"},
      {"\uFEFFx\u061Cy\u180Ez", "xyz"},
      {"\u2066a\u2069\u200E\u200F\u202A\u202B\u202C\u202D\u2067\u2068", "a"},
      // Right-to-left text itself, emoji, other marks and broken bytes stay.
      {"עברית العربية 中文 😀\uFE0F naïve \u00AD", "עברית العربية 中文 😀\uFE0F naïve \u00AD"},
      {std::string("a\xE2\x80") + "b\xff", std::string("a\xE2\x80") + "b\xff"},
      // Joiners that join something stay: inside a joined emoji, between Persian letters.
      {"\U0001F469\u200D\U0001F4BB", "\U0001F469\u200D\U0001F4BB"},
      {"\u0645\u06CC\u200C\u062E", "\u0645\u06CC\u200C\u062E"},
      {"\xff\u200D\U0001F4BB\u200D", "\xff\U0001F4BB"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(DuiLib::StripHiddenControls(c.text), c.shown) << c.text;
}

// Every string of up to `max_length` characters of `alphabet`, the empty one first.
std::vector<std::string> AllStrings(const std::string& alphabet, size_t max_length) {
  std::vector<std::string> all = {""};
  for (size_t begin = 0, length = 1; length <= max_length; ++length) {
    const size_t end = all.size();
    for (size_t i = begin; i < end; ++i) {
      for (char c : alphabet) all.push_back(all[i] + c);
    }
    begin = end;
  }
  return all;
}

// How long a value and a text may be together in the exhaustive check below: all pairs of up
// to four characters each, or, where the sanitizers make every parse many times slower, the
// pairs of up to five characters together.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kMaxValueAndText = 5;
#else
constexpr size_t kMaxValueAndText = 8;
#endif

TEST(Markup, EscapedValueAndTextReadBackExactlyAfterEveryTag) {
  // The markup's own characters and one plain letter: every value and every text of up to
  // four of them, around a link and inside a colour. Text that starts with "}" right after a
  // tag is where a doubled brace used to run into the tag's own "}".
  const std::vector<std::string> strings = AllStrings("{}/ac x", 4);
  std::vector<std::string> escaped;
  for (const std::string& s : strings) escaped.push_back(EscapeMarkup(s));
  std::string markup;
  for (size_t v = 0; v < strings.size(); ++v) {
    for (size_t t = 0; t < strings.size(); ++t) {
      if (strings[v].size() + strings[t].size() > kMaxValueAndText) continue;
      markup.assign("{a ").append(escaped[v]).append("}").append(escaped[t]).append("{/a}");
      const ParsedMarkup parsed = ParseMarkup(markup);
      const bool exact = parsed.plain == strings[t] && parsed.colours.empty() &&
                         parsed.links.size() == 1 && parsed.links[0].value == strings[v] &&
                         parsed.links[0].begin == 0 && parsed.links[0].end == strings[t].size();
      ASSERT_TRUE(exact) << "value \"" << strings[v] << "\", text \"" << strings[t] << "\"";
    }
  }
  for (const char* colour : {"#FF0000", "#80102030"}) {
    for (size_t t = 0; t < strings.size(); ++t) {
      const ParsedMarkup parsed =
          ParseMarkup(std::string("{c ") + colour + "}" + escaped[t] + "{/c}");
      const bool exact = parsed.plain == strings[t] && parsed.links.empty() &&
                         parsed.colours.size() == 1 && parsed.colours[0].begin == 0 &&
                         parsed.colours[0].end == strings[t].size();
      ASSERT_TRUE(exact) << colour << ", text \"" << strings[t] << "\"";
    }
  }
}

TEST(Markup, EscapedTextBetweenTagsStaysInsideItsLink) {
  // A name from another person inside a link of our own: it can neither end the link early
  // nor add a tag of its own.
  const std::string name = "x{/a}{c #FF0000}red";
  const std::string value = "user|" + std::string("id}{c #FF0000}") + "|";
  const ParsedMarkup parsed =
      ParseMarkup("{a " + EscapeMarkup(value) + "}" + EscapeMarkup(name) + "{/a} after");
  EXPECT_EQ(parsed.plain, name + " after");
  ASSERT_EQ(parsed.links.size(), 1u);
  EXPECT_EQ(parsed.links[0].value, value);
  EXPECT_EQ(parsed.links[0].begin, 0u);
  EXPECT_EQ(parsed.links[0].end, name.size());
  EXPECT_TRUE(parsed.colours.empty());
}

}  // namespace
