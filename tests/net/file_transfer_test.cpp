// Uploads to the file-box host and downloads into files, against the fake service over real
// HTTPS: the multipart body as the host receives it, the file on disk after every kind of
// failure, and files that cannot be read or written.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/net/http_client.h"
#include "core/net/http_utils.h"
#include "core/net/web_api.h"
#include "core/session/director.h"
#include "core/util/constants.h"
#include "tests/support/await.h"
#include "tests/support/files.h"
#include "tests/support/peer_test.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unprivileged.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ombrel::HttpClient;
using ombrel::HttpResponse;
using ombreltest::Await;
using ombreltest::ReadFile;
using ombreltest::WebApiPeer;
using ombreltest::WriteFile;

// The fixed boundary every upload is expected to use; the Content-type check and the expected
// bodies below are built from it, and the forgery test embeds it in a file and a name.
const std::string kBoundary = "----------G9voKZk40dzmorGSmBC3lb";

// Every byte value, then pseudo-random bytes, so no encoding or text handling goes unseen.
std::string Bytes(size_t size, unsigned seed) {
  std::string bytes;
  bytes.reserve(size);
  // The first min(size, 256) bytes are 0, 1, ..., 255 in order, so size 100 gives only 0..99 and
  // size 0 gives an empty string.
  for (size_t i = 0; i < size && i < 256; ++i) bytes += static_cast<char>(i);
  // Seeded by the caller, so a case's content is the same on every run; the tests pass the size or
  // a small constant as the seed.
  std::mt19937 random(seed);
  while (bytes.size() < size) bytes += static_cast<char>(random() & 0xff);
  return bytes;
}

// Names of the folder's direct entries, sorted so a test can compare them with a fixed vector
// whatever order the directory lists them in.
std::vector<std::string> Entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Logged headers are [name, value] pairs; the match is exact and case-sensitive, a repeated name
// yields its last value, and an absent one yields "".
std::string Header(const json& entry, const std::string& name) {
  std::string found;
  for (const auto& h : entry["headers"]) {
    if (h[0] == name) found = h[1];
  }
  return found;
}

// Unlike Header, tells a missing header apart from one sent with an empty value.
bool HasHeader(const json& entry, const std::string& name) {
  for (const auto& h : entry["headers"]) {
    if (h[0] == name) return true;
  }
  return false;
}

// The response and how its handler was called.
struct Transfer {
  std::unique_ptr<HttpResponse> response;
  // True when the handler ran on a thread other than the one that started the transfer.
  bool on_worker_thread = false;
};

// Each test gets a fresh temporary folder holding the session cache and a sibling "files" folder,
// so Entries(files_) sees only what that test created.
class FileTransferTest : public ombreltest::PeerTest {
 protected:
  void SetUp() override {
    StartSession((cache_.path() / "cache").string());
    files_ = cache_.path() / "files";
    fs::create_directories(files_);
  }

  void TearDown() override { EndSession(); }

  // Runs one transfer to its end; its handler must come exactly once, on a worker thread.
  template <class Start>
  static Transfer Run(Start start) {
    // The handler lambda holds its own shared references, so the promise and counter stay alive
    // for as long as any copy of the handler does.
    auto promise = std::make_shared<std::promise<Transfer>>();
    auto future = promise->get_future();
    // Only the first call sets the promise, because a second set_value would throw
    // std::future_error; extra calls are counted instead and caught by the check below.
    auto calls = std::make_shared<std::atomic<int>>(0);
    const std::thread::id caller = std::this_thread::get_id();
    start([promise, calls, caller](std::unique_ptr<HttpResponse> response) {
      if (calls->fetch_add(1) == 0) {
        promise->set_value({std::move(response), std::this_thread::get_id() != caller});
      }
    });
    Transfer t = Await(future);
    // The client must go idle within 30 seconds before the count is read, so a late second handler
    // call is still counted.
    EXPECT_TRUE(HttpClient::WaitUntilIdle(std::chrono::seconds(30)));
    EXPECT_EQ(calls->load(), 1);
    EXPECT_TRUE(t.on_worker_thread);
    return t;
  }

  // The third argument is always "not-sent.bin"; the expected multipart body in
  // UploadSendsTheFileByteForByte holds no such text.
  static Transfer Upload(const std::string& path, const std::string& name,
                         const std::string& ref_id, bool is_channel, bool is_voice) {
    return Run([&](HttpClient::Handler handler) {
      HttpClient::SharedClient()->Upload(path, name, "not-sent.bin", ref_id, is_channel, is_voice,
                                         std::move(handler));
    });
  }

  // What PostUploadFile's callback reported.
  struct Uploaded {
    bool ok = false;
    std::string error;
    std::string entity_id;  // "-" when no entity came
    bool on_worker_thread = false;
  };

  // Always uploads for channel "c1" with the channel flag set; is_voice decides the endpoint, e.g.
  // true posts to "/upload/auto".
  static Uploaded PostUploadFile(const std::string& path, const std::string& name, bool is_voice) {
    return RunOnce<Uploaded>([&](std::function<void(Uploaded)> done) {
      ombrel::WebApi::Api()->PostUploadFile(
          path, name, "c1", true, is_voice,
          [done](bool ok, const std::string& error, std::unique_ptr<ombrel::Entity> entity) {
            // "-" marks a missing entity so it differs from an entity with default fields, whose
            // id is "" (see "success without data" below).
            done({ok, error, entity ? entity->entity_id() : "-"});
          });
    });
  }

  static Transfer Download(const std::string& url, const std::string& path) {
    return Run([&](HttpClient::Handler handler) {
      HttpClient::SharedClient()->Download(url, path, std::move(handler));
    });
  }

  // E.g. EntityUrl("e1") is kEntitiesUrl + "/e1", which the peer logs with target "/entities/e1".
  static std::string EntityUrl(const std::string& id) { return ombrel::kEntitiesUrl + "/" + id; }

  std::string File(const std::string& name) const { return (files_ / name).string(); }

  // Owns the folder holding both the session cache and files_.
  ombreltest::TempDir cache_;
  fs::path files_;
};

TEST_F(FileTransferTest, UploadSendsTheFileByteForByte) {
  struct Case {
    const char* what;
    size_t size;
    bool is_channel, is_voice;
    std::string name, ref_id;
    const char* target;
    const char* part_type;
    const char* addition;
  };
  // The cases show the addition header as "1-" plus ref_id for a channel and "2-" otherwise, and
  // only the voice case posting to "/upload/auto"; the image is just over 3 MiB and its name has
  // non-ASCII bytes.
  const Case cases[] = {
      {"voice to a channel", 6000, true, true, "voice.amr", "abc", "/upload/auto",
       "Content-Type: audio/amr", "1-abc"},
      {"image to an IM", 3 * 1024 * 1024 + 7, false, false, "photo \xe5\x9b\xbe.png", "abc",
       "/upload", "Content-Type: image/png", "2-abc"},
      {"document to a channel", 4000, true, false, "Plan v2.PDF", "abc", "/upload",
       "Content-Type: application/pdf", "1-abc"},
      // An empty file still sends its part, with nothing between its header and the end. Its
      // name and path ("upload.bin") say nothing of its type.
      {"empty file", 0, true, false, "", "c-1_x.y", "/upload",
       "Content-Type: application/octet-stream", "1-c-1_x.y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing the log makes each case's request log[0].
    peer_->ClearLog();
    // The size doubles as the seed: 6000 for the voice case, 0 for the empty file.
    const std::string content = Bytes(c.size, static_cast<unsigned>(c.size));
    // Every case reuses one path, so the part's type must come from the case's name, not from this
    // file name.
    const std::string path = File("upload.bin");
    WriteFile(path, content);

    Transfer t = Upload(path, c.name, c.ref_id, c.is_channel, c.is_voice);
    ASSERT_TRUE(t.response->is_succeed()) << t.response->error_buffer();
    EXPECT_EQ(t.response->response_code(), 200);
    json answer = json::parse(t.response->response_data());
    EXPECT_EQ(answer["code"], 200);
    const std::string id = answer["data"]["_id"];
    EXPECT_EQ(answer["data"]["name"], c.name);
    EXPECT_EQ(answer["data"]["addition"]["size"], c.size);
    EXPECT_EQ(peer_->StoredUpload(id), content);

    json log = peer_->Log();
    // Exactly one logged request per upload: no retry and no preliminary request.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["method"], "POST");
    EXPECT_EQ(log[0]["host"], ombrel::kFileBoxHost);
    EXPECT_EQ(log[0]["target"], c.target);
    EXPECT_EQ(log[0]["signature"], "ok");
    // Header matches exactly, so the client must send the name spelled "Content-type".
    EXPECT_EQ(Header(log[0], "Content-type"), "multipart/form-data; boundary=" + kBoundary);
    EXPECT_EQ(Header(log[0], "addition"), c.addition);
    // The file part's filename is always the literal "file" and the real name goes in a second
    // "name" part; for the empty file "\r\n\r\n" is followed straight by "\r\n--" and the
    // boundary.
    const std::string expected = "--" + kBoundary + "\r\n" +
                                 "Content-Disposition: form-data; name=\"file\"; "
                                 "filename=\"file\"\r\n" +
                                 c.part_type + "\r\n\r\n" + content + "\r\n--" + kBoundary +
                                 "\r\n" + "Content-Disposition: form-data; name=\"name\"\r\n\r\n" +
                                 c.name + "\r\n--" + kBoundary + "--\r\n";
    const std::string body = WebApiPeer::LoggedBody(log[0]);
    // Lengths are compared first so a mismatch shows numbers instead of megabytes of binary.
    EXPECT_EQ(body.size(), expected.size());
    // Compared with == rather than EXPECT_EQ so a failure does not print the whole binary body.
    EXPECT_TRUE(body == expected) << "the multipart body differs";
    // Content-Length must count the whole multipart body, not the file alone: e.g. for the empty
    // file it is still the length of the delimiters, headers and name.
    EXPECT_EQ(Header(log[0], "Content-Length"), std::to_string(expected.size()));
  }
}

// A file is labelled by the extension of the name it goes under (any case), else of its path;
// only a voice file is audio/amr whatever its name.
TEST(UploadContentType, FollowsTheExtensionOfTheNameElseOfThePath) {
  // Only the last extension counts: "a.tar.gz" is gzip, "a.png.exe" is unknown despite png, and
  // "trailing." has an empty extension; "/home/ann.d/readme" shows a dot in a folder name is
  // ignored.
  const struct {
    const char* name;
    const char* path;
    const char* type;
  } cases[] = {
      {"a.png", "/tmp/x", "image/png"},
      {"Photo.JPG", "/tmp/x", "image/jpeg"},
      {"b.jpeg", "", "image/jpeg"},
      {"c.Gif", "", "image/gif"},
      {"d.bmp", "", "image/bmp"},
      {"e.webp", "", "image/webp"},
      {"接口说明 v2.pdf", "", "application/pdf"},
      {"notes.txt", "", "text/plain"},
      {"page.HTML", "", "text/html"},
      {"t.csv", "", "text/csv"},
      {"d.json", "", "application/json"},
      {"d.xml", "", "application/xml"},
      {"a.zip", "", "application/zip"},
      {"a.tar.gz", "", "application/gzip"},
      {"s.mp3", "", "audio/mpeg"},
      {"v.mp4", "", "video/mp4"},
      {"w.doc", "", "application/msword"},
      {"w.docx", "", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"x.xls", "", "application/vnd.ms-excel"},
      {"x.xlsx", "", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"p.ppt", "", "application/vnd.ms-powerpoint"},
      {"p.pptx", "", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      // Nothing known: opaque bytes, never a picture.
      {"deploy.sh", "/tmp/deploy.sh", "application/octet-stream"},
      {"a.png.exe", "", "application/octet-stream"},
      {"png", "", "application/octet-stream"},
      {"trailing.", "", "application/octet-stream"},
      // A name without an extension: the path's, but not a dot of a folder.
      {"renamed", "/home/ann/pic.PNG", "image/png"},
      {"", "/home/ann/a.pdf", "application/pdf"},
      {"renamed", "/home/ann.d/readme", "application/octet-stream"},
      {"", "", "application/octet-stream"},
      // The name wins over the path.
      {"report.pdf", "/tmp/upload.png", "application/pdf"},
  };
  // A free function of (name, path) needing no session, hence a plain TEST.
  for (const auto& c : cases) {
    EXPECT_EQ(ombrel::UploadContentType(c.name, c.path), c.type) << c.name << " / " << c.path;
  }
}

// The upload's answer is read like every endpoint's: the stored entity on success, the error
// name of the service's code, and a body that is no envelope as code 0.
TEST_F(FileTransferTest, UploadAnswersReachTheCallerAsWhatTheyAre) {
  const std::string path = File("voice.amr");
  // An "#!AMR\n" prefix followed by 4000 pseudo-random bytes.
  const std::string content = "#!AMR\n" + Bytes(4000, 5);
  WriteFile(path, content);
  for (bool is_voice : {true, false}) {
    SCOPED_TRACE(is_voice ? "voice" : "image");
    Uploaded up = PostUploadFile(path, "rec.amr", is_voice);
    ASSERT_TRUE(up.ok) << up.error;
    EXPECT_EQ(up.error, "");
    // Compared with == so a mismatch does not dump binary content.
    EXPECT_TRUE(peer_->StoredUpload(up.entity_id) == content);
  }

  // Every scripted case uploads as voice, which goes to this endpoint.
  const std::string target = "/upload/auto";
  struct Case {
    const char* what;
    json rule;
    bool ok;
    std::string error;
    std::string entity_id;
  };
  // Service code 1005 maps to "PERMISSION_DENIED"; a code sent as the string "200", non-JSON and
  // truncated JSON all count as code 0; HTTP 503 fails by status even with a valid success body.
  const Case cases[] = {
      {"service error", {{"body", R"({"code":1005})"}}, false, "PERMISSION_DENIED", "-"},
      {"code as a string",
       {{"body", R"({"code":"200","data":{"_id":"e1"}})"}},
       false,
       "UNKNOWN ERROR 0",
       "-"},
      {"not JSON", {{"body", "<html>"}}, false, "UNKNOWN ERROR 0", "-"},
      {"cut-off JSON",
       {{"body", R"({"code":200,"data":{"_id":"e1")"}},
       false,
       "UNKNOWN ERROR 0",
       "-"},
      {"HTTP status",
       {{"status", 503}, {"body", R"({"code":200,"data":{"_id":"e1"}})"}},
       false,
       "HTTP status 503",
       "-"},
      {"dropped connection", {{"drop", "before_response"}}, false, "", "-"},
      // Success without data hands on an entity with its defaults, as every model endpoint.
      {"success without data", {{"body", R"({"code":200})"}}, true, "", ""},
      {"success", {{"body", R"({"code":200,"data":{"_id":"e1","name":"n"}})"}}, true, "", "e1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the next POST to the target takes the rule, so each case scripts its own answer.
    ScriptNext("POST", target, c.rule);
    Uploaded up = PostUploadFile(path, "rec.amr", true);
    EXPECT_EQ(up.ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(up.error, "");
    } else {
      ExpectError(up.error, c.error);
    }
    EXPECT_EQ(up.entity_id, c.entity_id);
  }
}

// The boundary is fixed: a file or a name holding it would end the file part early and let
// the bytes forge the parts after it.
TEST_F(FileTransferTest, UploadsHoldingTheBoundaryAreRefused) {
  // A CRLF, the full delimiter and a fake "name" part: inside the file or the name this would
  // close the part early and start a forged one.
  const std::string forged = "\r\n--" + kBoundary +
                             "\r\nContent-Disposition: form-data; "
                             "name=\"name\"\r\n\r\nforged";
  const std::string in_file = File("forged.bin");
  // The file carries the forged part and a closing delimiter, so it reads as a complete forged
  // tail.
  WriteFile(in_file, "AMR" + forged + "\r\n--" + kBoundary + "--\r\n");
  const std::string plain = File("plain.bin");
  WriteFile(plain, "AMR");
  const struct {
    std::string path, name, error;
  } cases[] = {
      {in_file, "n", "contains the form boundary"},
      {plain, "n" + forged, "contains the form boundary"},
  };
  for (const auto& c : cases) {
    // Only the name's first character goes into the trace, since the forged name carries CRLFs.
    SCOPED_TRACE(c.path + " " + c.name.substr(0, 1));
    // Both the raw client upload and the web API upload are checked for each case.
    Transfer t = Upload(c.path, c.name, "abc", true, true);
    EXPECT_FALSE(t.response->is_succeed());
    EXPECT_NE(t.response->error_buffer().find(c.error), std::string::npos)
        << t.response->error_buffer();
    Uploaded up = PostUploadFile(c.path, c.name, true);
    EXPECT_FALSE(up.ok);
    EXPECT_NE(up.error.find(c.error), std::string::npos) << up.error;
  }
  // Pieces of the boundary are not the boundary.
  const std::string near = File("near.bin");
  // The delimiter with its last character missing.
  WriteFile(near, "--" + kBoundary.substr(0, kBoundary.size() - 1) + "\r\n");
  // kBoundary starts with '-', so this name is the full delimiter with one dash removed and still
  // not the delimiter.
  EXPECT_TRUE(PostUploadFile(near, "--" + kBoundary.substr(1), true).ok);
  // Only the near-miss upload reached the peer; both refused cases sent nothing.
  EXPECT_EQ(peer_->Uploads().size(), 1u);
}

TEST_F(FileTransferTest, UnreadableFilesAreReportedNotUploaded) {
  const std::string folder = File("a-folder");
  fs::create_directory(folder);
  const std::string fifo = File("a-pipe");
  // A FIFO is not a regular file, and opening one for reading blocks until a writer appears, so it
  // has to be turned away by its type.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Sparse: one byte over the limit costs no disk.
  const std::string huge = File("huge.bin");
  WriteFile(huge, "");
  // One byte past kMaxUploadBytes.
  fs::resize_file(huge, HttpClient::kMaxUploadBytes + 1);
  const std::string link = File("dangling");
  // The target is never created, so following the link finds no file.
  fs::create_symlink(File("gone"), link);

  // An empty path reports "cannot read" rather than "No such file".
  const std::pair<std::string, std::string> cases[] = {
      // path, a piece of the error text
      {File("missing.amr"), "No such file"}, {"", "cannot read"},    {folder, "not a regular file"},
      {fifo, "not a regular file"},          {link, "No such file"}, {huge, "larger than"},
  };
  for (const auto& [path, reason] : cases) {
    SCOPED_TRACE(path);
    Transfer t = Upload(path, "n", "abc", true, false);
    EXPECT_FALSE(t.response->is_succeed());
    // -1 means no HTTP status: the upload failed before any request.
    EXPECT_EQ(t.response->response_code(), -1);
    EXPECT_NE(t.response->error_buffer().find(reason), std::string::npos)
        << t.response->error_buffer();
  }
  // None of the cases made a request or stored an upload.
  EXPECT_TRUE(peer_->Log().empty());
  EXPECT_TRUE(peer_->Uploads().empty());
}

TEST_F(FileTransferTest, FileWithoutReadPermissionIsReportedNotUploaded) {
  const std::string path = File("secret.bin");
  WriteFile(path, "secret");
  // Mode 0 removes every permission bit, including the owner's.
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  // The folders let anyone through, so that only the file's own bits refuse.
  fs::permissions(cache_.path(), fs::perms::others_exec, fs::perm_options::add);
  ombreltest::AsNobody([&] {
    struct stat st {};
    // First the precondition itself: the path must be reachable but opening it for reading must
    // fail with EACCES.
    ASSERT_EQ(stat(path.c_str(), &st), 0) << "the folders let nobody through";
    const int fd = open(path.c_str(), O_RDONLY);
    // errno is saved before close, which may change it.
    const int error = errno;
    // Closed before the assertion, which would return and leak the descriptor.
    if (fd >= 0) close(fd);
    ASSERT_LT(fd, 0) << "readable by nobody";
    ASSERT_EQ(error, EACCES);
    Transfer t = Upload(path, "n", "abc", true, false);
    EXPECT_FALSE(t.response->is_succeed());
    EXPECT_NE(t.response->error_buffer().find("Permission denied"), std::string::npos)
        << t.response->error_buffer();
    // The refusal ran on a worker, which may have been started here and would keep nobody's
    // rights: none outlives this part.
    HttpClient::PurgeSharedClient();
  });
  // The refusal happened locally; nothing reached the peer.
  EXPECT_TRUE(peer_->Log().empty());
}

TEST_F(FileTransferTest, TransfersWithoutSessionAreRefused) {
  const std::string path = File("x.bin");
  WriteFile(path, "x");
  peer_->AddEntity("e1", "content");
  // With the director reset to null, both kinds of transfer must be refused with "no signed-in
  // session".
  ombrel::Director::ResetDefaultDirector(nullptr);
  Transfer up = Upload(path, "n", "abc", false, true);
  EXPECT_FALSE(up.response->is_succeed());
  EXPECT_EQ(up.response->error_buffer(), "no signed-in session");
  Transfer down = Download(EntityUrl("e1"), File("e1.amr"));
  EXPECT_FALSE(down.response->is_succeed());
  EXPECT_EQ(down.response->error_buffer(), "no signed-in session");
  // A refused download still reports the path it was given.
  EXPECT_EQ(down.response->DownloadPath(), File("e1.amr"));
  EXPECT_TRUE(peer_->Log().empty());
  // Only the upload's source file is left; no download target was created.
  EXPECT_EQ(Entries(files_), std::vector<std::string>{"x.bin"});
}

TEST_F(FileTransferTest, DownloadWritesTheEntityIntoTheFile) {
  // 700 KiB of content.
  const std::string content = Bytes(700 * 1024, 7);
  peer_->AddEntity("e1", content);
  const std::string target = File("e1.amr");
  // A stale file at the target checks that the download replaces it whole rather than appending or
  // keeping it.
  WriteFile(target, "an older copy");

  Transfer t = Download(EntityUrl("e1"), target);
  ASSERT_TRUE(t.response->is_succeed()) << t.response->error_buffer();
  EXPECT_EQ(t.response->response_code(), 200);
  // The body goes to the file, so response_data stays empty.
  EXPECT_EQ(t.response->response_data(), "");
  EXPECT_EQ(t.response->DownloadPath(), target);
  EXPECT_TRUE(ReadFile(target) == content);
  // No temporary or partial file is left beside the target.
  EXPECT_EQ(Entries(files_), std::vector<std::string>{"e1.amr"});

  json log = peer_->Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "GET");
  EXPECT_EQ(log[0]["host"], ombrel::kFileBoxHost);
  EXPECT_EQ(log[0]["target"], "/entities/e1");
  EXPECT_EQ(log[0]["signature"], "ok");
}

// A download given its own cap (a picture's) stops there, whatever the answer announces.
TEST_F(FileTransferTest, ADownloadStopsAtItsOwnCap) {
  const std::string content = Bytes(300 * 1024, 3);
  peer_->AddEntity("e1", content);
  // 100 KiB is under the 300 KiB content and must fail; 300 KiB equals it exactly and must
  // succeed, so a cap equal to the size is allowed.
  for (const uint64_t cap : {uint64_t{100 * 1024}, uint64_t{300 * 1024}}) {
    SCOPED_TRACE(cap);
    const std::string target = File("picture");
    // Download takes no cap, so the request is built and sent by hand.
    Transfer t = Run([&](HttpClient::Handler handler) {
      std::unique_ptr<ombrel::HttpRequest> request =
          ombrel::HttpUtils::SharedUtils()->GenBaseRequestForCurrentTeam(
              ombrel::HttpRequest::kTypeGet);
      ASSERT_NE(request, nullptr);
      // A base GET request for the current team is turned into a download.
      request->set_request_type(ombrel::HttpRequest::kTypeDownload);
      request->set_url(EntityUrl("e1"));
      request->set_download_path(target);
      request->set_download_max_bytes(cap);
      HttpClient::SharedClient()->Send(std::move(request), std::move(handler));
    });
    if (cap < content.size()) {
      EXPECT_FALSE(t.response->is_succeed());
      EXPECT_FALSE(t.response->error_buffer().empty());
      // A capped download leaves no file, partial or complete.
      EXPECT_TRUE(Entries(files_).empty());
    } else {
      ASSERT_TRUE(t.response->is_succeed()) << t.response->error_buffer();
      EXPECT_TRUE(ReadFile(target) == content);
    }
  }
}

// A download that fails in any way leaves the cached copy as it was, and no other file.
TEST_F(FileTransferTest, FailedDownloadKeepsTheCachedFile) {
  struct Case {
    const char* what;
    json rule;  // null: no script, the peer answers itself
    int64_t code;
    bool error_text;
  };
  // HTTP answers (404, 500, 302) carry their status and no error text; transport failures carry -1
  // and an error text; 2ull << 30 announces 2 GiB.
  const Case cases[] = {
      {"unknown entity", nullptr, 404, false},
      {"server error with a body", {{"status", 500}, {"body", "oops"}}, 500, false},
      {"redirect", {{"redirect", ombrel::kEntitiesUrl + "/e2"}}, 302, false},
      {"connection dropped mid-body", {{"drop", "mid_body"}, {"body_size", 300000}}, -1, true},
      // Fewer bytes than the chunks announce: the transfer itself fails.
      {"chunked answer closed within a chunk",
       {{"headers", {{"Transfer-Encoding", "chunked"}}},
        {"body", "1000\r\n" + std::string(0x1000, 'x') + "\r\n0\r\n\r\n"},
        {"cut_after", 3000}},
       -1,
       true},
      {"connection dropped before the answer", {{"drop", "before_response"}}, -1, true},
      // An announced size over the limit stops the transfer before any body byte.
      {"announced size over the limit",
       {{"headers", {{"Content-Length", std::to_string(2ull << 30)}}}, {"body", "x"}},
       -1,
       true},
  };
  // Each case runs with and without a copy already at the target.
  for (bool cached : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (cached ? ", with a cached copy" : ", nothing cached"));
      const std::string target = File("voice.amr");
      // Removing first makes each case start from only the state it sets up.
      fs::remove(target);
      if (cached) WriteFile(target, "the cached copy");
      // Scripts the one request this case makes; with a null rule the peer answers on its own, and
      // "missing" is no known entity, hence 404.
      if (!c.rule.is_null()) ScriptNext("GET", "/entities/missing", c.rule);
      Transfer t = Download(EntityUrl("missing"), target);
      EXPECT_FALSE(t.response->is_succeed());
      EXPECT_EQ(t.response->response_code(), c.code);
      EXPECT_EQ(t.response->error_buffer().empty(), !c.error_text) << t.response->error_buffer();
      if (cached) {
        EXPECT_EQ(ReadFile(target), "the cached copy");
        EXPECT_EQ(Entries(files_), std::vector<std::string>{"voice.amr"});
      } else {
        // Without a cached copy a failure leaves no file at all.
        EXPECT_TRUE(Entries(files_).empty());
      }
    }
  }
}

TEST_F(FileTransferTest, UnwritableTargetFailsWithoutATransfer) {
  const std::string plain = File("plain-file");
  WriteFile(plain, "x");
  const std::string folder = File("a-folder");
  fs::create_directory(folder);
  peer_->AddEntity("e1", "content");
  // A missing parent folder, a parent that is a regular file, a target that is a folder, and an
  // empty path.
  const std::string cases[] = {
      File("no-such-folder/e1.amr"),
      plain + "/e1.amr",
      folder,
      "",
  };
  for (const std::string& target : cases) {
    SCOPED_TRACE(target);
    Transfer t = Download(EntityUrl("e1"), target);
    EXPECT_FALSE(t.response->is_succeed());
    EXPECT_EQ(t.response->response_code(), -1);
    EXPECT_NE(t.response->error_buffer(), "");
  }
  // The target is rejected before any request is sent.
  EXPECT_TRUE(peer_->Log().empty());
  // The failed downloads left nothing beside the existing entries and did not touch the folder or
  // the plain file.
  EXPECT_EQ(Entries(files_), (std::vector<std::string>{"a-folder", "plain-file"}));
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_EQ(ReadFile(plain), "x");
}

TEST_F(FileTransferTest, TokenGoesOnlyToTheServiceHosts) {
  // Both hosts end in kServiceDomain, yet only the team host may receive the token and signature.
  const std::string team_host = "acme." + ombrel::kServiceDomain;
  const std::string other_host = "elsewhere." + ombrel::kServiceDomain;
  peer_->Script({{"method", "GET"}, {"path", "/f"}, {"body", "team"}});
  peer_->Script({{"method", "GET"}, {"path", "/g"}, {"body", "other"}});
  Transfer team = Download("https://" + team_host + "/f", File("f"));
  Transfer other = Download("https://" + other_host + "/g", File("g"));
  EXPECT_TRUE(team.response->is_succeed());
  EXPECT_TRUE(other.response->is_succeed());
  EXPECT_EQ(ReadFile(File("f")), "team");
  EXPECT_EQ(ReadFile(File("g")), "other");

  json log = peer_->Log();
  ASSERT_EQ(log.size(), 2u);
  // Entries are picked by host, not by log position.
  const json& to_team = log[0]["host"] == team_host ? log[0] : log[1];
  const json& to_other = log[0]["host"] == team_host ? log[1] : log[0];
  EXPECT_EQ(to_team["signature"], "ok");
  EXPECT_TRUE(HasHeader(to_team, "access-token"));
  EXPECT_EQ(to_other["host"], other_host);
  EXPECT_FALSE(HasHeader(to_other, "access-token"));
  EXPECT_FALSE(HasHeader(to_other, "signature"));
}

// Several downloads into one file: each replaces it whole, so it never holds a mix.
TEST_F(FileTransferTest, ConcurrentDownloadsIntoOneFileLeaveItWhole) {
  const std::string content = Bytes(256 * 1024, 3);
  peer_->AddEntity("e1", content);
  const std::string target = File("e1.amr");
  constexpr int kDownloads = 8;
  std::vector<std::future<std::unique_ptr<HttpResponse>>> futures;
  for (int i = 0; i < kDownloads; ++i) {
    auto promise = std::make_shared<std::promise<std::unique_ptr<HttpResponse>>>();
    futures.push_back(promise->get_future());
    // All eight start before any is awaited, so they overlap on the same target.
    HttpClient::SharedClient()->Download(EntityUrl("e1"), target,
                                         [promise](std::unique_ptr<HttpResponse> response) {
                                           promise->set_value(std::move(response));
                                         });
  }
  for (auto& future : futures) EXPECT_TRUE(Await(future)->is_succeed());
  EXPECT_TRUE(ReadFile(target) == content);
  // Concurrent writes left no temporary or partial files next to the target.
  EXPECT_EQ(Entries(files_), std::vector<std::string>{"e1.amr"});
}

}  // namespace
