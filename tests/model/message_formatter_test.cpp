// The reference std::regex below trips a known false -Wmaybe-uninitialized inside
// libstdc++'s regex compiler at -O2.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "core/model/message_formatter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using ombrel::MessageCheckingResult;
using ombrel::MessageFormatter;
using Type = MessageCheckingResult::CheckingType;

// One expected token: its kind, its byte offset in the text, its exact source text, and what it
// displays as.
struct ExpectedToken {
  Type type;
  int64_t position;
  std::string token;
  std::string display;
  // Kinds that carry no link, uid or channel keep these defaults, so their getters must return
  // empty strings.
  std::string link = "";
  std::string uid = "";
  std::string channel = "";
};

// A named input text, the tokens ReadFormattedMessage must return in order, and the display string
// of the whole text.
struct MarkupCase {
  const char* name;
  std::string text;
  std::vector<ExpectedToken> tokens;
  std::string display;
};

// The table fixes the markup rules. A "[...]" or "*...*" pair is classified by what follows the
// opener: "http" makes a link, "@" a user, "#" a channel and "!" a command. Otherwise brackets
// stay as written and stars make bold. A '#' followed by six hex digits is a colour token only
// when a blank or the end of the text comes next, and the blank becomes part of the token.
std::vector<MarkupCase> MarkupCases() {
  using R = MessageCheckingResult;
  // Positions are byte offsets. In the UTF-8 case the user token starts at 13 because the first
  // word counts its accented letter as two bytes, the blank as one, and the two CJK characters as
  // three bytes each. Where several tokens could overlap, the leftmost opener wins and scanning
  // resumes after its closer.
  return {
      {"link with title after four bytes",
       "abcd[http://x.io/a?b=1|Home page] more",
       {{R::kCheckingTypeLink, 4, "[http://x.io/a?b=1|Home page]", "Home page",
         "http://x.io/a?b=1"}},
       "abcdHome page more"},
      {"link without title",
       "see [https://x.io]",
       {{R::kCheckingTypeLink, 4, "[https://x.io]", "https://x.io", "https://x.io"}},
       "see https://x.io"},
      {"user mention",
       "hi [@u1|Ann]!",
       {{R::kCheckingTypeUser, 3, "[@u1|Ann]", "@Ann", "", "@u1"}},
       "hi @Ann!"},
      {"channel reference",
       "[#c1|general]",
       {{R::kCheckingTypeChannel, 0, "[#c1|general]", "general", "", "", "#c1"}},
       "general"},
      {"command",
       "do [!call|Call me] now",
       {{R::kCheckingTypeCommand, 3, "[!call|Call me]", "Call me"}},
       "do Call me now"},
      {"bold", "a *big* deal", {{R::kCheckingTypeBold, 2, "*big*", "big"}}, "a big deal"},
      {"mention, channel and command without a second piece show their first piece",
       "[@u1] [#c1] [!cmd]",
       {{R::kCheckingTypeUser, 0, "[@u1]", "@u1", "", "@u1"},
        {R::kCheckingTypeChannel, 6, "[#c1]", "c1", "", "", "#c1"},
        {R::kCheckingTypeCommand, 12, "[!cmd]", "cmd"}},
       "@u1 c1 cmd"},
      {"empty pieces are dropped",
       "[@|u1||Ann|] [http://a||] *|x|*",
       {{R::kCheckingTypeUser, 0, "[@|u1||Ann|]", "@u1", "", "@"},
        {R::kCheckingTypeLink, 13, "[http://a||]", "http://a||", "http://a||"},
        {R::kCheckingTypeBold, 26, "*|x|*", "|x|"}},
       "@u1 http://a|| |x|"},
      {"colour not at the end takes the blank after it",
       "#a1B2c3 x",
       {{R::kCheckingTypeColor, 0, "#a1B2c3 ", "#a1B2c3 "}},
       "#a1B2c3 x"},
      {"colour at the very end",
       "x #a1B2c3",
       {{R::kCheckingTypeColor, 2, "#a1B2c3", "#a1B2c3"}},
       "x #a1B2c3"},
      {"colour before a tab, a newline or a carriage return",
       "#000000\t#ffffff\n#AbCdEf\r",
       {{R::kCheckingTypeColor, 0, "#000000\t", "#000000\t"},
        {R::kCheckingTypeColor, 8, "#ffffff\n", "#ffffff\n"},
        {R::kCheckingTypeColor, 16, "#AbCdEf\r", "#AbCdEf\r"}},
       "#000000\t#ffffff\n#AbCdEf\r"},
      {"no colour: six digits then a letter, letters beyond f, too few digits, a Unicode space",
       "#abcdefx #abcdeg #ABCDEG #abcde #abcdef\xC2\xA0",
       {},
       "#abcdefx #abcdeg #ABCDEG #abcde #abcdef\xC2\xA0"},
      {"other bracket tokens stay as written",
       "[x|y] [ |a] [[a]",
       {{R::kCheckingTypeOther, 0, "[x|y]", "[x|y]"},
        {R::kCheckingTypeOther, 6, "[ |a]", "[ |a]"},
        {R::kCheckingTypeOther, 12, "[[a]", "[[a]"}},
       "[x|y] [ |a] [[a]"},
      {"the second character decides first",
       "*http* *@ann* *#c9|dev* *!go*",
       {{R::kCheckingTypeLink, 0, "*http*", "http", "http"},
        {R::kCheckingTypeUser, 7, "*@ann*", "@ann", "", "@ann"},
        {R::kCheckingTypeChannel, 14, "*#c9|dev*", "dev", "", "", "#c9"},
        {R::kCheckingTypeCommand, 24, "*!go*", "go"}},
       "http @ann dev go"},
      {"a link's IPv6 host is one address; other brackets in a link still end it",
       "[http://[::ffff:7f00:1]/] [https://u@[::1]:8/x|v6] [http://[a-b]/]",
       {{R::kCheckingTypeLink, 0, "[http://[::ffff:7f00:1]/]", "http://[::ffff:7f00:1]/",
         "http://[::ffff:7f00:1]/"},
        {R::kCheckingTypeLink, 26, "[https://u@[::1]:8/x|v6]", "v6", "https://u@[::1]:8/x"},
        {R::kCheckingTypeLink, 51, "[http://[a-b]", "http://[a-b", "http://[a-b"}},
       "http://[::ffff:7f00:1]/ v6 http://[a-b/]"},
      {"empty brackets after a link's \"@\" are no IPv6 host",
       "[http://u@[]/]",
       {{R::kCheckingTypeLink, 0, "[http://u@[]", "http://u@[", "http://u@["}},
       "http://u@[/]"},
      {"unclosed and empty openers form no token", "[] **x [a", {}, "[] **x [a"},
      {"the leftmost opener wins and tokens never overlap",
       "[ab *c* d] *a [b* c]",
       {{R::kCheckingTypeOther, 0, "[ab *c* d]", "[ab *c* d]"},
        {R::kCheckingTypeBold, 11, "*a [b*", "a [b"}},
       "[ab *c* d] a [b c]"},
      {"tokens span lines",
       "*a\nb* [x\ny]",
       {{R::kCheckingTypeBold, 0, "*a\nb*", "a\nb"},
        {R::kCheckingTypeOther, 6, "[x\ny]", "[x\ny]"}},
       "a\nb [x\ny]"},
      {"identical tokens are each replaced",
       "*a* *a* [@u1|Ann][@u1|Ann]",
       {{R::kCheckingTypeBold, 0, "*a*", "a"},
        {R::kCheckingTypeBold, 4, "*a*", "a"},
        {R::kCheckingTypeUser, 8, "[@u1|Ann]", "@Ann", "", "@u1"},
        {R::kCheckingTypeUser, 17, "[@u1|Ann]", "@Ann", "", "@u1"}},
       "a a @Ann@Ann"},
      {"UTF-8 before tokens counts bytes",
       "h\xC3\xA9llo \xE4\xB8\xAD\xE6\x96\x87[@u1|\xE5\xAE\x89] *\xF0\x9F\x98\x80*",
       {{R::kCheckingTypeUser, 13, "[@u1|\xE5\xAE\x89]", "@\xE5\xAE\x89", "", "@u1"},
        {R::kCheckingTypeBold, 23, "*\xF0\x9F\x98\x80*", "\xF0\x9F\x98\x80"}},
       "h\xC3\xA9llo \xE4\xB8\xAD\xE6\x96\x87@\xE5\xAE\x89 \xF0\x9F\x98\x80"},
      {"NUL bytes are ordinary text",
       std::string("[a\0b]\0*c*", 9),
       {{R::kCheckingTypeOther, 0, std::string("[a\0b]", 5), std::string("[a\0b]", 5)},
        {R::kCheckingTypeBold, 6, "*c*", "c"}},
       std::string("[a\0b]\0c", 7)},
      {"empty text", "", {}, ""},
      {"plain text", "nothing to see here", {}, "nothing to see here"},
  };
}

// Every getter of every returned result is checked against the table, and the display string of
// the whole text is checked last.
TEST(MessageFormatter, ReadsEveryKindOfToken) {
  MessageFormatter* formatter = MessageFormatter::SharedFormatter();
  for (const MarkupCase& c : MarkupCases()) {
    // The case name and, below, the token index appear in any failure message.
    SCOPED_TRACE(c.name);
    const auto results = formatter->ReadFormattedMessage(c.text);
    // A count mismatch stops the case before the index loop would read past either vector.
    ASSERT_EQ(results.size(), c.tokens.size());
    for (size_t i = 0; i < results.size(); ++i) {
      SCOPED_TRACE(i);
      const MessageCheckingResult& r = *results[i];
      const ExpectedToken& e = c.tokens[i];
      EXPECT_EQ(r.checking_type(), e.type);
      EXPECT_EQ(r.position(), e.position);
      // Length must equal the byte size of the expected token text, consistent with the byte
      // positions.
      EXPECT_EQ(r.length(), static_cast<int64_t>(e.token.size()));
      EXPECT_EQ(r.formatted_str(), e.token);
      EXPECT_EQ(r.ExtractDisplayString(), e.display);
      EXPECT_EQ(r.GetLink(), e.link);
      EXPECT_EQ(r.GetUid(), e.uid);
      EXPECT_EQ(r.GetChannelId(), e.channel);
    }
    EXPECT_EQ(formatter->ExtractDisplayString(c.text), c.display);
  }
}

// Replacing the first occurrence of a token's text would hit an earlier copy of it: inside an
// earlier token, or in the display form just put in.
TEST(MessageFormatter, ReplacesEachTokenAtItsOwnPosition) {
  const std::pair<std::string, std::string> cases[] = {
      {"[see *b* here] *b*", "[see *b* here] b"},
      {"[http://a|*b*] *b*", "*b* b"},
      {"[@u1|[@u1|Ann]] [@u1|Ann]", "@[@u1] @Ann"},
      {"[x] [x] *[x]* [x]", "[x] [x] [x] [x]"},
  };
  for (const auto& [text, display] : cases) {
    EXPECT_EQ(MessageFormatter::SharedFormatter()->ExtractDisplayString(text), display) << text;
  }
}

// The tokens as a backtracking regex finds them, for texts short enough not to overflow it.
std::vector<std::tuple<int64_t, int64_t, std::string>> RegexTokens(const std::string& text) {
  // The reference tokenizer. ECMAScript alternation tries the bracket form, then the bold form,
  // then the colour form at each start, and sregex_iterator resumes after each match. This gives
  // the leftmost, non-overlapping tokens the formatter must reproduce. Without a multiline flag,
  // "$" matches only at the very end of the text.
  static const std::regex markup(R"(\[[^\]]+\]|\*[^\*]+\*|#[0-9a-fA-F]{6}(\s|$))");
  std::vector<std::tuple<int64_t, int64_t, std::string>> tokens;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), markup);
       it != std::sregex_iterator(); ++it) {
    // Position and length are byte counts, the same units the formatter reports.
    tokens.emplace_back(it->position(), it->length(), it->str());
  }
  return tokens;
}

TEST(MessageFormatter, FindsTheSameTokensAsTheMarkupRegexOnShortTexts) {
  // The fragments mix the markup characters, hex and non-hex letters, every ASCII blank, NUL, and
  // multi-byte or stray high bytes. Together they exercise whether the formatter's idea of a blank
  // after a colour agrees with the regex's "\s".
  const std::vector<std::string> fragments = {
      "[",    "]",        "*",           "#",  "|",      "@",  "!",
      "h",    "x",        "G",           "0",  "abcdef", "12", "A9",
      " ",    "\t",       "\n",          "\v", "\f",     "\r", std::string(1, '\0'),
      "\xA0", "\xC2\xA0", "\xE3\x80\x80"};
  // A fixed seed makes every run produce the same 20000 texts, so a failure can be reproduced.
  std::mt19937 random(20240611);
  std::uniform_int_distribution<size_t> pick(0, fragments.size() - 1);
  // At most 14 fragments per text keeps each text short, and zero fragments also tests the empty
  // text.
  std::uniform_int_distribution<int> count(0, 14);
  MessageFormatter formatter;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (int n = count(random); n > 0; --n) text += fragments[pick(random)];
    std::vector<std::tuple<int64_t, int64_t, std::string>> found;
    for (const auto& r : formatter.ReadFormattedMessage(text)) {
      found.emplace_back(r->position(), r->length(), r->formatted_str());
    }
    // PrintToString shows control and NUL bytes escaped, so the failing text can be copied back
    // into a case.
    ASSERT_EQ(found, RegexTokens(text)) << "text: " << testing::PrintToString(text);
  }
}

// A bracket token of about 30,000 bytes overflowed the stack of the regex: one message from any
// peer could crash every client. These must finish, in linear time.
TEST(MessageFormatter, HandlesMegabytesOfMarkupWithoutCrashing) {
  // 5 MiB per input, far beyond the token size mentioned above.
  constexpr size_t kSize = 5 * 1024 * 1024;
  MessageFormatter* formatter = MessageFormatter::SharedFormatter();

  // A run of any one of these characters contains no complete token: brackets never close, stars
  // enclose nothing, and '#' is followed by no hex digits. The result is empty and the display
  // string is the input unchanged.
  for (char c : {'[', '*', '#', ']', '|'}) {
    const std::string text(kSize, c);
    EXPECT_TRUE(formatter->ReadFormattedMessage(text).empty()) << c;
    EXPECT_EQ(formatter->ExtractDisplayString(text), text) << c;
  }

  // Back-to-back colours with no blank between them: each but the last is followed by '#', so only
  // the final one, at size minus 7, is a token.
  std::string colours;
  while (colours.size() < kSize) colours += "#abcdef";
  auto results = formatter->ReadFormattedMessage(colours);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]->position(), static_cast<int64_t>(colours.size() - 7));
  EXPECT_EQ(results[0]->checking_type(), MessageCheckingResult::kCheckingTypeColor);

  // Each 8-byte unit "#abcdef " is one colour token including its blank, so the count is size / 8
  // and the last token starts at size minus 8. Colours display as themselves, so the display
  // string equals the input.
  std::string spaced;
  while (spaced.size() < kSize) spaced += "#abcdef ";
  results = formatter->ReadFormattedMessage(spaced);
  ASSERT_EQ(results.size(), spaced.size() / 8);
  EXPECT_EQ(results.back()->position(), static_cast<int64_t>(spaced.size() - 8));
  EXPECT_EQ(results.back()->length(), 8);
  EXPECT_EQ(formatter->ExtractDisplayString(spaced), spaced);

  // Each 5-byte unit gives one bold "*b*". Every "[" after it never closes, so it makes no token
  // and does not swallow the next bold. Each bold loses its two stars in the display, hence size
  // minus 2 per result.
  std::string bolds;
  while (bolds.size() < kSize) bolds += "*b* [";
  results = formatter->ReadFormattedMessage(bolds);
  ASSERT_EQ(results.size(), bolds.size() / 5);
  EXPECT_EQ(formatter->ExtractDisplayString(bolds).size(), bolds.size() - 2 * results.size());

  // A 5 MiB display name inside one mention must still be read as a single user token, with the
  // following bold found at offset 1 plus the mention's length.
  const std::string name(kSize, 'n');
  const std::string mention = "[@u1|" + name + "]";
  results = formatter->ReadFormattedMessage("x" + mention + "*y*");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]->checking_type(), MessageCheckingResult::kCheckingTypeUser);
  EXPECT_EQ(results[0]->length(), static_cast<int64_t>(mention.size()));
  EXPECT_EQ(results[0]->ExtractDisplayString(), "@" + name);
  EXPECT_EQ(results[1]->position(), static_cast<int64_t>(1 + mention.size()));

  // An opener that never closes, then a real token after megabytes.
  const std::string open = "[" + std::string(kSize, 'a') + "*q*";
  results = formatter->ReadFormattedMessage(open);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]->formatted_str(), "*q*");

  // The closer of a bold is the next star, so megabytes of '[' between two stars are plain bold
  // text.
  const std::string bold = "*" + std::string(kSize, '[') + "*";
  results = formatter->ReadFormattedMessage(bold);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]->ExtractDisplayString(), std::string(kSize, '['));
}

// However odd the uid or name, UserAtString must build text that reads back as exactly one user
// mention spanning the whole token.
TEST(MessageFormatter, UserAtStringAlwaysReadsBackAsOneMentionOfTheUid) {
  const std::string bracket = "\xEF\xBC\xBD";  // U+FF3D
  const std::string bar = "\xEF\xBD\x9C";      // U+FF5C
  struct Case {
    std::string uid;
    std::string name;
    std::string token;
    std::string display;
  };
  // Per the cases, an empty name falls back to the uid, and ']' or '|' in a name or uid is written
  // as the full-width forms above. Other markup characters and newlines are kept as they are,
  // because inside the token they cannot end it.
  const Case cases[] = {
      {"u1", "Ann", "[@u1|Ann]", "@Ann"},
      {"u1", "", "[@u1|u1]", "@u1"},
      {"u1", "A]nn", "[@u1|A" + bracket + "nn]", "@A" + bracket + "nn"},
      {"u1", "A|nn", "[@u1|A" + bar + "nn]", "@A" + bar + "nn"},
      {"u1", "]|]", "[@u1|" + bracket + bar + bracket + "]", "@" + bracket + bar + bracket},
      {"u1", "|", "[@u1|" + bar + "]", "@" + bar},
      {"u1", "[x *y* #abcdef \n", "[@u1|[x *y* #abcdef \n]", "@[x *y* #abcdef \n"},
      {"u1", "\xE5\xAE\x89\xE5\xA8\x9C", "[@u1|\xE5\xAE\x89\xE5\xA8\x9C]",
       "@\xE5\xAE\x89\xE5\xA8\x9C"},
      {"", "Ann", "[@|Ann]", "@Ann"},
      {"", "", "[@|]", "@"},
      // A malformed uid is kept inside the token rather than ending it early.
      {"u]1|x", "", "[@u" + bracket + "1" + bar + "x|u" + bracket + "1" + bar + "x]",
       "@u" + bracket + "1" + bar + "x"},
  };
  MessageFormatter* formatter = MessageFormatter::SharedFormatter();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid + " / " + c.name);
    const std::string token = MessageFormatter::UserAtString(c.uid, c.name);
    EXPECT_EQ(token, c.token);
    // The uid piece is everything between the opening bracket and the first bar, for example "@u1"
    // for "[@u1|Ann]". It is what GetUid must return.
    const std::string uid_piece = c.token.substr(1, c.token.find('|') - 1);
    // The token is checked at offset 0 and after the 7 bytes of "hello, ", with text following it
    // in both cases.
    for (const std::string& before : {std::string(), std::string("hello, ")}) {
      const auto results = formatter->ReadFormattedMessage(before + token + " see you");
      ASSERT_EQ(results.size(), 1u);
      EXPECT_EQ(results[0]->checking_type(), MessageCheckingResult::kCheckingTypeUser);
      EXPECT_EQ(results[0]->position(), static_cast<int64_t>(before.size()));
      EXPECT_EQ(results[0]->formatted_str(), token);
      EXPECT_EQ(results[0]->GetUid(), uid_piece);
      EXPECT_EQ(results[0]->ExtractDisplayString(), c.display);
    }
    // Only a uid free of ']' and '|' appears unchanged after the "@". Any other uid is written
    // with its substitutes.
    if (c.uid.find_first_of("]|") == std::string::npos) {
      EXPECT_EQ(uid_piece, "@" + c.uid);
    }
  }
}

TEST(MessageFormatter, SharedFormatterIsOneInstanceAcrossThreads) {
  // Purging first makes the eight threads race to create the shared instance rather than find one
  // already made.
  MessageFormatter::PurgeSharedFormatter();
  constexpr int kThreads = 8;
  // Every thread spins until go is set, so all of them call SharedFormatter at nearly the same
  // moment.
  std::atomic<bool> go{false};
  std::vector<MessageFormatter*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      // Each thread writes only its own slot, and the joins below order these writes before the
      // reads.
      seen[i] = MessageFormatter::SharedFormatter();
    });
  }
  go = true;
  for (std::thread& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  for (MessageFormatter* f : seen) EXPECT_EQ(f, seen[0]);

  // Purging while others ask for the instance never hands out a null or torn pointer.
  threads.clear();
  std::atomic<int> null_seen{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < 2000; ++n) {
        // Even-numbered threads keep purging while odd-numbered threads keep fetching, so creation
        // and destruction interleave.
        if (i % 2 == 0) {
          MessageFormatter::PurgeSharedFormatter();
        } else if (MessageFormatter::SharedFormatter() == nullptr) {
          ++null_seen;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // The null count is atomic because four threads may increment it at once.
  EXPECT_EQ(null_seen.load(), 0);
  // After all the purges, asking again must still build a working formatter.
  EXPECT_EQ(MessageFormatter::SharedFormatter()->ExtractDisplayString("*ok*"), "ok");
}

}  // namespace
