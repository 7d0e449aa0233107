// The program's one image service against the fake service over real HTTPS: only PNG, JPEG and
// GIF by their bytes are decoded, each once, off the UI thread and at the size it is shown; a
// window's decoded pictures stay within its budget; one fitting rule for every window; and a
// button or window gone before its picture arrives gets nothing.

#include "gui/shell/image_service.h"

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/net/http_client.h"
#include "core/util/constants.h"
#include "drain_posted.h"
#include "gui/dialogs/file_details_wnd.h"
#include "gui/dialogs/upload_file_wnd.h"
#include "gui/dialogs/view_files_wnd.h"
#include "gui/main/message_view.h"
#include "gui/platform/button.h"
#include "gui/platform/container.h"
#include "gui/platform/paint_manager.h"
#include "gui/platform/picture.h"
#include "gui/platform/window.h"
#include "gui/shell/gui_utils.h"
#include "gui/shell/window_messages.h"
#include "gui_test_support.h"
#include "test_window.h"
#include "tests/support/hostile_pictures.h"
#include "tests/support/scoped_env.h"
#include "tests/support/solid_png.h"
#include "tests/support/temp_dir.h"
#include "tests/support/webapi_peer.h"

namespace {

namespace fs = std::filesystem;
using DuiLib::CButtonUI;
using ombreltest::TempDir;
using ombreltest::WebApiPeer;

// 225 bytes that declare 8000 x 5000 and blur all of it: seconds and a gigabyte to render.
const std::string kBlurSvg =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"8000\" height=\"5000\">"
    "<filter id=\"b\"><feGaussianBlur stdDeviation=\"90\"/></filter>"
    "<rect width=\"8000\" height=\"5000\" fill=\"#e33\" filter=\"url(#b)\"/></svg>"
    "<!-- a picture -->\n";

class ImageServiceTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    peer_ = new WebApiPeer;
    big_png_ = new std::string(ombreltest::SolidPng(8000, 5000, 0xD0));
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
    delete big_png_;
    big_png_ = nullptr;
  }

  void SetUp() override {
    peer_->Reset();
    peer_->ClearLog();
    cache_env_ = std::make_unique<ombreltest::ScopedEnv>("XDG_CACHE_HOME", temp_.path().string());
    folder_ = temp_.path() / "Ombrel" / "tmp";
    DuiLib::SetHeadless(true);
    ReceivePictures(window_);
    ASSERT_NE(window_.CreateDialog("图片"), nullptr);
    list_ = window_.Find<DuiLib::CContainerUI>("item_list");
    ASSERT_NE(list_, nullptr);
  }
  void TearDown() override {
    if (window_.GetHWND() != nullptr) window_.Close();
    guitest::PumpUntil([this] { return window_.final_messages == 1; });
    DuiLib::SetHeadless(false);
    EXPECT_TRUE(ombrel::HttpClient::WaitUntilIdle(std::chrono::seconds(30)));
    cache_env_.reset();
  }

  static std::string Url(const std::string& path) { return ombrel::kFileBoxUrl + path; }
  // The window's image message, applied as the program's windows apply theirs.
  static constexpr UINT kImageMessage = ombrelwnd::kMsgFileImageLoaded;
  static void ReceivePictures(guitest::TestWindow& window) {
    window.image_messages = {kImageMessage};
  }
  static ombrelwnd::PictureReceiver To(guitest::TestWindow& window) {
    return {window.GetHWND(), kImageMessage};
  }
  static void Serve(const std::string& path, const std::string& body,
                    const std::string& gate = "") {
    gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(body.data()), body.size());
    nlohmann::json rule = {
        {"method", "GET"}, {"path", path}, {"body_base64", encoded}, {"status", 200}, {"times", 0}};
    g_free(encoded);
    if (!gate.empty()) rule["hold"] = gate;
    peer_->Script(rule);
  }

  CButtonUI* AddButton(int width, int height) {
    auto* button = new CButtonUI;
    button->SetFixedWidth(width);
    button->SetFixedHeight(height);
    list_->Add(button);
    return button;
  }
  DuiLib::CPaintManagerUI* Manager() { return window_.GetPaintManager(); }
  static bool ShowsPicture(CButtonUI* button) {
    return DuiLib::IsPictureKey(button->GetNormalImage());
  }
  static int Downloads(const std::string& path) {
    int count = 0;
    for (const auto& entry : peer_->Log()) count += entry["path"] == path ? 1 : 0;
    return count;
  }
  // Lets `decodes` more pictures through: the downloads end, the decoder has posted their
  // results, and the window's queue has delivered them.
  bool Settle(int64_t posted_before, int decodes) {
    if (!ombrel::HttpClient::WaitUntilIdle(std::chrono::seconds(60))) return false;
    return guitest::PumpUntil(
               [&] { return DuiLib::GetPictureDecodeCounts().posted >= posted_before + decodes; },
               std::chrono::seconds(60)) &&
           guitest::DrainPosted(window_.GetHWND());
  }
  // Shows the picture of `source` in a window of its own that holds nothing of it yet (as after
  // the next start), which closes again: true when it was shown there.
  bool ShownInAnotherWindow(const ombrelwnd::PictureSource& source, SIZE box) {
    guitest::TestWindow other;
    ReceivePictures(other);
    if (other.CreateDialog("另一个") == nullptr) return false;
    auto* button = other.Find<CButtonUI>("cancel_btn");
    bool shown = false;
    if (button != nullptr) {
      ombrelwnd::ShowPicture(To(other), button, source, box);
      shown = guitest::PumpUntil([&] { return ShowsPicture(button); }, std::chrono::seconds(60));
    }
    other.Close();
    return guitest::PumpUntil([&other] { return other.final_messages == 1; }) && shown;
  }
  // Lets the decoder thread finish the jobs it was given (finding pictures in the cache,
  // starting their downloads): a job queued behind them has run.
  static bool PictureJobsDone() {
    auto done = std::make_shared<std::atomic<bool>>(false);
    DuiLib::detail::QueuePictureJob([done] { *done = true; });
    return guitest::PumpUntil([done] { return done->load(); }, std::chrono::seconds(60));
  }
  std::string SaveArtifact(const std::string& name) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 420, 320);
    cairo_t* cr = cairo_create(surface);
    Manager()->Render(cr);
    cairo_destroy(cr);
    const std::string path = guitest::SavePng(surface, name);
    cairo_surface_destroy(surface);
    return path;
  }

  static WebApiPeer* peer_;
  static std::string* big_png_;
  TempDir temp_;
  std::unique_ptr<ombreltest::ScopedEnv> cache_env_;
  fs::path folder_;
  guitest::TestWindow window_;
  DuiLib::CContainerUI* list_ = nullptr;
};

WebApiPeer* ImageServiceTest::peer_ = nullptr;
std::string* ImageServiceTest::big_png_ = nullptr;

TEST_F(ImageServiceTest, AHostilePictureIsNeverDecodedNorKeptWhereverItComesFrom) {
  const std::string kPlaceholder = "common/dot.png";
  struct Picture {
    const char* what;
    std::string bytes;
  };
  const std::vector<Picture> pictures = {
      {"an SVG", kBlurSvg},
      // 100 x 100, its image data running on with 150 MB of zeros to inflate after its rows.
      {"a PNG of more image data than its rows need",
       ombreltest::TrailingDataPng(100, 100, 600, false)},
      // Minutes of decoding, the decoder only warning about each repeated scan.
      {"a JPEG repeating its last scan",
       ombreltest::WithLastScanRepeated(ombreltest::Jpeg(1024, 640, true), 400)},
  };
  struct Case {
    const char* what;
    std::string name;  // the cache name
    std::string path;  // served there; "" plants it in the cache instead
    SIZE box;
  };
  for (size_t i = 0; i < pictures.size(); ++i) {
    SCOPED_TRACE(pictures[i].what);
    const std::string n = std::to_string(i);
    const std::vector<Case> cases = {
        {"served as a thumbnail",
         "/entities/evil" + n + ".png",
         "/thumb/entities/evil" + n + "_80x50.png",
         {80, 50}},
        {"served as an avatar",
         "evil" + n + "_40x40.png",
         "/avatar/evil" + n + "_40x40.png",
         {30, 30}},
        {"left in the cache under a picture's name", "planted" + n + "_40x40.png", "", {30, 30}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      if (c.path.empty()) {
        fs::create_directories(folder_);
        std::ofstream(folder_ / c.name, std::ios::binary) << pictures[i].bytes;
      } else {
        Serve(c.path, pictures[i].bytes);
      }
      const auto before = DuiLib::GetPictureDecodeCounts();
      CButtonUI* button = AddButton(c.box.cx, c.box.cy);
      ombrelwnd::ShowPicture(To(window_), button, {Url(c.path), c.name}, c.box, kPlaceholder);
      ASSERT_TRUE(PictureJobsDone());
      ASSERT_TRUE(ombrel::HttpClient::WaitUntilIdle(std::chrono::seconds(30)));
      if (c.path.empty()) {
        ASSERT_TRUE(Settle(before.posted, 1));
        EXPECT_EQ(DuiLib::GetPictureDecodeCounts().refused, before.refused + 1);
        fs::remove(folder_ / c.name);
      } else {
        ASSERT_TRUE(guitest::DrainPosted(window_.GetHWND()));
        // Nothing under the picture's name, so nothing to decode at the next start either.
        EXPECT_FALSE(ombrelwnd::FileExists(ombrelwnd::ImageCachePath(c.name)));
        EXPECT_TRUE(fs::is_empty(folder_));
      }
      EXPECT_EQ(DuiLib::GetPictureDecodeCounts().decoded, before.decoded)
          << "the picture was decoded";
      EXPECT_EQ(button->GetNormalImage(), kPlaceholder);
      EXPECT_EQ(Manager()->PictureBytes(), 0u);
    }
  }
  // The picture after them is not held up.
  Serve("/thumb/entities/fine_80x50.png", ombreltest::Jpeg(160, 100, false));
  CButtonUI* fine = AddButton(80, 50);
  const auto before = DuiLib::GetPictureDecodeCounts();
  ombrelwnd::ShowPicture(To(window_), fine, {Url("/thumb/entities/fine_80x50.png"), "/fine.jpg"},
                         SIZE{80, 50}, kPlaceholder);
  ASSERT_TRUE(PictureJobsDone());
  ASSERT_TRUE(Settle(before.posted, 1));
  EXPECT_TRUE(ShowsPicture(fine));
  SaveArtifact("image_service_svg_refused.png");
}

TEST_F(ImageServiceTest, EightLargePicturesShowAsSmallThumbnailsDecodedOnceOffTheUiThread) {
  const auto before = DuiLib::GetPictureDecodeCounts();
  std::vector<CButtonUI*> thumbs;
  for (int i = 0; i < 8; ++i) {
    const std::string name = "/entities/big" + std::to_string(i) + ".png";
    Serve("/thumb/entities/big" + std::to_string(i) + "_80x50.png", *big_png_);
    thumbs.push_back(AddButton(80, 50));
    ombrelwnd::ShowPicture(To(window_), thumbs.back(),
                           {Url("/thumb/entities/big" + std::to_string(i) + "_80x50.png"), name},
                           SIZE{80, 50});
  }
  ASSERT_TRUE(Settle(before.posted, 8));
  const int scale = std::min(2, Manager()->GetScaleFactor());
  for (CButtonUI* thumb : thumbs) {
    ASSERT_TRUE(ShowsPicture(thumb)) << thumb->GetNormalImage();
    GdkPixbuf* picture = Manager()->GetImage(thumb->GetNormalImage());
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(picture), 80 * scale);
    EXPECT_EQ(gdk_pixbuf_get_height(picture), 50 * scale);
  }
  const auto after = DuiLib::GetPictureDecodeCounts();
  EXPECT_EQ(after.decoded - before.decoded, 8) << "each picture is decoded once";
  EXPECT_EQ(after.on_ui_thread, before.on_ui_thread) << "a picture was decoded on the UI thread";
  EXPECT_LE(Manager()->PictureBytes(), 8u * 80 * 50 * 4 * scale * scale);

  // The same pictures again (a list rebuilt): from the window's cache, with no decode at all.
  for (int i = 0; i < 8; ++i) {
    CButtonUI* again = AddButton(80, 50);
    ombrelwnd::ShowPicture(To(window_), again, {"", "/entities/big" + std::to_string(i) + ".png"},
                           SIZE{80, 50});
    EXPECT_TRUE(ShowsPicture(again));
  }
  EXPECT_EQ(DuiLib::GetPictureDecodeCounts().decoded, after.decoded);
  SaveArtifact("image_service_thumbnails.png");
}

TEST_F(ImageServiceTest, AWindowsDecodedPicturesStayWithinItsBudget) {
  fs::create_directories(folder_);
  std::vector<CButtonUI*> thumbs;
  // One 80 x 50 picture without alpha takes 80 * 3 * 50 bytes at scale 1; room for three.
  const int scale = std::min(2, Manager()->GetScaleFactor());
  const size_t budget = 3u * 80 * 3 * 50 * scale * scale;
  Manager()->SetPictureBudget(budget);
  // The decoders hand the pictures back in any order: the order they reach the window is the
  // order of their use.
  std::vector<std::string> arrived;
  window_.on_message = [&](UINT msg, WPARAM, LPARAM lparam, LRESULT*) {
    if (msg != kImageMessage) return false;
    const auto& info = *reinterpret_cast<ombrelwnd::LoadedImagePath*>(lparam);
    if (info.picture != nullptr) arrived.push_back(info.key);
    return false;
  };
  const auto before = DuiLib::GetPictureDecodeCounts();
  for (int i = 0; i < 8; ++i) {
    const std::string name = "small" + std::to_string(i) + ".png";
    std::ofstream(folder_ / name, std::ios::binary) << ombreltest::SolidPng(160, 100, 40 * i);
    thumbs.push_back(AddButton(80, 50));
    ombrelwnd::ShowPicture(To(window_), thumbs.back(), {"", name}, SIZE{80, 50});
    EXPECT_LE(Manager()->PictureBytes(), budget);
  }
  ASSERT_TRUE(Settle(before.posted, 8));
  window_.on_message = nullptr;
  EXPECT_LE(Manager()->PictureBytes(), budget);
  ASSERT_EQ(arrived.size(), 8u);
  for (CButtonUI* thumb : thumbs) ASSERT_TRUE(ShowsPicture(thumb));
  for (size_t i = 0; i < arrived.size(); ++i) {
    EXPECT_EQ(Manager()->HasPicture(arrived[i]), i >= arrived.size() - 3)
        << "the least recently used pictures go, and only as many as needed: " << i;
  }
  // One that went and is drawn again comes back, decoded off the UI thread.
  const std::string first = arrived.front();
  ASSERT_FALSE(Manager()->HasPicture(first));
  EXPECT_EQ(Manager()->GetImage(first), nullptr);
  ASSERT_TRUE(guitest::PumpUntil([&] { return Manager()->HasPicture(first); }));
  EXPECT_LE(Manager()->PictureBytes(), budget);
  EXPECT_EQ(DuiLib::GetPictureDecodeCounts().on_ui_thread, before.on_ui_thread);
}

TEST_F(ImageServiceTest, AButtonOrWindowGoneBeforeItsPictureArrivesGetsNothing) {
  // Under the address sanitizer a picture applied to a destroyed button fails the run.
  Serve("/avatar/slow_40x40.png", ombreltest::SolidPng(40, 40, 0x80), "slow");
  Serve("/avatar/late_40x40.png", ombreltest::SolidPng(40, 40, 0x40), "late");
  fs::create_directories(folder_);
  std::ofstream(folder_ / "cached_40x40.png", std::ios::binary)
      << ombreltest::SolidPng(40, 40, 0x20);

  // A row rebuilt while its avatar downloads, and another while its cached avatar decodes.
  DuiLib::CControlUI* item = window_.Find("channelItem_C01");
  auto* status = window_.Find<CButtonUI>("status_btnU01");
  auto* row = dynamic_cast<DuiLib::CContainerUI*>(window_.Find("channelItem_C02"));
  ASSERT_NE(status, nullptr);
  ASSERT_NE(row, nullptr);
  auto* cached = new CButtonUI;
  cached->SetFixedWidth(30);
  cached->SetFixedHeight(30);
  row->Add(cached);
  // The cached avatar found once (in another size): the next request for it still looks for
  // its file first, since the window holds no picture of it for that size.
  const auto taught = DuiLib::GetPictureDecodeCounts();
  ombrelwnd::ShowAvatar(To(window_), AddButton(20, 20), "cached.png");
  ASSERT_TRUE(PictureJobsDone());
  ASSERT_TRUE(Settle(taught.posted, 1));
  const size_t shown_bytes = Manager()->PictureBytes();
  const auto before = DuiLib::GetPictureDecodeCounts();
  ombrelwnd::ShowAvatar(To(window_), status, "slow.png");
  ombrelwnd::ShowAvatar(To(window_), cached, "cached.png");
  ASSERT_TRUE(list_->Remove(item));
  ASSERT_TRUE(list_->Remove(row));
  // And a window closed while its avatar downloads.
  guitest::TestWindow other;
  ReceivePictures(other);
  ASSERT_NE(other.CreateDialog("另一个"), nullptr);
  ombrelwnd::ShowAvatar(To(other), other.Find<CButtonUI>("cancel_btn"), "late.png");
  other.Close();
  ASSERT_TRUE(guitest::PumpUntil([&other] { return other.final_messages == 1; }));

  ASSERT_TRUE(PictureJobsDone());
  peer_->Release("slow");
  peer_->Release("late");
  ASSERT_TRUE(ombrel::HttpClient::WaitUntilIdle(std::chrono::seconds(30)));
  // Every one finds its button or window gone when its file is there, and is not even decoded.
  ASSERT_TRUE(PictureJobsDone());
  ASSERT_TRUE(guitest::DrainPosted(window_.GetHWND()));
  EXPECT_EQ(DuiLib::GetPictureDecodeCounts().decoded, before.decoded);
  EXPECT_TRUE(fs::exists(folder_ / "slow_40x40.png"));
  EXPECT_TRUE(fs::exists(folder_ / "late_40x40.png"));
  EXPECT_EQ(Manager()->PictureBytes(), shown_bytes)
      << "a picture nobody waits for any more was kept";
}

TEST_F(ImageServiceTest, APictureReachesItsWindowAsTheWindowsOwnMessageNamingItsControl) {
  // What a window's image message carried, as {file, control, conversation, key, picture}.
  struct Carried {
    std::string file;
    DuiLib::CControlUI* control = nullptr;
    std::string session_id;
    std::string key;
    DuiLib::PicturePtr picture;
  };
  // The file panels' messages carry a LoadedImagePath (no conversation); the others an
  // ImageLoadedInfo.
  const struct {
    UINT message;
    std::string session_id;
  } cases[] = {
      {ombrelwnd::kMsgMessageImageLoaded, "C01"},
      {ombrelwnd::kMsgFileImageLoaded, ""},
      {ombrelwnd::kMsgFileAvatarLoaded, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string name = "carried" + std::to_string(++n) + "_40x40.png";
    Serve("/avatar/" + name, ombreltest::SolidPng(40, 40, 0x70));
    std::vector<Carried> carried;
    window_.on_message = [&](UINT msg, WPARAM, LPARAM lparam, LRESULT* result) {
      if (msg != c.message) return false;
      if (ombrelwnd::CarriesLoadedImagePath(msg)) {
        const auto& info = *reinterpret_cast<ombrelwnd::LoadedImagePath*>(lparam);
        carried.push_back({info.path, info.Button(), "", info.key, info.picture});
      } else {
        const auto& info = *reinterpret_cast<ombrelwnd::ImageLoadedInfo*>(lparam);
        carried.push_back(
            {info.file_path, info.Control(), info.session_id, info.key, info.picture});
      }
      ombrelwnd::ApplyImageLoaded(window_.GetHWND(), msg, lparam);
      *result = 0;
      return true;
    };
    CButtonUI* button = AddButton(30, 30);
    const auto before = DuiLib::GetPictureDecodeCounts();
    ombrelwnd::ShowPicture({window_.GetHWND(), c.message, c.session_id}, button,
                           {Url("/avatar/" + name), name}, SIZE{30, 30});
    ASSERT_TRUE(PictureJobsDone());
    ASSERT_TRUE(Settle(before.posted, 1));
    ASSERT_TRUE(ShowsPicture(button));
    // The file, then the picture decoded off the UI thread: both for that button (of that
    // conversation, where the record has one).
    ASSERT_EQ(carried.size(), 2u);
    for (const Carried& info : carried) {
      EXPECT_EQ(info.file, ombrelwnd::ImageCachePath(name));
      EXPECT_EQ(info.control, button);
      EXPECT_EQ(info.session_id, c.session_id);
    }
    EXPECT_EQ(carried[0].picture, nullptr);
    ASSERT_NE(carried[1].picture, nullptr);
    EXPECT_EQ(carried[1].key, button->GetNormalImage());
    EXPECT_EQ(DuiLib::GetPictureDecodeCounts().on_ui_thread, before.on_ui_thread);
    window_.on_message = nullptr;
  }
}

TEST_F(ImageServiceTest, ACachedPictureRemovedWhileTheProgramRunsIsFetchedAgain) {
  const std::string served = "/avatar/removed_40x40.png";
  Serve(served, ombreltest::SolidPng(40, 40, 0x90));
  const ombrelwnd::PictureSource source{Url(served), "removed_40x40.png"};
  CButtonUI* first = AddButton(30, 30);
  const auto before = DuiLib::GetPictureDecodeCounts();
  ombrelwnd::ShowPicture(To(window_), first, source, SIZE{30, 30});
  ASSERT_TRUE(PictureJobsDone());
  ASSERT_TRUE(Settle(before.posted, 1));
  ASSERT_TRUE(ShowsPicture(first));
  EXPECT_EQ(Downloads(served), 1);
  // The file goes (the user cleared the cache); a window that holds no picture of it asks.
  ASSERT_TRUE(fs::remove(ombrelwnd::ImageCachePath(source.cache_name)));
  EXPECT_TRUE(ShownInAnotherWindow(source, SIZE{30, 30}));
  EXPECT_EQ(Downloads(served), 2);
  EXPECT_TRUE(ombrelwnd::FileExists(ombrelwnd::ImageCachePath(source.cache_name)));
  // The first window still shows what it holds decoded.
  EXPECT_TRUE(ShowsPicture(first));
}

TEST_F(ImageServiceTest, APictureCutShortIsShownButTheNextWindowAsksForItAgain) {
  const std::string served = "/thumb/entities/cut_80x50.jpg";
  const std::string whole =
      ombreltest::JpegOf(160, 100, ombreltest::PhotoRows(160, 100), false, false, 90);
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(whole.data()), whole.size());
  // Closed halfway through, without a length: only the picture's structure tells.
  peer_->Script({{"method", "GET"},
                 {"path", served},
                 {"body_base64", encoded},
                 {"cut_after", whole.size() / 2}});
  g_free(encoded);
  const ombrelwnd::PictureSource source{Url(served), "/entities/cut.jpg"};
  CButtonUI* first = AddButton(80, 50);
  const auto before = DuiLib::GetPictureDecodeCounts();
  ombrelwnd::ShowPicture(To(window_), first, source, SIZE{80, 50});
  ASSERT_TRUE(PictureJobsDone());
  ASSERT_TRUE(Settle(before.posted, 1));
  EXPECT_TRUE(ShowsPicture(first)) << "what came is shown";
  EXPECT_FALSE(ombrelwnd::FileExists(ombrelwnd::ImageCachePath(source.cache_name)));
  EXPECT_EQ(Downloads(served), 1);

  // A window that holds nothing of it (as after the next start) asks the service again.
  Serve(served, whole);
  EXPECT_TRUE(ShownInAnotherWindow(source, SIZE{80, 50}));
  EXPECT_EQ(Downloads(served), 2);
  const std::string cached = ombrelwnd::ImageCachePath(source.cache_name);
  ASSERT_TRUE(ombrelwnd::FileExists(cached));
  EXPECT_EQ(fs::file_size(cached), whole.size());
}

// The bytes of the file at path.
std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A GIF whose sender's upload stopped inside its last block: the service holds only this much,
// and says so with the answer's length.
std::string SendersCutGif() {
  const std::string whole = ombreltest::Gif(160, 100, false, false);
  return whole.substr(0, whole.size() - 4);
}

TEST_F(ImageServiceTest, ASendersCutGifIsKeptOnceTheServiceGivesTheSameBytesAgain) {
  const std::string served = "/thumb/entities/sender_cut_80x50.gif";
  const std::string cut = SendersCutGif();
  Serve(served, cut);
  const ombrelwnd::PictureSource source{Url(served), "/entities/sender_cut.gif"};
  CButtonUI* first = AddButton(80, 50);
  const auto before = DuiLib::GetPictureDecodeCounts();
  ombrelwnd::ShowPicture(To(window_), first, source, SIZE{80, 50});
  ASSERT_TRUE(PictureJobsDone());
  ASSERT_TRUE(Settle(before.posted, 1));
  EXPECT_TRUE(ShowsPicture(first)) << "what came is shown";
  EXPECT_FALSE(ombrelwnd::FileExists(ombrelwnd::ImageCachePath(source.cache_name)))
      << "one answer alone is not kept";
  EXPECT_EQ(Downloads(served), 1);

  // The next start asks again and gets the same bytes: what the service holds, kept.
  EXPECT_TRUE(ShownInAnotherWindow(source, SIZE{80, 50}));
  EXPECT_EQ(Downloads(served), 2);
  const std::string cached = ombrelwnd::ImageCachePath(source.cache_name);
  ASSERT_TRUE(ombrelwnd::FileExists(cached));
  EXPECT_TRUE(FileBytes(cached) == cut);
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(folder_)) {
    entries.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(entries, std::vector<std::string>{fs::path(cached).filename().string()})
      << "the copy cut short stays";

  // The start after that finds it in the cache and does not ask.
  EXPECT_TRUE(ShownInAnotherWindow(source, SIZE{80, 50}));
  EXPECT_EQ(Downloads(served), 2);
}

TEST_F(ImageServiceTest, ADownloadCutShortOnItsWayIsNeverKeptHoweverItComesAgain) {
  const std::string served = "/thumb/entities/net_cut_80x50.gif";
  const std::string whole = ombreltest::Gif(160, 100, false, false);
  const std::string cut = SendersCutGif();
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(whole.data()), whole.size());
  auto closed_after = [&](size_t bytes) {
    peer_->Script({{"method", "GET"},
                   {"path", served},
                   {"body_base64", encoded},
                   {"cut_after", bytes},
                   {"times", 1}});
  };
  auto answered = [&](const std::string& body) {
    gchar* part = g_base64_encode(reinterpret_cast<const guchar*>(body.data()), body.size());
    peer_->Script({{"method", "GET"}, {"path", served}, {"body_base64", part}, {"times", 1}});
    g_free(part);
  };
  // Closed without a length at the same point twice: the connection's end says nothing of
  // where the picture ends. Then at another point; then answers that declare their length but
  // bring other bytes than the last (an upload still arriving at the service).
  closed_after(whole.size() / 2);
  closed_after(whole.size() / 2);
  closed_after(whole.size() * 3 / 4);
  answered(cut.substr(0, cut.size() / 2));
  answered(cut);
  g_free(encoded);
  const ombrelwnd::PictureSource source{Url(served), "/entities/net_cut.gif"};
  for (int start = 1; start <= 5; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    EXPECT_TRUE(ShownInAnotherWindow(source, SIZE{80, 50}));
    EXPECT_EQ(Downloads(served), start);
    EXPECT_FALSE(ombrelwnd::FileExists(ombrelwnd::ImageCachePath(source.cache_name)));
  }
  // The whole picture, once it comes, is kept in its place.
  Serve(served, whole);
  EXPECT_TRUE(ShownInAnotherWindow(source, SIZE{80, 50}));
  EXPECT_EQ(Downloads(served), 6);
  const std::string cached = ombrelwnd::ImageCachePath(source.cache_name);
  ASSERT_TRUE(ombrelwnd::FileExists(cached));
  EXPECT_TRUE(FileBytes(cached) == whole);
}

TEST(PictureFit, EveryBoxKeepsThePicturesShapeAndAtLeastOnePixel) {
  struct Case {
    int64_t width;
    int64_t height;
    int box_width;
    int box_height;
    SIZE fitted;
  };
  const std::vector<Case> cases = {
      {1, 200, 300, 177, {1, 177}},     {200, 1, 80, 80, {80, 1}},
      {8000, 5000, 80, 80, {80, 50}},   {5000, 8000, 80, 80, {50, 80}},
      {400, 240, 300, 177, {295, 177}}, {300, 100, 300, 177, {300, 100}},
      {1, 1, 68, 68, {68, 68}},         {0, 50, 68, 68, {68, 68}},
      {INT64_MAX, 1, 80, 80, {80, 1}},  {3, INT64_MAX, 80, 80, {1, 80}},
  };
  for (const Case& c : cases) {
    const SIZE fitted = DuiLib::FitInside(c.width, c.height, c.box_width, c.box_height);
    EXPECT_EQ(fitted.cx, c.fitted.cx) << c.width << "x" << c.height;
    EXPECT_EQ(fitted.cy, c.fitted.cy) << c.width << "x" << c.height;
  }
  // Every window's box follows it: a sliver of a picture is still one pixel wide.
  EXPECT_EQ(ombrelwnd::FitPreview(1, 200).width, 1);
  EXPECT_EQ(ombrelwnd::FitDetailsPreview(1, 200).width, 1);
  EXPECT_EQ(ombrelwnd::ThumbnailSizeFor(1, 200).width, 1);
  EXPECT_EQ(ombrelwnd::FileThumbBoxFor(ombrelwnd::ViewFilesWnd::kTypeImage, 1, 200).width, 1);
}

}  // namespace
