// The chat manager's network side against the real peers: sending through Prosody (with
// the project's echo module, directly or through the fault proxy), history, unread counts
// and voice files through the fake Web API service over HTTPS, a real cache file behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/model/channel.h"
#include "core/model/im.h"
#include "core/model/message.h"
#include "core/net/http_client.h"
#include "core/session/channel_manager.h"
#include "core/session/chat_manager.h"
#include "core/session/director.h"
#include "core/session/handlers.h"
#include "core/session/im_manager.h"
#include "core/session/xmpp_client.h"
#include "core/util/constants.h"
#include "core/util/log.h"
#include "core/util/memory_cache.h"
#include "core/util/unique_id.h"
#include "tests/session/settles.h"
#include "tests/support/bare_xmpp_client.h"
#include "tests/support/calls.h"
#include "tests/support/chat_cache.h"
#include "tests/support/default_session.h"
#include "tests/support/fault_proxy.h"
#include "tests/support/files.h"
#include "tests/support/now.h"
#include "tests/support/peer_test.h"
#include "tests/support/raw_db.h"
#include "tests/support/sql_probe.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xmpp_peer.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ombrel::ChatManager;
using ombrel::Director;
using ombrel::Message;
using ombrel::XmppClient;
using ombreltest::BareXmppClient;
using ombreltest::Calls;
using ombreltest::FaultProxy;
using ombreltest::KnowChannel;
using ombreltest::kWaitLimit;
using ombreltest::ReadFile;
using ombreltest::Result;
using ombreltest::WriteFile;
using ombreltest::XmppPeer;
using std::chrono::seconds;
using Messages = std::vector<std::unique_ptr<Message>>;

struct Sent {
  bool ok;
  std::shared_ptr<Message> echo;
};
struct Page {
  bool ok;
  std::string error;
  std::vector<std::string> ids;
  std::string latest_id;
  bool more;
};
struct Fetched {
  bool ok;
  std::string path;
  std::string error;
};

ChatManager::SendCallback Into(Calls<Sent>* calls) {
  return [calls](bool ok, std::unique_ptr<Message> echo) {
    calls->Add({ok, std::shared_ptr<Message>(std::move(echo))});
  };
}
ChatManager::ResultCallback Into(Calls<Result>* calls) {
  return [calls](bool ok, const std::string& error) { calls->Add({ok, error}); };
}
ChatManager::SyncCallback Into(Calls<Page>* calls) {
  return [calls](bool ok, const std::string& error, ChatManager::MessageList messages,
                 const std::string& latest_id, bool more) {
    std::vector<std::string> ids;
    for (const auto& m : messages) ids.push_back(m->message_id());
    calls->Add({ok, error, ids, latest_id, more});
  };
}
ChatManager::DownloadCallback Into(Calls<Fetched>* calls) {
  return [calls](bool ok, const std::string& path, const std::string& error) {
    calls->Add({ok, path, error});
  };
}

// Message and unread handlers, recording what reaches them.
class Recorder : public ombrel::MessageHandler,
                 public ombrel::NumUnreadHandler,
                 public ombreltest::Records<Recorder> {
 public:
  void HandleMessage(const Message& m) override { Add(&messages_, m.content()); }
  void HandleMessageFailure(const std::string& id) override { Add(&failures_, id); }
  void HandleNumUnread(const std::string& id, ombrel::_NumUnread counts) override {
    Add(&unread_, std::make_pair(id, counts));
  }

  std::vector<std::string> messages_;
  std::vector<std::string> failures_;
  std::vector<std::pair<std::string, ombrel::_NumUnread>> unread_;

 private:
  template <class V, class T>
  void Add(V* list, T value) {
    Record([&] { list->push_back(std::move(value)); });
  }
};

json MessageJson(const std::string& id, const std::string& ref_id, int ref_type, int64_t created_at,
                 const std::string& content) {
  return {{"_id", id},
          {"created_at", created_at},
          {"type", 1},
          {"from", {{"uid", "u2"}, {"type", 1}}},
          {"to", {{"id", ref_id}, {"type", ref_type}}},
          {"body", {{"content", content}, {"markdown", 0}}}};
}

json VoiceJson(const std::string& id, const std::string& ref_id, int64_t created_at,
               const std::string& entity_id) {
  json m = MessageJson(id, ref_id, 1, created_at, "");
  m["type"] = 33;
  m["body"]["attachment"] = {{"_id", entity_id}, {"addition", {{"duration", 3}}}};
  return m;
}

// A message of the conversation as the cache keeps it.
Message CachedChannelMessage(const std::string& channel_id, const std::string& id,
                             int64_t timestamp, const std::string& content,
                             Message::State state = Message::kStateNormal) {
  Message m = ombreltest::ChannelTextMessage(channel_id, id, timestamp, content);
  m.set_state(state);
  return m;
}

Message VoiceMessage(const std::string& entity_json) {
  Message m = CachedChannelMessage("c1", "v", 1, "");
  m.set_content_type(Message::kContentTypeVoice);
  m.set_entity_json(entity_json);
  return m;
}

// A real session of u1 (device dev1) on both peers: its cache in a fresh folder, its XMPP
// client pointed at Prosody, its REST calls at the fake service.
class ChatNetworkTest : public ombreltest::PeerTest {
 protected:
  static void SetUpTestSuite() {
    PeerTest::SetUpTestSuite();
    xmpp_peer_ = new XmppPeer({{"u1", "pw1"}, {"u2", "pw2"}});
    xmpp_peer_->SetChannelMembers("c-late", {"u1", "u2"});
    xmpp_peer_->SetChannelMembers("c-order", {"u1", "u2"});
  }
  static void TearDownTestSuite() {
    delete xmpp_peer_;
    xmpp_peer_ = nullptr;
    PeerTest::TearDownTestSuite();
  }

  void SetUp() override {
    ombreltest::WebApiPeer::Session s = OpenTeamSession();
    ASSERT_NO_FATAL_FAILURE(ombreltest::InstallDefaultSession(
        ombrel::Token("u1", s.token, "pw1", s.secret), (dir_.path() / "cache").string(), "dev1",
        (dir_.path() / "voice").string()));
    chat_ = ChatManager::DefaultManager();
    ASSERT_NE(chat_, nullptr);
    xmpp_peer_->PointCoreAt(xmpp_peer_->port());
    xmpp_ = XmppClient::Shared();
    ASSERT_NE(xmpp_, nullptr);
    xmpp_->set_connect_timeout(30);
    chat_->AddMessageHandler(&recorder_);
    chat_->AddNumUnreadHandler(&recorder_);
  }

  void TearDown() override {
    // The client's thread is joined before the handlers and the session go.
    xmpp_.reset();
    XmppClient::ResetShared(nullptr);
    EXPECT_TRUE(ombrel::HttpClient::WaitUntilIdle(kWaitLimit));
    Director::ResetDefaultDirector(nullptr);
  }

  bool Connect() {
    Calls<bool> connected;
    xmpp_->Connect([&connected](bool ok, XmppClient::AuthResult) { connected.Add(ok); });
    return connected.WaitFor(1) && connected.at(0);
  }

  // Connects through proxy, in front of the server, with no reconnection check while a test
  // holds the link.
  bool ConnectThrough(const FaultProxy& proxy) {
    xmpp_peer_->PointCoreAt(proxy.port());
    xmpp_->set_reply_wait(600);
    return Connect();
  }

  // Stops the XMPP client: no callback of it can come after this.
  void StopXmpp() { xmpp_->Shutdown(); }

  std::unique_ptr<BareXmppClient> Bare(const std::string& uid, const std::string& password) {
    return xmpp_peer_->ConnectedClient(uid, password);
  }

  Messages All(const std::string& channel_id) const {
    return ombreltest::AllCachedMessages(*chat_, channel_id);
  }
  Messages Queue() const {
    return chat_->FetchLocalMessagesNotDeliveredFromCache(ChatManager::kAllLocalMessages);
  }
  void ExpectLargeDirectMessagesAllFetched(const std::string& prefix, int64_t first, int64_t step);
  std::string DatabasePath() const { return (dir_.path() / "cache/t1/u1/Ombrel.db").string(); }
  std::string VoiceFolder() const { return (dir_.path() / "voice/t1/u1/Voice").string(); }

  static XmppPeer* xmpp_peer_;
  ombreltest::TempDir dir_;
  ChatManager* chat_ = nullptr;
  std::shared_ptr<XmppClient> xmpp_;
  Recorder recorder_;
};

XmppPeer* ChatNetworkTest::xmpp_peer_ = nullptr;

std::vector<std::string> Ids(const Messages& messages) {
  std::vector<std::string> ids;
  for (const auto& m : messages) ids.push_back(m->message_id());
  return ids;
}

std::vector<std::string> Contents(const Messages& messages) {
  std::vector<std::string> texts;
  for (const auto& m : messages) texts.push_back(m->content());
  return texts;
}

// ---- Sending

TEST_F(ChatNetworkTest, ASentMessageWaitsLocallyUntilItsEchoReplacesIt) {
  auto u2 = Bare("u2", "pw2");
  FaultProxy proxy(xmpp_peer_->port());
  ASSERT_TRUE(ConnectThrough(proxy));

  // Held in the link: the local copy is all there is.
  proxy.SetSilent(true);
  std::unique_ptr<Message> message = Message::TextMessageForIM("im-send", "u2", "hello there");
  const std::string tracking_id = message->client_tracking_id();
  const std::string local_id = "local_" + tracking_id;
  Calls<Sent> sent;
  chat_->SendMessageW(*message, Into(&sent));
  for (const Messages& rows : {All("im-send"), Queue()}) {
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]->message_id(), local_id);
    EXPECT_EQ(rows[0]->state(), Message::kStateSending);
    EXPECT_EQ(rows[0]->content(), "hello there");
    EXPECT_EQ(rows[0]->preview(), "hello there");
  }

  proxy.SetSilent(false);
  ASSERT_TRUE(sent.WaitFor(1));
  ASSERT_TRUE(sent.at(0).ok);
  ASSERT_NE(sent.at(0).echo, nullptr);
  const std::string server_id = sent.at(0).echo->message_id();
  EXPECT_FALSE(server_id.empty());
  EXPECT_NE(server_id, local_id);
  EXPECT_EQ(sent.at(0).echo->client_tracking_id(), tracking_id);
  EXPECT_NE(u2->WaitFor(ombreltest::StanzaWith("message", "client_message_id", tracking_id)),
            nullptr);

  // The echo takes the copy's place right after the callback.
  EXPECT_TRUE(ombreltest::Settles(
      [&] { return Ids(All("im-send")) == std::vector<std::string>{server_id}; }));
  Messages rows = All("im-send");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]->message_id(), server_id);
  EXPECT_EQ(rows[0]->state(), Message::kStateNormal);
  EXPECT_EQ(rows[0]->content(), "hello there");
  EXPECT_TRUE(Queue().empty());

  // The send's window became the mark of its delivered copy (no failed send's to take). Once no
  // send's window can reach its time, the next page stored takes it away.
  const std::string windows = "select messageId, failedAt from SendWindows";
  EXPECT_EQ(ombreltest::QueryRows(DatabasePath(), windows), ombreltest::Rows({{server_id, "-1"}}));
  ombreltest::QueryRows(DatabasePath(), "update SendWindows set sentAt=sentAt-60", true);
  Message later;
  ASSERT_TRUE(later.InitWithJsonOrDie(
      MessageJson("later", "im-send", Message::kChannelTypeIM, ombreltest::Now(), "later").dump()));
  Messages page;
  page.push_back(later.Clone());
  ASSERT_TRUE(chat_->SaveMessagesToCache(page, 0));
  EXPECT_TRUE(ombreltest::QueryRows(DatabasePath(), windows).empty());

  StopXmpp();
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent.all_on_other_threads());
  recorder_.Read([](Recorder& r) {
    EXPECT_TRUE(r.failures_.empty());
    EXPECT_TRUE(r.messages_.empty()) << "the echo reached the handlers";
    return 0;
  });
}

TEST_F(ChatNetworkTest, AnUnechoedSendFailsOnceStaysQueuedAndALateEchoSettlesIt) {
  FaultProxy proxy(xmpp_peer_->port());
  ASSERT_TRUE(ConnectThrough(proxy));
  xmpp_->set_connect_timeout(2);

  proxy.SetSilent(true);
  std::unique_ptr<Message> message = Message::TextMessageForChannel("c-late", "anyone there?");
  const std::string tracking_id = message->client_tracking_id();
  const std::string local_id = "local_" + tracking_id;
  Calls<Sent> sent;
  chat_->SendMessageW(*message, Into(&sent));
  ASSERT_TRUE(sent.WaitFor(1));
  EXPECT_FALSE(sent.at(0).ok);
  EXPECT_EQ(sent.at(0).echo, nullptr);
  ASSERT_TRUE(recorder_.WaitUntil([](Recorder& r) { return !r.failures_.empty(); }));

  Messages rows = All("c-late");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]->message_id(), local_id);
  EXPECT_EQ(rows[0]->state(), Message::kStateLocal);
  Messages queued = Queue();
  ASSERT_EQ(Ids(queued), std::vector<std::string>{local_id});

  // The held bytes flow again: the server routes the message after all, and its echo comes
  // after the failure. The failed copy makes way for the delivered one.
  proxy.SetSilent(false);
  ASSERT_TRUE(sent.WaitFor(2));
  EXPECT_TRUE(sent.at(1).ok);
  ASSERT_NE(sent.at(1).echo, nullptr);
  EXPECT_EQ(sent.at(1).echo->client_tracking_id(), tracking_id);
  const std::string server_id = sent.at(1).echo->message_id();
  EXPECT_TRUE(ombreltest::Settles(
      [&] { return Ids(All("c-late")) == std::vector<std::string>{server_id}; }));
  rows = All("c-late");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]->message_id(), sent.at(1).echo->message_id());
  EXPECT_EQ(rows[0]->state(), Message::kStateNormal);
  EXPECT_TRUE(Queue().empty());

  StopXmpp();
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent.all_on_other_threads());
  recorder_.Read([&](Recorder& r) {
    EXPECT_EQ(r.failures_, std::vector<std::string>{tracking_id});
    return 0;
  });
}

// Echoes lost with the link after the server routed the sends, which then fail on time-out:
// the sync of each conversation brings the service's copy, which takes its failed copy's place,
// so the message is there once and nothing is queued to be sent again. The service's copy of
// the same text sent just before and delivered is that send's, not the failed one's; a send
// that never reached the service keeps its failed copy.
TEST_F(ChatNetworkTest, ASendWhoseEchoWasLostIsThereOnceAfterTheSync) {
  const std::string routed = xmpp_peer_->routed_messages_file();
  peer_->LinkChatServer(routed);
  FaultProxy proxy(xmpp_peer_->port());
  ASSERT_TRUE(ConnectThrough(proxy));
  Calls<Sent> delivered;
  Calls<Sent> failed;
  auto send = [&](const std::string& im, const std::string& text, Calls<Sent>* sent) {
    std::unique_ptr<Message> message = Message::TextMessageForIM(im, "u2", text);
    chat_->SendMessageW(*message, Into(sent));
    return message->client_tracking_id();
  };
  auto was_routed = [&](const std::string& tracking_id) {
    return ombreltest::Settles([&] {
      return ReadFile(routed).find("client_message_id='" + tracking_id + "'") != std::string::npos;
    });
  };

  send("im-twice", "same words", &delivered);
  send("im-never", "same words", &delivered);
  ASSERT_TRUE(delivered.WaitFor(2));
  ASSERT_TRUE(delivered.at(0).ok && delivered.at(1).ok);
  // The server routes these; their echoes wait in the link until the sends fail.
  xmpp_->set_connect_timeout(2);
  proxy.SetHoldFromServer(true);
  ASSERT_TRUE(was_routed(send("im-lost", "did this arrive?", &failed)));
  ASSERT_TRUE(was_routed(send("im-twice", "same words", &failed)));
  // This one never reaches the server.
  proxy.SetSilent(true);
  send("im-never", "same words", &failed);
  ASSERT_TRUE(failed.WaitFor(3));
  for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(failed.at(i).ok);
  // The link goes down with the echoes in it.
  proxy.Drop();
  StopXmpp();

  // (state, text) of each row of the conversation, after the sync of its history.
  auto synced = [&](const std::string& im) {
    Calls<Page> page;
    chat_->SyncMessagesWithServer(im, Message::kChannelTypeIM, "", 20, Into(&page));
    EXPECT_TRUE(page.WaitFor(1));
    EXPECT_TRUE(page.size() == 1 && page.at(0).ok);
    std::multiset<std::pair<int, std::string>> rows;
    for (const auto& m : All(im)) rows.insert({m->state(), m->content()});
    return rows;
  };
  using Rows = std::multiset<std::pair<int, std::string>>;
  EXPECT_EQ(synced("im-lost"), (Rows{{Message::kStateNormal, "did this arrive?"}}));
  EXPECT_EQ(synced("im-twice"),
            (Rows{{Message::kStateNormal, "same words"}, {Message::kStateNormal, "same words"}}));
  EXPECT_EQ(synced("im-never"),
            (Rows{{Message::kStateNormal, "same words"}, {Message::kStateLocal, "same words"}}));
  const Messages queued = Queue();
  ASSERT_EQ(queued.size(), 1u) << "a send the service holds is queued to be sent again";
  EXPECT_EQ(queued[0]->ChannelID(), "im-never");
}

// Which failed copy makes way for which message of the service's: the user's own, of the same
// conversation and text, from within the send's window, paired one to one in time order. A copy
// left without a message stays; where a message could be no copy's, or a send of that text still
// waits, the copies stay.
TEST_F(ChatNetworkTest, FailedCopiesMakeWayOnlyForTheServiceCopiesTheyPairWith) {
  enum When { kWithin, kBeforeTheSend, kAfterTheFailure };
  struct Copy {
    std::string text;
    When when = kWithin;
    std::string uid = "u1";
    bool elsewhere = false;  // in another conversation
    bool cached = false;     // in the cache already (from another device), not in the page
  };
  struct Case {
    const char* name;
    std::vector<std::string> failed;   // texts of sends that fail
    std::vector<std::string> waiting;  // texts of sends still waiting for their echo
    std::vector<Copy> service;
    size_t failed_left;
  };
  const std::vector<Case> cases = {
      {"its copy within the window", {"a"}, {}, {{"a"}}, 0},
      {"its copy before the send", {"a"}, {}, {{"a", kBeforeTheSend}}, 1},
      {"its copy after the failure", {"a"}, {}, {{"a", kAfterTheFailure}}, 1},
      {"no copy", {"a"}, {}, {}, 1},
      {"another text", {"a"}, {}, {{"b"}}, 1},
      {"another member's copy", {"a"}, {}, {{"a", kWithin, "u2"}}, 1},
      {"a copy in another conversation", {"a"}, {}, {{"a", kWithin, "u1", true}}, 1},
      {"two failed of its text", {"a", "a"}, {}, {{"a"}}, 1},
      {"two copies of its text", {"a"}, {}, {{"a"}, {"a"}}, 1},
      {"two failed and two copies of their text", {"a", "a"}, {}, {{"a"}, {"a"}}, 0},
      {"three failed and two copies of their text", {"a", "a", "a"}, {}, {{"a"}, {"a"}}, 1},
      {"two failed and three copies of their text", {"a", "a"}, {}, {{"a"}, {"a"}, {"a"}}, 2},
      {"two failed, a copy of their text and a member's",
       {"a", "a"},
       {},
       {{"a"}, {"a", kWithin, "u2"}},
       1},
      {"two failed, a copy of their text and one in another conversation",
       {"a", "a"},
       {},
       {{"a"}, {"a", kWithin, "u1", true}},
       1},
      {"two failed and two copies of their text, one in the cache",
       {"a", "a"},
       {},
       {{"a"}, {"a", kWithin, "u1", false, true}},
       0},
      {"two failed and two copies of their text, one out of their windows",
       {"a", "a"},
       {},
       {{"a"}, {"a", kAfterTheFailure}},
       1},
      {"two failed and two copies of their text, a send of it waiting",
       {"a", "a"},
       {"a"},
       {{"a"}, {"a"}},
       2},
      {"another copy of its text in the cache",
       {"a"},
       {},
       {{"a"}, {"a", kWithin, "u1", false, true}},
       1},
      {"a send of its text still waiting", {"a"}, {"a"}, {{"a"}}, 1},
      {"two failed of two texts, a copy of each", {"a", "b"}, {}, {{"a"}, {"b"}}, 0},
  };
  auto conversation = [](size_t i) { return "im-case" + std::to_string(i); };

  // Not connected: the sends wait, and fail after the connect time-out they were sent with.
  xmpp_->set_connect_timeout(1);
  const int64_t first_sent = ombreltest::Now();
  Calls<Sent> failed;
  size_t sends = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    for (const std::string& text : cases[i].failed) {
      chat_->SendMessageW(*Message::TextMessageForIM(conversation(i), "u2", text), Into(&failed));
      ++sends;
    }
  }
  ASSERT_TRUE(failed.WaitFor(sends));
  const int64_t last_failed = ombreltest::Now();
  xmpp_->set_connect_timeout(600);
  for (size_t i = 0; i < cases.size(); ++i) {
    for (const std::string& text : cases[i].waiting) {
      chat_->SendMessageW(*Message::TextMessageForIM(conversation(i), "u2", text), nullptr);
    }
  }
  // Every window lies within [first_sent, last_failed]: times beyond it by the margin are
  // outside every window, and last_failed (and the second after it) within each.
  const int64_t margin = ChatManager::kSendWindowMarginSeconds;
  ASSERT_LT(last_failed - first_sent, margin) << "the sends took too long to fail";

  json history = json::array();
  for (size_t i = 0; i < cases.size(); ++i) {
    // Every page has something of the conversation's.
    history.push_back(MessageJson("u2-" + std::to_string(i), conversation(i),
                                  Message::kChannelTypeIM, first_sent - 100, "hello"));
    for (size_t n = 0; n < cases[i].service.size(); ++n) {
      const Copy& copy = cases[i].service[n];
      // One in the cache already is newer than the page, which would take it out otherwise.
      const int64_t at = copy.when == kWithin          ? last_failed + (copy.cached ? 1 : 0)
                         : copy.when == kBeforeTheSend ? first_sent - margin - 5
                                                       : last_failed + margin + 5;
      const std::string im = conversation(i) + (copy.elsewhere ? "-elsewhere" : "");
      json m = MessageJson("s" + std::to_string(i) + "-" + std::to_string(n), im,
                           Message::kChannelTypeIM, at, copy.text);
      m["from"]["uid"] = copy.uid;
      if (!copy.cached) {
        history.push_back(m);
        continue;
      }
      Message cached;
      ASSERT_TRUE(cached.InitWithJsonOrDie(m.dump()));
      ASSERT_TRUE(chat_->SaveMessageToCache(cached, 0));
    }
  }
  peer_->SetState({{"messages", history}});

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    for (const std::string& im : {conversation(i) + "-elsewhere", conversation(i)}) {
      Calls<Page> page;
      chat_->SyncMessagesWithServer(im, Message::kChannelTypeIM, "", 20, Into(&page));
      ASSERT_TRUE(page.WaitFor(1));
      EXPECT_TRUE(page.at(0).ok);
    }
    size_t failed_left = 0;
    size_t own = 0;
    for (const auto& m : All(conversation(i))) {
      failed_left += m->state() == Message::kStateLocal ? 1 : 0;
      own += m->state() == Message::kStateNormal && m->uid() == "u1" ? 1 : 0;
    }
    size_t service_here = 0;
    for (const Copy& copy : c.service) service_here += !copy.elsewhere && copy.uid == "u1" ? 1 : 0;
    EXPECT_EQ(failed_left, c.failed_left);
    EXPECT_EQ(own, service_here) << "a message of the service's went";
    size_t queued = 0;
    for (const auto& m : Queue()) queued += m->ChannelID() == conversation(i) ? 1 : 0;
    EXPECT_EQ(queued, c.failed_left + c.waiting.size());
  }
}

TEST_F(ChatNetworkTest, SendsWithinOneSecondKeepRowsOfTheirOwn) {
  // Not connected: every send waits with its local copy.
  std::vector<std::unique_ptr<Message>> messages;
  for (int i = 0; i < 3; ++i) {
    messages.push_back(Message::TextMessageForIM("im-burst", "u2", "burst " + std::to_string(i)));
    messages.back()->set_timestamp(1765540000);
  }
  // Built by hand, without a tracking id of this process: each send gets a new one.
  for (int i = 0; i < 2; ++i) {
    auto bare = std::make_unique<Message>();
    bare->set_channel_type(Message::kChannelTypeIM);
    bare->set_session_id("im-burst");
    bare->set_to_id("u2");
    bare->set_content("by hand " + std::to_string(i));
    bare->set_timestamp(1765540000);
    messages.push_back(std::move(bare));
  }
  Calls<Sent> sent;
  for (const auto& m : messages) chat_->SendMessageW(*m, Into(&sent));

  Messages rows = All("im-burst");
  ASSERT_EQ(rows.size(), messages.size());
  std::set<std::string> ids;
  for (const auto& row : rows) {
    ids.insert(row->message_id());
    EXPECT_EQ(row->message_id().rfind("local_", 0), 0u) << row->message_id();
    EXPECT_EQ(row->state(), Message::kStateSending);
  }
  EXPECT_EQ(ids.size(), messages.size());
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(ids.count("local_" + messages[i]->client_tracking_id()))
        << "the local id follows the tracking id";
  }
  EXPECT_EQ(Queue().size(), messages.size());

  // A message with no conversation cannot go anywhere: refused at once, nothing stored.
  Message nowhere;
  nowhere.set_content("lost");
  Calls<Sent> refused;
  chat_->SendMessageW(nowhere, Into(&refused));
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_FALSE(refused.at(0).ok);
  EXPECT_EQ(Queue().size(), messages.size());

  // Stopping the client ends every send still waiting: failed, once each.
  StopXmpp();
  ASSERT_EQ(sent.size(), messages.size());
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_FALSE(sent.at(i).ok);
}

TEST_F(ChatNetworkTest, ASendWithoutAnXmppClientFailsAtOnceAndStaysQueued) {
  XmppClient::ResetShared(nullptr);
  std::unique_ptr<Message> message = Message::TextMessageForIM("im-none", "u2", "offline");
  Calls<Sent> sent;
  chat_->SendMessageW(*message, Into(&sent));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent.at(0).ok);
  Messages rows = All("im-none");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]->state(), Message::kStateLocal);
  EXPECT_EQ(Queue().size(), 1u);
}

TEST_F(ChatNetworkTest, AnAnswerAfterTheSessionEndedReachesTheCallerAndLeavesTheCacheAlone) {
  FaultProxy proxy(xmpp_peer_->port());
  ASSERT_TRUE(ConnectThrough(proxy));
  xmpp_->set_connect_timeout(2);
  proxy.SetSilent(true);
  Calls<Sent> sent;
  chat_->SendMessageW(*Message::TextMessageForIM("im-gone", "u2", "too late"), Into(&sent));
  // The session (and its cache) goes while the XMPP client still waits for the echo.
  Director::ResetDefaultDirector(nullptr);
  chat_ = nullptr;
  ASSERT_TRUE(sent.WaitFor(1));
  EXPECT_FALSE(sent.at(0).ok);
  StopXmpp();
  EXPECT_EQ(sent.size(), 1u);
}

// ---- History

TEST_F(ChatNetworkTest, AHistoryPageReplacesTheCachedMessagesOfItsRange) {
  json page = json::array();
  for (int i = 1; i <= 5; ++i) {
    page.push_back(
        MessageJson("m" + std::to_string(i), "c1", 1, 1000 + i, "text " + std::to_string(i)));
  }
  peer_->AddMessages(page);
  // Before the page: one message outside it on each side, one the server no longer has,
  // an outdated copy of one of the page, and a failed send, which only this machine knows.
  for (const Message& m :
       {CachedChannelMessage("c1", "early", 1000, "early"),
        CachedChannelMessage("c1", "gone", 1002, "deleted on the server"),
        CachedChannelMessage("c1", "m2", 1002, "outdated"),
        CachedChannelMessage("c1", "local_9", 1003, "failed send", Message::kStateLocal),
        CachedChannelMessage("c1", "late", 1006, "late")}) {
    ASSERT_TRUE(chat_->SaveMessageToCache(m, 0));
  }

  Calls<Page> synced;
  chat_->SyncMessagesWithServer("c1", Message::kChannelTypeChannel, "", 20, Into(&synced));
  ASSERT_TRUE(synced.WaitFor(1));
  const Page result = synced.at(0);
  EXPECT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(result.ids, (std::vector<std::string>{"m1", "m2", "m3", "m4", "m5"}));
  EXPECT_EQ(result.latest_id, "m1");
  EXPECT_FALSE(result.more);

  Messages rows = All("c1");
  std::vector<std::string> ids = Ids(rows);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids,
            (std::vector<std::string>{"early", "late", "local_9", "m1", "m2", "m3", "m4", "m5"}));
  for (const auto& m : rows) {
    if (m->message_id() == "m2") {
      EXPECT_EQ(m->content(), "text 2");
    }
  }
  EXPECT_TRUE(ombrel::HttpClient::WaitUntilIdle(kWaitLimit));
  EXPECT_EQ(synced.size(), 1u);
  EXPECT_TRUE(synced.all_on_other_threads());
}

// A time no calendar shows (before 1970, past year 9999, the ends of the 64-bit range) would
// hold its message first or last in the conversation for good: such messages are refused.
TEST_F(ChatNetworkTest, MessagesWhoseTimeIsOutOfRangeAreNotStored) {
  peer_->AddMessages(
      json::array({MessageJson("ok-1", "c1", 1, 1001, "in range"),
                   MessageJson("negative", "c1", 1, -5, "negative"),
                   MessageJson("min", "c1", 1, std::numeric_limits<int64_t>::min(), "min"),
                   MessageJson("max", "c1", 1, std::numeric_limits<int64_t>::max(), "max"),
                   MessageJson("year-10000", "c1", 1, Message::kLatestTime + 1, "year 10000"),
                   MessageJson("ok-2", "c1", 1, Message::kLatestTime, "last second of 9999")}));
  Calls<Page> synced;
  chat_->SyncMessagesWithServer("c1", Message::kChannelTypeChannel, "", 20, Into(&synced));
  ASSERT_TRUE(synced.WaitFor(1));
  ASSERT_TRUE(synced.at(0).ok) << synced.at(0).error;
  EXPECT_EQ(synced.at(0).ids, (std::vector<std::string>{"ok-1", "ok-2"}));
  EXPECT_EQ(Ids(All("c1")), (std::vector<std::string>{"ok-1", "ok-2"}));
}

// Bob answers within the second of the question: the messages of one second keep the order in
// which the link and then the service gave them, as they come, after reloads, after a restart
// and page by page, into an empty cache and into one that has them.
TEST_F(ChatNetworkTest, MessagesOfOneSecondKeepTheirOrderLiveReloadedRestartedAndPaged) {
  KnowChannel("c-order");
  ASSERT_TRUE(Connect());
  auto u2 = Bare("u2", "pw2");
  std::vector<std::string> texts;
  for (int i = 1; i <= 10; ++i) {
    texts.push_back((i % 2 ? "question " : "answer ") + std::to_string(i));
    u2->SendRaw(Message::XmppTextMessage(Message::kChannelTypeChannel, "c-order", "", texts.back(),
                                         std::to_string(ombrel::UniqueTimestamp())));
  }
  ASSERT_TRUE(ombreltest::Settles([&] { return All("c-order").size() == texts.size(); }));
  const Messages live = All("c-order");
  EXPECT_EQ(Contents(live), texts);

  // The service has them too, all stamped with the first one's second.
  const int64_t second = live.front()->timestamp();
  json history = json::array();
  for (const auto& m : live) {
    history.push_back(MessageJson(m->message_id(), "c-order", 1, second, m->content()));
  }
  peer_->AddMessages(history);
  Calls<Result> recent;
  chat_->SyncRecentMessagesWithServer(20, Into(&recent));
  ASSERT_TRUE(recent.WaitFor(1));
  ASSERT_TRUE(recent.at(0).ok) << recent.at(0).error;
  EXPECT_EQ(Contents(All("c-order")), texts) << "after the recent messages";
  Calls<Page> newest;
  chat_->SyncMessagesWithServer("c-order", Message::kChannelTypeChannel, "", 20, Into(&newest));
  ASSERT_TRUE(newest.WaitFor(1));
  ASSERT_TRUE(newest.at(0).ok) << newest.at(0).error;
  EXPECT_EQ(Contents(All("c-order")), texts) << "after the newest page";
  const Messages one_second = All("c-order");
  EXPECT_TRUE(std::all_of(one_second.begin(), one_second.end(),
                          [&](const auto& m) { return m->timestamp() == second; }));
  EXPECT_EQ(chat_->FetchLastMessageFromCache("c-order")->content(), texts.back());
  // A page of the newest messages, oldest first, as the view asks for them.
  int64_t newest_time = 0;
  bool more = false;
  EXPECT_EQ(Contents(chat_->FetchMessagesFromCache("c-order", second, second, 4, &newest_time,
                                                   &more, false)),
            std::vector<std::string>(texts.end() - 4, texts.end()));
  EXPECT_TRUE(more);

  // A restart reads the same file.
  xmpp_->Shutdown();
  xmpp_.reset();
  XmppClient::ResetShared(nullptr);
  ASSERT_TRUE(ombrel::HttpClient::WaitUntilIdle(kWaitLimit));
  Director::ResetDefaultDirector(nullptr);
  const ombreltest::WebApiPeer::Session s = peer_->OpenSession("u1", "t1");
  ASSERT_NO_FATAL_FAILURE(ombreltest::InstallDefaultSession(
      ombrel::Token("u1", s.token, "pw1", s.secret), (dir_.path() / "cache").string(), "dev1",
      (dir_.path() / "voice").string()));
  chat_ = ChatManager::DefaultManager();
  xmpp_ = XmppClient::Shared();
  EXPECT_EQ(Contents(All("c-order")), texts) << "after a restart";

  // Pages of four, newest first, each fetched before the oldest message of the one before:
  // the seconds they share with the pages already stored are merged in order.
  for (const bool emptied : {false, true}) {
    SCOPED_TRACE(emptied ? "into an empty cache" : "into a cache that has them");
    if (emptied) {
      ASSERT_TRUE(chat_->DeleteMessagesFromCache("c-order", 0, second));
    }
    std::string before;
    size_t fetched = 0;
    for (bool more_pages = true; more_pages;) {
      Calls<Page> page;
      chat_->SyncMessagesWithServer("c-order", Message::kChannelTypeChannel, before, 4,
                                    Into(&page));
      ASSERT_TRUE(page.WaitFor(1));
      ASSERT_TRUE(page.at(0).ok) << page.at(0).error;
      fetched += page.at(0).ids.size();
      before = page.at(0).latest_id;
      more_pages = page.at(0).more;
      EXPECT_EQ(Contents(All("c-order")),
                emptied ? std::vector<std::string>(texts.end() - fetched, texts.end()) : texts)
          << "after " << fetched << " fetched";
    }
    EXPECT_EQ(fetched, texts.size());
  }
}

// Paging back through one dense second: each page writes its own rows once. The rows earlier
// pages stored (newer, of the same second) stay as they are (same rowid), where they were
// written again at every page, and the second keeps the service's order.
TEST_F(ChatNetworkTest, PagesOfOneDenseSecondEachWriteOnlyTheirOwnRows) {
  constexpr int kMessages = 600;
  constexpr int kPage = 20;
  KnowChannel("c-dense");
  const int64_t second = ombreltest::Now() - 30;
  json history = json::array();
  std::vector<std::string> texts;
  for (int i = 0; i < kMessages; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "d%04d", i);
    texts.push_back(std::string("text ") + id);
    history.push_back(MessageJson(id, "c-dense", 1, second, texts.back()));
  }
  peer_->AddMessages(history);

  std::map<std::string, std::string> rowids;  // of every row stored so far
  int pages = 0, rewritten = 0;
  std::string latest;
  for (bool more = true; more;) {
    Calls<Page> page;
    chat_->SyncMessagesWithServer("c-dense", Message::kChannelTypeChannel, latest, kPage,
                                  Into(&page));
    ASSERT_TRUE(page.WaitFor(1));
    const Page answer = page.at(0);
    ASSERT_TRUE(answer.ok) << answer.error;
    ASSERT_EQ(answer.ids.size(), static_cast<size_t>(kPage));
    latest = answer.latest_id;
    more = answer.more;
    ++pages;
    const std::set<std::string> own(answer.ids.begin(), answer.ids.end());
    for (const auto& row : ombreltest::QueryRows(
             DatabasePath(), "SELECT messageId, rowid FROM \"message_c-dense\"")) {
      auto [it, added] = rowids.try_emplace(row[0], row[1]);
      if (!added && it->second != row[1]) {
        if (own.count(row[0]) == 0) ++rewritten;
        it->second = row[1];
      }
    }
  }
  std::printf("%d messages of one second in %d pages: %d rows of earlier pages written again\n",
              kMessages, pages, rewritten);
  EXPECT_EQ(pages, kMessages / kPage);
  EXPECT_EQ(rewritten, 0);
  EXPECT_EQ(Contents(All("c-dense")), texts);
}

TEST_F(ChatNetworkTest, AnEmptyPageOrAFailedRequestLeavesTheCacheAsItWas) {
  ASSERT_TRUE(chat_->SaveMessageToCache(CachedChannelMessage("c1", "kept", 1001, "kept"), 0));
  struct Case {
    const char* what;
    json rule;  // null: the service's own (empty) answer
    bool ok;
    std::string error;
  };
  const Case cases[] = {
      {"empty page", nullptr, true, ""},
      {"HTTP failure", {{"status", 502}, {"body", R"({"code":200})"}}, false, "HTTP status 502"},
      {"envelope error",
       {{"body", R"({"code":1005,"data":{"messages":[{"_id":"x"}]}})"}},
       false,
       "PERMISSION_DENIED"},
      {"dropped connection", {{"drop", "before_response"}}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.rule.is_null()) ScriptNext("GET", "/api/messages", c.rule);
    Calls<Page> synced;
    chat_->SyncMessagesWithServer("c1", Message::kChannelTypeChannel, "", 20, Into(&synced));
    ASSERT_TRUE(synced.WaitFor(1));
    EXPECT_EQ(synced.at(0).ok, c.ok);
    if (c.ok || !c.error.empty()) {
      EXPECT_EQ(synced.at(0).error, c.error);
    } else {
      EXPECT_NE(synced.at(0).error, "");
    }
    EXPECT_TRUE(synced.at(0).ids.empty());
    EXPECT_EQ(Ids(All("c1")), std::vector<std::string>{"kept"});
  }
}

// The service answered: the caller hears so and gets the page, while the cache keeps what
// it had until a later sync can store it.
// The page is handed on, but a sync whose storing failed is no success.
TEST_F(ChatNetworkTest, APageThatCannotBeStoredIsHandedOnAndReplacesNothing) {
  KnowChannel("c1");
  peer_->AddMessages(json::array(
      {MessageJson("m1", "c1", 1, 1001, "one"), MessageJson("m3", "c1", 1, 1003, "three")}));
  ASSERT_TRUE(chat_->SaveMessageToCache(CachedChannelMessage("c1", "gone", 1002, "old"), 0));
  // The disk refuses every new row of the conversation.
  ombreltest::QueryRows(DatabasePath(),
                        "CREATE TRIGGER refuse BEFORE INSERT ON message_c1 "
                        "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END",
                        true);

  Calls<Page> synced;
  chat_->SyncMessagesWithServer("c1", Message::kChannelTypeChannel, "", 20, Into(&synced));
  ASSERT_TRUE(synced.WaitFor(1));
  EXPECT_FALSE(synced.at(0).ok);
  EXPECT_NE(synced.at(0).error, "");
  EXPECT_EQ(synced.at(0).ids, (std::vector<std::string>{"m1", "m3"}));  // the page, as it came
  // The deletion went back with the failed save.
  EXPECT_EQ(Ids(All("c1")), std::vector<std::string>{"gone"});

  peer_->AddMessages(json::array({MessageJson("r1", "c1", 1, 1004, "recent")}));
  Calls<Result> recent;
  chat_->SyncRecentMessagesWithServer(20, Into(&recent));
  ASSERT_TRUE(recent.WaitFor(1));
  EXPECT_FALSE(recent.at(0).ok);
  EXPECT_NE(recent.at(0).error, "");
  EXPECT_EQ(Ids(All("c1")), std::vector<std::string>{"gone"});

  ombreltest::QueryRows(DatabasePath(), "DROP TRIGGER refuse", true);
  Calls<Page> again;
  chat_->SyncMessagesWithServer("c1", Message::kChannelTypeChannel, "", 20, Into(&again));
  ASSERT_TRUE(again.WaitFor(1));
  EXPECT_TRUE(again.at(0).ok) << again.at(0).error;
  EXPECT_EQ(Ids(All("c1")), (std::vector<std::string>{"m1", "m3", "r1"}));
}

TEST_F(ChatNetworkTest, VoiceMessagesOfAPageAreFetchedIntoTheVoiceFolder) {
  const std::string bytes = std::string("#!AMR\n") + std::string(300, '\x3c');
  peer_->AddEntity("voice-1", bytes);
  peer_->AddMessages(json::array(
      {MessageJson("t1", "c1", 1, 2001, "text"), VoiceJson("v1", "c1", 2002, "voice-1")}));
  Calls<Page> synced;
  chat_->SyncMessagesWithServer("c1", Message::kChannelTypeChannel, "", 20, Into(&synced));
  ASSERT_TRUE(synced.WaitFor(1));
  ASSERT_TRUE(synced.at(0).ok) << synced.at(0).error;
  ASSERT_TRUE(ombrel::HttpClient::WaitUntilIdle(kWaitLimit));
  EXPECT_EQ(ReadFile(VoiceFolder() + "/voice-1.amr"), bytes);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(VoiceFolder()))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"voice-1.amr"});
}

TEST_F(ChatNetworkTest, RecentMessagesAreStoredInTheirConversations) {
  const int64_t now =
      std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // The service answers with messages of a channel it does not list too: they are not kept.
  KnowChannel("c1");
  ASSERT_TRUE(ombrel::IMManager::DefaultManager()->SaveImToCache(
      ombrel::IM("im1", "u1", "u2", "u1", 0, false), 0));
  peer_->AddMessages(json::array({MessageJson("a1", "c1", 1, now - 60, "x"),
                                  MessageJson("b1", "im1", 2, now - 50, "y"),
                                  MessageJson("n1", "c-unlisted", 1, now - 45, "n"),
                                  MessageJson("a2", "c1", 1, now - 40, "z")}));
  Calls<Result> recent;
  chat_->SyncRecentMessagesWithServer(20, Into(&recent));
  ASSERT_TRUE(recent.WaitFor(1));
  EXPECT_TRUE(recent.at(0).ok) << recent.at(0).error;
  EXPECT_EQ(Ids(All("c1")), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(Ids(All("im1")), std::vector<std::string>{"b1"});
  EXPECT_FALSE(ombreltest::RawDb(DatabasePath()).TableExists("message_c-unlisted"));

  json log = peer_->Log();
  ASSERT_FALSE(log.empty());
  const std::string target = log.back()["target"];
  EXPECT_EQ(target.rfind("/api/messages/personal?size=20&from=0&to=", 0), 0u) << target;
  EXPECT_TRUE(recent.all_on_other_threads());
}

// One member's 80 direct messages of 240 KB make the recent messages more than one answer may
// carry: the sync asks for smaller spans of time, and a second whose messages still do not fit
// is fetched conversation by conversation. Every message is kept, at the start as after it.
// The messages go `step` seconds apart from `first` on; each spread is a case of its own, so
// that each has the whole time a case may take for its two syncs.
void ChatNetworkTest::ExpectLargeDirectMessagesAllFetched(const std::string& prefix, int64_t first,
                                                          int64_t step) {
  constexpr int kMessages = 80;
  const std::string big(240 * 1024, 'x');
  json messages = json::array();
  for (int i = 0; i < kMessages; ++i) {
    const std::string im = prefix + std::to_string(i);
    ASSERT_TRUE(ombrel::IMManager::DefaultManager()->SaveImToCache(
        ombrel::IM(im, "u1", "u2", "u1", 0, false), 0));
    messages.push_back(
        MessageJson(im + "-m", im, 2, first + step * i, std::to_string(i) + " " + big));
  }
  peer_->AddMessages(messages);
  auto whole = [&] {
    int kept = 0;
    for (int i = 0; i < kMessages; ++i) {
      const Messages rows = All(prefix + std::to_string(i));
      if (rows.size() == 1 && rows[0]->content() == std::to_string(i) + " " + big) ++kept;
    }
    return kept;
  };
  // A sync fetches a bounded number of conversations through their histories; those left
  // stay marked for the next (a start's).
  for (int sync = 1; sync <= 2 && whole() < kMessages; ++sync) {
    Calls<Result> recent;
    chat_->SyncRecentMessagesWithServer(20, Into(&recent));
    ASSERT_TRUE(recent.WaitFor(1, std::chrono::seconds(120)));
    EXPECT_TRUE(recent.at(0).ok) << recent.at(0).error;
    std::printf("sync %d: %d of %d large direct messages kept\n", sync, whole(), kMessages);
  }
  EXPECT_EQ(whole(), kMessages);
}

TEST_F(ChatNetworkTest, LargeDirectMessagesOverAFewMinutesAreAllFetchedByTheRecentSync) {
  ExpectLargeDirectMessagesAllFetched("im-spread-", ombreltest::Now() - 4000, 3);
}

TEST_F(ChatNetworkTest, LargeDirectMessagesAllInOneSecondAreAllFetchedByTheRecentSync) {
  ExpectLargeDirectMessagesAllFetched("im-second-", ombreltest::Now() - 10, 0);
}

// One member's 80 direct messages of 240 KB in one second, too large for one answer, where
// the cache holds another message of that second of one of those conversations already (it
// came while the user was there): that conversation's message that did not come is still
// fetched.
TEST_F(ChatNetworkTest, ADenseSecondPartlyKeptIsFetchedWholeByTheRecentSync) {
  constexpr int kConversations = 80;
  const std::string big(240 * 1024, 'x');
  const int64_t second = ombreltest::Now() - 10;
  auto im = [](int i) { return "im-part-" + std::to_string(i); };
  json messages = json::array();
  for (int i = 0; i < kConversations; ++i) {
    ASSERT_TRUE(ombrel::IMManager::DefaultManager()->SaveImToCache(
        ombrel::IM(im(i), "u1", "u2", "u1", 0, false), 0));
    messages.push_back(MessageJson(im(i) + "-m", im(i), 2, second, std::to_string(i) + " " + big));
  }
  messages.push_back(MessageJson(im(0) + "-live", im(0), 2, second, "came live"));
  peer_->AddMessages(messages);
  Message live;
  live.set_channel_type(Message::kChannelTypeIM);
  live.set_session_id(im(0));
  live.set_message_id(im(0) + "-live");
  live.set_from_id("u2");
  live.set_to_id("u1");
  live.set_uid("u2");
  live.set_timestamp(second);
  live.set_content("came live");
  live.set_preview("came live");
  live.set_content_type(Message::kContentTypeText);
  ASSERT_TRUE(chat_->SaveMessageToCache(live, 0));

  auto kept = [&] {
    size_t n = 0;
    for (int i = 0; i < kConversations; ++i) n += All(im(i)).size();
    return n;
  };
  for (int sync = 1; sync <= 2 && kept() < kConversations + 1; ++sync) {
    Calls<Result> recent;
    chat_->SyncRecentMessagesWithServer(20, Into(&recent));
    ASSERT_TRUE(recent.WaitFor(1, std::chrono::seconds(120)));
    EXPECT_TRUE(recent.at(0).ok) << recent.at(0).error;
    std::printf("sync %d: %zu of %d messages kept\n", sync, kept(), kConversations + 1);
  }
  EXPECT_EQ(All(im(0)).size(), 2u) << "the message of a second partly kept was never fetched";
  EXPECT_EQ(kept(), static_cast<size_t>(kConversations + 1));

  // Those fetched whole are not fetched again by the next sync.
  auto histories = [&] {
    size_t n = 0;
    for (const json& entry : peer_->Log()) {
      n += entry["target"].get<std::string>().find("im-part-") != std::string::npos ? 1 : 0;
    }
    return n;
  };
  const size_t before = histories();
  Calls<Result> again;
  chat_->SyncRecentMessagesWithServer(20, Into(&again));
  ASSERT_TRUE(again.WaitFor(1, std::chrono::seconds(120)));
  EXPECT_TRUE(again.at(0).ok) << again.at(0).error;
  EXPECT_EQ(histories(), before);
}

// Statements of every thread seen, from before the session opens its cache.
class ChatNetworkSqlTest : public ChatNetworkTest {
 protected:
  ombreltest::ThreadSqlProbe probe_;
};

// A reload of the lists for a message that waits: whether the 30,000 channels the service
// lists are stored is the store's own answer, not two look-ups a channel afterwards.
TEST_F(ChatNetworkSqlTest, AChannelListReloadTakesStoredFromTheStore) {
  constexpr int kChannels = 30000;
  json channels = json::array();
  for (int i = 0; i < kChannels; ++i) {
    channels.push_back({{"_id", "c-many-" + std::to_string(i)},
                        {"team_id", "t1"},
                        {"name", "channel " + std::to_string(i)},
                        {"visibility", 1},
                        {"members", json::array({{{"uid", "u1"}}})}});
  }
  peer_->SetState({{"channels", channels}});
  probe_.WatchAll();
  Calls<bool> reloaded;
  chat_->MessageSink()->ReloadConversations(
      {}, /*channels=*/true, /*ims=*/false,
      [&reloaded](bool ok, std::vector<ombrel::XmppMessageSink::Unconfirmed>) {
        reloaded.Add(ok);
      });
  ASSERT_TRUE(reloaded.WaitFor(1, std::chrono::seconds(120)));
  EXPECT_TRUE(reloaded.at(0));
  // Look-ups of one channel or IM by its id, whatever case the statement is written in.
  size_t channel_lookups = 0, im_lookups = 0;
  for (std::string text : probe_.Seen("")) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (text.find("from channels where") != std::string::npos) ++channel_lookups;
    if (text.find("from sessions where") != std::string::npos) ++im_lookups;
  }
  std::printf("%d channels reloaded: %zu channel and %zu IM look-ups\n", kChannels, channel_lookups,
              im_lookups);
  EXPECT_EQ(channel_lookups, 0u);
  EXPECT_EQ(im_lookups, 0u);
  EXPECT_NE(ombrel::ChannelManager::DefaultManager()->FetchChannelFromCacheByChannelId(
                "c-many-" + std::to_string(kChannels - 1)),
            nullptr);

  // A list the cache does not take is no reload.
  ombreltest::RawDb locker(DatabasePath(), /*write=*/true);
  ASSERT_EQ(locker.Exec("BEGIN IMMEDIATE"), 0);
  Calls<bool> refused;
  chat_->MessageSink()->ReloadConversations(
      {}, true, false,
      [&refused](bool ok, std::vector<ombrel::XmppMessageSink::Unconfirmed>) { refused.Add(ok); });
  ASSERT_TRUE(refused.WaitFor(1, std::chrono::seconds(120)));
  EXPECT_FALSE(refused.at(0));
  EXPECT_EQ(locker.Exec("COMMIT"), 0);
}

TEST_F(ChatNetworkTest, ReadCursorSearchMentionsAndPostsPassThroughToTheService) {
  peer_->AddMessages(json::array({MessageJson("m1", "c1", 1, 100, "hi @u1, lunch?"),
                                  MessageJson("m2", "c2", 1, 101, "Lunch at noon")}));
  ASSERT_TRUE(chat_->SaveMessageToCache(CachedChannelMessage("c1", "cached", 99, "x"), 0));
  ombrel::MemoryCache::SharedCache()->SetNumUnreadInChannel("c1", {1, 3});

  Calls<Result> read;
  chat_->MarkAsRead("c1", Message::kChannelTypeChannel, 100, Into(&read));
  ASSERT_TRUE(read.WaitFor(1));
  EXPECT_TRUE(read.at(0).ok) << read.at(0).error;
  EXPECT_TRUE(peer_->ReadCursors().contains("c1"));
  // Only the service's cursor moved.
  EXPECT_EQ(chat_->NumUnreadInChannelFromMemCache("c1"), (ombrel::_NumUnread{1, 3}));

  Calls<std::vector<std::string>> found;
  chat_->SearchMessages("lunch", "", 1, 30,
                        [&found](bool ok, const std::string&, ChatManager::MessageList messages,
                                 std::vector<std::string> tokens) {
                          std::vector<std::string> out{ok ? "ok" : "failed"};
                          for (const auto& m : messages) out.push_back(m->message_id());
                          for (const auto& t : tokens) out.push_back("token " + t);
                          found.Add(out);
                        });
  ASSERT_TRUE(found.WaitFor(1));
  EXPECT_EQ(found.at(0), (std::vector<std::string>{"ok", "m2", "m1", "token lunch"}));

  Calls<std::pair<int, std::vector<std::string>>> mentions;
  chat_->MentionMessages(
      1, 10,
      [&mentions](bool ok, const std::string&, ChatManager::MessageList messages, int total) {
        std::vector<std::string> ids;
        for (const auto& m : messages) ids.push_back(m->message_id());
        mentions.Add({ok ? total : -100, ids});
      });
  ASSERT_TRUE(mentions.WaitFor(1));
  EXPECT_EQ(mentions.at(0).first, 1);
  EXPECT_EQ(mentions.at(0).second, std::vector<std::string>{"m1"});

  Calls<Result> posted;
  chat_->PostTextMessage("im9", Message::kChannelTypeIM, "posted text", Into(&posted));
  ASSERT_TRUE(posted.WaitFor(1));
  EXPECT_TRUE(posted.at(0).ok) << posted.at(0).error;
  json log = peer_->Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(ombreltest::WebApiPeer::LoggedBody(log.back()),
            R"({"message":"posted text","ref_id":"im9","ref_type":2})");

  // Nothing of this reached the cache.
  EXPECT_EQ(Ids(All("c1")), std::vector<std::string>{"cached"});
  EXPECT_TRUE(All("c2").empty());
  EXPECT_TRUE(All("im9").empty());
  for (auto* calls : {&read, &posted}) EXPECT_TRUE(calls->all_on_other_threads());
}

// ---- Unread counters

TEST_F(ChatNetworkTest, ServerUnreadCountsAreStoredAndAnnouncedOncePerConversation) {
  for (const char* id : {"!unread-a", "!unread-b", "!unread-c"}) KnowChannel(id);
  peer_->SetState({{"unread",
                    {{"!unread-b", {{"show", 0}, {"unread", 4}}},
                     {"!unread-a", {{"show", 2}, {"unread", 5}}},
                     {"!unread-c", {{"show", 1}, {"unread", 1}}}}}});
  const ombrel::_NumUnread before = chat_->NumUnreadInCurrentTeam();
  Calls<Result> fetched;
  chat_->GetNumUnreadFromServer(Into(&fetched));
  ASSERT_TRUE(fetched.WaitFor(1));
  EXPECT_TRUE(fetched.at(0).ok) << fetched.at(0).error;

  recorder_.Read([](Recorder& r) {
    using Seen = std::vector<std::pair<std::string, ombrel::_NumUnread>>;
    EXPECT_EQ(r.unread_,
              (Seen{{"!unread-a", {2, 5}}, {"!unread-b", {0, 4}}, {"!unread-c", {1, 1}}}));
    return 0;
  });
  EXPECT_EQ(chat_->NumUnreadInChannelFromMemCache("!unread-a"), (ombrel::_NumUnread{2, 5}));
  EXPECT_EQ(chat_->NumUnreadInChannelFromMemCache("nowhere"), (ombrel::_NumUnread{0, 0}));
  EXPECT_EQ(chat_->NumUnreadInCurrentTeam(),
            (ombrel::_NumUnread{before.show + 3, before.unread + 10}));
  // "!" sorts before every id the service makes.
  EXPECT_EQ(chat_->FirstChannelHasUnreadMessage(), "!unread-a");

  // A failure changes nothing and tells nobody.
  ScriptNext("GET", "/api/messages/unread", {{"body", R"({"code":1004})"}});
  Calls<Result> failed;
  chat_->GetNumUnreadFromServer(Into(&failed));
  ASSERT_TRUE(failed.WaitFor(1));
  EXPECT_FALSE(failed.at(0).ok);
  EXPECT_EQ(failed.at(0).error, "SIGNATURE_ERROR");
  EXPECT_EQ(recorder_.Read([](Recorder& r) { return r.unread_.size(); }), 3u);
}

// The service's counters count only for conversations the session knows, each within 0 and
// the bound: an id nobody can open, or a count below zero, never changes the badge.
TEST_F(ChatNetworkTest, ServerUnreadCountsOfUnknownIdsOrOutOfRangeAreNotTakenAsTheyCome) {
  KnowChannel("c-known");
  ASSERT_TRUE(Director::DefaultDirector()->im_manager()->SaveImToCache(
      ombrel::IM("im-known", "u1", "u2", "u2", 0, false), 0));
  KnowChannel("c-big");
  ScriptNext("GET", "/api/messages/unread",
             {{"body", R"({"code":200,"data":[{"ref_id":"ghost","show":-5,"unread":-5},)"
                       R"({"ref_id":"c-known","show":5,"unread":5},)"
                       R"({"ref_id":"","show":7,"unread":7},{"ref_id":42,"show":7,"unread":7},)"
                       R"({"show":7,"unread":7},"c-known",)"
                       R"({"ref_id":"im-known","show":-9223372036854775808,"unread":1e300},)"
                       R"({"ref_id":"c-big","show":9223372036854775807,"unread":2000000}]})"}});
  Calls<Result> fetched;
  chat_->GetNumUnreadFromServer(Into(&fetched));
  ASSERT_TRUE(fetched.WaitFor(1));
  EXPECT_TRUE(fetched.at(0).ok) << fetched.at(0).error;

  constexpr int32_t kBound = ombrel::MemoryCache::kMaxNumUnread;
  using Seen = std::vector<std::pair<std::string, ombrel::_NumUnread>>;
  const Seen expected = {
      {"c-big", {kBound, kBound}}, {"c-known", {5, 5}}, {"im-known", {0, kBound}}};
  recorder_.Read([&](Recorder& r) {
    EXPECT_EQ(r.unread_, expected);
    return 0;
  });
  for (const auto& [id, counts] : expected) {
    EXPECT_EQ(chat_->NumUnreadInChannelFromMemCache(id), counts) << id;
  }
  for (const char* unknown : {"ghost", ""}) {
    EXPECT_EQ(chat_->NumUnreadInChannelFromMemCache(unknown), (ombrel::_NumUnread{0, 0}));
  }
  EXPECT_EQ(chat_->NumUnreadInCurrentTeam(), (ombrel::_NumUnread{kBound + 5, 2 * kBound + 5}));
  EXPECT_EQ(chat_->FirstChannelHasUnreadMessage(), "c-big");
}

// ---- Voice messages

TEST_F(ChatNetworkTest, AnUploadedRecordingIsRenamedAfterItsEntity) {
  const std::string path = chat_->VoiceMessagePathByCurrentTime();
  const std::string second = chat_->VoiceMessagePathByCurrentTime();
  EXPECT_NE(path, second) << "two recordings in one second share a file";
  EXPECT_EQ(fs::path(path).parent_path(), fs::path(VoiceFolder()));
  EXPECT_EQ(fs::path(path).extension(), ".amr");
  const std::string bytes = "#!AMR\n" + std::string(1000, '\x11');
  WriteFile(path, bytes);

  Calls<Result> sent;
  chat_->SendVoiceMessage(path, "im1", false, Into(&sent));
  ASSERT_TRUE(sent.WaitFor(1));
  EXPECT_TRUE(sent.at(0).ok) << sent.at(0).error;
  EXPECT_EQ(sent.at(0).error, "");

  json uploads = peer_->Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  const std::string entity_id = uploads[0]["id"];
  EXPECT_EQ(uploads[0]["url"], "/upload/auto");
  EXPECT_EQ(uploads[0]["addition"], "2-im1");
  EXPECT_EQ(peer_->StoredUpload(entity_id), bytes);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(ReadFile(VoiceFolder() + "/" + entity_id + ".amr"), bytes);

  Message voice = VoiceMessage(json{{"_id", entity_id}}.dump());
  EXPECT_EQ(chat_->VoiceMessageSavePathWithMessage(voice),
            VoiceFolder() + "/" + entity_id + ".amr");
  EXPECT_EQ(chat_->VoiceMessageSavePathWithMessage(VoiceMessage("not json")), "");
  EXPECT_EQ(chat_->VoiceMessageSavePathWithMessage(VoiceMessage(R"({"_id":"../../escape"})")), "");
  EXPECT_TRUE(sent.all_on_other_threads());
}

TEST_F(ChatNetworkTest, UploadFailuresReachTheCallbackWithAClearText) {
  const std::string recording = chat_->VoiceMessagePathByCurrentTime();
  WriteFile(recording, "#!AMR\nbytes");
  struct Case {
    const char* what;
    std::string path;
    json rule;          // null: the service's own answer
    std::string error;  // empty: any non-empty text
  };
  const Case cases[] = {
      {"missing file", VoiceFolder() + "/no-such.amr", nullptr, ""},
      {"a folder", VoiceFolder(), nullptr, ""},
      {"HTTP status without a text", recording, {{"status", 503}, {"body", ""}}, "HTTP status 503"},
      {"envelope error", recording, {{"body", R"({"code":1005})"}}, "PERMISSION_DENIED"},
      {"not JSON", recording, {{"body", "<html>"}}, "UNKNOWN ERROR 0"},
      {"no entity id", recording, {{"body", R"({"code":200,"data":{}})"}}, ""},
      {"entity id that is a path",
       recording,
       {{"body", R"({"code":200,"data":{"_id":"../x"}})"}},
       ""},
      {"dropped connection", recording, {{"drop", "before_response"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.rule.is_null()) {
      json rule = c.rule;
      rule["method"] = "POST";
      rule["path"] = "/upload/auto";
      peer_->Script(rule);
    }
    Calls<Result> sent;
    chat_->SendVoiceMessage(c.path, "c1", true, Into(&sent));
    ASSERT_TRUE(sent.WaitFor(1));
    ASSERT_TRUE(ombrel::HttpClient::WaitUntilIdle(kWaitLimit));
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent.at(0).ok);
    if (c.error.empty()) {
      EXPECT_NE(sent.at(0).error, "");
    } else {
      EXPECT_EQ(sent.at(0).error, c.error);
    }
    EXPECT_TRUE(sent.all_on_other_threads());
    EXPECT_EQ(ReadFile(recording), "#!AMR\nbytes") << "the recording stays where it was";
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "voice/t1/u1/x.amr"));
}

// A service answer that does not parse reaches the log only when contents may be logged.
TEST_F(ChatNetworkTest, AnUploadAnswerReachesTheLogOnlyWhenContentsMayBeLogged) {
  const std::string recording = chat_->VoiceMessagePathByCurrentTime();
  WriteFile(recording, "#!AMR\nbytes");
  for (const bool contents : {false, true}) {
    SCOPED_TRACE(contents ? "contents logged" : "contents kept out");
    ombrel::SetLogContents(contents);
    peer_->Script({{"method", "POST"},
                   {"path", "/upload/auto"},
                   {"body", R"({"code":500,"msg":"token=s3cr3t)"}});
    Calls<Result> sent;
    testing::internal::CaptureStdout();
    chat_->SendVoiceMessage(recording, "c1", true, Into(&sent));
    const bool answered = sent.WaitFor(1);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(answered);
    EXPECT_FALSE(sent.at(0).ok);
    EXPECT_EQ(out.find("s3cr3t") != std::string::npos, contents) << out;
  }
  ombrel::SetLogContents(false);
}

TEST_F(ChatNetworkTest, VoiceDownloadsLandInTheVoiceFolderAndFailuresNameTheirCause) {
  const std::string bytes = "#!AMR\n" + std::string(2000, '\x7f');
  peer_->AddEntity("e-ok", bytes);
  ScriptNext("GET", "/entities/e-busy", {{"status", 503}, {"body", "busy"}});

  struct Case {
    const char* what;
    std::string entity_id;
    bool ok;
    std::string error;
  };
  const Case cases[] = {
      {"stored entity", "e-ok", true, ""},
      {"unknown entity", "e-missing", false, "NOT_FOUND"},
      {"service busy", "e-busy", false, "UNKNOWN ERROR 503"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Calls<Fetched> fetched;
    chat_->DownloadVoiceMessage(VoiceMessage(json{{"_id", c.entity_id}}.dump()), Into(&fetched));
    ASSERT_TRUE(fetched.WaitFor(1));
    ASSERT_TRUE(ombrel::HttpClient::WaitUntilIdle(kWaitLimit));
    EXPECT_EQ(fetched.size(), 1u);
    const std::string path = VoiceFolder() + "/" + c.entity_id + ".amr";
    EXPECT_EQ(fetched.at(0).ok, c.ok);
    EXPECT_EQ(fetched.at(0).path, path);
    EXPECT_EQ(fetched.at(0).error, c.error);
    EXPECT_EQ(fs::exists(path), c.ok);
    EXPECT_TRUE(fetched.all_on_other_threads());
  }
  EXPECT_EQ(ReadFile(VoiceFolder() + "/e-ok.amr"), bytes);

  // A file already there is answered at once, without a request.
  peer_->ClearLog();
  Calls<Fetched> cached;
  chat_->DownloadVoiceMessage(VoiceMessage(R"({"_id":"e-ok"})"), Into(&cached));
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_TRUE(cached.at(0).ok);
  EXPECT_EQ(cached.at(0).path, VoiceFolder() + "/e-ok.amr");

  // An entity id that would leave the folder is refused, without a request.
  Calls<Fetched> refused;
  chat_->DownloadVoiceMessage(VoiceMessage(R"({"_id":"../../outside"})"), Into(&refused));
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_FALSE(refused.at(0).ok);
  EXPECT_NE(refused.at(0).error, "");

  // Messages of other kinds, or without an entity, are not voice messages to fetch.
  Calls<Fetched> ignored;
  Message text = CachedChannelMessage("c1", "t", 1, "just text");
  text.set_entity_json(R"({"_id":"e-ok"})");
  chat_->DownloadVoiceMessage(text, Into(&ignored));
  chat_->DownloadVoiceMessage(VoiceMessage("not json"), Into(&ignored));
  ASSERT_TRUE(ombrel::HttpClient::WaitUntilIdle(kWaitLimit));
  EXPECT_EQ(ignored.size(), 0u);
  EXPECT_TRUE(peer_->Log().empty());
  EXPECT_FALSE(fs::exists(dir_.path() / "voice/t1/outside.amr"));
}

// A voice file whose answer ends before the size its entity gives (the connection closed early,
// with no length or a longer one) is cut short: nothing is kept under its name, so the next
// download fetches it whole instead of answering with the short file from then on.
TEST_F(ChatNetworkTest, AVoiceFileCutShortIsNotKeptAndIsFetchedAgain) {
  const std::string bytes = "#!AMR\n" + std::string(3000, '\x5a');
  struct Case {
    const char* what;
    json headers;  // of the answer cut short
  };
  const Case cases[] = {
      {"closed early without a length", json::object()},
      {"closed early under a longer length", {{"Content-Length", std::to_string(bytes.size())}}},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string entity_id = "e-cut-" + std::to_string(++round);
    peer_->AddEntity(entity_id, bytes);
    ScriptNext("GET", "/entities/" + entity_id,
               {{"body", bytes}, {"cut_after", 1000}, {"headers", c.headers}});
    const Message voice = VoiceMessage(
        json{{"_id", entity_id}, {"addition", {{"size", bytes.size()}, {"duration", 3}}}}.dump());
    const std::string path = VoiceFolder() + "/" + entity_id + ".amr";

    Calls<Fetched> cut;
    chat_->DownloadVoiceMessage(voice, Into(&cut));
    ASSERT_TRUE(cut.WaitFor(1));
    ASSERT_TRUE(ombrel::HttpClient::WaitUntilIdle(kWaitLimit));
    EXPECT_FALSE(cut.at(0).ok);
    EXPECT_NE(cut.at(0).error, "");
    EXPECT_FALSE(fs::exists(path)) << "kept " << fs::file_size(path) << " bytes";

    // The service answers whole now: the next download has every byte.
    Calls<Fetched> again;
    chat_->DownloadVoiceMessage(voice, Into(&again));
    ASSERT_TRUE(again.WaitFor(1));
    EXPECT_TRUE(again.at(0).ok) << again.at(0).error;
    const std::string kept = ReadFile(path);
    EXPECT_EQ(kept.size(), bytes.size());
    EXPECT_TRUE(kept == bytes);
  }
  // Nothing else is left in the folder: no short file, no part of one.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(VoiceFolder())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"e-cut-1.amr", "e-cut-2.amr"}));
}

// An answer that gave its own length was held to it by the transfer: a size in the entity that
// differs from the file's bytes does not fail the download, which would fail at every try.
TEST_F(ChatNetworkTest, AVoiceAnswerOfItsOwnLengthIsKeptWhateverSizeTheEntityGives) {
  const std::string bytes = "#!AMR\n" + std::string(3000, '\x33');
  const struct {
    const char* what;
    int64_t entity_size;
  } cases[] = {
      {"entity larger than the file", 5000},
      {"entity smaller than the file", 1000},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string entity_id = "e-sized-" + std::to_string(++round);
    peer_->AddEntity(entity_id, bytes);
    Calls<Fetched> fetched;
    chat_->DownloadVoiceMessage(
        VoiceMessage(
            json{{"_id", entity_id}, {"addition", {{"size", c.entity_size}, {"duration", 3}}}}
                .dump()),
        Into(&fetched));
    ASSERT_TRUE(fetched.WaitFor(1));
    EXPECT_TRUE(fetched.at(0).ok) << fetched.at(0).error;
    EXPECT_TRUE(ReadFile(VoiceFolder() + "/" + entity_id + ".amr") == bytes);
  }
}

}  // namespace
