// Sends a run left waiting for their echo when it ended without warning (killed with SIGKILL,
// in a child process of this program): the next start fails them as a time-out would, sends
// none of them again by itself, and lets the echo of each that had reached it take its place.
// A page of history names no tracking id: the service's copy of the same text, from within the
// send's window (from the send to the latest it could have reached the service, or the next start
// if sooner; kept on disk), takes the failed copy's place.

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "core/model/message.h"
#include "core/net/http_client.h"
#include "core/net/transport_config.h"
#include "core/session/chat_manager.h"
#include "core/session/director.h"
#include "core/session/im_manager.h"
#include "core/session/xmpp_client.h"
#include "tests/session/settles.h"
#include "tests/support/bare_xmpp_client.h"
#include "tests/support/calls.h"
#include "tests/support/chat_cache.h"
#include "tests/support/child_process.h"
#include "tests/support/default_session.h"
#include "tests/support/now.h"
#include "tests/support/peer_test.h"
#include "tests/support/raw_db.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xmpp_peer.h"

namespace {

using nlohmann::json;
using ombrel::ChatManager;
using ombrel::Message;
using ombrel::XmppClient;
using ombreltest::ChildProcess;
using ombreltest::ChildSetting;
using ombreltest::kWaitLimit;
using ombreltest::ParentLink;
using ombreltest::Rows;

constexpr char kEarlierRun[] = "SendsOfAnEarlierRun.DISABLED_SendWhileOfflineUntilKilled";
constexpr char kDeliveredRun[] = "SendsOfAnEarlierRun.DISABLED_SendUntilToldDeliveredThenKilled";
constexpr char kCacheSetting[] = "OMBREL_EARLIER_RUN_CACHE";
constexpr char kXmppPortSetting[] = "OMBREL_EARLIER_RUN_XMPP_PORT";
constexpr char kCaSetting[] = "OMBREL_EARLIER_RUN_CA";
// The earlier run's sends, "<conversation> <text>" a line; the default is kSends notes to
// kConversation.
constexpr char kSendsSetting[] = "OMBREL_EARLIER_RUN_SENDS";
constexpr char kConversation[] = "im-r";
constexpr int kSends = 5;

class SendsOfAnEarlierRunTest : public ombreltest::PeerAndXmppTest {
 protected:
  void TearDown() override {
    XmppClient::ResetShared(nullptr);
    EndSession();
  }

  // The session's client, connected to the server.
  void ConnectToServer() {
    xmpp_peer_->PointCoreAt(xmpp_peer_->port());
    ombreltest::Calls<bool> connected;
    XmppClient::Shared()->Connect(
        [&connected](bool ok, XmppClient::AuthResult) { connected.Add(ok); });
    ASSERT_TRUE(connected.WaitFor(1));
    ASSERT_TRUE(connected.at(0));
  }
  // The newest page of the conversation's history, stored.
  static void SyncNewestPage(const std::string& conversation = kConversation) {
    ombreltest::Calls<bool> synced;
    ChatManager::DefaultManager()->SyncMessagesWithServer(
        conversation, Message::kChannelTypeIM, "", 20,
        [&synced](bool ok, const std::string&, ChatManager::MessageList, const std::string&, bool) {
          synced.Add(ok);
        });
    ASSERT_TRUE(synced.WaitFor(1));
    ASSERT_TRUE(synced.at(0));
  }

  // The earlier run sends kSends texts while its link is down and is killed before any answer:
  // the tracking id of each text.
  void SendWhileOfflineThenKill(std::map<std::string, std::string>* tracking_of) {
    std::vector<std::string> sent;
    ASSERT_NO_FATAL_FAILURE(SendWhileOfflineThenKill("", &sent));
    for (const std::string& line : sent) {
      const size_t space = line.find(' ');
      (*tracking_of)[line.substr(space + 1)] = line.substr(0, space);
    }
    ASSERT_EQ(tracking_of->size(), static_cast<size_t>(kSends));
  }
  // The same for the sends given (kSendsSetting, or the default when empty): "<tracking id>
  // <text>" of each, in the order sent.
  void SendWhileOfflineThenKill(const std::string& sends, std::vector<std::string>* sent) {
    std::vector<std::pair<std::string, std::string>> settings = {
        {kCacheSetting, cache_.path().string()}};
    if (!sends.empty()) settings.emplace_back(kSendsSetting, sends);
    ChildProcess run(kEarlierRun, settings, cache_.File("earlier_run.log"));
    ASSERT_TRUE(run.started());
    std::string line;
    while (run.ReadLine(&line) && line != "waiting") sent->push_back(line);
    ASSERT_EQ(line, "waiting") << run.Log();
    const std::optional<int> status = run.Kill();
    ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  }
  // The session of the next start, against a service that lists the conversations and holds
  // messages.
  void StartWithTheService(const std::vector<std::string>& conversations, const json& messages) {
    peer_->Reset();
    json ims = json::array();
    for (const std::string& im : conversations) {
      ims.push_back({{"_id", im}, {"team_id", "t1"}, {"uids", {"u1", "u2"}}});
    }
    peer_->SetState({{"teams", {{{"id", "t1"}, {"name", "Acme"}, {"domain", "acme"}}}},
                     {"ims", ims},
                     {"messages", messages}});
    const ombreltest::WebApiPeer::Session s = peer_->OpenSession("u1", "t1");
    ASSERT_NO_FATAL_FAILURE(ombreltest::InstallDefaultSession(
        ombrel::Token("u1", s.token, "pw1", s.secret), cache_.path().string(), "dev1"));
  }

  // The conversation's rows (id, state, text) and the queue's (id, state), as on disk.
  Rows ConversationRows(const std::string& conversation = kConversation) const {
    return ombreltest::QueryRows(db_path(), "select messageId, state, content from \"message_" +
                                                conversation + "\" order by rowid");
  }
  Rows QueueRows() const {
    return ombreltest::QueryRows(db_path(),
                                 "select messageId, state from LocalMessageQueue order by rowid");
  }
  std::string db_path() const { return (cache_.path() / "t1" / "u1" / "Ombrel.db").string(); }

  ombreltest::TempDir cache_;
};

// The service's copy of one of u1's messages in the conversation.
json ServiceCopy(const std::string& id, const std::string& content,
                 const std::string& conversation = kConversation, int64_t at = ombreltest::Now()) {
  return {{"_id", id},
          {"created_at", at},
          {"type", 1},
          {"from", {{"uid", "u1"}, {"type", 1}}},
          {"to", {{"id", conversation}, {"type", Message::kChannelTypeIM}}},
          {"body", {{"content", content}, {"markdown", 0}}}};
}

TEST_F(SendsOfAnEarlierRunTest, AreFailedAtTheNextStartNotSentAgainAndReplacedByTheServicesCopy) {
  // The earlier run sends while its link is down and is killed before any answer.
  std::map<std::string, std::string> tracking_of;  // text -> tracking id
  ASSERT_NO_FATAL_FAILURE(SendWhileOfflineThenKill(&tracking_of));
  for (const auto& row : ConversationRows()) EXPECT_EQ(row[1], "2") << row[0] << " as left";

  // Four had reached the service; the fifth had not.
  peer_->Reset();
  json copies = json::array();
  for (int i = 0; i < kSends - 1; ++i) {
    copies.push_back(ServiceCopy("s" + std::to_string(i), "note " + std::to_string(i)));
  }
  // The service lists the conversation, so that messages naming it are taken.
  peer_->SetState({{"teams", {{{"id", "t1"}, {"name", "Acme"}, {"domain", "acme"}}}},
                   {"ims", {{{"_id", kConversation}, {"team_id", "t1"}, {"uids", {"u1", "u2"}}}}},
                   {"messages", copies}});
  const ombreltest::WebApiPeer::Session s = peer_->OpenSession("u1", "t1");
  auto u2 = xmpp_peer_->ConnectedClient("u2", "pw2");
  ASSERT_NO_FATAL_FAILURE(ombreltest::InstallDefaultSession(
      ombrel::Token("u1", s.token, "pw1", s.secret), cache_.path().string(), "dev1"));
  ChatManager* chat = ChatManager::DefaultManager();
  const Rows failed_at_start = ConversationRows();
  ASSERT_EQ(failed_at_start.size(), static_cast<size_t>(kSends));
  for (const auto& row : failed_at_start) EXPECT_EQ(row[1], "1") << row[0];
  for (const auto& row : QueueRows()) EXPECT_EQ(row[1], "1") << row[0];

  // Connected, the session sends nothing by itself: a message sent now is the first u2 gets.
  ASSERT_NO_FATAL_FAILURE(ConnectToServer());
  ombreltest::Calls<bool> marker;
  chat->SendMessageW(*Message::TextMessageForIM(kConversation, "u2", "marker"),
                     [&marker](bool ok, std::unique_ptr<Message>) { marker.Add(ok); });
  ASSERT_TRUE(marker.WaitFor(1));
  ASSERT_NE(u2->WaitFor(ombreltest::StanzaWith("message", "type", "chat")), nullptr);
  for (const auto& stanza : u2->Received()) {
    if (stanza->name() == "message") {
      EXPECT_EQ(stanza->findChild("body")->cdata(), "marker");
    }
  }

  // A page of history brings the service's copies of four, each the one message of its text
  // from the user within the window of its send: they take the failed copies' places, once each,
  // and the fifth stays failed and queued, not sent again.
  ASSERT_NO_FATAL_FAILURE(SyncNewestPage());
  std::map<std::string, Rows> by_text;
  for (const auto& row : ConversationRows()) by_text[row[2]].push_back(row);
  Rows queued;
  for (int i = 0; i < kSends; ++i) {
    const std::string text = "note " + std::to_string(i);
    const std::string local = "local_" + tracking_of[text];
    if (i < kSends - 1) {
      EXPECT_EQ(by_text[text], Rows({{"s" + std::to_string(i), "0", text}})) << text;
    } else {
      EXPECT_EQ(by_text[text], Rows({{local, "1", text}})) << text;
      queued.push_back({local, "1"});
    }
  }
  EXPECT_EQ(QueueRows(), queued);

  // The echo of a send, as the server sends it to this device when another of u1's clients puts
  // it through with its tracking id, takes its copy's place.
  const std::string last = "note " + std::to_string(kSends - 1);
  auto other_device = xmpp_peer_->ConnectedClient("u1", "pw1", "other");
  other_device->SendRaw(Message::XmppTextMessage(Message::kChannelTypeIM, kConversation, "u2", last,
                                                 tracking_of[last]));
  EXPECT_TRUE(ombreltest::Settles([&] { return QueueRows().empty(); }));
  for (const auto& row : ConversationRows()) {
    if (row[2] == last) {
      EXPECT_NE(row[0].rfind("local_", 0), 0u) << row[2];
    }
  }
}

// Only the user's own account can make a failed copy give way: Bob writing the same texts in
// the same conversation at the same time, in its history and live over XMPP, takes the place of
// none of them, and the text the user could not send stays, queued as not sent.
TEST_F(SendsOfAnEarlierRunTest, AMembersMessagesOfTheSameTextsMakeNoFailedCopyGiveWay) {
  std::map<std::string, std::string> tracking_of;  // text -> tracking id
  ASSERT_NO_FATAL_FAILURE(SendWhileOfflineThenKill(&tracking_of));

  // The history holds Bob's "note 0" and "note 1" beside the user's own "note 4", all from
  // within the sends' windows.
  peer_->Reset();
  json history = json::array();
  for (const char* text : {"note 0", "note 1"}) {
    json bobs = ServiceCopy(std::string("bob ") + text, text);
    bobs["from"]["uid"] = "u2";
    history.push_back(bobs);
  }
  history.push_back(ServiceCopy("mine", "note 4"));
  peer_->SetState({{"teams", {{{"id", "t1"}, {"name", "Acme"}, {"domain", "acme"}}}},
                   {"ims", {{{"_id", kConversation}, {"team_id", "t1"}, {"uids", {"u1", "u2"}}}}},
                   {"messages", history}});
  const ombreltest::WebApiPeer::Session s = peer_->OpenSession("u1", "t1");
  ASSERT_NO_FATAL_FAILURE(ombreltest::InstallDefaultSession(
      ombrel::Token("u1", s.token, "pw1", s.secret), cache_.path().string(), "dev1"));
  ASSERT_TRUE(ombrel::IMManager::DefaultManager()->SaveImToCache(
      ombrel::IM(kConversation, "u1", "u2", "u1", 0, false), 0));
  ASSERT_NO_FATAL_FAILURE(ConnectToServer());

  // Live, Bob writes "note 2" and "note 3", with the tracking ids of the user's sends as well.
  auto bob = xmpp_peer_->ConnectedClient("u2", "pw2");
  for (const char* text : {"note 2", "note 3"}) {
    bob->SendRaw(Message::XmppTextMessage(Message::kChannelTypeIM, kConversation, "u1", text,
                                          tracking_of[text]));
  }
  EXPECT_TRUE(ombreltest::Settles([&] {
    size_t bobs = 0;
    for (const auto& row : ConversationRows()) bobs += row[0].rfind("local_", 0) != 0 ? 1 : 0;
    return bobs == 2;
  }));

  ASSERT_NO_FATAL_FAILURE(SyncNewestPage());
  Rows failed, queued;
  for (const auto& row : ConversationRows()) {
    if (row[1] == "1") failed.push_back({row[0], row[2]});
  }
  Rows expected;
  for (int i = 0; i < kSends - 1; ++i) {
    const std::string text = "note " + std::to_string(i);
    expected.push_back({"local_" + tracking_of[text], text});
    queued.push_back({"local_" + tracking_of[text], "1"});
  }
  std::sort(failed.begin(), failed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(failed, expected);
  Rows queue = QueueRows();
  std::sort(queue.begin(), queue.end());
  std::sort(queued.begin(), queued.end());
  EXPECT_EQ(queue, queued);
}

// Two sends of one text, a killed run's: where the service holds both, both failed copies make
// way, each for one; where it holds one, one copy makes way and the other stays, queued as not
// sent. The rows are what the service holds and what it does not, once each.
TEST_F(SendsOfAnEarlierRunTest, TwoSendsOfOneTextPairWithWhatTheServiceHoldsOfIt) {
  std::vector<std::string> sent;
  ASSERT_NO_FATAL_FAILURE(SendWhileOfflineThenKill(
      "im-both same words\nim-both same words\nim-one same words\nim-one same words", &sent));
  ASSERT_EQ(sent.size(), 4u);
  ASSERT_NO_FATAL_FAILURE(
      StartWithTheService({"im-both", "im-one"}, {ServiceCopy("both-1", "same words", "im-both"),
                                                  ServiceCopy("both-2", "same words", "im-both"),
                                                  ServiceCopy("one-1", "same words", "im-one")}));
  ASSERT_NO_FATAL_FAILURE(SyncNewestPage("im-both"));
  ASSERT_NO_FATAL_FAILURE(SyncNewestPage("im-one"));

  auto rows = [&](const std::string& im) {
    std::multiset<std::pair<std::string, std::string>> states;  // (state, text)
    for (const auto& row : ConversationRows(im)) states.insert({row[1], row[2]});
    return states;
  };
  using States = std::multiset<std::pair<std::string, std::string>>;
  EXPECT_EQ(rows("im-both"), (States{{"0", "same words"}, {"0", "same words"}}));
  EXPECT_EQ(rows("im-one"), (States{{"0", "same words"}, {"1", "same words"}}));
  const Rows queue = QueueRows();
  ASSERT_EQ(queue.size(), 1u) << "a send the service holds is queued as not sent";
  for (const auto& row : ConversationRows("im-one")) {
    if (row[1] == "1") {
      EXPECT_EQ(row[0], queue[0][0]);
    }
  }
}

// A killed run's send that never reached the service, and the same text written by the user from
// another device an hour after it, before this device starts again: the send's window ends where
// it could still have reached the service, not at the next start, so the unsent copy stays. The
// service's copy from within the send's own time-out does take its copy's place.
TEST_F(SendsOfAnEarlierRunTest, TheSameTextAnHourLaterIsNotAKilledRunsSend) {
  std::map<std::string, std::string> tracking_of;  // text -> tracking id
  ASSERT_NO_FATAL_FAILURE(SendWhileOfflineThenKill(&tracking_of));
  // The run was killed two hours ago: its sends and windows are that old.
  constexpr int64_t kAgo = 2 * 3600;
  ombreltest::QueryRows(db_path(), "update SendWindows set sentAt=sentAt-" + std::to_string(kAgo),
                        true);
  const Rows windows =
      ombreltest::QueryRows(db_path(), "select min(sentAt), max(sentAt) from SendWindows");
  ASSERT_EQ(windows.size(), 1u);
  const int64_t sent_at = std::stoll(windows[0][0]);
  ASSERT_LT(std::stoll(windows[0][1]) - sent_at, 5) << "the sends took too long";

  // "note 0" reached the service a minute after it left; "note 1" never did, and the user wrote
  // it from another device an hour later.
  ASSERT_NO_FATAL_FAILURE(StartWithTheService(
      {kConversation}, {ServiceCopy("in-time", "note 0", kConversation, sent_at + 60),
                        ServiceCopy("an-hour-later", "note 1", kConversation, sent_at + 3600)}));
  ASSERT_NO_FATAL_FAILURE(SyncNewestPage());
  std::map<std::string, Rows> by_text;
  for (const auto& row : ConversationRows()) by_text[row[2]].push_back({row[0], row[1]});
  EXPECT_EQ(by_text["note 0"], Rows({{"in-time", "0"}}));
  Rows note_1 = by_text["note 1"];
  std::sort(note_1.begin(), note_1.end());
  EXPECT_EQ(note_1, Rows({{"an-hour-later", "0"}, {"local_" + tracking_of["note 1"], "1"}}));
  bool queued = false;
  for (const auto& row : QueueRows()) queued = queued || row[0] == "local_" + tracking_of["note 1"];
  EXPECT_TRUE(queued) << "the unsent copy is no longer queued";
}

// A run killed right after a send's callback said delivered: the next start finds that send
// delivered, neither failed nor queued.
TEST_F(SendsOfAnEarlierRunTest, ASendToldDeliveredIsNotFailedAtTheNextStart) {
  std::string tracking_id;
  {
    ChildProcess run(kDeliveredRun,
                     {{kCacheSetting, cache_.path().string()},
                      {kXmppPortSetting, std::to_string(xmpp_peer_->port())},
                      {kCaSetting, xmpp_peer_->ca_file()}},
                     cache_.File("delivered_run.log"));
    ASSERT_TRUE(run.started());
    std::string line;
    ASSERT_TRUE(run.ReadLine(&line)) << run.Log();
    ASSERT_EQ(line.rfind("delivered ", 0), 0u) << line << run.Log();
    tracking_id = line.substr(std::string("delivered ").size());
    const std::optional<int> status = run.Kill();
    ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  }
  ASSERT_NO_FATAL_FAILURE(ombreltest::InstallOfflineSession(cache_.path().string(), "pw1"));
  const Rows rows = ConversationRows();
  std::printf("told delivered, then killed: %zu queued, %zu rows\n", QueueRows().size(),
              rows.size());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0][0], "local_" + tracking_id);
  EXPECT_EQ(rows[0][1], "0");
  EXPECT_EQ(rows[0][2], "delivered note");
  EXPECT_TRUE(QueueRows().empty());
}

// The earlier run, in its own process: a session whose link never comes up sends five messages,
// says so, and waits to be killed.
TEST(SendsOfAnEarlierRun, DISABLED_SendWhileOfflineUntilKilled) {
  if (ChildSetting(kCacheSetting).empty()) GTEST_SKIP() << "run by SendsOfAnEarlierRunTest";
  ParentLink parent;
  ASSERT_NO_FATAL_FAILURE(ombreltest::InstallOfflineSession(ChildSetting(kCacheSetting)));
  // Nothing answers, nor fails, before the end.
  XmppClient::Shared()->set_connect_timeout(3600);
  XmppClient::Shared()->set_reply_wait(3600);
  std::vector<std::pair<std::string, std::string>> sends;  // (conversation, text)
  const std::string given = ChildSetting(kSendsSetting);
  for (size_t at = 0; at < given.size();) {
    const size_t end = std::min(given.find('\n', at), given.size());
    const std::string line = given.substr(at, end - at);
    const size_t space = line.find(' ');
    sends.emplace_back(line.substr(0, space), line.substr(space + 1));
    at = end + 1;
  }
  for (int i = 0; given.empty() && i < kSends; ++i) {
    sends.emplace_back(kConversation, "note " + std::to_string(i));
  }
  for (const auto& [conversation, text] : sends) {
    auto message = Message::TextMessageForIM(conversation, "u2", text);
    ChatManager::DefaultManager()->SendMessageW(*message, nullptr);
    ParentLink::Report(message->client_tracking_id() + " " + text);
  }
  ParentLink::Report("waiting");
  parent.WaitFor("end");
}

// The run killed once told: a connected session sends one message, and its callback, told
// delivered, says so and waits there to be killed.
TEST(SendsOfAnEarlierRun, DISABLED_SendUntilToldDeliveredThenKilled) {
  if (ChildSetting(kXmppPortSetting).empty()) GTEST_SKIP() << "run by SendsOfAnEarlierRunTest";
  ParentLink parent;
  ombrel::TransportOptions options = ombrel::TransportConfig::Get();
  options.ca_file = ChildSetting(kCaSetting);
  options.xmpp_connect_host = "127.0.0.1";
  options.xmpp_connect_port = std::atoi(ChildSetting(kXmppPortSetting).c_str());
  ombrel::TransportConfig::Set(options);
  ASSERT_NO_FATAL_FAILURE(ombreltest::InstallOfflineSession(ChildSetting(kCacheSetting), "pw1"));
  ASSERT_TRUE(ombrel::IMManager::DefaultManager()->SaveImToCache(
      ombrel::IM(kConversation, "u1", "u2", "u1", 0, false), 0));
  ombreltest::Calls<bool> connected;
  XmppClient::Shared()->Connect(
      [&connected](bool ok, XmppClient::AuthResult) { connected.Add(ok); });
  ASSERT_TRUE(connected.WaitFor(1));
  ASSERT_TRUE(connected.at(0));
  auto message = Message::TextMessageForIM(kConversation, "u2", "delivered note");
  ChatManager::DefaultManager()->SendMessageW(
      *message, [&parent](bool ok, std::unique_ptr<Message> echo) {
        if (!ok || !echo) return;
        ParentLink::Report("delivered " + echo->client_tracking_id());
        parent.WaitFor("end");
      });
  parent.WaitFor("end");
}

}  // namespace
