/*
 * Tests for the Token, User and Team identity models. Token and User are filled from JSON text
 * through InitWithJsonOrDie, written back through ToJson, and copied or compared through Clone and
 * Equals. Team is only constructed, cloned and compared. The cases fix three behaviours: what a
 * parse does with text that is no JSON object, how members of the wrong JSON type are read, and
 * how the is_deleted flag is read. They also cover the shared built-in assistant user returned by
 * User::Quillo.
 */
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/model/team.h"
#include "core/model/token.h"
#include "core/model/user.h"
#include "core/util/constants.h"

namespace {

using ombrel::Team;
using ombrel::Token;
using ombrel::User;

// A refused parse must leave the constructor's values in place. The second input is valid JSON but
// a string rather than an object, and it is refused just like the broken text, so http_token still
// reads "t".
TEST(Token, ReadsItsMembersAndKeepsFieldsOnBadText) {
  Token token("u", "t", "x", "s");
  EXPECT_FALSE(token.InitWithJsonOrDie("not json {"));
  EXPECT_FALSE(token.InitWithJsonOrDie("\"a string\""));
  EXPECT_STREQ(token.http_token(), "t");

  // Wire names differ from the accessors: "token" feeds http_token, and "imToken" feeds
  // xmpp_token, which also serves as the XMPP password. The XMPP user name is the uid, then "@",
  // then the domain constant.
  ASSERT_TRUE(token.InitWithJsonOrDie(R"({"uid":"u1","token":"t1","imToken":"x1","secret":"s1"})"));
  EXPECT_STREQ(token.uid(), "u1");
  EXPECT_STREQ(token.http_token(), "t1");
  EXPECT_STREQ(token.xmpp_token(), "x1");
  EXPECT_STREQ(token.secret(), "s1");
  EXPECT_EQ(token.XmppPassword(), "x1");
  EXPECT_EQ(token.XmppUsername(), "u1@" + ombrel::kXmppDomain);

  // An accepted empty object clears every absent member to an empty string instead of keeping the
  // values from the parse before it.
  ASSERT_TRUE(token.InitWithJsonOrDie("{}"));
  EXPECT_STREQ(token.uid(), "");
  EXPECT_STREQ(token.secret(), "");
}

TEST(Token, RoundTripsThroughJson) {
  Token token("u", "t", "x", "s");
  // The expected text has its keys in alphabetical order, so this exact string comparison also
  // pins the key order ToJson writes.
  EXPECT_EQ(token.ToJson(), R"({"imToken":"x","secret":"s","token":"t","uid":"u"})");
  Token copy;
  // Both a default-constructed token parsed from that text and a Clone must serialise to the
  // identical string.
  ASSERT_TRUE(copy.InitWithJsonOrDie(token.ToJson()));
  EXPECT_EQ(copy.ToJson(), token.ToJson());
  EXPECT_EQ(token.Clone()->ToJson(), token.ToJson());
}

// Only the JSON number 1 marks a user deleted. true, the string "1", the number 2 and an absent
// member all read as not deleted, and every one of these objects still parses.
TEST(User, DeletedFlagCountsOnlyTheNumberOne) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"is_deleted":1})", true},
      {R"({"is_deleted":true})", false},
      {R"({"is_deleted":"1"})", false},
      {R"({"is_deleted":2})", false},
      {R"({})", false},
  };
  for (const auto& [json, deleted] : cases) {
    User user;
    ASSERT_TRUE(user.InitWithJsonOrDie(json));
    EXPECT_EQ(user.is_deleted(), deleted) << json;
  }
}

TEST(User, ReadsEveryMemberAndTreatsMistypedOnesAsEmpty) {
  User user;
  // Besides the plain string members, role 5 makes IsBot true, status 2 reads as kStatusBusy, and
  // state keeps the raw number 7.
  ASSERT_TRUE(user.InitWithJsonOrDie(
      R"({"uid":"u","name":"ann","display_name":"Ann","avatar":"a.png","email":"a@x","mobile":"1",
          "title":"T","department":"D","desc":"hi","role":5,"status":2,"state":7,
          "is_deleted":0})"));
  EXPECT_EQ(user.uid(), "u");
  EXPECT_EQ(user.username(), "ann");
  EXPECT_EQ(user.display_name(), "Ann");
  EXPECT_STREQ(user.header_url(), "a.png");
  EXPECT_STREQ(user.email(), "a@x");
  EXPECT_EQ(user.phone_number(), "1");
  EXPECT_EQ(user.job_title(), "T");
  EXPECT_EQ(user.department(), "D");
  EXPECT_EQ(user.description(), "hi");
  EXPECT_EQ(user.status(), User::kStatusBusy);
  EXPECT_EQ(static_cast<int>(user.state()), 7);
  EXPECT_TRUE(user.IsBot());

  User odd;
  // Mistyped members are no error: the parse succeeds, the numeric uid reads as empty and the
  // string role reads as 0. The out-of-range status is only required not to fail the parse.
  ASSERT_TRUE(odd.InitWithJsonOrDie(R"({"uid":12,"role":"5","status":1e300})"));
  EXPECT_EQ(odd.uid(), "");
  EXPECT_EQ(static_cast<int>(odd.role()), 0);
  // Truncated text, an array and null are all refused, so only a JSON object is accepted.
  EXPECT_FALSE(odd.InitWithJsonOrDie("[1,"));
  EXPECT_FALSE(odd.InitWithJsonOrDie("[1]"));
  EXPECT_FALSE(odd.InitWithJsonOrDie("null"));
}

TEST(User, WritesDeletedAsABooleanAndRoundTrips) {
  // Argument order: uid, username, display name, email, avatar, role, state, deleted flag, phone,
  // title, department, status.
  User user("u", "ann", "Ann", "a@x", "a.png", User::kRoleDefault, User::kStateDefault, true, "1",
            "T", "D", User::kStatusOnline);
  nlohmann::json j = nlohmann::json::parse(user.ToJson());
  EXPECT_EQ(j["is_deleted"], true);
  EXPECT_EQ(j["name"], "ann");
  User back;
  ASSERT_TRUE(back.InitWithJsonOrDie(user.ToJson()));
  // Equals still holds after the round trip although is_deleted has changed, so that flag takes no
  // part in the comparison.
  EXPECT_TRUE(back.Equals(user));
  EXPECT_EQ(back.status(), User::kStatusOnline);
  EXPECT_FALSE(back.is_deleted());  // the wire flag is the number 1, not true
}

TEST(User, DefaultsEqualityAndTheBuiltInAssistant) {
  User plain;
  EXPECT_EQ(plain.role(), User::kRoleDefault);
  EXPECT_EQ(plain.state(), User::kStateDefault);
  EXPECT_FALSE(plain.IsBot());

  // a and b share uid and username but differ in display name, email, avatar and deleted flag, and
  // still compare equal. c differs only in username and does not.
  User a("u", "ann", "Ann", "", "", User::kStateDefault, false);
  User b("u", "ann", "Other", "b@x", "b.png", User::kStateDefault, true);
  User c("u", "bob", "Ann", "", "", User::kStateDefault, false);
  EXPECT_TRUE(a.Equals(b));
  EXPECT_FALSE(a.Equals(c));

  // Quillo hands out the same pointer on every call.
  const User* quillo = User::Quillo();
  EXPECT_EQ(quillo, User::Quillo());
  EXPECT_EQ(quillo->uid(), ombrel::kQuilloUid);
  EXPECT_EQ(quillo->username(), "quillo");
  EXPECT_EQ(quillo->display_name(), "Quillo");
  EXPECT_TRUE(quillo->IsBot());
  EXPECT_TRUE(User::IsQuillo(ombrel::kQuilloUid));
  // IsQuillo compares the whole uid exactly, so a leading blank or any other id string does not
  // match.
  EXPECT_FALSE(User::IsQuillo(" " + ombrel::kQuilloUid));
  EXPECT_FALSE(User::IsQuillo("68F35B74F4CB461FB342BF7DF3AEFF76"));
}

TEST(Team, KeepsTheConstructorOrderAndComparesAllFields) {
  // The constructor takes id, subdomain, then name. A changed name breaks Equals, so the name is
  // part of the comparison.
  Team team("id1", "acme", "Acme Inc");
  EXPECT_EQ(team.team_subdomain(), "acme");
  EXPECT_EQ(team.team_name(), "Acme Inc");
  EXPECT_TRUE(team.Clone()->Equals(team));
  EXPECT_FALSE(Team("id1", "acme", "Other").Equals(team));
}

}  // namespace
