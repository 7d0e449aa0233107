// A team member who attacks the signed-in user through the real XMPP server: stanzas written
// by hand with whatever attributes and elements an echo or another sender's message carries,
// from resources named as the attacker likes. Only what the server vouches for (the "from"
// address it stamps) may decide whose a message is, where it belongs and what it
// acknowledges; and only the service's lists (the fake Web API service) decide which
// conversations the user has. Messages that wait for those lists outlive a failing reload, a
// quit and a kill (the session then runs in a child process of this program).

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/im.h"
#include "core/model/message.h"
#include "core/net/transport_config.h"
#include "core/session/channel_manager.h"
#include "core/session/chat_manager.h"
#include "core/session/director.h"
#include "core/session/handlers.h"
#include "core/session/im_manager.h"
#include "core/session/unsynced_marks.h"
#include "core/session/xmpp_client.h"
#include "core/util/constants.h"
#include "core/util/memory_cache.h"
#include "core/util/unique_id.h"
#include "tests/session/settles.h"
#include "tests/support/bare_xmpp_client.h"
#include "tests/support/calls.h"
#include "tests/support/child_process.h"
#include "tests/support/default_session.h"
#include "tests/support/files.h"
#include "tests/support/full_disk_vfs.h"
#include "tests/support/peer_test.h"
#include "tests/support/raw_db.h"
#include "tests/support/refused_reads.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xmpp_peer.h"

namespace {

using nlohmann::json;
using ombrel::ChatManager;
using ombrel::Director;
using ombrel::Message;
using ombreltest::BareXmppClient;
using ombreltest::Calls;
using ombreltest::ChildProcess;
using ombreltest::ChildSetting;
using ombreltest::ParentLink;
using ombreltest::XmppPeer;

const std::string& Domain() { return ombrel::kXmppDomain; }
std::string Me() { return "u1@" + Domain(); }
std::string Channel(const std::string& id) { return id + "@channel." + Domain(); }
std::string NewTrackingId() { return std::to_string(ombrel::UniqueTimestamp()); }

// A message as the service's clients write it, every part of it chosen by the sender.
std::string Stanza(const std::string& type, const std::string& to, const std::string& body,
                   const std::string& channel_type, const std::string& session_id,
                   const std::string& tracking_id = NewTrackingId(),
                   const std::string& client_id = "hostile-device") {
  return "<message type='" + type + "' to='" + to + "' client_message_id='" + tracking_id +
         "' client_id='" + client_id + "'><body>" + body + "</body><zr_ft>1</zr_ft><zr_tt>" +
         channel_type + "</zr_tt><zr_type>1</zr_type><zr_client>14</zr_client><zr_mk>0</zr_mk>" +
         "<zr_sid>" + session_id + "</zr_sid></message>";
}

// A message in channel c1, which every user shares: once it has reached the handlers, what
// its sender sent before it has been dispatched too.
std::string Marker(const std::string& body) {
  return Stanza("groupchat", Channel("c1"), body, "1", "");
}

class Recorder : public ombrel::MessageHandler, public ombreltest::Records<Recorder> {
 public:
  void HandleMessage(const Message& m) override {
    Record([&] {
      messages_.push_back(m);
      thread_ = std::this_thread::get_id();
    });
  }
  void HandleDirectMessage(const Message& m) override {
    Record([&] { direct_.push_back(m); });
  }
  void HandleChannelMessage(const Message& m) override {
    Record([&] { channel_.push_back(m); });
  }
  void HandleMessageFailure(const std::string& id) override {
    Record([&] { failures_.push_back(id); });
  }

  bool Has(const std::vector<Message>& list, const std::string& content) const {
    for (const Message& m : list) {
      if (m.content() == content) return true;
    }
    return false;
  }
  const Message* Find(const std::vector<Message>& list, const std::string& content) const {
    for (const Message& m : list) {
      if (m.content() == content) return &m;
    }
    return nullptr;
  }

  std::vector<Message> messages_, direct_, channel_;
  std::vector<std::string> failures_;
  std::thread::id thread_;  // the XMPP client's, which tells the handlers
};

std::vector<std::unique_ptr<Message>> Cached(const std::string& conversation) {
  return ChatManager::DefaultManager()->FetchMessagesFromCache(
      conversation, 0, std::numeric_limits<int64_t>::max(), 1000, nullptr, nullptr, false);
}

const Message* CachedWith(const std::vector<std::unique_ptr<Message>>& rows,
                          const std::string& content) {
  for (const auto& m : rows) {
    if (m->content() == content) return m.get();
  }
  return nullptr;
}

// What the service lists of team t1: u1 (the user) has IMs with u2 (Bob), u3 (Eve) and u5
// (Dan), none with u4 (Mallory) or u6 (Fay); c1 has everyone, c-new and c-more have u1 and u2,
// and the private c-closed only u2 and u3. u7 has an XMPP account and is in no team.
json TeamLists() {
  json users = json::array();
  for (const char* uid : {"u1", "u2", "u3", "u4", "u5", "u6"}) {
    users.push_back({{"team_id", "t1"}, {"uid", uid}, {"name", uid}, {"password", "pw"}});
  }
  auto im = [](const char* id, const char* other) {
    return json{{"_id", id}, {"team_id", "t1"}, {"uids", {"u1", other}}};
  };
  auto channel = [](const char* id, int visibility, std::vector<std::string> uids) {
    json members = json::array();
    for (const std::string& uid : uids) members.push_back({{"uid", uid}});
    return json{{"_id", id},
                {"team_id", "t1"},
                {"name", id},
                {"visibility", visibility},
                {"created_at", 1700000000},
                {"members", members}};
  };
  return {{"users", users},
          {"ims", {im("im-bob", "u2"), im("im-eve", "u3"), im("im-dan", "u5")}},
          {"channels",
           {channel("c1", 1, {"u1", "u2", "u3", "u4", "u5"}), channel("c-new", 1, {"u1", "u2"}),
            channel("c-more", 1, {"u1", "u2"}), channel("c-closed", 2, {"u2", "u3"})}}};
}

// How many requests of the service's log went to method and path.
size_t Requests(const json& log, const std::string& method, const std::string& path) {
  return static_cast<size_t>(std::count_if(log.begin(), log.end(), [&](const json& entry) {
    const std::string target = entry.value("target", "");
    return entry.value("method", "") == method && target.substr(0, target.find('?')) == path;
  }));
}

class HostilePeerTest : public ombreltest::PeerTest {
 protected:
  // u1 is the signed-in user. Everyone is in channel c1; only u2 and u3 are in c-closed. The
  // XMPP server also routes channels the service never lists (c-unlisted: u1 and Mallory).
  static void SetUpTestSuite() {
    PeerTest::SetUpTestSuite();
    xmpp_ = new XmppPeer({{"u1", "pw1"},
                          {"u2", "pw2"},
                          {"u3", "pw3"},
                          {"u4", "pw4"},
                          {"u5", "pw5"},
                          {"u6", "pw6"},
                          {"u7", "pw7"}});
    xmpp_->SetChannelMembers("c1", {"u1", "u2", "u3", "u4", "u5"});
    xmpp_->SetChannelMembers("c-closed", {"u2", "u3"});
    xmpp_->SetChannelMembers("c-new", {"u1", "u2"});
    xmpp_->SetChannelMembers("c-more", {"u1", "u2"});
    xmpp_->SetChannelMembers("c-unlisted", {"u1", "u4"});
  }
  static void TearDownTestSuite() {
    delete xmpp_;
    xmpp_ = nullptr;
    PeerTest::TearDownTestSuite();
  }

  // The cache holds the IMs with Bob and Eve and channel c1, as after an earlier load; the
  // service lists more.
  void SetUp() override {
    session_ = OpenTeamSession();
    peer_->SetState(TeamLists());
    ASSERT_NO_FATAL_FAILURE(ombreltest::InstallDefaultSession(
        ombrel::Token("u1", session_.token, "pw1", session_.secret), dir_.path().string(), "dev1"));
    xmpp_->PointCoreAt(xmpp_->port());
    const ombrel::IMManager* ims = Director::DefaultDirector()->im_manager();
    ASSERT_TRUE(ims->SaveImToCache(ombrel::IM("im-bob", "u1", "u2", "u1", 0, false), 0));
    ASSERT_TRUE(ims->SaveImToCache(ombrel::IM("im-eve", "u1", "u3", "u3", 0, false), 0));
    ASSERT_NO_FATAL_FAILURE(ombreltest::KnowChannel("c1"));
    ASSERT_NO_FATAL_FAILURE(Connect(&recorder_));
  }

  // Tells the handler what the default session shows, and connects the session.
  static void Connect(ombrel::MessageHandler* handler) {
    ChatManager::DefaultManager()->AddMessageHandler(handler);
    Calls<bool> connected;
    // The time-out also bounds the wait for an echo.
    Director::DefaultDirector()->Connect(3, [&connected](bool ok) { connected.Add(ok); });
    ASSERT_TRUE(connected.WaitFor(1));
    ASSERT_TRUE(connected.at(0));
  }

  // A new session of u1 over cache_root, as the program starts one: connected, then its lists
  // loaded and its recent messages synced (20 a conversation).
  void StartAgain(const std::string& cache_root) {
    ASSERT_NO_FATAL_FAILURE(ombreltest::InstallDefaultSession(
        ombrel::Token("u1", session_.token, "pw1", session_.secret), cache_root, "dev1"));
    ASSERT_NO_FATAL_FAILURE(Connect(&recorder_));
    Calls<bool> steps;
    Director::DefaultDirector()->channel_manager()->GetChannels(
        false, [&steps](bool ok, const std::string&, auto) { steps.Add(ok); });
    ASSERT_TRUE(steps.WaitFor(1));
    Director::DefaultDirector()->im_manager()->GetIMs(
        [&steps](bool ok, const std::string&, auto) { steps.Add(ok); });
    ASSERT_TRUE(steps.WaitFor(2));
    ChatManager::DefaultManager()->SyncRecentMessagesWithServer(
        20, [&steps](bool ok, const std::string&) { steps.Add(ok); });
    ASSERT_TRUE(steps.WaitFor(3));
    for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(steps.at(i)) << "start-up step " << i;
  }

  // The session of SetUp again, over the cache it left, connected.
  void OpenAgain() {
    EndSession();
    ASSERT_NO_FATAL_FAILURE(ombreltest::InstallDefaultSession(
        ombrel::Token("u1", session_.token, "pw1", session_.secret), dir_.path().string(), "dev1"));
    ASSERT_NO_FATAL_FAILURE(Connect(&recorder_));
  }

  void TearDown() override {
    // The session stops its client, so nothing reaches the recorder after this.
    EndSession();
  }

  // Waits until the marker has reached the handlers.
  bool Reached(const std::string& marker) {
    return recorder_.WaitUntil([&](Recorder& r) { return r.Has(r.channel_, marker); });
  }

  // The conversation tables of the cache.
  std::vector<std::string> ConversationTables() const {
    std::vector<std::string> tables;
    for (const std::string& name :
         ombreltest::RawDb((dir_.path() / "t1" / "u1" / "Ombrel.db").string()).TableNames()) {
      if (name.rfind("message_", 0) == 0) tables.push_back(name);
    }
    return tables;
  }

  static XmppPeer* xmpp_;
  ombreltest::TempDir dir_;
  ombreltest::WebApiPeer::Session session_;
  Recorder recorder_;
};

XmppPeer* HostilePeerTest::xmpp_ = nullptr;

// The XMPP client's bound of messages waiting per sender.
constexpr int kMaxWaitingPerSenderInTest = 200;

// How many of the texts "<prefix><n>" for n < count the conversation holds.
int CountCached(const std::string& conversation, const std::string& prefix, int count) {
  const auto rows = Cached(conversation);
  int n = 0;
  for (int i = 0; i < count; ++i) n += CachedWith(rows, prefix + std::to_string(i)) ? 1 : 0;
  return n;
}

struct Sent {
  bool ok;
  std::shared_ptr<Message> echo;
};

TEST_F(HostilePeerTest, AnotherMemberCannotAcknowledgeMySend) {
  // The server refuses the send (u1 is not in c-closed): it never reaches anyone and no echo
  // can come.
  std::unique_ptr<Message> mine = Message::TextMessageForChannel("c-closed", "never delivered");
  const std::string tracking_id = mine->client_tracking_id();
  Calls<Sent> sent;
  ChatManager::DefaultManager()->SendMessageW(*mine, [&sent](bool ok, std::unique_ptr<Message> e) {
    sent.Add({ok, std::shared_ptr<Message>(std::move(e))});
  });

  // Eve knows (or guesses) the tracking id and this device's id, and signs in under
  // resources named after the user and the device.
  struct Forgery {
    const char* what;
    const char* resource;
    std::string stanza;
  };
  const Forgery forgeries[] = {
      {"a direct message that claims a channel, from resource u1", "u1",
       Stanza("chat", Me(), "forged 1", "1", "c-closed", tracking_id, "dev1")},
      {"a direct message from resource dev1", "dev1",
       Stanza("chat", Me(), "forged 2", "2", "c-closed", tracking_id, "dev1")},
      {"a message in a channel shared with the user", "u1",
       Stanza("groupchat", Channel("c1"), "forged 3", "1", "", tracking_id, "dev1")},
  };
  int n = 0;
  for (const Forgery& forgery : forgeries) {
    SCOPED_TRACE(forgery.what);
    std::unique_ptr<BareXmppClient> eve = xmpp_->ConnectedClient("u3", "pw3", forgery.resource);
    eve->SendRaw(forgery.stanza);
    const std::string marker = "eve marker " + std::to_string(++n);
    eve->SendRaw(Marker(marker));
    ASSERT_TRUE(Reached(marker));
  }

  // No echo came: the send fails at the time-out, and its copy stays, marked failed.
  ASSERT_TRUE(sent.WaitFor(1));
  EXPECT_FALSE(sent.at(0).ok);
  EXPECT_EQ(sent.at(0).echo, nullptr);
  ASSERT_TRUE(recorder_.WaitUntil([&](Recorder& r) { return !r.failures_.empty(); }));
  recorder_.Read([&](Recorder& r) {
    EXPECT_EQ(r.failures_, std::vector<std::string>{tracking_id});
    // What Eve sent is hers wherever it went. The later forgeries repeat the first one's
    // sender, device and tracking id, so they are dropped as copies of it.
    EXPECT_TRUE(r.Has(r.messages_, "forged 1"));
    for (const Message& m : r.messages_) {
      if (m.content().rfind("forged", 0) != 0) continue;
      EXPECT_EQ(m.uid(), "u3") << m.content();
      EXPECT_FALSE(m.is_read()) << m.content();
    }
    return 0;
  });
  const auto closed = Cached("c-closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]->content(), "never delivered");
  EXPECT_EQ(closed[0]->message_id(), Message::LocalMessageId(std::stoll(tracking_id)));
  EXPECT_EQ(closed[0]->state(), Message::kStateLocal);
  for (const char* conversation : {"im-eve", "c1"}) {
    for (const auto& m : Cached(conversation)) EXPECT_EQ(m->uid(), "u3") << m->content();
  }
  EXPECT_EQ(sent.size(), 1u);
}

TEST_F(HostilePeerTest, ADirectMessageIsFromTheAccountThatSentIt) {
  // Eve signs in as resource u2 and writes what a channel message of Bob's would carry.
  struct Case {
    const char* what;
    const char* channel_type;
  };
  const Case cases[] = {
      {"claims to be a channel message", "1"},
      {"says it is direct", "2"},
      {"names no kind", "9"},
  };
  std::unique_ptr<BareXmppClient> eve = xmpp_->ConnectedClient("u3", "pw3", "u2");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string body = std::string("from whom? ") + c.what;
    eve->SendRaw(Stanza("chat", Me(), body, c.channel_type, "im-eve"));
    eve->SendRaw(Marker(std::string("marker ") + c.what));
    ASSERT_TRUE(Reached(std::string("marker ") + c.what));
    recorder_.Read([&](Recorder& r) {
      const Message* seen = r.Find(r.direct_, body);
      EXPECT_FALSE(r.Has(r.channel_, body));
      EXPECT_NE(seen, nullptr);
      if (!seen) return 0;
      EXPECT_EQ(seen->uid(), "u3");
      EXPECT_EQ(seen->from_id(), "u3");
      EXPECT_EQ(seen->channel_type(), Message::kChannelTypeIM);
      EXPECT_EQ(seen->ChannelID(), "im-eve");
      return 0;
    });
    const auto rows = Cached("im-eve");
    const Message* stored = CachedWith(rows, body);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->uid(), "u3");
  }
  // Nothing went into a "channel" named after Eve's account.
  EXPECT_TRUE(Cached("u3").empty());
  EXPECT_EQ(ombrel::MemoryCache::SharedCache()->NumUnreadInChannel("im-eve"),
            (ombrel::_NumUnread{3, 3}));
}

TEST_F(HostilePeerTest, ADirectMessageGoesOnlyIntoAConversationOfItsSender) {
  // Filed in the IM with Mallory that the service opens once asked.
  static constexpr char kHers[] = "(hers)";
  std::unique_ptr<BareXmppClient> bob = xmpp_->ConnectedClient("u2", "pw2");
  std::unique_ptr<BareXmppClient> eve = xmpp_->ConnectedClient("u3", "pw3");
  std::unique_ptr<BareXmppClient> mallory = xmpp_->ConnectedClient("u4", "pw4");
  struct Case {
    const char* what;
    BareXmppClient* sender;
    const char* session_id;
    const char* filed_in;  // "" when dropped
  };
  const Case cases[] = {
      {"Bob in his own IM", bob.get(), "im-bob", "im-bob"},
      {"Eve naming Bob's IM goes to hers", eve.get(), "im-bob", "im-eve"},
      {"Eve naming nothing goes to hers", eve.get(), "", "im-eve"},
      {"Mallory, without an IM, naming Bob's", mallory.get(), "im-bob", ""},
      {"Mallory naming nothing", mallory.get(), "", ""},
      // The service does not list it: it waits for the service's lists, then goes into the
      // user's IM with her, which the service hands back when asked (not the id she named).
      {"Mallory naming an IM nobody knows", mallory.get(), "im-new", kHers},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.sender->SendRaw(Stanza("chat", Me(), c.what, "2", c.session_id));
    c.sender->SendRaw(Marker(std::string("marker ") + c.what));
    ASSERT_TRUE(Reached(std::string("marker ") + c.what));
    std::string filed_in = c.filed_in;
    std::vector<std::string> conversations = {"im-bob", "im-eve", "im-new"};
    if (filed_in == kHers) {
      // It waits for the lists and the ask, which the marker does not.
      EXPECT_TRUE(recorder_.WaitUntil([&](Recorder& r) { return r.Has(r.direct_, c.what); }));
      std::unique_ptr<ombrel::IM> hers =
          Director::DefaultDirector()->im_manager()->FetchImFromCacheByToUid("u4");
      ASSERT_NE(hers, nullptr);
      filed_in = hers->im_id();
      conversations.push_back(filed_in);
    }
    const bool dropped = filed_in.empty();
    recorder_.Read([&](Recorder& r) {
      EXPECT_EQ(r.Has(r.messages_, c.what), !dropped);
      const Message* seen = r.Find(r.direct_, c.what);
      if (!dropped && seen) {
        EXPECT_EQ(seen->ChannelID(), filed_in);
      }
      return 0;
    });
    for (const std::string& conversation : conversations) {
      const bool here = CachedWith(Cached(conversation), c.what) != nullptr;
      EXPECT_EQ(here, conversation == filed_in) << conversation;
    }
  }
  // Only Bob's message counts in Bob's IM.
  EXPECT_EQ(ombrel::MemoryCache::SharedCache()->NumUnreadInChannel("im-bob"),
            (ombrel::_NumUnread{1, 1}));
  EXPECT_EQ(ombrel::MemoryCache::SharedCache()->NumUnreadInChannel("im-eve"),
            (ombrel::_NumUnread{2, 2}));
}

// A member with no IM with the user names conversations of her own making, and writes to a
// channel the XMPP server routes but the service never listed: no table is made for any of
// them, and the channel's messages are not stored, shown or counted; her direct messages go
// into the user's IM with her, which the service hands back when asked. Messages of an IM and
// a channel the service lists, but the cache does not hold yet, wait for its lists and then
// arrive once each, in order.
TEST_F(HostilePeerTest, OnlyConversationsTheServiceListsGetMessages) {
  std::unique_ptr<BareXmppClient> mallory = xmpp_->ConnectedClient("u4", "pw4");
  std::unique_ptr<BareXmppClient> dan = xmpp_->ConnectedClient("u5", "pw5");
  std::unique_ptr<BareXmppClient> bob = xmpp_->ConnectedClient("u2", "pw2");
  for (int i = 0; i < 5; ++i) {
    mallory->SendRaw(Stanza("chat", Me(), "made up " + std::to_string(i), "2",
                            "im-made-up-" + std::to_string(i)));
  }
  for (int i = 0; i < 3; ++i) {
    mallory->SendRaw(
        Stanza("groupchat", Channel("c-unlisted"), "unlisted " + std::to_string(i), "1", ""));
  }
  // Her messages before this one have been dispatched when it arrives.
  mallory->SendRaw(Marker("mallory done"));
  ASSERT_TRUE(Reached("mallory done"));
  for (const char* text : {"dan 1", "dan 2", "dan 3"}) {
    dan->SendRaw(Stanza("chat", Me(), text, "2", "im-dan"));
  }
  for (const char* text : {"new channel 1", "new channel 2"}) {
    bob->SendRaw(Stanza("groupchat", Channel("c-new"), text, "1", ""));
  }
  // Dan's and Bob's may pass Mallory's, which wait for her IM after the lists have come.
  ASSERT_TRUE(recorder_.WaitUntil([](Recorder& r) {
    return r.Has(r.direct_, "dan 3") && r.Has(r.channel_, "new channel 2") &&
           r.Has(r.direct_, "made up 4");
  }));

  // Each of them is seen once, in the order written (the three may interleave).
  recorder_.Read([](Recorder& r) {
    std::vector<std::string> dan, bob, others;
    for (const Message& m : r.messages_) {
      (m.uid() == "u5" ? dan : m.uid() == "u2" ? bob : others).push_back(m.content());
    }
    EXPECT_EQ(dan, (std::vector<std::string>{"dan 1", "dan 2", "dan 3"}));
    EXPECT_EQ(bob, (std::vector<std::string>{"new channel 1", "new channel 2"}));
    std::sort(others.begin(), others.end());
    EXPECT_EQ(others, (std::vector<std::string>{"made up 0", "made up 1", "made up 2", "made up 3",
                                                "made up 4", "mallory done"}));
    return 0;
  });
  std::unique_ptr<ombrel::IM> hers =
      Director::DefaultDirector()->im_manager()->FetchImFromCacheByToUid("u4");
  ASSERT_NE(hers, nullptr);
  std::vector<std::string> tables = {"message_c-new", "message_c1", "message_im-dan",
                                     "message_" + hers->im_id()};
  std::sort(tables.begin(), tables.end());
  EXPECT_EQ(ConversationTables(), tables);
  std::vector<std::string> dans;
  for (const auto& m : Cached("im-dan")) dans.push_back(m->content());
  EXPECT_EQ(dans, (std::vector<std::string>{"dan 1", "dan 2", "dan 3"}));
  EXPECT_EQ(Cached("c-new").size(), 2u);
  // The counters change right after the handlers have seen a message: Dan's last and Bob's
  // last, whichever came later.
  ombrel::MemoryCache* counters = ombrel::MemoryCache::SharedCache();
  EXPECT_TRUE(ombreltest::Settles([&] {
    return counters->NumUnreadInChannel("c-new") == ombrel::_NumUnread{0, 2} &&
           counters->NumUnreadInChannel("im-dan") == ombrel::_NumUnread{3, 3};
  }));
  EXPECT_EQ(counters->NumUnreadInChannel("im-made-up-0"), (ombrel::_NumUnread{0, 0}));
  EXPECT_EQ(counters->NumUnreadInChannel("c-unlisted"), (ombrel::_NumUnread{0, 0}));
  EXPECT_EQ(counters->NumUnreadInChannel(hers->im_id()), (ombrel::_NumUnread{5, 5}));
  EXPECT_EQ(counters->TotalNumUnread(), (ombrel::_NumUnread{8, 11}));
  // The lists the service gave are the cache's now.
  EXPECT_NE(Director::DefaultDirector()->im_manager()->FetchImFromCacheByImId("im-dan"), nullptr);
}

// The session's own sink, but the first look-up of the user's IM with a member stores that IM
// in the cache right after it has answered, as lists that arrive at that moment do.
class ListsStoredMidway : public ombrel::XmppMessageSink {
 public:
  ListsStoredMidway(std::shared_ptr<ombrel::XmppMessageSink> sink, ombrel::IM im)
      : sink_(std::move(sink)), im_(std::move(im)) {}
  std::optional<std::string> ImWith(const std::string& uid) override {
    std::optional<std::string> im_id = sink_->ImWith(uid);
    if (uid == im_.to_uid() && !stored_) {
      stored_ = true;
      EXPECT_TRUE(Director::DefaultDirector()->im_manager()->SaveImToCache(im_, 0));
    }
    return im_id;
  }
  bool SaveMessage(const Message& message) override { return sink_->SaveMessage(message); }
  bool SaveEcho(const Message& echo) override { return sink_->SaveEcho(echo); }
  std::optional<std::string> ImPartner(const std::string& im_id) override {
    return sink_->ImPartner(im_id);
  }
  std::optional<bool> IsKnownConversation(const std::string& id) override {
    return sink_->IsKnownConversation(id);
  }
  void ReloadConversations(const std::vector<ImClaim>& claims, bool channels, bool ims,
                           std::function<void(bool, std::vector<Unconfirmed>)> done) override {
    sink_->ReloadConversations(claims, channels, ims, std::move(done));
  }
  bool MarkMissing(const std::string& conversation, Message::ChannelType type,
                   int64_t since) override {
    return sink_->MarkMissing(conversation, type, since);
  }
  int64_t KeepWaiting(const Waiting& waiting) override { return sink_->KeepWaiting(waiting); }
  bool WaitingAfter(int64_t after, size_t limit, std::vector<Waiting>* out) override {
    return sink_->WaitingAfter(after, limit, out);
  }
  bool AdmitWaiting(int64_t seq, const Message& message, bool echo) override {
    return sink_->AdmitWaiting(seq, message, echo);
  }
  bool DropWaiting(int64_t seq) override { return sink_->DropWaiting(seq); }
  bool MarkWaiting(const WaitingMark& mark) override { return sink_->MarkWaiting(mark); }
  std::vector<WaitingMark> WaitingMarks() override { return sink_->WaitingMarks(); }
  void ForgetWaitingMark(const std::string& key) override { sink_->ForgetWaitingMark(key); }

 private:
  std::shared_ptr<ombrel::XmppMessageSink> sink_;
  ombrel::IM im_;
  bool stored_ = false;  // the client's thread alone asks
};

// The service's lists are stored while the client tells a direct message apart, between its
// look-ups of the IM the message names: Dan's first message, in the IM the lists now hold for
// him, is his, and goes into it.
TEST_F(HostilePeerTest, ADirectMessageWhoseImTheListsStoreAsItComesGoesIntoIt) {
  Director::DefaultDirector()->xmpp_client()->SetMessageSink(
      std::make_shared<ListsStoredMidway>(ChatManager::DefaultManager()->MessageSink(),
                                          ombrel::IM("im-dan", "u1", "u5", "u5", 0, false)));
  std::unique_ptr<BareXmppClient> dan = xmpp_->ConnectedClient("u5", "pw5");
  dan->SendRaw(Stanza("chat", Me(), "dan as the lists come", "2", "im-dan"));
  ASSERT_TRUE(
      recorder_.WaitUntil([](Recorder& r) { return r.Has(r.direct_, "dan as the lists come"); }));
  EXPECT_NE(CachedWith(Cached("im-dan"), "dan as the lists come"), nullptr);
}

// However many messages name unknown conversations, the service is asked for its lists once
// for them all while a reload is under way, and once more for what came meanwhile: never once
// a message.
TEST_F(HostilePeerTest, ABurstOfUnknownConversationsAsksTheServiceForItsListsOnlyOnceOrTwice) {
  // The first answer is the lists as they stood before Dan's IM, and it waits at the service
  // until the burst has come.
  json before_dan = peer_->ViewAs("u1", "t1", "/api/sessions");
  before_dan["data"].erase(std::remove_if(before_dan["data"].begin(), before_dan["data"].end(),
                                          [](const json& im) { return im["_id"] == "im-dan"; }),
                           before_dan["data"].end());
  ScriptNext("GET", "/api/sessions", {{"hold", "lists"}, {"body", before_dan.dump()}});
  peer_->ClearLog();
  std::unique_ptr<BareXmppClient> mallory = xmpp_->ConnectedClient("u4", "pw4");
  std::unique_ptr<BareXmppClient> dan = xmpp_->ConnectedClient("u5", "pw5");
  constexpr int kMadeUp = 50;
  for (int i = 0; i < kMadeUp; ++i) {
    mallory->SendRaw(Stanza("chat", Me(), "made up " + std::to_string(i), "2",
                            "im-made-up-" + std::to_string(i)));
  }
  mallory->SendRaw(Marker("mallory done"));
  ASSERT_TRUE(Reached("mallory done"));
  ASSERT_TRUE(peer_->WaitParked("lists"));
  // Dan's message comes after every one of Mallory's, and only the next lists name his IM:
  // once it is shown, hers have all been settled.
  dan->SendRaw(Stanza("chat", Me(), "dan after the burst", "2", "im-dan"));
  peer_->Release("lists");
  ASSERT_TRUE(
      recorder_.WaitUntil([](Recorder& r) { return r.Has(r.direct_, "dan after the burst"); }));

  const json log = peer_->Log();
  // Two, unless Dan's message took longer to come than the pause between two reloads.
  EXPECT_GE(Requests(log, "GET", "/api/sessions"), 2u);
  EXPECT_LE(Requests(log, "GET", "/api/sessions"), 3u);
  EXPECT_EQ(Requests(log, "GET", "/api/channels"), 0u);
  // The user's IM with her is asked for once, and nothing she named is made active.
  EXPECT_EQ(Requests(log, "POST", "/api/session"), 1u);
  for (int i = 0; i < kMadeUp; ++i) {
    EXPECT_EQ(Requests(log, "PUT", "/api/sessions/im-made-up-" + std::to_string(i) + "/active"),
              0u);
  }
  // Her messages went into that IM.
  recorder_.Read([](Recorder& r) {
    EXPECT_EQ(r.direct_.size(), kMadeUp + 1u);
    EXPECT_EQ(r.messages_.size(), kMadeUp + 2u);
    return 0;
  });
  std::unique_ptr<ombrel::IM> hers =
      Director::DefaultDirector()->im_manager()->FetchImFromCacheByToUid("u4");
  ASSERT_NE(hers, nullptr);
  std::vector<std::string> tables = {"message_c1", "message_im-dan", "message_" + hers->im_id()};
  std::sort(tables.begin(), tables.end());
  EXPECT_EQ(ConversationTables(), tables);
}

// A reload of the lists that is late, fails or times out is no answer that a conversation is
// unknown: Bob's messages to c-new (listed by the service, not cached yet) all wait for the
// lists, and those a bound kept out are fetched once the lists name the channel.
TEST_F(HostilePeerTest, MessagesOfAListedChannelOutliveASlowOrFailingReload) {
  peer_->LinkChatServer(xmpp_->routed_messages_file());
  struct Case {
    const char* what;
    json rule;
    long timeout_seconds;  // of the core's requests
  };
  const Case cases[] = {
      {"late", {{"hold", "late"}, {"pass", true}}, 30},
      {"HTTP 500", {{"status", 500}, {"body", "oops"}}, 30},
      {"code 500", {{"body", json{{"code", 500}}.dump()}}, 30},
      {"timed out", {{"hold", "timed out"}, {"pass", true}}, 2},
  };
  std::unique_ptr<BareXmppClient> bob = xmpp_->ConnectedClient("u2", "pw2");
  // More than the bound of one sender's waiting messages.
  constexpr int kSent = 300;
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++round;
    const std::string channel = "c-new";
    // c-new is not cached at the start of each round; what the service holds stays.
    ASSERT_TRUE(Director::DefaultDirector()->channel_manager()->DeleteChannelInCache(channel, 0));
    peer_->PointCoreAt(peer_->port(), c.timeout_seconds);
    ScriptNext("GET", "/api/channels", c.rule);
    const std::string prefix = "round " + std::to_string(round) + " #";
    for (int i = 0; i < kSent; ++i) {
      bob->SendRaw(Stanza("groupchat", Channel(channel), prefix + std::to_string(i), "1", ""));
    }
    const std::string marker = std::string("sent ") + c.what;
    bob->SendRaw(Marker(marker));
    ASSERT_TRUE(Reached(marker));
    if (c.rule.contains("hold")) {
      const std::string gate = c.rule["hold"];
      ASSERT_TRUE(peer_->WaitParked(gate));
      // Only the reload held at the gate has the short time-out; its answer is let go only
      // once the client asked again.
      peer_->PointCoreAt(peer_->port());
      if (c.timeout_seconds < 30) {
        ASSERT_TRUE(recorder_.WaitUntil([&](Recorder& r) {
          return r.Has(r.channel_, prefix + std::to_string(kMaxWaitingPerSenderInTest - 1));
        }));
      }
      peer_->Release(gate);
    }
    auto stored = [&] { return CountCached(channel, prefix, kSent); };
    ASSERT_TRUE(recorder_.WaitUntil([&](Recorder& r) {
      return r.Has(r.channel_, prefix + std::to_string(kMaxWaitingPerSenderInTest - 1));
    }));
    const int before_sync = stored();
    Calls<bool> synced;
    ChatManager::DefaultManager()->SyncRecentMessagesWithServer(
        20, [&synced](bool ok, const std::string&) { synced.Add(ok); });
    ASSERT_TRUE(synced.WaitFor(1));
    EXPECT_TRUE(synced.at(0));
    // Those marked are fetched once the lists name their channel, maybe after that sync began.
    EXPECT_TRUE(ombreltest::Settles([&] { return stored() == kSent; }));
    std::printf("reload %s: %d of %d stored as they came, %d after the next sync\n", c.what,
                before_sync, kSent, stored());
  }
}

// Bob's messages in his IM, which the user closed, come while his messages to c-new fill what
// one sender may have waiting and the channels' list is on its way: they cannot wait, and leave
// a mark. The reload after asks for the user's IM with him (opening it again), and the mark has
// them fetched: more of them than a sync of recent messages brings.
TEST_F(HostilePeerTest, MessagesABoundKeptOutAreFetchedOnceTheirImIsListed) {
  peer_->LinkChatServer(xmpp_->routed_messages_file());
  Calls<bool> closed;
  Director::DefaultDirector()->im_manager()->CloseIM(
      "im-bob", [&closed](bool ok, const std::string&) { closed.Add(ok); });
  ASSERT_TRUE(closed.WaitFor(1));
  ASSERT_TRUE(closed.at(0));
  std::unique_ptr<BareXmppClient> bob = xmpp_->ConnectedClient("u2", "pw2");
  ScriptNext("GET", "/api/channels", {{"hold", "late"}, {"pass", true}});
  for (int i = 0; i < kMaxWaitingPerSenderInTest; ++i) {
    bob->SendRaw(Stanza("groupchat", Channel("c-new"), "to c-new #" + std::to_string(i), "1", ""));
  }
  constexpr int kKeptOut = 30;
  const std::string prefix = "bob in his closed IM #";
  for (int i = 0; i < kKeptOut; ++i) {
    bob->SendRaw(Stanza("chat", Me(), prefix + std::to_string(i), "2", "im-bob"));
  }
  bob->SendRaw(Marker("bob sent all"));
  ASSERT_TRUE(Reached("bob sent all"));
  ASSERT_TRUE(peer_->WaitParked("late"));
  peer_->Release("late");
  Calls<bool> synced;
  ChatManager::DefaultManager()->SyncRecentMessagesWithServer(
      20, [&synced](bool ok, const std::string&) { synced.Add(ok); });
  ASSERT_TRUE(synced.WaitFor(1));
  EXPECT_TRUE(
      ombreltest::Settles([&] { return CountCached("im-bob", prefix, kKeptOut) == kKeptOut; }));
  std::printf("kept out of a closed IM: %d of %d fetched\n",
              CountCached("im-bob", prefix, kKeptOut), kKeptOut);
}

// What a bound kept out of c-new is fetched once the lists name the channel, and its mark goes
// only once that fetch is recorded beside the cache. While no record can be made there (its
// folder cannot be made) and the service's history fails, the mark stays: the next start
// fetches every one of them, more than its sync of recent messages brings.
TEST_F(HostilePeerTest, MessagesABoundKeptOutOutliveAFetchThatCouldNotBeRecorded) {
  peer_->LinkChatServer(xmpp_->routed_messages_file());
  const std::filesystem::path unsynced = dir_.path() / "t1" / "u1" / "Unsynced";
  std::filesystem::remove_all(unsynced);
  // A file where the folder of those records goes.
  ASSERT_NO_FATAL_FAILURE(ombreltest::WriteFile(unsynced.string(), "not a folder"));
  ScriptNext("GET", "/api/channels", {{"hold", "lists"}, {"pass", true}});
  ScriptNext("GET", "/api/messages", {{"status", 500}, {"body", "oops"}, {"times", 0}});
  std::unique_ptr<BareXmppClient> bob = xmpp_->ConnectedClient("u2", "pw2");
  const std::string waited = "waited #";
  const std::string kept_out = "kept out #";
  constexpr int kKeptOut = 30;
  for (int i = 0; i < kMaxWaitingPerSenderInTest; ++i) {
    bob->SendRaw(Stanza("groupchat", Channel("c-new"), waited + std::to_string(i), "1", ""));
  }
  for (int i = 0; i < kKeptOut; ++i) {
    bob->SendRaw(Stanza("groupchat", Channel("c-new"), kept_out + std::to_string(i), "1", ""));
  }
  bob->SendRaw(Marker("bob sent all"));
  ASSERT_TRUE(Reached("bob sent all"));
  ASSERT_TRUE(peer_->WaitParked("lists"));
  peer_->ClearLog();
  peer_->Release("lists");
  // Those that waited go in; the fetch of the others is tried, and fails.
  ASSERT_TRUE(recorder_.WaitUntil([&](Recorder& r) {
    return r.Has(r.channel_, waited + std::to_string(kMaxWaitingPerSenderInTest - 1));
  }));
  ASSERT_TRUE(
      ombreltest::Settles([&] { return Requests(peer_->Log(), "GET", "/api/messages") > 0; }));
  EndSession();

  std::filesystem::remove(unsynced);
  peer_->ClearScripts();
  ASSERT_NO_FATAL_FAILURE(StartAgain(dir_.path().string()));
  EXPECT_TRUE(
      ombreltest::Settles([&] { return CountCached("c-new", kept_out, kKeptOut) == kKeptOut; }));
  EXPECT_EQ(CountCached("c-new", waited, kMaxWaitingPerSenderInTest), kMaxWaitingPerSenderInTest);
  std::printf("kept out while no fetch could be recorded, then started again: %d of %d in c-new\n",
              CountCached("c-new", kept_out, kKeptOut), kKeptOut);
}

// Bob writes to c-new (listed by the service, not cached yet) while the cache refuses writes:
// another process holds its lock, or the disk is full. His messages cannot wait in it and leave
// a mark beside it, nothing waits for the lock, and the lists the service answers meanwhile
// (which the cache cannot take either) settle nothing. Once the cache takes writes again, the
// next reload stores the lists and the mark has every message fetched.
TEST_F(HostilePeerTest, MessagesOfAListedChannelOutliveACacheThatRefusesWrites) {
  peer_->LinkChatServer(xmpp_->routed_messages_file());
  EndSession();
  ombreltest::TempDir cache;
  // Made before the sessions open their caches, so that their connections go through it.
  ombreltest::FullDiskVfs disk(cache.path().string());
  const std::string db = (cache.path() / "t1" / "u1" / "Ombrel.db").string();
  ASSERT_NO_FATAL_FAILURE(ombreltest::InstallDefaultSession(
      ombrel::Token("u1", session_.token, "pw1", session_.secret), cache.path().string(), "dev1"));
  ASSERT_NO_FATAL_FAILURE(ombreltest::KnowChannel("c1"));
  ASSERT_NO_FATAL_FAILURE(Connect(&recorder_));
  ombreltest::RawDb other(db, true);
  struct Fault {
    const char* what;
    std::function<void(bool)> set;
  };
  const Fault faults[] = {
      {"lock held", [&](bool on) { ASSERT_EQ(other.Exec(on ? "BEGIN IMMEDIATE" : "COMMIT"), 0); }},
      // The log emptied first: a write that fits in room the log already has is no failure.
      {"disk full",
       [&](bool on) {
         if (on) {
           ASSERT_EQ(other.Exec("PRAGMA wal_checkpoint(TRUNCATE)"), 0);
         }
         disk.SetFull(on);
       }},
  };
  std::unique_ptr<BareXmppClient> bob = xmpp_->ConnectedClient("u2", "pw2");
  constexpr int kSent = 50;
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.what);
    ASSERT_TRUE(Director::DefaultDirector()->channel_manager()->DeleteChannelInCache("c-new", 0));
    // Each answer of the lists waits at the service: the first until the messages have come,
    // the next until the cache takes writes again.
    const std::string first = std::string(fault.what) + ", first";
    const std::string next = std::string(fault.what) + ", next";
    ScriptNext("GET", "/api/channels", {{"hold", first}, {"pass", true}});
    ScriptNext("GET", "/api/channels", {{"hold", next}, {"pass", true}});
    disk.ForgetSleeps();
    ASSERT_NO_FATAL_FAILURE(fault.set(true));
    const std::string prefix = std::string(fault.what) + " #";
    for (int i = 0; i < kSent; ++i) {
      bob->SendRaw(Stanza("groupchat", Channel("c-new"), prefix + std::to_string(i), "1", ""));
    }
    const std::string marker = std::string("sent, ") + fault.what;
    bob->SendRaw(Marker(marker));
    ASSERT_TRUE(Reached(marker));
    EXPECT_FALSE(disk.SleptAny()) << "a message waited for the lock";
    // The service answers the lists; the cache cannot take them. The client asks again later.
    ASSERT_TRUE(peer_->WaitParked(first));
    peer_->Release(first);
    ASSERT_TRUE(peer_->WaitParked(next));
    ASSERT_NO_FATAL_FAILURE(fault.set(false));
    peer_->Release(next);
    EXPECT_TRUE(ombreltest::Settles([&] { return CountCached("c-new", prefix, kSent) == kSent; }));
    std::printf("%s while they came: %d of %d in c-new once the cache took writes again\n",
                fault.what, CountCached("c-new", prefix, kSent), kSent);
    recorder_.Read([&](Recorder& r) {
      EXPECT_FALSE(r.Has(r.channel_, prefix + "0"));  // fetched, not received: the view reads it
      return 0;
    });
  }
}

// A look-up of the cache that fails tells nothing about a conversation. A message whose look-up
// failed when it came waits for the lists, even in a conversation the session knows; and one
// whose look-up fails again while the lists' answer settles it keeps waiting, instead of being
// dropped as not listed. Each goes into its conversation once the cache can be read.
TEST_F(HostilePeerTest, AMessageWhoseLookUpFailedWaitsAndIsNotDropped) {
  ombreltest::RefusedReads reads((dir_.path() / "t1" / "u1" / "Ombrel.db").string());
  ASSERT_NO_FATAL_FAILURE(OpenAgain());
  std::unique_ptr<BareXmppClient> bob = xmpp_->ConnectedClient("u2", "pw2");
  std::unique_ptr<BareXmppClient> eve = xmpp_->ConnectedClient("u3", "pw3");
  bob->SendRaw(Marker("bob is here"));
  ASSERT_TRUE(Reached("bob is here"));
  // The look-ups of the client's thread fail; the lists are still stored and read elsewhere.
  const std::thread::id client = recorder_.Read([](Recorder& r) { return r.thread_; });
  struct Case {
    const char* what;
    BareXmppClient* sender;
    std::string stanza;
    const char* conversation;
    const char* lists;
  };
  const Case cases[] = {
      {"in a channel the session does not know yet", bob.get(),
       Stanza("groupchat", Channel("c-new"), "in a channel the session does not know yet", "1", ""),
       "c-new", "/api/channels"},
      {"in the sender's IM, named", eve.get(),
       Stanza("chat", Me(), "in the sender's IM, named", "2", "im-eve"), "im-eve", "/api/sessions"},
      {"in the sender's IM, not named", eve.get(),
       Stanza("chat", Me(), "in the sender's IM, not named", "2", ""), "im-eve", "/api/sessions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptNext("GET", c.lists, {{"hold", c.what}, {"pass", true}});
    reads.Refuse({"Channels", "sessions"}, client);
    c.sender->SendRaw(c.stanza);
    // It waits, and asks for the lists.
    ASSERT_TRUE(peer_->WaitParked(c.what));
    const int before = reads.refused();
    peer_->Release(c.what);
    ASSERT_TRUE(ombreltest::Settles([&] { return reads.refused() > before; }));
    reads.Allow();
    EXPECT_TRUE(recorder_.WaitUntil([&](Recorder& r) { return r.Has(r.messages_, c.what); }));
    EXPECT_NE(CachedWith(Cached(c.conversation), c.what), nullptr);
  }
  recorder_.Read([&](Recorder& r) {
    for (const Case& c : cases) {
      EXPECT_EQ(std::count_if(r.messages_.begin(), r.messages_.end(),
                              [&](const Message& m) { return m.content() == c.what; }),
                1)
          << c.what;
    }
    return 0;
  });
}

// The unread counters count each message once: those kept waiting before the waiting ones are
// counted again in the same session (after a count that failed, or with the sink bound again)
// are this session's, not an earlier one's that the service's counters hold already.
TEST_F(HostilePeerTest, MessagesKeptBeforeTheWaitingOnesAreCountedAgainAreCountedUnread) {
  ombreltest::RefusedReads reads((dir_.path() / "t1" / "u1" / "Ombrel.db").string());
  const std::string db = (dir_.path() / "t1" / "u1" / "Ombrel.db").string();
  std::unique_ptr<BareXmppClient> bob = xmpp_->ConnectedClient("u2", "pw2");
  struct Case {
    const char* what;
    bool count_fails;  // else the sink is bound again
  };
  const Case cases[] = {{"a count that failed", true}, {"the sink bound again", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The count of what waits, at the connection and as the first message comes, fails.
    if (c.count_fails) reads.Refuse({"WaitingMessages"});
    ASSERT_NO_FATAL_FAILURE(OpenAgain());
    // c-new, which the service lists, is not cached at the start of each round.
    ASSERT_TRUE(Director::DefaultDirector()->channel_manager()->DeleteChannelInCache("c-new", 0));
    ScriptNext("GET", "/api/channels", {{"hold", c.what}, {"pass", true}});
    const std::string first = std::string(c.what) + ", first";
    const std::string second = std::string(c.what) + ", second";
    bob->SendRaw(Stanza("groupchat", Channel("c-new"), first, "1", ""));
    ASSERT_TRUE(peer_->WaitParked(c.what));
    if (c.count_fails) {
      reads.Allow();
    } else {
      ombrel::XmppClient::Shared()->SetMessageSink(ChatManager::DefaultManager()->MessageSink());
    }
    // Counted again as it comes.
    bob->SendRaw(Stanza("groupchat", Channel("c-new"), second, "1", ""));
    ASSERT_TRUE(ombreltest::Settles([&] {
      return ombreltest::QueryRows(db, "SELECT COUNT(*) FROM WaitingMessages") ==
             ombreltest::Rows({{"2"}});
    }));
    peer_->Release(c.what);
    ASSERT_TRUE(recorder_.WaitUntil([&](Recorder& r) { return r.Has(r.channel_, second); }));
    // The counters change right after the handlers have seen it.
    ombrel::MemoryCache* counters = ombrel::MemoryCache::SharedCache();
    ombreltest::Settles([&] {
      return counters->NumUnreadInChannel("c-new") == ombrel::_NumUnread{0, 2};
    });
    EXPECT_EQ(counters->NumUnreadInChannel("c-new"), (ombrel::_NumUnread{0, 2}));
  }
}

// The IMs that cannot be read, for the whole session, tell nothing about a channel: a message of
// a channel the cache holds goes in as it comes, and does not wait behind the unread table
// (with every message after it, while that table stays unreadable).
TEST_F(HostilePeerTest, AnUnreadableImTableHoldsBackNoChannelMessage) {
  const std::string db = (dir_.path() / "t1" / "u1" / "Ombrel.db").string();
  ombreltest::RefusedReads reads(db);
  ASSERT_NO_FATAL_FAILURE(OpenAgain());
  std::unique_ptr<BareXmppClient> bob = xmpp_->ConnectedClient("u2", "pw2");
  bob->SendRaw(Marker("bob is here"));
  ASSERT_TRUE(Reached("bob is here"));
  const std::thread::id client = recorder_.Read([](Recorder& r) { return r.thread_; });
  reads.Refuse({"sessions"}, client);
  const std::string what = "in a channel the cache holds";
  bob->SendRaw(Stanza("groupchat", Channel("c1"), what, "1", ""));
  EXPECT_TRUE(recorder_.WaitUntil([&](Recorder& r) { return r.Has(r.messages_, what); }));
  // A write the cache refused meanwhile (a reader's lock) is stored again a little later.
  EXPECT_TRUE(ombreltest::Settles([&] { return CachedWith(Cached("c1"), what) != nullptr; }));
  EXPECT_EQ(ombreltest::QueryRows(db, "SELECT COUNT(*) FROM WaitingMessages"),
            ombreltest::Rows({{"0"}}));
  reads.Allow();
}

// While what waits cannot be read, what this run kept counts still: a member sending a stream
// of messages meanwhile keeps no more waiting in the cache than their bound lets, the rest
// leave a mark. A failed count of the cache took what this run had counted with it.
TEST_F(HostilePeerTest, TheBoundOfASenderHoldsWhileWhatWaitsCannotBeRead) {
  const std::string db = (dir_.path() / "t1" / "u1" / "Ombrel.db").string();
  ombreltest::RefusedReads reads(db);
  reads.Refuse({"WaitingMessages"});
  ASSERT_NO_FATAL_FAILURE(OpenAgain());
  std::unique_ptr<BareXmppClient> mallory = xmpp_->ConnectedClient("u4", "pw4");
  // The lists' answer waits, so that nothing is settled meanwhile.
  ScriptNext("GET", "/api/sessions", {{"hold", "lists"}, {"pass", true}});
  const size_t sent = kMaxWaitingPerSenderInTest + 20;
  for (size_t i = 0; i < sent; ++i) {
    mallory->SendRaw(Stanza("chat", Me(), "stream " + std::to_string(i), "2", "im-made-up"));
  }
  mallory->SendRaw(Marker("mallory done"));
  ASSERT_TRUE(Reached("mallory done"));
  EXPECT_GT(reads.refused(), 0);
  EXPECT_EQ(ombreltest::QueryRows(db, "SELECT COUNT(*) FROM WaitingMessages"),
            ombreltest::Rows({{std::to_string(kMaxWaitingPerSenderInTest)}}));
  // The rest are one mark, of her.
  EXPECT_EQ(
      std::distance(std::filesystem::directory_iterator(dir_.path() / "t1" / "u1" / "Waiting"),
                    std::filesystem::directory_iterator()),
      1);
  reads.Allow();
  ASSERT_TRUE(peer_->WaitParked("lists"));
  peer_->Release("lists");
}

// A sender whose IM the service refuses (an error, or not found: someone not in the team) holds
// back no one else: the lists answer, so another member's new IM and message appear with the
// first reload. The refused sender's own claim stays open: their message waits, and goes in
// once the service gives their IM (after a pause of theirs), never dropped meanwhile.
TEST_F(HostilePeerTest, ARefusedImRequestHoldsBackOnlyItsOwnSender) {
  struct Case {
    const char* what;
    const char* sender;  // no IM with the user yet
    const char* password;
    json refusal;  // the service's next answer to the request for the sender's IM
    bool given_later;
  };
  const Case cases[] = {
      {"HTTP 403", "u4", "pw4", {{"status", 403}, {"body", "forbidden"}}, true},
      {"code 500", "u6", "pw6", {{"body", json{{"code", 500}}.dump()}}, true},
      {"not in the team", "u7", "pw7", nullptr, false},
  };
  const ombrel::IMManager* ims = Director::DefaultDirector()->im_manager();
  std::unique_ptr<BareXmppClient> dan = xmpp_->ConnectedClient("u5", "pw5");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Dan's IM is listed but not cached: his message waits for the lists as well.
    ASSERT_TRUE(ims->DeleteImInCache("im-dan", 0));
    std::unique_ptr<BareXmppClient> sender = xmpp_->ConnectedClient(c.sender, c.password);
    if (!c.refusal.is_null()) ScriptNext("POST", "/api/session", c.refusal);
    // The first reload waits at the service until Dan's message has come too.
    ScriptNext("GET", "/api/sessions", {{"hold", c.what}, {"pass", true}});
    peer_->ClearLog();
    const std::string refused = std::string("from ") + c.sender + ", " + c.what;
    sender->SendRaw(Stanza("chat", Me(), refused, "2", std::string("im-made-up-") + c.sender));
    ASSERT_TRUE(peer_->WaitParked(c.what));
    const std::string dans = std::string("dan beside ") + c.what;
    dan->SendRaw(Stanza("chat", Me(), dans, "2", "im-dan"));
    dan->SendRaw(Marker(dans + ", done"));
    ASSERT_TRUE(Reached(dans + ", done"));
    peer_->Release(c.what);

    ASSERT_TRUE(recorder_.WaitUntil([&](Recorder& r) { return r.Has(r.direct_, dans); }));
    // With that one reload: the lists and the refused IM were asked for once each.
    const json log = peer_->Log();
    EXPECT_EQ(Requests(log, "GET", "/api/sessions"), 1u);
    EXPECT_EQ(Requests(log, "POST", "/api/session"), 1u);
    EXPECT_NE(CachedWith(Cached("im-dan"), dans), nullptr);
    recorder_.Read([&](Recorder& r) {
      EXPECT_FALSE(r.Has(r.messages_, refused));
      return 0;
    });
    if (c.given_later) {
      EXPECT_TRUE(recorder_.WaitUntil([&](Recorder& r) { return r.Has(r.direct_, refused); }));
      std::unique_ptr<ombrel::IM> theirs = ims->FetchImFromCacheByToUid(c.sender);
      ASSERT_NE(theirs, nullptr);
      EXPECT_NE(CachedWith(Cached(theirs->im_id()), refused), nullptr);
    }
  }
}

// Bob's messages to c-new (listed by the service, not cached) wait while the client's reload
// of the lists is held at the service; the program's start chain lists the conversations and
// takes the service's counters, which count them already. Whichever of those counters and the
// client's reload comes first, each message is counted once; a message after them once more.
TEST_F(HostilePeerTest,
       AWaitedMessageIsCountedUnreadOnceWhicheverOfTheCountersAndTheReloadComesFirst) {
  struct Case {
    const char* what;
    bool counters_first;
  };
  const Case cases[] = {{"the service's counters first", true}, {"the reload first", false}};
  constexpr int kSent = 30;
  std::unique_ptr<BareXmppClient> bob = xmpp_->ConnectedClient("u2", "pw2");
  ombrel::MemoryCache* counters = ombrel::MemoryCache::SharedCache();
  peer_->SetState({{"unread", {{"c-new", {{"show", 0}, {"unread", kSent}}}}}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(Director::DefaultDirector()->channel_manager()->DeleteChannelInCache("c-new", 0));
    counters->SetNumUnreadInChannel("c-new", {});
    ScriptNext("GET", "/api/channels", {{"hold", c.what}, {"pass", true}});
    const std::string prefix = std::string(c.what) + " #";
    for (int i = 0; i < kSent; ++i) {
      bob->SendRaw(Stanza("groupchat", Channel("c-new"), prefix + std::to_string(i), "1", ""));
    }
    bob->SendRaw(Marker(prefix + "sent"));
    ASSERT_TRUE(Reached(prefix + "sent"));
    ASSERT_TRUE(peer_->WaitParked(c.what));
    // The main window's start chain: the lists, then the service's counters.
    auto take_counters = [&] {
      Calls<bool> steps;
      Director::DefaultDirector()->channel_manager()->GetChannels(
          false, [&steps](bool ok, const std::string&, auto) { steps.Add(ok); });
      ASSERT_TRUE(steps.WaitFor(1));
      Director::DefaultDirector()->im_manager()->GetIMs(
          [&steps](bool ok, const std::string&, auto) { steps.Add(ok); });
      ASSERT_TRUE(steps.WaitFor(2));
      ChatManager::DefaultManager()->GetNumUnreadFromServer(
          [&steps](bool ok, const std::string&) { steps.Add(ok); });
      ASSERT_TRUE(steps.WaitFor(3));
      for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(steps.at(i)) << "step " << i;
      EXPECT_EQ(counters->NumUnreadInChannel("c-new"), (ombrel::_NumUnread{0, kSent}));
    };
    auto let_reload_answer = [&] {
      peer_->Release(c.what);
      ASSERT_TRUE(recorder_.WaitUntil(
          [&](Recorder& r) { return r.Has(r.channel_, prefix + std::to_string(kSent - 1)); }));
    };
    if (c.counters_first) {
      ASSERT_NO_FATAL_FAILURE(take_counters());
      ASSERT_NO_FATAL_FAILURE(let_reload_answer());
    } else {
      ASSERT_NO_FATAL_FAILURE(let_reload_answer());
      // Counted as they were let in.
      EXPECT_TRUE(ombreltest::Settles([&] {
        return counters->NumUnreadInChannel("c-new") == ombrel::_NumUnread{0, kSent};
      }));
      ASSERT_NO_FATAL_FAILURE(take_counters());
    }
    // One more, which nobody counted before: once it is counted, so is everything before it.
    bob->SendRaw(Stanza("groupchat", Channel("c-new"), prefix + "after", "1", ""));
    ASSERT_TRUE(
        recorder_.WaitUntil([&](Recorder& r) { return r.Has(r.channel_, prefix + "after"); }));
    EXPECT_TRUE(ombreltest::Settles(
        [&] { return counters->NumUnreadInChannel("c-new").unread >= kSent + 1; }));
    EXPECT_EQ(counters->NumUnreadInChannel("c-new"), (ombrel::_NumUnread{0, kSent + 1}));
    EXPECT_EQ(CountCached("c-new", prefix, kSent), kSent);
  }
  peer_->SetState({{"unread", {{"c-new", {{"show", 0}, {"unread", 0}}}}}});
}

// A feed notice is nobody's message and names no conversation of the user's: one naming the
// made-up IM a waiting message named neither waits with it nor is stored once the lists
// answer, so it makes no table for that id.
TEST_F(HostilePeerTest, AFeedNamingTheIdOfAWaitingMessageMakesNoTable) {
  std::unique_ptr<BareXmppClient> mallory = xmpp_->ConnectedClient("u4", "pw4");
  constexpr int kMadeUp = 5;
  for (int i = 0; i < kMadeUp; ++i) {
    const std::string id = "im-made-up-" + std::to_string(i);
    mallory->SendRaw(Stanza("chat", Me(), "made up " + std::to_string(i), "2", id));
    mallory->SendRaw(
        "<message type='headline' to='" + Me() + "'><body>{\"feed\":" + std::to_string(i) +
        "}</body><zr_type>0</zr_type><zr_tt>2</zr_tt><zr_sid>" + id + "</zr_sid></message>");
  }
  mallory->SendRaw(Marker("mallory done"));
  ASSERT_TRUE(Reached("mallory done"));
  // Her chats go into her IM once the service gives it; the feeds reach the handlers alone.
  ASSERT_TRUE(recorder_.WaitUntil(
      [&](Recorder& r) { return r.Has(r.direct_, "made up " + std::to_string(kMadeUp - 1)); }));
  recorder_.Read([&](Recorder& r) {
    int feeds = 0;
    for (const Message& m : r.messages_) feeds += m.IsFeedMessage(nullptr) ? 1 : 0;
    EXPECT_EQ(feeds, kMadeUp);
    return 0;
  });
  std::unique_ptr<ombrel::IM> hers =
      Director::DefaultDirector()->im_manager()->FetchImFromCacheByToUid("u4");
  ASSERT_NE(hers, nullptr);
  std::vector<std::string> tables = {"message_c1", "message_" + hers->im_id()};
  std::sort(tables.begin(), tables.end());
  EXPECT_EQ(ConversationTables(), tables);
  // Stored right after the handlers have seen each.
  EXPECT_TRUE(ombreltest::Settles(
      [&] { return CountCached(hers->im_id(), "made up ", kMadeUp) == kMadeUp; }));
}

// What the session logs (to standard output), caught in a file while one lives. GoogleTest
// reports a failure on standard output too: where the test has failed, what was caught is
// shown once the log is let go, so that the failure's own lines are not lost with the file.
class CapturedLog {
 public:
  explicit CapturedLog(std::filesystem::path file) : file_(std::move(file)) {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    const int fd = open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (saved_ >= 0 && fd >= 0) dup2(fd, STDOUT_FILENO);
    if (fd >= 0) close(fd);
  }
  ~CapturedLog() {
    std::fflush(stdout);
    if (saved_ < 0) return;
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    if (::testing::Test::HasFailure()) {
      std::printf("--- caught in %s:\n%s--- end\n", file_.filename().c_str(),
                  ombreltest::ReadFile(file_).c_str());
      std::fflush(stdout);
    }
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  bool Has(const std::string& text) const {
    std::fflush(stdout);
    return ombreltest::ReadFile(file_).find(text) != std::string::npos;
  }

 private:
  std::filesystem::path file_;
  int saved_ = -1;
};

// A sender whose IM the service refuses does not hold their messages waiting for good: the
// service's "not found" (nobody of the team) settles them at its first answer, as no IM of
// theirs can exist; any other refusal after a few refusals over some seconds, leaving a mark
// that has the IM fetched if the service ever gives it. Another member's messages go through
// meanwhile.
TEST_F(HostilePeerTest, MessagesWaitingOnARefusedImDoNotWaitForGood) {
  struct Case {
    const char* what;
    const char* sender;
    const char* password;
    json refusal;  // every answer to the request for the sender's IM, meanwhile
    const char* logged;
  };
  const Case cases[] = {
      {"not in the team", "u7", "pw7", nullptr, "senders the service has no member for dropped"},
      {"HTTP 403", "u4", "pw4", {{"status", 403}, {"body", "forbidden"}}, "was refused 3 times"},
      {"code 500", "u6", "pw6", {{"body", json{{"code", 500}}.dump()}}, "was refused 3 times"},
  };
  const std::string db = (dir_.path() / "t1" / "u1" / "Ombrel.db").string();
  const ombrel::IMManager* ims = Director::DefaultDirector()->im_manager();
  std::unique_ptr<BareXmppClient> dan = xmpp_->ConnectedClient("u5", "pw5");
  constexpr int kMadeUp = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CapturedLog log(dir_.File(std::string("log of ") + c.sender));
    peer_->ClearScripts();
    if (!c.refusal.is_null()) {
      json forever = c.refusal;
      forever["times"] = 0;
      ScriptNext("POST", "/api/session", forever);
    }
    // Dan's IM is listed but not cached: his message waits for the lists as well.
    ASSERT_TRUE(ims->DeleteImInCache("im-dan", 0));
    std::unique_ptr<BareXmppClient> sender = xmpp_->ConnectedClient(c.sender, c.password);
    for (int i = 0; i < kMadeUp; ++i) {
      sender->SendRaw(Stanza("chat", Me(), std::string(c.what) + " " + std::to_string(i), "2",
                             "im-made-up-" + std::to_string(i)));
    }
    const std::string dans = std::string("dan beside ") + c.what;
    dan->SendRaw(Stanza("chat", Me(), dans, "2", "im-dan"));
    ASSERT_TRUE(recorder_.WaitUntil([&](Recorder& r) { return r.Has(r.direct_, dans); }));
    EXPECT_NE(CachedWith(Cached("im-dan"), dans), nullptr);
    const std::string theirs =
        std::string("SELECT COUNT(*) FROM WaitingMessages WHERE sender='") + c.sender + "'";
    EXPECT_TRUE(ombreltest::Settles(
        [&] { return ombreltest::QueryRows(db, theirs) == ombreltest::Rows({{"0"}}); },
        std::chrono::seconds(60)));
    // Said once the rows are gone, on the thread that took them out.
    EXPECT_TRUE(ombreltest::Settles([&] { return log.Has(c.logged); }));
    recorder_.Read([&](Recorder& r) {
      EXPECT_FALSE(r.Has(r.messages_, std::string(c.what) + " 0"));
      return 0;
    });
    // A member refused otherwise is marked; nobody of the team is not.
    bool marked = false;
    for (const ombrel::UnsyncedMarks::Mark& mark :
         ombrel::UnsyncedMarks((dir_.path() / "t1" / "u1" / "Waiting").string()).All()) {
      marked = marked || mark.conversation == std::string("\n") + c.sender;
    }
    EXPECT_EQ(marked, !c.refusal.is_null());
  }
  peer_->ClearScripts();
}

// The session that receives while every reload of the lists fails, in a child process.
constexpr char kListsFailRun[] = "HostilePeerRun.DISABLED_ReceivesWhileTheListsFail";
constexpr char kRunCache[] = "OMBREL_LISTS_FAIL_CACHE";
constexpr char kRunToken[] = "OMBREL_LISTS_FAIL_TOKEN";
constexpr char kRunSecret[] = "OMBREL_LISTS_FAIL_SECRET";
constexpr char kRunCa[] = "OMBREL_LISTS_FAIL_CA";
constexpr char kRunConnectTo[] = "OMBREL_LISTS_FAIL_CONNECT_TO";
constexpr char kRunXmppPort[] = "OMBREL_LISTS_FAIL_XMPP_PORT";
constexpr char kRunMarker[] = "OMBREL_LISTS_FAIL_MARKER";

// The session of HostilePeerRun.DISABLED_ReceivesWhileTheListsFail over `cache`, told which
// marker ends what it is sent; null (the test failed) unless it says it is connected.
std::unique_ptr<ChildProcess> StartListsRun(const ombreltest::TempDir& cache,
                                            const ombreltest::WebApiPeer::Session& session,
                                            int xmpp_port, const std::string& marker) {
  const ombrel::TransportOptions transport = ombrel::TransportConfig::Get();
  auto run = std::make_unique<ChildProcess>(
      kListsFailRun,
      std::vector<std::pair<std::string, std::string>>{{kRunCache, cache.path().string()},
                                                       {kRunToken, session.token},
                                                       {kRunSecret, session.secret},
                                                       {kRunCa, transport.ca_file},
                                                       {kRunConnectTo, transport.connect_to.at(0)},
                                                       {kRunXmppPort, std::to_string(xmpp_port)},
                                                       {kRunMarker, marker}},
      cache.File("run.log"));
  std::string line;
  if (!run->started() || !run->ReadLine(&line) || line != "connected") {
    ADD_FAILURE() << "the run did not connect: " << line << run->Log();
    return nullptr;
  }
  return run;
}

// Bob writes to c-new and c-more (which the service lists and the session does not know yet)
// while every reload of the lists fails, and in his IM, which the session knows; then the
// session quits, or is killed. His IM's messages are shown at once; those of the channels wait
// where neither a quit nor a kill takes them, or (beyond what one sender may have waiting)
// leave a mark there, and the next start has every one: all of c-more's come by its mark, more
// than that start's sync of recent messages brings.
TEST_F(HostilePeerTest, MessagesWaitingForTheListsOutliveAQuitOrAKill) {
  peer_->LinkChatServer(xmpp_->routed_messages_file());
  EndSession();
  struct Case {
    const char* what;
    bool kill;
  };
  const Case cases[] = {{"quit", false}, {"kill -9", true}};
  constexpr int kToNewChannel = 500;
  constexpr int kToMoreChannel = 30;
  constexpr int kToKnownIm = 250;
  std::unique_ptr<BareXmppClient> bob = xmpp_->ConnectedClient("u2", "pw2");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ombreltest::TempDir cache;
    const std::string channel_text = std::string(c.what) + " to c-new #";
    const std::string more_text = std::string(c.what) + " to c-more #";
    const std::string im_text = std::string(c.what) + " in im-bob #";
    const std::string marker = std::string(c.what) + ": bob sent all";
    peer_->ClearScripts();
    ScriptNext("GET", "/api/channels", {{"status", 500}, {"body", "oops"}, {"times", 0}});
    {
      const std::unique_ptr<ChildProcess> run =
          StartListsRun(cache, session_, xmpp_->port(), marker);
      ASSERT_NE(run, nullptr);
      std::string line;
      for (int i = 0; i < kToNewChannel; ++i) {
        bob->SendRaw(
            Stanza("groupchat", Channel("c-new"), channel_text + std::to_string(i), "1", ""));
      }
      for (int i = 0; i < kToMoreChannel; ++i) {
        bob->SendRaw(
            Stanza("groupchat", Channel("c-more"), more_text + std::to_string(i), "1", ""));
      }
      for (int i = 0; i < kToKnownIm; ++i) {
        bob->SendRaw(Stanza("chat", Me(), im_text + std::to_string(i), "2", "im-bob"));
      }
      bob->SendRaw(Marker(marker));
      ASSERT_TRUE(run->ReadLine(&line)) << run->Log();
      EXPECT_EQ(line, "shown " + std::to_string(kToKnownIm) + " in im-bob, 0 in c-new")
          << run->Log();
      std::optional<int> status;
      if (c.kill) {
        status = run->Kill();
        ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
      } else {
        ASSERT_TRUE(run->Send("end"));
        status = run->WaitExit(std::chrono::seconds(30));
        ASSERT_TRUE(ombreltest::EndedWell(status)) << run->Log();
      }
    }
    peer_->ClearScripts();

    ASSERT_NO_FATAL_FAILURE(StartAgain(cache.path().string()));
    auto all_there = [&] {
      return CountCached("c-new", channel_text, kToNewChannel) == kToNewChannel &&
             CountCached("c-more", more_text, kToMoreChannel) == kToMoreChannel &&
             CountCached("im-bob", im_text, kToKnownIm) == kToKnownIm;
    };
    EXPECT_TRUE(ombreltest::Settles(all_there));
    std::printf(
        "%s while the lists failed, then started again: %d of %d in c-new, %d of %d in "
        "c-more, %d of %d in im-bob\n",
        c.what, CountCached("c-new", channel_text, kToNewChannel), kToNewChannel,
        CountCached("c-more", more_text, kToMoreChannel), kToMoreChannel,
        CountCached("im-bob", im_text, kToKnownIm), kToKnownIm);
    // Those that waited were shown as they went in, each once.
    recorder_.Read([&](Recorder& r) {
      std::vector<std::string> shown;
      for (const Message& m : r.channel_) {
        if (m.content().rfind(channel_text, 0) == 0) shown.push_back(m.content());
      }
      std::sort(shown.begin(), shown.end());
      EXPECT_EQ(std::adjacent_find(shown.begin(), shown.end()), shown.end());
      EXPECT_EQ(shown.size(), static_cast<size_t>(kMaxWaitingPerSenderInTest));
      return 0;
    });
    EndSession();
  }
}

// The texts "<prefix><n>" for n < count that the cache at db holds in the conversation, and those
// that still wait there for the lists (their stanzas), each as many times as it is there.
struct WhereTheyAre {
  std::map<std::string, int> in_conversation, waiting;
};
WhereTheyAre Find(const std::string& db, const std::string& conversation, const std::string& prefix,
                  int count) {
  ombreltest::RawDb raw(db);
  WhereTheyAre found;
  std::set<std::string> texts;
  for (int i = 0; i < count; ++i) texts.insert(prefix + std::to_string(i));
  if (raw.TableExists("message_" + conversation)) {
    for (const auto& row : raw.Query("SELECT content FROM \"message_" + conversation + "\"")) {
      if (texts.count(row[0]) != 0) ++found.in_conversation[row[0]];
    }
  }
  if (raw.TableExists("WaitingMessages")) {
    for (const auto& row : raw.Query("SELECT stanza FROM WaitingMessages")) {
      for (const std::string& text : texts) {
        if (row[0].find("<body>" + text + "</body>") != std::string::npos) ++found.waiting[text];
      }
    }
  }
  return found;
}

// Killed while what waited for the lists goes into its conversation, at points spread over it:
// each message is then either in its conversation or still waiting, never both nor neither, and
// the next start lets the rest in, showing each of them once.
TEST_F(HostilePeerTest, AKillWhileWaitingMessagesGoInLosesAndRepeatsNone) {
  peer_->LinkChatServer(xmpp_->routed_messages_file());
  EndSession();
  constexpr int kSent = 150;
  std::unique_ptr<BareXmppClient> bob = xmpp_->ConnectedClient("u2", "pw2");
  for (const int kill_after : {1, kSent / 3, 2 * kSent / 3}) {
    SCOPED_TRACE("killed once " + std::to_string(kill_after) + " were in");
    ombreltest::TempDir cache;
    const std::string db = (cache.path() / "t1" / "u1" / "Ombrel.db").string();
    const std::string prefix = "kill after " + std::to_string(kill_after) + " #";
    const std::string marker = prefix + " sent";
    const std::string gate = prefix + " lists";
    peer_->ClearScripts();
    ScriptNext("GET", "/api/channels", {{"hold", gate}, {"pass", true}});
    WhereTheyAre at_kill;
    {
      const std::unique_ptr<ChildProcess> run =
          StartListsRun(cache, session_, xmpp_->port(), marker);
      ASSERT_NE(run, nullptr);
      std::string line;
      for (int i = 0; i < kSent; ++i) {
        bob->SendRaw(Stanza("groupchat", Channel("c-new"), prefix + std::to_string(i), "1", ""));
      }
      bob->SendRaw(Marker(marker));
      ASSERT_TRUE(run->ReadLine(&line)) << run->Log();
      EXPECT_EQ(line, "shown 0 in im-bob, 0 in c-new") << run->Log();
      ASSERT_TRUE(peer_->WaitParked(gate));
      ASSERT_EQ(Find(db, "c-new", prefix, kSent).waiting.size(), static_cast<size_t>(kSent));
      // The lists answer; the run is killed once that many are in.
      peer_->Release(gate);
      ASSERT_TRUE(ombreltest::Settles([&] {
        return static_cast<int>(Find(db, "c-new", prefix, kSent).in_conversation.size()) >=
               kill_after;
      })) << run->Log();
      const std::optional<int> status = run->Kill();
      ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
      at_kill = Find(db, "c-new", prefix, kSent);
    }
    auto times = [](const std::map<std::string, int>& where, const std::string& text) {
      const auto it = where.find(text);
      return it == where.end() ? 0 : it->second;
    };
    for (int i = 0; i < kSent; ++i) {
      const std::string text = prefix + std::to_string(i);
      EXPECT_EQ(times(at_kill.in_conversation, text) + times(at_kill.waiting, text), 1) << text;
    }
    std::printf("killed once %d were in: %zu in c-new, %zu waiting, of %d\n", kill_after,
                at_kill.in_conversation.size(), at_kill.waiting.size(), kSent);
    peer_->ClearScripts();

    ASSERT_NO_FATAL_FAILURE(StartAgain(cache.path().string()));
    EXPECT_TRUE(ombreltest::Settles([&] { return CountCached("c-new", prefix, kSent) == kSent; }));
    EXPECT_TRUE(
        ombreltest::Settles([&] { return Find(db, "c-new", prefix, kSent).waiting.empty(); }));
    // Those that still waited are shown as they go in, once each; the others were shown before.
    recorder_.Read([&](Recorder& r) {
      std::map<std::string, int> shown;
      for (const Message& m : r.channel_) {
        if (m.content().rfind(prefix, 0) == 0) ++shown[m.content()];
      }
      for (const auto& [text, times] : shown) {
        EXPECT_EQ(times, 1) << text;
        EXPECT_EQ(at_kill.waiting.count(text), 1u) << text << " was in before the kill";
      }
      EXPECT_EQ(shown.size(), at_kill.waiting.size());
      return 0;
    });
    EndSession();
  }
}

// With the user's IMs with Bob and Dan closed, Bob cannot reopen Dan's by naming it: the
// service is asked for the user's IM with Bob, which his message then goes into, whichever IM
// it named. Dan's IM is neither made active nor closed by this client.
TEST_F(HostilePeerTest, OnlyItsOtherMemberReopensAClosedIm) {
  const ombrel::IMManager* ims = Director::DefaultDirector()->im_manager();
  auto listed = [&](const std::string& id) {
    const json view = peer_->ViewAs("u1", "t1", "/api/sessions");
    for (const json& im : view["data"]) {
      if (im["_id"] == id) return true;
    }
    return false;
  };
  std::unique_ptr<BareXmppClient> bob = xmpp_->ConnectedClient("u2", "pw2");
  for (const char* names : {"im-dan", "im-bob"}) {
    SCOPED_TRACE(names);
    for (const char* id : {"im-bob", "im-dan"}) {
      Calls<bool> closed;
      ims->CloseIM(id, [&closed](bool ok, const std::string&) { closed.Add(ok); });
      ASSERT_TRUE(closed.WaitFor(1));
      ASSERT_TRUE(closed.at(0));
    }
    peer_->ClearLog();
    const std::string text = std::string("bob naming ") + names;
    bob->SendRaw(Stanza("chat", Me(), text, "2", names));
    // Checked on either outcome: the requests tell what was made active.
    EXPECT_TRUE(recorder_.WaitUntil([&](Recorder& r) { return r.Has(r.direct_, text); }));
    EXPECT_NE(CachedWith(Cached("im-bob"), text), nullptr);
    EXPECT_TRUE(listed("im-bob"));
    EXPECT_FALSE(listed("im-dan"));
    EXPECT_EQ(ims->FetchImFromCacheByImId("im-dan"), nullptr);
    const json log = peer_->Log();
    EXPECT_EQ(Requests(log, "PUT", "/api/sessions/im-dan/active"), 0u);
    EXPECT_EQ(Requests(log, "PUT", "/api/sessions/im-dan/unstar"), 0u);
    EXPECT_EQ(Requests(log, "DELETE", "/api/sessions/im-dan"), 0u);
  }
}

// Mallory floods the user with direct messages, each naming an IM of its own that nobody has,
// with ids written to break what they reach: SQL, a path, format directives, markup, a huge id.
// What waits meanwhile stays within her bound, the rest is one mark beside the cache named by
// no text of hers, no table is made for any name, and what waited goes into her IM once the
// service has given it.
TEST_F(HostilePeerTest, AFloodOfCraftedNamesCostsBoundedRowsAndFilesAndMakesNoTable) {
  const std::vector<std::string> crafted = {
      "x'); DROP TABLE WaitingMessages; --",
      "\" OR 1=1 --",
      "../../../../tmp/ombrel-escape",
      "/etc/passwd",
      "%s%s%s%n%n%x",
      "&lt;b&gt;&amp;&#10;",
      std::string(60 * 1024, 'L'),
      "message_c1",
      "im-bob\n1-0-41",
  };
  constexpr int kSent = 300;  // more than one sender may have waiting
  auto name = [&](int i) {
    return crafted[static_cast<size_t>(i) % crafted.size()] + "#" + std::to_string(i);
  };
  ScriptNext("GET", "/api/sessions", {{"hold", "lists"}, {"pass", true}});
  std::unique_ptr<BareXmppClient> mallory = xmpp_->ConnectedClient("u4", "pw4");
  const std::string prefix = "crafted #";
  for (int i = 0; i < kSent; ++i) {
    mallory->SendRaw(Stanza("chat", Me(), prefix + std::to_string(i), "2", name(i)));
  }
  mallory->SendRaw(Marker("crafted done"));
  ASSERT_TRUE(Reached("crafted done"));
  ASSERT_TRUE(peer_->WaitParked("lists"));

  const std::filesystem::path folder = dir_.path() / "t1" / "u1";
  const std::string db = (folder / "Ombrel.db").string();
  const ombreltest::Rows waiting =
      ombreltest::QueryRows(db, "SELECT sender, COUNT(*) FROM WaitingMessages GROUP BY sender");
  EXPECT_EQ(waiting, ombreltest::Rows({{"u4", std::to_string(kMaxWaitingPerSenderInTest)}}));
  std::vector<std::string> marks;
  for (const auto& entry : std::filesystem::directory_iterator(folder / "Waiting")) {
    marks.push_back(entry.path().filename().string());
  }
  // One mark for her: the kind, a time, and her id in hexadecimal after a line break.
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0].substr(0, 2), "2-");
  EXPECT_EQ(marks[0].substr(marks[0].rfind('-') + 1), "0a7534");
  recorder_.Read([&](Recorder& r) {
    EXPECT_FALSE(r.Has(r.messages_, prefix + "0"));
    return 0;
  });

  peer_->Release("lists");
  ASSERT_TRUE(recorder_.WaitUntil([&](Recorder& r) {
    return r.Has(r.direct_, prefix + std::to_string(kMaxWaitingPerSenderInTest - 1));
  }));
  std::unique_ptr<ombrel::IM> hers =
      Director::DefaultDirector()->im_manager()->FetchImFromCacheByToUid("u4");
  ASSERT_NE(hers, nullptr);
  EXPECT_EQ(CountCached(hers->im_id(), prefix, kMaxWaitingPerSenderInTest),
            kMaxWaitingPerSenderInTest);
  std::vector<std::string> tables = {"message_c1", "message_" + hers->im_id()};
  std::sort(tables.begin(), tables.end());
  EXPECT_EQ(ConversationTables(), tables);
  EXPECT_TRUE(ombreltest::Settles([&] {
    return ombreltest::QueryRows(db, "SELECT COUNT(*) FROM WaitingMessages") ==
           ombreltest::Rows({{"0"}});
  }));
  EXPECT_FALSE(std::filesystem::exists("/tmp/ombrel-escape"));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
    const std::string file = entry.path().filename().string();
    EXPECT_EQ(file.find("passwd"), std::string::npos) << entry.path();
    EXPECT_EQ(file.find("escape"), std::string::npos) << entry.path();
  }
}

// A member who names IMs the service does not list makes none of them active: the user's IM
// with her is asked for once, and her messages go there.
TEST_F(HostilePeerTest, AMemberNamingUnlistedImsMakesNoneActive) {
  peer_->ClearLog();
  std::unique_ptr<BareXmppClient> mallory = xmpp_->ConnectedClient("u4", "pw4");
  auto made_up = [](int i) { return "im-made-up-" + std::to_string(i); };
  for (int i = 1; i <= 3; ++i) {
    mallory->SendRaw(Stanza("chat", Me(), "made up " + std::to_string(i), "2", made_up(i)));
  }
  EXPECT_TRUE(recorder_.WaitUntil([](Recorder& r) { return r.Has(r.direct_, "made up 3"); }));
  const json log = peer_->Log();
  EXPECT_EQ(Requests(log, "POST", "/api/session"), 1u);
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(made_up(i));
    EXPECT_EQ(Requests(log, "PUT", "/api/sessions/" + made_up(i) + "/active"), 0u);
    EXPECT_EQ(Requests(log, "DELETE", "/api/sessions/" + made_up(i)), 0u);
  }
  std::unique_ptr<ombrel::IM> hers =
      Director::DefaultDirector()->im_manager()->FetchImFromCacheByToUid("u4");
  ASSERT_NE(hers, nullptr);
  const auto rows = Cached(hers->im_id());
  for (int i = 1; i <= 3; ++i) {
    EXPECT_NE(CachedWith(rows, "made up " + std::to_string(i)), nullptr) << i;
  }
}

// The session of MessagesWaitingForTheListsOutliveAQuitOrAKill: connected, it says how much
// it showed once Bob's marker came, then waits to be ended or killed.
TEST(HostilePeerRun, DISABLED_ReceivesWhileTheListsFail) {
  if (ChildSetting(kRunCache).empty()) GTEST_SKIP() << "run by HostilePeerTest";
  ParentLink parent;
  ombrel::TransportOptions transport = ombrel::TransportConfig::Get();
  transport.ca_file = ChildSetting(kRunCa);
  transport.connect_to = {ChildSetting(kRunConnectTo)};
  transport.xmpp_connect_host = "127.0.0.1";
  transport.xmpp_connect_port = std::atoi(ChildSetting(kRunXmppPort).c_str());
  ombrel::TransportConfig::Set(transport);
  Recorder recorder;
  struct SessionEnd {
    ~SessionEnd() { Director::ResetDefaultDirector(nullptr); }  // before the recorder goes
  } session_end;
  ASSERT_NO_FATAL_FAILURE(ombreltest::InstallDefaultSession(
      ombrel::Token("u1", ChildSetting(kRunToken), "pw1", ChildSetting(kRunSecret)),
      ChildSetting(kRunCache), "dev1"));
  ASSERT_TRUE(Director::DefaultDirector()->im_manager()->SaveImToCache(
      ombrel::IM("im-bob", "u1", "u2", "u1", 0, false), 0));
  ASSERT_NO_FATAL_FAILURE(ombreltest::KnowChannel("c1"));
  ChatManager::DefaultManager()->AddMessageHandler(&recorder);
  Calls<bool> connected;
  Director::DefaultDirector()->Connect(3, [&connected](bool ok) { connected.Add(ok); });
  ASSERT_TRUE(connected.WaitFor(1));
  ASSERT_TRUE(connected.at(0));
  ParentLink::Report("connected");
  const std::string marker = ChildSetting(kRunMarker);
  ASSERT_TRUE(recorder.WaitUntil([&](Recorder& r) { return r.Has(r.channel_, marker); }));
  ParentLink::Report(recorder.Read([](Recorder& r) {
    size_t in_im = 0, in_channel = 0;
    for (const Message& m : r.direct_) in_im += m.ChannelID() == "im-bob" ? 1 : 0;
    for (const Message& m : r.channel_) in_channel += m.ChannelID() == "c-new" ? 1 : 0;
    return "shown " + std::to_string(in_im) + " in im-bob, " + std::to_string(in_channel) +
           " in c-new";
  }));
  parent.WaitFor("end");
}

}  // namespace
