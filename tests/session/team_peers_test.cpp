// The project's peers seeded with a whole team answer what the program's windows ask of the
// core, through the real core: team lookup, the sign-in codes, the loading after sign-in, the
// avatars on the object-storage host and the XMPP login with the seeded password.
#include "tests/support/team_peers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/model/channel.h"
#include "core/model/message.h"
#include "core/model/team.h"
#include "core/net/auth.h"
#include "core/net/http_client.h"
#include "core/net/web_api.h"
#include "core/session/channel_manager.h"
#include "core/session/chat_manager.h"
#include "core/session/director.h"
#include "core/session/im_manager.h"
#include "core/session/service_manager.h"
#include "core/session/user_manager.h"
#include "tests/support/await.h"
#include "tests/support/temp_dir.h"

namespace {

using nlohmann::json;
using ombrel::Auth;
using ombreltest::Await;
using ombreltest::TeamPeers;

struct Login {
  bool ok = false;
  int64_t code = 0;
  std::unique_ptr<ombrel::Token> token;
  std::unique_ptr<ombrel::User> user;
};

Login SignIn(const TeamPeers& peers, const std::string& team_id, const std::string& name,
             const std::string& password) {
  auto promise = std::make_shared<std::promise<Login>>();
  auto future = promise->get_future();
  Auth::SharedAuth()->PostLoginRequest(
      name, password, team_id, peers.subdomain(),
      [promise](bool ok, int64_t code, std::unique_ptr<ombrel::Token> token,
                std::unique_ptr<ombrel::User> user) {
        promise->set_value({ok, code, std::move(token), std::move(user)});
      });
  return Await(future);
}

// Calls a core operation whose callback starts with (ok, error, ...) and waits for its ok and
// what the rest of the arguments hold.
template <typename Result, typename Call>
std::pair<bool, Result> Load(Call call) {
  auto promise = std::make_shared<std::promise<std::pair<bool, Result>>>();
  auto future = promise->get_future();
  call([promise](bool ok, const std::string&, auto&&... rest) {
    Result result{};
    if constexpr (sizeof...(rest) > 0) result = static_cast<Result>((rest.size(), ...));
    promise->set_value({ok, result});
  });
  return Await(future);
}

class TeamPeersTest : public ::testing::Test {
 protected:
  void SetUp() override { Auth::SharedAuth()->Init("2", "nfou_jlamgg_po", "Windows store"); }
  void TearDown() override {
    EXPECT_TRUE(ombrel::HttpClient::WaitUntilIdle(std::chrono::seconds(30)));
    ombrel::Director::ResetDefaultDirector(nullptr);
  }

  // Signs in as the team's sign-in user and makes the session the default one, as the
  // sign-in window does.
  void StartSession(TeamPeers& peers, const json& team) {
    const std::string team_id = team["teams"][0]["id"];
    Login login = SignIn(peers, team_id, peers.user_name(), peers.password());
    ASSERT_TRUE(login.ok);
    ASSERT_EQ(login.code, 200);
    auto director = std::make_unique<ombrel::Director>();
    ASSERT_TRUE(director->Init(
        *login.user, ombrel::Team(team_id, peers.subdomain(), peers.team_name()), 0, *login.token,
        cache_.path().string(), "", "nfou_jlamgg_po", "2", "Windows store"));
    ombrel::Director::ResetDefaultDirector(director.release());
  }

  ombreltest::TempDir cache_;
};

TEST_F(TeamPeersTest, DemoTeamAnswersTheSignInCodesTheWindowsShow) {
  const json team = ombreltest::DemoTeam();
  TeamPeers peers(team);
  const std::string team_id = team["teams"][0]["id"];

  auto promise = std::make_shared<std::promise<std::tuple<bool, std::string, std::string>>>();
  auto future = promise->get_future();
  Auth::SharedAuth()->CheckTeamSubdomain(
      peers.subdomain(), [promise](bool ok, int64_t, const std::string& id, const std::string& name,
                                   const std::string&) {
        promise->set_value({ok, id, name});
      });
  EXPECT_EQ(Await(future), std::make_tuple(true, team_id, peers.team_name()));

  struct Case {
    std::string name, password;
    json scripted;  // the next sign-in answer, when the case needs one the team does not give
    bool ok;
    int64_t code;
  };
  const Case cases[] = {
      {"ann", "ombrel123", nullptr, true, 200},
      {"newbie", "welcome1", nullptr, true, 201},
      {"ann", "wrong", nullptr, false, 1001},
      {"ann", "ombrel123", json{{"code", 8000}}, false, 8000},
  };
  for (const Case& c : cases) {
    if (!c.scripted.is_null()) {
      peers.web().Script(
          {{"method", "POST"}, {"path", "/api/user/signin"}, {"body", c.scripted.dump()}});
    }
    Login login = SignIn(peers, team_id, c.name, c.password);
    EXPECT_EQ(login.ok, c.ok) << c.name << " " << c.code;
    EXPECT_EQ(login.code, c.code) << c.name;
  }
}

TEST_F(TeamPeersTest, DemoTeamLoadsWhatTheWindowsNeedAndItsUserReachesProsody) {
  const json team = ombreltest::DemoTeam();
  TeamPeers peers(team);
  ASSERT_NO_FATAL_FAILURE(StartSession(peers, team));

  // The sign-in window's chain, then the main window's. The cache adds the built-in assistant
  // to the members.
  EXPECT_EQ(
      Load<size_t>([](auto cb) { ombrel::UserManager::DefaultManager()->GetTeamMembers(cb); }),
      std::make_pair(true, team["users"].size() + 1));
  EXPECT_TRUE(
      Load<int>([](auto cb) { ombrel::UserManager::DefaultManager()->GetUsersStatus(cb); }).first);
  EXPECT_EQ(
      Load<size_t>([](auto cb) { ombrel::ServiceManager::DefaultManager()->GetServices(cb); }),
      std::make_pair(true, team["services"].size()));
  EXPECT_TRUE(Load<int>([](auto cb) {
                ombrel::WebApi::Api()->GetPermisson(
                    [cb](bool ok, const std::string& error, int64_t) { cb(ok, error); });
              }).first);
  // The public channels and the private group she is in.
  EXPECT_EQ(Load<size_t>(
                [](auto cb) { ombrel::ChannelManager::DefaultManager()->GetChannels(false, cb); }),
            std::make_pair(true, team["channels"].size()));
  EXPECT_EQ(Load<size_t>([](auto cb) { ombrel::IMManager::DefaultManager()->GetIMs(cb); }),
            std::make_pair(true, team["ims"].size()));
  EXPECT_TRUE(Load<int>([](auto cb) {
                ombrel::ChatManager::DefaultManager()->SyncRecentMessagesWithServer(20, cb);
              }).first);
  EXPECT_TRUE(Load<int>([](auto cb) {
                ombrel::ChatManager::DefaultManager()->GetNumUnreadFromServer(cb);
              }).first);

  const std::string general = team["channels"][0]["_id"];
  EXPECT_EQ(ombrel::ChatManager::DefaultManager()
                ->FetchMessagesFromCache(general, 0, 2147483647, 20, nullptr, nullptr, false)
                .size(),
            3u);
  EXPECT_EQ(ombrel::ChatManager::DefaultManager()->NumUnreadInCurrentTeam().unread, 4);

  // Avatars come from the object-storage host, over the same trust.
  const std::string avatar = (cache_.path() / "ann.png").string();
  auto downloaded = std::make_shared<std::promise<std::pair<bool, int64_t>>>();
  auto download_future = downloaded->get_future();
  ombrel::HttpClient::SharedClient()->Download(
      "https://" OMBREL_TEST_OBJECT_STORAGE_HOST "/avatars/ann_40x40.png", avatar,
      [downloaded](std::unique_ptr<ombrel::HttpResponse> response) {
        downloaded->set_value({response->is_succeed(), response->response_code()});
      });
  EXPECT_EQ(Await(download_future), std::make_pair(true, int64_t{200}));
  EXPECT_GT(std::filesystem::file_size(avatar), 100u);

  // The seeded XMPP password is the session's: the core logs in to Prosody.
  auto connected = std::make_shared<std::promise<bool>>();
  auto connected_future = connected->get_future();
  ombrel::Director::DefaultDirector()->Connect(20,
                                               [connected](bool ok) { connected->set_value(ok); });
  EXPECT_TRUE(Await(connected_future));
}

// What the program changes of its channels on the service reaches the chat server, as on the
// real service: after the program's own join, the user's first message in the channel is
// accepted (echoed) and its members receive it; a channel the program makes and invites to
// carries the invited member's group chat; after a leave, the chat server refuses the user.
TEST_F(TeamPeersTest, JoinsNewChannelsInvitationsAndLeavesOfTheServiceReachTheChatServer) {
  const json team = ombreltest::DemoTeam();
  TeamPeers peers(team);
  ASSERT_NO_FATAL_FAILURE(StartSession(peers, team));
  auto connected = std::make_shared<std::promise<bool>>();
  auto connected_future = connected->get_future();
  ombrel::Director::DefaultDirector()->Connect(20,
                                               [connected](bool ok) { connected->set_value(ok); });
  ASSERT_TRUE(Await(connected_future));

  std::string ann, bob, ann_password, bob_password;
  for (const json& user : team["users"]) {
    if (user["name"] == "ann") ann = user["uid"], ann_password = user["xmpp_password"];
    if (user["name"] == "bob") bob = user["uid"], bob_password = user["xmpp_password"];
  }
  // 发布计划: a public channel bob is in and ann is not.
  const std::string plans = "7e4d0000000000000000c004";
  std::unique_ptr<ombreltest::BareXmppClient> bob_client =
      peers.xmpp().ConnectedClient(bob, bob_password);
  std::unique_ptr<ombreltest::BareXmppClient> ann_device =
      peers.xmpp().ConnectedClient(ann, ann_password, "other-device");
  ASSERT_TRUE(bob_client && ann_device);
  const auto channel_jid = [&](const std::string& channel) {
    return channel + "@channel." + peers.xmpp().domain();
  };

  // Sent through the program: accepted by the chat server (its echo) and received by bob.
  const auto sends = [&](const std::string& channel, const std::string& text) {
    auto sent = std::make_shared<std::promise<bool>>();
    auto sent_future = sent->get_future();
    ombrel::ChatManager::DefaultManager()->SendMessageW(
        *ombrel::Message::TextMessageForChannel(channel, text),
        [sent](bool ok, std::unique_ptr<ombrel::Message> echo) {
          sent->set_value(ok && echo != nullptr);
        });
    if (!Await(sent_future)) return false;
    return bob_client->WaitFor([&](const gloox::Tag& tag) {
      return tag.name() == "message" &&
             tag.findAttribute("from") == channel_jid(channel) + "/" + ann &&
             tag.findChild("body") != nullptr && tag.findChild("body")->cdata() == text;
    }) != nullptr;
  };
  const auto program = [](auto call) {
    auto done = std::make_shared<std::promise<bool>>();
    auto future = done->get_future();
    call([done](bool ok, const std::string&) { done->set_value(ok); });
    return Await(future);
  };
  const auto* channels = ombrel::ChannelManager::DefaultManager();

  {
    SCOPED_TRACE("a join");
    ASSERT_TRUE(program([&](auto cb) { channels->JoinChannel(plans, cb); }));
    EXPECT_TRUE(sends(plans, "first words after joining"));
  }
  {
    SCOPED_TRACE("a new channel and an invitation");
    auto made = std::make_shared<std::promise<std::string>>();
    auto made_future = made->get_future();
    channels->CreateChannel(
        "新的频道", "", ombrel::Channel::kTypePublic, {},
        [made](bool ok, const std::string&, std::unique_ptr<ombrel::Channel> c) {
          made->set_value(ok && c ? c->channel_id() : "");
        });
    const std::string created = Await(made_future);
    ASSERT_FALSE(created.empty());
    ASSERT_TRUE(program([&](auto cb) { channels->InviteToChannel(created, bob, cb); }));
    EXPECT_TRUE(sends(created, "welcome to the new channel"));
  }
  {
    SCOPED_TRACE("a leave");
    ASSERT_TRUE(program([&](auto cb) { channels->LeaveChannel(plans, cb); }));
    ann_device->SendRaw("<message type='groupchat' id='after-leave' to='" + channel_jid(plans) +
                        "'><body>still here?</body></message>");
    const auto refused = ann_device->WaitFor([](const gloox::Tag& tag) {
      return tag.name() == "message" && tag.findAttribute("id") == "after-leave";
    });
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->findAttribute("type"), "error");
    EXPECT_NE(refused->findChild("error"), nullptr);
  }
}

TEST_F(TeamPeersTest, LargeTeamLoadsEveryMemberAndChannel) {
  const json team = ombreltest::LargeTeam(3000, 300);
  TeamPeers peers(team);
  ASSERT_NO_FATAL_FAILURE(StartSession(peers, team));
  EXPECT_EQ(
      Load<size_t>([](auto cb) { ombrel::UserManager::DefaultManager()->GetTeamMembers(cb); }),
      std::make_pair(true, size_t{3001}));
  EXPECT_EQ(Load<size_t>(
                [](auto cb) { ombrel::ChannelManager::DefaultManager()->GetChannels(false, cb); }),
            std::make_pair(true, size_t{300}));
}

}  // namespace
