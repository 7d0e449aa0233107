// The voice-call models: what each reads from the service's JSON, the key that finds a call by
// its members, and bad input (false, one log line, the earlier values kept).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/model/call.h"
#include "core/model/call_session.h"
#include "core/model/call_session_user.h"
#include "core/model/calling_bill.h"
#include "tests/support/model_probe.h"

namespace {

using ombrel::Call;
using ombrel::CallingBill;
using ombrel::Session;
using ombrel::SessionUser;
using Strings = std::vector<std::string>;

// These are the limits that saturated values must reach: times clamp to kInt64Max, and counts
// clamp to kIntMax or kIntMin instead of wrapping.
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int kIntMax = std::numeric_limits<int>::max();
constexpr int kIntMin = std::numeric_limits<int>::min();

// Of the seven members, each one adds its uid only when that uid is a non-empty string, and its
// mobile under the same rule. So {"uid":"u2"} adds only a uid, {"mobile":"555"} adds only a phone,
// and the empty, numeric, null, bare-string and null members add nothing.
TEST(Call, ReadsTheHistoryEntryOfTheService) {
  Call call;
  ASSERT_TRUE(call.InitWithJsonOrDie(
      R"({"_id":"c1","category":2,"latest_status":1,"unread_count":3,"latest_time":1700000000,)"
      R"("members":[{"uid":"u1","mobile":"+8613800000000"},{"uid":"u2"},{"mobile":"555"},)"
      R"({"uid":"","mobile":""},{"uid":7,"mobile":null},"u9",null]})"));
  EXPECT_EQ(call.id(), "c1");
  EXPECT_EQ(call.type(), 2);
  // Each member adds what it has, so the lists need not be the same length.
  EXPECT_EQ(call.uids(), (Strings{"u1", "u2"}));
  EXPECT_EQ(call.phones(), (Strings{"+8613800000000", "555"}));
  // latest_status 1 reads as accepted, and unread_count becomes num_missed.
  EXPECT_TRUE(call.accepted());
  EXPECT_EQ(call.num_missed(), 3);
  EXPECT_EQ(call.last_called_at(), 1700000000);
  // ToJson gives empty text for a call, so a Call cannot be turned back into the service's JSON.
  EXPECT_EQ(call.ToJson(), "");

  // The cache builds the same call through the constructor.
  Call stored("c1", 2, {"u1", "u2"}, {"+8613800000000", "555"}, 1, 3, 1700000000);
  // The constructor takes id, type, uids, phones, status, missed count and time, in that order;
  // each parsed getter apart from type is compared here.
  EXPECT_EQ(stored.id(), call.id());
  EXPECT_EQ(stored.uids(), call.uids());
  EXPECT_EQ(stored.phones(), call.phones());
  EXPECT_EQ(stored.accepted(), call.accepted());
  EXPECT_EQ(stored.num_missed(), call.num_missed());
  EXPECT_EQ(stored.last_called_at(), call.last_called_at());
  // A status argument other than 1 gives accepted() false, just as latest_status 2 does when
  // parsed.
  EXPECT_FALSE(Call("c1", 2, {}, {}, 2, 0, 0).accepted());

  // A second parse replaces every field, the member lists included.
  ASSERT_TRUE(call.InitWithJsonOrDie(R"({"members":[{"uid":"u3"}]})"));
  // Keys missing from the second object reset to empty or zero instead of keeping c1, 3 and
  // 1700000000 from the first parse.
  EXPECT_EQ(call.id(), "");
  EXPECT_EQ(call.uids(), (Strings{"u3"}));
  EXPECT_TRUE(call.phones().empty());
  EXPECT_FALSE(call.accepted());
  EXPECT_EQ(call.num_missed(), 0);
  EXPECT_EQ(call.last_called_at(), 0);
  // When members is an object instead of an array, the parse still succeeds but yields no uids.
  ASSERT_TRUE(call.InitWithJsonOrDie(R"({"members":{"uid":"u4"}})"));
  EXPECT_TRUE(call.uids().empty());
}

// Flags count only as the number 1; times are 64-bit with fractions dropped; counts that do
// not fit an int are clamped.
TEST(Call, ReadsNumbersAndFlagsStrictly) {
  // Each case pairs one input with the three values it must produce. It runs on a fresh Call so
  // that no earlier parse leaks into it.
  struct Case {
    const char* json;
    bool accepted;
    int num_missed;
    int64_t last_called_at;
  };
  // Worked examples: 1700000000.9 truncates to 1700000000. 18446744073709551615 exceeds int64 and
  // clamps to kInt64Max. 4294967297 is 2^32+1, so it clamps to kIntMax instead of wrapping to 1.
  // -1e30 clamps to kIntMin. Strings and true never count as numbers.
  const Case cases[] = {
      {R"({"latest_status":2})", false, 0, 0},
      {R"({"latest_status":true})", false, 0, 0},
      {R"({"latest_status":"1"})", false, 0, 0},
      {R"({"latest_status":1,"latest_time":1700000000.9})", true, 0, 1700000000},
      {R"({"latest_time":4102444800})", false, 0, 4102444800},        // after 2038
      {R"({"latest_time":1700000000123})", false, 0, 1700000000123},  // milliseconds
      {R"({"latest_time":18446744073709551615})", false, 0, kInt64Max},
      {R"({"latest_time":"1700000000"})", false, 0, 0},
      {R"({"unread_count":4294967297})", false, kIntMax, 0},
      {R"({"unread_count":-1e30})", false, kIntMin, 0},
  };
  for (const Case& c : cases) {
    Call call;
    // Streaming c.json into every assertion names the failing case in the output.
    ASSERT_TRUE(call.InitWithJsonOrDie(c.json)) << c.json;
    EXPECT_EQ(call.accepted(), c.accepted) << c.json;
    EXPECT_EQ(call.num_missed(), c.num_missed) << c.json;
    EXPECT_EQ(call.last_called_at(), c.last_called_at) << c.json;
  }
}

// All the expected digests follow from one rule: MembersKey merges uids and phones into one list,
// sorts it and hashes the values joined by commas. That is why each split of a and b between the
// two lists gives the MD5 of "a,b".
TEST(Call, MembersKeyIgnoresOrderAndWhichListAValueIsIn) {
  // Expected digests computed independently of the code under test.
  const std::string kAB = "b345e1dc09f20fdefdea469f09167892";  // MD5("a,b")
  EXPECT_EQ(Call::MembersKey({"b", "a"}, {}), kAB);
  EXPECT_EQ(Call::MembersKey({"a"}, {"b"}), kAB);
  EXPECT_EQ(Call::MembersKey({}, {"b", "a"}), kAB);
  EXPECT_EQ(Call::MembersKey({}, {}), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Call::MembersKey({"u2", "u1"}, {"+8613800000000"}), "6c6a5da55f73c6fb1330ee9423a3b9cf");
  // Bytes compare as unsigned: UTF-8 sorts after ASCII, capitals before small letters.
  EXPECT_EQ(Call::MembersKey({"\xc3\xa9", "z"}, {"a", "Z"}), "61f938bf7873b63b02b8863f83b01ca1");
  // A value given twice stays twice.
  EXPECT_EQ(Call::MembersKey({"a"}, {"a"}), "2162a6d090e02bb59421e0ed43f89dc1");
  // Duplicates are not merged: one a and two a's must hash differently. Deduplicating inside
  // MembersKey would make these two keys equal.
  EXPECT_NE(Call::MembersKey({"a"}, {}), Call::MembersKey({"a", "a"}, {}));
}

// The call id is set before parsing, and the callID key in the JSON does not overwrite it, so the
// session still reports c1.
TEST(Session, ReadsACallRecordAndKeepsItsCallId) {
  Session session;
  session.set_call_id("c1");
  ASSERT_TRUE(session.InitWithJsonOrDie(
      R"({"start_at":4102444800.7,"duration":65,"type":3,"accepted":1,"callID":"other"})"));
  // The fraction of 4102444800.7 is dropped, and the value, which is beyond 32 bits, is kept
  // whole.
  EXPECT_EQ(session.start_at(), 4102444800);
  EXPECT_EQ(session.duration(), 65);
  EXPECT_EQ(session.type(), 3);
  EXPECT_TRUE(session.accepted());
  EXPECT_EQ(session.call_id(), "c1");
  // ToJson of a session gives empty text, as it does for Call.
  EXPECT_EQ(session.ToJson(), "");

  // Copies cross threads by value.
  Session copy = session;
  // The copy carries both the call id set by hand and the parsed start time.
  EXPECT_EQ(copy.call_id(), "c1");
  EXPECT_EQ(copy.start_at(), 4102444800);
}

TEST(Session, DurationIsAWholeNonNegativeNumberOfSeconds) {
  // Duration is truncated toward zero, clamped below at 0 and above at kInt64Max. Strings,
  // booleans and a missing key all read as 0. For example, 90.9 gives 90, -0.5 gives 0, 1e300
  // gives kInt64Max, and 8589934592 (2^33) is kept whole.
  const std::pair<const char*, int64_t> cases[] = {
      {R"({"duration":90.9})", 90},
      {R"({"duration":8589934592})", 8589934592},  // beyond 32 bits
      {R"({"duration":-5})", 0},
      {R"({"duration":-0.5})", 0},
      {R"({"duration":1e300})", kInt64Max},
      {R"({"duration":"60"})", 0},
      {R"({"duration":true})", 0},
      {R"({})", 0},
  };
  for (const auto& [json, duration] : cases) {
    Session session;
    ASSERT_TRUE(session.InitWithJsonOrDie(json)) << json;
    EXPECT_EQ(session.duration(), duration) << json;
  }
  // set_duration applies the same lower clamp as parsing does, so -1 is stored as 0.
  Session session;
  session.set_duration(-1);
  EXPECT_EQ(session.duration(), 0);
}

TEST(Session, AcceptedCountsOnlyTheNumberOne) {
  // Only the number 1 sets accepted. The boolean true, the string "1", the number 2 and a missing
  // key all read as false.
  const std::pair<const char*, bool> cases[] = {
      {R"({"accepted":1})", true},
      {R"({"accepted":true})", false},
      {R"({"accepted":"1"})", false},
      {R"({"accepted":2})", false},
      {R"({})", false},
  };
  for (const auto& [json, accepted] : cases) {
    Session session;
    ASSERT_TRUE(session.InitWithJsonOrDie(json));
    EXPECT_EQ(session.accepted(), accepted) << json;
  }
}

// A default user is empty and inactive; the parsed values must survive the copy constructor.
TEST(SessionUser, ReadsAParticipant) {
  SessionUser user;
  EXPECT_EQ(user.uid(), "");
  EXPECT_FALSE(user.active());
  ASSERT_TRUE(user.InitWithJsonOrDie(R"({"uid":"u1","phone":"555","active":1})"));
  SessionUser copy(user);
  EXPECT_EQ(copy.uid(), "u1");
  EXPECT_EQ(copy.phone(), "555");
  EXPECT_TRUE(copy.active());
  EXPECT_EQ(copy.ToJson(), "");

  // Wrongly typed values still parse successfully but clear every field instead of keeping u1 and
  // 555. true is not the number 1, so active is false.
  ASSERT_TRUE(user.InitWithJsonOrDie(R"({"uid":1,"phone":["555"],"active":true})"));
  EXPECT_EQ(user.uid(), "");
  EXPECT_EQ(user.phone(), "");
  EXPECT_FALSE(user.active());
}

// Minutes are truncated into int: addition 20.5 gives 20, and current may be negative. start_date
// keeps a value beyond 32 bits.
TEST(CallingBill, ReadsTheMinutesOfThePeriod) {
  CallingBill bill;
  EXPECT_EQ(bill.basic(), 0);
  EXPECT_EQ(bill.start_date(), 0);
  ASSERT_TRUE(bill.InitWithJsonOrDie(
      R"({"uid":"u1","basic":100,"addition":20.5,"current":-3,"start_date":4102444800})"));
  EXPECT_EQ(bill.uid(), "u1");
  EXPECT_EQ(bill.basic(), 100);
  EXPECT_EQ(bill.addition(), 20);
  EXPECT_EQ(bill.current(), -3);
  EXPECT_EQ(bill.start_date(), 4102444800);
  EXPECT_EQ(bill.ToJson(), "");

  // basic 1e12 clamps to kIntMax, and -4294967296 (-2^32) clamps to kIntMin instead of wrapping to
  // 0. The string addition reads as 0, and the missing uid and start_date reset.
  ASSERT_TRUE(bill.InitWithJsonOrDie(R"({"basic":1e12,"addition":"5","current":-4294967296})"));
  EXPECT_EQ(bill.uid(), "");
  EXPECT_EQ(bill.basic(), kIntMax);
  EXPECT_EQ(bill.addition(), 0);
  EXPECT_EQ(bill.current(), kIntMin);
  EXPECT_EQ(bill.start_date(), 0);
}

using Probe = ombreltest::ModelProbe;

// Builds one probe per model; each probe holds a name, a parse function and a dump of that model's
// fields joined by bars. A good object is parsed into each model first, so that later bad input
// has earlier values to keep.
std::vector<Probe> FilledProbes() {
  // The lambdas capture these shared_ptrs by value, so each model lives as long as the probes that
  // use it.
  auto call = std::make_shared<Call>();
  auto session = std::make_shared<Session>();
  auto user = std::make_shared<SessionUser>();
  auto bill = std::make_shared<CallingBill>();
  std::vector<Probe> probes = {
      {"Call", [=](const std::string& j) { return call->InitWithJsonOrDie(j); },
       [=] {
         // Only the sizes of the member lists are dumped, not their contents.
         return call->id() + "|" + std::to_string(call->type()) + "|" +
                std::to_string(call->uids().size()) + "|" + std::to_string(call->phones().size()) +
                "|" + std::to_string(call->accepted()) + "|" + std::to_string(call->num_missed()) +
                "|" + std::to_string(call->last_called_at());
       }},
      {"Session", [=](const std::string& j) { return session->InitWithJsonOrDie(j); },
       [=] {
         return std::to_string(session->start_at()) + "|" + std::to_string(session->duration()) +
                "|" + std::to_string(session->type()) + "|" + std::to_string(session->accepted());
       }},
      {"SessionUser", [=](const std::string& j) { return user->InitWithJsonOrDie(j); },
       [=] { return user->uid() + "|" + user->phone() + "|" + std::to_string(user->active()); }},
      {"CallingBill", [=](const std::string& j) { return bill->InitWithJsonOrDie(j); },
       [=] {
         return bill->uid() + "|" + std::to_string(bill->basic()) + "|" +
                std::to_string(bill->addition()) + "|" + std::to_string(bill->current()) + "|" +
                std::to_string(bill->start_date());
       }},
  };
  // good is indexed in parallel with probes, so its order must stay Call, Session, SessionUser,
  // CallingBill.
  const char* good[] = {
      R"({"_id":"c1","category":1,"members":[{"uid":"u1","mobile":"5"}],"latest_status":1,)"
      R"("unread_count":2,"latest_time":9})",
      R"({"start_at":9,"duration":3,"type":1,"accepted":1})",
      R"({"uid":"u1","phone":"5","active":1})",
      R"({"uid":"u1","basic":1,"addition":2,"current":3,"start_date":4})",
  };
  for (size_t i = 0; i < probes.size(); ++i) {
    EXPECT_TRUE(probes[i].parse(good[i])) << probes[i].name;
  }
  return probes;
}

TEST(CallModelsBadInput, FailWithOneLogLineAndKeepTheEarlierValues) {
  // Every model must refuse each input and keep the dump it had after FilledProbes. The text
  // passed to ExpectEveryInputRefused is what each log line is expected to carry.
  std::vector<std::string> bad_inputs = ombreltest::NotAJsonObject();
  bad_inputs.push_back("null");
  // null and invalid UTF-8 are added to the shared list of non-objects.
  bad_inputs.push_back("{\"uid\":\"\xff\xfe\"}");  // invalid UTF-8
  // Beyond double: not taken as infinity.
  bad_inputs.push_back(R"({"duration":1e400,"latest_time":-1e400})");
  const std::vector<Probe> probes = FilledProbes();
  ombreltest::ExpectEveryInputRefused(probes, bad_inputs, " InitWithJson died with error ");
  // This loop runs after the refusals, so each model must still accept an empty object once it has
  // refused input.
  for (const Probe& probe : probes) {
    // No key is required: an empty object empties every field, silently.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(probe.parse("{}")) << probe.name;
    // Capturing stdout shows that the empty object logs nothing.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << probe.name;
  }
}

}  // namespace
