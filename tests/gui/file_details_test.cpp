// The file details panel: its pieces (size text, time, preview box) by tables, then the panel
// against the real core signed in as ann to the demo team on the project's peers, with shared
// files of 设计讨论 seeded on the Web API peer.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "gui/dialogs/file_details_wnd.h"
#include "gui/platform/button.h"
#include "gui/platform/clipboard.h"
#include "gui/platform/container.h"
#include "gui/platform/label.h"
#include "gui/platform/markup.h"
#include "gui/platform/menu.h"
#include "gui/platform/message_loop.h"
#include "gui/platform/picture.h"
#include "gui/platform/rich_edit.h"
#include "gui/platform/shell_open.h"
#include "gui/platform/text.h"
#include "gui/shell/gui_utils.h"
#include "main_window_fixture.h"

namespace {

using guitest::Driver;
using namespace maintest;
using ombrelwnd::FileDetailsWnd;

// The window class the driver waits for; DetailsWindow finds the same panel through the window
// manager instead.
constexpr char kDetailsWindow[] = "FileDetailsWnd";

// ---- pieces ----

TEST(FileSizeText, EachRangeHasItsUnit) {
  // Below 1024 bytes the count is shown whole in Bytes, below 1 MiB in KB with one decimal, and
  // above that in MB with no larger unit. For example, 1048575 / 1024 = 1023.999, which is rounded
  // to "1024.0KB", and 5 GiB shows as "5120.0MB". Negative sizes stay in Bytes.
  const struct {
    int64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0Bytes"},       {512, "512Bytes"},
      {1023, "1023Bytes"}, {1024, "1.0KB"},
      {1536, "1.5KB"},     {1048575, "1024.0KB"},
      {1048576, "1.0MB"},  {5LL * 1024 * 1024 * 1024, "5120.0MB"},
      {-1, "-1Bytes"},     {-5000, "-5000Bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(ombrelwnd::FileSizeText(c.bytes), c.text) << c.bytes;
}

TEST(FileDetailsTimeText, LocalTimeToTheMinute) {
  // TZ is set to UTC and tzset() rereads it, so the local-time conversion gives fixed text;
  // seconds are dropped.
  ombreltest::ScopedEnv zone("TZ", "UTC");
  tzset();
  EXPECT_EQ(ombrelwnd::FileDetailsTimeText(0), "1970/01/01 00:00");
  EXPECT_EQ(ombrelwnd::FileDetailsTimeText(1700000000), "2023/11/14 22:13");
}

// The preview area is 300 wide by 177 high, and the box keeps the picture's proportions. For
// 800x1200 the height limits: 177 high, 800 * 177 / 1200 = 118 wide, centred at (300 - 118) / 2 =
// 91. For 1200x900, the full width would need 225 rows, more than 177, so the box is 236 x 177 at
// (300 - 236) / 2 = 32.
TEST(FitDetailsPreview, KeepsTheProportionsInsideThePreviewArea) {
  const struct {
    int64_t width, height;
    int w, h, left, top;
  } cases[] = {
      {1200, 600, 300, 150, 12, 13},
      {800, 1200, 118, 177, 91, 0},
      // Wider than high, yet the full width would be too high for the area.
      {1200, 900, 236, 177, 32, 0},
      {500, 500, 177, 177, 61, 0},
      // No sizes (or nonsense): the whole area.
      {0, 0, 300, 177, 12, 0},
      {0, 600, 300, 177, 12, 0},
      {-4, 3, 300, 177, 12, 0},
      // Extremes stay at least one pixel and do not overflow.
      {INT64_MAX, 1, 300, 1, 12, 88},
      {1, INT64_MAX, 1, 177, 149, 0},
  };
  // Each failure names the input size, so a wrong row is easy to find.
  for (const auto& c : cases) {
    const ombrelwnd::DetailsPreviewBox box = ombrelwnd::FitDetailsPreview(c.width, c.height);
    EXPECT_EQ(box.width, c.w) << c.width << "x" << c.height;
    EXPECT_EQ(box.height, c.h) << c.width << "x" << c.height;
    EXPECT_EQ(box.left, c.left) << c.width << "x" << c.height;
    EXPECT_EQ(box.top, c.top) << c.width << "x" << c.height;
  }
}

// ---- the panel ----

constexpr char kImageId[] = "f1de00000000000000000e01";
// The seeded entity ids. kUnknownUid is a writer the user cache does not know, so their name shows
// empty. kHostile looks like markup and must be shown as plain text. kLongComment is long enough
// to wrap over several lines.
constexpr char kDocumentId[] = "f1de00000000000000000e02";
constexpr char kSnippetId[] = "f1de00000000000000000e03";
constexpr char kPdfId[] = "f1de00000000000000000e04";
constexpr char kUnknownUid[] = "7e4d0000000000000000afff";
constexpr char kHostile[] = "<b>x</b> {a evil}";
constexpr char kLongComment[] =
    "谁写的？这张海报的配色和上一版比起来亮了很多，标题的字号也可以再大一点，"
    "这样在走廊里远远地也能看清。";
// The creation time of every seeded file; the image's comments follow at +60, +120 and +180
// seconds.
constexpr int64_t kCreatedAt = 1700000000;

// Builds a comment in the shape the Web API peer serves for an entity.
nlohmann::json Comment(const char* id, const char* uid, int64_t at, const char* content) {
  return {{"_id", id}, {"created_by", {{"uid", uid}}}, {"created_at", at}, {"content", content}};
}

// Builds a shared file of the 设计讨论 channel. Its name is the addition's "title", or "" when the
// addition has none.
nlohmann::json SharedFile(const char* id, int type, const char* uid, nlohmann::json addition,
                          nlohmann::json comments = nlohmann::json::array()) {
  return {{"_id", id},
          {"name", addition.value("title", "")},
          {"type", type},
          {"created_by", {{"uid", uid}}},
          {"created_at", kCreatedAt},
          {"addition", addition},
          {"comments", comments},
          {"team_id", kTeamId},
          {"ref_id", kDesign},
          {"ref_type", 1}};
}

// Returns null when the window has no paint manager, for example for a null HWND after the panel
// has closed.
DuiLib::CControlUI* Find(HWND window, const std::string& name) {
  DuiLib::CPaintManagerUI* manager = DuiLib::testhooks::PaintManagerOf(window);
  return manager != nullptr ? manager->FindControl(name) : nullptr;
}

template <class T>
T* FindAs(HWND window, const std::string& name) {
  return dynamic_cast<T*>(Find(window, name));
}

// Returns null while no details panel exists.
HWND DetailsWindow() {
  ombrelwnd::FileDetailsWnd* details = ombrelwnd::WindowManager::Instance()->file_details_wnd;
  return details != nullptr ? details->GetHWND() : nullptr;
}

// A comment row: its meta line ("name  time") and its text control.
struct Row {
  // The first label of the row's column, "name  time"; the name part is empty for an unknown
  // writer.
  std::string meta;
  DuiLib::CTextUI* text = nullptr;
  // The row item's fixed height, which grows with the number of lines in the comment.
  int height = 0;
};

// Each item of comment_list is expected to hold a line whose second child is a column of the meta
// label and the text. Without a list, the result is empty.
std::vector<Row> Rows(HWND window) {
  std::vector<Row> rows;
  auto* list = FindAs<DuiLib::CContainerUI>(window, "comment_list");
  for (int i = 0; list != nullptr && i < list->GetCount(); ++i) {
    auto* item = dynamic_cast<DuiLib::CContainerUI*>(list->GetItemAt(i));
    auto* line = dynamic_cast<DuiLib::CContainerUI*>(item->GetItemAt(0));
    auto* column = dynamic_cast<DuiLib::CContainerUI*>(line->GetItemAt(1));
    rows.push_back(Row{column->GetItemAt(0)->GetText(),
                       dynamic_cast<DuiLib::CTextUI*>(column->GetItemAt(1)),
                       item->GetFixedHeight()});
  }
  return rows;
}

// What a row's text shows on screen.
std::string Shown(const Row& row) {
  return row.text != nullptr ? DuiLib::ParseMarkup(row.text->GetText()).plain : "<none>";
}

class FileDetailsTest : public MainWindowTest {
 protected:
  // Four shared files, one of each kind the first test checks: an image by bob with three
  // comments, a document by ann, a snippet by chen whose format shows as "C, C++, C#", and a PDF
  // by an unknown writer.
  nlohmann::json Patch() override {
    return {
        {"entities",
         {SharedFile(kImageId, 5, kBobUid,
                     {{"title", "海报.png"},
                      {"path", "files/poster"},
                      {"ext", "png"},
                      {"size", 1536},
                      {"thumb_width", 1200},
                      {"thumb_height", 600}},
                     {Comment("c1", kBobUid, kCreatedAt + 60, "颜色再亮一点"),
                      Comment("c2", kUnknownUid, kCreatedAt + 120, kLongComment),
                      Comment("c3", kChenUid, kCreatedAt + 180, kHostile)}),
          SharedFile(
              kDocumentId, 7, kAnnUid,
              {{"title", "会议纪要"}, {"size", 2048}, {"content", "第一行：目标\n第二行：排期"}}),
          SharedFile(
              kSnippetId, 8, kChenUid,
              {{"title", "main.cpp"}, {"size", 13}, {"format", 3}, {"content", "int main() {}"}}),
          SharedFile(kPdfId, 1, kUnknownUid,
                     {{"title", "report.pdf"},
                      {"path", "files/report"},
                      {"ext", "pdf"},
                      {"size", 5LL * 1024 * 1024}})}}};
  }

  // Opens the panel over the right edge of the main window, as the file list would.
  static bool OpenDetails(Driver& d, const std::string& entity_id) {
    if (!WaitForList(d)) return false;
    // The opening runs as a task posted to the main window's loop, as a handler of the file list
    // would run it. The panel sits at right - kWidth, at the main window's top, and as tall as the
    // main window.
    d.OnUi([entity_id] {
      RECT rect{};
      GetWindowRect(Main()->GetHWND(), &rect);
      DuiLib::PostTask(Main()->GetHWND(), [entity_id, rect] {
        ombrelwnd::WindowManager::Instance()->ShowFileDetailsWnd(
            entity_id, rect.right - FileDetailsWnd::kWidth, rect.top, rect.bottom - rect.top);
      });
    });
    // The window existing does not mean the entity has loaded; WaitForEntity waits for that.
    return d.WaitForWindow(kDetailsWindow);
  }

  // Waits until the entity has been shown (its title is in the header).
  static bool WaitForEntity(Driver& d, const std::string& title) {
    return d.WaitUntil([&] {
      auto* name = Find(DetailsWindow(), "file_name_label");
      return name != nullptr && name->GetText() == title;
    });
  }

  static bool Close(Driver& d) { return d.Click("close_btn") && d.WaitWindowGone(kDetailsWindow); }

  // Counts the Web API peer's log entries whose method and path match exactly; the query string is
  // not part of the path.
  int Requests(const std::string& method, const std::string& path) {
    int count = 0;
    for (const auto& entry : peers_->web().Log()) {
      if (entry["method"] == method && entry["path"] == path) ++count;
    }
    return count;
  }

  // The comments the service holds for an entity of 设计讨论.
  std::vector<std::string> StoredComments(const std::string& entity_id) {
    // Reads the peer's stored state, so it shows what the service accepted rather than what the
    // panel displays.
    std::vector<std::string> contents;
    for (const auto& entity : peers_->web().SharedFiles(kDesign)) {
      if (entity["_id"] != entity_id) continue;
      for (const auto& comment : entity["comments"]) contents.push_back(comment["content"]);
    }
    return contents;
  }

  static std::string CommentPath(const std::string& entity_id) {
    return "/api/entities/" + entity_id + "/comment";
  }
};

TEST_F(FileDetailsTest, ShowsEachKindWithAuthorDateSizeAndPreview) {
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    // An image by bob: its thumbnail fitted into the preview area, and its comments.
    ASSERT_TRUE(OpenDetails(d, kImageId));
    ASSERT_TRUE(WaitForEntity(d, "海报.png"));
    HWND window = d.Window(kDetailsWindow);
    d.OnUi([&] {
      // Where the opener put it: over the right edge of the main window, as high as it.
      RECT rect{};
      RECT main{};
      GetWindowRect(window, &rect);
      GetWindowRect(Main()->GetHWND(), &main);
      EXPECT_EQ(rect.left, main.right - FileDetailsWnd::kWidth);
      EXPECT_EQ(rect.top, main.top);
      EXPECT_EQ(rect.right, main.right);
      EXPECT_EQ(rect.bottom, main.bottom);
      EXPECT_EQ(Find(window, "author_label")->GetText(), "鲍勃");
      EXPECT_EQ(Find(window, "file_name_label")->GetToolTip(), "海报.png");
      EXPECT_EQ(Find(window, "create_time_label")->GetText(),
                ombrelwnd::FileDetailsTimeText(kCreatedAt));
      // The size text and the kind are separated by four spaces.
      EXPECT_EQ(Find(window, "file_size_label")->GetText(), "1.5KB    PNG文件");
      EXPECT_EQ(FindAs<DuiLib::CButtonUI>(window, "file_type_btn")->GetNormalImage(),
                "file_type/file_type_image.png");
      EXPECT_TRUE(Find(window, "download_btn")->IsVisible());
      EXPECT_TRUE(Find(window, "entity_preview_layout")->IsVisible());
      EXPECT_FALSE(Find(window, "snippet_doc_richedit")->IsVisible());
      DuiLib::CControlUI* preview = Find(window, "file_preview_btn");
      // These equal FitDetailsPreview(1200, 600): 300 x 150 at left 12, top 13.
      EXPECT_EQ(preview->GetFixedWidth(), 300);
      EXPECT_EQ(preview->GetFixedHeight(), 150);
      EXPECT_EQ(preview->GetPadding().left, 12);
      EXPECT_EQ(preview->GetPadding().top, 13);

      EXPECT_EQ(Find(window, "comment_number_label")->GetText(), "3");
      const std::vector<Row> rows = Rows(window);
      ASSERT_EQ(rows.size(), 3u);
      EXPECT_EQ(rows[0].meta, "鲍勃  " + ombrelwnd::FileDetailsTimeText(kCreatedAt + 60));
      EXPECT_EQ(Shown(rows[0]), "颜色再亮一点");
      // A writer the cache does not know: no name.
      EXPECT_EQ(rows[1].meta, "  " + ombrelwnd::FileDetailsTimeText(kCreatedAt + 120));
      // A comment of several lines gets the room they need.
      EXPECT_EQ(Shown(rows[1]), kLongComment);
      // The long comment's row must be more than 15 pixels taller than a one-line row.
      EXPECT_GE(rows[0].height, 45);
      EXPECT_GT(rows[1].height, rows[0].height + 15);
      // Someone else's words never become markup.
      EXPECT_EQ(Shown(rows[2]), kHostile);
      EXPECT_EQ(rows[2].text->GetLinkCount(), 0);
    });
    // The thumbnail arrives from the file box and is the preview's picture.
    ASSERT_TRUE(d.WaitUntil([&] {
      const std::string image = DuiLib::PicturePathOf(
          FindAs<DuiLib::CButtonUI>(window, "file_preview_btn")->GetNormalImage());
      return !image.empty() && std::filesystem::exists(image);
    }));
    bool thumb_asked = false;
    for (const auto& entry : peers_->web().Log()) {
      // The thumbnail is requested at the fitted size, 300x150, with the file's extension.
      if (entry["path"] == "/thumb/files/poster_300x150.png") thumb_asked = true;
    }
    EXPECT_TRUE(thumb_asked);
    d.SavePng("file_details_image");
    ASSERT_TRUE(Close(d));

    // A document of ann's: its text in the text box, no download.
    ASSERT_TRUE(OpenDetails(d, kDocumentId));
    ASSERT_TRUE(WaitForEntity(d, "会议纪要"));
    window = d.Window(kDetailsWindow);
    d.OnUi([&] {
      EXPECT_EQ(Find(window, "author_label")->GetText(), "安娜");
      EXPECT_EQ(Find(window, "file_size_label")->GetText(), "2.0KB    文档");
      EXPECT_EQ(FindAs<DuiLib::CButtonUI>(window, "file_type_btn")->GetNormalImage(),
                "file_type/file_type_document.png");
      EXPECT_TRUE(Find(window, "snippet_doc_richedit")->IsVisible());
      EXPECT_EQ(Find(window, "snippet_doc_richedit")->GetText(), "第一行：目标\n第二行：排期");
      EXPECT_FALSE(Find(window, "entity_preview_layout")->IsVisible());
      EXPECT_FALSE(Find(window, "download_btn")->IsVisible());
      EXPECT_EQ(Find(window, "comment_number_label")->GetText(), "0");
      EXPECT_TRUE(Rows(window).empty());
    });
    d.SavePng("file_details_document");
    ASSERT_TRUE(Close(d));

    // A snippet: its language in the size line.
    ASSERT_TRUE(OpenDetails(d, kSnippetId));
    ASSERT_TRUE(WaitForEntity(d, "main.cpp"));
    window = d.Window(kDetailsWindow);
    d.OnUi([&] {
      EXPECT_EQ(Find(window, "file_size_label")->GetText(), "13Bytes    C, C++, C#");
      EXPECT_EQ(FindAs<DuiLib::CButtonUI>(window, "file_type_btn")->GetNormalImage(),
                "file_type/file_type_snippet.png");
      EXPECT_EQ(Find(window, "snippet_doc_richedit")->GetText(), "int main() {}");
    });
    ASSERT_TRUE(Close(d));

    // Any other file, by someone the cache does not know: no name, and its type's icon large.
    ASSERT_TRUE(OpenDetails(d, kPdfId));
    ASSERT_TRUE(WaitForEntity(d, "report.pdf"));
    window = d.Window(kDetailsWindow);
    d.OnUi([&] {
      EXPECT_EQ(Find(window, "author_label")->GetText(), "");
      EXPECT_EQ(Find(window, "file_size_label")->GetText(), "5.0MB    PDF文件");
      EXPECT_EQ(FindAs<DuiLib::CButtonUI>(window, "file_type_btn")->GetNormalImage(),
                "file_type/file_type_pdf.png");
      auto* preview = FindAs<DuiLib::CButtonUI>(window, "file_preview_btn");
      EXPECT_EQ(preview->GetNormalImage(), "file_type/file_type_pdf.png");
      // A file without a thumbnail shows its type icon in a 100-wide preview inside a 120-high
      // layout.
      EXPECT_EQ(preview->GetFixedWidth(), 100);
      EXPECT_EQ(Find(window, "entity_preview_layout")->GetFixedHeight(), 120);
      EXPECT_TRUE(Find(window, "download_btn")->IsVisible());
    });
    d.SavePng("file_details_other");
    // The download opens the file on the file box.
    std::string opened;
    // Replaces the launcher, so the download's address is captured instead of opening a browser.
    DuiLib::SetUriLauncher([&](const std::string& uri) {
      opened = uri;
      return true;
    });
    ASSERT_TRUE(d.Click("download_btn"));
    EXPECT_TRUE(d.WaitUntil([&] { return !opened.empty(); }));
    EXPECT_NE(opened.find("/files/report.pdf"), std::string::npos) << opened;
    // Where no program opens web pages, the window says so.
    d.OnUi([] { DuiLib::SetUriLauncher([](const std::string&) { return false; }); });
    ASSERT_TRUE(d.Click("download_btn"));
    std::string box;
    EXPECT_TRUE(d.WaitForMessageBox(&box));
    EXPECT_EQ(box, ombrelwnd::kNoProgramForWebPage);
    // Restores the default launcher, so later tests are not affected by this test's stub.
    DuiLib::SetUriLauncher(nullptr);
    ASSERT_TRUE(Close(d));
  });
}

TEST_F(FileDetailsTest, APostedCommentAppearsOnceAndReachesTheServiceOnce) {
  // The service holds its answer until the test has clicked again.
  peers_->web().Script(
      {{"method", "POST"}, {"path", CommentPath(kImageId)}, {"hold", "post"}, {"pass", true}});
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(OpenDetails(d, kImageId));
    ASSERT_TRUE(WaitForEntity(d, "海报.png"));
    const HWND window = d.Window(kDetailsWindow);
    ASSERT_TRUE(d.Type("comment_edit", kHostile));
    ASSERT_TRUE(d.Click("send_comment_btn"));
    // Once the request is parked, the click has been handled and the request has left the program.
    ASSERT_TRUE(peers_->web().WaitParked("post"));
    d.OnUi([&] {
      auto* send = Find(window, "send_comment_btn");
      EXPECT_FALSE(send->IsEnabled());
      // Nor does the button's own action post while one is on its way.
      send->Activate();
      // Nothing is shown or cleared before the service has answered.
      EXPECT_EQ(Find(window, "comment_edit")->GetText(), kHostile);
      EXPECT_EQ(Rows(window).size(), 3u);
    });
    // A marker: a request sent after the clicks has arrived, so theirs would have as well.
    d.OnUi([] {});
    // Exactly one POST, although both the click and Activate asked to send.
    EXPECT_EQ(Requests("POST", CommentPath(kImageId)), 1);

    peers_->web().Release("post");
    // Only the service's answer adds the row; the poster's name is ann's "安娜".
    ASSERT_TRUE(d.WaitUntil([&] { return Rows(window).size() == 4; }));
    d.OnUi([&] {
      EXPECT_EQ(Find(window, "comment_number_label")->GetText(), "4");
      const std::vector<Row> rows = Rows(window);
      EXPECT_EQ(rows[3].meta.rfind("安娜  ", 0), 0u) << rows[3].meta;
      EXPECT_EQ(Shown(rows[3]), kHostile);
      EXPECT_EQ(rows[3].text->GetLinkCount(), 0);
      EXPECT_EQ(Find(window, "comment_edit")->GetText(), "");
      EXPECT_TRUE(Find(window, "send_comment_btn")->IsEnabled());
      EXPECT_FALSE(Find(window, "comment_error_label")->IsVisible());
    });
    d.SavePng("file_details_commented");

    // A second comment adds a second row, without loading the file again.
    ASSERT_TRUE(d.Type("comment_edit", "第二条"));
    ASSERT_TRUE(d.Click("send_comment_btn"));
    ASSERT_TRUE(d.WaitUntil([&] { return Rows(window).size() == 5; }));
    EXPECT_EQ(d.Text("comment_number_label"), "5");
    // The second comment is appended without the entity being fetched again: still one GET.
    EXPECT_EQ(Requests("GET", "/api/entities/" + std::string(kImageId)), 1);
    ASSERT_TRUE(Close(d));
  });
  // The service's copy is read after the UI has shut down. Five comments are stored: three seeded
  // and two posted. kHostile appears twice, once seeded as c3 and once posted.
  const std::vector<std::string> stored = StoredComments(kImageId);
  // The seeded comment and the one posted.
  EXPECT_EQ(std::count(stored.begin(), stored.end(), kHostile), 2);
  EXPECT_EQ(stored.size(), 5u);
  EXPECT_EQ(std::count(stored.begin(), stored.end(), "第二条"), 1);
  EXPECT_EQ(Requests("POST", CommentPath(kImageId)), 2);
}

TEST_F(FileDetailsTest, ARefusedCommentKeepsTheTextAndSaysSo) {
  // A 401 code in the answer body stands for a refused comment.
  peers_->web().Script({{"method", "POST"},
                        {"path", CommentPath(kDocumentId)},
                        {"body", nlohmann::json{{"code", 401}}.dump()}});
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(OpenDetails(d, kDocumentId));
    ASSERT_TRUE(WaitForEntity(d, "会议纪要"));
    const HWND window = d.Window(kDetailsWindow);
    ASSERT_TRUE(d.Type("comment_edit", "这条会被拒绝"));
    ASSERT_TRUE(d.Click("send_comment_btn"));
    ASSERT_TRUE(d.WaitUntil([&] { return Find(window, "comment_error_label")->IsVisible(); }));
    // The error line names the refusal, and the typed text stays for another try.
    EXPECT_EQ(d.Text("comment_error_label"), "评论没有发出去：服务拒绝了这次请求，内容不符合要求");
    EXPECT_EQ(d.Text("comment_edit"), "这条会被拒绝");
    EXPECT_EQ(d.Text("comment_number_label"), "0");
    d.OnUi([&] {
      EXPECT_TRUE(Rows(window).empty());
      EXPECT_TRUE(Find(window, "send_comment_btn")->IsEnabled());
    });
    d.SavePng("file_details_comment_refused");

    // Sent again as it stands, it goes through and the error line goes.
    ASSERT_TRUE(d.Click("send_comment_btn"));
    // Expects the refusal to answer only the first POST, since the resend is stored and shown.
    ASSERT_TRUE(d.WaitUntil([&] { return Rows(window).size() == 1; }));
    EXPECT_FALSE(Visible(d, "comment_error_label"));
    EXPECT_EQ(d.Text("comment_edit"), "");
    EXPECT_EQ(d.Text("comment_number_label"), "1");
    ASSERT_TRUE(Close(d));
  });
  EXPECT_EQ(StoredComments(kDocumentId), std::vector<std::string>{"这条会被拒绝"});
}

TEST_F(FileDetailsTest, AnEmptyOrBlankCommentSendsNothing) {
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(OpenDetails(d, kSnippetId));
    ASSERT_TRUE(WaitForEntity(d, "main.cpp"));
    const HWND window = d.Window(kDetailsWindow);
    // One send with an empty box and one with only spaces; neither may reach the service.
    ASSERT_TRUE(d.Click("send_comment_btn"));
    ASSERT_TRUE(d.Type("comment_edit", "   "));
    ASSERT_TRUE(d.Click("send_comment_btn"));
    // A marker: a real comment sent after the blank ones is the only one that arrives.
    ASSERT_TRUE(d.Type("comment_edit", "有内容"));
    ASSERT_TRUE(d.Click("send_comment_btn"));
    ASSERT_TRUE(d.WaitUntil([&] { return Rows(window).size() == 1; }));
    ASSERT_TRUE(Close(d));
  });
  // One POST in all proves that the two blank sends made no request.
  EXPECT_EQ(Requests("POST", CommentPath(kSnippetId)), 1);
  EXPECT_EQ(StoredComments(kSnippetId), std::vector<std::string>{"有内容"});
}

TEST_F(FileDetailsTest, AFileThatDoesNotLoadSaysSoAndTakesNoComment) {
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    // An id the peer does not hold, so loading the entity fails.
    ASSERT_TRUE(OpenDetails(d, "f1de0000000000000000ffff"));
    const HWND window = d.Window(kDetailsWindow);
    ASSERT_TRUE(d.WaitUntil([&] { return Find(window, "load_error_label")->IsVisible(); }));
    EXPECT_EQ(d.Text("load_error_label"), "无法加载这个文件的信息，请关闭后再试");
    d.OnUi([&] {
      EXPECT_FALSE(Find(window, "send_comment_btn")->IsEnabled());
      EXPECT_FALSE(Find(window, "entity_preview_layout")->IsVisible());
      EXPECT_FALSE(Find(window, "download_btn")->IsVisible());
    });
    d.SavePng("file_details_not_found");
    ASSERT_TRUE(Close(d));
  });
  // The disabled send button means no comment request was made for the missing entity.
  EXPECT_EQ(Requests("POST", CommentPath("f1de0000000000000000ffff")), 0);
}

TEST_F(FileDetailsTest, AnAnswerAfterThePanelClosedDoesNoHarm) {
  // The entity GET is parked under "late" so that the panel can close before the answer arrives.
  peers_->web().Script({{"method", "GET"},
                        {"path", "/api/entities/" + std::string(kImageId)},
                        {"hold", "late"},
                        {"pass", true}});
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(OpenDetails(d, kImageId));
    ASSERT_TRUE(peers_->web().WaitParked("late"));
    ASSERT_TRUE(Close(d));
    // The manager forgets the panel as soon as it closes, before the held answer has been
    // released.
    EXPECT_EQ(ombrelwnd::WindowManager::Instance()->file_details_wnd, nullptr);
    peers_->web().Release("late");
    // All HTTP work must finish, and the empty OnUi then lets any callback posted by the late
    // answer run.
    ASSERT_TRUE(ombrel::HttpClient::WaitUntilIdle(std::chrono::seconds(20)));
    d.OnUi([] {});
    // The late answer neither reopened the panel nor raised another window.
    EXPECT_EQ(d.TopmostClass(), kMainWindow);
  });
}

TEST_F(FileDetailsTest, TheCopyMenuCopiesTheSelectedText) {
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(OpenDetails(d, kDocumentId));
    ASSERT_TRUE(WaitForEntity(d, "会议纪要"));
    const HWND window = d.Window(kDetailsWindow);
    auto clipboard = [&] {
      std::string text;
      d.OnUi([&] {
        // If the clipboard cannot be opened, the read gives "".
        if (OpenClipboard(nullptr)) {
          GetClipboardData(CF_UNICODETEXT, &text);
          CloseClipboard();
        }
      });
      return text;
    };
    auto put_on_clipboard = [&](const std::string& text) {
      d.OnUi([&] {
        ASSERT_TRUE(OpenClipboard(nullptr));
        EmptyClipboard();
        SetClipboardData(CF_UNICODETEXT, text);
        CloseClipboard();
      });
    };
    // Selects the first three characters and right-clicks the text, as a person would.
    auto right_click_selection = [&] {
      d.OnUi([&] {
        auto* text = FindAs<DuiLib::CRichEditUI>(window, "snippet_doc_richedit");
        GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(text->GetNativeWidget()));
        GtkTextIter start;
        GtkTextIter end;
        gtk_text_buffer_get_iter_at_offset(buffer, &start, 0);
        // Offsets 0 to 3 select the first three characters, "第一行".
        gtk_text_buffer_get_iter_at_offset(buffer, &end, 3);
        gtk_text_buffer_select_range(buffer, &start, &end);
        const RECT pos = text->GetPos();
        POINT screen{pos.left + 40, pos.top + 20};
        ClientToScreen(window, &screen);
        // Button 3 is a right press, which opens the panel's context menu.
        guitest::FakeClick(screen.x, screen.y, 3);
      });
    };
    // The text view must be mapped before a pointer press can reach it.
    ASSERT_TRUE(d.WaitUntil([&] {
      auto* text = FindAs<DuiLib::CRichEditUI>(window, "snippet_doc_richedit");
      return text->GetNativeWidget() != nullptr && gtk_widget_get_mapped(text->GetNativeWidget());
    }));

    // The menus, answered here: how many were shown, what they offered, and the answer.
    std::atomic<int> menus{0};
    // Both counters are atomic because the chooser runs on the UI thread while the test thread
    // waits on them; offered is only read inside OnUi. An answer of 0 dismisses the menu.
    std::atomic<UINT_PTR> answer{0};
    std::vector<DuiLib::PopupMenuItem> offered;
    d.OnUi([&] {
      DuiLib::SetPopupMenuChooser([&](const std::vector<DuiLib::PopupMenuItem>& items, POINT) {
        offered = items;
        ++menus;
        return answer.load();
      });
    });

    // Dismissing the menu copies nothing.
    put_on_clipboard("之前的内容");
    right_click_selection();
    ASSERT_TRUE(d.WaitUntil([&] { return menus == 1; }));
    // A dismissed menu leaves the clipboard holding what was put there before.
    EXPECT_EQ(clipboard(), "之前的内容");
    d.OnUi([&] {
      ASSERT_EQ(offered.size(), 1u);
      EXPECT_EQ(offered[0].id, FileDetailsWnd::kCopyCommand);
      EXPECT_EQ(offered[0].text, "复制");
    });

    // Choosing the copy command puts the selected characters on the clipboard.
    answer = FileDetailsWnd::kCopyCommand;
    right_click_selection();
    ASSERT_TRUE(d.WaitUntil([&] { return menus == 2; }));
    EXPECT_EQ(clipboard(), "第一行");
    // Clears the chooser, so later menus are shown normally.
    d.OnUi([] { DuiLib::SetPopupMenuChooser(nullptr); });
    ASSERT_TRUE(Close(d));
  });
}

}  // namespace
