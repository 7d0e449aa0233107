// The file list panel: its pieces (thumbnail boxes, link texts, meta lines) by tables, then the
// panel itself against the real core signed in as ann to the demo team, with the files of a
// conversation seeded on the fake service and the pages it was asked for read from its log.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/model/message.h"
#include "core/util/constants.h"
#include "gui/dialogs/view_files_wnd.h"
#include "gui/main/message_view.h"
#include "gui/platform/button.h"
#include "gui/platform/container.h"
#include "gui/platform/label.h"
#include "gui/platform/list.h"
#include "gui/platform/list_container_element.h"
#include "gui/platform/message_loop.h"
#include "gui/platform/picture.h"
#include "gui/platform/render.h"
#include "gui/platform/shell_open.h"
#include "gui/platform/text.h"
#include "gui/shell/gui_utils.h"
#include "main_window_fixture.h"

namespace {

using guitest::Driver;
using namespace maintest;
using ombrelwnd::FileThumbBox;
using ombrelwnd::ViewFilesWnd;
using ombrelwnd::WindowManager;

TEST(ViewFilesPieces, ThumbnailBoxesFitImagesIntoTheirSquare) {
  constexpr int64_t kHuge = std::numeric_limits<int64_t>::max();
  const struct {
    const char* what;
    int type;
    int64_t width, height;
    FileThumbBox box;
  } cases[] = {
      {"wide image", 5, 400, 100, {68, 17, 0, 25}},
      {"tall image", 5, 100, 400, {17, 68, 25, 0}},
      {"square image", 5, 300, 300, {68, 68, 0, 0}},
      {"image of unknown size", 5, 0, 100, {68, 68, 0, 0}},
      {"image with a negative side", 5, -400, 100, {68, 68, 0, 0}},
      // A sliver keeps one pixel; sizes from the network never overflow.
      {"sliver", 5, 10000, 1, {68, 1, 0, 33}},
      {"huge sides", 5, kHuge, kHuge / 2, {68, 33, 0, 17}},
      {"document", 7, 400, 100, {68, 68, 0, 0}},
      {"snippet", 8, 0, 0, {68, 68, 0, 0}},
      {"other file", 1, 400, 100, {68, 68, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ombrelwnd::FileThumbBoxFor(c.type, c.width, c.height), c.box) << c.what;
  }
}

TEST(ViewFilesPieces, LinkTextsOpenTheirThirdPieceOnly) {
  const struct {
    const char* text;
    const char* target;
  } cases[] = {
      {"a|0|https://example.com/x", "https://example.com/x"},
      {"||a||b|https://example.com/y|z", "https://example.com/y"},  // empty pieces do not count
      {"a|b", ""},
      {"a||b|", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ombrelwnd::FileLinkTarget(c.text), c.target) << c.text;
}

TEST(ViewFilesPieces, TheMetaLineNamesTheCreatorWhenKnown) {
  // 2023-11-14 22:13:20 UTC, shown in local time.
  const std::time_t when = 1700000000;
  std::tm local{};
  ASSERT_NE(localtime_r(&when, &local), nullptr);
  char time[32];
  ASSERT_GT(std::strftime(time, sizeof(time), "%Y/%m/%d %H:%M", &local), 0u);
  EXPECT_EQ(ombrelwnd::FileMetaText("鲍勃", when), std::string("鲍勃  ") + time);
  EXPECT_EQ(ombrelwnd::FileMetaText("", when), time);
}

// ---- The panel

constexpr char kPanel[] = "ViewFilesWnd";
constexpr char kDetails[] = "FileDetailsWnd";
constexpr char kUnknownUid[] = "7e4d0000000000000000a0ff";
constexpr int64_t kNewest = 1700000000;

// `count` files of one kind shared in a conversation (a channel, or the direct conversation with
// bob), in the fake service's form, the first one the newest: ids "<prefix>00", "<prefix>01"...,
// titles "<prefix>-0.<ext>"....
nlohmann::json Files(const std::string& conversation, int type, int count,
                     const std::string& prefix, const std::string& ext = "bin",
                     int64_t thumb_width = 0, int64_t thumb_height = 0,
                     const std::string& creator = kBobUid) {
  nlohmann::json files = nlohmann::json::array();
  for (int i = 0; i < count; ++i) {
    char number[16];
    std::snprintf(number, sizeof(number), "%02d", i);
    const std::string id = prefix + number;
    nlohmann::json addition = {{"title", prefix + "-" + std::to_string(i) + "." + ext},
                               {"path", "files/" + id},
                               {"ext", ext},
                               {"size", 1000 + i}};
    if (thumb_width != 0 || thumb_height != 0) {
      addition["thumb_width"] = thumb_width;
      addition["thumb_height"] = thumb_height;
    }
    files.push_back({{"_id", id},
                     {"name", prefix + "-" + std::to_string(i) + "." + ext},
                     {"type", type},
                     {"created_by", {{"uid", creator}}},
                     {"created_at", kNewest - i * 60 - (type * 7)},
                     {"addition", addition},
                     {"team_id", kTeamId},
                     {"ref_id", conversation},
                     {"ref_type", conversation == kImBob ? 2 : 1}});
  }
  return files;
}

nlohmann::json Concat(std::initializer_list<nlohmann::json> lists) {
  nlohmann::json all = nlohmann::json::array();
  for (const auto& list : lists) all.insert(all.end(), list.begin(), list.end());
  return all;
}

// UI thread: the open panel, a control of it, its list.
HWND PanelWindow() {
  ViewFilesWnd* panel = WindowManager::Instance()->view_files_wnd;
  return panel != nullptr ? panel->GetHWND() : nullptr;
}
DuiLib::CControlUI* PanelControl(const std::string& name) {
  DuiLib::CPaintManagerUI* manager = DuiLib::testhooks::PaintManagerOf(PanelWindow());
  return manager != nullptr ? manager->FindControl(name) : nullptr;
}
DuiLib::CListUI* FileList() { return dynamic_cast<DuiLib::CListUI*>(PanelControl("file_list")); }

// What a row of the list shows.
struct Row {
  std::string id;  // from the item's name
  std::string meta;
  std::string title;
  bool title_single_line = false;
  std::string thumb_image;
  int thumb_width = 0, thumb_height = 0;
  RECT thumb_padding{};
  bool download_shown = false;
  std::string download_url;
};

struct Listing {
  std::vector<Row> rows;
  int load_more_at = -1;  // index of the load-more item, -1 when there is none
  int items = 0;
};

// UI thread.
Listing ListingNow() {
  Listing listing;
  DuiLib::CListUI* list = FileList();
  if (list == nullptr) return listing;
  listing.items = list->GetCount();
  for (int i = 0; i < list->GetCount(); ++i) {
    DuiLib::CControlUI* control = list->GetItemAt(i);
    if (control->GetName() == "load_more") {
      listing.load_more_at = i;
      continue;
    }
    auto* item = dynamic_cast<DuiLib::CListContainerElementUI*>(control);
    if (item == nullptr) continue;
    auto* row = dynamic_cast<DuiLib::CContainerUI*>(item->GetItemAt(0));
    auto* box = dynamic_cast<DuiLib::CContainerUI*>(row->GetItemAt(0));
    auto* thumb = dynamic_cast<DuiLib::CButtonUI*>(box->GetItemAt(0));
    auto* column = dynamic_cast<DuiLib::CContainerUI*>(row->GetItemAt(1));
    auto* title = dynamic_cast<DuiLib::CTextUI*>(column->GetItemAt(1));
    DuiLib::CControlUI* download = column->GetItemAt(2);
    Row r;
    const std::string name = item->GetName();
    r.id = name.rfind("feid_", 0) == 0 ? name.substr(5) : "?" + name;
    r.meta = column->GetItemAt(0)->GetText();
    r.title = title->GetText();
    r.title_single_line = (title->GetTextStyle() & DuiLib::kTextSingleLine) != 0 &&
                          (title->GetTextStyle() & DuiLib::kTextEndEllipsis) != 0;
    // A decoded picture by the file it came from.
    r.thumb_image = DuiLib::IsPictureKey(thumb->GetNormalImage())
                        ? DuiLib::PicturePathOf(thumb->GetNormalImage())
                        : thumb->GetNormalImage();
    r.thumb_width = thumb->GetFixedWidth();
    r.thumb_height = thumb->GetFixedHeight();
    r.thumb_padding = thumb->GetPadding();
    r.download_shown = download->IsVisible();
    r.download_url = download->GetUserData();
    listing.rows.push_back(r);
  }
  return listing;
}

std::vector<std::string> Ids(const Listing& listing) {
  std::vector<std::string> ids;
  for (const Row& row : listing.rows) ids.push_back(row.id);
  return ids;
}

std::vector<std::string> IdsOf(const nlohmann::json& files, size_t from = 0,
                               size_t to = std::string::npos) {
  std::vector<std::string> ids;
  for (size_t i = from; i < files.size() && i < to; ++i) ids.push_back(files[i]["_id"]);
  return ids;
}

class ViewFilesTest : public MainWindowTest {
 protected:
  // The pages of the files listing the service was asked for, as "type/page", in order.
  std::vector<std::string> PagesAsked() {
    std::vector<std::string> pages;
    for (const auto& entry : peers_->web().Log()) {
      if (entry["method"] != "GET" || entry["path"] != "/api/entities") continue;
      const std::string query = entry["query"];
      auto value = [&](const std::string& key) {
        const size_t at = ("&" + query).find("&" + key + "=");
        if (at == std::string::npos) return std::string("?");
        const size_t start = at + key.size() + 1;
        return query.substr(start, query.find('&', start) - start);
      };
      pages.push_back(value("type") + "/" + value("page"));
    }
    return pages;
  }

  // Requests to the file box for a path.
  int FileBoxRequests(const std::string& path) {
    int count = 0;
    for (const auto& entry : peers_->web().Log()) {
      if (entry["host"] == ombrel::kFileBoxHost && entry["path"] == path) ++count;
    }
    return count;
  }

  // The service lists the files it was given last first: the first of `files` is the newest.
  void Seed(const nlohmann::json& files) {
    nlohmann::json oldest_first = nlohmann::json::array();
    for (auto it = files.rbegin(); it != files.rend(); ++it) oldest_first.push_back(*it);
    peers_->web().SetState({{"entities", oldest_first}});
  }

  // The main window with the conversation open, then the panel through "file_btn".
  static bool OpenPanel(Driver& d, const std::string& conversation = kGeneral,
                        const std::string& item = ChannelItem(kGeneral)) {
    return WaitForList(d) && Select(d, item) &&
           d.WaitUntil([&] { return Main()->current_session_id() == conversation; }) &&
           d.Click("file_btn") && d.WaitForWindow(kPanel);
  }

  static Listing Rows(Driver& d) {
    Listing listing;
    d.OnUi([&] { listing = ListingNow(); });
    return listing;
  }

  // Waits until the list holds `rows` file rows and the load-more item is where expected.
  static bool WaitRows(Driver& d, size_t rows, int load_more_at) {
    const bool reached = d.WaitUntil([&] {
      const Listing listing = ListingNow();
      return listing.rows.size() == rows && listing.load_more_at == load_more_at;
    });
    if (!reached) {
      const Listing listing = Rows(d);
      std::string ids;
      for (const Row& row : listing.rows) ids += " " + row.id;
      std::cout << "the list holds" << ids << ", load-more at " << listing.load_more_at << "\n";
    }
    return reached;
  }

  // Everything posted to the panel so far has been handled: the queue is first in, first out.
  static bool DrainPanel(Driver& d) {
    HWND panel = nullptr;
    d.OnUi([&] { panel = PanelWindow(); });
    const auto reached = std::make_shared<std::atomic<bool>>(false);
    return DuiLib::PostTask(panel, [reached] { *reached = true; }) &&
           d.WaitUntil([reached] { return reached->load(); });
  }

  // Scrolls the list down to the load-more item, then clicks it as a person would.
  static bool ClickLoadMore(Driver& d) { return ScrollToLoadMore(d) && d.Click("load_more"); }

  static bool ScrollToLoadMore(Driver& d) {
    const bool laid_out = d.WaitUntil([] {
      DuiLib::CControlUI* item = PanelControl("load_more");
      return item != nullptr && item->GetPos().bottom > item->GetPos().top;
    });
    d.OnUi([] {
      DuiLib::CListUI* list = FileList();
      DuiLib::CControlUI* item = PanelControl("load_more");
      if (list == nullptr || item == nullptr) return;
      const long below = item->GetPos().bottom - list->GetPos().bottom + 20;
      list->SetScrollPos(SIZE{0, list->GetScrollPos().cy + below});
    });
    return laid_out;
  }

  // A tab's colour bar as "AARRGGBB/height".
  static std::string TabBarColour(Driver& d, const std::string& tab) {
    std::string colour;
    d.OnUi([&] {
      if (DuiLib::CControlUI* bar = PanelControl(tab + "_color")) {
        char text[16];
        std::snprintf(text, sizeof(text), "%08X/%d", bar->GetBkColor(), bar->GetFixedHeight());
        colour = text;
      }
    });
    return colour;
  }
};

TEST_F(ViewFilesTest, ThePanelLiesOverTheRightEdgeAndPagesTwentyAtATime) {
  const nlohmann::json files = Files(kGeneral, 1, 45, "f");
  Seed(files);
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(OpenPanel(d));
    RECT main{}, panel{};
    bool captured = false;
    d.OnUi([&] {
      GetWindowRect(Main()->GetHWND(), &main);
      GetWindowRect(PanelWindow(), &panel);
      captured = GetCapture() == PanelWindow();
    });
    EXPECT_EQ(panel.left, main.right - 320);
    EXPECT_EQ(panel.right, main.right);
    EXPECT_EQ(panel.top, main.top);
    EXPECT_EQ(panel.bottom, main.bottom);
    EXPECT_TRUE(captured);

    // Twenty rows, newest first, then the load-more item.
    ASSERT_TRUE(WaitRows(d, 20, 20));
    Listing listing = Rows(d);
    EXPECT_EQ(Ids(listing), IdsOf(files, 0, 20));
    const Row& first = listing.rows.front();
    EXPECT_EQ(first.meta, ombrelwnd::FileMetaText("鲍勃", files[0]["created_at"]));
    EXPECT_EQ(first.title, "f-0.bin");
    EXPECT_TRUE(first.title_single_line);
    EXPECT_EQ(first.thumb_image, "file_type/file_type_default.png");
    EXPECT_TRUE(first.download_shown);
    EXPECT_EQ(first.download_url, ombrel::kFileBoxUrl + "/files/f00.bin");
    EXPECT_EQ(d.Text("load_more"), "加载更多");
    EXPECT_EQ(TabBarColour(d, "all_file_btn"), "FF4BBCB7/2");
    EXPECT_EQ(TabBarColour(d, "image_file_btn"), "FFECEFF4/1");
    d.SavePng("view_files_wnd");

    ASSERT_TRUE(ClickLoadMore(d));
    ASSERT_TRUE(WaitRows(d, 40, 40));
    EXPECT_EQ(Ids(Rows(d)), IdsOf(files, 0, 40));
    ASSERT_TRUE(ClickLoadMore(d));
    ASSERT_TRUE(WaitRows(d, 45, -1));
    EXPECT_EQ(Ids(Rows(d)), IdsOf(files));
    EXPECT_EQ(PagesAsked(), (std::vector<std::string>{"0/1", "0/2", "0/3"}));

    // Back from another tab the rows are those of the cache, and a short last page still
    // means there is nothing more to load.
    ASSERT_TRUE(d.Click("document_file_btn"));
    // The other tab's page has reached the service before the test goes back.
    ASSERT_TRUE(d.WaitUntil([&] { return ListingNow().items == 0 && PagesAsked().size() == 4; }));
    ASSERT_TRUE(d.Click("all_file_btn"));
    ASSERT_TRUE(WaitRows(d, 45, -1));
    EXPECT_EQ(Ids(Rows(d)), IdsOf(files));
    EXPECT_EQ(PagesAsked(), (std::vector<std::string>{"0/1", "0/2", "0/3", "7/1"}));

    ASSERT_TRUE(d.Click("close_btn"));
    EXPECT_TRUE(d.WaitWindowGone(kPanel));
  });
  EXPECT_EQ(WindowManager::Instance()->view_files_wnd, nullptr);
}

TEST_F(ViewFilesTest, AFullLastPageOffersMoreAndAnEmptyNextPageTakesTheItemAway) {
  const nlohmann::json files = Files(kGeneral, 1, 20, "g");
  Seed(files);
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(OpenPanel(d));
    ASSERT_TRUE(WaitRows(d, 20, 20));
    // A rebuild from the cache offers more after a full page as well.
    ASSERT_TRUE(d.Click("image_file_btn"));
    ASSERT_TRUE(d.WaitUntil([&] { return PagesAsked().size() == 2; }));
    ASSERT_TRUE(d.Click("all_file_btn"));
    ASSERT_TRUE(WaitRows(d, 20, 20));
    ASSERT_TRUE(ScrollToLoadMore(d));
    d.SavePng("view_files_load_more");

    // The item itself goes, never a row; the empty page adds nothing.
    ASSERT_TRUE(d.Click("load_more"));
    ASSERT_TRUE(d.WaitUntil([&] { return PagesAsked().size() == 3; }));
    ASSERT_TRUE(WaitRows(d, 20, -1));
    EXPECT_EQ(Ids(Rows(d)), IdsOf(files));
    EXPECT_EQ(PagesAsked(), (std::vector<std::string>{"0/1", "5/1", "0/2"}));
    d.SavePng("view_files_wnd_end");
  });
}

TEST_F(ViewFilesTest, EachTabIsAskedForOnceAndShowsItsKindOfFiles) {
  const nlohmann::json images = Files(kGeneral, 5, 3, "i", "png", 640, 400);
  const nlohmann::json documents = Files(kGeneral, 7, 2, "d", "pdf");
  const nlohmann::json snippets = Files(kGeneral, 8, 1, "s", "sh");
  Seed(Concat({images, documents, snippets}));
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(OpenPanel(d));
    ASSERT_TRUE(WaitRows(d, 6, -1));

    ASSERT_TRUE(d.Click("image_file_btn"));
    ASSERT_TRUE(WaitRows(d, 3, -1));
    EXPECT_EQ(Ids(Rows(d)), IdsOf(images));
    EXPECT_EQ(TabBarColour(d, "image_file_btn"), "FF4BBCB7/2");
    EXPECT_EQ(TabBarColour(d, "all_file_btn"), "FFECEFF4/1");
    // The thumbnails arrive from the file box into the image cache.
    ASSERT_TRUE(d.WaitUntil([] {
      const Listing listing = ListingNow();
      return listing.rows.size() == 3 &&
             std::all_of(listing.rows.begin(), listing.rows.end(), [](const Row& row) {
               return row.thumb_image == ombrelwnd::ImageCachePath("files/" + row.id + ".png");
             });
    }));
    d.SavePng("view_files_images");

    ASSERT_TRUE(d.Click("fragment_file_btn"));
    ASSERT_TRUE(WaitRows(d, 1, -1));
    Listing listing = Rows(d);
    EXPECT_EQ(listing.rows[0].thumb_image, "file_type/file_type_snippet.png");
    EXPECT_FALSE(listing.rows[0].download_shown);
    ASSERT_TRUE(d.Click("document_file_btn"));
    ASSERT_TRUE(WaitRows(d, 2, -1));
    listing = Rows(d);
    EXPECT_EQ(Ids(listing), IdsOf(documents));
    EXPECT_EQ(listing.rows[0].thumb_image, "file_type/file_type_document.png");
    EXPECT_FALSE(listing.rows[0].download_shown);

    // Every tab again: from the caches, without asking.
    for (const char* tab : {"all_file_btn", "image_file_btn", "fragment_file_btn"}) {
      ASSERT_TRUE(d.Click(tab));
      ASSERT_TRUE(d.WaitUntil([&] { return ListingNow().rows.size() > 0; })) << tab;
    }
    ASSERT_TRUE(d.Click("image_file_btn"));
    ASSERT_TRUE(WaitRows(d, 3, -1));
    EXPECT_EQ(Ids(Rows(d)), IdsOf(images));
    // Clicking the tab shown changes nothing.
    ASSERT_TRUE(d.Click("image_file_btn"));
    EXPECT_EQ(Ids(Rows(d)), IdsOf(images));
    EXPECT_EQ(PagesAsked(), (std::vector<std::string>{"0/1", "5/1", "8/1", "7/1"}));
  });
}

TEST_F(ViewFilesTest, AFailedPageIsSaidAndAskedForAgainOnRequest) {
  const nlohmann::json files = Files(kGeneral, 1, 25, "r");
  Seed(files);
  const auto page = [](int n) {
    return "/api/entities?type=0&created_by=&page=" + std::to_string(n) +
           "&size=20&ref_type=1&ref_id=" + kGeneral;
  };
  // The failure's words, or "" when there are none.
  const auto failure = [](Driver& d) {
    std::string text;
    d.OnUi([&] {
      if (DuiLib::CControlUI* control = PanelControl("page_failed_text")) text = control->GetText();
    });
    return text;
  };
  // The first page cannot be reached (however often the transport tries).
  peers_->web().Script(
      {{"method", "GET"}, {"path", page(1)}, {"drop", "before_response"}, {"times", 0}});
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(OpenPanel(d));
    ASSERT_TRUE(WaitRows(d, 0, 1));
    EXPECT_EQ(failure(d), "文件列表加载失败：无法连接到服务器，请检查网络后重试");
    EXPECT_EQ(d.Text("load_more"), "重新加载");
    d.SavePng("view_files_failed");

    // Asked for again, it comes; then the second page is refused once.
    peers_->web().ClearScripts();
    peers_->web().Script({{"method", "GET"}, {"path", page(2)}, {"status", 500}, {"body", "{}"}});
    ASSERT_TRUE(ClickLoadMore(d));
    ASSERT_TRUE(WaitRows(d, 20, 20));
    EXPECT_EQ(failure(d), "");
    EXPECT_EQ(d.Text("load_more"), "加载更多");
    ASSERT_TRUE(ClickLoadMore(d));
    ASSERT_TRUE(d.WaitUntil([&] { return !failure(d).empty(); }));
    EXPECT_EQ(failure(d), "文件列表加载失败：服务暂时无法处理（HTTP 500）");
    EXPECT_EQ(Ids(Rows(d)), IdsOf(files, 0, 20));
    EXPECT_EQ(d.Text("load_more"), "重新加载");

    ASSERT_TRUE(ClickLoadMore(d));
    ASSERT_TRUE(WaitRows(d, 25, -1));
    EXPECT_EQ(Ids(Rows(d)), IdsOf(files));
    EXPECT_EQ(failure(d), "");
  });
}

TEST_F(ViewFilesTest, APageIsFiledUnderTheTabItWasAskedFor) {
  const nlohmann::json images = Files(kGeneral, 5, 2, "i", "png", 400, 100);
  const nlohmann::json others = Files(kGeneral, 1, 3, "o");
  Seed(Concat({images, others}));
  const std::string images_page = std::string("/api/entities?type=5&created_by=&page=1&size=20") +
                                  "&ref_type=1&ref_id=" + kGeneral;
  peers_->web().Script(
      {{"method", "GET"}, {"path", images_page}, {"pass", true}, {"hold", "images"}});
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(OpenPanel(d));
    ASSERT_TRUE(WaitRows(d, 5, -1));
    const std::vector<std::string> all = Ids(Rows(d));

    // The images are asked for; the user is back on "all" before they come.
    ASSERT_TRUE(d.Click("image_file_btn"));
    ASSERT_TRUE(peers_->web().WaitParked("images"));
    ASSERT_TRUE(d.Click("all_file_btn"));
    ASSERT_TRUE(WaitRows(d, 5, -1));
    peers_->web().Release("images");

    // The answer reaches the panel while "all" is shown: it stays out of that list.
    ASSERT_TRUE(ombrel::HttpClient::WaitUntilIdle(std::chrono::seconds(20)));
    ASSERT_TRUE(DrainPanel(d));
    EXPECT_EQ(Ids(Rows(d)), all);
    EXPECT_EQ(Rows(d).load_more_at, -1);
    // The images tab then shows it without asking again.
    ASSERT_TRUE(d.Click("image_file_btn"));
    ASSERT_TRUE(WaitRows(d, 2, -1));
    EXPECT_EQ(Ids(Rows(d)), IdsOf(images));
    ASSERT_TRUE(d.Click("all_file_btn"));
    ASSERT_TRUE(WaitRows(d, 5, -1));
    EXPECT_EQ(Ids(Rows(d)), all);
    EXPECT_EQ(PagesAsked(), (std::vector<std::string>{"0/1", "5/1"}));
  });
}

TEST_F(ViewFilesTest, ADirectConversationsFilesAreAskedForAsSuch) {
  // The service also holds a file under a channel of the same id: only the direct
  // conversation's may show.
  nlohmann::json as_channel = Files(kImBob, 1, 1, "c");
  as_channel[0]["ref_type"] = 1;
  Seed(Concat({Files(kImBob, 1, 1, "m"), as_channel}));
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(OpenPanel(d, kImBob, ImItem(kImBob)));
    ASSERT_TRUE(WaitRows(d, 1, -1));
    EXPECT_EQ(Ids(Rows(d)), std::vector<std::string>{"m00"});
  });
}

TEST_F(ViewFilesTest, APageForAClosedPanelIsDropped) {
  Seed(Files(kGeneral, 1, 3, "o"));
  const std::string first_page = std::string("/api/entities?type=0&created_by=&page=1&size=20") +
                                 "&ref_type=1&ref_id=" + kGeneral;
  peers_->web().Script({{"method", "GET"}, {"path", first_page}, {"pass", true}, {"hold", "page"}});
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(OpenPanel(d));
    ASSERT_TRUE(peers_->web().WaitParked("page"));
    ASSERT_TRUE(d.Click("close_btn"));
    ASSERT_TRUE(d.WaitWindowGone(kPanel));
    peers_->web().Release("page");
    EXPECT_TRUE(ombrel::HttpClient::WaitUntilIdle(std::chrono::seconds(20)));
    // The answer found no window; the main window goes on as before.
    ASSERT_TRUE(d.Click("file_btn"));
    ASSERT_TRUE(d.WaitForWindow(kPanel));
    EXPECT_TRUE(WaitRows(d, 3, -1));
  });
}

TEST_F(ViewFilesTest, ImagesAskForThumbnailsOfTheirBox) {
  const nlohmann::json wide = Files(kGeneral, 5, 1, "w", "png", 400, 100);
  const nlohmann::json tall = Files(kGeneral, 5, 1, "t", "jpg", 100, 400);
  Seed(Concat({wide, tall}));
  const struct {
    std::string id, thumb_path, cache_name;
    int width, height;
    RECT padding;
  } cases[] = {
      {"w00", "/thumb/files/w00_68x17.png", "files/w00.png", 68, 17, RECT{0, 25, 0, 0}},
      {"t00", "/thumb/files/t00_17x68.jpg", "files/t00.jpg", 17, 68, RECT{25, 0, 0, 0}},
  };
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(OpenPanel(d));
    ASSERT_TRUE(WaitRows(d, 2, -1));
    for (const auto& c : cases) {
      ASSERT_TRUE(d.WaitUntil([&] {
        for (const Row& row : ListingNow().rows) {
          if (row.id == c.id) return row.thumb_image == ombrelwnd::ImageCachePath(c.cache_name);
        }
        return false;
      })) << c.id;
      for (const Row& row : Rows(d).rows) {
        if (row.id != c.id) continue;
        EXPECT_EQ(row.thumb_width, c.width) << c.id;
        EXPECT_EQ(row.thumb_height, c.height) << c.id;
        EXPECT_EQ(row.thumb_padding.left, c.padding.left) << c.id;
        EXPECT_EQ(row.thumb_padding.top, c.padding.top) << c.id;
      }
      EXPECT_EQ(FileBoxRequests(c.thumb_path), 1) << c.id;
    }
    d.SavePng("view_files_thumbnails");
  });
}

TEST_F(ViewFilesTest, TheDownloadButtonAndLinksOpenInTheBrowser) {
  Seed(Files(kGeneral, 5, 1, "w", "png", 400, 100));
  std::mutex mutex;
  std::vector<std::string> opened;
  DuiLib::SetUriLauncher([&](const std::string& uri) {
    std::lock_guard<std::mutex> lock(mutex);
    opened.push_back(uri);
    return true;
  });
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(OpenPanel(d));
    ASSERT_TRUE(WaitRows(d, 1, -1));
    ASSERT_TRUE(d.Click("download_file"));
    EXPECT_TRUE(d.WaitUntil([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return !opened.empty();
    }));
    EXPECT_EQ(d.TopmostClass(), kPanel);

    // A link text opens its third piece; one with fewer pieces opens nothing.
    d.OnUi([] {
      DuiLib::CPaintManagerUI* manager = DuiLib::testhooks::PaintManagerOf(PanelWindow());
      DuiLib::CTextUI link;
      for (const char* text : {"a|b", "a|0|https://example.com/plan"}) {
        link.SetText(text);
        manager->SendNotify(&link, "link");
      }
    });
    EXPECT_TRUE(d.WaitUntil([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return opened.size() == 2;
    }));

    // Where no program opens web pages, the panel says so.
    d.OnUi([] { DuiLib::SetUriLauncher([](const std::string&) { return false; }); });
    ASSERT_TRUE(d.Click("download_file"));
    std::string box;
    EXPECT_TRUE(d.WaitForMessageBox(&box));
    EXPECT_EQ(box, ombrelwnd::kNoProgramForWebPage);
    EXPECT_EQ(d.TopmostClass(), kPanel);
  });
  DuiLib::SetUriLauncher(nullptr);
  EXPECT_EQ(opened, (std::vector<std::string>{ombrel::kFileBoxUrl + "/files/w00.png",
                                              "https://example.com/plan"}));
}

TEST_F(ViewFilesTest, ChoosingARowOpensItsDetailsExactlyOverThePanel) {
  const nlohmann::json files = Files(kGeneral, 1, 4, "f");
  Seed(files);
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(OpenPanel(d));
    ASSERT_TRUE(WaitRows(d, 4, -1));
    const std::string third = files[2]["_id"];
    for (int round = 0; round < 2; ++round) {
      // The same row a second time opens it again.
      ASSERT_TRUE(d.Click("feid_" + third)) << round;
      ASSERT_TRUE(d.WaitForWindow(kDetails)) << round;
      RECT panel{}, details{};
      d.OnUi([&] {
        GetWindowRect(PanelWindow(), &panel);
        GetWindowRect(d.Window(kDetails), &details);
      });
      EXPECT_EQ(details.left, panel.left);
      EXPECT_EQ(details.top, panel.top);
      EXPECT_EQ(details.right, panel.right);
      EXPECT_EQ(details.bottom, panel.bottom);
      ASSERT_TRUE(d.WaitUntil([&] {
        for (const auto& entry : peers_->web().Log()) {
          if (entry["path"] == "/api/entities/" + third) return true;
        }
        return false;
      }));
      ASSERT_TRUE(d.Click("close_btn"));
      ASSERT_TRUE(d.WaitWindowGone(kDetails));
      ASSERT_TRUE(d.WaitUntil(
          [] { return FileList()->GetCurSel() == -1 && GetCapture() == PanelWindow(); }));
    }
    // A selection that is no file row opens nothing.
    d.OnUi([] { FileList()->SelectItem(-1); });
    EXPECT_EQ(d.TopmostClass(), kPanel);
  });
}

// UI thread: the control of the panel that shows the hover, or "" for none.
std::string PanelHot() {
  std::vector<DuiLib::CControlUI*> pending = {
      DuiLib::testhooks::PaintManagerOf(PanelWindow())->GetRoot()};
  while (!pending.empty()) {
    DuiLib::CControlUI* control = pending.back();
    pending.pop_back();
    if (control->IsHot()) return control->GetName();
    if (auto* container = dynamic_cast<DuiLib::CContainerUI*>(control)) {
      for (int i = 0; i < container->GetCount(); ++i) pending.push_back(container->GetItemAt(i));
    }
  }
  return std::string();
}

// With the real pointer: the row clicked stays lit neither under the details laid over it,
// which take the pointer from the panel before the click's release comes, nor once they
// close; and the pointer back on it lights it again.
TEST_F(ViewFilesTest, AClickedRowStaysLitNeitherUnderItsDetailsNorAfterTheyClose) {
  const nlohmann::json files = Files(kGeneral, 1, 8, "f");
  Seed(files);
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(OpenPanel(d));
    ASSERT_TRUE(WaitRows(d, 8, -1));
    POINT row{};
    d.OnUi([&] {
      row = ScreenCentre(PanelWindow(), "feid_f01");
      guitest::FakeMotion(row.x, row.y);
    });
    ASSERT_TRUE(d.WaitUntil([] { return PanelHot() == "feid_f01"; }));

    d.OnUi([&] { guitest::FakeClick(row.x, row.y, 1); });
    ASSERT_TRUE(d.WaitForWindow(kDetails));
    EXPECT_TRUE(d.WaitUntil([] { return PanelHot().empty(); }));
    d.OnUi([&] {
      const POINT close = ScreenCentre(d.Window(kDetails), "close_btn");
      guitest::FakeClick(close.x, close.y, 1);
    });
    ASSERT_TRUE(d.WaitWindowGone(kDetails));
    ASSERT_TRUE(d.WaitUntil([] { return GetCapture() == PanelWindow(); }));
    d.OnUi([] { EXPECT_EQ(PanelHot(), ""); });
    d.SavePng("view_files_after_details");

    d.OnUi([&] { guitest::FakeMotion(row.x, row.y); });
    EXPECT_TRUE(d.WaitUntil([] { return PanelHot() == "feid_f01"; }));
  });
}

// The demo team as it is shipped: its design channel shares a picture, a document and a
// snippet among its files, each under its own tab, each row naming the member whose message
// shared it and showing its kind's icons; a picture's comments are in its details.
TEST_F(ViewFilesTest, TheDemoDesignChannelSharesEachKindOfFile) {
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(OpenPanel(d, kDesign, ChannelItem(kDesign)));
    ASSERT_TRUE(WaitRows(d, 5, -1));
    const struct {
      const char* title;
      const char* uploader;  // the sender of the message that shared it
      const char* icon;      // "": its picture
      bool download;
    } expected[] = {
        {"deploy.sh", "戴维", "file_type/file_type_snippet.png", false},
        {"接口说明 v2.pdf", "鲍勃", "file_type/file_type_document.png", false},
        {"登录页配色.png", "陈晨", "", true},
        {"图标草稿.png", "陈晨", "", true},
        {"设计稿导出.zip", "陈晨", "file_type/file_type_default.png", true},
    };
    const std::vector<Row> rows = Rows(d).rows;
    ASSERT_EQ(rows.size(), std::size(expected));
    for (size_t i = 0; i < rows.size(); ++i) {
      const auto& e = expected[i];
      SCOPED_TRACE(e.title);
      EXPECT_EQ(rows[i].title, e.title);
      EXPECT_EQ(rows[i].meta.rfind(std::string(e.uploader) + "  ", 0), 0u) << rows[i].meta;
      if (*e.icon != '\0') {
        EXPECT_EQ(rows[i].thumb_image, e.icon);
      }
      EXPECT_EQ(rows[i].download_shown, e.download);
    }
    // The messages that shared them say the same.
    std::ifstream demo(OMBREL_SOURCE_DIR "/tests/peers/demo_team.json");
    const nlohmann::json team = nlohmann::json::parse(demo);
    int shared = 0;
    for (const auto& message : team["messages"]) {
      const nlohmann::json attachment =
          message.value("/body/attachment"_json_pointer, nlohmann::json());
      // Comments on a file carry it too; the sharing message is the file's own.
      if (!attachment.is_object() || !attachment.contains("created_by") ||
          message["type"] == ombrel::Message::kContentTypeComment) {
        continue;
      }
      EXPECT_EQ(attachment["created_by"]["uid"], message["from"]["uid"]) << attachment["name"];
      ++shared;
    }
    EXPECT_GE(shared, 3);
    // Each file listed is shared by a message of a file's kind, and its id is the file's alone: a
    // link card, a mail notice or a voice message with it would open the file's page.
    for (const auto& entity : team["entities"]) {
      SCOPED_TRACE(entity["name"].get<std::string>());
      int sharing = 0;
      for (const auto& message : team["messages"]) {
        if (message.value("/body/attachment/_id"_json_pointer, std::string()) != entity["_id"])
          continue;
        const int type = message["type"];
        const ombrelwnd::MessageKind kind = ombrelwnd::KindOfContent(type);
        EXPECT_TRUE(kind == ombrelwnd::MessageKind::kImageFile ||
                    kind == ombrelwnd::MessageKind::kFile ||
                    kind == ombrelwnd::MessageKind::kComment)
            << message["_id"] << " of type " << type;
        if (kind == ombrelwnd::MessageKind::kComment) continue;
        EXPECT_EQ(message["body"]["attachment"]["name"], entity["name"]) << message["_id"];
        EXPECT_EQ(message["from"]["uid"], entity["created_by"]["uid"]) << message["_id"];
        ++sharing;
      }
      EXPECT_EQ(sharing, 1);
    }
    const struct {
      const char* tab;
      std::vector<std::string> titles;
    } tabs[] = {{"image_file_btn", {"登录页配色.png", "图标草稿.png"}},
                {"fragment_file_btn", {"deploy.sh"}},
                {"document_file_btn", {"接口说明 v2.pdf"}}};
    for (const auto& tab : tabs) {
      SCOPED_TRACE(tab.tab);
      ASSERT_TRUE(d.Click(tab.tab));
      ASSERT_TRUE(WaitRows(d, tab.titles.size(), -1));
      std::vector<std::string> shown;
      for (const Row& row : Rows(d).rows) shown.push_back(row.title);
      EXPECT_EQ(shown, tab.titles);
    }
    ASSERT_TRUE(d.Click("image_file_btn"));
    ASSERT_TRUE(WaitRows(d, 2, -1));
    ASSERT_TRUE(d.Click("feid_7e4d000000000000000f0001"));
    ASSERT_TRUE(d.WaitForWindow(kDetails));
    ASSERT_TRUE(d.WaitUntil([&] { return d.Text("comment_number_label") == "2"; }));
    EXPECT_EQ(d.Text("file_name_label"), "登录页配色.png");
    // Its picture, fetched from the file box.
    ASSERT_TRUE(d.WaitUntil([&] {
      DuiLib::CPaintManagerUI* manager = DuiLib::testhooks::PaintManagerOf(d.Window(kDetails));
      auto* preview =
          manager != nullptr
              ? dynamic_cast<DuiLib::CButtonUI*>(manager->FindControl("file_preview_btn"))
              : nullptr;
      return preview != nullptr &&
             ombrelwnd::FileExists(DuiLib::PicturePathOf(preview->GetNormalImage()));
    }));
    d.SavePng("view_files_demo_details");
    ASSERT_TRUE(d.Click("close_btn"));
    ASSERT_TRUE(d.WaitWindowGone(kDetails));
  });
}

TEST_F(ViewFilesTest, AFileOfSomeoneUnknownShowsWithoutAName) {
  nlohmann::json stranger = Files(kGeneral, 1, 1, "u", "xyz", 0, 0, kUnknownUid);
  // A title longer than the row: one line, cut at its end.
  const std::string long_title = "第三季度产品规划与设计评审的全部会议纪要和材料汇总.xyz";
  stranger[0]["addition"]["title"] = long_title;
  nlohmann::json no_preview = Files(kGeneral, 5, 1, "p", "png", 400, 100);
  no_preview[0]["addition"].erase("path");
  Seed(Concat({stranger, no_preview}));
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(OpenPanel(d));
    ASSERT_TRUE(WaitRows(d, 2, -1));
    for (const Row& row : Rows(d).rows) {
      if (row.id == "u00") {
        EXPECT_EQ(row.meta, ombrelwnd::FileMetaText("", stranger[0]["created_at"]));
        EXPECT_EQ(row.thumb_image, "file_type/file_type_default.png");
        EXPECT_EQ(row.title, long_title);
        EXPECT_TRUE(row.title_single_line);
      } else {
        // An image the file box has no place for: its type's icon and nothing to download.
        EXPECT_EQ(row.thumb_image, "file_type/file_type_image.png");
        EXPECT_EQ(row.thumb_width, 68);
        EXPECT_EQ(row.thumb_height, 68);
        EXPECT_FALSE(row.download_shown);
      }
    }
    d.SavePng("view_files_unknown");
  });
}

}  // namespace
