// The whole core on loopback, used the way the program uses it: a team looked up and a user
// signed in over HTTPS through the core's own calls, a session set up with the sign-in
// results and connected, the team loaded into its cache through the managers; two sessions
// exchanging messages, unread counts and presence through the real XMPP server; and a second
// sign-in in the same process replacing the first session.
//
// The session and the XMPP client are process-wide, so the second session runs in a child
// process: this program again, running only the DISABLED_ test at the end of this file. It
// takes its settings from the environment, reports on descriptor 3, waits for the parent's
// "go" on its standard input, and ends at once when that input closes.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/model/channel.h"
#include "core/model/im.h"
#include "core/model/message.h"
#include "core/model/service.h"
#include "core/model/team.h"
#include "core/model/token.h"
#include "core/model/user.h"
#include "core/net/auth.h"
#include "core/net/http_client.h"
#include "core/net/transport_config.h"
#include "core/session/channel_manager.h"
#include "core/session/chat_manager.h"
#include "core/session/director.h"
#include "core/session/handlers.h"
#include "core/session/im_manager.h"
#include "core/session/service_manager.h"
#include "core/session/user_manager.h"
#include "core/session/xmpp_client.h"
#include "core/util/constants.h"
#include "core/util/unique_id.h"
#include "tests/support/await.h"
#include "tests/support/bare_xmpp_client.h"
#include "tests/support/calls.h"
#include "tests/support/child_process.h"
#include "tests/support/raw_db.h"
#include "tests/support/temp_dir.h"
#include "tests/support/webapi_peer.h"
#include "tests/support/xmpp_peer.h"

namespace {

using nlohmann::json;
using ombrel::ChannelManager;
using ombrel::ChatManager;
using ombrel::Director;
using ombrel::IMManager;
using ombrel::Message;
using ombrel::ServiceManager;
using ombrel::User;
using ombrel::UserManager;
using ombrel::XmppClient;
using ombreltest::Await;
using ombreltest::BareXmppClient;
using ombreltest::ChildProcess;
using ombreltest::ChildSetting;
using ombreltest::EndedWell;
using ombreltest::kWaitLimit;
using ombreltest::ParentLink;
using ombreltest::WebApiPeer;
using ombreltest::XmppPeer;
using Clock = std::chrono::steady_clock;

constexpr char kTeamId[] = "t1";
constexpr char kSubdomain[] = "acme";
constexpr char kClientVersion[] = "3";
constexpr char kStore[] = "store";

// The second session, run by TwoSessionsExchangeMessagesUnreadCountsAndPresence.
constexpr char kSecondSessionTest[] = "EndToEndSecondSession.DISABLED_SignsInConnectsAndAnswers";

int64_t Earliest() { return std::numeric_limits<int64_t>::min(); }
int64_t Latest() { return std::numeric_limits<int64_t>::max(); }

// The first answer of a callback, and how many answers came (the core answers exactly once).
template <class T>
class Answer {
 public:
  Answer() : state_(std::make_shared<State>()), future_(state_->promise.get_future()) {}
  std::function<void(T)> Setter() const {
    return [state = state_](T value) {
      if (state->calls.fetch_add(1) == 0) state->promise.set_value(std::move(value));
    };
  }
  T Get() { return Await(future_, kWaitLimit); }
  int calls() const { return state_->calls.load(); }

 private:
  struct State {
    std::promise<T> promise;
    std::atomic<int> calls{0};
  };
  std::shared_ptr<State> state_;
  std::future<T> future_;
};

struct Sent {
  bool ok = false;
  std::unique_ptr<Message> echo;
};

// Sends a direct message through the default session and waits for the server's echo.
Sent SendDirect(const std::string& im_id, const std::string& to_uid, const std::string& text) {
  Answer<std::shared_ptr<Sent>> answer;
  ChatManager::DefaultManager()->SendMessageW(
      *Message::TextMessageForIM(im_id, to_uid, text),
      [set = answer.Setter()](bool ok, std::unique_ptr<Message> echo) {
        set(std::make_shared<Sent>(Sent{ok, std::move(echo)}));
      });
  std::shared_ptr<Sent> sent = answer.Get();
  return std::move(*sent);
}

std::vector<std::unique_ptr<Message>> CachedMessages(const std::string& conversation) {
  return ChatManager::DefaultManager()->FetchMessagesFromCache(conversation, Earliest(), Latest(),
                                                               100000, nullptr, nullptr, false);
}

int CountContent(const std::vector<std::unique_ptr<Message>>& messages, const std::string& text) {
  return static_cast<int>(std::count_if(messages.begin(), messages.end(),
                                        [&](const auto& m) { return m->content() == text; }));
}

// What a session's handlers saw, for waiting on conditions.
class Recorder : public ombrel::MessageHandler,
                 public ombrel::NumUnreadHandler,
                 public ombrel::UserStatusHandler,
                 public ombreltest::Records<Recorder> {
 public:
  struct Unread {
    std::string conversation;
    ombrel::_NumUnread counts;
  };

  void HandleMessage(const Message& message) override {
    Record([&] { messages.push_back(message); });
  }
  void HandleDirectMessage(const Message& message) override {
    Record([&] { direct.push_back(message); });
  }
  void HandleNumUnread(const std::string& conversation, ombrel::_NumUnread counts) override {
    Record([&] { unread.push_back({conversation, counts}); });
  }
  void HandleUserStatus(const std::string& uid, User::Status status) override {
    Record([&] { statuses.emplace_back(uid, status); });
  }

  // These are read under the recorder's lock only (through WaitUntil or Read).
  bool Saw(const std::string& uid, User::Status status) const {
    return std::find(statuses.begin(), statuses.end(), std::make_pair(uid, status)) !=
           statuses.end();
  }
  int Count(const std::vector<Message>& list, const std::string& text) const {
    return static_cast<int>(std::count_if(list.begin(), list.end(),
                                          [&](const Message& m) { return m.content() == text; }));
  }
  std::optional<ombrel::_NumUnread> LastUnread(const std::string& conversation) const {
    for (auto it = unread.rbegin(); it != unread.rend(); ++it) {
      if (it->conversation == conversation) return it->counts;
    }
    return std::nullopt;
  }

  std::vector<Message> messages;
  std::vector<Message> direct;
  std::vector<Unread> unread;
  std::vector<std::pair<std::string, User::Status>> statuses;
};

// ---- Sign-in and session set-up, as the program does them (both processes use these)

struct SignIn {
  std::unique_ptr<ombrel::Team> team;
  std::unique_ptr<ombrel::Token> token;
  std::unique_ptr<User> user;
};

// Installs the client identity, looks the team up by its subdomain and signs in there.
// A step that fails fails the test and leaves the result without a token.
SignIn SignInAs(const std::string& name, const std::string& password, const std::string& device) {
  ombrel::Auth* auth = ombrel::Auth::SharedAuth();
  auth->Init(kClientVersion, device, kStore);

  struct Lookup {
    bool ok;
    int64_t code;
    std::string id, name, domain;
  };
  Answer<std::shared_ptr<Lookup>> lookup;
  auth->CheckTeamSubdomain(
      kSubdomain, [set = lookup.Setter()](bool ok, int64_t code, const std::string& id,
                                          const std::string& team_name, const std::string& domain) {
        set(std::make_shared<Lookup>(Lookup{ok, code, id, team_name, domain}));
      });
  std::shared_ptr<Lookup> found = lookup.Get();
  SignIn result;
  EXPECT_TRUE(found->ok) << "team lookup answered code " << found->code;
  if (!found->ok) return result;

  struct Login {
    bool ok;
    int64_t code;
    std::unique_ptr<ombrel::Token> token;
    std::unique_ptr<User> user;
  };
  Answer<std::shared_ptr<Login>> login;
  auth->PostLoginRequest(
      name, password, found->id, kSubdomain,
      [set = login.Setter()](bool ok, int64_t code, std::unique_ptr<ombrel::Token> token,
                             std::unique_ptr<User> user) {
        set(std::make_shared<Login>(Login{ok, code, std::move(token), std::move(user)}));
      });
  std::shared_ptr<Login> signed_in = login.Get();
  EXPECT_TRUE(signed_in->ok) << "sign-in of " << name << " answered code " << signed_in->code;
  EXPECT_EQ(signed_in->code, 200);
  if (!signed_in->ok || !signed_in->token || !signed_in->user) return result;
  result.team = std::make_unique<ombrel::Team>(found->id, found->domain, found->name);
  result.token = std::move(signed_in->token);
  result.user = std::move(signed_in->user);
  return result;
}

// A new session from the sign-in results, made the default and connected with the program's
// 30-second time-out. False (with the test failed) when a step did not succeed.
bool StartSession(const SignIn& in, const std::string& cache_root, const std::string& device) {
  auto* director = new Director;
  const bool ready = director->Init(*in.user, *in.team, 0, *in.token, cache_root, "", device,
                                    kClientVersion, kStore);
  EXPECT_TRUE(ready) << "the cache under " << cache_root << " could not be set up";
  Director::ResetDefaultDirector(director);
  Answer<bool> connected;
  director->Connect(30, connected.Setter());
  const bool ok = connected.Get();
  EXPECT_TRUE(ok) << in.token->uid() << " did not connect";
  EXPECT_EQ(connected.calls(), 1);
  return ready && ok;
}

// Ends the default session: its XMPP client first (it calls handlers that may be about to go),
// then the session, then waits for requests still on their way.
void EndSession() {
  XmppClient::ResetShared(nullptr);
  Director::ResetDefaultDirector(nullptr);
  EXPECT_TRUE(ombrel::HttpClient::WaitUntilIdle(kWaitLimit));
}

// ---- The second session's process

// ---- The fixture: the fake Web API service and the XMPP server, shared by the tests

class EndToEndTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    web_ = new WebApiPeer;
    xmpp_ = new XmppPeer(std::vector<XmppPeer::User>{});
  }
  static void TearDownTestSuite() {
    delete xmpp_;
    xmpp_ = nullptr;
    delete web_;
    web_ = nullptr;
  }

  void SetUp() override {
    web_->PointCoreAt(web_->port());
    xmpp_->PointCoreAt(xmpp_->port());
    web_->Reset();
    web_->SetState({{"teams", {{{"id", kTeamId}, {"name", "Acme"}, {"domain", kSubdomain}}}},
                    {"users",
                     {{{"team_id", kTeamId},
                       {"uid", "u1"},
                       {"name", "ann"},
                       {"password", "ann-pass"},
                       {"display_name", "Ann"}},
                      {{"team_id", kTeamId},
                       {"uid", "u2"},
                       {"name", "bob"},
                       {"password", "bob-pass"},
                       {"display_name", "Bob"}},
                      {{"team_id", kTeamId},
                       {"uid", "u3"},
                       {"name", "cy"},
                       {"password", "cy-pass"},
                       {"display_name", "Cy"}}}}});
  }

  void TearDown() override { EndSession(); }

  // The chat server learns the account the sign-in handed out: the uid, and the token's
  // XMPP password.
  static void RegisterForChat(const SignIn& in) {
    xmpp_->AddUser({in.token->uid(), in.token->XmppPassword()});
  }

  static void ScriptAnswer(const std::string& path, const json& data, int delay_ms = 0) {
    json rule = {
        {"method", "GET"}, {"path", path}, {"body", json{{"code", 200}, {"data", data}}.dump()}};
    if (delay_ms > 0) rule["delay_ms"] = delay_ms;
    web_->Script(rule);
  }

  // Polls the service's log (bounded) until a request for path has come in.
  static bool RequestArrived(const std::string& path) {
    const auto deadline = Clock::now() + kWaitLimit;
    while (Clock::now() < deadline) {
      for (const json& entry : web_->Log()) {
        if (entry.at("path") == path) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  static std::string Header(const json& entry, const std::string& name) {
    for (const json& header : entry.at("headers")) {
      std::string key = header.at(0).get<std::string>();
      std::transform(key.begin(), key.end(), key.begin(), ::tolower);
      if (key == name) return header.at(1).get<std::string>();
    }
    return "<absent>";
  }

  inline static WebApiPeer* web_ = nullptr;
  inline static XmppPeer* xmpp_ = nullptr;
  ombreltest::TempDir cache_;
  Recorder recorder_;
  Recorder other_recorder_;
};

TEST_F(EndToEndTest, SignedInSessionConnectsAndLoadsTheTeamIntoItsCache) {
  SignIn ann = SignInAs("ann", "ann-pass", "dev-ann");
  ASSERT_TRUE(ann.token);
  EXPECT_EQ(ann.team->team_id(), kTeamId);
  EXPECT_EQ(ann.team->team_subdomain(), kSubdomain);
  EXPECT_EQ(ann.team->team_name(), "Acme");
  EXPECT_EQ(ann.user->uid(), "u1");
  EXPECT_EQ(ann.user->display_name(), "Ann");
  EXPECT_STREQ(ann.token->uid(), "u1");
  EXPECT_FALSE(ann.token->XmppPassword().empty());
  RegisterForChat(ann);
  ASSERT_TRUE(StartSession(ann, cache_.path().string(), "dev-ann"));

  // The session's cache: Ombrel.db under the team and the user, with its meta and key-value
  // tables.
  const std::filesystem::path db_path = cache_.path() / kTeamId / "u1" / "Ombrel.db";
  ASSERT_TRUE(std::filesystem::exists(db_path));
  auto table_names = [&db_path] {
    std::vector<std::string> names = ombreltest::RawDb(db_path.string()).TableNames();
    return std::set<std::string>(names.begin(), names.end());
  };
  EXPECT_TRUE(table_names().count("metaTable"));
  EXPECT_TRUE(table_names().count("kvTable"));
  EXPECT_FALSE(Director::DefaultDirector()->IsLocalCacheDepreacted());

  // The team's data, answered by the service for the team paths the endpoints use.
  ScriptAnswer("/api/team/members",
               {{"new",
                 {{{"uid", "u1"}, {"name", "ann"}, {"display_name", "Ann"}, {"state", 1}},
                  {{"uid", "u2"}, {"name", "bob"}, {"display_name", "Bob"}, {"state", 1}}}},
                {"updated", json::array()},
                {"deleted", json::array()}});
  ScriptAnswer("/api/team/members/state", {{{"uid", "u2"}, {"state", 1}}});
  ScriptAnswer("/api/services/existing/lite",
               {{{"service_id", "s1"}, {"display_name", "Builds"}, {"type", 1}}});
  ScriptAnswer("/api/channels", {{{"_id", "c1"},
                                  {"name", "general"},
                                  {"joined", 1},
                                  {"visibility", 1},
                                  {"created_by", {{"uid", "u1"}}},
                                  {"members", {{{"uid", "u1"}}, {{"uid", "u2"}}}}}});
  ScriptAnswer("/api/sessions",
               {{{"_id", "im-ab"}, {"created_by", "u1"}, {"to", {{"uid", "u2"}}}}});
  web_->ClearLog();

  using Result = std::pair<bool, std::string>;
  auto result = [](Answer<Result>& answer) {
    return [set = answer.Setter()](bool ok, const std::string& error, auto&&...) {
      set({ok, error});
    };
  };
  Answer<Result> members, presence, services, channels, ims;
  UserManager::DefaultManager()->GetTeamMembers(result(members));
  EXPECT_EQ(members.Get(), Result(true, ""));
  UserManager::DefaultManager()->GetUsersStatus(result(presence));
  EXPECT_EQ(presence.Get(), Result(true, ""));
  ServiceManager::DefaultManager()->GetServices(result(services));
  EXPECT_EQ(services.Get(), Result(true, ""));
  ChannelManager::DefaultManager()->GetChannels(false, result(channels));
  EXPECT_EQ(channels.Get(), Result(true, ""));
  IMManager::DefaultManager()->GetIMs(result(ims));
  EXPECT_EQ(ims.Get(), Result(true, ""));
  ASSERT_TRUE(ombrel::HttpClient::WaitUntilIdle(kWaitLimit));

  // Every request was signed for the session the sign-in opened.
  const json log = web_->Log();
  EXPECT_EQ(log.size(), 5u) << log.dump(1);
  for (const json& entry : log) {
    EXPECT_EQ(entry.at("host"), std::string(kSubdomain) + "." + ombrel::kServiceDomain);
    EXPECT_EQ(entry.at("signature"), "ok") << entry.at("target");
    EXPECT_EQ(Header(entry, "access-token"), ann.token->http_token()) << entry.at("target");
  }

  // All of it is in the cache.
  const UserManager* users = UserManager::DefaultManager();
  std::unique_ptr<User> bob = users->FetchUserFromCacheByUid("u2");
  ASSERT_NE(bob, nullptr);
  EXPECT_EQ(bob->display_name(), "Bob");
  EXPECT_EQ(bob->status(), User::kStatusOnline);
  EXPECT_NE(users->FetchUserFromCacheByUid("u1"), nullptr);

  std::unique_ptr<ombrel::Channel> general =
      ChannelManager::DefaultManager()->FetchChannelFromCacheByChannelId("c1");
  ASSERT_NE(general, nullptr);
  EXPECT_EQ(general->channel_name(), "general");
  std::set<std::string> member_uids;
  for (const ombrel::Member& m :
       ChannelManager::DefaultManager()->FetchMembersOfChannelFromCache(*general)) {
    member_uids.insert(m.uid);
  }
  EXPECT_EQ(member_uids, (std::set<std::string>{"u1", "u2"}));

  std::unique_ptr<ombrel::Service> builds =
      ServiceManager::DefaultManager()->FetchServiceFromCacheByServiceId("s1");
  ASSERT_NE(builds, nullptr);
  EXPECT_EQ(builds->display_name(), "Builds");
  EXPECT_NE(ServiceManager::DefaultManager()->LastTimestamp(), 0);

  std::unique_ptr<ombrel::IM> im = IMManager::DefaultManager()->FetchImFromCacheByImId("im-ab");
  ASSERT_NE(im, nullptr);
  EXPECT_EQ(im->to_uid(), "u2");
}

TEST_F(EndToEndTest, TwoSessionsExchangeMessagesUnreadCountsAndPresence) {
  const std::string conversation = "im-ann-bob";
  SignIn ann = SignInAs("ann", "ann-pass", "dev-ann");
  ASSERT_TRUE(ann.token);
  RegisterForChat(ann);
  ASSERT_TRUE(StartSession(ann, cache_.File("ann"), "dev-ann"));
  // Each side knows the IM, as its list from the service would have it: direct messages are
  // taken only in an IM with their sender.
  ASSERT_TRUE(IMManager::DefaultManager()->SaveImToCache(
      ombrel::IM(conversation, "u1", "u2", "u1", 0, false), 0));
  ChatManager* chat = ChatManager::DefaultManager();
  chat->AddMessageHandler(&recorder_);
  chat->AddNumUnreadHandler(&recorder_);
  UserManager::DefaultManager()->AddUserStatusHandler(&recorder_);

  ChildProcess bob(kSecondSessionTest,
                   {{"OMBREL_E2E_ROLE", "second"},
                    {"OMBREL_E2E_WEBAPI_PORT", std::to_string(web_->port())},
                    {"OMBREL_E2E_XMPP_PORT", std::to_string(xmpp_->port())},
                    {"OMBREL_E2E_CA_FILE", web_->ca_file()},
                    {"OMBREL_E2E_CACHE", cache_.File("bob")},
                    {"OMBREL_E2E_NAME", "bob"},
                    {"OMBREL_E2E_PASSWORD", "bob-pass"},
                    {"OMBREL_E2E_DEVICE", "dev-bob"},
                    {"OMBREL_E2E_PEER", "u1"},
                    {"OMBREL_E2E_CONVERSATION", conversation}},
                   cache_.File("bob.log"));
  ASSERT_TRUE(bob.started());

  // Bob signs in; his account goes to the chat server before he connects.
  std::string line;
  ASSERT_TRUE(bob.ReadLine(&line)) << bob.Log();
  std::istringstream account(line);
  std::string word, bob_uid, bob_password;
  account >> word >> bob_uid >> bob_password;
  ASSERT_EQ(word, "account") << line;
  EXPECT_EQ(bob_uid, "u2");
  xmpp_->AddUser({bob_uid, bob_password});
  ASSERT_TRUE(bob.Send("go"));

  // His presence, set once he is connected, reaches this session's observers.
  ASSERT_TRUE(recorder_.WaitUntil([&](const Recorder& r) {
    return r.Saw("u2", User::kStatusOnline);
  })) << bob.Log();

  const ombrel::_NumUnread before = chat->NumUnreadInChannelFromMemCache(conversation);
  const std::string question = "hello bob " + std::to_string(ombrel::UniqueTimestamp());
  const std::string reply = "re: " + question;
  Sent sent = SendDirect(conversation, "u2", question);
  ASSERT_TRUE(sent.ok) << bob.Log();
  ASSERT_NE(sent.echo, nullptr);

  // Bob answers with what he received: the answer shows that the question reached him.
  ASSERT_TRUE(recorder_.WaitUntil([&](const Recorder& r) {
    const auto counts = r.LastUnread(conversation);
    return r.Count(r.direct, reply) > 0 && counts && counts->unread > before.unread;
  })) << bob.Log();
  ASSERT_TRUE(bob.ReadLine(&line)) << bob.Log();
  EXPECT_EQ(line, "answered");
  const std::optional<int> status = bob.WaitExit(kWaitLimit);
  EXPECT_TRUE(EndedWell(status)) << bob.Log();
  // His session's end is announced after everything he sent, so a second copy of the answer
  // would have come before it.
  EXPECT_TRUE(
      recorder_.WaitUntil([](const Recorder& r) { return r.Saw("u2", User::kStatusOffline); }));

  const Message received = recorder_.Read([&](const Recorder& r) {
    EXPECT_EQ(r.Count(r.messages, reply), 1);
    EXPECT_EQ(r.Count(r.direct, reply), 1);
    EXPECT_EQ(r.Count(r.messages, question), 0) << "the own echo reaches no handler";
    auto it = std::find_if(r.direct.begin(), r.direct.end(),
                           [&](const Message& m) { return m.content() == reply; });
    return *it;
  });
  EXPECT_EQ(received.uid(), "u2");
  EXPECT_EQ(received.ChannelID(), conversation);
  EXPECT_FALSE(received.message_id().empty());

  // The answer is stored once, under the server's id, unread; the question under its echo.
  const auto cached = CachedMessages(conversation);
  EXPECT_EQ(CountContent(cached, reply), 1);
  EXPECT_EQ(CountContent(cached, question), 1);
  for (const auto& m : cached) {
    EXPECT_EQ(m->message_id().rfind("local_", 0), std::string::npos) << m->content();
    if (m->content() == reply) {
      EXPECT_EQ(m->message_id(), received.message_id());
      EXPECT_FALSE(m->is_read());
    }
    if (m->content() == question) {
      EXPECT_EQ(m->message_id(), sent.echo->message_id());
    }
  }

  // The conversation's counters rose by one, and the observers heard so.
  const ombrel::_NumUnread expected{before.show + 1, before.unread + 1};
  EXPECT_EQ(chat->NumUnreadInChannelFromMemCache(conversation), expected);
  EXPECT_EQ(recorder_.Read([&](const Recorder& r) { return r.LastUnread(conversation); }),
            expected);
}

TEST_F(EndToEndTest, SecondSignInReplacesTheFirstSessionCleanly) {
  const std::string conversation = "im-ann-cy";
  SignIn ann = SignInAs("ann", "ann-pass", "dev-ann");
  ASSERT_TRUE(ann.token);
  RegisterForChat(ann);
  ASSERT_TRUE(StartSession(ann, cache_.path().string(), "dev-ann"));
  std::shared_ptr<XmppClient> first_client = XmppClient::Shared();
  ASSERT_NE(first_client, nullptr);
  ChatManager::DefaultManager()->AddMessageHandler(&other_recorder_);

  // A request of the first session is still on its way when the session is replaced (the
  // service holds the answer a while); its answer must not land in the new session's cache.
  ScriptAnswer("/api/team/members",
               {{"new", {{{"uid", "u9"}, {"name", "nine"}, {"state", 1}}}},
                {"updated", json::array()},
                {"deleted", json::array()}},
               3000);
  Answer<bool> late;
  UserManager::DefaultManager()->GetTeamMembers(
      [set = late.Setter()](bool ok, const std::string&, UserManager::UserList) { set(ok); });
  ASSERT_TRUE(RequestArrived("/api/team/members"));

  SignIn cy = SignInAs("cy", "cy-pass", "dev-cy");
  ASSERT_TRUE(cy.token);
  RegisterForChat(cy);
  auto* second = new Director;
  ASSERT_TRUE(second->Init(*cy.user, *cy.team, 0, *cy.token, cache_.path().string(), "", "dev-cy",
                           kClientVersion, kStore));

  // The first session's client is stopped by then: its operations fail at once.
  EXPECT_NE(XmppClient::Shared(), first_client);
  int refusals = 0;
  first_client->Connect([&refusals](bool ok, XmppClient::AuthResult) { refusals += !ok; });
  first_client->SendStanza(
      Message::XmppTextMessage(Message::kChannelTypeIM, conversation, "u3", "stale", "1"), "1",
      [&refusals](bool ok, std::unique_ptr<Message>) { refusals += !ok; });
  EXPECT_EQ(refusals, 2);
  first_client.reset();

  Director::ResetDefaultDirector(second);  // the first session goes
  Answer<bool> connected;
  Director::DefaultDirector()->Connect(30, connected.Setter());
  ASSERT_TRUE(connected.Get());
  EXPECT_EQ(Director::DefaultDirector()->me()->uid(), "u3");
  EXPECT_TRUE(std::filesystem::exists(cache_.path() / kTeamId / "u3" / "Ombrel.db"));

  late.Get();
  ASSERT_TRUE(ombrel::HttpClient::WaitUntilIdle(kWaitLimit));
  EXPECT_EQ(late.calls(), 1);
  EXPECT_EQ(UserManager::DefaultManager()->FetchUserFromCacheByUid("u9"), nullptr)
      << "the old session's answer went into the new session's cache";

  // The new session sends and receives; ann is at the other end on a plain client, in the
  // IM the new session knows.
  ASSERT_TRUE(IMManager::DefaultManager()->SaveImToCache(
      ombrel::IM(conversation, "u3", "u1", "u3", 0, false), 0));
  ChatManager* chat = ChatManager::DefaultManager();
  chat->AddMessageHandler(&recorder_);
  BareXmppClient ann_elsewhere(xmpp_->ClientOptions("u1", ann.token->XmppPassword()));
  ASSERT_TRUE(ann_elsewhere.Connect());

  Sent sent = SendDirect(conversation, "u1", "hello ann");
  ASSERT_TRUE(sent.ok);
  ASSERT_NE(sent.echo, nullptr);
  auto from_cy = ann_elsewhere.WaitFor(
      [](const gloox::Tag& tag) {
        const gloox::Tag* body = tag.findChild("body");
        return tag.name() == "message" && tag.findAttribute("from").rfind("u3@", 0) == 0 && body &&
               body->cdata() == "hello ann";
      },
      kWaitLimit);
  EXPECT_NE(from_cy, nullptr);

  ann_elsewhere.SendRaw(
      "<message type='chat' to='u3@" + ombrel::kXmppDomain + "' client_message_id='" +
      std::to_string(ombrel::UniqueTimestamp()) +
      "' client_id='elsewhere'><body>hello cy</body><zr_ft>1</zr_ft><zr_tt>2</zr_tt>"
      "<zr_type>1</zr_type><zr_client>14</zr_client><zr_mk>0</zr_mk><zr_ac/><zr_sid>" +
      conversation + "</zr_sid></message>");
  ASSERT_TRUE(
      recorder_.WaitUntil([](const Recorder& r) { return r.Count(r.direct, "hello cy") > 0; }));
  const auto cached = CachedMessages(conversation);
  EXPECT_EQ(CountContent(cached, "hello cy"), 1);
  EXPECT_EQ(CountContent(cached, "hello ann"), 1);
  // Nothing reaches a handler of the first session.
  EXPECT_TRUE(other_recorder_.Read([](const Recorder& r) { return r.messages.empty(); }));
}

// ---- The second session (a child process of TwoSessionsExchangeMessagesUnreadCountsAndPresence)

TEST(EndToEndSecondSession, DISABLED_SignsInConnectsAndAnswers) {
  if (ChildSetting("OMBREL_E2E_ROLE") != "second") {
    GTEST_SKIP() << "the second session of EndToEndTest.TwoSessions..., run by that test";
  }
  ParentLink parent;
  // Without the peers' ports the requests would go to the real hosts.
  ASSERT_FALSE(ChildSetting("OMBREL_E2E_WEBAPI_PORT").empty());
  ASSERT_FALSE(ChildSetting("OMBREL_E2E_XMPP_PORT").empty());
  ombrel::TransportOptions transport;
  transport.ca_file = ChildSetting("OMBREL_E2E_CA_FILE");
  transport.connect_to = {"::127.0.0.1:" + ChildSetting("OMBREL_E2E_WEBAPI_PORT")};
  transport.xmpp_connect_host = "127.0.0.1";
  transport.xmpp_connect_port = std::atoi(ChildSetting("OMBREL_E2E_XMPP_PORT").c_str());
  ombrel::TransportConfig::Set(transport);
  const std::string device = ChildSetting("OMBREL_E2E_DEVICE");
  const std::string peer = ChildSetting("OMBREL_E2E_PEER");

  SignIn me =
      SignInAs(ChildSetting("OMBREL_E2E_NAME"), ChildSetting("OMBREL_E2E_PASSWORD"), device);
  ASSERT_TRUE(me.token);
  ParentLink::Report("account " + std::string(me.token->uid()) + " " + me.token->XmppPassword());
  ASSERT_TRUE(parent.WaitFor("go"));

  Recorder recorder;
  struct SessionEnd {
    ~SessionEnd() { EndSession(); }  // before the recorder goes
  } session_end;
  ASSERT_TRUE(StartSession(me, ChildSetting("OMBREL_E2E_CACHE"), device));
  ASSERT_TRUE(IMManager::DefaultManager()->SaveImToCache(
      ombrel::IM(ChildSetting("OMBREL_E2E_CONVERSATION"), me.token->uid(), peer, peer, 0, false),
      0));
  ChatManager* chat = ChatManager::DefaultManager();
  chat->AddMessageHandler(&recorder);
  chat->AddNumUnreadHandler(&recorder);

  Answer<bool> presence;
  UserManager::DefaultManager()->SetMyStatus(User::kStatusOnline, presence.Setter());
  EXPECT_TRUE(presence.Get());

  ASSERT_TRUE(recorder.WaitUntil([&](const Recorder& r) {
    return std::any_of(r.direct.begin(), r.direct.end(),
                       [&](const Message& m) { return m.uid() == peer; });
  }));
  const Message question = recorder.Read([&](const Recorder& r) {
    return *std::find_if(r.direct.begin(), r.direct.end(),
                         [&](const Message& m) { return m.uid() == peer; });
  });
  const std::string conversation = question.ChannelID();
  ASSERT_FALSE(conversation.empty());
  EXPECT_TRUE(recorder.WaitUntil([&](const Recorder& r) {
    const auto counts = r.LastUnread(conversation);
    return counts && counts->show >= 1 && counts->unread >= 1;
  }));
  EXPECT_EQ(CountContent(CachedMessages(conversation), question.content()), 1);

  Sent answer = SendDirect(conversation, peer, "re: " + question.content());
  ASSERT_TRUE(answer.ok);
  ASSERT_NE(answer.echo, nullptr);
  ParentLink::Report("answered");
}

}  // namespace
