// What the windows show of texts from the network. The helper by a table; then the windows,
// against the real core signed in as ann to the demo team on the project's peers, the texts
// coming in the fake Web API service's answers:
//  - texts of 200 KB, each one word without a space, in every place a window lays out a name,
//    a title, an extension or people's words (the main window's message view, list and title,
//    the open-IM, join-channel, file list and file details windows): each shows, capped to what
//    fits its place and breakable, and the windows stay responsive (every step waits on the UI
//    thread, which a long layout would hold for most of a minute);
//  - names with bidi controls and zero-width characters in the member, join-channel and file
//    windows: shown without them.

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/session/service_manager.h"
#include "gui/dialogs/file_details_wnd.h"
#include "gui/platform/container.h"
#include "gui/platform/label.h"
#include "gui/platform/list.h"
#include "gui/platform/markup.h"
#include "gui/platform/message_loop.h"
#include "gui/shell/shown_text.h"
#include "main_window_fixture.h"

namespace {

using guitest::Driver;
using namespace maintest;
using ombrelwnd::ShownField;

constexpr char kLongChannel[] = "7e4d0000000000000000c0aa";   // ann is a member
constexpr char kOtherChannel[] = "7e4d0000000000000000c0ab";  // ann may join it
constexpr char kLongUid[] = "7e4d0000000000000000a0aa";
constexpr char kImLong[] = "7e4d0000000000000000d0aa";
constexpr char kFileId[] = "7e4d000000000000000f00aa";
constexpr char kService[] = "7e4d0000000000000000s001";
constexpr size_t kLong = 200 * 1024;

// One word of 200 KB that starts with `tag`: CJK characters, so a cut inside a character
// would show; `ascii` for what is ASCII by nature (a user name, an extension).
std::string Word(const std::string& tag, bool ascii = false) {
  std::string word = tag;
  while (word.size() < kLong) word += ascii ? "x" : "長";
  return word;
}

// Each field, the tag its text starts with (as the window shows it) and the most the control
// that shows it may hold: the field's cap, with room for the invisible breaks and for the
// words around the field.
struct Field {
  const char* what;
  std::string tag;
  std::string text;
  size_t bound;
};

size_t Bound(ShownField field, int fields = 1) {
  return fields * (ombrelwnd::ShownCap(field) * 11 / 10 + 8) + 64;
}

const std::vector<Field>& Fields() {
  static const std::vector<Field> fields = {
      {"member's display name", "M01", Word("M01"), Bound(ShownField::kName, 2)},
      {"member's user name", "m02x", Word("m02", true), Bound(ShownField::kName, 2)},
      {"channel's name", "C03", Word("C03"), Bound(ShownField::kName)},
      {"joinable channel's name", "C04", Word("C04"), Bound(ShownField::kName)},
      {"file message's file name", "F05", Word("F05"), Bound(ShownField::kName)},
      {"file message's extension", "E06X", Word("e06", true), Bound(ShownField::kExtension)},
      {"commented file's title", "T07", Word("T07"), Bound(ShownField::kTitle)},
      {"comment message", "W08", Word("W08"), Bound(ShownField::kText)},
      {"mail's subject", "S09", Word("S09"), Bound(ShownField::kTitle, 2)},
      {"mail's sender", "S10", Word("S10"), Bound(ShownField::kTitle, 2)},
      {"attachment's pretext", "A11", Word("A11"), Bound(ShownField::kLine)},
      {"attachment's title", "A12", Word("A12"), Bound(ShownField::kTitle)},
      {"attachment's author", "A13", Word("A13"), Bound(ShownField::kName)},
      {"attachment's text", "A14", Word("A14"), Bound(ShownField::kText)},
      {"attachment field's title", "A15", Word("A15"), Bound(ShownField::kTitle)},
      {"attachment field's value", "A16", Word("A16"), Bound(ShownField::kLine)},
      {"link card's summary", "L17", Word("L17"), Bound(ShownField::kLine)},
      {"shared file's title", "V18", Word("V18"), Bound(ShownField::kTitle)},
      {"shared file's extension", "E19X", Word("e19", true), Bound(ShownField::kExtension)},
      {"file comment", "K20", Word("K20"), Bound(ShownField::kText)},
      {"message text", "B21", Word("B21"), Bound(ShownField::kText)},
  };
  return fields;
}

const Field& F(const std::string& tag) {
  for (const Field& field : Fields())
    if (field.tag == tag) return field;
  ADD_FAILURE() << "no field " << tag;
  return Fields().front();
}

std::string Repeat(const std::string& piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

nlohmann::json Msg(const std::string& id, const std::string& uid, int sender_type, int content_type,
                   nlohmann::json body, int ago) {
  return {{"_id", id},
          {"from", {{"uid", uid}, {"type", sender_type}}},
          {"to", {{"id", kLongChannel}, {"type", 1}}},
          {"type", content_type},
          {"client", 14},
          {"body", std::move(body)},
          {"created_at", static_cast<int64_t>(std::time(nullptr)) - ago}};
}

// The text a control shows, as plain text.
std::string PlainOf(DuiLib::CControlUI* control) {
  auto* label = dynamic_cast<DuiLib::CLabelUI*>(control);
  if (label != nullptr && label->IsShowHtml()) return DuiLib::ParseMarkup(control->GetText()).plain;
  return control->GetText();
}

// The most characters in a row without a place the layout may break the line: a space, a line
// break, an invisible break (U+200B) or a CJK ideograph, after which a line may break anyway.
size_t LongestRun(const std::string& text) {
  size_t longest = 0, run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) == 0x80) continue;
    const bool ideograph = (c & 0xF0) == 0xE0 && i + 2 < text.size() && [&] {
      const char32_t code = ((c & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F);
      return code >= 0x4E00 && code <= 0x9FFF;
    }();
    if (c == ' ' || c == '\n' || text.compare(i, 3, "\u200B") == 0 || ideograph) {
      run = 0;
      continue;
    }
    longest = std::max(longest, ++run);
  }
  return longest;
}

void Walk(DuiLib::CControlUI* control, const std::function<void(DuiLib::CControlUI*)>& visit) {
  if (control == nullptr) return;
  visit(control);
  if (auto* container = dynamic_cast<DuiLib::CContainerUI*>(control)) {
    for (int i = 0; i < container->GetCount(); ++i) Walk(container->GetItemAt(i), visit);
  }
}

// UI thread: every control under `root` that shows one of the fields `tags` holds at most that
// field's bound, breakable throughout; each field is shown somewhere there. The tool tip
// counts as shown text too.
void ExpectCapped(DuiLib::CControlUI* root, const std::vector<std::string>& tags,
                  const std::string& where) {
  ASSERT_NE(root, nullptr) << where;
  for (const std::string& tag : tags) {
    const Field& field = F(tag);
    int shown = 0;
    Walk(root, [&](DuiLib::CControlUI* control) {
      for (const std::string& text : {PlainOf(control), control->GetToolTip()}) {
        if (text.find(field.tag) == std::string::npos) continue;
        ++shown;
        EXPECT_LE(text.size(), field.bound) << field.what << " in " << where;
        EXPECT_LE(LongestRun(text), 64u) << field.what << " in " << where;
        EXPECT_EQ(text.find("\u202E"), std::string::npos) << field.what << " in " << where;
      }
    });
    EXPECT_GT(shown, 0) << field.what << " is not shown in " << where;
  }
}

DuiLib::CControlUI* RootOf(HWND window) {
  DuiLib::CPaintManagerUI* manager = DuiLib::testhooks::PaintManagerOf(window);
  return manager != nullptr ? manager->GetRoot() : nullptr;
}

// A text, where it is shown, and what shows of it.
struct ShownCase {
  const char* what;
  std::string text;
  ShownField field;
  std::string shown;
};

void ExpectShown(const std::vector<ShownCase>& cases) {
  for (const ShownCase& c : cases) {
    EXPECT_EQ(ombrelwnd::ShownText(c.text, c.field), c.shown) << c.what;
  }
}

TEST(ShownTextTest, CapsEachFieldOnACharacterAndBreaksLongRuns) {
  ExpectShown({
      {"short name", "鲍勃", ShownField::kName, "鲍勃"},
      {"hidden controls out of a name", "invoice\u202Efdp\u200B.exe\u2066", ShownField::kName,
       "invoicefdp.exe"},
      {"hidden controls kept in people's words", "a\u200Fb", ShownField::kText, "a\u200Fb"},
      {"and in a line of them", "a\u200Fb", ShownField::kLine, "a\u200Fb"},
      {"extension cut", "abcdefghijklmnopqrst", ShownField::kExtension, "abcdefghijklmnop…"},
      // 254 bytes, then a character of three that would end past the cap.
      {"name cut before a character", Repeat("a ", 127) + "長長", ShownField::kName,
       Repeat("a ", 127) + "…"},
      // Hidden controls take no room of the cap.
      {"controls before the cut", std::string(10, ' ') + "\u202E" + std::string(250, ' '),
       ShownField::kName, std::string(256, ' ') + "…"},
      {"a long run of a name", std::string(100, 'x'), ShownField::kName,
       std::string(48, 'x') + "\u200B" + std::string(48, 'x') + "\u200B" + std::string(4, 'x')},
      {"no break needed between ideographs", Repeat("長", 100), ShownField::kName,
       Repeat("長", 85) + "…"},
      {"a long run after ideographs", "長" + std::string(60, 'x'), ShownField::kName,
       "長" + std::string(48, 'x') + "\u200B" + std::string(12, 'x')},
      // People's words are cut at 10,000 characters, however few bytes these take.
      {"a text of 10,001 ASCII characters", Repeat("a ", 5000) + "b", ShownField::kText,
       Repeat("a ", 5000) + "…"},
      {"an emoji's joiner stays with it", std::string(47, 'x') + "\U0001F469\u200D\U0001F4BB",
       ShownField::kText, std::string(47, 'x') + "\U0001F469\u200D\U0001F4BB"},
  });
  // Every field's cap, and the helper's breaks, hold for a word of 200 KB.
  for (ShownField field : {ShownField::kExtension, ShownField::kName, ShownField::kTitle,
                           ShownField::kLine, ShownField::kText}) {
    const std::string shown = ombrelwnd::ShownText(Word("w"), field);
    EXPECT_LE(shown.size(), Bound(field)) << static_cast<int>(field);
    EXPECT_LE(LongestRun(shown), 64u) << static_cast<int>(field);
    EXPECT_EQ(shown.substr(shown.size() - 3), "…");
  }
}

// The flags of `countries` ("US", "GB"), each a pair of regional indicators.
std::string Flags(const std::vector<std::string>& countries) {
  std::string flags;
  for (const std::string& country : countries) {
    for (char letter : country) {
      const char32_t code = 0x1F1E6 + (letter - 'A');
      flags += {'\xF0', static_cast<char>(0x9F), static_cast<char>(0x80 | ((code >> 6) & 0x3F)),
                static_cast<char>(0x80 | (code & 0x3F))};
    }
  }
  return flags;
}

TEST(ShownTextTest, CutsAndBreaksOnlyBetweenCharactersAsTheReaderSeesThem) {
  std::vector<std::string> us_gb;
  for (int i = 0; i < 15; ++i) us_gb.insert(us_gb.end(), {"US", "GB"});
  const std::vector<std::string> first(us_gb.begin(), us_gb.begin() + 24);
  const std::vector<std::string> rest(us_gb.begin() + 24, us_gb.end());
  const std::string ki = "\u0915\u093F";  // a Devanagari letter and its vowel sign
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";
  const int text_pairs = static_cast<int>(ombrelwnd::kMaxShownTextCharacters - 2) / 2;
  ExpectShown({
      {"a break between flags, never inside one", "x" + Flags(us_gb), ShownField::kName,
       "x" + Flags(first) + "\u200B" + Flags(rest)},
      {"a break after a vowel sign, not before it", "x" + Repeat(ki, 40), ShownField::kName,
       "x" + Repeat(ki, 24) + "\u200B" + Repeat(ki, 16)},
      // 255 bytes, then an e whose accent would end past the cap.
      {"a name cut before a letter with its accent", Repeat("a ", 127) + "ae\u0301",
       ShownField::kName, Repeat("a ", 127) + "a…"},
      {"an extension cut before a letter with its accent",
       "abcdefghijklmno" + std::string("e\u0301"), ShownField::kExtension, "abcdefghijklmno…"},
      // The family's first joiner is the text's 10,001st character.
      {"a text cut before a joined emoji", Repeat("a ", text_pairs) + "a" + family + "z",
       ShownField::kText, Repeat("a ", text_pairs) + "a…"},
      {"a joined emoji in a name", "\U0001F469\u200D\U0001F4BB", ShownField::kName,
       "\U0001F469\u200D\U0001F4BB"},
      {"a family in a title", "x" + family + "y", ShownField::kTitle, "x" + family + "y"},
      {"a non-joiner between Persian letters", "\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645",
       ShownField::kName, "\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645"},
      {"a joiner that makes a half form", "\u0915\u094D\u200D\u0937", ShownField::kName,
       "\u0915\u094D\u200D\u0937"},
      {"joiners between Latin letters join nothing", "ad\u200Dm\u200Cin", ShownField::kName,
       "admin"},
      {"nor at the ends or beside a space", "\u200Dx\u200C y\u200D", ShownField::kName, "x y"},
      {"nor after a bidi control", "\U0001F469\u202E\u200D\U0001F4BB", ShownField::kName,
       "\U0001F469\U0001F4BB"},
  });
}

// A field of megabytes is cleaned only as far as its cut reads: here the bytes past a few
// pages are not readable at all, and what is shown is what the whole text's start shows.
TEST(ShownTextTest, ALongFieldIsReadOnlyAsFarAsItsCut) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t readable = 16 * page;
  void* map =
      mmap(nullptr, readable + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  char* base = static_cast<char*>(map);
  ASSERT_EQ(mprotect(base + readable, page, PROT_NONE), 0);
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  const std::vector<std::string> starts = {
      "",
      Repeat("\u200B", 300),                          // hidden controls fill more than a cap
      Repeat("a ", 126) + family + "\u200D\u202E b",  // a joined emoji across a name's cut
      "t\r\n\u2028" + Repeat("長", 400) + "\u0085",
  };
  for (const std::string& start : starts) {
    std::string text = start;
    while (text.size() < readable) text += "the quick brown fox\u200B ";
    std::memcpy(base, text.data(), readable);
    const std::string_view whole(base, readable + page);
    const std::string readable_part(base, readable);
    for (ShownField field : {ShownField::kExtension, ShownField::kName, ShownField::kTitle,
                             ShownField::kLine, ShownField::kText}) {
      EXPECT_EQ(ombrelwnd::ShownText(whole, field), ombrelwnd::ShownText(readable_part, field))
          << start.substr(0, 20) << " " << static_cast<int>(field);
    }
  }
  munmap(map, readable + page);
}

TEST(ShownTextTest, NamesTitlesAndExtensionsShowOnOneLine) {
  ExpectShown({
      {"a fake sender line in a file name", "a\n\n鲍勃  09:00\nb.pdf", ShownField::kName,
       "a  鲍勃  09:00 b.pdf"},
      {"every break and control in a title", "t\r\n\tx\u0085y\u2028z\u2029\x7F\x01",
       ShownField::kTitle, "t   x y z   "},
      {"a break in an extension", "p\ndf", ShownField::kExtension, "p df"},
      {"people's words keep their lines", "a\nb", ShownField::kLine, "a\nb"},
      {"and in a text", "a\n\nb", ShownField::kText, "a\n\nb"},
  });
}

class LongTextTest : public MainWindowTest {
 protected:
  // The services' messages show once the services are known, as after sign-in.
  void SetUp() override {
    MainWindowTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    auto services = std::make_shared<std::promise<bool>>();
    auto services_done = services->get_future();
    ombrel::ServiceManager::DefaultManager()->GetServices(
        [services](bool ok, const std::string&, auto) { services->set_value(ok); });
    ASSERT_TRUE(ombreltest::Await(services_done));
  }

  nlohmann::json Patch() override {
    nlohmann::json members = {{{"uid", kAnnUid}, {"display_name", "安娜"}},
                              {{"uid", kLongUid}, {"display_name", F("M01").text}}};
    nlohmann::json messages = nlohmann::json::array();
    messages.push_back(
        Msg("7e4d00000000000000k0a01", kLongUid, 1, 1, {{"content", F("B21").text}}, 900));
    messages.push_back(Msg(
        "7e4d00000000000000k0a02", kLongUid, 1, 6,
        {{"content", "上传了: " + F("F05").text},
         {"attachment",
          {{"_id", "7e4d000000000000000f00ab"},
           {"name", F("F05").text},
           {"addition", {{"path", "/entities/long01"}, {"ext", F("E06X").text}, {"size", 1}}}}}},
        800));
    messages.push_back(
        Msg("7e4d00000000000000k0a03", kLongUid, 1, 22,
            {{"content", F("W08").text},
             {"attachment",
              {{"_id", "7e4d000000000000000f00ac"},
               {"name", "x.pdf"},
               {"addition",
                {{"title", F("T07").text}, {"path", "/entities/long02"}, {"ext", "pdf"}}}}}},
            700));
    messages.push_back(
        Msg("7e4d00000000000000k0a04", kService, 2, 12,
            {{"content", ""},
             {"attachment",
              {{"_id", "mail0a"},
               {"addition", {{"subject", F("S09").text}, {"from", F("S10").text}}}}}},
            600));
    messages.push_back(
        Msg("7e4d00000000000000k0a05", kService, 2, 32,
            {{"content", ""},
             {"inline_attachment",
              {{"pretext", F("A11").text},
               {"title", F("A12").text},
               {"title_link", "https://ci.demo.example/builds/1"},
               {"author_name", F("A13").text},
               {"text", F("A14").text},
               {"fields", {{{"title", F("A15").text}, {"value", F("A16").text}, {"short", 0}}}}}}},
            500));
    messages.push_back(
        Msg("7e4d00000000000000k0a06", kService, 3, 1,
            {{"content", ""},
             {"attachment",
              {{"addition", {{"link", "https://ombrel.chat/docs"}, {"summary", F("L17").text}}}}}},
            400));
    return {
        {"users",
         {{{"team_id", kTeamId},
           {"uid", kLongUid},
           {"name", F("m02x").text},
           {"display_name", F("M01").text},
           {"email", "long@demo.example"},
           {"avatar", ""},
           {"presence", 1}}}},
        {"channels",
         {{{"_id", kLongChannel},
           {"name", F("C03").text + "\u202E"},
           {"visibility", 1},
           {"desc", ""},
           {"members", members},
           {"team_id", kTeamId},
           {"created_at", 1700000000},
           {"created_by", {{"uid", kAnnUid}}}},
          {{"_id", kOtherChannel},
           {"name", F("C04").text},
           {"visibility", 1},
           {"desc", ""},
           {"members", {{{"uid", kLongUid}, {"display_name", F("M01").text}}}},
           {"team_id", kTeamId},
           {"created_at", 1700000000},
           {"created_by", {{"uid", kLongUid}}}}}},
        {"ims",
         {{{"_id", kImLong},
           {"uids", {kAnnUid, kLongUid}},
           {"team_id", kTeamId},
           {"created_at", 1700000000}}}},
        {"messages", messages},
        {"entities",
         {{{"_id", kFileId},
           {"name", F("V18").text},
           {"type", 1},
           {"created_by", {{"uid", kLongUid}}},
           {"created_at", 1700000000},
           {"addition",
            {{"title", F("V18").text},
             {"path", "files/long03"},
             {"ext", F("E19X").text},
             {"size", 1}}},
           {"comments",
            {{{"_id", "c1"},
              {"created_by", {{"uid", kLongUid}}},
              {"created_at", 1700000060},
              {"content", F("K20").text}}}},
           {"team_id", kTeamId},
           {"ref_id", kLongChannel},
           {"ref_type", 1}}}},
    };
  }
};

constexpr int kLongMessages = 6;

TEST_F(LongTextTest, EveryWindowShowsLongTextsCappedAndBreakable) {
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(WaitForList(d));
    ASSERT_TRUE(d.WaitUntil([] {
      return Control(ChannelItem(kLongChannel)) != nullptr && Control(ImItem(kImLong)) != nullptr;
    }));
    d.OnUi([] {
      ExpectCapped(Control(ChannelItem(kLongChannel)), {"C03"}, "the list");
      ExpectCapped(Control(ImItem(kImLong)), {"M01"}, "the list");
    });

    // The conversation: every message shows, each field within its cap.
    ASSERT_TRUE(Select(d, ChannelItem(kLongChannel)));
    ASSERT_TRUE(d.WaitUntil([] { return DisplayItems() == kLongMessages; }));
    d.OnUi([] {
      ExpectCapped(Control("title_label"), {"C03"}, "the title");
      ExpectCapped(Control("chat_display"),
                   {"M01", "F05", "E06X", "T07", "W08", "S09", "S10", "A11", "A12", "A13", "A14",
                    "A15", "A16", "L17", "B21"},
                   "the message view");
    });
    d.SavePng("long_texts_messages");

    // The team's people, as the open-IM window lists them.
    ASSERT_TRUE(d.Click("open_im_btn"));
    ASSERT_TRUE(d.WaitForWindow("OpenImWnd"));
    d.OnUi([&] { ExpectCapped(RootOf(d.Window("OpenImWnd")), {"M01", "m02x"}, "open IM"); });
    // The long name is listed last: in view for the picture.
    d.OnUi([&] {
      if (auto* list = dynamic_cast<DuiLib::CListUI*>(
              DuiLib::testhooks::PaintManagerOf(d.Window("OpenImWnd"))->FindControl("result_list")))
        list->EndDown();
    });
    d.SavePng("long_texts_open_im");
    ASSERT_TRUE(d.Click("closeBtn"));
    ASSERT_TRUE(d.WaitWindowGone("OpenImWnd"));

    // The channel ann may join, with its creator's name.
    ASSERT_TRUE(d.Click("add_channel_btn"));
    ASSERT_TRUE(d.WaitForWindow("JoinChannelWnd"));
    d.OnUi([&] { ExpectCapped(RootOf(d.Window("JoinChannelWnd")), {"C04", "M01"}, "join"); });
    d.SavePng("long_texts_join_channel");
    ASSERT_TRUE(d.Click("closeBtn"));
    ASSERT_TRUE(d.WaitWindowGone("JoinChannelWnd"));

    // The conversation's files.
    ASSERT_TRUE(d.Click("file_btn"));
    ASSERT_TRUE(d.WaitForWindow("ViewFilesWnd"));
    ASSERT_TRUE(d.WaitUntil([&] {
      auto* list = dynamic_cast<DuiLib::CContainerUI*>(
          DuiLib::testhooks::PaintManagerOf(d.Window("ViewFilesWnd"))->FindControl("file_list"));
      return list != nullptr && list->GetCount() > 0 &&
             list->GetItemAt(0)->GetName() != "load_more";
    }));
    d.OnUi([&] { ExpectCapped(RootOf(d.Window("ViewFilesWnd")), {"V18", "M01"}, "files"); });
    d.SavePng("long_texts_files");

    // The file's details with its comment.
    d.OnUi([] {
      RECT rect{};
      GetWindowRect(Main()->GetHWND(), &rect);
      DuiLib::PostTask(Main()->GetHWND(), [rect] {
        ombrelwnd::WindowManager::Instance()->ShowFileDetailsWnd(
            kFileId, rect.right - ombrelwnd::FileDetailsWnd::kWidth, rect.top,
            rect.bottom - rect.top);
      });
    });
    ASSERT_TRUE(d.WaitForWindow("FileDetailsWnd"));
    ASSERT_TRUE(d.WaitUntil([&] {
      auto* list = dynamic_cast<DuiLib::CContainerUI*>(
          DuiLib::testhooks::PaintManagerOf(d.Window("FileDetailsWnd"))
              ->FindControl("comment_list"));
      return list != nullptr && list->GetCount() == 1;
    }));
    d.OnUi([&] {
      ExpectCapped(RootOf(d.Window("FileDetailsWnd")), {"V18", "E19X", "M01", "K20"},
                   "file details");
    });
    d.SavePng("long_texts_file_details");
  });
}

// ---- Hidden controls out of names

constexpr char kInvoiceUid[] = "7e4d0000000000000000a0ab";  // a member of the channel below
constexpr char kReportUid[] = "7e4d0000000000000000a0ac";   // not a member of it
constexpr char kHiddenChannel[] = "7e4d0000000000000000c0ac";
constexpr char kEvalChannel[] = "7e4d0000000000000000c0ad";  // ann may join it
constexpr char kInvoiceFile[] = "7e4d000000000000000f00ad";

class HiddenControlsTest : public MainWindowTest {
 protected:
  nlohmann::json Patch() override {
    auto user = [](const char* uid, const char* name, const char* display_name) {
      return nlohmann::json{
          {"team_id", kTeamId}, {"uid", uid},   {"name", name}, {"display_name", display_name},
          {"email", ""},        {"avatar", ""}, {"presence", 1}};
    };
    auto channel = [](const char* id, const char* name, nlohmann::json members,
                      const char* creator) {
      return nlohmann::json{{"_id", id},
                            {"name", name},
                            {"visibility", 1},
                            {"desc", ""},
                            {"members", std::move(members)},
                            {"team_id", kTeamId},
                            {"created_at", 1700000000},
                            {"created_by", {{"uid", creator}}}};
    };
    return {
        {"users",
         {user(kInvoiceUid, "inv\u200Boice", "invoice\u202Efdp.exe"),
          user(kReportUid, "report", "report\u2067\u200Dfdp.scr")}},
        {"channels",
         {channel(kHiddenChannel, "\u2066docs\u2069", {{{"uid", kAnnUid}}, {{"uid", kInvoiceUid}}},
                  kAnnUid),
          channel(kEvalChannel, "\u202Eeval", {{{"uid", kInvoiceUid}}}, kInvoiceUid)}},
        {"entities",
         {{{"_id", kInvoiceFile},
           {"name", "invoice\u202Efdp.exe"},
           {"type", 1},
           {"created_by", {{"uid", kInvoiceUid}}},
           {"created_at", 1700000000},
           {"addition",
            {{"title", "invoice\u202Efdp.exe"},
             {"path", "files/invoice"},
             {"ext", "e\u200Bxe"},
             {"size", 1}}},
           {"comments",
            {{{"_id", "c1"},
              {"created_by", {{"uid", kInvoiceUid}}},
              {"created_at", 1700000060},
              {"content", "ok"}}}},
           {"team_id", kTeamId},
           {"ref_id", kHiddenChannel},
           {"ref_type", 1}}}},
    };
  }
};

// UI thread: the texts of every control of the window (tool tips too).
std::vector<std::string> TextsOf(HWND window) {
  std::vector<std::string> texts;
  Walk(RootOf(window), [&](DuiLib::CControlUI* control) {
    for (const std::string& text : {PlainOf(control), control->GetToolTip()})
      if (!text.empty()) texts.push_back(text);
  });
  return texts;
}

TEST_F(HiddenControlsTest, NamesTitlesAndFileNamesShowWithoutBidiAndZeroWidthCharacters) {
  const struct {
    const char* window;
    const char* button;  // in the main window, with the channel open
    std::vector<std::string> shown;
  } cases[] = {
      {"OpenImWnd", "open_im_btn", {"invoicefdp.exe (@invoice)", "reportfdp.scr (@report)"}},
      {"ViewMembersWnd", "members_btn", {"invoicefdp.exe (@invoice)"}},
      {"AddMembersWnd", "add_members_btn", {"reportfdp.scr (@report)"}},
      {"JoinChannelWnd", "add_channel_btn", {"#eval", "由invoicefdp.exe创建于"}},
      {"ViewFilesWnd", "file_btn", {"invoicefdp.exe", "invoicefdp.exe  "}},
  };
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(WaitForList(d));
    ASSERT_TRUE(d.WaitUntil([] { return Control(ChannelItem(kHiddenChannel)) != nullptr; }));
    ASSERT_TRUE(Select(d, ChannelItem(kHiddenChannel)));
    ASSERT_TRUE(d.WaitUntil([] { return Shown("members_btn"); }));
    EXPECT_EQ(Text(d, "title_label"), "#docs");
    for (const auto& c : cases) {
      ASSERT_TRUE(d.Click(c.button)) << c.window;
      ASSERT_TRUE(d.WaitForWindow(c.window)) << c.window;
      const HWND window = d.Window(c.window);
      // Each expected text shows, in full or as the start of a text (a date follows).
      for (const std::string& expected : c.shown) {
        EXPECT_TRUE(d.WaitUntil([&] {
          for (const std::string& text : TextsOf(window))
            if (text.rfind(expected, 0) == 0) return true;
          return false;
        })) << c.window
            << " does not show " << expected;
      }
      d.OnUi([&] {
        for (const std::string& text : TextsOf(window)) {
          EXPECT_EQ(DuiLib::StripHiddenControls(text), text) << c.window;
        }
      });
      d.SavePng(std::string("hidden_controls_") + c.window);
      if (std::string(c.window) == "ViewFilesWnd") continue;  // stays open for the details
      ASSERT_TRUE(d.Click("closeBtn")) << c.window;
      ASSERT_TRUE(d.WaitWindowGone(c.window)) << c.window;
    }

    // The file's details: its title, author, kind and comment writer.
    d.OnUi([] {
      RECT rect{};
      GetWindowRect(Main()->GetHWND(), &rect);
      DuiLib::PostTask(Main()->GetHWND(), [rect] {
        ombrelwnd::WindowManager::Instance()->ShowFileDetailsWnd(
            kInvoiceFile, rect.right - ombrelwnd::FileDetailsWnd::kWidth, rect.top,
            rect.bottom - rect.top);
      });
    });
    ASSERT_TRUE(d.WaitForWindow("FileDetailsWnd"));
    const HWND details = d.Window("FileDetailsWnd");
    ASSERT_TRUE(d.WaitUntil([&] {
      DuiLib::CControlUI* title =
          DuiLib::testhooks::PaintManagerOf(details)->FindControl("file_name_label");
      return title != nullptr && !title->GetText().empty();
    }));
    d.OnUi([&] {
      DuiLib::CPaintManagerUI* manager = DuiLib::testhooks::PaintManagerOf(details);
      EXPECT_EQ(manager->FindControl("file_name_label")->GetText(), "invoicefdp.exe");
      EXPECT_EQ(manager->FindControl("file_name_label")->GetToolTip(), "invoicefdp.exe");
      EXPECT_EQ(manager->FindControl("author_label")->GetText(), "invoicefdp.exe");
      EXPECT_NE(manager->FindControl("file_size_label")->GetText().find("EXE文件"),
                std::string::npos);
      for (const std::string& text : TextsOf(details)) {
        EXPECT_EQ(DuiLib::StripHiddenControls(text), text);
      }
    });
    d.SavePng("hidden_controls_file_details");
  });
}

}  // namespace
