/*
 * Tests split_string and Action::InitWithJson, which fills an Action from one JSON notice. The
 * cases show that split_string keeps only non-empty pieces and cuts only where the whole delimiter
 * stands. InitWithJson reads string members and ignores members of any other type. It parses
 * "service" as JSON nested inside a string and splits "member" and "mobile" at commas. A notice
 * that parses replaces all earlier state, while text that fails to parse prints one error line and
 * leaves the Action as it was.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/model/action.h"
#include "core/model/service.h"

namespace {

using ombrel::Action;
using ombrel::split_string;

using Pieces = std::vector<std::string>;

TEST(SplitString, KeepsOnlyTheNonEmptyPiecesInOrder) {
  struct Case {
    const char* text;
    const char* delimiter;
    Pieces pieces;
  } cases[] = {
      {"a,,b,", ",", {"a", "b"}},
      {",a,b", ",", {"a", "b"}},
      {"", ",", {}},
      {",,,", ",", {}},
      {"abc", ",", {"abc"}},
      {"u1@domain/res", "@", {"u1", "domain/res"}},
      {"a::b:c::", "::", {"a", "b:c"}},  // two characters cut only where both stand
      {":a:", "::", {":a:"}},
      {"aaa", "aa", {"a"}},
      {"ab", "abc", {"ab"}},
      {"abc", "", {"abc"}},  // an empty delimiter cuts nothing and never loops
      {"", "", {}},
  };
  // In "aaa" at "aa" the cut leaves "a" plus an empty piece, which is dropped, giving {"a"}.
  for (const Case& c : cases) {
    EXPECT_EQ(split_string(c.text, c.delimiter), c.pieces)
        << '"' << c.text << "\" at \"" << c.delimiter << '"';
  }
}

// Every member is a string. "service" holds its own JSON text with a different id, and "mobile"
// has an empty piece between commas, so later tests can tell split values from raw ones.
const char kFullNotice[] = R"({
  "type": 12, "channel_id": "c1", "service_id": "s1",
  "service": "{\"addition_id\":\"s9\",\"display_name\":\"Robot\",\"avatar\":\"r.png\",\"type\":2}",
  "id": "e1", "addition_id": "a1", "uid": "u1", "avatar": "u1.png",
  "display_name": "Ann", "location": "Berlin", "title": "Engineer", "phone": "+49 1",
  "name": "acme", "key": "notify_mobile", "value": "1", "domain": "acme-team",
  "call_id": "call1", "group_id": "g1", "member": "u1,u2", "mobile": "111,,222"
})";

TEST(Action, ReadsEveryFieldOfANotice) {
  Action a;
  a.InitWithJson(kFullNotice);
  EXPECT_EQ(static_cast<int>(a.type()), 12);
  EXPECT_EQ(a.channel_id(), "c1");
  EXPECT_EQ(a.service_id(), "s1");
  ASSERT_NE(a.service(), nullptr);
  // The id comes from the nested text's addition_id "s9", not from the outer service_id "s1".
  EXPECT_EQ(a.service()->service_id(), "s9");
  EXPECT_EQ(a.service()->display_name(), "Robot");
  EXPECT_EQ(a.entity_id(), "e1");
  EXPECT_EQ(a.addition_id(), "a1");
  EXPECT_EQ(a.uid(), "u1");
  EXPECT_EQ(a.avatar(), "u1.png");
  EXPECT_EQ(a.display_name(), "Ann");
  EXPECT_EQ(a.location(), "Berlin");
  EXPECT_EQ(a.occupation(), "Engineer");
  EXPECT_EQ(a.phone_number(), "+49 1");
  EXPECT_EQ(a.preference().key, "notify_mobile");
  EXPECT_EQ(a.preference().value, "1");
  // One member serves both the user name and the team name.
  EXPECT_EQ(a.username(), "acme");
  EXPECT_EQ(a.team_name(), "acme");
  EXPECT_EQ(a.team_domain(), "acme-team");
  // call_id is used when it is non-empty; the next test shows that an empty call_id falls back to
  // group_id.
  EXPECT_EQ(a.session_id(), "call1");
  EXPECT_EQ(a.uids(), (Pieces{"u1", "u2"}));
  // The empty piece of "111,,222" is dropped, while the joined getters below keep the raw text.
  EXPECT_EQ(a.phone_numbers(), (Pieces{"111", "222"}));
  EXPECT_EQ(a.group_call_joined_uid(), "u1,u2");
  EXPECT_EQ(a.group_call_joined_phone_number(), "111,,222");
}

TEST(Action, CallMembersSplitWhileTheJoinedMemberStaysWhole) {
  Action a;
  a.InitWithJson(R"({"member":"u1,u2","mobile":"","call_id":"","group_id":"g1"})");
  EXPECT_EQ(a.uids(), (Pieces{"u1", "u2"}));
  EXPECT_TRUE(a.phone_numbers().empty());
  EXPECT_EQ(a.group_call_joined_uid(), "u1,u2");
  EXPECT_EQ(a.group_call_joined_phone_number(), "");
  EXPECT_EQ(a.session_id(), "g1");
}

TEST(Action, DefaultsAndMistypedMembersReadAsEmpty) {
  Action fresh;
  EXPECT_EQ(static_cast<int>(fresh.type()), 0);
  EXPECT_EQ(fresh.service(), nullptr);
  EXPECT_TRUE(fresh.uids().empty());

  Action a;
  // A type given as the string "3", non-string members and a service given as an object all read
  // as empty or zero. Because call_id is false, session_id is empty even though no group_id is
  // present to fall back on.
  a.InitWithJson(R"({"type":"3","channel_id":5,"member":["u1"],"mobile":7,"name":null,
                     "service":{"addition_id":"s9"},"key":1,"call_id":false})");
  EXPECT_EQ(static_cast<int>(a.type()), 0);
  EXPECT_EQ(a.channel_id(), "");
  EXPECT_TRUE(a.uids().empty());
  EXPECT_TRUE(a.phone_numbers().empty());
  EXPECT_EQ(a.group_call_joined_uid(), "");
  EXPECT_EQ(a.username(), "");
  EXPECT_EQ(a.team_name(), "");
  EXPECT_EQ(a.preference().key, "");
  EXPECT_EQ(a.session_id(), "");
  // The service travels only as a JSON text; an object there is not read.
  EXPECT_EQ(a.service(), nullptr);
}

TEST(Action, AServiceTextThatDoesNotParseLeavesAnEmptyService) {
  Action a;
  // The failing nested parse may print, so stdout is captured and discarded.
  testing::internal::CaptureStdout();
  a.InitWithJson(R"({"service":"not json","uid":"u1"})");
  testing::internal::GetCapturedStdout();
  // The service object still exists with an empty id, and the other members are read as usual.
  ASSERT_NE(a.service(), nullptr);
  EXPECT_EQ(a.service()->service_id(), "");
  EXPECT_EQ(a.uid(), "u1");
}

TEST(Action, ANewNoticeReplacesEverythingTheLastOneSet) {
  Action a;
  a.InitWithJson(kFullNotice);
  // Members this notice leaves out are reset, not kept from kFullNotice.
  a.InitWithJson(R"({"uid":"u7","member":"u7"})");
  EXPECT_EQ(a.uid(), "u7");
  EXPECT_EQ(a.channel_id(), "");
  EXPECT_EQ(a.service(), nullptr);  // no service of an earlier notice lingers
  EXPECT_EQ(a.uids(), (Pieces{"u7"}));
  EXPECT_TRUE(a.phone_numbers().empty());
  EXPECT_EQ(a.session_id(), "");
}

TEST(Action, BadTextIsLoggedOnceAndChangesNothing) {
  const char* bad[] = {"",       "not json", R"({"uid":)", "[1]",
                       "\"u1\"", "7",        "null",       "{\"uid\":\"\xc3\x28\"}"};
  for (const char* json : bad) {
    Action a;
    // Each case starts from a fully filled Action, so any field the bad text changed would show.
    a.InitWithJson(kFullNotice);
    testing::internal::CaptureStdout();
    a.InitWithJson(json);
    std::string out = testing::internal::GetCapturedStdout();
    // Exactly one line, starting with the fixed prefix (rfind at 0 tests a prefix), and every
    // earlier value is still in place.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << json;
    EXPECT_EQ(out.rfind("Ombrel Error : UserAction initWithJson died with error ", 0), 0u) << out;
    EXPECT_EQ(a.uid(), "u1") << json;
    EXPECT_EQ(a.uids(), (Pieces{"u1", "u2"}));
    ASSERT_NE(a.service(), nullptr);
    EXPECT_EQ(a.service()->service_id(), "s9");
  }
}

}  // namespace
