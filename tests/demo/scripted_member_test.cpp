// The demo's service side, without windows: the member who answers direct messages, through
// the real Prosody to the real core, and the pictures and files the demo's messages point at.

#include "tests/demo/scripted_member.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/model/message.h"
#include "core/model/team.h"
#include "core/model/token.h"
#include "core/model/user.h"
#include "core/net/http_client.h"
#include "core/session/chat_manager.h"
#include "core/session/director.h"
#include "core/session/handlers.h"
#include "core/session/im_manager.h"
#include "core/util/constants.h"
#include "tests/support/await.h"
#include "tests/support/team_peers.h"
#include "tests/support/temp_dir.h"

namespace {

using nlohmann::json;
using ombreltest::ScriptedMember;
using ombreltest::TeamPeers;

constexpr auto kWaitLimit = std::chrono::seconds(20);

TEST(ScriptedMemberTest, RepliesQuoteAShortenedTextWithinTheLine) {
  struct Case {
    const char* reply;
    std::string text;
    std::string answer;
  };
  const std::string sixty(60, 'x');
  const std::string sixty_wide = [] {
    std::string s;
    for (int i = 0; i < 60; ++i) s += "字";
    return s;
  }();
  for (const Case& c : {
           Case{"收到：「{text}」", "你好", "收到：「你好」"},
           Case{"ok", "你好", "ok"},
           Case{"{text}", sixty, sixty},
           Case{"{text}", sixty + "y", sixty + "…"},
           // Cut at a character, never inside one.
           Case{"{text}", sixty_wide + "尾", sixty_wide + "…"},
           // A marker in the text is not replaced again.
           Case{"[{text}]", "{text}", "[{text}]"},
       }) {
    EXPECT_EQ(ScriptedMember::ReplyTo(c.reply, c.text), c.answer) << c.reply << " / " << c.text;
  }
}

TEST(ScriptedMemberTest, TheDemoTeamNamesAMemberWhoCanSignIn) {
  const json team = ombreltest::DemoTeam();
  const auto script = ScriptedMember::FromTeam(team);
  ASSERT_TRUE(script.has_value());
  EXPECT_FALSE(script->xmpp_password.empty());
  EXPECT_FALSE(script->im_id.empty());
  // The conversation is one of the sign-in user's IMs with that member.
  bool listed = false;
  for (const json& im : team["ims"]) listed |= im["_id"] == script->im_id;
  EXPECT_TRUE(listed);
  // Teams without one, or naming nobody who can sign in, have none.
  EXPECT_FALSE(ScriptedMember::FromTeam(json::object()).has_value());
  json nobody = team;
  nobody["demo_member"]["name"] = "nobody";
  EXPECT_FALSE(ScriptedMember::FromTeam(nobody).has_value());
}

// Direct messages the core hands to its handlers.
class DirectMessages : public ombrel::MessageHandler {
 public:
  void HandleDirectMessage(const ombrel::Message& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(message);
    changed_.notify_all();
  }
  // The first one from `uid` whose content is `text`, waiting for it (bounded).
  std::unique_ptr<ombrel::Message> WaitFor(const std::string& uid, const std::string& text) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::unique_ptr<ombrel::Message> found;
    changed_.wait_for(lock, kWaitLimit, [&] {
      for (const ombrel::Message& m : messages_) {
        if (m.uid() == uid && m.content() == text) {
          found = m.Clone();
          return true;
        }
      }
      return false;
    });
    return found;
  }
  int CountFrom(const std::string& uid) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const ombrel::Message& m : messages_) n += m.uid() == uid;
    return n;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ombrel::Message> messages_;
};

class DemoServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    team_ = ombreltest::DemoTeam();
    peers_ = std::make_unique<TeamPeers>(team_);
  }
  void TearDown() override {
    EXPECT_TRUE(ombrel::HttpClient::WaitUntilIdle(std::chrono::seconds(30)));
    ombrel::Director::ResetDefaultDirector(nullptr);
    peers_.reset();
  }

  // A session of the sign-in user as the default one, with her IMs loaded (as the main window
  // loads them) and, when asked, connected to Prosody.
  void SignIn(bool connect) {
    const std::string team_id = team_["teams"][0]["id"];
    std::string uid;
    for (const json& user : team_["users"]) {
      if (user["name"] == peers_->user_name()) uid = user["uid"];
    }
    const auto session = peers_->web().OpenSession(uid, team_id);
    auto director = std::make_unique<ombrel::Director>();
    ASSERT_TRUE(director->Init(
        ombrel::User(uid, peers_->user_name(), "安娜", "", "", ombrel::User::kStateDefault, false),
        ombrel::Team(team_id, peers_->subdomain(), peers_->team_name()), 0,
        ombrel::Token(uid, session.token, session.im_token, session.secret), cache_.path().string(),
        "", "demo-test", "2", "store"));
    ombrel::Director::ResetDefaultDirector(director.release());
    auto listed = std::make_shared<std::promise<bool>>();
    auto listed_future = listed->get_future();
    ombrel::IMManager::DefaultManager()->GetIMs(
        [listed](bool ok, const std::string&, const auto&) { listed->set_value(ok); });
    ASSERT_TRUE(ombreltest::Await(listed_future));
    if (!connect) return;
    auto connected = std::make_shared<std::promise<bool>>();
    auto future = connected->get_future();
    ombrel::Director::DefaultDirector()->Connect(
        20, [connected](bool ok) { connected->set_value(ok); });
    ASSERT_TRUE(ombreltest::Await(future));
  }

  json team_;
  std::unique_ptr<TeamPeers> peers_;
  ombreltest::TempDir cache_;
};

TEST_F(DemoServiceTest, TheMemberAnswersEachDirectMessageOfTheUserThroughTheServer) {
  const auto script = ScriptedMember::FromTeam(team_);
  ASSERT_TRUE(script.has_value());
  ScriptedMember member(peers_->xmpp(), *script);
  ASSERT_TRUE(member.Start());
  ASSERT_NO_FATAL_FAILURE(SignIn(true));
  DirectMessages received;
  ombrel::ChatManager* chat = ombrel::ChatManager::DefaultManager();
  chat->AddMessageHandler(&received);

  // Characters that mean something in XML reach the other side and come back as written.
  const std::vector<std::string> texts = {"评审几点开始？", "<b>a & b</b> 'x' \"y\""};
  for (const std::string& text : texts) {
    auto sent = std::make_shared<std::promise<bool>>();
    auto future = sent->get_future();
    chat->SendMessageW(*ombrel::Message::TextMessageForIM(script->im_id, script->uid, text),
                       [sent](bool ok, std::unique_ptr<ombrel::Message>) { sent->set_value(ok); });
    ASSERT_TRUE(ombreltest::Await(future)) << text;
    const auto answer = received.WaitFor(script->uid, ScriptedMember::ReplyTo(script->reply, text));
    ASSERT_NE(answer, nullptr) << "no answer to " << text;
    EXPECT_EQ(answer->session_id(), script->im_id);
  }
  chat->RemoveMessageHandler(&received);
  // One answer each: the member does not answer its own answers coming back from the server
  // (the echo of the first answer reached it before the second text, so the second answer
  // would have come after such a stray one).
  EXPECT_EQ(member.answered(), static_cast<int>(texts.size()));
  EXPECT_EQ(received.CountFrom(script->uid), static_cast<int>(texts.size()));
}

// What the file-box host serves at a URL, downloaded as the program downloads images.
std::string Download(const std::string& url, const std::filesystem::path& file) {
  auto done = std::make_shared<std::promise<bool>>();
  auto future = done->get_future();
  ombrel::HttpClient::SharedClient()->Download(
      url, file.string(), [done](std::unique_ptr<ombrel::HttpResponse> response) {
        done->set_value(response->is_succeed());
      });
  if (!ombreltest::Await(future)) return "";
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint32_t BigEndian(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

TEST_F(DemoServiceTest, TheFileBoxServesTheThumbnailsAndFilesTheMessagesPointAt) {
  ASSERT_NO_FATAL_FAILURE(SignIn(false));
  const std::string base = ombrel::kFileBoxUrl;
  // A thumbnail is a picture of the size its URL asks for (a PNG's size is in its header).
  const std::string thumb =
      Download(base + "/thumb/demo/login-colours_80x50.png", cache_.path() / "thumb.png");
  ASSERT_GT(thumb.size(), 24u);
  EXPECT_EQ(thumb.substr(1, 3), "PNG");
  EXPECT_EQ(BigEndian(thumb, 16), 80u);
  EXPECT_EQ(BigEndian(thumb, 20), 50u);
  // Every file the team lists, at its path.
  for (const json& file : team_["files"]) {
    const std::string path = file["path"];
    const std::string bytes = Download(base + "/" + path, cache_.path() / "file");
    if (file.contains("text")) {
      EXPECT_EQ(bytes, file["text"].get<std::string>()) << path;
    } else {
      ASSERT_GT(bytes.size(), 24u) << path;
      EXPECT_EQ(BigEndian(bytes, 16), file["picture"][0].get<uint32_t>()) << path;
    }
  }
  // Sizes out of bounds and unknown paths are refused.
  EXPECT_EQ(Download(base + "/thumb/demo/x_99999x1.png", cache_.path() / "big.png"), "");
  EXPECT_EQ(Download(base + "/demo/missing.pdf", cache_.path() / "missing"), "");
}

}  // namespace
