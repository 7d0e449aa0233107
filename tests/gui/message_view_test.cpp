// The message view's elements: every kind of message gets its content under the sender's
// avatar, name and time, measured once so that nothing is cut off; whatever the network sends
// (huge texts, hundreds of fields, broken JSON, colours that are none, markup typed by people)
// is shown sanely or as the placeholder. The elements are built against the real core's cache
// (an offline session with its SQLite file) in a window of the main window's skin; the last
// test opens a conversation with one message of every kind in the real main window, signed in
// to the project's peers.

#include "gui/main/message_view.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "core/model/message.h"
#include "core/model/service.h"
#include "core/model/team.h"
#include "core/model/token.h"
#include "core/model/user.h"
#include "core/net/http_client.h"
#include "core/session/chat_manager.h"
#include "core/session/director.h"
#include "core/session/service_manager.h"
#include "core/session/user_manager.h"
#include "core/storage/ui_thread_check.h"
#include "core/util/constants.h"
#include "gui/main/emoji_tables.h"
#include "gui/main/main_wnd.h"
#include "gui/main/message_markup.h"
#include "gui/platform/button.h"
#include "gui/platform/dialogs.h"
#include "gui/platform/list.h"
#include "gui/platform/list_container_element.h"
#include "gui/platform/markup.h"
#include "gui/platform/paint_manager.h"
#include "gui/platform/picture.h"
#include "gui/platform/shell_open.h"
#include "gui/platform/test_hooks.h"
#include "gui/platform/text.h"
#include "gui/shell/gui_constants.h"
#include "gui/shell/gui_utils.h"
#include "gui/shell/window_manager.h"
#include "gui/shell/window_messages.h"
#include "gui_test_support.h"
#include "test_window.h"
#include "tests/support/await.h"
#include "tests/support/default_session.h"
#include "tests/support/gui_driver.h"
#include "tests/support/scoped_env.h"
#include "tests/support/team_peers.h"
#include "tests/support/temp_dir.h"

namespace {

using DuiLib::CButtonUI;
using DuiLib::CContainerUI;
using DuiLib::CControlUI;
using DuiLib::CListContainerElementUI;
using DuiLib::CTextUI;
using ombrelwnd::BuildMessageElement;
using ombrelwnd::MessageViewContext;

// ---- the pure parts ----

TEST(MessageViewPartsTest, ThumbnailsKeepTheImagesProportionWithinEightyPixels) {
  // Each case pairs a source size, held as 64-bit so the extremes can be tried, with the thumbnail
  // size expected for it.
  struct Case {
    int64_t width, height;
    int w, h;
  };
  // The longer side becomes 80 and the other keeps the ratio, rounded down: 81x80 gives 80x79,
  // since 80*80/81 is about 79.01. A positive side never drops to 0: 1000x1 would scale to 0.08
  // but stays 1. A zero or negative side gives 0x0. The INT64_MAX rows expect the same answers as
  // small inputs, so the scaling must not overflow; INT64_MAX by INT64_MAX-1 still rounds down to
  // 79.
  const std::vector<Case> cases = {
      {400, 200, 80, 40},
      {200, 400, 40, 80},
      {300, 300, 80, 80},
      {81, 80, 80, 79},
      {1000, 1, 80, 1},
      {1, 1000, 1, 80},
      {0, 200, 0, 0},
      {200, 0, 0, 0},
      {-400, 200, 0, 0},
      {INT64_MAX, 1, 80, 1},
      {INT64_MAX, INT64_MAX - 1, 80, 79},
      {1, INT64_MAX, 1, 80},
  };
  // The source size is streamed into each failure so the failing row can be found.
  for (const Case& c : cases) {
    const ombrelwnd::ThumbnailSize size = ombrelwnd::ThumbnailSizeFor(c.width, c.height);
    EXPECT_EQ(size.width, c.w) << c.width << " x " << c.height;
    EXPECT_EQ(size.height, c.h) << c.width << " x " << c.height;
  }
}

// Only "#" followed by exactly six hex digits counts as a bar colour, and its alpha is forced to
// FF. Any other length, missing "#", sign, space or trailing newline gives kNeutralBarColour.
TEST(MessageViewPartsTest, ColoursReadOnlyWhatIsAColour) {
  EXPECT_EQ(ombrelwnd::AttachmentBarColour("#3FD1BE"), 0xFF3FD1BEu);
  EXPECT_EQ(ombrelwnd::AttachmentBarColour("#ff8800"), 0xFFFF8800u);
  for (const char* none : {"", "#", "red", "good", "#GG0000", "#FFF", "#FF88001122", "3FD1BE",
                           "#-12345", "# 12345", "#12345\n"}) {
    EXPECT_EQ(ombrelwnd::AttachmentBarColour(none), ombrelwnd::kNeutralBarColour) << none;
  }
  // HexToColor takes an optional 0x prefix and adds no alpha: six digits give 0x00FFFFFF. Nine
  // digits, more than 32 bits, give 0, as do an empty string, a bare prefix, non-hex text and
  // embedded spaces.
  EXPECT_EQ(ombrelwnd::HexToColor("0xFF00FF00"), 0xFF00FF00u);
  EXPECT_EQ(ombrelwnd::HexToColor("ffffff"), 0x00FFFFFFu);
  for (const char* none : {"", "0x", "zz", "12 34", "1FFFFFFFF"})
    EXPECT_EQ(ombrelwnd::HexToColor(none), 0u) << none;
}

// The time is built in local time through mktime, so the expected "09:05" holds in any time zone
// the tests run in.
TEST(MessageViewPartsTest, TheHeaderShowsTheEscapedNameAndTheLocalTime) {
  struct tm local = {};
  local.tm_year = 2026 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 1;
  local.tm_hour = 9;
  local.tm_min = 5;
  // A value of -1 lets mktime decide whether daylight saving applies, so the hour is not shifted
  // by one.
  local.tm_isdst = -1;
  const int64_t at = static_cast<int64_t>(mktime(&local));
  EXPECT_EQ(ombrelwnd::MessageTimeText(at), "09:05");
  // The braces and the space in the name would otherwise read as a markup tag. The parsed plain
  // text must equal the raw name, then two spaces, then the time, with no links. Its only colour
  // span starts at the time.
  const std::string header = ombrelwnd::MessageHeaderMarkup("安娜 {a x}", at);
  const DuiLib::ParsedMarkup parsed = DuiLib::ParseMarkup(header);
  EXPECT_EQ(parsed.plain, "安娜 {a x}  09:05");
  EXPECT_TRUE(parsed.links.empty());
  ASSERT_EQ(parsed.colours.size(), 1u);
  EXPECT_EQ(parsed.plain.substr(parsed.colours[0].begin), "09:05");
  // A time the system cannot show leaves the name alone.
  EXPECT_EQ(ombrelwnd::MessageTimeText(INT64_MAX), "");
  // With no time text the header holds just the name, without the two trailing spaces.
  EXPECT_EQ(DuiLib::ParseMarkup(ombrelwnd::MessageHeaderMarkup("x", INT64_MAX)).plain, "x");
  // Content type 33 and any unmapped number fall to kUnsupported, which the element tests render
  // as the placeholder.
  EXPECT_EQ(ombrelwnd::KindOfContent(33), ombrelwnd::MessageKind::kUnsupported);
  EXPECT_EQ(ombrelwnd::KindOfContent(4), ombrelwnd::MessageKind::kText);
  EXPECT_EQ(ombrelwnd::KindOfContent(8), ombrelwnd::MessageKind::kFile);
}

// ---- elements against the real cache, in a window of the main window's skin ----

constexpr char kBob[] = "u7";
// Saved to the cache in SetUp under a display name, which service messages must show in their
// header.
constexpr char kService[] = "s1";

// Joins an entity's path and extension the way the view forms the file name it looks up in the
// image cache.
std::string ThumbName(const std::string& path, const std::string& ext) { return path + "." + ext; }

// On failure the ASSERT leaves only this helper; the calling test goes on and later fails on the
// missing picture.
void WritePng(const std::string& file, int w, int h) {
  ASSERT_TRUE(guitest::WriteGradientPng(file, w, h)) << file;
}

// Content and sender types come in as plain ints and are cast, so values with no enumerator (99,
// 9) can be tried. Entity and attachment default to the JSON text "null", and every message gets
// the same fixed timestamp.
ombrel::Message Make(int content_type, int sender_type, const std::string& uid,
                     const std::string& content, const std::string& entity = "null",
                     const std::string& attachment = "null") {
  ombrel::Message message;
  message.set_content_type(static_cast<ombrel::Message::ContentType>(content_type));
  message.set_sender_type(static_cast<ombrel::Message::SenderType>(sender_type));
  message.set_uid(uid);
  message.set_content(content);
  message.set_entity_json(entity);
  message.set_attachment_json(attachment);
  message.set_timestamp(1767225600);
  return message;
}

// Pre-order, depth first: a container is visited before its children, so an element's header label
// comes first in the order Look records.
void Walk(CControlUI* control, const std::function<void(CControlUI*)>& visit) {
  visit(control);
  if (auto* container = dynamic_cast<CContainerUI*>(control)) {
    for (int i = 0; i < container->GetCount(); ++i) Walk(container->GetItemAt(i), visit);
  }
}

// What an element shows: the plain text of every text control (header first), its links'
// values, and its pictures' images.
struct Seen {
  // Plain texts in visiting order, markup already parsed away.
  std::vector<std::string> texts;
  std::vector<std::string> links;
  // Normal images of every button in visiting order. In the tests the first entry is the sender's
  // avatar, which is why expected pictures are compared from index 1.
  std::vector<std::string> images;
  std::vector<SIZE> image_sizes;

  // Substring match against any one text, so a case can name just part of a text.
  bool Shows(const std::string& text) const {
    for (const auto& t : texts)
      if (t.find(text) != std::string::npos) return true;
    return false;
  }
};

// Buttons are kept out of the texts because the code treats a button as a kind of label; they are
// recorded as pictures, with their fixed size, instead. Text shown as markup is reduced to its
// plain text, and links are read only from CTextUI controls.
Seen Look(CControlUI* element) {
  Seen seen;
  Walk(element, [&](CControlUI* control) {
    if (auto* label = dynamic_cast<DuiLib::CLabelUI*>(control);
        label != nullptr && dynamic_cast<CButtonUI*>(control) == nullptr) {
      seen.texts.push_back(label->IsShowHtml() ? DuiLib::ParseMarkup(label->GetText()).plain
                                               : label->GetText());
      if (auto* text = dynamic_cast<CTextUI*>(control)) {
        for (int i = 0; i < text->GetLinkCount(); ++i)
          seen.links.push_back(text->GetLinkContent(i));
      }
    }
    if (auto* button = dynamic_cast<CButtonUI*>(control)) {
      seen.images.push_back(button->GetNormalImage());
      seen.image_sizes.push_back(SIZE{button->GetFixedWidth(), button->GetFixedHeight()});
    }
  });
  return seen;
}

// The text control of an element that shows exactly `text`.
CControlUI* TextControl(CControlUI* element, const std::string& text) {
  // When several controls match, the last one visited wins.
  CControlUI* found = nullptr;
  Walk(element, [&](CControlUI* control) {
    if (dynamic_cast<CTextUI*>(control) != nullptr &&
        DuiLib::ParseMarkup(control->GetText()).plain == text)
      found = control;
  });
  // A missing control records a failure, yet the static empty CTextUI lets the caller go on
  // calling GetPos without a null dereference.
  EXPECT_NE(found, nullptr) << text;
  static CTextUI none;
  return found != nullptr ? found : &none;
}

// Lays the element out at `width` as the list would and checks that every control lies within
// it and every text has the room it needs there.
void ExpectEverythingFits(CListContainerElementUI* element, int width, const std::string& what) {
  // The height comes from the same measurement the list uses, and SetPos with it lays out every
  // child before the checks read positions.
  const int height = ombrelwnd::MessageElementHeight(element, width);
  ASSERT_GT(height, 0) << what;
  element->SetPos(RECT{0, 0, width, height});
  Walk(element, [&](CControlUI* control) {
    // Hidden controls take no room, and the element's own position is the rectangle just set.
    if (!control->IsVisible() || control == element) return;
    const RECT pos = control->GetPos();
    EXPECT_LE(pos.bottom, height) << what << ": " << typeid(*control).name() << " sticks out";
    EXPECT_LE(pos.right, width) << what << ": " << typeid(*control).name() << " sticks out";
    if (auto* text = dynamic_cast<CTextUI*>(control)) {
      // With a fixed height EstimateSize would report that height back, so it is cleared for the
      // measurement and restored afterwards. The 9999 leaves the height unbounded.
      const int fixed = text->GetFixedHeight();
      text->SetFixedHeight(0);
      const long needs = text->EstimateSize(SIZE{pos.right - pos.left, 9999}).cy;
      text->SetFixedHeight(fixed);
      // A text whose needed height exceeds its laid-out height would be clipped on screen.
      EXPECT_LE(needs, pos.bottom - pos.top)
          << what << ": text cut off: " << text->GetText().substr(0, 80);
    }
  });
}

// Builds elements with no network: an offline session whose cache is seeded with one user and one
// service, and a window of the main window's skin so fonts and sizes match the real view.
class MessageElementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The whole fixture needs a display. Without one each test is skipped rather than failed.
    if (!guitest::DisplayReady()) GTEST_SKIP() << "no X display";
    // Points the cache directory, which holds the image cache, into the temporary directory so no
    // test touches the user's own files.
    cache_env_ = std::make_unique<ombreltest::ScopedEnv>("XDG_CACHE_HOME", temp_.File("cache"));
    {
      // Writing the cache from this thread is allowed only inside this scope, so the seeding sits
      // in its own block.
      ombrel::ScopedCacheOnUiThreadAllowed seeding;
      ombreltest::InstallOfflineSession(temp_.File("data"));
      // Elements are built only for senders found in the cache; an unknown uid gives no element,
      // as a later test checks.
      ASSERT_TRUE(ombrel::UserManager::DefaultManager()->SaveUserToCache(
          ombrel::User(kBob, "bob", "鲍勃", "bob@acme.example", "", ombrel::User::kStateDefault,
                       false),
          1));
      ASSERT_TRUE(ombrel::ServiceManager::DefaultManager()->SaveServiceToCache(
          ombrel::Service(kService, "", "构建机器人"), 1));
    }
    // The main window's image messages, applied as it applies them.
    window_.image_messages = {ombrelwnd::kMsgThumbnailLoaded, ombrelwnd::kMsgMessageImageLoaded};
    window_.CreateDialog("message view");
    // The list the main window's skin names for messages; tests add elements to it so they are
    // laid out and painted.
    list_ = window_.Find<DuiLib::CListUI>("chat_display");
    ASSERT_NE(list_, nullptr);
  }

  void TearDown() override {
    // Waits for any pending HTTP work before the director is dropped, so no request finishes into
    // a torn-down session.
    ombrel::HttpClient::WaitUntilIdle(std::chrono::seconds(10));
    ombrel::Director::ResetDefaultDirector(nullptr);
  }

  MessageViewContext Context() {
    MessageViewContext context;
    // The paint manager owns the built controls, and the window handle is where decoded pictures
    // are posted back.
    context.manager = window_.GetPaintManager();
    context.window = window_.GetHWND();
    return context;
  }

  std::unique_ptr<CListContainerElementUI> Build(const ombrel::Message& message) {
    return BuildMessageElement(message, Context());
  }

  // Declared first so it is destroyed last, after the environment override and the window that use
  // its files.
  ombreltest::TempDir temp_;
  std::unique_ptr<ombreltest::ScopedEnv> cache_env_;
  guitest::TestWindow window_{"skin_main_wnd.xml", "MessageViewTestWnd"};
  DuiLib::CListUI* list_ = nullptr;
};

TEST_F(MessageElementTest, EveryKindShowsItsContentUnderTheSendersNameAndFits) {
  // The cached file is 120x60, yet the expected picture is 80x40: the shown size follows the
  // entity's thumb_width and thumb_height (400x200), not the file.
  WritePng(ombrelwnd::ImageCachePath(ThumbName("/entities/p1", "png")), 120, 60);
  struct Case {
    std::string what;
    ombrel::Message message;
    std::vector<std::string> texts;
    std::vector<std::string> links;   // values, in order
    // After the avatar, which is always the first picture.
    std::vector<std::string> images;  // a part of each picture's path, in order after the avatar
    std::vector<SIZE> sizes;          // of those pictures
  };
  const std::string placeholder = ombrelwnd::kUnsupportedMessageText;
  // Link values read "x=|kind|target|". "link" opens at once, while "labelled" is used where the
  // shown text is not the target; the click test shows those ask first.
  const std::string box = "x=|link|" + ombrel::kFileBoxUrl;
  const std::string asks = "x=|labelled|" + ombrel::kFileBoxUrl;
  // The file case expects 245760 bytes as "240.0 KB", i.e. divided by 1024. A file named like an
  // address gets "labelled" links, because its name is not the file box address it opens. Type 3
  // shows its content as it stands. A sender type of 3 turns the message into a link card built
  // from the entity, ignoring the content, and shows "[]" when the entity has no link.
  const std::vector<Case> cases = {
      {"text",
       Make(1, 1, kBob, "see [https://e.example/a|the page] and [https://e.example/b|more]"),
       {"鲍勃", "see the page and more"},
       {"x=|labelled|https://e.example/a|", "x=|labelled|https://e.example/b|"},
       {},
       {}},
      {"emoji alone", Make(1, 1, kBob, ":+1:"), {"鲍勃"}, {}, {}, {}},
      {"grey", Make(3, 1, kBob, "鲍勃 加入了频道"), {"鲍勃 加入了频道"}, {}, {}, {}},
      {"image",
       Make(
           5, 1, kBob, "鲍勃 上传了: 海报.png",
           R"({"name":"海报.png","addition":{"path":"/entities/p1","ext":"png","thumb_width":400,"thumb_height":200}})"),
       {"创建了:  海报.png"},
       {box + "/entities/p1.png|"},
       {ombrelwnd::ImageCachePath("/entities/p1.png")},
       {SIZE{80, 40}}},
      {"file",
       Make(
           6, 1, kBob, "鲍勃 上传了: 接口文档.pdf",
           R"({"name":"接口文档.pdf","addition":{"path":"/entities/d1","ext":"pdf","size":245760}})"),
       {"创建了:  接口文档.pdf", "接口文档.pdf", "PDF · 240.0 KB"},
       {box + "/entities/d1.pdf|", box + "/entities/d1.pdf|"},
       {"file_type/file_type_pdf.png"},
       {SIZE{40, 40}}},
      {"file named as an address",
       Make(
           6, 1, kBob, "鲍勃 上传了: https://bank.example/login",
           R"({"name":"https://bank.example/login","addition":{"path":"/entities/q","ext":"html"}})"),
       {"创建了:  https://bank.example/login", "https://bank.example/login"},
       {asks + "/entities/q.html|", asks + "/entities/q.html|"},
       {"file_type/"},
       {SIZE{40, 40}}},
      {"comment",
       Make(
           22, 1, kBob, "第三页要更新",
           R"({"name":"a.pdf","addition":{"title":"接口文档","path":"/entities/d1","ext":"pdf"}})"),
       {"评论了: 接口文档", "第三页要更新"},
       {box + "/entities/d1.pdf|"},
       {},
       {}},
      {"mail",
       Make(
           12, 2, kService, "",
           R"({"_id":"m1","addition":{"subject":"报表 [草稿|v2]","from":"reports@acme.example"}})"),
       {"新邮件通知", "标题：报表 [草稿|v2]\n来自：reports@acme.example"},
       {"x=|labelled|https://acme." + ombrel::kServiceDomain + "/files/m1|"},
       {},
       {}},
      {"attachment",
       Make(
           32, 2, kService, "", "null",
           R"({"pretext":"部署完成","color":"#3FD1BE","title":"v1.4.2","title_link":"https://ci.example/142","author_name":"CI","text":"全部通过","fields":[{"title":"环境","value":"生产","short":1},{"title":"耗时","value":"4 分","short":1},{"title":"变更","value":"消息视图","short":0}]})"),
       {"部署完成", "v1.4.2", "CI", "全部通过", "环境", "生产", "耗时", "4 分", "变更", "消息视图"},
       {"x=|labelled|https://ci.example/142|"},
       {},
       {}},
      {"link card",
       Make(1, 3, kService, "ignored",
            R"({"addition":{"link":"https://e.example/doc","summary":"怎样显示消息"}})"),
       {"https://e.example/doc", "怎样显示消息"},
       {"x=|link|https://e.example/doc|"},
       {},
       {}},
      {"link card without address",
       Make(4, 3, kService, "", R"({"addition":{"summary":"s"}})"),
       {"[]", "s"},
       {},
       {},
       {}},
      {"voice", Make(33, 1, kBob, "voice"), {placeholder}, {}, {}, {}},
      {"unknown kind", Make(99, 1, kBob, "x"), {placeholder}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    std::unique_ptr<CListContainerElementUI> element = Build(c.message);
    ASSERT_NE(element, nullptr) << c.what;
    // A cached picture is decoded off the UI thread and comes through the window's queue.
    guitest::PumpUntil([&] {
      const Seen now = Look(element.get());
      for (size_t i = 0; i < c.images.size(); ++i) {
        if (now.images.size() <= i + 1 || now.images[i + 1].find(c.images[i]) == std::string::npos)
          return false;
      }
      return true;
    });
    const Seen seen = Look(element.get());
    ASSERT_FALSE(seen.texts.empty());
    // For user senders the header starts with the cached display name, for services with the
    // service's name, in both cases followed by the two spaces before the time.
    EXPECT_EQ(seen.texts[0].rfind(c.message.sender_type() == 1 ? "鲍勃  " : "构建机器人  ", 0), 0u)
        << c.what << ": " << seen.texts[0];
    for (const std::string& text : c.texts) EXPECT_TRUE(seen.Shows(text)) << c.what << ": " << text;
    EXPECT_EQ(seen.links, c.links) << c.what;
    // Exactly one picture more than the case lists: the avatar.
    ASSERT_EQ(seen.images.size(), c.images.size() + 1) << c.what;
    for (size_t i = 0; i < c.images.size(); ++i) {
      EXPECT_NE(seen.images[i + 1].find(c.images[i]), std::string::npos)
          << c.what << ": " << seen.images[i + 1];
      EXPECT_EQ(seen.image_sizes[i + 1].cx, c.sizes[i].cx) << c.what;
      EXPECT_EQ(seen.image_sizes[i + 1].cy, c.sizes[i].cy) << c.what;
    }
    // Two widths, so both wide and wrapped layouts are checked.
    for (int width : {700, 420}) ExpectEverythingFits(element.get(), width, c.what);
    if (c.what == "attachment") {
      // The two short fields share a row; the long one has its own below them.
      EXPECT_EQ(TextControl(element.get(), "环境")->GetPos().top,
                TextControl(element.get(), "耗时")->GetPos().top);
      // The first field's right edge must not pass the second's left edge: side by side, not
      // overlapping.
      EXPECT_LT(TextControl(element.get(), "环境")->GetPos().right,
                TextControl(element.get(), "耗时")->GetPos().left + 1);
      EXPECT_GT(TextControl(element.get(), "变更")->GetPos().top,
                TextControl(element.get(), "4 分")->GetPos().top);
    }
  }
}

// What the window shows of a control, read from its pixels. Columns left to right read as "T"
// (grey ink: text) or "E" (colour: an emoji), one letter for each stretch, blanks skipped; the
// rows that hold colour are grouped into lines.
struct Painted {
  // One letter per stretch of columns; blank columns are skipped without breaking a stretch, so
  // the words on either side of an emoji still read as "TET".
  std::string runs;
  std::vector<std::pair<long, long>> emoji_lines;  // [top, bottom) of each line with colour
  // Start at the extremes so the first grey pixel sets both. They stay so if no grey ink is found.
  long ink_top = LONG_MAX;
  long ink_bottom = LONG_MIN;
};

// Renders the whole client area into an ARGB32 surface and saves it under `png` for inspection,
// then classifies only the pixels inside `rect`, clamped to the client area.
Painted PaintedIn(guitest::TestWindow& window, const RECT& rect, const std::string& png) {
  RECT client;
  GetClientRect(window, &client);
  cairo_surface_t* surface =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, client.right, client.bottom);
  cairo_t* cr = cairo_create(surface);
  window.GetPaintManager()->Render(cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  guitest::SavePng(surface, png);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  auto kind = [&](long x, long y) {
    // Cairo's ARGB32 keeps each pixel as one native-endian 32-bit word with alpha on top, so
    // shifts pull out red, green and blue on any byte order.
    const uint32_t argb = *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4);
    const int r = (argb >> 16) & 0xFF, g = (argb >> 8) & 0xFF, b = argb & 0xFF;
    // A spread of 60 or more between channels is colour. Otherwise a channel maximum under 160 is
    // dark grey ink, and anything lighter is background.
    const int high = std::max({r, g, b}), low = std::min({r, g, b});
    if (high - low >= 60) return 'E';
    if (high < 160) return 'T';
    return ' ';
  };
  Painted painted;
  std::vector<bool> colour_rows(client.bottom, false);
  for (long x = std::max(0L, rect.left); x < std::min(rect.right, client.right); ++x) {
    // A column counts as emoji if any of its pixels is coloured, as text only if it has ink and no
    // colour.
    char column = ' ';
    for (long y = std::max(0L, rect.top); y < std::min(rect.bottom, client.bottom); ++y) {
      const char k = kind(x, y);
      if (k == 'E') {
        column = 'E';
        colour_rows[y] = true;
      } else if (k == 'T') {
        if (column == ' ') column = 'T';
        painted.ink_top = std::min(painted.ink_top, y);
        painted.ink_bottom = std::max(painted.ink_bottom, y + 1);
      }
    }
    // Equal neighbouring letters are merged, so a word spanning many columns adds one "T".
    if (column != ' ' && (painted.runs.empty() || painted.runs.back() != column))
      painted.runs.push_back(column);
  }
  // Consecutive coloured rows merge into one [top, bottom) line. A row with no colour ends the
  // line, so two wrapped rows of emoji give two entries.
  for (long y = 0; y < client.bottom; ++y) {
    if (!colour_rows[y]) continue;
    if (painted.emoji_lines.empty() || painted.emoji_lines.back().second != y)
      painted.emoji_lines.push_back({y, y});
    painted.emoji_lines.back().second = y + 1;
  }
  cairo_surface_destroy(surface);
  return painted;
}

TEST_F(MessageElementTest, EmojiShowInlineWhereTheyStandAtTheTextsSize) {
  std::string many;
  // Forty emoji with no spaces, more than fit in 420 pixels, so the view must break between them.
  for (int i = 0; i < 40; ++i) many += ":smile:";
  const std::vector<std::string> texts = {
      "a :smile: b",
      "收到：「:white_check_mark::heart:」 :+1: 我这就看。",
      many,
  };
  // Added to the list so they are laid out and painted in the window; the list takes ownership.
  for (const std::string& text : texts) list_->Add(Build(Make(1, 1, kBob, text)).release());
  list_->SetFixedWidth(420);
  std::vector<CControlUI*> shown;
  // Waits until one text control per message exists and the last has been given a height, i.e. the
  // list has been laid out.
  ASSERT_TRUE(guitest::PumpUntil([&] {
    shown.clear();
    for (int i = 0; i < list_->GetCount(); ++i) {
      Walk(list_->GetItemAt(i), [&](CControlUI* control) {
        if (dynamic_cast<CTextUI*>(control) != nullptr) shown.push_back(control);
      });
    }
    return shown.size() == texts.size() &&
           shown.back()->GetPos().bottom > shown.back()->GetPos().top;
  }));
  // Between the two words, on their line, at the height of the text.
  const Painted one = PaintedIn(window_, shown[0]->GetPos(), "inline_emoji.png");
  EXPECT_EQ(one.runs, "TET");
  ASSERT_EQ(one.emoji_lines.size(), 1u);
  const auto [top, bottom] = one.emoji_lines[0];
  // The emoji's rows overlap the text's ink rows, so it sits on the same line and not above or
  // below it.
  EXPECT_LT(top, one.ink_bottom);
  EXPECT_GT(bottom, one.ink_top);
  // Between 10 and 22 pixels high, about the size of the surrounding text.
  EXPECT_GE(bottom - top, 10);
  EXPECT_LE(bottom - top, 22);
  // The quote keeps its emoji inside; the thumb stays between its words.
  EXPECT_EQ(PaintedIn(window_, shown[1]->GetPos(), "inline_emoji.png").runs, "TETET");
  // A line of emoji alone wraps at the column's width.
  const Painted flood = PaintedIn(window_, shown[2]->GetPos(), "inline_emoji.png");
  // Nothing but emoji, in at least two lines: the row wrapped.
  EXPECT_EQ(flood.runs, "E");
  EXPECT_GE(flood.emoji_lines.size(), 2u);
  for (int i = 0; i < list_->GetCount(); ++i) {
    ExpectEverythingFits(dynamic_cast<CListContainerElementUI*>(list_->GetItemAt(i)), 420,
                         texts[i]);
  }
}

// The points along a line of a text control that take the pointer (its links), as runs.
std::vector<std::pair<long, long>> LinkRuns(CControlUI* text, long y) {
  // Each run is an inclusive [first, last] span of x; a gap of one point starts a new run.
  std::vector<std::pair<long, long>> runs;
  const RECT pos = text->GetPos();
  for (long x = pos.left; x < pos.right; ++x) {
    if (!text->WantsHover(POINT{x, y})) continue;
    if (runs.empty() || runs.back().second != x - 1) runs.push_back({x, x});
    runs.back().second = x;
  }
  return runs;
}

// How a stretch of one line is drawn: the mean colour of its coloured pixels, and whether a
// row of them runs under most of it (an underline).
struct Drawn {
  // Mean colour of the coloured pixels; all three stay 0 when none are found.
  int r = 0, g = 0, b = 0;
  bool underlined = false;
  // Colours whose channel differences add up to less than 60 count as the same link colour.
  bool Like(const Drawn& other) const {
    return std::abs(r - other.r) + std::abs(g - other.g) + std::abs(b - other.b) < 60;
  }
};

// Unlike PaintedIn, coloured here means a spread of 40 or more, so lighter link colours still
// count. The rectangle is not clamped, so callers pass one inside the client area.
Drawn DrawnOf(guitest::TestWindow& window, long left, long right, long top, long bottom) {
  RECT client;
  GetClientRect(window, &client);
  cairo_surface_t* surface =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, client.right, client.bottom);
  cairo_t* cr = cairo_create(surface);
  window.GetPaintManager()->Render(cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  Drawn look;
  long count = 0;
  for (long y = top; y < bottom; ++y) {
    long row = 0;
    for (long x = left; x <= right; ++x) {
      const uint32_t argb = *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4);
      const int r = (argb >> 16) & 0xFF, g = (argb >> 8) & 0xFF, b = argb & 0xFF;
      if (std::max({r, g, b}) - std::min({r, g, b}) < 40) continue;
      look.r += r;
      look.g += g;
      look.b += b;
      ++count;
      ++row;
    }
    // A row is an underline when at least 80% of the span's width is coloured: a span 50 pixels
    // wide needs 40 coloured pixels in one row.
    if (row * 10 >= (right - left + 1) * 8) look.underlined = true;
  }
  cairo_surface_destroy(surface);
  // Integer means, and only when some pixel counted, to avoid dividing by zero.
  if (count > 0) {
    look.r /= count;
    look.g /= count;
    look.b /= count;
  }
  return look;
}

std::string WindowToolTip(HWND hwnd) {
  // Reads the tooltip from the GTK widget behind the window; a distinct text tells a missing
  // widget from an empty tooltip.
  GtkWidget* widget = DuiLib::testhooks::NativeWidget(hwnd);
  if (widget == nullptr) return "(no native window)";
  // GTK returns a newly allocated copy, or null when there is no tooltip, so it is copied, then
  // freed with g_free.
  gchar* tip = gtk_widget_get_tooltip_text(widget);
  const std::string text = tip != nullptr ? tip : "";
  g_free(tip);
  return text;
}

TEST_F(MessageElementTest, ALinkThatShowsAnotherAddressAsksFirstAndEachKindLooksItsOwnWay) {
  std::vector<std::string> opened;
  // Opening is recorded instead of reaching the desktop; returning true reports it as opened.
  DuiLib::SetUriLauncher([&](const std::string& uri) {
    opened.push_back(uri);
    return true;
  });
  std::vector<std::string> asked;
  // Starts as cancel; the test switches it to OK later to see the link open.
  int answer = IDCANCEL;
  DuiLib::SetMessageBoxHook([&](HWND, const std::string& text, const std::string&, UINT type) {
    asked.push_back(text);
    // Only an OK/Cancel box gets the chosen answer; any other box is acknowledged with OK.
    return (type & MB_OKCANCEL) != 0 ? answer : IDOK;
  });
  // As the main window answers "link": with the clicked link's own value.
  window_.on_notify = [](DuiLib::TNotifyUI& msg) {
    // The main window's handler is imitated: the notification's wParam is the index of the clicked
    // link within the sending CTextUI.
    auto* text = dynamic_cast<CTextUI*>(msg.pSender);
    if (msg.sType == "link" && text != nullptr)
      ombrelwnd::OpenMessageLink(text->GetLinkContent(static_cast<int>(msg.wParam)));
  };
  // Five links in order: a label that shows one address over another target, a bare address, a web
  // link labelled like a mention, a real mention and a channel.
  list_->Add(Build(Make(1, 1, kBob,
                        "[https://evil.example/steal|https://bank.example/login] "
                        "[https://bank.example/login] [https://evil.example/x|@安娜] [@u1|安娜] "
                        "[#c1|全体成员]"))
                 .release());
  list_->Add(
      Build(
          Make(
              32, 2, kService, "", "null",
              R"({"title":"v1.4.2","title_link":"https://evil.example/t","author_name":"CI","author_link":"https://evil.example/a"})"))
          .release());
  list_->Add(
      Build(Make(6, 1, kBob, "鲍勃 上传了: 接口文档.pdf",
                 R"({"name":"接口文档.pdf","addition":{"path":"/entities/d1","ext":"pdf"}})"))
          .release());
  // Both mentions read "@安娜" and the channel is prefixed with "#": the plain line the first
  // element must show.
  const std::string line =
      "https://bank.example/login https://bank.example/login @安娜 @安娜 #全体成员";
  CControlUI* text = nullptr;
  // Waits for the first and third elements to be laid out, since hover and clicks need real
  // positions.
  ASSERT_TRUE(guitest::PumpUntil([&] {
    if (list_->GetCount() < 3) return false;
    text = TextControl(list_->GetItemAt(0), line);
    return text->GetPos().bottom > text->GetPos().top &&
           list_->GetItemAt(2)->GetPos().bottom > list_->GetItemAt(2)->GetPos().top;
  }));
  const RECT pos = text->GetPos();
  // Twelve points below the control's top lies within its first line of text, where all five links
  // are expected.
  const long y = pos.top + 12;
  const std::vector<std::pair<long, long>> runs = LinkRuns(text, y);
  ASSERT_EQ(runs.size(), 5u);
  // The horizontal middle of a run, on the scanned line.
  auto middle = [&](size_t run) { return POINT{(runs[run].first + runs[run].second) / 2, y}; };

  // What the window shows, the pointer away from every link: web links (also the one that
  // reads as a mention) underlined in one colour, the mention and the channel in others.
  ::SendMessageW(window_, WM_MOUSEMOVE, 0, MAKELPARAM(2, 2));
  std::vector<Drawn> looks;
  for (const auto& run : runs)
    looks.push_back(DrawnOf(window_, run.first, run.second, pos.top, pos.top + 24));
  EXPECT_TRUE(looks[0].underlined);
  EXPECT_TRUE(looks[2].underlined);
  EXPECT_TRUE(looks[2].Like(looks[0]));
  EXPECT_FALSE(looks[3].underlined);
  EXPECT_FALSE(looks[4].underlined);
  EXPECT_FALSE(looks[3].Like(looks[2]));
  EXPECT_FALSE(looks[4].Like(looks[2]));
  EXPECT_FALSE(looks[4].Like(looks[3]));
  // Only the saved picture is wanted; the classification is not checked.
  PaintedIn(window_, pos, "message_links.png");

  // Resting on a web link shows its target.
  auto hover = [&](POINT point) {
    ::SendMessageW(window_, WM_MOUSEMOVE, 0,
                   MAKELPARAM(static_cast<uint16_t>(point.x), static_cast<uint16_t>(point.y)));
    return WindowToolTip(window_);
  };
  EXPECT_EQ(hover(middle(0)), "https://evil.example/steal");
  EXPECT_EQ(hover(middle(1)), "https://bank.example/login");
  EXPECT_EQ(hover(middle(2)), "https://evil.example/x");
  // The mention links to no web page and shows no tooltip.
  EXPECT_EQ(hover(middle(3)), "");

  auto click = [&](POINT point) {
    // Both records are cleared, so each click is judged on its own.
    opened.clear();
    asked.clear();
    window_.ClickAt(point);
  };
  // Shows the bank, opens evil.example: asked first, with the whole target; cancel opens
  // nothing, OK opens it.
  click(middle(0));
  // The first click is cancelled: one question that names the full target, and nothing opened.
  // With answer set to OK the same click opens it after one question.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].find("https://evil.example/steal"), std::string::npos);
  EXPECT_TRUE(opened.empty());
  answer = IDOK;
  click(middle(0));
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_EQ(opened, std::vector<std::string>{"https://evil.example/steal"});
  // Shows its own target: opens at once.
  click(middle(1));
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(opened, std::vector<std::string>{"https://bank.example/login"});
  // Reads as a mention: asks.
  click(middle(2));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].find("https://evil.example/x"), std::string::npos);
  // The mention and the channel open nothing.
  click(middle(3));
  click(middle(4));
  EXPECT_TRUE(opened.empty() && asked.empty());

  // An attachment's title and author link elsewhere than they read: asked.
  for (const auto& [shown, target] : std::vector<std::pair<std::string, std::string>>{
           {"v1.4.2", "https://evil.example/t"}, {"CI", "https://evil.example/a"}}) {
    CControlUI* link = TextControl(list_->GetItemAt(1), shown);
    const RECT at = link->GetPos();
    const std::vector<std::pair<long, long>> title = LinkRuns(link, (at.top + at.bottom) / 2);
    ASSERT_EQ(title.size(), 1u) << shown;
    click(POINT{(title[0].first + title[0].second) / 2, (at.top + at.bottom) / 2});
    ASSERT_EQ(asked.size(), 1u) << shown;
    EXPECT_NE(asked[0].find(target), std::string::npos);
    EXPECT_EQ(opened, std::vector<std::string>{target});
  }
  // A file's name opens the file box's address the program made itself, at once.
  CControlUI* file = TextControl(list_->GetItemAt(2), "接口文档.pdf");
  const RECT at = file->GetPos();
  const std::vector<std::pair<long, long>> name = LinkRuns(file, (at.top + at.bottom) / 2);
  ASSERT_EQ(name.size(), 1u);
  click(POINT{(name[0].first + name[0].second) / 2, (at.top + at.bottom) / 2});
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(opened, std::vector<std::string>{ombrel::kFileBoxUrl + "/entities/d1.pdf"});
  // The hooks capture this test's locals by reference and must be cleared before those go out of
  // scope.
  DuiLib::SetMessageBoxHook(nullptr);
  DuiLib::SetUriLauncher(nullptr);
}

TEST_F(MessageElementTest, HiddenControlsAreTakenOutOfNamesFileNamesTitlesAndLinkTexts) {
  {
    ombrel::ScopedCacheOnUiThreadAllowed seeding;
    ASSERT_TRUE(ombrel::UserManager::DefaultManager()->SaveUserToCache(
        ombrel::User("u9", "mallory", "mallory\u202Egnp.exe", "m@acme.example", "",
                     ombrel::User::kStateDefault, false),
        1));
  }
  struct Case {
    ombrel::Message message;
    std::vector<std::string> shows;
  };
  // Cases cover a sender name, a file name, attachment titles, authors and field titles wrapped in
  // U+200B or the isolates U+2066 and U+2069, and link labels. Each must show its visible
  // characters with the controls taken out.
  const std::vector<Case> cases = {
      {Make(1, 1, "u9", "hi"), {"mallorygnp.exe  "}},
      {Make(6, 1, kBob, "鲍勃 上传了: invoice\u202Efdp.exe",
            R"({"name":"invoice\u202efdp.exe","addition":{"path":"/entities/x","ext":"exe"}})"),
       {"创建了:  invoicefdp.exe", "invoicefdp.exe"}},
      {Make(
           32, 2, kService, "", "null",
           R"({"title":"t\u200bitle","title_link":"https://e.example","author_name":"\u2066CI\u2069","fields":[{"title":"\u202eeval","value":"v"}]})"),
       {"title", "CI", "eval"}},
      {Make(1, 1, kBob, "[https://e.example|pay\u202Elap] [#c1|\u202Eeval] [@u1|\u200Bann]"),
       {"paylap #eval @ann"}},
  };
  for (const Case& c : cases) {
    std::unique_ptr<CListContainerElementUI> element = Build(c.message);
    ASSERT_NE(element, nullptr);
    const Seen seen = Look(element.get());
    for (const std::string& text : c.shows) EXPECT_TRUE(seen.Shows(text)) << text;
    // Every text the element shows, not just the listed ones, must survive StripHiddenControls
    // unchanged.
    for (const std::string& text : seen.texts) {
      EXPECT_EQ(DuiLib::StripHiddenControls(text), text);
    }
  }
}

TEST_F(MessageElementTest, AMailsSubjectLinksToItsEncodedPageAndAsksBeforeItOpens) {
  const std::string files = "https://acme." + ombrel::kServiceDomain + "/files/";
  struct Case {
    std::string id;
    std::string subject;
    std::string page;  // "" for no link
  };
  // The id is percent-encoded as UTF-8 but its slash kept: a space becomes %20 and "ü" becomes
  // %C3%BC. An id holding "..", "?" or "#", or an empty id, yields no link at all.
  const std::vector<Case> cases = {
      {"m1", "季度报告", files + "m1"},
      {"m 2/ü", "季度报告", files + "m%202/%C3%BC"},
      {"m3", "https://bank.example/reset", files + "m3"},
      // An id that would leave the pages of files, or add a query or a fragment: no link.
      {"../../api/team/leave?confirm=1#", "季度报告", ""},
      {"..", "季度报告", ""},
      {"m4?confirm=1", "季度报告", ""},
      {"m5#x", "季度报告", ""},
      {"", "季度报告", ""},
  };
  // Built with IDOK as its answer; the asked and opened records it keeps are read after each open.
  guitest::LinkOpenings desktop(IDOK);
  for (const Case& c : cases) {
    // Built through nlohmann::json so ids and subjects with quotes or non-ASCII characters are
    // escaped correctly.
    const nlohmann::json entity = {{"_id", c.id},
                                   {"addition", {{"subject", c.subject}, {"from", "a@b.example"}}}};
    std::unique_ptr<CListContainerElementUI> element =
        Build(Make(12, 2, kService, "", entity.dump()));
    ASSERT_NE(element, nullptr) << c.id;
    const Seen seen = Look(element.get());
    // The subject line and the sender line show whether or not a link is made.
    EXPECT_TRUE(seen.Shows("标题：" + c.subject + "\n来自：a@b.example")) << c.id;
    if (c.page.empty()) {
      EXPECT_TRUE(seen.links.empty()) << c.id;
      continue;
    }
    // The sender's subject over an address of the team's site: asked first, as other people's
    // links are, with the page it opens.
    EXPECT_EQ(seen.links, std::vector<std::string>{"x=|labelled|" + c.page + "|"}) << c.id;
    desktop.Clear();
    // The link is opened the way a click would open it; it is asked about once and then opened.
    EXPECT_TRUE(ombrelwnd::OpenMessageLink(seen.links[0])) << c.id;
    ASSERT_EQ(desktop.asked.size(), 1u) << c.id;
    EXPECT_NE(desktop.asked[0].find(c.page), std::string::npos) << desktop.asked[0];
    EXPECT_EQ(desktop.opened, std::vector<std::string>{c.page});
  }
}

TEST_F(MessageElementTest, NamesTitlesAndFileNamesShowOnOneLine) {
  // A name crafted to look like an extra header line with a time of its own. Each line break
  // becomes one space, so the two breaks after "a" give two spaces.
  const std::string fake = "a\n\n鲍勃  09:00\nb.pdf";
  struct Case {
    ombrel::Message message;
    std::vector<std::string> texts;  // shown exactly so, among the element's texts
  };
  // Names, titles, file names, extensions, authors and field titles are flattened onto one line,
  // and the extension is upper-cased, so "p\ndf" shows as "P DF". A carriage return and a newline
  // each become a space. Comment text, attachment text and field values keep their line breaks.
  const std::vector<Case> cases = {
      {Make(6, 1, kBob, "鲍勃 上传了: " + fake,
            nlohmann::json{{"name", fake},
                           {"addition", {{"path", "/entities/f"}, {"ext", "p\ndf"}, {"size", 1}}}}
                .dump()),
       {"创建了:  a  鲍勃  09:00 b.pdf", "a  鲍勃  09:00 b.pdf", "P DF · 1 B"}},
      {Make(22, 1, kBob, "第一行\n第二行",
            nlohmann::json{{"name", "x"}, {"addition", {{"title", fake}, {"path", "/entities/f"}}}}
                .dump()),
       {"评论了: a  鲍勃  09:00 b.pdf", "第一行\n第二行"}},
      {Make(12, 2, kService, "",
            nlohmann::json{{"_id", "m1"}, {"addition", {{"subject", fake}, {"from", "x\r\ny"}}}}
                .dump()),
       {"标题：a  鲍勃  09:00 b.pdf\n来自：x  y"}},
      {Make(32, 2, kService, "", "null",
            nlohmann::json{{"title", fake},
                           {"author_name", "C\nI"},
                           {"text", "行一\n行二"},
                           {"fields", {{{"title", "环\n境"}, {"value", "生\n产"}}}}}
                .dump()),
       {"a  鲍勃  09:00 b.pdf", "C I", "行一\n行二", "环 境", "生\n产"}},
  };
  for (const Case& c : cases) {
    std::unique_ptr<CListContainerElementUI> element = Build(c.message);
    ASSERT_NE(element, nullptr);
    const Seen seen = Look(element.get());
    for (const std::string& text : c.texts) {
      // Exact matches: the whole text must be one of the shown ones, not a part of one.
      EXPECT_NE(std::find(seen.texts.begin(), seen.texts.end(), text), seen.texts.end())
          << text << " is not among " << ::testing::PrintToString(seen.texts);
    }
    // Also added to the list, so the saved picture shows how they are painted.
    list_->Add(element.release());
  }
  // Waits until the last element has a height, i.e. the list has been laid out.
  ASSERT_TRUE(guitest::PumpUntil([&] {
    const RECT last = list_->GetItemAt(list_->GetCount() - 1)->GetPos();
    return last.bottom > last.top;
  }));
  PaintedIn(window_, list_->GetPos(), "one_line_names.png");
}

// A text as long as the program lets anyone send (10,000 characters, each up to 4 bytes) shows
// whole, the user's own as others'; a longer one, which only comes from elsewhere, is cut at
// 10,000 characters, however few bytes these take.
TEST_F(MessageElementTest, ATextAsLongAsAnyoneMaySendShowsWholeAndALongerOneIsCut) {
  const auto repeat = [](const std::string& piece, size_t times) {
    std::string text;
    for (size_t i = 0; i < times; ++i) text += piece;
    return text;
  };
  {
    ombrel::ScopedCacheOnUiThreadAllowed seeding;
    // The "u1" cases need a sender with that uid in the cache, or no element would be built.
    ASSERT_TRUE(ombrel::UserManager::DefaultManager()->SaveUserToCache(
        ombrel::User("u1", "ann", "安", "ann@acme.example", "", ombrel::User::kStateDefault, false),
        1));
  }
  // Four bytes in UTF-8, so a text at the limit is four times as many bytes as characters.
  const std::string four_bytes = "\U00020BB7";  // a CJK character outside the first plane
  // The cases are sized from this limit. With 10,000, 3,333 repeats of "ab " plus "ab" make 10,001
  // characters, so the view keeps 9,999 and one "a" before the ellipsis; "ab " repeated 20,000
  // times is cut the same way, since 10,000 % 3 is 1.
  const size_t most = ombrel::ChatManager::kMaxTextCharacters;
  const struct {
    const char* what;
    std::string uid, text, shown;
  } cases[] = {
      {"bob's, of 4-byte characters", kBob, repeat(four_bytes, most), repeat(four_bytes, most)},
      {"the user's own", "u1", repeat(four_bytes, most), repeat(four_bytes, most)},
      {"of Chinese words", kBob, repeat("很长的消息 ", most / 6), repeat("很长的消息 ", most / 6)},
      {"one character more, from elsewhere", kBob, repeat(four_bytes, most + 1),
       repeat(four_bytes, most) + "…"},
      {"one ASCII character more, from elsewhere", kBob, repeat("ab ", most / 3) + "ab",
       repeat("ab ", most / 3) + "a…"},
      {"of ASCII, from elsewhere", kBob, repeat("ab ", 20000),
       repeat("ab ", most / 3) + std::string("ab ").substr(0, most % 3) + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<CListContainerElementUI> element = Build(Make(1, 1, c.uid, c.text));
    ASSERT_NE(element, nullptr);
    // The text as the reader sees it: without the invisible break opportunities.
    std::string longest;
    for (std::string text : Look(element.get()).texts) {
      // U+200B takes three bytes in UTF-8, hence the erase of 3.
      for (size_t at; (at = text.find("\u200B")) != std::string::npos;) text.erase(at, 3);
      // The body is the longest text, longer than the header.
      if (text.size() > longest.size()) longest = text;
    }
    EXPECT_EQ(longest.size(), c.shown.size());
    // A plain comparison instead of EXPECT_EQ, so a failure prints only the last 30 bytes and not
    // two huge strings.
    EXPECT_TRUE(longest == c.shown)
        << longest.substr(longest.size() - std::min<size_t>(longest.size(), 30));
    ExpectEverythingFits(element.get(), 700, c.what);
  }
}

TEST_F(MessageElementTest, HeightsAreMeasuredOnceAndFollowTheWidthAndTheContent) {
  std::string long_text;
  // Sixty ten-character pieces, enough to wrap into several lines at both widths.
  for (int i = 0; i < 60; ++i) long_text += "一段很长的消息文字 ";
  std::unique_ptr<CListContainerElementUI> one_line = Build(Make(1, 1, kBob, "short"));
  std::unique_ptr<CListContainerElementUI> long_one = Build(Make(1, 1, kBob, long_text));
  // A narrower width wraps into more lines, so it must give a greater height.
  const int wide = ombrelwnd::MessageElementHeight(long_one.get(), 700);
  const int narrow = ombrelwnd::MessageElementHeight(long_one.get(), 400);
  EXPECT_GT(wide, ombrelwnd::MessageElementHeight(one_line.get(), 700));
  EXPECT_GT(narrow, wide);
  // The element's own height is what the list reads; it changes only with the width.
  EXPECT_EQ(ombrelwnd::MessageElementHeight(long_one.get(), 400), narrow);
  EXPECT_EQ(ombrelwnd::MessageElementHeight(long_one.get(), 700), wide);

  // A thumbnail adds its own height to the caption's.
  WritePng(ombrelwnd::ImageCachePath(ThumbName("/entities/t", "png")), 8, 8);
  auto image = [&](int w, int h) {
    return Build(Make(5, 1, kBob, "x: a.png",
                      R"({"addition":{"path":"/entities/t","ext":"png","thumb_width":)" +
                          std::to_string(w) + R"(,"thumb_height":)" + std::to_string(h) + "}}"));
  };
  const int landscape = ombrelwnd::MessageElementHeight(image(400, 200).get(), 700);
  const int portrait = ombrelwnd::MessageElementHeight(image(200, 400).get(), 700);
  // 400x200 becomes 80x40 and 200x400 becomes 40x80, so the heights differ by exactly the 40
  // pixels between the thumbnails, the caption being the same.
  EXPECT_EQ(portrait - landscape, 40);
}

TEST_F(MessageElementTest, WhatTheNetworkSendsIsShownSanelyOrAsThePlaceholder) {
  const std::string placeholder = ombrelwnd::kUnsupportedMessageText;
  std::string huge;
  while (huge.size() < (1 << 20)) huge += "很长的文字 [https://e.example|链接] :smile: ";
  std::string fields;
  // Every third field, from the first, is long and the rest short, so both layouts are stressed.
  for (int i = 0; i < 600; ++i) {
    fields += std::string(i ? "," : "") + R"({"title":"f)" + std::to_string(i) +
              R"(","value":"v","short":)" + (i % 3 ? "1" : "0") + "}";
  }
  std::string emoji_flood;
  for (int i = 0; i < 5000; ++i) emoji_flood += ":smile:";
  struct Case {
    std::string what;
    ombrel::Message message;
    bool shown;               // false: no element at all
    std::string shows;        // a text the element shows
    // SIZE_MAX leaves the link count unchecked unless a case names a limit.
    size_t links = SIZE_MAX;  // at most this many links in the element
  };
  // Markup typed into a message shows literally and yields no links. A broken or non-object entity
  // shows the placeholder for images, files and mail, but a comment keeps its text and a link card
  // shows "[]". An unknown sender or a sender type of 9 gives no element at all.
  const std::vector<Case> cases = {
      {"1 MB of text", Make(1, 1, kBob, huge), true, "很长的文字"},
      {"a 1 MB name-less token", Make(1, 1, kBob, "[" + std::string(1 << 20, 'h') + "]"), true,
       "hhhh"},
      {"5000 emoji", Make(1, 1, kBob, emoji_flood + " end"), true, ""},
      {"injected markup",
       Make(1, 1, kBob, "{a x=|link|https://evil.example|}点我{/a}{c #FF0000}红{/c}"), true,
       "{a x=|link|https://evil.example|}点我{/a}{c #FF0000}红{/c}", 0},
      {"invalid UTF-8", Make(1, 1, kBob, std::string("a\xff\xfe b\xc3")), true, "a"},
      {"NUL and control characters",
       Make(1, 1, kBob, std::string("a\0b\r\t\x1b[31m\u202Eevil [https://e.example/\0x|l\0k]", 40)),
       true, "a"},
      {"broken image entity", Make(5, 1, kBob, "x: y.png", "{not json"), true, placeholder},
      {"image entity not an object", Make(5, 1, kBob, "x: y.png", "[1,2]"), true, placeholder},
      {"broken file entity", Make(7, 1, kBob, "x: y.pdf", "\"str\""), true, placeholder},
      {"broken mail entity", Make(12, 2, kService, "", "{"), true, placeholder},
      {"broken comment entity", Make(22, 1, kBob, "still shown", "{"), true, "still shown"},
      {"broken link card entity", Make(1, 3, kService, "", "]"), true, "[]"},
      {"broken attachment", Make(32, 2, kService, "", "null", "{\"fields\":"), true, placeholder},
      {"empty attachment", Make(32, 2, kService, "", "null", "{}"), true, placeholder},
      {"600 fields",
       Make(32, 2, kService, "", "null", "{\"title\":\"t\",\"fields\":[" + fields + "]}"), true,
       "f99"},
      {"colour that is none",
       Make(32, 2, kService, "", "null", R"({"title":"t","color":"#zz\"}{"})"), true, "t"},
      {"fields of the wrong type",
       Make(32, 2, kService, "", "null",
            R"({"title":"t","fields":[1,"a",{"title":5,"short":"x"}]})"),
       true, "t"},
      {"hostile thumbnail sizes",
       Make(
           5, 1, kBob, "x: y.png",
           R"({"addition":{"path":"/entities/../../etc/passwd","ext":"png","thumb_width":-5,"thumb_height":9223372036854775807}})"),
       true, "y.png"},
      {"unknown user", Make(1, 1, "nobody", "hi"), false, ""},
      {"unknown service", Make(32, 2, "nobody", "", "null", "{}"), false, ""},
      {"sender type that is none", Make(1, 9, kBob, "hi"), false, ""},
  };
  for (const Case& c : cases) {
    std::unique_ptr<CListContainerElementUI> element = Build(c.message);
    if (!c.shown) {
      EXPECT_EQ(element, nullptr) << c.what;
      continue;
    }
    ASSERT_NE(element, nullptr) << c.what;
    const Seen seen = Look(element.get());
    if (!c.shows.empty()) {
      EXPECT_TRUE(seen.Shows(c.shows)) << c.what;
    }
    // The element never holds more links than the case allows.
    EXPECT_LE(seen.links.size(), c.links) << c.what;
    ExpectEverythingFits(element.get(), 700, c.what);
    // Shown in the list too, where it is painted.
    list_->Add(element.release());
  }
  // The whole list paints: a paint comes after the last element went in.
  const int paints = window_.Count(WM_PAINT);
  EXPECT_TRUE(guitest::PumpUntil(
      [&] { return window_.Count(WM_PAINT) > paints && list_->GetPos().bottom > 0; }));
}

// ---- the main window, signed in to the project's peers ----

constexpr char kTeamId[] = "7e4d00000000000000000001";
constexpr char kAnnUid[] = "7e4d0000000000000000a001";
constexpr char kKindsChannel[] = "7e4d0000000000000000c090";
constexpr char kServiceId[] = "7e4d0000000000000000s001";
constexpr char kNumberedUid[] = "7e4d0000000000000000a0ff";

// Builds a message in the shape the peers serve, addressed to the kinds channel. The "ago" values
// fall from the first message pushed to the last, matching the order the window test reads them
// back.
nlohmann::json Msg(const std::string& id, const std::string& uid, int sender_type, int content_type,
                   nlohmann::json body, int ago) {
  return {{"_id", id},
          {"from", {{"uid", uid}, {"type", sender_type}}},
          {"to", {{"id", kKindsChannel}, {"type", 1}}},
          {"type", content_type},
          {"client", 14},
          {"body", std::move(body)},
          {"ago", ago}};
}

// The demo team with one more channel that holds one message of every kind.
nlohmann::json KindsTeam() {
  // The copied member keeps the second demo user's fields apart from those overwritten below; its
  // display name is sent as the number 2046, not a string.
  nlohmann::json team = ombreltest::DemoTeam();
  // A member whose display name the service sends as a number.
  nlohmann::json numbered = team["users"][1];
  numbered["uid"] = kNumberedUid;
  numbered["name"] = "n2046";
  numbered["display_name"] = 2046;
  numbered["email"] = "n2046@demo.example";
  team["users"].push_back(numbered);
  // Every team user, the numbered one included, is a member of the new channel.
  nlohmann::json members = nlohmann::json::array();
  for (const auto& user : team["users"]) {
    members.push_back({{"uid", user["uid"]}, {"display_name", user["display_name"]}});
  }
  // The name carries U+202E, which the window test expects stripped from the channel list and the
  // title.
  team["channels"].push_back({{"_id", kKindsChannel},
                              {"name", "消息\u202E样式"},
                              {"visibility", 1},
                              {"desc", "每种消息各一条"},
                              {"members", members},
                              {"team_id", kTeamId},
                              {"created_at", 1700000000},
                              {"created_by", {{"uid", kAnnUid}}}});
  const std::string bob = "7e4d0000000000000000a002";
  const std::string chen = "7e4d0000000000000000a003";
  const std::string eva = "7e4d0000000000000000a005";
  const std::string gao = "7e4d0000000000000000a007";
  const std::string lin = "7e4d0000000000000000a010";
  // Pushed in the order the test indexes them: the third is the grey line, the tenth is type 33
  // shown as the placeholder, the eleventh is literal markup, the twelfth and thirteenth hold
  // emoji and the last comes from the numbered member.
  auto& m = team["messages"];
  m.push_back(Msg("7e4d00000000000000k0001", kAnnUid, 1, 1,
                  {{"content",
                    "新版消息视图来了 :tada: 支持 [https://ombrel.chat/blog|链接]、"
                    "[@" +
                        bob +
                        "|鲍勃]、[#7e4d0000000000000000c002|随便聊聊] 和 "
                        "[!everyone]，*粗体* 与 10:30:00 原样显示。"}},
                  1100));
  m.push_back(Msg("7e4d00000000000000k0002", bob, 1, 1, {{"content", ":+1:"}}, 1000));
  m.push_back(Msg("7e4d00000000000000k0003", chen, 1, 3, {{"content", "陈晨 加入了频道"}}, 950));
  // Its thumbnail file is written to the image cache in SetUp, so it shows without a download.
  m.push_back(Msg("7e4d00000000000000k0004", eva, 1, 5,
                  {{"content", "伊娃 上传了: 活动海报.png"},
                   {"attachment",
                    {{"_id", "f1"},
                     {"name", "活动海报.png"},
                     {"addition",
                      {{"path", "/entities/poster01"},
                       {"ext", "png"},
                       {"thumb_width", 400},
                       {"thumb_height", 240}}}}}},
                  900));
  m.push_back(
      Msg("7e4d00000000000000k0005", bob, 1, 6,
          {{"content", "鲍勃 上传了: 接口文档.pdf"},
           {"attachment",
            {{"_id", "f2"},
             {"name", "接口文档.pdf"},
             {"addition", {{"path", "/entities/doc01"}, {"ext", "pdf"}, {"size", 245760}}}}}},
          800));
  m.push_back(Msg(
      "7e4d00000000000000k0006", gao, 1, 22,
      {{"content", "第三页的图表需要更新数据"},
       {"attachment",
        {{"_id", "f2"},
         {"name", "接口文档.pdf"},
         {"addition", {{"title", "接口文档.pdf"}, {"path", "/entities/doc01"}, {"ext", "pdf"}}}}}},
      700));
  m.push_back(
      Msg("7e4d00000000000000k0007", kServiceId, 2, 12,
          {{"content", ""},
           {"attachment",
            {{"_id", "mail01"},
             {"addition", {{"subject", "季度报表已生成"}, {"from", "reports@demo.example"}}}}}},
          600));
  m.push_back(
      Msg("7e4d00000000000000k0008", kServiceId, 2, 32,
          {{"content", ""},
           {"inline_attachment",
            {{"pretext", "部署完成"},
             {"color", "#3FD1BE"},
             {"title", "ombrel-web v1.4.2"},
             {"title_link", "https://ci.demo.example/builds/142"},
             {"author_name", "持续集成"},
             {"text", "全部 128 个测试通过"},
             {"fields",
              {{{"title", "环境"}, {"value", "生产"}, {"short", 1}},
               {{"title", "耗时"}, {"value", "4 分 12 秒"}, {"short", 1}},
               {{"title", "变更"}, {"value", "消息视图、会话列表与托盘"}, {"short", 0}}}}}}},
          500));
  m.push_back(Msg("7e4d00000000000000k0009", kServiceId, 3, 1,
                  {{"content", ""},
                   {"attachment",
                    {{"addition",
                      {{"link", "https://ombrel.chat/docs/messages"},
                       {"summary",
                        "消息视图如何显示文字、链接、表情、"
                        "附件与文件。"}}}}}},
                  400));
  m.push_back(Msg("7e4d00000000000000k0010", lin, 1, 33, {{"content", ""}}, 300));
  m.push_back(Msg("7e4d00000000000000k0011", bob, 1, 1,
                  {{"content",
                    "{a x=|link|https://evil.example|}点我{/a} 和 {c #FF0000}红色{/c} "
                    "都原样显示"}},
                  200));
  m.push_back(Msg("7e4d00000000000000k0012", kAnnUid, 1, 1,
                  {{"content", "emoji test :smile: :thumbsup: :tada: done"}}, 150));
  m.push_back(Msg("7e4d00000000000000k0013", bob, 1, 1,
                  {{"content", "收到：「:white_check_mark::heart:」 :+1: 我这就看。"}}, 100));
  m.push_back(Msg("7e4d00000000000000k0014", kNumberedUid, 1, 1, {{"content", "数字名字"}}, 50));
  return team;
}

// Must match the number of messages pushed in KindsTeam, since the tests wait for exactly this
// many elements.
constexpr int kKindsMessages = 14;

// Runs as the Driver's program entry and only opens the main window.
int ShowMainWindow() {
  ombrelwnd::WindowManager::Instance()->ShowMainWnd();
  return 0;
}

ombrelwnd::MainWnd* Main() { return ombrelwnd::WindowManager::Instance()->main_wnd; }

// Looks the control up in the topmost window's paint manager; null when there is no window or no
// such control.
CControlUI* MainControl(const std::string& name) {
  DuiLib::CPaintManagerUI* manager =
      DuiLib::testhooks::PaintManagerOf(DuiLib::testhooks::TopmostWindow());
  return manager != nullptr ? manager->FindControl(name) : nullptr;
}

// Signs in to the peers as the first member, and fills the cache with members and services before
// the window opens, so every sender in the kinds channel can be shown.
class MessageViewWindowTest : public ::testing::Test {
 protected:
  // The peers are costly, so they are started once per suite with the kinds team and reseeded
  // before each test.
  static void SetUpTestSuite() { peers_ = new ombreltest::TeamPeers(KindsTeam()); }
  static void TearDownTestSuite() {
    delete peers_;
    peers_ = nullptr;
  }

  void SetUp() override {
    if (!guitest::DisplayReady()) GTEST_SKIP() << "no X display";
    peers_->Reseed();
    cache_env_ = std::make_unique<ombreltest::ScopedEnv>("XDG_CACHE_HOME", temp_.File("cache"));
    data_env_ = std::make_unique<ombreltest::ScopedEnv>("XDG_DATA_HOME", temp_.File("data"));
    // A fresh session for the first member, whose tokens the director signs in with.
    const ombreltest::WebApiPeer::Session s = peers_->web().OpenSession(kAnnUid, kTeamId);
    ombrel::ScopedCacheOnUiThreadAllowed seeding;
    auto director = std::make_unique<ombrel::Director>();
    ASSERT_TRUE(director->Init(ombrel::User(kAnnUid, "ann", "安娜", "ann@demo.example", "ann.png",
                                            ombrel::User::kStateDefault, false),
                               ombrel::Team(kTeamId, peers_->subdomain(), peers_->team_name()), 0,
                               ombrel::Token(kAnnUid, s.token, s.im_token, s.secret),
                               temp_.File("data"), "", "dev-msgview", ombrelwnd::kClientVersion,
                               ombrelwnd::kStoreName));
    // The default director takes ownership of the released pointer.
    ombrel::Director::ResetDefaultDirector(director.release());
    // The promise is shared so the callback, which copies its lambda, still holds it whenever it
    // fires. Await then waits on its future.
    auto members = std::make_shared<std::promise<bool>>();
    auto members_done = members->get_future();
    ombrel::UserManager::DefaultManager()->GetTeamMembers(
        [members](bool ok, const std::string&, auto) { members->set_value(ok); });
    ASSERT_TRUE(ombreltest::Await(members_done));
    auto services = std::make_shared<std::promise<bool>>();
    auto services_done = services->get_future();
    ombrel::ServiceManager::DefaultManager()->GetServices(
        [services](bool ok, const std::string&, auto) { services->set_value(ok); });
    ASSERT_TRUE(ombreltest::Await(services_done));
    // The poster's thumbnail was fetched before.
    WritePng(ombrelwnd::ImageCachePath("/entities/poster01.png"), 400, 240);
  }

  void TearDown() override {
    // Here the wait must succeed within 30 seconds, since the window tests leave real requests
    // behind.
    EXPECT_TRUE(ombrel::HttpClient::WaitUntilIdle(std::chrono::seconds(30)));
    ombrel::Director::ResetDefaultDirector(nullptr);
  }

  inline static ombreltest::TeamPeers* peers_ = nullptr;
  ombreltest::TempDir temp_;
  std::unique_ptr<ombreltest::ScopedEnv> cache_env_, data_env_;
};

// Null until the main window exists and has the control.
DuiLib::CListUI* ChatDisplay() {
  return dynamic_cast<DuiLib::CListUI*>(MainControl("chat_display"));
}

TEST_F(MessageViewWindowTest, AConversationWithEveryKindOfMessage) {
  guitest::Driver::Run(ShowMainWindow, [&](guitest::Driver& d) {
    ASSERT_TRUE(d.WaitForWindow("MainWindow"));
    const std::string item = std::string("channelItem_") + kKindsChannel;
    // Listed once the start-up chain has synced the messages into the cache.
    ASSERT_TRUE(d.WaitUntil([&] { return MainControl(item) != nullptr; }));
    ASSERT_TRUE(d.Click(item));
    ASSERT_TRUE(d.WaitUntil(
        [] { return ChatDisplay() != nullptr && ChatDisplay()->GetCount() == kKindsMessages; }));
    // Every avatar arrives from the object storage and is applied.
    ASSERT_TRUE(d.WaitUntil([] {
      int downloaded = 0;
      for (int i = 0; i < ChatDisplay()->GetCount(); ++i) {
        Walk(ChatDisplay()->GetItemAt(i), [&](CControlUI* control) {
          auto* button = dynamic_cast<CButtonUI*>(control);
          if (button != nullptr && button->GetFixedWidth() == 36 &&
              button->GetNormalImage().find("avatar_default") == std::string::npos)
            ++downloaded;
        });
      }
      return downloaded == kKindsMessages;
    }));
    std::vector<std::string> shown;
    d.OnUi([&] {
      for (int i = 0; i < ChatDisplay()->GetCount(); ++i) {
        const Seen seen = Look(ChatDisplay()->GetItemAt(i));
        // The first text after the header is the message body; an element with none records an
        // empty string.
        shown.push_back(seen.texts.size() > 1 ? seen.texts[1] : "");
      }
    });
    ASSERT_EQ(shown.size(), static_cast<size_t>(kKindsMessages));
    // The channel's name reads as written, in the list and as the title.
    d.OnUi([&] {
      // The override character is gone from the channel's name in both places.
      EXPECT_TRUE(Look(MainControl(item)).Shows("#消息样式"));
      EXPECT_EQ(MainControl("title_label")->GetText(), "#消息样式");
    });
    EXPECT_EQ(shown[2], "陈晨 加入了频道");
    EXPECT_EQ(shown[9], ombrelwnd::kUnsupportedMessageText);
    EXPECT_EQ(shown[10],
              "{a x=|link|https://evil.example|}点我{/a} 和 {c #FF0000}红色{/c} 都原样显示");
    // Emoji where they were written.
    EXPECT_EQ(shown[11], "emoji test \U0001F604\uFE0F \U0001F44D\uFE0F \U0001F389\uFE0F done");
    EXPECT_EQ(shown[12], "收到：「\u2705\uFE0F\u2764\uFE0F」 \U0001F44D\uFE0F 我这就看。");
    // A display name sent as a number reads as its digits.
    d.OnUi([&] {
      const Seen numbered = Look(ChatDisplay()->GetItemAt(13));
      ASSERT_FALSE(numbered.texts.empty());
      // The numeric display name is shown as its digits, then the two spaces before the time.
      EXPECT_EQ(numbered.texts[0].rfind("2046  ", 0), 0u) << numbered.texts[0];
    });
    // Opening scrolls to the newest message; the picture starts at the oldest, then goes on.
    ASSERT_TRUE(d.WaitUntil([] {
      return ChatDisplay()->GetScrollRange().cy > 0 &&
             ChatDisplay()->GetScrollPos().cy == ChatDisplay()->GetScrollRange().cy;
    }));
    // Scrolls back to the top before the first picture is saved, then to the middle and the end
    // for the other two.
    d.OnUi([] { ChatDisplay()->HomeUp(); });
    ASSERT_TRUE(d.WaitUntil([] { return ChatDisplay()->GetScrollPos().cy == 0; }));
    d.SavePng("message_kinds");
    d.OnUi([] { ChatDisplay()->SetScrollPos(SIZE{0, ChatDisplay()->GetScrollRange().cy / 2}); });
    d.SavePng("message_kinds_middle");
    d.OnUi([] { ChatDisplay()->EndDown(); });
    d.SavePng("message_kinds_end");
  });
}

TEST_F(MessageViewWindowTest, ImagesArrivingForARebuiltListOrAClosedWindowAreDropped) {
  guitest::Driver::Run(ShowMainWindow, [&](guitest::Driver& d) {
    ASSERT_TRUE(d.WaitForWindow("MainWindow"));
    const std::string item = std::string("channelItem_") + kKindsChannel;
    ASSERT_TRUE(d.WaitUntil([&] { return MainControl(item) != nullptr; }));
    ASSERT_TRUE(d.Click(item));
    ASSERT_TRUE(d.WaitUntil(
        [] { return ChatDisplay() != nullptr && ChatDisplay()->GetCount() == kKindsMessages; }));
    // One small picture used for every delivery below.
    const std::string picture = temp_.File("picture.png");
    WritePng(picture, 40, 40);
    HWND main = d.Window("MainWindow");
    CButtonUI* kept = nullptr;
    d.OnUi([&] {
      // Pictures on their way to the buttons of the messages shown now, and to one that stays.
      for (int i = 0; i < ChatDisplay()->GetCount(); ++i) {
        Walk(ChatDisplay()->GetItemAt(i), [&](CControlUI* control) {
          if (auto* button = dynamic_cast<CButtonUI*>(control))
            DuiLib::ShowPictureFile(main, button, picture, SIZE{40, 40});
        });
      }
      // A button outside the message list; the rebuild leaves it in place, so its picture must
      // still be applied.
      kept = dynamic_cast<CButtonUI*>(MainControl("personal_menu_btn"));
      DuiLib::ShowPictureFile(main, kept, picture, SIZE{40, 40});
      // The conversation is opened again before they arrive: every element is rebuilt.
      Main()->LoadMessages(kKindsChannel);
    });
    // Once the kept button shows its picture, deliveries have reached the window.
    ASSERT_TRUE(
        d.WaitUntil([&] { return DuiLib::PicturePathOf(kept->GetNormalImage()) == picture; }));
    // None of the rebuilt buttons may show the picture sent to the buttons they replaced.
    int with_picture = 0;
    d.OnUi([&] {
      for (int i = 0; i < ChatDisplay()->GetCount(); ++i) {
        Walk(ChatDisplay()->GetItemAt(i), [&](CControlUI* control) {
          auto* button = dynamic_cast<CButtonUI*>(control);
          if (button != nullptr && DuiLib::PicturePathOf(button->GetNormalImage()) == picture)
            ++with_picture;
        });
      }
    });
    EXPECT_EQ(with_picture, 0);
    // For a window that has gone, what is on its way is freed (the leak checker watches).
    std::string other = temp_.File("other.png");
    WritePng(other, 40, 40);
    // The picture is requested for the window that quits right after it, so its delivery arrives
    // for a window that is gone.
    d.OnUi([&] { DuiLib::ShowPictureFile(main, kept, other, SIZE{40, 40}); });
    d.Quit();
    ASSERT_TRUE(d.WaitWindowGone("MainWindow"));
  });
}

}  // namespace
