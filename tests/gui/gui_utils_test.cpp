// The program's small helpers: text repair, folders, cache names that stay inside the cache,
// image downloads against the fake service over real HTTPS (only real images are kept), names
// and icons, and the saved password, which only the credential store (the test program's own
// keyring) may hold.

#include "gui/shell/gui_utils.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/net/http_client.h"
#include "core/util/constants.h"
#include "drain_posted.h"
#include "gui/platform/container.h"
#include "gui/platform/credentials.h"
#include "gui/platform/image_file.h"
#include "gui/platform/window.h"
#include "gui_test_support.h"
#include "test_window.h"
#include "tests/support/hostile_pictures.h"
#include "tests/support/solid_png.h"
#include "tests/support/temp_dir.h"
#include "tests/support/webapi_peer.h"

namespace {

namespace fs = std::filesystem;
using ombreltest::TempDir;
using ombreltest::WebApiPeer;

// Reads the whole file as raw bytes; a file that cannot be opened reads as an empty string,
// because the stream fails and the iterator starts at its end.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Makes the parent folders first, so a path deep under a fresh temp folder can be written. Writes
// in binary mode, so the bytes land unchanged.
void WriteAll(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Sorted, so comparing with an expected vector does not depend on the order the folder lists its
// entries. The error_code overload makes a folder that was never made list as empty instead of
// throwing. The "nothing kept" checks rely on that when the cache folder does not exist yet.
std::vector<std::string> Entries(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // Copies the old value into old_ before setenv, since the pointer getenv returns may no longer
  // be valid after the variable is changed.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  // Restores the variable exactly: one that was absent is unset again rather than set to an empty
  // value, which the folder tests treat differently.
  ~ScopedEnv() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Not owned; every caller passes a string literal, which outlives the object.
  const char* name_;
  bool had_ = false;
  std::string old_;
};

// Small PNG images (2 x 2), as the service's pictures are.
template <size_t N>
std::string Bytes(const char (&text)[N]) {
  // N - 1 drops only the literal's terminating NUL, so embedded zero bytes stay in the string;
  // constructing from a plain const char* would cut at the first one.
  return std::string(text, N - 1);
}
// Two different images, so a test can tell which answer ended up in the cache.
const std::string kRedImage = Bytes(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00"
    "\x00\x02\x00\x00\x00\x02\x08\x02\x00\x00\x00\xfd\xd4\x9a\x73\x00\x00\x00"
    "\x10\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\x00\x44\x0c\x10\x0a\x00\x1f"
    "\xee\x03\xfd\x8b\x5f\x14\xd4\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60"
    "\x82");
const std::string kBlueImage = Bytes(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00"
    "\x00\x02\x00\x00\x00\x02\x08\x02\x00\x00\x00\xfd\xd4\x9a\x73\x00\x00\x00"
    "\x0f\x49\x44\x41\x54\x78\x9c\x63\x60\x60\xf8\x0f\x46\x60\x0a\x00\x17\xf6"
    "\x03\xfd\x7e\xeb\x37\xf3\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82");

// ---- text --------------------------------------------------------------------------------

TEST(GuiUtilsText, ConversionsKeepUtf8AndRepairWhatIsNot) {
  // The replacement character's UTF-8 form. The cases below show that each byte of a rejected
  // sequence becomes its own replacement: the three bytes of a surrogate half give three, and a
  // sequence cut short after two bytes gives two.
  const std::string kReplacement = "\xEF\xBF\xBD";
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"ascii", "login_btn", "login_btn"},
      {"chinese", "登录团队", "登录团队"},
      {"emoji (4 bytes)", "ok \xF0\x9F\x98\x80", "ok \xF0\x9F\x98\x80"},
      {"empty", "", ""},
      {"cut at the first NUL", std::string("ab\0cd", 5), "ab"},
      {"stray byte",
       "a\xFF"
       "b",
       "a" + kReplacement + "b"},
      {"sequence cut short at the end", "ab\xE7\x99", "ab" + kReplacement + kReplacement},
      {"overlong slash", "\xC0\xAF", kReplacement + kReplacement},
      {"surrogate half", "x\xED\xA0\x80", "x" + kReplacement + kReplacement + kReplacement},
      {"continuation byte alone",
       "\x80"
       "z",
       kReplacement + "z"},
  };
  // All four converters must give the same result on every case. The validate check holds even
  // where the expected output is wrong.
  for (const Case& c : cases) {
    for (auto* convert : {&ombrelwnd::WideToUtf8, &ombrelwnd::Utf8ToWide, &ombrelwnd::WideToLocal,
                          &ombrelwnd::LocalToWide}) {
      const std::string out = convert(c.in);
      EXPECT_EQ(out, c.out) << c.what;
      EXPECT_TRUE(g_utf8_validate(out.data(), static_cast<gssize>(out.size()), nullptr)) << c.what;
    }
  }
}

// ---- folders -----------------------------------------------------------------------------

TEST(GuiUtilsFolders, FollowTheXdgFoldersAndNeverTheRootFolder) {
  // Serves as both the XDG base and, in the second block, the home folder.
  TempDir temp;
  {
    // Absolute XDG folders are used as given, with Ombrel appended. The image cache is Ombrel/tmp
    // under the cache base, and GetImageCacheDir ends in a slash while GetDataDir does not.
    ScopedEnv data("XDG_DATA_HOME", (temp.path() / "data").string());
    ScopedEnv cache("XDG_CACHE_HOME", (temp.path() / "cache").string());
    EXPECT_EQ(ombrelwnd::GetDataDir(), (temp.path() / "data" / "Ombrel").string());
    EXPECT_EQ(ombrelwnd::GetImageCacheDir(),
              (temp.path() / "cache" / "Ombrel" / "tmp").string() + "/");
    EXPECT_EQ(ombrelwnd::ImageCachePath("abc_40x40.png"),
              (temp.path() / "cache" / "Ombrel" / "tmp" / "abc_40x40.png").string());
  }
  {
    // Relative XDG folders are to be ignored: the home folder's defaults apply.
    ScopedEnv home("HOME", temp.path().string());
    // A relative data folder and an empty cache folder are both ignored, so both fall back to the
    // defaults under HOME.
    ScopedEnv data("XDG_DATA_HOME", "relative/data");
    ScopedEnv cache("XDG_CACHE_HOME", "");
    EXPECT_EQ(ombrelwnd::GetDataDir(), (temp.path() / ".local/share/Ombrel").string());
    EXPECT_EQ(ombrelwnd::GetImageCacheDir(), (temp.path() / ".cache/Ombrel/tmp/").string());
  }

  // Whatever the desktop reports, the documents folder must be absolute and carry no trailing
  // slash, unless it is "/" itself.
  const std::string documents = ombrelwnd::GetDocumentsDir();
  ASSERT_FALSE(documents.empty());
  EXPECT_EQ(documents.front(), '/');
  EXPECT_TRUE(documents.size() == 1 || documents.back() != '/');

  // The program folder is the running test binary's own folder, as the kernel reports it.
  const std::string exe_dir = ombrelwnd::GetExeDir();
  EXPECT_EQ(exe_dir, fs::read_symlink("/proc/self/exe").parent_path().string());
}

// ---- cache names -------------------------------------------------------------------------

TEST(GuiUtilsCacheNames, PlainShortNamesAreKeptAsTheyAre) {
  // Names of up to 35 plain characters, dots inside included, pass through ShortenName unchanged.
  const std::string kept35(35, 'a');
  for (const std::string& name :
       {std::string("abc_40x40.png"), std::string("5f3e9a-77.jpg"), kept35, std::string("a..b")}) {
    EXPECT_EQ(ombrelwnd::ShortenName(name), name);
  }
}

TEST(GuiUtilsCacheNames, NoNameReachesOutsideTheCacheAndDistinctNamesStayDistinct) {
  TempDir temp;
  // Points the cache at the temp folder, so every ImageCachePath must resolve inside
  // temp/Ombrel/tmp.
  ScopedEnv cache("XDG_CACHE_HOME", temp.path().string());
  const fs::path folder = temp.path() / "Ombrel" / "tmp";
  const std::string prefix35(35, 'p');
  // Covers empty and dot names, both kinds of separator, leading dots, pairs that differ only
  // after a NUL, control characters, '~', non-UTF-8 bytes, very long names, and three names around
  // the 35-character limit. The names with 36 characters must still map to different files.
  const std::vector<std::string> names = {"",
                                          ".",
                                          "..",
                                          "../../etc/passwd",
                                          "/etc/passwd",
                                          "a/b",
                                          "a\\b",
                                          "..\\..\\x.png",
                                          ".hidden",
                                          ".dl-abc",
                                          std::string("a\0b", 3),
                                          std::string("a\0c", 3),
                                          "a\nb",
                                          "~",
                                          "abc~0123456789abcdef",
                                          "空格 名字.png",
                                          "a b.png",
                                          std::string(1000, 'x'),
                                          std::string(1000, '/'),
                                          prefix35 + "1",
                                          prefix35 + "2",
                                          prefix35,
                                          "x.png?size=40",
                                          "https://static.example.com/avatars/a.png",
                                          "\xFF\xFE"};
  // Collects every resulting file name; a duplicate means two inputs would overwrite each other's
  // cached image.
  std::set<std::string> files;
  for (const std::string& name : names) {
    const std::string file = ombrelwnd::ShortenName(name);
    SCOPED_TRACE(testing::PrintToString(name) + " -> " + file);
    EXPECT_FALSE(file.empty());
    EXPECT_EQ(file.find('/'), std::string::npos);
    EXPECT_EQ(file.find('\\'), std::string::npos);
    EXPECT_EQ(file.find('\0'), std::string::npos);
    EXPECT_NE(file.front(), '.');  // not ".", "..", nor a hidden or download file
    // Whatever the input's length, a cache name never exceeds 52 bytes.
    EXPECT_LE(file.size(), 52u);
    // The same input must map to the same file on every call, or a cached image would never be
    // found again.
    EXPECT_EQ(ombrelwnd::ShortenName(name), file) << "not stable";
    const fs::path path = ombrelwnd::ImageCachePath(name);
    EXPECT_EQ(path.parent_path(), folder);
    // The short name, with a picture's extension when it has none of its own.
    const std::string shown = path.filename().string();
    // ImageCachePath may append ".png" to the short name when it has no extension, but it never
    // changes the name in any other way.
    EXPECT_TRUE(shown == file || shown == file + ".png") << shown;
    EXPECT_TRUE(files.insert(file).second) << "two names share one cache file";
  }
}

// ---- downloads ---------------------------------------------------------------------------

// What DownloadImage's callbacks brought, from whichever thread.
struct Arrivals {
  // The mutex guards both vectors, because callbacks can run on download workers while the test
  // thread reads them.
  std::mutex mutex;
  std::vector<std::string> paths;
  std::vector<std::thread::id> threads;

  // Captures this, so the Arrivals must outlive every download that holds its callback. Each test
  // waits for the client to go idle before its Arrivals goes out of scope.
  ombrelwnd::ImageCallback Callback() {
    return [this](const std::string& path) {
      std::lock_guard<std::mutex> lock(mutex);
      paths.push_back(path);
      threads.push_back(std::this_thread::get_id());
    };
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return paths.size();
  }
};

class ImageDownloadTest : public testing::Test {
 protected:
  // One peer serves the whole suite. Reset and ClearLog in SetUp drop the previous test's scripted
  // answers and its request log.
  static void SetUpTestSuite() { peer_ = new WebApiPeer; }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }

  void SetUp() override {
    peer_->Reset();
    peer_->ClearLog();
    // Each test gets its own empty cache folder under its own temp folder.
    cache_env_ = std::make_unique<ScopedEnv>("XDG_CACHE_HOME", temp_.path().string());
    folder_ = temp_.path() / "Ombrel" / "tmp";
  }
  void TearDown() override {
    // Waits for every download to end before the cache variable is restored, so no late download
    // writes into a folder another test sees.
    EXPECT_TRUE(ombrel::HttpClient::WaitUntilIdle(std::chrono::seconds(30)));
    cache_env_.reset();
  }

  static std::string Url(const std::string& path) { return ombrel::kFileBoxUrl + path; }
  // With a gate, the answer waits until the test releases it; `times` 0 answers every request.
  static void Serve(const std::string& path, const std::string& body, int status = 200,
                    const std::string& gate = "", int times = 1) {
    // The body is base64-encoded because the peer takes its rules as JSON and image bodies hold
    // arbitrary bytes. The JSON value copies the text, so the buffer can be freed right after.
    gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(body.data()), body.size());
    nlohmann::json rule = {
        {"method", "GET"}, {"path", path}, {"body_base64", encoded}, {"status", status}};
    g_free(encoded);
    // A gate holds the answer until Release is called with that name; times sets how many requests
    // the rule answers.
    if (!gate.empty()) rule["hold"] = gate;
    rule["times"] = times;
    peer_->Script(rule);
  }
  static void WaitForDownloads() {
    ASSERT_TRUE(ombrel::HttpClient::WaitUntilIdle(std::chrono::seconds(30)));
  }

  static WebApiPeer* peer_;
  TempDir temp_;
  std::unique_ptr<ScopedEnv> cache_env_;
  fs::path folder_;
};

WebApiPeer* ImageDownloadTest::peer_ = nullptr;

TEST_F(ImageDownloadTest, AnImageIsCachedOnceAndThenServedFromTheCacheOnTheCallersThread) {
  Serve("/avatars/a_40x40.png", kRedImage);
  Arrivals arrivals;
  // Nothing is cached yet, so this call goes to the service.
  ombrelwnd::DownloadImage(Url("/avatars/a_40x40.png"), "a_40x40.png", arrivals.Callback());
  WaitForDownloads();
  const std::string path = ombrelwnd::ImageCachePath("a_40x40.png");
  ASSERT_EQ(arrivals.Count(), 1u);
  EXPECT_EQ(arrivals.paths[0], path);
  // A fresh download calls back on a worker thread, not on the caller's.
  EXPECT_NE(arrivals.threads[0], std::this_thread::get_id());
  EXPECT_EQ(ReadAll(path), kRedImage);
  // Only the final file may remain; a partial download file left next to it fails here.
  EXPECT_EQ(Entries(folder_), std::vector<std::string>{"a_40x40.png"}) << "a download file left";

  // A cache hit calls back synchronously, before DownloadImage returns and on the calling thread,
  // which is why the count is 2 at once without any wait.
  ombrelwnd::DownloadImage(Url("/avatars/a_40x40.png"), "a_40x40.png", arrivals.Callback());
  ASSERT_EQ(arrivals.Count(), 2u) << "a cached image calls back at once";
  EXPECT_EQ(arrivals.paths[1], path);
  EXPECT_EQ(arrivals.threads[1], std::this_thread::get_id());
  WaitForDownloads();
  // The log still holding one request proves the cached image was not fetched again.
  EXPECT_EQ(peer_->Log().size(), 1u) << "a cached image was asked for again";
}

TEST_F(ImageDownloadTest, AnAnswerThatIsNotAnImageIsNeverCached) {
  struct Case {
    const char* what;
    std::string body;
    int status;
  };
  // Each case fails in its own way: a failing status (even with a valid image body), a success
  // status with a body that is not an image, an empty body, and an image cut short.
  const std::vector<Case> cases = {
      {"error page", "<html><body>404 Not Found</body></html>", 404},
      {"image with an error status", kRedImage, 500},
      {"text with status 200", "{\"code\":10004}", 200},
      {"empty body", "", 200},
      {"image cut short", kRedImage.substr(0, kRedImage.size() / 2), 200},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A distinct name and path per case, so an earlier case's result cannot satisfy a later one.
    const std::string name = "bad" + std::to_string(++n) + ".png";
    Serve("/img/" + name, c.body, c.status);
    Arrivals arrivals;
    ombrelwnd::DownloadImage(Url("/img/" + name), name, arrivals.Callback());
    WaitForDownloads();
    EXPECT_EQ(arrivals.Count(), 0u);
    // An empty folder also rules out a partial download file left behind.
    EXPECT_EQ(Entries(folder_), std::vector<std::string>{}) << "nothing is kept, no temp file";
  }
  // An unreachable host is a failure like the others.
  Arrivals arrivals;
  // The peer drops the connection before answering, which the client sees as a failed request, as
  // with an unreachable host.
  peer_->Script({{"method", "GET"}, {"path", "/img/dropped.png"}, {"drop", "before_response"}});
  ombrelwnd::DownloadImage(Url("/img/dropped.png"), "dropped.png", arrivals.Callback());
  WaitForDownloads();
  EXPECT_EQ(arrivals.Count(), 0u);
  EXPECT_EQ(Entries(folder_), std::vector<std::string>{});
}

TEST_F(ImageDownloadTest, APictureCutShortIsShownAtMostButNeverKeptAndIsAskedForAgain) {
  // About 18 KB, as a photograph's thumbnail.
  const std::string jpeg =
      ombreltest::JpegOf(280, 210, ombreltest::PhotoRows(280, 210), false, false, 85);
  const std::string progressive =
      ombreltest::JpegOf(280, 210, ombreltest::PhotoRows(280, 210), true, false, 85);
  const std::string gif = ombreltest::Gif(120, 80, false, false);
  const std::string png = ombreltest::SolidPng(120, 80, 0x50);
  // Up to the fifth of its ten scans: a picture in itself, in coarse detail.
  const size_t fifth_scan = [&] {
    size_t at = 0;
    for (int i = 0; i < 5; ++i) at = progressive.find("\xFF\xDA", at + 1);
    return at;
  }();
  struct Case {
    const char* what;
    std::string whole;
    nlohmann::json rule;  // the answer that cuts it short
    size_t shown_bytes;   // shown from a file of this size; 0: not shown
  };
  const size_t half = jpeg.size() / 2;
  // Cut-short answers are shown only when the bytes received still decode. The exception is the
  // JPEG whose whole length was announced: libcurl reports that transfer as failed. A PNG cut
  // halfway does not decode, so its shown_bytes is 0.
  const std::vector<Case> cases = {
      {"JPEG closed halfway without a length", jpeg, {{"cut_after", half}}, half},
      {"JPEG under a length of half its size",
       jpeg,
       {{"headers", {{"Content-Length", std::to_string(half)}}}},
       half},
      // libcurl tells the transfer failed: nothing to show.
      {"JPEG closed halfway under its whole length",
       jpeg,
       {{"headers", {{"Content-Length", std::to_string(jpeg.size())}}}, {"cut_after", half}},
       0},
      {"progressive JPEG closed between its scans",
       progressive,
       {{"cut_after", fifth_scan}},
       fifth_scan},
      {"GIF closed in its frame", gif, {{"cut_after", gif.size() * 3 / 4}}, gif.size() * 3 / 4},
      {"GIF closed before its frame's end", gif, {{"cut_after", gif.size() - 2}}, gif.size() - 2},
      {"PNG closed halfway without a length", png, {{"cut_after", png.size() / 2}}, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "cut" + std::to_string(++n);
    const std::string served = "/img/" + name;
    gchar* encoded =
        g_base64_encode(reinterpret_cast<const guchar*>(c.whole.data()), c.whole.size());
    // Starts from the case's cutting rule and adds the request it matches and the whole body it
    // would serve.
    nlohmann::json rule = c.rule;
    rule["method"] = "GET";
    rule["path"] = served;
    rule["body_base64"] = encoded;
    g_free(encoded);
    peer_->Script(rule);
    Arrivals cut;
    // The download's log line goes to stdout; it is captured to check which outcome was reported.
    testing::internal::CaptureStdout();
    ombrelwnd::DownloadImage(Url(served), name, cut.Callback());
    WaitForDownloads();
    const std::string out = testing::internal::GetCapturedStdout();
    // A picture that is shown is logged as cut short; one that is not shown is logged as a
    // failure. In neither case may the success line appear.
    const std::string said = c.shown_bytes > 0 ? " cut short: shown, not kept" : " failed: ";
    EXPECT_NE(out.find("Save image " + name + said), std::string::npos) << out;
    EXPECT_EQ(out.find("Save image " + name + " successed"), std::string::npos) << out;
    ASSERT_EQ(cut.Count(), c.shown_bytes > 0 ? 1u : 0u);
    if (c.shown_bytes > 0) {
      // The shown copy sits at another name in the same cache folder, never at the image's cache
      // path, so a later start will not take it for the picture.
      EXPECT_NE(cut.paths[0], ombrelwnd::ImageCachePath(name));
      EXPECT_EQ(fs::path(cut.paths[0]).parent_path(), folder_);
      // The shown copy holds exactly the bytes that arrived.
      EXPECT_TRUE(ReadAll(cut.paths[0]) == c.whole.substr(0, c.shown_bytes));
    }
    // Nothing the next start takes for the picture, and no download file left.
    EXPECT_FALSE(ombrelwnd::FileExists(ombrelwnd::ImageCachePath(name)));
    // When the picture was shown, its copy is the only entry; otherwise the folder is empty.
    EXPECT_EQ(Entries(folder_).size(), c.shown_bytes > 0 ? 1u : 0u);

    // The next time the service is asked again, and its whole answer is kept in its place.
    Serve(served, c.whole);
    Arrivals again;
    ombrelwnd::DownloadImage(Url(served), name, again.Callback());
    WaitForDownloads();
    ASSERT_EQ(again.Count(), 1u);
    EXPECT_EQ(again.paths[0], ombrelwnd::ImageCachePath(name));
    EXPECT_TRUE(ReadAll(again.paths[0]) == c.whole);
    // The shown copy is removed once the whole picture arrives, leaving only the cached file.
    EXPECT_EQ(Entries(folder_), std::vector<std::string>{fs::path(again.paths[0]).filename()})
        << "the copy cut short stays";
    // Two requests for this path, the cut one and the whole one; it was never asked for a third
    // time.
    int asked = 0;
    for (const auto& entry : peer_->Log()) asked += entry["path"] == served ? 1 : 0;
    EXPECT_EQ(asked, 2);
    // Removes the cached file, so the next case starts with an empty folder.
    fs::remove(again.paths[0]);
  }
  // A GIF as many encoders write it, without its trailer, answered whole: kept as the picture,
  // and not asked for again.
  const std::string without_trailer = gif.substr(0, gif.size() - 1);
  Serve("/img/no-trailer", without_trailer);
  Arrivals kept;
  ombrelwnd::DownloadImage(Url("/img/no-trailer"), "no-trailer", kept.Callback());
  WaitForDownloads();
  ASSERT_EQ(kept.Count(), 1u);
  EXPECT_EQ(kept.paths[0], ombrelwnd::ImageCachePath("no-trailer"));
  EXPECT_TRUE(ReadAll(kept.paths[0]) == without_trailer);
  // The second call must be a cache hit, so the peer logs only one request for this path.
  ombrelwnd::DownloadImage(Url("/img/no-trailer"), "no-trailer", kept.Callback());
  WaitForDownloads();
  EXPECT_EQ(kept.Count(), 2u);
  int asked = 0;
  for (const auto& entry : peer_->Log()) asked += entry["path"] == "/img/no-trailer" ? 1 : 0;
  EXPECT_EQ(asked, 1);
}

TEST_F(ImageDownloadTest, AFailedDownloadLeavesTheCachedImageAlone) {
  // The slow download starts first and fails after the quick one has cached the image.
  Serve("/img/slow.png", "<html>server error</html>", 500, "slow");
  Serve("/img/quick.png", kBlueImage);
  Arrivals arrivals;
  ombrelwnd::DownloadImage(Url("/img/slow.png"), "same.png", arrivals.Callback());
  ombrelwnd::DownloadImage(Url("/img/quick.png"), "same.png", arrivals.Callback());
  // Pumps the UI loop until the quick download's callback has arrived. The slow one is still held
  // at that point.
  ASSERT_TRUE(guitest::PumpUntil([&arrivals] { return arrivals.Count() == 1; }));
  peer_->Release("slow");
  WaitForDownloads();
  // The failed slow download calls no callback, and it neither deletes nor overwrites the blue
  // image.
  EXPECT_EQ(arrivals.Count(), 1u);
  EXPECT_EQ(ReadAll(folder_ / "same.png"), kBlueImage);
  EXPECT_EQ(Entries(folder_), std::vector<std::string>{"same.png"});
}

TEST_F(ImageDownloadTest, ADownloadOnItsWayIsJoinedRatherThanStartedAgain) {
  // Each is served once and slowly: a second request would get no image, and the callers
  // all ask while the first is on its way.
  Serve("/img/shared.png", kRedImage, 200, "shared");
  Arrivals arrivals;
  // Three calls with the same URL and name while the first is held: the later two must join it
  // rather than send requests of their own.
  for (int i = 0; i < 3; ++i) {
    ombrelwnd::DownloadImage(Url("/img/shared.png"), "shared.png", arrivals.Callback());
  }
  peer_->Release("shared");
  WaitForDownloads();
  ASSERT_EQ(arrivals.Count(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(arrivals.paths[i], ombrelwnd::ImageCachePath("shared.png"));
    EXPECT_NE(arrivals.threads[i], std::this_thread::get_id());
  }
  // The single scripted answer was used once and no other request was made, which proves the calls
  // were joined.
  EXPECT_EQ(peer_->Log().size(), 1u);
  EXPECT_EQ(ReadAll(folder_ / "shared.png"), kRedImage);

  // Joined callers of a failed download are called no more than its first caller, and the
  // next call starts afresh.
  peer_->ClearLog();
  Serve("/img/busy.png", "<html>busy</html>", 503, "busy");
  Arrivals none;
  ombrelwnd::DownloadImage(Url("/img/busy.png"), "busy.png", none.Callback());
  ombrelwnd::DownloadImage(Url("/img/busy.png"), "busy.png", none.Callback());
  peer_->Release("busy");
  WaitForDownloads();
  // The two joined calls made one request, and neither called back after the failure.
  EXPECT_EQ(peer_->Log().size(), 1u);
  Serve("/img/busy.png", kBlueImage);
  // The failure was not remembered: this call sends a new request and gets the image.
  ombrelwnd::DownloadImage(Url("/img/busy.png"), "busy.png", none.Callback());
  WaitForDownloads();
  EXPECT_EQ(none.Count(), 1u);
  EXPECT_EQ(peer_->Log().size(), 2u);
  EXPECT_EQ(ReadAll(folder_ / "busy.png"), kBlueImage);
}

TEST_F(ImageDownloadTest, AnImageAWindowAsksForIsNotHeldBehindItsOwnPrefetch) {
  // Avatars fetched ahead fill the workers the prefetches may use, and their answers are held;
  // the wanted image's prefetch waits behind them.
  Serve("/avatars/held.png", kRedImage, 200, "held", 0);
  Serve("/avatars/wanted.png", kBlueImage, 200, "", 0);
  const auto prefetch = ombrel::HttpClient::Priority::kPrefetch;
  Arrivals ahead;
  // Distinct query strings and names keep these four prefetches from being joined into one
  // download.
  for (int i = 0; i < 4; ++i) {
    ombrelwnd::DownloadImage(Url("/avatars/held.png?n=" + std::to_string(i)),
                             "held" + std::to_string(i) + ".png", ahead.Callback(), prefetch);
  }
  // Waits until all four requests are parked at the peer, so the workers the prefetches may use
  // are all busy.
  ASSERT_TRUE(peer_->WaitParked("held", 4));
  // This prefetch of the wanted image has to queue behind the four held ones.
  ombrelwnd::DownloadImage(Url("/avatars/wanted.png"), "wanted.png", ahead.Callback(), prefetch);

  Arrivals window;
  // A request without the prefetch priority for the same image must finish while the prefetches
  // are still held, rather than waiting behind its own queued prefetch.
  ombrelwnd::DownloadImage(Url("/avatars/wanted.png"), "wanted.png", window.Callback());
  EXPECT_TRUE(guitest::PumpUntil([&window] { return window.Count() == 1; }));
  EXPECT_EQ(ReadAll(folder_ / "wanted.png"), kBlueImage);
  peer_->Release("held");
  WaitForDownloads();
  // Five callbacks: the four held images and the wanted image's prefetch, all delivered once the
  // gate opens.
  EXPECT_EQ(ahead.Count(), 5u);
}

// A black image one pixel high, as text.
std::string WidePnm(int width) {
  std::string text = "P3\n" + std::to_string(width) + " 1\n255\n";
  for (int i = 0; i < width; ++i) text += "0 0 0\n";
  return text;
}

TEST_F(ImageDownloadTest, AFailedDownloadLogsWhyButNotTheAddressQuery) {
  struct Case {
    const char* what;
    nlohmann::json rule;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"error status", {{"status", 404}, {"body", "<html>gone</html>"}}, "(HTTP status 404)"},
      {"not an image", {{"body", "{\"code\":10004}"}}, "not an image (HTTP status 200)"},
      // Whole and valid, but wider than the layer decodes.
      {"too large",
       {{"body", WidePnm(DuiLib::kMaxImageSide + 1)}},
       "not an image (HTTP status 200)"},
      {"dropped", {{"drop", "before_response"}}, "Empty reply from server (HTTP status -1)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "logged" + std::to_string(++n) + ".png";
    nlohmann::json rule = c.rule;
    rule["method"] = "GET";
    rule["path"] = "/img/" + name;
    peer_->Script(rule);
    testing::internal::CaptureStdout();
    // The signed query must never appear in the log line. No callback is passed, which
    // DownloadImage accepts.
    ombrelwnd::DownloadImage(Url("/img/" + name + "?sig=s3cret"), name, nullptr);
    WaitForDownloads();
    const std::string out = testing::internal::GetCapturedStdout();
    const size_t line = out.find("Save image " + name + " failed: ");
    ASSERT_NE(line, std::string::npos) << out;
    // Cuts out the single failure line, so the checks cannot match text from another line.
    const std::string text = out.substr(line, out.find('\n', line) - line);
    EXPECT_NE(text.find(c.why), std::string::npos) << text;
    // The log may name the reason for a failure, but never the address's query.
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  }
}

TEST_F(ImageDownloadTest, HostileNamesAreStoredInsideTheCache) {
  Serve("/img/evil.png", kRedImage);
  Arrivals arrivals;
  // The name tries to climb out of the cache folder; the file must still land inside it, under a
  // shortened name.
  ombrelwnd::DownloadImage(Url("/img/evil.png"), "../../escaped.png", arrivals.Callback());
  WaitForDownloads();
  ASSERT_EQ(arrivals.Count(), 1u);
  EXPECT_EQ(fs::path(arrivals.paths[0]).parent_path(), folder_);
  EXPECT_EQ(ReadAll(arrivals.paths[0]), kRedImage);
  EXPECT_FALSE(fs::exists(temp_.path() / "escaped.png"));
  EXPECT_FALSE(fs::exists(temp_.path() / "Ombrel" / "escaped.png"));
}

// ---- image-ready records -----------------------------------------------------------------

// ---- names -------------------------------------------------------------------------------

TEST(GuiUtilsNames, SplitDropsEmptyPieces) {
  using V = std::vector<std::string>;
  // Empty pieces are dropped wherever they appear, and a delimiter may have several characters. An
  // empty delimiter, or one that does not occur, leaves the text as a single piece; an empty text
  // gives no pieces.
  const std::vector<std::tuple<std::string, std::string, V>> cases = {
      {"a.b.c", ".", V{"a", "b", "c"}},
      {"..a..b..", ".", V{"a", "b"}},
      {"", ".", V{}},
      {"...", ".", V{}},
      {"C:\\Users\\ann\\Ombrel.exe", "\\", V{"C:", "Users", "ann", "Ombrel.exe"}},
      {"a--b----c", "--", V{"a", "b", "c"}},
      {"abc", "", V{"abc"}},
      {"abc", "x", V{"abc"}},
  };
  for (const auto& [text, delimiter, pieces] : cases) {
    EXPECT_EQ(ombrelwnd::Split(text, delimiter), pieces) << text << " / " << delimiter;
  }
}

TEST(GuiUtilsNames, SizedImageNamesBucketEachSide) {
  struct Case {
    std::string name;
    int width, height, scale;
    std::string sized;
  };
  // Each side is multiplied by scale and then rounded up to 40, 80, 160 or 320. For example 50
  // becomes 80, 161 becomes 320, and 40 at scale 2 becomes 80. Sides of zero or less become 40
  // whatever the scale, and anything over 320 stays at 320 without overflow. The size goes after
  // the text before the first dot, followed by that dot and the next piece, empty pieces included.
  const std::vector<Case> cases = {
      {"abc.png", 40, 40, 1, "abc_40x40.png"},
      {"abc.png", 50, 50, 1, "abc_80x80.png"},
      {"abc.png", 160, 160, 1, "abc_160x160.png"},
      {"abc.png", 161, 161, 1, "abc_320x320.png"},
      {"abc.png", 40, 40, 2, "abc_80x80.png"},
      {"abc.png", 0, -5, 1, "abc_40x40.png"},
      {"abc.png", 30, 100, 1, "abc_40x160.png"},
      {"abc.png", INT_MAX, INT_MAX, INT_MAX, "abc_320x320.png"},  // no overflow
      {"abc.png", INT_MIN, 40, 2, "abc_40x80.png"},
      {"a.b.png", 40, 40, 1, "a_40x40.b"},  // only the first two pieces are used
      {"a..png", 40, 40, 1, "a_40x40."},
      {"abc.", 40, 40, 1, "abc_40x40."},
      {"abc", 40, 40, 1, "abc_40x40"},
      {"", 40, 40, 1, "_40x40"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ombrelwnd::SizedImageName(c.name, c.width, c.height, c.scale), c.sized)
        << c.name << " " << c.width << "x" << c.height << " @" << c.scale;
  }
}

TEST(GuiUtilsNames, FileTypeIconsComeFromTheSkinBesideTheProgramFolder) {
  TempDir temp;
  // The program folder is temp/bin; its icons are looked up in Ombrel/skin/file_type under that
  // folder's parent.
  const fs::path program = temp.path() / "bin";
  fs::create_directories(program);
  WriteAll(temp.path() / "Ombrel/skin/file_type/file_type_pdf.png", "png");
  WriteAll(temp.path() / "Ombrel/skin/file_type/file_type_.png", "png");
  fs::create_directories(temp.path() / "Ombrel/skin/file_type/file_type_dir.png");
  WriteAll(temp.path() / "secret.png", "png");
  // Only the text after the last dot counts, compared case-sensitively. An empty extension finds
  // no icon even though file_type_.png exists, a folder is never an icon, and names holding a path
  // never reach the file outside the skin.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"report.pdf", "file_type/file_type_pdf.png"},
      {"a.b.pdf", "file_type/file_type_pdf.png"},
      {"report.PDF", ""},  // the extension as it stands
      {"report.doc", ""},  // no such icon
      {"report", ""},
      {"report.", ""},
      {"x.dir", ""},  // a folder is not an icon
      {"x./../../../secret", ""},
      {"x.pdf/../../../../secret", ""},
  };
  for (const auto& [name, icon] : cases) {
    EXPECT_EQ(ombrelwnd::FileTypeIconPath(name, program.string()), icon) << name;
  }
  // A program in the root folder looks in /Ombrel/skin/file_type, which is not there.
  EXPECT_EQ(ombrelwnd::FileTypeIconPath("a.pdf", "/"), "");
  // The program's own skin, copied beside it by the build.
  const std::string program_dir = fs::path(OMBREL_PROGRAM).parent_path().string();
  for (const char* type : {"default", "image", "document", "snippet", "pdf"}) {
    EXPECT_EQ(ombrelwnd::FileTypeIconPath(std::string("x.") + type, program_dir),
              std::string("file_type/file_type_") + type + ".png");
  }
}

// ---- the saved password ------------------------------------------------------------------

class SavedPasswordTest : public testing::Test {
 protected:
  void SetUp() override {
    // Credentials live in the test program's own keyring, so there is nothing to test without it.
    // Both XDG folders point into the temp folder, so everything the program writes lies under it.
    ASSERT_TRUE(guitest::SecretServiceReady());
    data_env_ = std::make_unique<ScopedEnv>("XDG_DATA_HOME", (temp_.path() / "data").string());
    cache_env_ = std::make_unique<ScopedEnv>("XDG_CACHE_HOME", (temp_.path() / "cache").string());
  }

  // A team of this test's own, so that the tests do not see each other's credentials.
  static std::string Team(const std::string& suffix = "") {
    // Taken from the current test's name; a suffix gives a second team that must not see the first
    // team's password.
    return std::string("T-") + testing::UnitTest::GetInstance()->current_test_info()->name() +
           suffix;
  }

  TempDir temp_;
  std::unique_ptr<ScopedEnv> data_env_;
  std::unique_ptr<ScopedEnv> cache_env_;
};

TEST_F(SavedPasswordTest, APasswordComesBackOnlyForItsTeamAndExactUserName) {
  // Spaces, non-ASCII text and a four-byte character must come back byte for byte.
  const std::string password = "s3cret 密码 \xF0\x9F\x94\x91";
  ASSERT_TRUE(ombrelwnd::SaveCredential(Team(), "ann", password));
  EXPECT_EQ(ombrelwnd::LoadCredential(Team(), "ann"), password);
  // The user name must match exactly: case, trailing space, prefix, longer name and empty name all
  // miss.
  for (const char* other : {"Ann", "ann ", "an", "annie", ""}) {
    EXPECT_EQ(ombrelwnd::LoadCredential(Team(), other), "") << other;
  }
  EXPECT_EQ(ombrelwnd::LoadCredential(Team("-other"), "ann"), "");

  // The credential as the store keeps it: the password and one NUL, for the user name.
  CREDENTIALW* credential = nullptr;
  // The credential is stored under the team's name behind the "ombrel/" prefix, as a generic
  // credential.
  ASSERT_TRUE(CredReadW("ombrel/" + Team(), CRED_TYPE_GENERIC, 0, &credential));
  EXPECT_EQ(credential->UserName, "ann");
  EXPECT_EQ(credential->Persist, CRED_PERSIST_LOCAL_MACHINE);
  // The stored size counts the password's bytes plus one NUL.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(credential->CredentialBlob),
                        credential->CredentialBlobSize),
            password + std::string(1, '\0'));
  // Releases the copy CredReadW allocated.
  CredFree(credential);

  // One credential per team: signing in as another user replaces it.
  ASSERT_TRUE(ombrelwnd::SaveCredential(Team(), "bob", "other"));
  EXPECT_EQ(ombrelwnd::LoadCredential(Team(), "ann"), "");
  EXPECT_EQ(ombrelwnd::LoadCredential(Team(), "bob"), "other");

  // Longer than the old 254-byte buffer: kept whole.
  const std::string long_password(600, 'p');
  // The same team and user are saved again with a 600-byte password, which must replace the
  // previous one whole.
  ASSERT_TRUE(ombrelwnd::SaveCredential(Team(), "bob", long_password));
  EXPECT_EQ(ombrelwnd::LoadCredential(Team(), "bob"), long_password);
}

TEST_F(SavedPasswordTest, ThePasswordReachesNoFileAndNoLog) {
  // Made unique with the process id, so any match in a file or log can only come from this run.
  const std::string password = "pw-" + std::to_string(getpid()) + "-never-on-disk";
  // The folders the program writes to are in use, as after a sign-in.
  fs::create_directories(ombrelwnd::GetDataDir());
  WriteAll(fs::path(ombrelwnd::GetDataDir()) / "Accounts.db", "registry");
  WriteAll(ombrelwnd::ImageCachePath("a.png"), "image");

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const BOOL saved = ombrelwnd::SaveCredential(Team(), "ann", password);
  const std::string loaded = ombrelwnd::LoadCredential(Team(), "ann");
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(saved);
  EXPECT_EQ(loaded, password);
  EXPECT_EQ(out.find(password), std::string::npos);
  EXPECT_EQ(err.find(password), std::string::npos);
  int files = 0;
  // Walks the whole temp folder, which holds both XDG folders, and checks every regular file for
  // the password.
  for (const auto& entry : fs::recursive_directory_iterator(temp_.path())) {
    if (!entry.is_regular_file()) continue;
    ++files;
    EXPECT_EQ(ReadAll(entry.path()).find(password), std::string::npos) << entry.path();
  }
  // Only the two files written above exist, so saving the password made no file of its own.
  EXPECT_EQ(files, 2);
}

}  // namespace
