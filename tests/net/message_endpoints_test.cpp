// The message endpoints against the fake service over real HTTPS: the requests as the
// service receives them, and what each callback makes of the answers that matter.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <functional>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/net/http_client.h"
#include "core/net/web_api.h"
#include "core/session/director.h"
#include "core/util/constants.h"
#include "tests/support/await.h"
#include "tests/support/endpoint_test.h"

namespace {

using nlohmann::json;
using ombrel::Message;
using ombrel::UnreadMessage;
using ombrel::WebApi;
using ombreltest::Await;
using ombreltest::ResultOnly;
using MessageList = WebApi::MessageList;

// Host of every request in this file, checked by ExpectOneRequest for each case.
const std::string kTeamHost = "acme." + ombrel::kServiceDomain;

// What every callback reports, plus how it was called.
struct Outcome {
  // Every wrapper fills only the fields its endpoint reports and leaves the rest at their
  // defaults, so the failure test can check all fields for every endpoint at once.
  bool ok = false;
  std::string error;
  std::vector<std::string> ids;  // message ids, in order
  std::string latest_id;
  bool more = false;
  int total = 0;
  std::map<std::string, UnreadMessage> unread;
  std::vector<std::string> tokens;
  WebApi::ConversationList conversations;
  MessageList messages;
  bool on_worker_thread = false;
};

// Starts one endpoint call; the endpoint's callback hands its results to done.
using Call = std::function<void(std::function<void(Outcome)> done)>;

// Keeps the list's order, so ids compare directly against the order the service returns.
std::vector<std::string> IdsOf(const MessageList& messages) {
  std::vector<std::string> ids;
  for (const auto& m : messages) ids.push_back(m->message_id());
  return ids;
}

// IdsOf runs before the move, since afterwards the local list is left moved-from.
Outcome WithMessages(bool ok, const std::string& error, MessageList messages) {
  Outcome o;
  o.ok = ok;
  o.error = error;
  o.ids = IdsOf(messages);
  o.messages = std::move(messages);
  return o;
}

// Arguments are captured by value so the Call can run after the caller's strings are gone; only
// history reports latest and more.
Call GetMessages(std::string ref_id, Message::ChannelType type, std::string latest_id, int size) {
  return [=](std::function<void(Outcome)> done) {
    WebApi::Api()->GetMessages(ref_id, type, latest_id, size,
                               [done](bool ok, const std::string& error, MessageList messages,
                                      const std::string& latest, bool more) {
                                 Outcome o = WithMessages(ok, error, std::move(messages));
                                 o.latest_id = latest;
                                 o.more = more;
                                 done(std::move(o));
                               });
  };
}

// The window bounds are 64-bit and reach the query unchanged, INT64_MIN included.
Call GetAllMessages(int size, int64_t from, int64_t to) {
  return [=](std::function<void(Outcome)> done) {
    WebApi::Api()->GetAllMessages(size, from, to,
                                  [done](bool ok, const std::string& error, MessageList messages) {
                                    done(WithMessages(ok, error, std::move(messages)));
                                  });
  };
}

// Only the conversations are kept; the test expects this call to ask for size 0, so no messages
// come back.
Call GetRecentConversations(int64_t from, int64_t to) {
  return [=](std::function<void(Outcome)> done) {
    WebApi::Api()->GetRecentConversations(
        from, to, [done](bool ok, const std::string& error, WebApi::ConversationList list) {
          Outcome o;
          o.ok = ok;
          o.error = error;
          o.conversations = std::move(list);
          done(std::move(o));
        });
  };
}

// total is the service's count of all mentions, not the page size: page 2 with size 1 still
// reports 2.
Call GetMentionMessages(int page, int size) {
  return [=](std::function<void(Outcome)> done) {
    WebApi::Api()->GetMentionMessages(
        page, size, [done](bool ok, const std::string& error, MessageList messages, int total) {
          Outcome o = WithMessages(ok, error, std::move(messages));
          o.total = total;
          done(std::move(o));
        });
  };
}

// Type and time are passed in, but according to the request cases only ref_id goes out.
Call PutReadCursor(std::string ref_id, Message::ChannelType type, int64_t time) {
  return [=](std::function<void(Outcome)> done) {
    WebApi::Api()->PutReadCursor(ref_id, type, time, ResultOnly(done));
  };
}

// Unread counts come as a map keyed by ref id; when an id appears twice, the first entry is kept.
Call GetNumUnread() {
  return [](std::function<void(Outcome)> done) {
    WebApi::Api()->GetNumUnread(
        [done](bool ok, const std::string& error, std::map<std::string, UnreadMessage> unread) {
          Outcome o;
          o.ok = ok;
          o.error = error;
          o.unread = std::move(unread);
          done(std::move(o));
        });
  };
}

// The body is JSON holding message, ref_id and ref_type, so quotes, newlines and backslashes in
// the text are escaped.
Call PostTextMessage(std::string text, Message::ChannelType type, std::string ref_id) {
  return [=](std::function<void(Outcome)> done) {
    WebApi::Api()->PostTextMessage(text, type, ref_id, ResultOnly(done));
  };
}

// tokens are the words the service searched for, exactly as it reports them.
Call GetSearchMessages(std::string keyword, std::string ref_id, int page, int size) {
  return [=](std::function<void(Outcome)> done) {
    WebApi::Api()->GetSearchMessages(keyword, ref_id, page, size,
                                     [done](bool ok, const std::string& error, MessageList messages,
                                            std::vector<std::string> tokens) {
                                       Outcome o = WithMessages(ok, error, std::move(messages));
                                       o.tokens = std::move(tokens);
                                       done(std::move(o));
                                     });
  };
}

// Builds one message the way the peer stores it. ref_type 1 is a channel and 2 an IM, as the
// request cases show for kChannelTypeChannel and kChannelTypeIM; the sender defaults to u2, not
// the session's u1.
json MessageJson(const std::string& id, const std::string& ref_id, int ref_type, int64_t created_at,
                 const std::string& content, const std::string& from = "u2") {
  return {{"_id", id},
          {"created_at", created_at},
          {"type", 1},
          {"from", {{"uid", from}, {"type", 1}}},
          {"to", {{"id", ref_id}, {"type", ref_type}}},
          {"body", {{"content", content}, {"markdown", 0}}}};
}

using MessageEndpointsTest = ombreltest::EndpointTest<Outcome>;

TEST_F(MessageEndpointsTest, RequestsGoOutAsTheServiceExpectsThem) {
  struct Case {
    const char* what;
    Call call;
    const char* method;
    std::string target;
    std::string body;
    bool ok = true;  // false where the peer has no message of the cursor id
  };
  // Two encodings appear in the targets. Ids go through UrlEncode, which keeps "-._~" and writes
  // upper-case hex. The search keyword keeps "~!*()'" and encodes "-._/" in lower-case hex, so
  // "x-y.z_/" becomes "x%2dy%2ez%5f%2f". Sizes and times go out as decimals, including a negative
  // size and INT64_MIN as -9223372036854775808.
  const Case cases[] = {
      {"history", GetMessages("c1", Message::kChannelTypeChannel, "", 20), "GET",
       "/api/messages?ref_id=c1&ref_type=1&latest_id=&size=20", ""},
      // Ids that would change the query's structure are percent-encoded.
      {"history of odd ids", GetMessages("a b&c=d", Message::kChannelTypeIM, "m/1?x", -5), "GET",
       "/api/messages?ref_id=a%20b%26c%3Dd&ref_type=2&latest_id=m%2F1%3Fx&size=-5", "", false},
      {"history of a service id",
       GetMessages("5a1f0c2e-9b7d_4e.x~", Message::kChannelTypeChannel, "ab12", 1), "GET",
       "/api/messages?ref_id=5a1f0c2e-9b7d_4e.x~&ref_type=1&latest_id=ab12&size=1", "", false},
      {"recent", GetAllMessages(20, 0, 8589934592), "GET",
       "/api/messages/personal?size=20&from=0&to=8589934592", ""},
      {"recent, negative times", GetAllMessages(0, -1, INT64_MIN), "GET",
       "/api/messages/personal?size=0&from=-1&to=-9223372036854775808", ""},
      {"mentions", GetMentionMessages(2, 30), "GET", "/api/messages/mentions?page=2&size=30", ""},
      {"read cursor", PutReadCursor("c1", Message::kChannelTypeChannel, 123), "PUT",
       "/api/messages/unread/clear?ref_id=c1", ""},
      // Type and time are not sent: the same request whatever they are.
      {"read cursor, other type and time", PutReadCursor("c1", Message::kChannelTypeIM, 1LL << 40),
       "PUT", "/api/messages/unread/clear?ref_id=c1", ""},
      {"read cursor of an odd id", PutReadCursor("c 1#", Message::kChannelTypeIM, 0), "PUT",
       "/api/messages/unread/clear?ref_id=c%201%23", ""},
      {"unread counts", GetNumUnread(), "GET", "/api/messages/unread", ""},
      {"post", PostTextMessage("hi", Message::kChannelTypeIM, "im1"), "POST", "/api/messages",
       R"({"message":"hi","ref_id":"im1","ref_type":2})"},
      {"post of awkward text",
       PostTextMessage("a \"q\"\n\\ é", Message::kChannelTypeChannel, "c&1"), "POST",
       "/api/messages",
       "{\"message\":\"a \\\"q\\\"\\n\\\\ \xc3\xa9\",\"ref_id\":\"c&1\",\"ref_type\":1}"},
      {"search", GetSearchMessages("a b", "", 1, 30), "GET",
       "/api/messages/search?keyword=a%20b&ref_id=&page=1&size=30", ""},
      {"search keeps its own safe characters", GetSearchMessages("AZaz09~!*()'", "c1", 1, 30),
       "GET", "/api/messages/search?keyword=AZaz09~!*()'&ref_id=c1&page=1&size=30", ""},
      {"search encodes in lower case", GetSearchMessages("x-y.z_/", "", 1, 30), "GET",
       "/api/messages/search?keyword=x%2dy%2ez%5f%2f&ref_id=&page=1&size=30", ""},
      {"search of query characters", GetSearchMessages("50%&b=+", "", 1, 30), "GET",
       "/api/messages/search?keyword=50%25%26b%3d%2b&ref_id=&page=1&size=30", ""},
      {"search of UTF-8", GetSearchMessages("\xc3\xa9", "", 2, 10), "GET",
       "/api/messages/search?keyword=%c3%a9&ref_id=&page=2&size=10", ""},
      {"search for nothing", GetSearchMessages("", "", 1, 30), "GET",
       "/api/messages/search?keyword=&ref_id=&page=1&size=30", ""},
  };
  // The log is cleared for each case, so ExpectOneRequest sees only this case's request.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    peer_->ClearLog();
    Outcome o = Run(c.call);
    EXPECT_EQ(o.ok, c.ok) << o.error;
    ASSERT_NO_FATAL_FAILURE(ExpectOneRequest(c.method, kTeamHost, c.target, c.body));
  }
}

// The peer holds five messages of channel c1, stamped 1001 to 1005. Pages of two run from newest
// to oldest, each page in oldest-first order, and latest_id is the oldest id on the page, used as
// the cursor for the next page.
TEST_F(MessageEndpointsTest, HistoryComesInPagesOldestFirst) {
  json messages = json::array();
  for (int i = 1; i <= 5; ++i) {
    messages.push_back(
        MessageJson("m" + std::to_string(i), "c1", 1, 1000 + i, "text " + std::to_string(i)));
  }
  // This one is filtered out by ref id; the next by ref type, since it has the same id c1 but type
  // 2.
  messages.push_back(MessageJson("other", "c2", 1, 1003, "elsewhere"));
  messages.push_back(MessageJson("same id, IM", "c1", 2, 1003, "an IM of the same id"));
  peer_->AddMessages(messages);

  Outcome first = Run(GetMessages("c1", Message::kChannelTypeChannel, "", 2));
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.ids, (std::vector<std::string>{"m4", "m5"}));
  // m4 is the oldest message on the page; passing it back asks for what lies before it, giving m2
  // and m3, then m1 alone with more false.
  EXPECT_EQ(first.latest_id, "m4");
  EXPECT_TRUE(first.more);
  ASSERT_EQ(first.messages.size(), 2u);
  const Message& m5 = *first.messages[1];
  EXPECT_EQ(m5.content(), "text 5");
  EXPECT_EQ(m5.from_id(), "u2");
  EXPECT_EQ(m5.to_id(), "c1");
  EXPECT_EQ(m5.channel_type(), Message::kChannelTypeChannel);
  // The message's timestamp is its created_at, here 1000 + 5.
  EXPECT_EQ(m5.timestamp(), 1005);

  Outcome second = Run(GetMessages("c1", Message::kChannelTypeChannel, first.latest_id, 2));
  EXPECT_EQ(second.ids, (std::vector<std::string>{"m2", "m3"}));
  EXPECT_TRUE(second.more);
  Outcome last = Run(GetMessages("c1", Message::kChannelTypeChannel, second.latest_id, 2));
  EXPECT_EQ(last.ids, (std::vector<std::string>{"m1"}));
  EXPECT_FALSE(last.more);

  // An unknown conversation is not an error: the call succeeds with no ids, no cursor and more
  // false.
  Outcome empty = Run(GetMessages("nobody", Message::kChannelTypeChannel, "", 20));
  EXPECT_TRUE(empty.ok);
  EXPECT_TRUE(empty.ids.empty());
  EXPECT_EQ(empty.latest_id, "");
  EXPECT_FALSE(empty.more);
}

TEST_F(MessageEndpointsTest, RecentMessagesOfEveryConversationMakeOneList) {
  peer_->AddMessages({MessageJson("a1", "c1", 1, 100, "x"), MessageJson("b1", "im1", 2, 101, "x"),
                      MessageJson("a2", "c1", 1, 102, "x"), MessageJson("b2", "im1", 2, 103, "x"),
                      MessageJson("b3", "im1", 2, 104, "x"),
                      MessageJson("late", "c9", 1, 9000000000, "after the window")});
  // Messages come grouped by conversation, each group oldest first: c1's a1 and a2, then im1's b1,
  // b2 and b3, even though b1 at 101 is older than a2 at 102. "late" at 9000000000 falls after the
  // window's end of 8999999999.
  Outcome o = Run(GetAllMessages(20, 0, 8999999999));
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.ids, (std::vector<std::string>{"a1", "a2", "b1", "b2", "b3"}));

  // A 64-bit window reaches the message stamped after 2038.
  o = Run(GetAllMessages(20, 8999999999, 9000000001));
  EXPECT_EQ(o.ids, (std::vector<std::string>{"late"}));

  // The conversations of a window alone, without their messages; a group that names none is
  // passed by.
  peer_->ClearLog();
  // GetRecentConversations sends one request with size=0 and reads only the ref id and type of
  // each group.
  o = Run(GetRecentConversations(0, 8999999999));
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.conversations, (WebApi::ConversationList{{"c1", Message::kChannelTypeChannel},
                                                       {"im1", Message::kChannelTypeIM}}));
  ASSERT_EQ(peer_->Log().size(), 1u);
  EXPECT_EQ(peer_->Log().back()["target"], "/api/messages/personal?size=0&from=0&to=8999999999");
  // A group with only messages and no ref id is skipped. c2's ref_type 7 reads as a channel, as
  // the expectation below shows, while 2 reads as an IM.
  ScriptNext("GET", "/api/messages/personal",
             {{"body", R"({"code":200,"data":[{"messages":[]},{"ref_id":"c2","ref_type":7},)"
                       R"({"ref_id":"im2","ref_type":2}]})"}});
  o = Run(GetRecentConversations(0, 1));
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.conversations, (WebApi::ConversationList{{"c2", Message::kChannelTypeChannel},
                                                       {"im2", Message::kChannelTypeIM}}));
}

TEST_F(MessageEndpointsTest, MentionsAndSearchFindTheirMessages) {
  // m1 and m3 mention @u1, the session's user; m4 mentions u9 and is left out.
  peer_->AddMessages({MessageJson("m1", "c1", 1, 100, "hi @u1, lunch?"),
                      MessageJson("m2", "c2", 1, 101, "Lunch at noon"),
                      MessageJson("m3", "c1", 1, 102, "@u1 see above"),
                      MessageJson("m4", "c1", 1, 103, "@u9 not you")});
  Outcome mentions = Run(GetMentionMessages(1, 10));
  ASSERT_TRUE(mentions.ok) << mentions.error;
  // Mentions come newest first: m3 at 102 before m1 at 100.
  EXPECT_EQ(mentions.ids, (std::vector<std::string>{"m3", "m1"}));
  EXPECT_EQ(mentions.total, 2);
  Outcome page2 = Run(GetMentionMessages(2, 1));
  EXPECT_EQ(page2.ids, (std::vector<std::string>{"m1"}));
  EXPECT_EQ(page2.total, 2);

  Outcome all = Run(GetSearchMessages("lunch", "", 1, 30));
  ASSERT_TRUE(all.ok) << all.error;
  // The search ignores case, matching "Lunch" in m2 as well as "lunch" in m1, newest first.
  EXPECT_EQ(all.ids, (std::vector<std::string>{"m2", "m1"}));
  EXPECT_EQ(all.tokens, (std::vector<std::string>{"lunch"}));
  Outcome one = Run(GetSearchMessages("lunch", "c1", 1, 30));
  // A non-empty ref_id limits the search to that conversation.
  EXPECT_EQ(one.ids, (std::vector<std::string>{"m1"}));
  // The keyword arrives whole, however it was encoded.
  Outcome phrase = Run(GetSearchMessages("at noon", "", 1, 30));
  EXPECT_EQ(phrase.ids, (std::vector<std::string>{"m2"}));
  // The phrase comes back as one token per word.
  EXPECT_EQ(phrase.tokens, (std::vector<std::string>{"at", "noon"}));
}

TEST_F(MessageEndpointsTest, ReadCursorClearsTheUnreadCounts) {
  // The peer starts with unread counts for c1 and im1, where show and unread are separate numbers
  // for each conversation.
  peer_->SetState(
      {{"unread", {{"c1", {{"show", 2}, {"unread", 5}}}, {"im1", {{"show", 1}, {"unread", 1}}}}}});
  Outcome before = Run(GetNumUnread());
  ASSERT_TRUE(before.ok) << before.error;
  ASSERT_EQ(before.unread.size(), 2u);
  EXPECT_EQ(before.unread["c1"].show, 2);
  EXPECT_EQ(before.unread["c1"].unread, 5);
  EXPECT_EQ(before.unread["im1"].unread, 1);

  // The time is not sent, so whatever its value, the cursor clears every unread message of c1 and
  // leaves im1 untouched.
  Outcome put = Run(PutReadCursor("c1", Message::kChannelTypeChannel, 1700000000));
  EXPECT_TRUE(put.ok) << put.error;
  EXPECT_TRUE(peer_->ReadCursors().contains("c1"));
  Outcome after = Run(GetNumUnread());
  EXPECT_EQ(after.unread["c1"].show, 0);
  EXPECT_EQ(after.unread["c1"].unread, 0);
  EXPECT_EQ(after.unread["im1"].unread, 1);
}

TEST_F(MessageEndpointsTest, PostedTextShowsUpInTheHistory) {
  Outcome post = Run(PostTextMessage("hello \xe2\x98\x83", Message::kChannelTypeIM, "im1"));
  ASSERT_TRUE(post.ok) << post.error;
  Outcome history = Run(GetMessages("im1", Message::kChannelTypeIM, "", 20));
  ASSERT_EQ(history.messages.size(), 1u);
  EXPECT_EQ(history.messages[0]->content(), "hello \xe2\x98\x83");
  // The posted message has the session user u1 as its sender and keeps its UTF-8 text byte for
  // byte.
  EXPECT_EQ(history.messages[0]->from_id(), "u1");
}

TEST_F(MessageEndpointsTest, HistoryAnswersAreReadLeniently) {
  struct Case {
    json rule;
    bool ok;
    std::string error;
    size_t messages;
    std::string latest_id;
    bool more;
  };
  // A body that is not JSON fails with code 0. Envelope code 1004 fails with its name and drops
  // its messages. Status 502 fails even though the body says code 200. Code 200 with no data, with
  // data as a list, or with fields of the wrong type succeeds with nothing; latest_id 7 is not a
  // string and reads as empty.
  const Case cases[] = {
      {{{"body", "<html>busy</html>"}}, false, "UNKNOWN ERROR 0", 0, "", false},
      {{{"body", R"({"code":1004,"data":{"messages":[{}]}})"}},
       false,
       "SIGNATURE_ERROR",
       0,
       "",
       false},
      {{{"status", 502}, {"body", R"({"code":200})"}}, false, "HTTP status 502", 0, "", false},
      {{{"body", R"({"code":200})"}}, true, "", 0, "", false},
      {{{"body", R"({"code":200,"data":[]})"}}, true, "", 0, "", false},
      {{{"body", R"({"code":200,"data":{"messages":{},"latest_id":7,"more":"1"}})"}},
       true,
       "",
       0,
       "",
       false},
      // Items that are no message, or have no id, or a time no calendar shows, are refused;
      // "more" is a number, not a flag.
      {{{"body", R"({"code":200,"data":{"messages":[{"_id":"a"},"x",null,{"created_at":5},)"
                 R"({"_id":"b","created_at":-5},{"_id":"c","created_at":1700000000}],)"
                 R"("latest_id":"a","more":true}})"}},
       true,
       "",
       2,
       "a",
       false},
      {{{"body", R"({"code":200,"data":{"messages":[],"more":1e30}})"}}, true, "", 0, "", true},
      {{{"body", R"({"code":200,"data":{"messages":[],"more":18446744073709551615}})"}},
       true,
       "",
       0,
       "",
       true},
      {{{"body", R"({"code":200,"data":{"messages":[],"more":-3}})"}}, true, "", 0, "", false},
  };
  // Of the six items in the mixed list, only "a" and "c" are kept: "x" and null are not objects,
  // the item with created_at 5 has no id, and "b" has created_at -5. A boolean more reads as
  // false, positive numbers as large as 1e30 read as true, and -3 reads as false.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule.dump());
    ScriptNext("GET", "/api/messages", c.rule);
    Outcome o = Run(GetMessages("c1", Message::kChannelTypeChannel, "", 20));
    EXPECT_EQ(o.ok, c.ok);
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.messages.size(), c.messages);
    EXPECT_EQ(o.latest_id, c.latest_id);
    EXPECT_EQ(o.more, c.more);
  }
}

TEST_F(MessageEndpointsTest, ListAnswersAreReadLeniently) {
  // Recent messages: groups without "messages" add nothing; a data that is no list is empty.
  const std::pair<std::string, std::vector<std::string>> recent[] = {
      {R"({"code":200,"data":[{"messages":[{"_id":"a"},{"_id":"b"}]},{},{"messages":5},)"
       R"({"messages":[{"_id":"c"}]}]})",
       {"a", "b", "c"}},
      {R"({"code":200,"data":{"messages":[{"_id":"a"}]}})", {}},
      {R"({"code":200})", {}},
  };
  for (const auto& [body, ids] : recent) {
    SCOPED_TRACE(body);
    ScriptNext("GET", "/api/messages/personal", {{"body", body}});
    Outcome o = Run(GetAllMessages(20, 0, 1));
    EXPECT_TRUE(o.ok);
    // Groups without a "messages" list, such as {} or {"messages":5}, add nothing, which gives a,
    // b, c; data that is an object, or no data at all, gives no ids while the call still succeeds.
    EXPECT_EQ(o.ids, ids);
  }

  // Mentions: a missing total is 0, a huge one is clamped, a failure is -1.
  const std::tuple<std::string, bool, int> mentions[] = {
      {R"({"code":200,"data":{"messages":[]}})", true, 0},
      {R"({"code":200,"data":{"messages":[],"total":1e12}})", true, INT_MAX},
      {R"({"code":200,"data":{"messages":[],"total":-1e12}})", true, INT_MIN},
      {R"({"code":200,"data":{"messages":[],"total":"7"}})", true, 0},
      {R"({"code":404})", false, -1},
      {"not json", false, -1},
  };
  for (const auto& [body, ok, total] : mentions) {
    SCOPED_TRACE(body);
    ScriptNext("GET", "/api/messages/mentions", {{"body", body}});
    Outcome o = Run(GetMentionMessages(1, 20));
    EXPECT_EQ(o.ok, ok);
    // Totals outside int are clamped, 1e12 to INT_MAX and -1e12 to INT_MIN. The string "7" is not
    // read as a number and gives 0, and a failed call, whether code 404 or no JSON, reports -1.
    EXPECT_EQ(o.total, total);
  }

  // Search: every token item gives one text, empty when it is not a string.
  ScriptNext(
      "GET", "/api/messages/search",
      {{"body", R"({"code":200,"data":{"messages":[{"_id":"s"}],"tokens":["a",1,null,"b"]}})"}});
  Outcome search = Run(GetSearchMessages("a b", "", 1, 30));
  EXPECT_EQ(search.ids, (std::vector<std::string>{"s"}));
  // There is one token per item, so positions are kept: 1 and null become empty strings between
  // "a" and "b".
  EXPECT_EQ(search.tokens, (std::vector<std::string>{"a", "", "", "b"}));
  // tokens given as a string instead of a list, with no messages at all, still succeeds with both
  // lists empty.
  ScriptNext("GET", "/api/messages/search", {{"body", R"({"code":200,"data":{"tokens":"a"}})"}});
  search = Run(GetSearchMessages("a", "", 1, 30));
  EXPECT_TRUE(search.ok);
  EXPECT_TRUE(search.ids.empty());
  EXPECT_TRUE(search.tokens.empty());
}

TEST_F(MessageEndpointsTest, UnreadCountsKeepTheFirstEntryOfAnId) {
  ScriptNext("GET", "/api/messages/unread",
             {{"body", R"({"code":200,"data":[{"ref_id":"c1","show":1,"unread":2},)"
                       R"({"ref_id":"c1","show":9,"unread":9},)"
                       R"({"ref_id":"big","show":4294967296,"unread":-4294967296},)"
                       R"({"ref_id":"bare"}]})"}});
  Outcome o = Run(GetNumUnread());
  ASSERT_TRUE(o.ok) << o.error;
  // The second c1 entry, with show 9, is dropped, so three ids remain. For "big", 4294967296 is
  // clamped to INT32_MAX and -4294967296 to INT32_MIN; "bare" has no counts and gets zeros.
  ASSERT_EQ(o.unread.size(), 3u);
  EXPECT_EQ(o.unread["c1"].show, 1);
  EXPECT_EQ(o.unread["c1"].unread, 2);
  EXPECT_EQ(o.unread["big"].show, INT32_MAX);
  EXPECT_EQ(o.unread["big"].unread, INT32_MIN);
  EXPECT_EQ(o.unread["bare"].show, 0);
  EXPECT_EQ(o.unread["bare"].unread, 0);

  // Data given as an object keyed by id, or no data at all, succeeds with an empty map.
  for (const char* body : {R"({"code":200,"data":{"c1":{"show":1}}})", R"({"code":200})"}) {
    ScriptNext("GET", "/api/messages/unread", {{"body", body}});
    Outcome empty = Run(GetNumUnread());
    EXPECT_TRUE(empty.ok) << body;
    EXPECT_TRUE(empty.unread.empty()) << body;
  }
}

// Every endpoint answers a failure once, on a worker thread, with a text and its empty
// results: a connection that breaks, an envelope error, and no session at all.
TEST_F(MessageEndpointsTest, FailuresReachEveryCallbackWithTheirEmptyResults) {
  // One row per endpoint: the method and path the fault is scripted on, the call itself, and the
  // total its callback receives on failure.
  struct Endpoint {
    const char* method;
    const char* path;
    Call call;
    int failed_total;  // what the callback gets as its total (only mentions has one)
  };
  const Endpoint endpoints[] = {
      {"GET", "/api/messages", GetMessages("c1", Message::kChannelTypeChannel, "", 20), 0},
      {"GET", "/api/messages/personal", GetAllMessages(20, 0, 1), 0},
      {"GET", "/api/messages/mentions", GetMentionMessages(1, 20), -1},
      {"PUT", "/api/messages/unread/clear", PutReadCursor("c1", Message::kChannelTypeIM, 1), 0},
      {"GET", "/api/messages/unread", GetNumUnread(), 0},
      {"POST", "/api/messages", PostTextMessage("x", Message::kChannelTypeIM, "im1"), 0},
      {"GET", "/api/messages/search", GetSearchMessages("x", "", 1, 30), 0},
  };
  // Every scripted answer carries messages, tokens and counts that must not leak through.
  const std::string full =
      R"({"code":%d,"data":{"messages":[{"_id":"leak"}],"latest_id":"leak","more":1,)"
      R"("total":5,"tokens":["leak"]}})";
  // Inserts the code where "%d" stands by plain replacement; full is never used as a printf
  // format.
  auto with_code = [&](int code) {
    std::string body = full;
    body.replace(body.find("%d"), 2, std::to_string(code));
    return body;
  };
  // Four faults per endpoint: the connection dropped before any answer, the connection dropped in
  // the middle of a 200 body, and the envelope codes 1005 and 401, each paired with the name
  // ErrorMessageFromStateCode gives it in the utils test.
  const std::pair<json, std::string> faults[] = {
      {{{"drop", "before_response"}}, ""},
      {{{"drop", "mid_body"}, {"body", with_code(200)}}, ""},
      {{{"body", with_code(1005)}}, "PERMISSION_DENIED"},
      {{{"body", with_code(401)}}, "INVALID_INPUT"},
  };
  // The last lambda checks every failure outcome: none of the "leak" messages, cursor, more flag
  // or tokens got through, no unread counts arrived, and total is -1 for mentions and 0 for every
  // other endpoint.
  ExpectFailuresOfEvery(
      endpoints, faults, [](const Endpoint& e) { return Run(e.call); },
      [](const Outcome& o, const Endpoint& e) {
        EXPECT_TRUE(o.ids.empty());
        EXPECT_EQ(o.latest_id, "");
        EXPECT_FALSE(o.more);
        EXPECT_EQ(o.total, e.failed_total);
        EXPECT_TRUE(o.unread.empty());
        EXPECT_TRUE(o.tokens.empty());
      });
}

}  // namespace
