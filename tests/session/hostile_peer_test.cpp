// A team member who attacks the signed-in user through the real XMPP server: stanzas written
// by hand with whatever attributes and elements an echo or another sender's message carries,
// from resources named as the attacker likes. Only what the server vouches for (the "from"
// address it stamps) may decide whose a message is, where it belongs and what it
// acknowledges.

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/model/im.h"
#include "core/model/message.h"
#include "core/net/transport_config.h"
#include "core/session/chat_manager.h"
#include "core/session/director.h"
#include "core/session/handlers.h"
#include "core/session/im_manager.h"
#include "core/util/constants.h"
#include "core/util/memory_cache.h"
#include "core/util/unique_id.h"
#include "tests/support/bare_xmpp_client.h"
#include "tests/support/calls.h"
#include "tests/support/default_session.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xmpp_peer.h"

namespace {

using ombrel::ChatManager;
using ombrel::Director;
using ombrel::Message;
using ombreltest::BareXmppClient;
using ombreltest::Calls;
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
    Record([&] { messages_.push_back(m); });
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

class HostilePeerTest : public testing::Test {
 protected:
  // u1 is the signed-in user; u2 (Bob) has an IM with u1; u3 (Eve) too; u4 (Mallory) has
  // none. Everyone is in channel c1; only u2 and u3 are in c-closed.
  static void SetUpTestSuite() {
    peer_ = new XmppPeer({{"u1", "pw1"}, {"u2", "pw2"}, {"u3", "pw3"}, {"u4", "pw4"}});
    peer_->SetChannelMembers("c1", {"u1", "u2", "u3", "u4"});
    peer_->SetChannelMembers("c-closed", {"u2", "u3"});
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ombreltest::InstallOfflineSession(dir_.path().string(), "pw1"));
    peer_->PointCoreAt(peer_->port());
    const ombrel::IMManager* ims = Director::DefaultDirector()->im_manager();
    ASSERT_TRUE(ims->SaveImToCache(ombrel::IM("im-bob", "u1", "u2", "u1", 0, false), 0));
    ASSERT_TRUE(ims->SaveImToCache(ombrel::IM("im-eve", "u1", "u3", "u3", 0, false), 0));
    ChatManager::DefaultManager()->AddMessageHandler(&recorder_);
    Calls<bool> connected;
    // The time-out also bounds the wait for an echo.
    Director::DefaultDirector()->Connect(3, [&connected](bool ok) { connected.Add(ok); });
    ASSERT_TRUE(connected.WaitFor(1));
    ASSERT_TRUE(connected.at(0));
  }

  void TearDown() override {
    // The session stops its client, so nothing reaches the recorder after this.
    Director::ResetDefaultDirector(nullptr);
    ombrel::TransportConfig::Reset();
  }

  // Waits until the marker has reached the handlers.
  bool Reached(const std::string& marker) {
    return recorder_.WaitUntil([&](Recorder& r) { return r.Has(r.channel_, marker); });
  }

  static XmppPeer* peer_;
  ombreltest::TempDir dir_;
  Recorder recorder_;
};

XmppPeer* HostilePeerTest::peer_ = nullptr;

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
    std::unique_ptr<BareXmppClient> eve = peer_->ConnectedClient("u3", "pw3", forgery.resource);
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
  std::unique_ptr<BareXmppClient> eve = peer_->ConnectedClient("u3", "pw3", "u2");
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
  std::unique_ptr<BareXmppClient> bob = peer_->ConnectedClient("u2", "pw2");
  std::unique_ptr<BareXmppClient> eve = peer_->ConnectedClient("u3", "pw3");
  std::unique_ptr<BareXmppClient> mallory = peer_->ConnectedClient("u4", "pw4");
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
      // The first message of an IM the cache does not hold yet.
      {"Mallory naming an IM nobody knows", mallory.get(), "im-new", "im-new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.sender->SendRaw(Stanza("chat", Me(), c.what, "2", c.session_id));
    c.sender->SendRaw(Marker(std::string("marker ") + c.what));
    ASSERT_TRUE(Reached(std::string("marker ") + c.what));
    const bool dropped = std::string(c.filed_in).empty();
    recorder_.Read([&](Recorder& r) {
      EXPECT_EQ(r.Has(r.messages_, c.what), !dropped);
      const Message* seen = r.Find(r.direct_, c.what);
      if (!dropped && seen) {
        EXPECT_EQ(seen->ChannelID(), c.filed_in);
      }
      return 0;
    });
    for (const std::string conversation : {"im-bob", "im-eve", "im-new"}) {
      const bool here = CachedWith(Cached(conversation), c.what) != nullptr;
      EXPECT_EQ(here, conversation == c.filed_in) << conversation;
    }
  }
  // Only Bob's message counts in Bob's IM.
  EXPECT_EQ(ombrel::MemoryCache::SharedCache()->NumUnreadInChannel("im-bob"),
            (ombrel::_NumUnread{1, 1}));
  EXPECT_EQ(ombrel::MemoryCache::SharedCache()->NumUnreadInChannel("im-eve"),
            (ombrel::_NumUnread{2, 2}));
}

}  // namespace
