/*
 * Tests for Message: reading incoming XMPP stanzas and REST JSON objects, building outgoing
 * stanzas and locally made messages, deriving previews, and answering whether a message mentions,
 * comes from or was sent by the signed-in user. Tests that need that user run in the
 * MessageSignedIn fixture. It installs an offline default session for u1 on device dev1, rooted in
 * a temporary directory, and clears the default Director and the WebApiSetting instance
 * afterwards. MessageWithoutSession relies on that reset to start with no Director. Many cases
 * feed hostile input and require either a false return or defined values, with bounded logging.
 */
#include "core/model/message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/model/action.h"
#include "core/model/attachment.h"
#include "core/net/web_api_setting.h"
#include "core/session/director.h"
#include "core/session/handlers.h"
#include "core/util/constants.h"
#include "core/util/unique_id.h"
#include "tests/support/default_session.h"
#include "tests/support/model_probe.h"
#include "tests/support/now.h"
#include "tests/support/temp_dir.h"

namespace {

using ombrel::Director;
using ombrel::Message;
using ombreltest::Now;

// The XMPP domain every address in these tests is built on.
const std::string& Domain() { return ombrel::kXmppDomain; }

// The lines written through the log while fn runs.
template <typename Fn>
int LogLinesDuring(Fn&& fn) {
  // LoggedBy runs fn while capturing what the log writes. LineCount turns that capture into the
  // number of lines.
  return static_cast<int>(ombreltest::LineCount(ombreltest::LoggedBy(fn)));
}

// u1 signed in on device dev1, as the default session.
class MessageSignedIn : public testing::Test {
 protected:
  // Each test gets a fresh session stored in its own temporary directory.
  void SetUp() override { ombreltest::InstallOfflineSession(dir_.path().string()); }
  // Clearing both singletons stops a session from leaking into later tests, some of which assert
  // that no Director exists.
  void TearDown() override {
    Director::ResetDefaultDirector(nullptr);
    ombrel::WebApiSetting::ResetInstance(nullptr);
  }

  ombreltest::TempDir dir_;
};

// A stanza as the server delivers it: type, from, children (already XML).
std::string Stanza(const std::string& type, const std::string& from, const std::string& children,
                   const std::string& extra_attributes = "") {
  // The id is always "m1" and the stanza is addressed to u1. extra_attributes is inserted
  // verbatim, so it must begin with a blank.
  return "<message type=\"" + type + "\" id=\"m1\" from=\"" + from + "\" to=\"u1@" + Domain() +
         "\"" + extra_attributes + ">" + children + "</message>";
}

// ---- Incoming stanzas ----

TEST(MessageStanza, EachKindDerivesSenderAndConversation) {
  // A channel address: the local part is the channel id and the resource after "/" names the
  // sender.
  const std::string channel_from = "c1@channel." + Domain() + "/u2";
  // Per the cases: a groupchat takes the channel from the address, while a chat takes it from
  // zr_sid. A feed headline (zr_type 0) yields neither a sender nor a channel. An error yields
  // nothing. A normal stanza, a missing type or another element is refused. Empty pieces around
  // "@" and "/" are skipped when the address is split.
  struct Case {
    const char* name;
    std::string xml;
    bool parsed;
    Message::Type type;
    std::string from_id, uid, channel;  // channel: ChannelID()
  } cases[] = {
      {"groupchat", Stanza("groupchat", channel_from, "<body>hi</body><zr_tt>1</zr_tt>"), true,
       Message::kTypeGroupChat, "c1", "u2", "c1"},
      {"chat", Stanza("chat", "u2@" + Domain() + "/pc", "<zr_tt>2</zr_tt><zr_sid>s1</zr_sid>"),
       true, Message::kTypeChat, "u2", "u2", "s1"},
      {"comment headline",
       Stanza("headline", channel_from, "<zr_type>22</zr_type><zr_tt>1</zr_tt>"), true,
       Message::kTypeHeadline, "c1", "u2", "c1"},
      {"feed headline", Stanza("headline", channel_from, "<zr_type>0</zr_type><zr_tt>1</zr_tt>"),
       true, Message::kTypeHeadline, "c1", "", ""},
      // No resource names no sender: the uid stays empty instead of taking the channel's id.
      {"channel without resource",
       Stanza("groupchat", "c1@channel." + Domain(), "<zr_tt>1</zr_tt>"), true,
       Message::kTypeGroupChat, "c1", "", "c1"},
      {"empty pieces skipped",
       Stanza("groupchat", "@c1@channel." + Domain() + "//u2", "<zr_tt>1</zr_tt>"), true,
       Message::kTypeGroupChat, "c1", "u2", "c1"},
      {"error", Stanza("error", channel_from, "<body>x</body><zr_tt>1</zr_tt>"), true,
       Message::kTypeError, "", "", ""},
      {"normal", Stanza("normal", channel_from, "<zr_tt>1</zr_tt>"), false, Message::kTypeUnknown,
       "", "", ""},
      {"no type", "<message from=\"" + channel_from + "\"><zr_tt>1</zr_tt></message>", false,
       Message::kTypeUnknown, "", "", ""},
      {"no message element", "<presence type=\"chat\"/>", false, Message::kTypeUnknown, "", "", ""},
  };
  for (const Case& c : cases) {
    Message m;
    EXPECT_EQ(m.InitWithXmppXmlOrDie(c.xml), c.parsed) << c.name;
    EXPECT_EQ(m.type(), c.type) << c.name;
    EXPECT_EQ(m.from_id(), c.from_id) << c.name;
    EXPECT_EQ(m.uid(), c.uid) << c.name;
    EXPECT_EQ(m.ChannelID(), c.channel) << c.name;
  }
}

TEST(MessageStanza, ClassifiesFeedCommentAndErrorMessages) {
  Message feed;
  ASSERT_TRUE(feed.InitWithXmppXmlOrDie(
      Stanza("headline", "team@" + Domain(),
             R"(<body>{"type":7,"channel_id":"c9","member":"u1,u2"}</body><zr_type>0</zr_type>)")));
  std::unique_ptr<ombrel::Action> action;
  // A feed notice is a headline with zr_type 0 whose body is JSON. IsFeedMessage parses that body
  // into an Action, splitting "member" on commas into the uids.
  EXPECT_TRUE(feed.IsFeedMessage(&action));
  ASSERT_NE(action, nullptr);
  EXPECT_EQ(action->channel_id(), "c9");
  EXPECT_EQ(action->uids(), (std::vector<std::string>{"u1", "u2"}));
  // A null out-parameter still gets the yes-or-no answer.
  EXPECT_TRUE(feed.IsFeedMessage(nullptr));
  EXPECT_FALSE(feed.IsCommentMessage());
  EXPECT_EQ(feed.ServiceId(), "");  // a feed notice names no sender

  Message comment;
  // zr_type 22 on a headline marks a comment, and ServiceId is the resource of the sender's
  // address.
  ASSERT_TRUE(comment.InitWithXmppXmlOrDie(Stanza("headline", "c1@channel." + Domain() + "/svc1",
                                                  "<zr_type>22</zr_type><zr_tt>1</zr_tt>")));
  EXPECT_TRUE(comment.IsCommentMessage());
  EXPECT_FALSE(comment.IsFeedMessage(&action));
  EXPECT_EQ(comment.ServiceId(), "svc1");

  Message error;
  ASSERT_TRUE(error.InitWithXmppXmlOrDie(Stanza("error", "x@y", "<body>ignored</body>")));
  EXPECT_TRUE(error.IsErrorMessage());
  EXPECT_EQ(error.content(), "");  // nothing else is read
  EXPECT_EQ(error.ServiceId(), "");
  EXPECT_FALSE(error.IsFeedMessage(nullptr));
}

TEST(MessageStanza, ReadsEveryChildAndAttribute) {
  Message m;
  // Mapping checked below: zr_type gives the content type (32 is an inline attachment). tstamp
  // gives fractional seconds, truncated, so 1700000000.9 becomes 1700000000. zr_ft gives the
  // sender type and zr_tt the channel type. zr_client, zr_mk, zr_entity and zr_inline give the
  // client type, the markdown flag, the entity JSON and the attachment JSON. Unknown children are
  // ignored, and "&amp;" is decoded.
  ASSERT_TRUE(m.InitWithXmppXmlOrDie(
      Stanza("chat", "u2@" + Domain(),
             "<body>hello &amp; bye</body><zr_type>32</zr_type><tstamp>1700000000.9</tstamp>"
             "<zr_sid>s1</zr_sid><zr_ft>1</zr_ft><zr_tt>2</zr_tt><zr_client>7</zr_client>"
             "<zr_mk>1</zr_mk><zr_entity>{\"_id\":\"e1\"}</zr_entity>"
             "<zr_inline>{\"fallback\":\"Build failed\"}</zr_inline><unknown>x</unknown>",
             " client_message_id=\"1700000000\" client_id=\"dev9\"")));
  EXPECT_EQ(m.message_id(), "m1");
  EXPECT_EQ(m.from_id(), "u2");
  EXPECT_EQ(m.to_id(), "u1");
  EXPECT_EQ(m.content(), "hello & bye");
  EXPECT_EQ(m.content_type(), Message::kContentTypeInlineAttachment);
  EXPECT_EQ(m.timestamp(), 1700000000);
  EXPECT_EQ(m.session_id(), "s1");
  EXPECT_EQ(m.sender_type(), Message::kSenderTypeUser);
  EXPECT_EQ(m.channel_type(), Message::kChannelTypeIM);
  EXPECT_EQ(m.client_type(), 7);
  EXPECT_TRUE(m.markdown());
  EXPECT_EQ(m.entity_json(), R"({"_id":"e1"})");
  EXPECT_EQ(m.attachment_json(), R"({"fallback":"Build failed"})");
  EXPECT_EQ(m.client_tracking_id(), "1700000000");
  EXPECT_EQ(m.client_id(), "dev9");
  EXPECT_EQ(m.state(), Message::kStateNormal);
  // With an inline attachment, the preview is the attachment's fallback text, not the body.
  EXPECT_EQ(m.preview(), "Build failed");
}

TEST(MessageStanza, MissingOrEmptyChildrenKeepTheEarlierValues) {
  Message m;
  ASSERT_TRUE(m.InitWithXmppXmlOrDie(Stanza(
      "chat", "u2@" + Domain(),
      "<body>first</body><zr_type>1</zr_type><tstamp>5</tstamp><zr_tt>2</zr_tt><zr_sid>s1</zr_sid>",
      " client_message_id=\"t1\" client_id=\"d1\"")));
  // Parsing a second stanza into the same object: from is replaced, but children that are absent
  // or empty keep the values of the first parse.
  ASSERT_TRUE(m.InitWithXmppXmlOrDie(
      Stanza("chat", "u3@" + Domain(), "<body/><zr_type></zr_type><zr_tt>2</zr_tt>")));
  EXPECT_EQ(m.from_id(), "u3");
  EXPECT_EQ(m.content(), "first");
  EXPECT_EQ(m.content_type(), Message::kContentTypeText);
  EXPECT_EQ(m.timestamp(), 5);
  EXPECT_EQ(m.session_id(), "s1");
  EXPECT_EQ(m.client_tracking_id(), "t1");
  EXPECT_EQ(m.client_id(), "d1");
}

// A time outside 1970 to the end of year 9999 would hold its message first or last for
// good: the message takes the time it arrived instead (kNow).
TEST(MessageStanza, HostileNumbersAreClampedOrZeroAndImplausibleTimesTheTimeOfArrival) {
  // -1 is only a marker in the table: it means the result must fall between the clock readings
  // taken before and after the parse.
  constexpr int64_t kNow = -1;
  constexpr int kMaxInt = std::numeric_limits<int>::max();
  constexpr int kMinInt = std::numeric_limits<int>::min();
  struct Case {
    const char* tstamp;
    int64_t timestamp;
    const char* zr_type;
    int content_type;
  } cases[] = {
      {"1e400", kNow, "99999999999999999999", kMaxInt},
      {"-1e400", kNow, "-99999999999999999999", kMinInt},
      {"99999999999999999999", kNow, "12abc", 12},
      {"1e-400", 0, "abc", 0},
      {"nan", 0, " 7", 7},
      {"inf", kNow, "-1", -1},
      {"1.7e9", 1700000000, "0x20", 0},
      {"abc", 0, "+33", 33},
      {"-5", kNow, "1", 1},
      {"253402300799", Message::kLatestTime, "1", 1},
      {"253402300800", kNow, "1", 1},
  };
  for (const Case& c : cases) {
    Message m;
    const int64_t before = Now();
    ASSERT_TRUE(
        m.InitWithXmppXmlOrDie(Stanza("chat", "u2@" + Domain(),
                                      std::string("<tstamp>") + c.tstamp + "</tstamp><zr_type>" +
                                          c.zr_type + "</zr_type><zr_tt>2</zr_tt>")));
    if (c.timestamp == kNow) {
      EXPECT_GE(m.timestamp(), before) << c.tstamp;
      EXPECT_LE(m.timestamp(), Now()) << c.tstamp;
    } else {
      EXPECT_EQ(m.timestamp(), c.timestamp) << c.tstamp;
    }
    EXPECT_EQ(m.content_type(), c.content_type) << c.zr_type;
  }
}

TEST(MessageStanza, MalformedInputIsAFalseAnswerOrDefinedValuesWithAtMostOneLogLine) {
  std::string deep;
  for (int i = 0; i < 500; ++i) deep += "<a>";
  for (int i = 0; i < 500; ++i) deep += "</a>";
  const std::string deep_json = std::string(200000, '[') + std::string(200000, ']');
  // The array keeps the embedded NUL. The string is built with sizeof minus 1 so that the NUL and
  // the rest of the stanza are included; building it from the bare pointer would stop at the NUL.
  static const char kWithNul[] = "<message type=\"chat\"><body>a\0b</body></message>";
  struct Case {
    const char* name;
    std::string xml;
    // 500 nested elements are refused. JSON nested 200000 levels deep inside a child does not stop
    // the stanza from being accepted, and neither does invalid UTF-8.
    bool parsed;
  } cases[] = {
      {"not XML", "hello", false},
      {"empty", "", false},
      {"unclosed", "<message type=\"chat\"><body>x</body>", false},
      {"deeply nested elements", Stanza("chat", "u2@x", deep + "<zr_tt>2</zr_tt>"), false},
      {"wrong channel type", Stanza("chat", "u2@x", "<zr_tt>abc</zr_tt>"), true},
      {"no children at all", Stanza("groupchat", "", ""), true},
      {"invalid UTF-8", Stanza("chat", "u2\xff@x", "<body>\xc3\x28\xff</body><zr_tt>2</zr_tt>"),
       true},
      {"NUL inside", std::string(kWithNul, sizeof(kWithNul) - 1), false},
      {"deep JSON entity",
       Stanza("chat", "u2@x",
              "<zr_ft>3</zr_ft><zr_tt>2</zr_tt><zr_entity>" + deep_json + "</zr_entity>"),
       true},
      {"deep JSON inline",
       Stanza("chat", "u2@x",
              "<zr_type>32</zr_type><zr_tt>2</zr_tt><zr_inline>" + deep_json + "</zr_inline>"),
       true},
      {"broken JSON inline",
       Stanza("chat", "u2@x", "<zr_type>32</zr_type><zr_tt>2</zr_tt><zr_inline>{</zr_inline>"),
       true},
      {"deep JSON feed",
       Stanza("headline", "x@y", "<zr_type>0</zr_type><body>" + deep_json + "</body>"), true},
  };
  for (const Case& c : cases) {
    Message m;
    bool parsed = false;
    // Each input, refused or not, may write at most one log line.
    EXPECT_LE(LogLinesDuring([&] { parsed = m.InitWithXmppXmlOrDie(c.xml); }), 1) << c.name;
    EXPECT_EQ(parsed, c.parsed) << c.name;
    // What a dispatcher asks next must not fail either.
    if (m.attachment_json() == deep_json) {
      EXPECT_EQ(m.GetAttachment(), nullptr) << c.name;
    }
    std::unique_ptr<ombrel::Action> action;
    const bool feed = m.IsFeedMessage(&action);
    // IsFeedMessage answers true exactly when it also fills the action, including for stanzas that
    // were refused.
    EXPECT_EQ(feed, action != nullptr) << c.name;
  }
}

// ---- REST message objects ----

TEST(MessageJson, ReadsTheServiceMessageObject) {
  Message m;
  // REST form: "from.uid" and "from.type" give the sender and its type. "to.id" with "to.type" 2
  // gives an IM, whose id also becomes the session id. "type" is the content type.
  // "inline_attachment" and "attachment" are stored re-serialised as the attachment and entity
  // JSON. "created_at" is truncated to whole seconds.
  ASSERT_TRUE(m.InitWithJsonOrDie(R"({
    "_id":"m7","from":{"uid":"u2","type":1},"to":{"id":"i1","type":2},"client":3,"type":1,
    "body":{"content":"hi [@u1|Ann]","markdown":1,"inline_attachment":{"fallback":"f"},
            "attachment":{"_id":"e1","addition":{"link":"https://x/e1"}}},
    "created_at":1700000000.75,"is_star":1})"));
  EXPECT_EQ(m.message_id(), "m7");
  EXPECT_EQ(m.from_id(), "u2");
  EXPECT_EQ(m.uid(), "u2");
  EXPECT_EQ(m.to_id(), "i1");
  EXPECT_EQ(m.sender_type(), Message::kSenderTypeUser);
  EXPECT_EQ(m.channel_type(), Message::kChannelTypeIM);
  EXPECT_EQ(m.session_id(), "i1");
  EXPECT_EQ(m.ChannelID(), "i1");
  EXPECT_EQ(m.client_type(), 3);
  EXPECT_EQ(m.content_type(), Message::kContentTypeText);
  EXPECT_TRUE(m.markdown());
  EXPECT_EQ(m.attachment_json(), R"({"fallback":"f"})");
  EXPECT_EQ(m.entity_json(), R"({"_id":"e1","addition":{"link":"https://x/e1"}})");
  EXPECT_EQ(m.timestamp(), 1700000000);
  EXPECT_TRUE(m.is_star());
  EXPECT_TRUE(m.is_visible());
  // With no client_message_id member, the tracking id reads "0".
  EXPECT_EQ(m.client_tracking_id(), "0");
  EXPECT_EQ(m.preview(), "hi @Ann");

  Message channel;
  // A channel target, "to.type" 1, sets the channel id but leaves the session id empty.
  ASSERT_TRUE(channel.InitWithJsonOrDie(R"({"to":{"id":"c1","type":1}})"));
  EXPECT_EQ(channel.ChannelID(), "c1");
  EXPECT_EQ(channel.session_id(), "");
}

TEST(MessageJson, MissingMembersReadAsEmptyAndNullAttachment) {
  Message m;
  ASSERT_TRUE(m.InitWithJsonOrDie("{}"));
  EXPECT_FALSE(m.markdown());  // the constructed default (true) does not survive a parse
  // An absent attachment or entity is stored as the JSON text "null".
  EXPECT_EQ(m.attachment_json(), "null");
  EXPECT_EQ(m.entity_json(), "null");
  EXPECT_EQ(m.content_type(), 0);
  EXPECT_EQ(m.timestamp(), 0);
  // "null" parses: an attachment with nothing in it. Text that is no JSON gives none.
  std::unique_ptr<ombrel::Attachment> attachment = m.GetAttachment();
  ASSERT_NE(attachment, nullptr);
  EXPECT_EQ(attachment->fallback(), "");
  m.set_attachment_json("");
  EXPECT_EQ(m.GetAttachment(), nullptr);

  ASSERT_TRUE(m.InitWithJsonOrDie(R"({"body":{"markdown":0}})"));
  EXPECT_FALSE(m.markdown());
  ASSERT_TRUE(m.InitWithJsonOrDie(R"({"body":{"markdown":true},"is_star":true})"));
  EXPECT_FALSE(m.markdown());  // flags count only as the number 1
  EXPECT_FALSE(m.is_star());
}

TEST(MessageJson, BadInputIsAFalseAnswerWithOneLogLineAndChangesNothing) {
  // 300000 levels of nested arrays inside an otherwise valid object.
  const std::string deep = R"({"body":{"inline_attachment":)" + std::string(300000, '[') +
                           std::string(300000, ']') + "}}";
  // Refused in turn: text that is no JSON, truncated JSON, invalid UTF-8 inside a string, a number
  // beyond double range, and empty text.
  const char* bad[] = {"not json", "{\"_id\":", "{\"_id\":\"\xff\"}", "{\"created_at\":1e400}", ""};
  std::vector<std::string> inputs(std::begin(bad), std::end(bad));
  inputs.push_back(deep);
  for (const std::string& text : inputs) {
    Message m;
    m.set_message_id("kept");
    bool parsed = true;
    // Each refusal logs exactly one line and leaves the message id set before the call, so a
    // failed parse changes nothing.
    EXPECT_EQ(LogLinesDuring([&] { parsed = m.InitWithJsonOrDie(text); }), 1) << text.substr(0, 40);
    EXPECT_FALSE(parsed) << text.substr(0, 40);
    EXPECT_EQ(m.message_id(), "kept");
  }
}

// A time outside 1970 to the end of year 9999, or one that is no number, is refused with the
// message: stored, it would hold the message first or last for good.
TEST(MessageJson, WrongTypesAndHugeNumbersGiveDefinedValuesAndImplausibleTimesNoMessage) {
  // Unlike a stanza, whose implausible time becomes the arrival time, a JSON object with a
  // missing-typed or implausible created_at is refused whole.
  struct Case {
    const char* json;
    bool parses;
    int content_type;
    int64_t timestamp;
    std::string from_id;
  } cases[] = {
      {R"([1,2])", true, 0, 0, ""},
      {R"("text")", true, 0, 0, ""},
      {R"({"from":"u2","type":"1"})", true, 0, 0, ""},
      {R"({"from":{"uid":"u2"},"type":33,"created_at":"12"})", false, 0, 0, ""},
      {R"({"from":{"uid":"u2"},"type":33,"created_at":null})", false, 0, 0, ""},
      {R"({"from":{"uid":"u2"},"type":33,"created_at":true})", false, 0, 0, ""},
      {R"({"from":{"uid":7},"type":99999999999999999999,"created_at":5})", true,
       std::numeric_limits<int>::max(), 5, ""},
      {R"({"type":-99999999999,"created_at":253402300799})", true, std::numeric_limits<int>::min(),
       Message::kLatestTime, ""},
      {R"({"from":{"uid":"u2"},"type":33,"created_at":1e300})", false, 0, 0, ""},
      {R"({"from":{"uid":"u2"},"type":33,"created_at":-1e300})", false, 0, 0, ""},
      {R"({"from":{"uid":"u2"},"type":33,"created_at":-5})", false, 0, 0, ""},
      {R"({"from":{"uid":"u2"},"type":33,"created_at":-9223372036854775808})", false, 0, 0, ""},
      {R"({"from":{"uid":"u2"},"type":33,"created_at":9223372036854775807})", false, 0, 0, ""},
      {R"({"from":{"uid":"u2"},"type":33,"created_at":253402300800})", false, 0, 0, ""},
  };
  for (const Case& c : cases) {
    Message m;
    m.set_message_id("kept");
    ASSERT_EQ(m.InitWithJsonOrDie(c.json), c.parses) << c.json;
    if (!c.parses) {
      EXPECT_EQ(m.message_id(), "kept") << "a refused message changes nothing";
      continue;
    }
    EXPECT_EQ(m.content_type(), c.content_type) << c.json;
    EXPECT_EQ(m.timestamp(), c.timestamp) << c.json;
    EXPECT_EQ(m.from_id(), c.from_id) << c.json;
  }
}

// ---- Previews ----

TEST(MessagePreview, FirstMatchingRuleWins) {
  // Rules tried in this order: an inline attachment's fallback for content type 32; a fixed mail
  // notice for type 12 from sender type 3; the attachment's addition.link for an entity share; a
  // fixed voice text for type 33; otherwise the content with its markup reduced to its display
  // string.
  struct Case {
    const char* name;
    std::string json;
    std::string preview;
  } cases[] = {
      {"inline attachment",
       R"({"type":32,"body":{"content":"x","inline_attachment":{"fallback":"Build failed"}}})",
       "Build failed"},
      {"mail notice", R"({"type":12,"from":{"type":3},"body":{"content":"x"}})", "新邮件通知"},
      {"entity share",
       R"({"type":1,"from":{"type":3},"body":{"attachment":{"addition":{"link":"https://f/e1"}}}})",
       "https://f/e1"},
      {"voice", R"({"type":33,"body":{"content":"x"}})", "语音消息"},
      {"markup reduced",
       R"({"type":1,"body":{"content":"[@u2|Bob] read [https://d.io|the doc] *now*"}})",
       "@Bob read the doc now"},
      {"plain text", R"({"type":1,"body":{"content":"hello"}})", "hello"},
  };
  for (const Case& c : cases) {
    Message m;
    ASSERT_TRUE(m.InitWithJsonOrDie(c.json)) << c.name;
    EXPECT_EQ(m.preview(), c.preview) << c.name;
  }
}

// Neither of the stanzas below can give a preview, because their attachment or entity JSON is
// unparsable. The value set beforehand must survive both.
TEST(MessagePreview, UnparsableAttachmentOrEntityLeavesThePreviewUnchanged) {
  Message m;
  m.set_preview("earlier");
  ASSERT_TRUE(m.InitWithXmppXmlOrDie(
      Stanza("chat", "u2@x",
             "<body>b</body><zr_type>32</zr_type><zr_tt>2</zr_tt><zr_inline>{oops</zr_inline>")));
  EXPECT_EQ(m.preview(), "earlier");
  ASSERT_TRUE(m.InitWithXmppXmlOrDie(
      Stanza("chat", "u2@x",
             "<zr_type>1</zr_type><zr_ft>3</zr_ft><zr_tt>2</zr_tt><zr_entity>[</zr_entity>")));
  EXPECT_EQ(m.preview(), "earlier");
}

// ---- Outgoing stanzas ----

TEST_F(MessageSignedIn, XmppTextMessageForAChannelHasTheWholeLayout) {
  // A channel target gives "groupchat" to "<id>@channel.<domain>", and the third argument, the
  // peer uid, is not used. The sender is the signed-in u1 and the client id is its device. The
  // tracking id appears as both client_message_id and id. The element order, indentation and empty
  // zr_ac and zr_sid elements are part of the expected text.
  EXPECT_EQ(Message::XmppTextMessage(Message::kChannelTypeChannel, "c1", "ignored", "hello", "17"),
            "<message type=\"groupchat\" to=\"c1@channel." + Domain() + "\" from=\"u1@" + Domain() +
                "\" client_message_id=\"17\" client_id=\"dev1\" id=\"17\">\n"
                "    <body>hello</body>\n"
                "    <zr_ft>1</zr_ft>\n"
                "    <zr_tt>1</zr_tt>\n"
                "    <zr_type>1</zr_type>\n"
                "    <zr_client>14</zr_client>\n"
                "    <zr_mk>0</zr_mk>\n"
                "    <zr_ac/>\n"
                "    <zr_sid/>\n"
                "</message>\n");
}

TEST_F(MessageSignedIn, XmppTextMessageForAnImAddressesThePeerAndCarriesTheSession) {
  // An IM is a "chat" addressed to the peer's uid, with channel type 2 and the session id in
  // zr_sid.
  const std::string xml = Message::XmppTextMessage(Message::kChannelTypeIM, "s1", "u2", "hi", "18");
  EXPECT_NE(
      xml.find("<message type=\"chat\" to=\"u2@" + Domain() + "\" from=\"u1@" + Domain() + "\""),
      std::string::npos)
      << xml;
  EXPECT_NE(xml.find("<zr_tt>2</zr_tt>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<zr_sid>s1</zr_sid>"), std::string::npos) << xml;
  // Any channel type other than channel or IM, here 0 and 3, produces no stanza at all.
  EXPECT_EQ(Message::XmppTextMessage(static_cast<Message::ChannelType>(3), "c1", "u2", "x", "1"),
            "");
  EXPECT_EQ(Message::XmppTextMessage(static_cast<Message::ChannelType>(0), "c1", "u2", "x", "1"),
            "");
}

TEST_F(MessageSignedIn, XmppTextMessageParsesBackToWhatWasSent) {
  for (Message::ChannelType channel_type :
       {Message::kChannelTypeChannel, Message::kChannelTypeIM}) {
    std::string xml =
        Message::XmppTextMessage(channel_type, "s1", "u2", "a <b> & \"c\" 'd'", "1700000001");
    // The server puts its own id in place of the tracking id (and, for a channel, adds the
    // sender as the resource of "from").
    xml.replace(xml.find(" id=\"1700000001\""), 16, " id=\"srv1\"");
    Message m;
    ASSERT_TRUE(m.InitWithXmppXmlOrDie(xml)) << xml;
    EXPECT_EQ(m.message_id(), "srv1");
    EXPECT_EQ(m.content(), "a <b> & \"c\" 'd'");
    EXPECT_EQ(m.channel_type(), channel_type);
    EXPECT_EQ(m.client_tracking_id(), "1700000001");
    EXPECT_EQ(m.client_id(), "dev1");
    EXPECT_EQ(m.content_type(), Message::kContentTypeText);
    EXPECT_EQ(m.sender_type(), Message::kSenderTypeUser);
    EXPECT_EQ(m.client_type(), ombrel::kClientTypeDesktop);
    EXPECT_FALSE(m.markdown());
    EXPECT_EQ(m.type(), channel_type == Message::kChannelTypeIM ? Message::kTypeChat
                                                                : Message::kTypeGroupChat);
  }
}

TEST_F(MessageSignedIn, CharactersXmlCannotCarryAreLeftOutOfEveryTextAndAttribute) {
  // Per the cases: control characters, NUL, U+FFFE, U+FFFF and every malformed UTF-8 sequence are
  // dropped. Tab, newline, DEL and well-formed characters are kept.
  struct Case {
    const char* name;
    std::string content;
    std::string received;
  } cases[] = {
      {"control and markup", "a\x01</body><x>b", "a</body><x>b"},
      {"NUL", std::string("a\0b", 3), "ab"},
      {"allowed blanks", "a\tb\nc", "a\tb\nc"},
      {"U+FFFE and U+FFFF",
       "a\xef\xbf\xbe\xef\xbf\xbf"
       "b",
       "ab"},
      {"stray bytes",
       "a\xff\x80\xfe"
       "b",
       "ab"},
      {"truncated sequence",
       "a\xe4\xb8"
       "b",
       "ab"},
      {"overlong slash",
       "a\xc0\xaf"
       "b",
       "ab"},
      {"surrogate",
       "a\xed\xa0\x80"
       "b",
       "ab"},
      {"beyond U+10FFFF",
       "a\xf4\x90\x80\x80"
       "b",
       "ab"},
      {"real characters", "é 中 😀 \xc2\x85", "é 中 😀 \xc2\x85"},
  };
  for (const Case& c : cases) {
    // The literals are split because a hex escape absorbs every following hex digit: written as
    // one literal, "\x021" would be a single escape rather than \x02 followed by "1".
    const std::string xml = Message::XmppTextMessage(Message::kChannelTypeIM,
                                                     "s\x02"
                                                     "1",
                                                     "u\x1f"
                                                     "2",
                                                     c.content,
                                                     "t\x7f\x0b"
                                                     "1");
    // Every byte of the stanza, attributes included, must be printable or a tab or newline. This
    // also shows that the vertical tab in the tracking id is dropped.
    for (unsigned char byte : xml) {
      EXPECT_TRUE(byte >= 0x20 || byte == '\n' || byte == '\t') << c.name << ": " << int(byte);
    }
    Message m;
    ASSERT_TRUE(m.InitWithXmppXmlOrDie(xml)) << c.name << "\n" << xml;
    EXPECT_EQ(m.content(), c.received) << c.name;
    EXPECT_EQ(m.session_id(), "s1") << c.name;
    EXPECT_EQ(m.to_id(), "u2") << c.name;
    EXPECT_EQ(m.client_tracking_id(),
              "t\x7f"
              "1")
        << c.name;  // DEL is legal XML
  }
}

// ---- Messages made here ----

TEST_F(MessageSignedIn, FactoriesFillTheOutgoingMessage) {
  const int64_t before = Now();
  // The factories take the sender uid and device from the default session, and stamp the content
  // type, sender type, client type and the current time.
  std::unique_ptr<Message> channel = Message::TextMessageForChannel("c1", "hello");
  std::unique_ptr<Message> im = Message::TextMessageForIM("s1", "u2", "hi");
  const int64_t after = Now();

  EXPECT_EQ(channel->content(), "hello");
  EXPECT_EQ(channel->client_id(), "dev1");
  EXPECT_EQ(channel->sender_type(), Message::kSenderTypeUser);
  EXPECT_EQ(channel->client_type(), ombrel::kClientTypeDesktop);
  EXPECT_FALSE(channel->markdown());
  EXPECT_EQ(channel->from_id(), "u1");
  EXPECT_EQ(channel->uid(), "u1");
  EXPECT_EQ(channel->content_type(), Message::kContentTypeText);
  EXPECT_EQ(channel->channel_type(), Message::kChannelTypeChannel);
  EXPECT_EQ(channel->ChannelID(), "c1");
  // A channel message carries no peer, so to_id stays empty.
  EXPECT_EQ(channel->to_id(), "");
  EXPECT_TRUE(channel->IsFromMe());
  // The timestamp is the real time; only the tracking id may run ahead of it.
  EXPECT_GE(channel->timestamp(), before);
  EXPECT_LE(channel->timestamp(), after);
  EXPECT_GE(std::stoll(channel->client_tracking_id()), before);

  EXPECT_EQ(im->channel_type(), Message::kChannelTypeIM);
  EXPECT_EQ(im->ChannelID(), "s1");
  EXPECT_EQ(im->session_id(), "s1");
  EXPECT_EQ(im->to_id(), "u2");
  EXPECT_NE(im->client_tracking_id(), channel->client_tracking_id());
}

TEST_F(MessageSignedIn, MessagesSentInOneSecondGetDistinctTrackingIds) {
  std::set<std::string> ids;
  // 200 messages made back to back, almost all within one second, must still get 200 different
  // decimal tracking ids.
  for (int i = 0; i < 200; ++i) {
    std::unique_ptr<Message> m = Message::TextMessageForIM("s1", "u2", "x");
    const std::string id = m->client_tracking_id();
    EXPECT_FALSE(id.empty());
    EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;  // decimal seconds
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 200u);
}

TEST(Message, LocalMessageIdIsThePlainDecimalTimestamp) {
  EXPECT_EQ(Message::LocalMessageId(42), "local_42");
  // 2 to the power 40 checks that a value beyond 32 bits is printed in full decimal.
  EXPECT_EQ(Message::LocalMessageId(int64_t{1} << 40), "local_1099511627776");
}

TEST_F(MessageSignedIn, VoiceMessageEntityIsWrittenByTheJsonLibrary) {
  struct Case {
    std::string entity_id;
    int64_t duration;
    std::string json;
  } cases[] = {
      {"e1", 12, R"({"_id":"e1","addition":{"duration":12}})"},
      {"e2", -3, R"({"_id":"e2","addition":{"duration":0}})"},
      {"e3", int64_t{1} << 40, R"({"_id":"e3","addition":{"duration":1099511627776}})"},
      {"a\"b\\c\x01", 1, R"({"_id":"a\"b\\c\u0001","addition":{"duration":1}})"},
  };
  for (const Case& c : cases) {
    Message m;
    const int64_t before = Now();
    ASSERT_TRUE(m.InitWithVoiceOrDie(c.entity_id, c.duration));
    EXPECT_EQ(m.entity_json(), c.json);
    EXPECT_EQ(nlohmann::json::parse(m.entity_json())["_id"], c.entity_id);
    EXPECT_EQ(m.state(), Message::kStateLocal);
    EXPECT_EQ(m.content_type(), Message::kContentTypeVoice);
    EXPECT_EQ(m.sender_type(), Message::kSenderTypeUser);
    EXPECT_EQ(m.uid(), "u1");
    EXPECT_GE(m.timestamp(), before);
    EXPECT_EQ(m.preview(), "");  // no preview for a recording
  }
}

// ---- The signed-in user ----

TEST_F(MessageSignedIn, MentionMeansAtSignAndMyUidAnywhere) {
  // Per the cases, a mention is "@" followed by the signed-in uid anywhere in the content. The
  // match is case-sensitive, and "@u1x" counts because nothing checks where the uid ends.
  const std::pair<const char*, bool> cases[] = {
      {"hi @u1", true},    {"@u1x inside a word", true},
      {"[@u1|Ann]", true}, {"u1 without at", false},
      {"@u2", false},      {"@U1", false},
      {"@ u1", false},     {"", false},
  };
  for (const auto& [content, mentioned] : cases) {
    Message m;
    m.set_content(content);
    EXPECT_EQ(m.IsMentionedMe(), mentioned) << content;
  }
}

TEST_F(MessageSignedIn, OwnDirectMessagesAreRecognisedByDevice) {
  struct Case {
    const char* type;
    const char* client_id;
    const char* zr_tt;
    bool to_im;
    bool mine;
  } cases[] = {
      {"chat", "dev1", "2", true, true},
      {"chat", "dev2", "2", true, false},        // same user, another device
      {"groupchat", "dev1", "1", false, false},  // not a direct message
  };
  for (const Case& c : cases) {
    Message m;
    ASSERT_TRUE(m.InitWithXmppXmlOrDie(Stanza(c.type, "u1@" + Domain(),
                                              std::string("<zr_tt>") + c.zr_tt + "</zr_tt>",
                                              std::string(" client_id=\"") + c.client_id + "\"")));
    // The flag starts out opposite to the expected answer, so the test shows IsToIM really wrote
    // it.
    bool mine = !c.mine;
    // Only a chat sent from u1's own device dev1 counts as mine. The same user on dev2 does not,
    // and a groupchat is no IM at all.
    EXPECT_EQ(m.IsToIM(&mine), c.to_im) << c.client_id;
    if (c.to_im) {
      EXPECT_EQ(mine, c.mine) << c.client_id;
    }
    EXPECT_TRUE(m.IsToIM(nullptr) == c.to_im);
  }
}

TEST(MessageWithoutSession, NothingCrashesAndNobodyIsMe) {
  // No fixture here, so no default Director may exist.
  ASSERT_EQ(Director::DefaultDirector(), nullptr);
  Message m;
  m.set_content("mail me @ home, @");
  EXPECT_FALSE(m.IsMentionedMe());
  EXPECT_FALSE(m.IsFromMe());  // an empty uid is nobody, not me
  ASSERT_TRUE(m.InitWithXmppXmlOrDie(Stanza("chat", "u2@x", "<zr_tt>2</zr_tt>")));
  bool mine = true;
  EXPECT_TRUE(m.IsToIM(&mine));
  // Without a session, IsToIM still recognises the chat, but nothing is ever mine.
  EXPECT_FALSE(mine);

  std::unique_ptr<Message> out = Message::TextMessageForChannel("c1", "x");
  EXPECT_EQ(out->uid(), "");
  EXPECT_EQ(out->client_id(), "");
  EXPECT_FALSE(out->IsFromMe());
  ASSERT_TRUE(m.InitWithVoiceOrDie("e1", 2));
  EXPECT_EQ(m.uid(), "");

  // No sender address without a user; the server stamps the sender anyway.
  const std::string xml =
      Message::XmppTextMessage(Message::kChannelTypeChannel, "c1", "", "x", "1");
  // With no signed-in user the stanza has no from attribute and an empty client_id, yet it still
  // parses back.
  EXPECT_EQ(xml.find("from="), std::string::npos) << xml;
  EXPECT_NE(xml.find("client_id=\"\""), std::string::npos) << xml;
  Message back;
  EXPECT_TRUE(back.InitWithXmppXmlOrDie(xml));

  // A session without a user is no better.
  Director::ResetDefaultDirector(new Director());
  EXPECT_FALSE(m.IsMentionedMe());
  EXPECT_FALSE(out->IsFromMe());
  Director::ResetDefaultDirector(nullptr);
}

TEST(Message, CloneCopiesEveryField) {
  Message m;
  // Parsed fields come from the stanza, while the read, star, visible and state flags are set by
  // hand so that every kind of field is copied.
  ASSERT_TRUE(m.InitWithXmppXmlOrDie(Stanza(
      "chat", "u2@x",
      "<body>b</body><zr_type>1</zr_type><tstamp>9</tstamp><zr_sid>s1</zr_sid><zr_ft>1</zr_ft>"
      "<zr_tt>2</zr_tt><zr_client>14</zr_client><zr_mk>1</zr_mk><zr_entity>e</zr_entity>"
      "<zr_inline>i</zr_inline>",
      " client_message_id=\"t1\" client_id=\"d1\"")));
  m.set_read(false);
  m.set_star(true);
  m.set_visible(false);
  m.set_state(Message::kStateSending);
  std::unique_ptr<Message> c = m.Clone();
  EXPECT_EQ(c->message_id(), "m1");
  EXPECT_EQ(c->from_id(), "u2");
  EXPECT_EQ(c->to_id(), "u1");
  EXPECT_EQ(c->content(), "b");
  EXPECT_EQ(c->client_type(), 14);
  // 1 and 2 are the raw zr_ft and zr_tt values from the stanza, the sender type and the channel
  // type.
  EXPECT_EQ(c->sender_type(), 1);
  EXPECT_EQ(c->channel_type(), 2);
  EXPECT_TRUE(c->markdown());
  EXPECT_EQ(c->content_type(), 1);
  EXPECT_EQ(c->attachment_json(), "i");
  EXPECT_EQ(c->entity_json(), "e");
  EXPECT_EQ(c->type(), Message::kTypeChat);
  EXPECT_EQ(c->client_tracking_id(), "t1");
  EXPECT_EQ(c->timestamp(), 9);
  EXPECT_FALSE(c->is_visible());
  EXPECT_FALSE(c->is_read());
  EXPECT_TRUE(c->is_star());
  EXPECT_EQ(c->uid(), "u2");
  EXPECT_EQ(c->client_id(), "d1");
  EXPECT_EQ(c->state(), Message::kStateSending);
  EXPECT_EQ(c->session_id(), "s1");
  EXPECT_EQ(c->ChannelID(), "s1");
  EXPECT_EQ(c->preview(), "b");
}

// ---- Handler interfaces ----

TEST(MessageHandler, OneThatOverridesNothingReceivesEveryEventAndDoesNothing) {
  // The base class gives every event a do-nothing default and is copyable, so an empty subclass
  // accepts all four calls.
  class Silent : public ombrel::MessageHandler {};
  Silent silent;
  Silent copy = silent;  // handlers are plain copyable values
  ombrel::MessageHandler& handler = copy;
  Message m;
  handler.HandleMessage(m);
  handler.HandleDirectMessage(m);
  handler.HandleChannelMessage(m);
  handler.HandleMessageFailure("17");

  // Overriding one event leaves the others as do-nothing defaults, and calls through a base
  // reference reach the override.
  class FailuresOnly : public ombrel::MessageHandler {
   public:
    void HandleMessageFailure(const std::string& id) override { failed.push_back(id); }
    std::vector<std::string> failed;
  } failures;
  ombrel::MessageHandler& base = failures;
  base.HandleMessage(m);
  base.HandleMessageFailure("18");
  EXPECT_EQ(failures.failed, std::vector<std::string>{"18"});
}

}  // namespace
