// Message texts turned into the layer's markup: tokens become links that name their kind and
// target, everything else is shown exactly as written (never as markup of its own), emoji
// short names become their emoji where they stand without changing any other character, and a
// clicked link opens only what the safe opener allows.

#include "gui/main/message_markup.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "gui/platform/dialogs.h"
#include "gui/platform/markup.h"
#include "gui/platform/shell_open.h"
#include "gui_test_support.h"

namespace {

using ombrelwnd::FormatMessageMarkup;
using ombrelwnd::LinkMarkup;
using ombrelwnd::ParseLinkValue;

struct Link {
  int kind;
  std::string target;
  std::string text;
  bool operator==(const Link&) const = default;
};

// What a text control shows for the markup: its plain text and its links read back through
// the layer's own parser and ParseLinkValue.
struct Shown {
  std::string plain;
  std::vector<Link> links;
};

Shown Show(const std::string& markup) {
  const DuiLib::ParsedMarkup parsed = DuiLib::ParseMarkup(markup);
  Shown shown{parsed.plain, {}};
  for (const auto& link : parsed.links) {
    std::string target;
    const int kind = ParseLinkValue(link.value, &target);
    shown.links.push_back(
        Link{kind, target, parsed.plain.substr(link.begin, link.end - link.begin)});
  }
  return shown;
}

std::ostream& operator<<(std::ostream& out, const Link& link) {
  return out << "{" << link.kind << ", " << link.target << ", " << link.text << "}";
}

TEST(MessageMarkupTest, TokensBecomeLinksOfTheirKindAndEverythingElseReadsAsWritten) {
  struct Case {
    std::string text;
    std::string plain;  // also the display text
    std::vector<Link> links;
  };
  const std::vector<Case> cases = {
      {"see [https://example.com/a?b=1|the page] now",
       "see the page now",
       {{0, "https://example.com/a?b=1", "the page"}}},
      {"[https://example.com]",
       "https://example.com",
       {{0, "https://example.com", "https://example.com"}}},
      {"hi [@u42|安娜], look", "hi @安娜, look", {{1, "@u42", "@安娜"}}},
      {"in [#c7|随便聊聊]", "in #随便聊聊", {{2, "#c7", "#随便聊聊"}}},
      {"[!everyone] meeting", "everyone meeting", {{3, "everyone", "everyone"}}},
      // Bold and colour tokens stay exactly as typed.
      {"*bold* and #FF0000 stay", "*bold* and #FF0000 stay", {}},
      // The same link twice: each occurrence is its own link.
      {"[https://a.example|x] and [https://a.example|x]",
       "x and x",
       {{0, "https://a.example", "x"}, {0, "https://a.example", "x"}}},
      // Markup typed by someone is shown as typed: no link, no colour, no broken tag.
      {"{a x=|link|https://evil.example|}click me{/a} {c #FF0000}red{/c} {/a}}{{",
       "{a x=|link|https://evil.example|}click me{/a} {c #FF0000}red{/c} {/a}}{{",
       {}},
      // A link whose target and text carry braces and bars reads back whole.
      {"[https://x.example/{a}|b}{c]", "b}{c", {{0, "https://x.example/{a}", "b}{c"}}},
      {"[https://x.example/p|q|r]",
       "https://x.example/p|q|r",
       {{0, "https://x.example/p|q|r", "https://x.example/p|q|r"}}},
      // An IPv6 host is one address, its "]" inside the link.
      {"[http://[::ffff:7f00:1]/]",
       "http://[::ffff:7f00:1]/",
       {{0, "http://[::ffff:7f00:1]/", "http://[::ffff:7f00:1]/"}}},
      // Scripts and emoji typed as characters survive.
      {"中文 ελληνικά עברית 😀🎉 naïve", "中文 ελληνικά עברית 😀🎉 naïve", {}},
      {"", "", {}},
  };
  for (const Case& c : cases) {
    std::string display;
    const std::string markup = FormatMessageMarkup(c.text, &display);
    const Shown shown = Show(markup);
    EXPECT_EQ(shown.plain, c.plain) << c.text;
    EXPECT_EQ(display, c.plain) << c.text;
    EXPECT_EQ(shown.links, c.links) << c.text << " -> " << markup;
  }

  // The link markup itself, as the text control receives it.
  EXPECT_EQ(FormatMessageMarkup("[https://example.com]"),
            "{a x=|link|https://example.com|}{u}https://example.com{/u}{/a}");
}

TEST(MessageMarkupTest, LinkMarkupShowsItsTextAsWrittenAndNoLinkWithoutATarget) {
  EXPECT_EQ(Show(LinkMarkup("https://example.com/t", "[@u1|x] *y*")).links,
            (std::vector<Link>{{0, "https://example.com/t", "[@u1|x] *y*"}}));
  const Shown untargeted = Show(LinkMarkup("", "title {a x}"));
  EXPECT_EQ(untargeted.plain, "title {a x}");
  EXPECT_TRUE(untargeted.links.empty());
}

TEST(MessageMarkupTest, AWebLinkShowingOtherTextIsLabelledAndEachKindLooksItsOwnWay) {
  const std::string long_url = "https://e.example/" + std::string(80, 'a');
  struct Case {
    std::string markup;
    std::string shown;
    bool labelled;
  };
  const std::vector<Case> cases = {
      {FormatMessageMarkup("[https://evil.example/steal|https://bank.example/login]"),
       "https://bank.example/login", true},
      {FormatMessageMarkup("[https://bank.example/login]"), "https://bank.example/login", false},
      {FormatMessageMarkup("[https://bank.example/login|https://bank.example/login]"),
       "https://bank.example/login", false},
      {FormatMessageMarkup("[https://evil.example/x|@安娜]"), "@安娜", true},
      {FormatMessageMarkup("[https://evil.example/x|#全体成员]"), "#全体成员", true},
      // A long address gets invisible breaks; it still shows its own target.
      {FormatMessageMarkup("[" + long_url + "]"), "", false},
      // A target with a hidden control does not read as itself.
      {FormatMessageMarkup("[https://e.example/\u202Efdp.exe]"), "https://e.example/fdp.exe", true},
      {LinkMarkup("https://ci.example/142", "v1.4.2"), "v1.4.2", true},
      {LinkMarkup("https://ci.example/142", "https://ci.example/142"), "https://ci.example/142",
       false},
      // An address the program made itself (the file box) opens its file by name, but a name
      // that reads as another address asks.
      {LinkMarkup("https://files.example/a.pdf", "a.pdf", true), "a.pdf", false},
      {LinkMarkup("https://files.example/bank.example.pdf", "bank.example.pdf", true),
       "bank.example.pdf", false},
      {LinkMarkup("https://files.example/a.pdf", "https://files.example/a.pdf", true),
       "https://files.example/a.pdf", false},
      {LinkMarkup("https://files.example/p/q.html", "https://bank.example/login", true),
       "https://bank.example/login", true},
      {LinkMarkup("https://files.example/p/q.html", "见 www.Bank.example", true), "", true},
      {LinkMarkup("https://files.example/p/q.html", "bank.example/login", true),
       "bank.example/login", true},
      {LinkMarkup("https://files.example/p/q.html", "见 HTTPS://bank.example", true),
       "见 HTTPS://bank.example", true},
      // Drawn like an address: slashes, colons and full stops that are other characters, and
      // an address after other words.
      {LinkMarkup("https://files.example/p/q.html", "bank.example\u2215login", true), "", true},
      {LinkMarkup("https://files.example/p/q.html", "https\uFF1A\uFF0F\uFF0Fbank.example", true),
       "", true},
      {LinkMarkup("https://files.example/p/q.html", "bank\u3002example\u2044login", true), "",
       true},
      {LinkMarkup("https://files.example/p/q.html", "登录 bank.example/login", true),
       "登录 bank.example/login", true},
      {LinkMarkup("https://files.example/a.pdf", "季度 报告.pdf", true), "季度 报告.pdf", false},
  };
  for (const Case& c : cases) {
    const DuiLib::ParsedMarkup parsed = DuiLib::ParseMarkup(c.markup);
    ASSERT_EQ(parsed.links.size(), 1u) << c.markup;
    bool labelled = !c.labelled;
    std::string target;
    EXPECT_EQ(ParseLinkValue(parsed.links[0].value, &target, &labelled), ombrelwnd::kLinkWeb);
    EXPECT_EQ(labelled, c.labelled) << c.markup;
    if (!c.shown.empty()) {
      EXPECT_EQ(parsed.plain, c.shown) << c.markup;
    }
    // The tooltip is the whole target, hidden controls written out.
    EXPECT_EQ(ombrelwnd::LinkToolTip(parsed.links[0].value).find('\xE2'), std::string::npos);
    EXPECT_FALSE(ombrelwnd::LinkToolTip(parsed.links[0].value).empty());
  }
  EXPECT_EQ(ombrelwnd::LinkToolTip(
                DuiLib::ParseMarkup(FormatMessageMarkup("[https://e.example/\u202Efdp.exe|x]"))
                    .links[0]
                    .value),
            "https://e.example/%E2%80%AEfdp.exe");
  EXPECT_EQ(ombrelwnd::LinkToolTip("x=|user|u1|"), "");

  // Web links are underlined and keep the link colour; mentions and channels have colours of
  // their own and no underline.
  const DuiLib::ParsedMarkup parsed = DuiLib::ParseMarkup(
      FormatMessageMarkup("[https://e.example|@安娜] [@u1|安娜] [#c1|全体成员]"));
  ASSERT_EQ(parsed.links.size(), 3u);
  auto underlined = [&](const DuiLib::MarkupLink& link) {
    for (const auto& span : parsed.underlines)
      if (span.begin <= link.begin && span.end >= link.end) return true;
    return false;
  };
  auto colour = [&](const DuiLib::MarkupLink& link) -> DWORD {
    for (const auto& c : parsed.colours)
      if (c.begin <= link.begin && c.end >= link.end) return c.colour;
    return 0;
  };
  EXPECT_TRUE(underlined(parsed.links[0]));
  EXPECT_EQ(colour(parsed.links[0]), 0u);
  EXPECT_FALSE(underlined(parsed.links[1]));
  EXPECT_FALSE(underlined(parsed.links[2]));
  EXPECT_NE(colour(parsed.links[1]), 0u);
  EXPECT_NE(colour(parsed.links[2]), 0u);
  EXPECT_NE(colour(parsed.links[1]), colour(parsed.links[2]));
}

TEST(MessageMarkupTest, ParseLinkValueReadsTheKindAndTheWholeTarget) {
  struct Case {
    std::string value;
    int kind;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"x=|link|https://example.com|", 0, "https://example.com"},
      {"x=|user|@u1|", 1, "@u1"},
      {"x=|channel|#c1|", 2, "#c1"},
      {"x=|command|everyone|", 3, "everyone"},
      {"x=|link|https://e.example/a|b|", 0, "https://e.example/a|b"},
      {"x=|labelled|https://e.example/a|", 0, "https://e.example/a"},
      {"x=|link||", 0, ""},
      {"x=|Link|https://example.com|", 6, ""},
      {"x=|mail|m|", 6, ""},
      {"x=|link", 6, ""},
      {"|x=|link|https://example.com|", 6, ""},
      {"", 6, ""},
  };
  for (const Case& c : cases) {
    std::string target = "stale";
    EXPECT_EQ(ParseLinkValue(c.value, &target), c.kind) << c.value;
    EXPECT_EQ(target, c.target) << c.value;
    EXPECT_EQ(ParseLinkValue(c.value, nullptr), c.kind) << c.value;
  }
}

TEST(MessageMarkupTest, AClickedLinkOpensOnlyWebAddressesThroughTheSafeOpener) {
  using namespace std::string_literals;
  std::vector<std::string> opened;
  DuiLib::SetUriLauncher([&](const std::string& uri) {
    opened.push_back(uri);
    return true;
  });
  struct Case {
    std::string value;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"x=|link|https://example.com/a|", true},
      {"x=|link|http://example.com/|", true},
      {"x=|link|javascript:alert(1)|", false},
      {"x=|link|file:///etc/passwd|", false},
      {"x=|link|/etc/passwd|", false},
      {"x=|link|smb://host/share|", false},
      {"x=|link||", false},
      {"x=|user|@u1|", false},
      {"x=|channel|#c1|", false},
      {"x=|command|https://example.com|", false},
      {"garbage", false},
      // Before the NUL stands another address, which a C string would end at.
      {"x=|link|http://bank.example\0@evil.example/|"s, false},
      {"x=|labelled|http://bank.example\0@evil.example/|"s, false},
      {"x=|link|http://bank.example\r\n@evil.example/|", false},
  };
  std::vector<std::string> asked;
  DuiLib::SetMessageBoxHook([&](HWND, const std::string& text, const std::string&, UINT type) {
    asked.push_back(text);
    EXPECT_EQ(type & MB_OKCANCEL, MB_OKCANCEL);
    return IDCANCEL;
  });
  for (const Case& c : cases) {
    opened.clear();
    EXPECT_EQ(ombrelwnd::OpenMessageLink(c.value), c.opens) << c.value;
    EXPECT_EQ(opened.size(), c.opens ? 1u : 0u) << c.value;
  }
  EXPECT_TRUE(asked.empty());
  // A labelled link asks, showing its whole target, and opens only on OK; one the opener
  // would refuse is not asked about.
  EXPECT_FALSE(ombrelwnd::OpenMessageLink("x=|labelled|https://evil.example/steal|"));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].find("https://evil.example/steal"), std::string::npos);
  EXPECT_TRUE(opened.empty());
  DuiLib::SetMessageBoxHook(
      [&](HWND, const std::string&, const std::string&, UINT) { return IDOK; });
  EXPECT_TRUE(ombrelwnd::OpenMessageLink("x=|labelled|https://evil.example/steal|"));
  EXPECT_EQ(opened, std::vector<std::string>{"https://evil.example/steal"});
  asked.clear();
  EXPECT_FALSE(ombrelwnd::OpenMessageLink("x=|labelled|javascript:alert(1)|"));
  EXPECT_TRUE(asked.empty());
  DuiLib::SetMessageBoxHook(nullptr);
  DuiLib::SetUriLauncher(nullptr);

  // The value of the link that was clicked, not the first one of its text.
  const DuiLib::ParsedMarkup parsed =
      DuiLib::ParseMarkup(FormatMessageMarkup("[https://one.example|1] [https://two.example|2]"));
  ASSERT_EQ(parsed.links.size(), 2u);
  std::string target;
  ParseLinkValue(parsed.links[1].value, &target);
  EXPECT_EQ(target, "https://two.example");
}

TEST(MessageMarkupTest, AnAddressThatReadsAsAnotherHostAsksAndShowsTheHostItReaches) {
  struct Case {
    std::string target;  // written as a link that shows itself
    std::string host;    // reached, in ASCII; "" where a browser refuses the address
    bool asks;
  };
  const std::vector<Case> cases = {
      {"https://bank.example@evil.example/login", "evil.example", true},
      {"https://user:pw@evil.example:8443/", "evil.example", true},
      {"https://b\u0430nk.example/login", "xn--bnk-6cd.example", true},  // a Cyrillic a
      {"https://bank.example\u2215login.evil.example/", "bank.xn--examplelogin-ni5g.evil.example",
       true},  // a division slash
      {"https://ba%6Ek.example/", "bank.example", true},
      // As a browser reads it: the backslash, "?" and "#" end the host, but a reader (and
      // GLib) takes what follows the "@" for it.
      {"https://evil.example\\@bank.example/", "evil.example", true},
      {"https://evil.example?@bank.example", "evil.example", true},
      {"https://evil.example#@bank.example", "evil.example", true},
      // Look-alikes of what ends a host, full-width, small or percent-encoded: they map to it
      // only after the host was cut from the address, so a browser refuses the address rather
      // than reach the site they read as.
      {"https://bank.example\uFF0Flogin.evil.example/", "", true},  // "／"
      {"https://bank.example%2Flogin.evil.example/", "", true},
      {"https://bank.example\uFF3Clogin.evil.example/", "", true},  // "＼"
      {"https://bank.example%5clogin.evil.example/", "", true},
      {"https://bank.example\uFF20evil.example/", "", true},  // "＠"
      {"https://bank.example\uFE6Bevil.example/", "", true},  // "﹫"
      {"https://bank.example%40evil.example/", "", true},
      {"https://bank.example\uFF1A443.evil.example/", "", true},  // "："
      {"https://bank.example\uFE55443.evil.example/", "", true},  // "﹕"
      {"https://bank.example%3A443.evil.example/", "", true},
      {"https://bank.example\uFF1F.evil.example/", "", true},  // "？"
      {"https://bank.example%3F.evil.example/", "", true},
      {"https://bank.example\uFF03.evil.example/", "", true},  // "＃"
      {"https://bank.example%23.evil.example/", "", true},
      {"https://bank.example\uFF05.evil.example/", "", true},  // "％"
      // Look-alikes of a dot or a letter map to it, and the address reaches that host.
      {"https://bank\uFF0Eexample/", "bank.example", true},  // "．"
      {"https://bank\u3002example/", "bank.example", true},  // "。"
      {"https://bank%2Eexample/", "bank.example", true},
      {"https://\uFF42\uFF41\uFF4E\uFF4B.example/", "bank.example", true},  // "ｂａｎｋ"
      // Names outside ASCII reach their "xn--" form as browsers make it: "ß" stays itself.
      {"https://fa\u00DF.example/", "xn--fa-hia.example", true},
      // So does the capital "ẞ", which browsers map to "ß": not to "ss", which would read as
      // another site than the one reached.
      {"https://stra\u1E9Ee.example/", "xn--strae-oqa.example", true},
      {"https://STRA%E1%BA%9EE.example/", "xn--strae-oqa.example", true},
      {"https://\U0001F600.example/", "xn--e28h.example", true},
      {"https://BANK.example/login", "bank.example", false},
      {"https://xn--bnk-6cd.example/", "xn--bnk-6cd.example", false},
      {"https://XN--BNK-6CD.example/", "xn--bnk-6cd.example", false},
      {"https://xn--zz.example/", "", false},  // no name an "xn--" label can stand for
      {"https://a_b.example/", "a_b.example", false},
      // A host that is a number reaches the IPv4 address a browser makes of it.
      {"http://0x7f.1/admin", "127.0.0.1", true},
      {"http://2130706433/admin", "127.0.0.1", true},
      {"http://0177.0.0.01:8080/", "127.0.0.1", true},
      {"http://10.1.0X2/", "10.1.0.2", true},
      {"http://\uFF10x7f.1/", "127.0.0.1", true},  // a full-width "0"
      {"http://127.0.0.1/admin", "127.0.0.1", false},
      // A host ending in a number that is no address: a browser refuses it.
      {"http://1.2.3.4.5/", "", false},
      {"http://4294967296/", "", false},
      {"http://v1.2/", "", false},
      {"http://08.1/", "", false},
      // An address in brackets is a number too, whatever its form: few read
      // "[::ffff:127.0.0.1]" or "[::ffff:7f00:1]" as 127.0.0.1, which a browser reaches.
      {"http://[::ffff:7f00:1]/", "[::ffff:7f00:1]", true},
      {"http://[::ffff:127.0.0.1]/admin", "[::ffff:7f00:1]", true},
      {"http://[0:0:0:0:0:ffff:127.0.0.1]/", "[::ffff:7f00:1]", true},
      {"http://[::FFFF:127.0.0.1]/", "[::ffff:7f00:1]", true},
      {"http://[::FFFF:7F00:1]/", "[::ffff:7f00:1]", true},
      {"http://[::127.0.0.1]/", "[::7f00:1]", true},
      {"http://[64:ff9b::7f00:1]/", "[64:ff9b::7f00:1]", true},
      {"http://[64:FF9B::127.0.0.1]/", "[64:ff9b::7f00:1]", true},
      {"http://[2001:db8::1]/", "[2001:db8::1]", true},
      {"http://[::1]:8080/x", "[::1]", true},
      {"http://[::1]/", "[::1]", true},
      {"http://[0:0:0:0:0:0:0:1]/", "[::1]", true},
      {"https://bank.example@[::1]/", "[::1]", true},
      {"http://[1:0:0:2:0:0:0:3]/", "[1:0:0:2::3]", true},
      {"https://bank.example:000443/", "bank.example", false},  // a port of leading zeros
      {"https://bank.example/a@b?next=@evil", "bank.example", false},
  };
  guitest::LinkOpenings desktop(IDOK);
  const std::vector<std::string>& opened = desktop.opened;
  const std::vector<std::string>& asked = desktop.asked;
  for (const Case& c : cases) {
    const std::optional<DuiLib::WebHost> host = DuiLib::HostReached(c.target);
    ASSERT_TRUE(host.has_value()) << c.target;
    EXPECT_EQ(host->ascii, c.host) << c.target;
    EXPECT_EQ(host->refused, c.host.empty()) << c.target;
    EXPECT_EQ(host->Disguised(), c.asks) << c.target;
    // Where it leads: the host it reaches, or, where a browser refuses it, no host at all
    // (only the address as written).
    const std::string reached =
        c.host.empty() ? "浏览器不接受这个地址，它不通向任何网站。" : "网站：" + c.host;

    const DuiLib::ParsedMarkup parsed = DuiLib::ParseMarkup(LinkMarkup(c.target, c.target));
    ASSERT_EQ(parsed.links.size(), 1u) << c.target;
    bool labelled = true;
    ParseLinkValue(parsed.links[0].value, nullptr, &labelled);
    EXPECT_FALSE(labelled) << c.target;
    // The tool tip and the question show the host it reaches beside the whole target.
    const std::string tip = ombrelwnd::LinkToolTip(parsed.links[0].value);
    EXPECT_EQ(tip, c.asks ? c.target + "\n" + reached : c.target);
    desktop.Clear();
    EXPECT_TRUE(ombrelwnd::OpenMessageLink(parsed.links[0].value)) << c.target;
    EXPECT_EQ(opened, std::vector<std::string>{c.target});
    ASSERT_EQ(asked.size(), c.asks ? 1u : 0u) << c.target;
    if (c.asks) {
      EXPECT_NE(asked[0].find(reached + "\n"), std::string::npos) << asked[0];
      EXPECT_NE(asked[0].find("地址：" + c.target + "\n"), std::string::npos) << asked[0];
      if (c.host.empty()) {
        EXPECT_EQ(asked[0].find("网站："), std::string::npos) << asked[0];
      }
    }
  }
  // A link that shows other text and also hides its host gives both reasons.
  desktop.Clear();
  EXPECT_TRUE(ombrelwnd::OpenMessageLink("x=|labelled|https://bank.example@evil.example/|"));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].find("显示的文字"), std::string::npos);
  EXPECT_NE(asked[0].find("“@”"), std::string::npos);
  for (const char* none : {"javascript:alert(1)", "https://", "/etc/passwd", "x=|user|@u1|"})
    EXPECT_FALSE(DuiLib::HostReached(none).has_value()) << none;
  // Spaces that end an address are dropped by a browser, as they are here.
  for (const auto& [spaced, reached] : std::vector<std::pair<std::string, std::string>>{
           {"https://bank.example ", "bank.example"}, {"http://256  ", "0.0.1.0"}}) {
    const std::optional<DuiLib::WebHost> host = DuiLib::HostReached(spaced);
    ASSERT_TRUE(host.has_value()) << spaced;
    EXPECT_FALSE(host->refused) << spaced;
    EXPECT_EQ(host->ascii, reached) << spaced;
  }
  // A joiner where no script needs one: a browser refuses the address; the question says so
  // and shows the address with the joiner revealed.
  const std::optional<DuiLib::WebHost> joined = DuiLib::HostReached("https://ba\u200Dnk.example/");
  ASSERT_TRUE(joined.has_value());
  EXPECT_TRUE(joined->refused);
  desktop.Clear();
  EXPECT_TRUE(ombrelwnd::OpenMessageLink("x=|link|https://ba\u200Dnk.example/|"));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].find("浏览器不接受这个地址"), std::string::npos) << asked[0];
  EXPECT_EQ(asked[0].find("网站："), std::string::npos) << asked[0];
  // Refused by a browser as well, and by the opener before it asks: a NUL, bytes that are no
  // UTF-8, a bracketed host that is no IPv6 address, a port that is no number or too large.
  for (const char* refused :
       {"https://bank.example%00.evil/", "https://%FF.example/", "http://[::1/",
        "http://[bank.example]/", "https://bank.example:443.evil.example/",
        "https://bank.example:65536/"}) {
    const std::optional<DuiLib::WebHost> host = DuiLib::HostReached(refused);
    ASSERT_TRUE(host.has_value()) << refused;
    EXPECT_TRUE(host->refused) << refused;
    EXPECT_EQ(host->ascii, "") << refused;
    desktop.Clear();
    EXPECT_FALSE(ombrelwnd::OpenMessageLink("x=|link|" + std::string(refused) + "|")) << refused;
    EXPECT_TRUE(asked.empty()) << refused;
    EXPECT_TRUE(opened.empty()) << refused;
  }
}

TEST(MessageMarkupTest, EmojiShowWhereTheyStandAndEveryOtherCharacterStays) {
  // Each emoji is its character asked for in colour presentation (U+FE0F).
  const std::string smile = "\U0001F604\uFE0F";
  const std::string heart = "\u2764\uFE0F";
  const std::string check = "\u2705\uFE0F";
  const std::string thumbs = "\U0001F44D\uFE0F";
  struct Case {
    std::string text;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"a :smile: b", "a " + smile + " b"},
      {"emoji test :smile: :thumbsup: :tada: done",
       "emoji test " + smile + " " + thumbs + " \U0001F389\uFE0F done"},
      {"收到：「:white_check_mark::heart:」 :+1: 我这就看。",
       "收到：「" + check + heart + "」 " + thumbs + " 我这就看。"},
      {":+1:", thumbs},
      // Upper case is no short name.
      {":Smile: stays", ":Smile: stays"},
      // Nothing that is not an emoji changes: times, unknown names, lone colons.
      {"at 10:30:00 sharp", "at 10:30:00 sharp"},
      {"an :unknown_name: here", "an :unknown_name: here"},
      {"a:zz9q:smile:", "a:zz9q" + smile},
      {"::: :: :", "::: :: :"},
      {"中文 :smile: ελληνικά 😀", "中文 " + smile + " ελληνικά 😀"},
      // Link texts and targets are never touched.
      {"[https://e.example/:smile:/x|:heart:] :smile:", ":heart: " + smile},
      {"[@u1|:smile:] [#c1|:heart:]", "@:smile: #:heart:"},
  };
  for (const Case& c : cases) {
    std::string display;
    const std::string markup = ombrelwnd::FormatTextWithEmoji(c.text, &display);
    EXPECT_EQ(display, c.shown) << c.text;
    EXPECT_EQ(DuiLib::ParseMarkup(markup).plain, c.shown) << c.text;
  }
  std::string target;
  const auto parsed = DuiLib::ParseMarkup(
      ombrelwnd::FormatTextWithEmoji("[https://e.example/:smile:/x|t] :smile:"));
  ASSERT_EQ(parsed.links.size(), 1u);
  ParseLinkValue(parsed.links[0].value, &target);
  EXPECT_EQ(target, "https://e.example/:smile:/x");

  // A line of emoji alone may break between two of them, never inside one.
  std::string hearts = "x";
  for (int i = 0; i < 100; ++i) hearts += ":heart:";
  std::string display;
  ombrelwnd::FormatTextWithEmoji(hearts, &display);
  EXPECT_NE(display.find("\u200B"), std::string::npos);
  EXPECT_EQ(display.find("\u200B\uFE0F"), std::string::npos);
  for (size_t at; (at = display.find("\u200B")) != std::string::npos;) display.erase(at, 3);
  std::string all = "x";
  for (int i = 0; i < 100; ++i) all += heart;
  EXPECT_EQ(display, all);
}

TEST(MessageMarkupTest, HugeTextsAreCutAtACharacterAndStillRead) {
  // 1 MB of a three-byte character, then the same as one endless token and as short names.
  const std::vector<std::string> texts = {
      [] {
        std::string s;
        while (s.size() < (1 << 20)) s += "中";
        return s;
      }(),
      "[https://e.example/" + std::string(1 << 20, 'a') + "]",
      [] {
        std::string s;
        while (s.size() < (1 << 20)) s += ":smile:";
        return s;
      }(),
      std::string(1 << 20, '{'),
  };
  for (const std::string& text : texts) {
    std::string display;
    const std::string markup = FormatMessageMarkup(text, &display);
    EXPECT_LE(display.size(), ombrelwnd::kMaxShownTextBytes * 11 / 10);
    // Long runs get invisible break opportunities; apart from them the text is kept.
    std::string plain = DuiLib::ParseMarkup(markup).plain;
    for (size_t at; (at = plain.find("\u200B")) != std::string::npos;) plain.erase(at, 3);
    EXPECT_EQ(plain.substr(plain.size() - 3), "…");
    // At most 10,000 characters and the "…", however few bytes they take.
    EXPECT_LE(g_utf8_strlen(plain.data(), static_cast<gssize>(plain.size())),
              static_cast<glong>(ombrelwnd::kMaxShownTextCharacters + 1));
    // Whole characters only: the cut text is a prefix of the text.
    EXPECT_EQ(text.compare(0, plain.size() - 3, plain, 0, plain.size() - 3), 0);
    std::string with_emoji;
    ombrelwnd::FormatTextWithEmoji(text, &with_emoji);
    EXPECT_LE(with_emoji.size(), ombrelwnd::kMaxShownTextBytes * 11 / 10);
  }
  // A long word may break after every 48 characters; words of normal length stay as they are.
  std::string display;
  FormatMessageMarkup(std::string(100, 'a') + " " + std::string(48, 'b'), &display);
  const std::string zwsp = "\u200B";
  EXPECT_EQ(display, std::string(48, 'a') + zwsp + std::string(48, 'a') + zwsp + "aaaa " +
                         std::string(48, 'b'));
}

}  // namespace
