// What the program keeps on disk is its user's alone: after a sign-in, a few messages and a
// download under the common umask 022, no folder or file of the program is open to group or
// others.

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/model/message.h"
#include "core/model/team.h"
#include "core/net/http_client.h"
#include "core/net/http_response.h"
#include "core/session/chat_manager.h"
#include "core/session/director.h"
#include "core/session/xmpp_client.h"
#include "core/storage/account_manager.h"
#include "core/util/constants.h"
#include "core/util/file_utils.h"
#include "tests/support/calls.h"
#include "tests/support/default_session.h"
#include "tests/support/peer_test.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xmpp_peer.h"

namespace {

namespace fs = std::filesystem;
using ombrel::ChatManager;
using ombrel::FileUtils;
using ombrel::Message;
using ombrel::XmppClient;
using ombreltest::Calls;
using ombreltest::kWaitLimit;
using ombreltest::Result;
using ombreltest::ScopedEnv;

// The process umask for one scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(umask(mask)) {}
  ~ScopedUmask() { umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// Every entry under root (root included) that group or others may use, with its mode; and the
// names of every entry seen, relative to root.
struct Walk {
  std::vector<std::string> open;
  std::set<std::string> names;
};

Walk WalkTree(const fs::path& root) {
  Walk walk;
  std::vector<fs::path> entries{root};
  for (const auto& entry : fs::recursive_directory_iterator(root)) entries.push_back(entry.path());
  for (const fs::path& path : entries) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) continue;
    walk.names.insert(fs::relative(path, root).string());
    if ((info.st_mode & 077) != 0) {
      walk.open.push_back(path.string() + " " + std::to_string(info.st_mode & 0777));
    }
  }
  return walk;
}

class PrivateFilesTest : public ombreltest::PeerTest {};

TEST_F(PrivateFilesTest, NothingOfTheProgramIsOpenToOthersAfterASignInAndMessages) {
  ombreltest::TempDir dir;
  ScopedEnv data_home("XDG_DATA_HOME", (dir.path() / "data").string());
  ScopedEnv cache_home("XDG_CACHE_HOME", (dir.path() / "cache").string());
  ScopedUmask mask(022);
  FileUtils* files = FileUtils::SharedFileUtils();
  const std::string data_folder = files->DefaultDataPath();
  const std::string image_folder = files->AlternateDataPath();

  // The registry of accounts, as the sign-in windows keep it.
  ombrel::AccountManager accounts(data_folder);
  ASSERT_TRUE(accounts.InitOrDie());
  ASSERT_TRUE(accounts.Register(ombrel::Team("t1", "acme", "Acme"), "ann"));

  // A session with its message cache under the data folder, and a few direct messages.
  ombreltest::XmppPeer xmpp_peer({{"u1", "pw1"}, {"u2", "pw2"}});
  ombreltest::WebApiPeer::Session s = OpenTeamSession();
  ASSERT_NO_FATAL_FAILURE(ombreltest::InstallDefaultSession(
      ombrel::Token("u1", s.token, "pw1", s.secret), data_folder, "dev1", data_folder));
  xmpp_peer.PointCoreAt(xmpp_peer.port());
  std::shared_ptr<XmppClient> xmpp = XmppClient::Shared();
  ASSERT_NE(xmpp, nullptr);
  Calls<bool> connected;
  xmpp->Connect([&connected](bool ok, XmppClient::AuthResult) { connected.Add(ok); });
  ASSERT_TRUE(connected.WaitFor(1));
  ASSERT_TRUE(connected.at(0));
  Calls<bool> sent;
  for (const char* text : {"one", "two", "three"}) {
    ChatManager::DefaultManager()->SendMessageW(
        *Message::TextMessageForIM("im-private", "u2", text),
        [&sent](bool ok, std::unique_ptr<Message>) { sent.Add(ok); });
  }
  ASSERT_TRUE(sent.WaitFor(3));
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(sent.at(i)) << i;

  // A picture into the image cache folder, as the windows fetch them.
  ASSERT_TRUE(files->CreateDirectoryW(image_folder));
  Calls<Result> fetched;
  ombrel::HttpClient::SharedClient()->Download(
      ombrel::kFileBoxUrl + "/thumb/entities/e1_40x40.png", image_folder + "/e1_40x40.png",
      [&fetched](std::unique_ptr<ombrel::HttpResponse> response) {
        fetched.Add({response->is_succeed() && response->response_code() == 200, ""});
      });
  ASSERT_TRUE(fetched.WaitFor(1));
  ASSERT_TRUE(fetched.at(0).ok);

  // A conversation marked as missing messages, as when the cache refuses a write.
  ombrel::UnsyncedMarks marks(data_folder + "/t1/u1/Unsynced");
  ASSERT_TRUE(marks.Add("im-private", Message::kChannelTypeIM, 1));

  // Looked at while the cache is open, so its write-ahead files are there too.
  const Walk data = WalkTree(fs::path(data_folder));
  const Walk images = WalkTree(fs::path(image_folder).parent_path());
  for (const char* name : {"Accounts.db", "t1/u1/Ombrel.db", "t1/u1/Ombrel.db-wal",
                           "t1/u1/Ombrel.db-shm", "t1/u1/Unsynced"}) {
    EXPECT_EQ(data.names.count(name), 1u) << name;
  }
  EXPECT_EQ(images.names.count("tmp/e1_40x40.png"), 1u);
  EXPECT_EQ(data.open, std::vector<std::string>{});
  EXPECT_EQ(images.open, std::vector<std::string>{});

  xmpp.reset();
  XmppClient::ResetShared(nullptr);
  EndSession();
}

}  // namespace
