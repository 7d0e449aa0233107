// The XMPP client's record of sent messages: one state per message, attempts that keep a
// replaced send's timers off the new one, and a bounded memory of settled ones.

#include "core/session/xmpp_outbox.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using ombrel::Message;
using ombrel::XmppOutbox;
using State = XmppOutbox::State;
using Echo = XmppOutbox::Echo;

// Every call of the callbacks made by Callback(name), as "name:ok" texts.
struct Heard {
  // The order and count of every callback run, each as the name given to Callback plus ":true" or
  // ":false"; tests compare the whole vector, so a callback run twice or in the wrong order fails
  // them.
  std::vector<std::string> calls;
  XmppOutbox::SendCallback Callback(const std::string& name) {
    // The lambda captures this, so a Heard must outlive every outbox that still holds one of its
    // callbacks; the Message handed to it is ignored.
    return [this, name](bool ok, std::unique_ptr<Message>) {
      calls.push_back(name + (ok ? ":true" : ":false"));
    };
  }
};

State StateOf(const XmppOutbox& outbox, const std::string& id) {
  // kQueued only fills the output before the lookup; when the outbox no longer knows the id, the
  // EXPECT records a failure and kQueued is what comes back.
  State state = State::kQueued;
  EXPECT_TRUE(outbox.StateOf(id, &state)) << id;
  return state;
}

TEST(XmppOutbox, AMessageGoesFromQueuedToAwaitingToDeliveredOnce) {
  XmppOutbox outbox;
  Heard heard;
  XmppOutbox::SendCallback superseded;
  // Add returns the attempt number that Waiting, TakeForSend and Fail must be given later;
  // superseded stays empty because nothing under "1" was waiting.
  const uint64_t attempt = outbox.Add("1", "<m1/>", 0, heard.Callback("one"), &superseded);
  EXPECT_FALSE(superseded);
  EXPECT_EQ(StateOf(outbox, "1"), State::kQueued);
  EXPECT_TRUE(outbox.Waiting("1", attempt));

  std::string stanza;
  // The stanza is handed out once per link: the second take on link 1 below fails, while
  // TakeAllForSend on link 2 hands it out again.
  ASSERT_TRUE(outbox.TakeForSend("1", attempt, /*connection=*/1, &stanza));
  EXPECT_EQ(stanza, "<m1/>");
  EXPECT_EQ(StateOf(outbox, "1"), State::kAwaitingEcho);
  EXPECT_FALSE(outbox.TakeForSend("1", attempt, 1, &stanza)) << "sent twice on one link";
  // A new link takes it again.
  EXPECT_EQ(outbox.TakeAllForSend(2), std::vector<std::string>{"<m1/>"});

  XmppOutbox::SendCallback callback;
  // Settle hands the callback to the caller instead of running it, so the test runs it and the
  // state already reads kDelivered.
  EXPECT_EQ(outbox.Settle("1", &callback), Echo::kAck);
  ASSERT_TRUE(callback);
  callback(true, nullptr);
  EXPECT_EQ(StateOf(outbox, "1"), State::kDelivered);
  EXPECT_FALSE(outbox.AnyWaiting());
  // The time-out finds nothing; a second echo is a copy; nothing is resent.
  EXPECT_FALSE(outbox.Fail("1", attempt, &callback));
  EXPECT_EQ(outbox.Settle("1", &callback), Echo::kRepeated);
  EXPECT_TRUE(outbox.TakeAllForSend(3).empty());
  EXPECT_EQ(heard.calls, std::vector<std::string>{"one:true"});
}

TEST(XmppOutbox, AFailedMessageIsNotResentAndALateEchoDeliversIt) {
  XmppOutbox outbox;
  Heard heard;
  // A null superseded pointer is accepted when the caller expects no earlier send under the same
  // id.
  const uint64_t attempt = outbox.Add("1", "<m1/>", 0, heard.Callback("one"), nullptr);
  XmppOutbox::SendCallback callback;
  // A queued message can fail before it was ever taken for sending, as a time-out would do.
  ASSERT_TRUE(outbox.Fail("1", attempt, &callback));
  callback(false, nullptr);
  EXPECT_EQ(StateOf(outbox, "1"), State::kFailed);
  EXPECT_FALSE(outbox.Waiting("1", attempt));
  EXPECT_TRUE(outbox.TakeAllForSend(1).empty());

  // An echo after a failure is kLateAck and hands out the same callback again, which is why "one"
  // is heard first false and then true.
  EXPECT_EQ(outbox.Settle("1", &callback), Echo::kLateAck);
  callback(true, nullptr);
  EXPECT_EQ(StateOf(outbox, "1"), State::kDelivered);
  EXPECT_EQ(outbox.Settle("1", &callback), Echo::kRepeated);
  EXPECT_EQ(heard.calls, (std::vector<std::string>{"one:false", "one:true"}));
  // An id never added is kUnknown, not a failure.
  EXPECT_EQ(outbox.Settle("2", &callback), Echo::kUnknown);
}

TEST(XmppOutbox, AResendOfTheSameTrackingIdIsNotFailedByTheFirstSendsTimer) {
  XmppOutbox outbox;
  Heard heard;
  const uint64_t first = outbox.Add("7", "<first/>", 0, heard.Callback("first"), nullptr);
  XmppOutbox::SendCallback superseded;
  // A second Add under the same tracking id hands back the first send's callback through
  // superseded and gets a new attempt number; the test reports that first send as failed.
  const uint64_t second = outbox.Add("7", "<second/>", 0, heard.Callback("second"), &superseded);
  ASSERT_TRUE(superseded);
  superseded(false, nullptr);
  EXPECT_NE(first, second);

  // The first send's timers fire: they find nothing of theirs.
  XmppOutbox::SendCallback callback;
  // Every call carrying the old attempt number finds nothing, so the first send's timers can
  // neither fail nor take the second send.
  EXPECT_FALSE(outbox.Waiting("7", first));
  EXPECT_FALSE(outbox.Fail("7", first, &callback));
  std::string stanza;
  EXPECT_FALSE(outbox.TakeForSend("7", first, 1, &stanza));
  EXPECT_TRUE(outbox.Waiting("7", second));
  ASSERT_TRUE(outbox.TakeForSend("7", second, 1, &stanza));
  EXPECT_EQ(stanza, "<second/>");

  EXPECT_EQ(outbox.Settle("7", &callback), Echo::kAck);
  callback(true, nullptr);
  EXPECT_EQ(heard.calls, (std::vector<std::string>{"first:false", "second:true"}));
}

TEST(XmppOutbox, AResendAfterAFailureTakesTheLateEchoForItself) {
  XmppOutbox outbox;
  Heard heard;
  const uint64_t first = outbox.Add("7", "<m/>", 0, heard.Callback("first"), nullptr);
  XmppOutbox::SendCallback callback;
  ASSERT_TRUE(outbox.Fail("7", first, &callback));
  callback(false, nullptr);
  XmppOutbox::SendCallback superseded;
  // No superseded callback here: the failed first send already ran its callback, so the later echo
  // acknowledges only "second".
  outbox.Add("7", "<m/>", 0, heard.Callback("second"), &superseded);
  EXPECT_FALSE(superseded) << "a failed send heard its outcome already";
  EXPECT_EQ(outbox.Settle("7", &callback), Echo::kAck);
  callback(true, nullptr);
  EXPECT_EQ(heard.calls, (std::vector<std::string>{"first:false", "second:true"}));
}

TEST(XmppOutbox, SettledMessagesAreForgottenOldestFirstAndWaitingOnesNever) {
  // At most two settled entries are kept; waiting ones do not count against the bound.
  XmppOutbox outbox(/*remembered=*/2);
  const uint64_t waiting = outbox.Add("w", "<w/>", 0, nullptr, nullptr);
  XmppOutbox::SendCallback callback;
  for (const char* id : {"a", "b", "c"}) {
    outbox.Add(id, "<x/>", 0, nullptr, nullptr);
    EXPECT_EQ(outbox.Settle(id, &callback), Echo::kAck);
  }
  State state;
  // After a, b and c settle with a bound of 2, the oldest, a, is dropped, while w, still waiting,
  // stays.
  EXPECT_FALSE(outbox.StateOf("a", &state)) << "the oldest settled one is forgotten";
  EXPECT_EQ(StateOf(outbox, "b"), State::kDelivered);
  EXPECT_EQ(StateOf(outbox, "c"), State::kDelivered);
  EXPECT_TRUE(outbox.Waiting("w", waiting));
  EXPECT_EQ(outbox.Settle("a", &callback), Echo::kUnknown);

  // A send under a forgotten-to-be id lives on when its old entry leaves the list.
  const uint64_t again = outbox.Add("b", "<b2/>", 0, nullptr, nullptr);
  // Settling d and then e pushes out the settled b and then c; the new waiting send under "b" must
  // not be removed along with its old entry.
  outbox.Add("d", "<x/>", 0, nullptr, nullptr);
  outbox.Settle("d", &callback);
  outbox.Add("e", "<x/>", 0, nullptr, nullptr);
  outbox.Settle("e", &callback);
  EXPECT_TRUE(outbox.Waiting("b", again));
}

TEST(XmppOutbox, DroppingHandsBackTheWaitingSendsOnly) {
  XmppOutbox outbox;
  Heard heard;
  outbox.Add("1", "<1/>", 0, heard.Callback("one"), nullptr);
  outbox.Add("2", "<2/>", 0, heard.Callback("two"), nullptr);
  XmppOutbox::SendCallback callback;
  outbox.Settle("2", &callback);
  // DropWaiting hands back only unsettled sends' callbacks: "2" was settled, so only "one" is
  // returned and heard.
  std::vector<XmppOutbox::SendCallback> dropped = outbox.DropWaiting();
  ASSERT_EQ(dropped.size(), 1u);
  dropped[0](false, nullptr);
  EXPECT_EQ(heard.calls, std::vector<std::string>{"one:false"});
  EXPECT_FALSE(outbox.AnyWaiting());
}

TEST(XmppOutbox, ALostLinkIsChargedToItsFirstUnechoedSendWhichFailsAfterTheBound) {
  XmppOutbox outbox;
  Heard heard;
  outbox.Add("1", "<big/>", 0, heard.Callback("big"), nullptr);
  outbox.Add("2", "<small/>", 0, heard.Callback("small"), nullptr);
  std::vector<std::pair<std::string, XmppOutbox::SendCallback>> failed;
  for (uint64_t link = 1; link <= 3; ++link) {
    EXPECT_EQ(outbox.TakeAllForSend(link), (std::vector<std::string>{"<big/>", "<small/>"}));
    // With a bound of 3, each loss is charged to "1", the first unechoed send: links 1 and 2 add
    // nothing to failed, and link 3 adds "1".
    outbox.LinkLost(link, 3, &failed);
    EXPECT_EQ(failed.size(), link == 3 ? 1u : 0u) << link;
  }
  ASSERT_EQ(failed[0].first, "1");
  failed[0].second(false, nullptr);
  EXPECT_EQ(StateOf(outbox, "1"), State::kFailed);
  // The one sent after it was never read by the server: it goes out again, alone.
  EXPECT_EQ(StateOf(outbox, "2"), State::kAwaitingEcho);
  // "1" has failed, so only "<small/>" goes out on link 4.
  EXPECT_EQ(outbox.TakeAllForSend(4), std::vector<std::string>{"<small/>"});
  // A link lost with nothing unechoed on it charges nobody.
  XmppOutbox::SendCallback callback;
  EXPECT_EQ(outbox.Settle("2", &callback), Echo::kAck);
  // failed still holds its earlier entry and gains none, so its size stays 1.
  outbox.LinkLost(4, 1, &failed);
  EXPECT_EQ(failed.size(), 1u);
  EXPECT_EQ(heard.calls, std::vector<std::string>{"big:false"});
}

}  // namespace
