/*
 * Tests the Channel and IM models: how the service's JSON objects are parsed into fields, which
 * values count for flags, visibility and times, how ToJson writes numbers and flags back as
 * strings, and how Clone and Equals behave. IM fills its own side from the default Director's
 * signed-in user at the moment it is parsed. The SignedIn fixture therefore installs a Director
 * before those tests and clears it afterwards. Each parse replaces the earlier values, including
 * the member list, and mistyped members read as empty instead of failing the parse.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "core/model/channel.h"
#include "core/model/im.h"
#include "core/session/director.h"

namespace {

using ombrel::Channel;
using ombrel::IM;

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

// A topic set beforehand keeps its creator u9 and last_set 77, because only its text is taken from
// desc.
TEST(Channel, ReadsEveryMemberOfTheServiceObject) {
  Channel channel;
  channel.set_topic({"old topic", "u9", 77});
  // visibility 2 maps to private. created_at loses its fraction.
  ASSERT_TRUE(channel.InitWithJsonOrDie(R"({
      "_id":"c1","name":"dev","created_at":1700000000.9,"created_by":{"uid":"u1"},
      "desc":"Build talk","visibility":2,"joined":1,"disabled":1,"starred":1,
      "members":[{"uid":"u1","display_name":"Ann"},{"uid":"u2"},{"display_name":"X"}]})"));
  EXPECT_EQ(channel.channel_id(), "c1");
  EXPECT_EQ(channel.channel_name(), "dev");
  EXPECT_EQ(channel.created_at(), 1700000000);
  EXPECT_EQ(channel.creator_uid(), "u1");
  EXPECT_EQ(channel.channel_type(), Channel::kTypePrivate);
  EXPECT_TRUE(channel.is_joined());
  EXPECT_TRUE(channel.is_disalbed());
  EXPECT_TRUE(channel.is_starred());
  // Only the topic's text comes from the service.
  EXPECT_EQ(channel.topic().text, "Build talk");
  EXPECT_EQ(channel.topic().creator_uid, "u9");
  EXPECT_EQ(channel.topic().last_set, 77);

  // Members are read in order. One without a uid is kept with an empty uid instead of being
  // dropped, and every parsed member is active.
  const auto members = channel.members();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].uid, "u1");
  EXPECT_EQ(members[0].nickname, "Ann");
  EXPECT_EQ(members[1].uid, "u2");
  EXPECT_EQ(members[1].nickname, "");
  EXPECT_EQ(members[2].uid, "");
  for (const auto& m : members) EXPECT_TRUE(m.is_active);
}

// created_at is read as a 64-bit integer. 9007199254740993 (2^53+1) must come back exactly, so it
// cannot pass through a double. Values that are too large clamp to kInt64Max, and a string reads
// as 0. The creator comes only from a string uid inside the created_by object.
TEST(Channel, NumbersAreSixtyFourBitAndMistypedMembersReadAsEmpty) {
  const struct {
    const char* json;
    int64_t created_at;
    const char* creator;
  } cases[] = {
      {R"({"created_at":9007199254740993})", 9007199254740993, ""},  // above 2^53, exact
      {R"({"created_at":1e300})", kInt64Max, ""},
      {R"({"created_at":18446744073709551615})", kInt64Max, ""},
      {R"({"created_at":-5})", -5, ""},
      {R"({"created_at":"1700000000"})", 0, ""},
      {R"({"created_by":"u1"})", 0, ""},  // a plain string is not the creator object
      {R"({"created_by":{"uid":7}})", 0, ""},
      {R"({"created_by":{"uid":"u1"}})", 0, "u1"},
  };
  for (const auto& c : cases) {
    Channel channel;
    ASSERT_TRUE(channel.InitWithJsonOrDie(c.json));
    EXPECT_EQ(channel.created_at(), c.created_at) << c.json;
    EXPECT_EQ(channel.creator_uid(), c.creator) << c.json;
  }
}

// A flag is set only when its number equals 1. 1.0 counts, but true, "1", 2 and 4294967297 do not,
// which shows the value is not truncated to 32 bits. IM's starred follows the same rule.
TEST(Channel, FlagsAndVisibilityCountOnlyTheirExactNumbers) {
  const struct {
    const char* value;
    bool set;
  } flags[] = {{"1", true},  {"1.0", true}, {"true", false}, {"\"1\"", false},
               {"2", false}, {"0", false},  {"-1", false},   {"4294967297", false}};
  for (const auto& f : flags) {
    for (const char* key : {"joined", "disabled", "starred"}) {
      Channel channel;
      // Builds an object with a single key, for example {"joined":1.0}.
      ASSERT_TRUE(channel.InitWithJsonOrDie(std::string("{\"") + key + "\":" + f.value + "}"));
      const bool got = std::string(key) == "joined"     ? channel.is_joined()
                       : std::string(key) == "disabled" ? channel.is_disalbed()
                                                        : channel.is_starred();
      EXPECT_EQ(got, f.set) << key << " = " << f.value;
    }
    IM im;
    ASSERT_TRUE(im.InitWithJsonOrDie(std::string("{\"starred\":") + f.value + "}"));
    EXPECT_EQ(im.is_starred(), f.set) << "IM starred = " << f.value;
  }

  // Only the number 2 gives private. 4294967298 is 2 modulo 2^32 and must stay public, so the
  // value is not narrowed to 32 bits before the comparison.
  const struct {
    const char* json;
    Channel::Type type;
  } visibility[] = {
      {R"({"visibility":2})", Channel::kTypePrivate},
      {R"({"visibility":0})", Channel::kTypePublic},
      {R"({"visibility":1})", Channel::kTypePublic},
      {R"({"visibility":3})", Channel::kTypePublic},
      {R"({"visibility":"2"})", Channel::kTypePublic},
      {R"({})", Channel::kTypePublic},
      {R"({"visibility":4294967298})", Channel::kTypePublic},  // 2 modulo 2^32
  };
  for (const auto& v : visibility) {
    Channel channel;
    ASSERT_TRUE(channel.InitWithJsonOrDie(v.json));
    EXPECT_EQ(channel.channel_type(), v.type) << v.json;
  }
}

// The second parse drops a and b. A missing members key, or a value that is not an array, leaves
// the list empty.
TEST(Channel, ASecondParseReplacesTheMemberList) {
  Channel channel;
  ASSERT_TRUE(channel.InitWithJsonOrDie(R"({"members":[{"uid":"a"},{"uid":"b"}]})"));
  ASSERT_TRUE(channel.InitWithJsonOrDie(R"({"members":[{"uid":"c"}]})"));
  ASSERT_EQ(channel.members().size(), 1u);
  EXPECT_EQ(channel.members()[0].uid, "c");
  for (const char* json : {R"({})", R"({"members":{"uid":"d"}})", R"({"members":"d"})"}) {
    ASSERT_TRUE(channel.InitWithJsonOrDie(json));
    EXPECT_TRUE(channel.members().empty()) << json;
  }
}

// ToJson writes only id, name, created_at, creator, desc, the three flags and visibility, with
// keys in sorted order and each number or flag as a string. Purpose, members and the topic's
// creator are left out, and quotes in the text are escaped.
TEST(Channel, WritesStringsForNumbersAndFlags) {
  Channel channel("c1", "dev", 1700000000123, "u1", Channel::kTypePrivate, true, false, true);
  channel.set_topic({"Build \"talk\"", "u2", 5});
  channel.set_purpose({"purpose", "u3", 6});
  channel.set_members({{"u1", true, "Ann"}});
  EXPECT_EQ(channel.ToJson(),
            R"({"_id":"c1","created_at":"1700000000123","created_by":{"uid":"u1"},)"
            R"("desc":"Build \"talk\"","disabled":"0","joined":"1","name":"dev",)"
            R"("starred":"1","visibility":"2"})");

  // What the service's own members carry survives a trip through the text.
  Channel back;
  ASSERT_TRUE(back.InitWithJsonOrDie(channel.ToJson()));
  // Equals looks only at id and name, so the creator and the topic text are checked separately.
  EXPECT_TRUE(back.Equals(channel));
  EXPECT_EQ(back.creator_uid(), "u1");
  EXPECT_EQ(back.topic().text, "Build \"talk\"");
}

// Clone must copy the topic, the purpose and each member's active flag, including kInt64Max times.
// Equals ignores every field except channel id and name.
TEST(Channel, CloneCopiesEverythingAndEqualityIsByIdAndName) {
  Channel channel("c1", "dev", kInt64Max, "u1", Channel::kTypePrivate, true, true, false);
  channel.set_topic({"t", "u2", kInt64Max});
  channel.set_purpose({"p", "u3", 6});
  channel.set_members({{"u1", true, "Ann"}, {"u2", false, ""}});
  auto copy = channel.Clone();
  EXPECT_EQ(copy->ToJson(), channel.ToJson());
  EXPECT_EQ(copy->created_at(), kInt64Max);
  EXPECT_EQ(copy->topic().last_set, kInt64Max);
  EXPECT_EQ(copy->purpose().creator_uid, "u3");
  ASSERT_EQ(copy->members().size(), 2u);
  EXPECT_FALSE(copy->members()[1].is_active);
  EXPECT_TRUE(copy->is_disalbed());

  EXPECT_TRUE(
      Channel("c1", "dev", 0, "", Channel::kTypePublic, false, false, false).Equals(channel));
  EXPECT_FALSE(
      Channel("c1", "ops", 0, "", Channel::kTypePrivate, true, true, false).Equals(channel));
  EXPECT_FALSE(
      Channel("c2", "dev", 0, "", Channel::kTypePrivate, true, true, false).Equals(channel));

  // A default channel is public with all three flags off.
  Channel fresh;
  EXPECT_EQ(fresh.channel_type(), Channel::kTypePublic);
  EXPECT_FALSE(fresh.is_joined() || fresh.is_disalbed() || fresh.is_starred());
}

TEST(Channel, OnlyTheExactAnnouncementNamesAreGeneral) {
  // IsGeneral matches the name byte for byte against the two fixed names. A trailing or leading
  // space, a prefix, an English word or an empty name does not match.
  const std::pair<const char*, bool> cases[] = {
      {"团队公告", true}, {"企业公告", true}, {"团队公告 ", false}, {" 企业公告", false},
      {"团队", false},    {"general", false}, {"", false},
  };
  for (const auto& [name, general] : cases) {
    Channel channel;
    channel.set_channel_name(name);
    EXPECT_EQ(channel.IsGeneral(), general) << "'" << name << "'";
  }
}

// Installs a session whose signed-in user is u1, and removes it again.
class SignedIn : public testing::Test {
 protected:
  // SetUp hands a new Director with user u1 to ResetDefaultDirector. TearDown resets it to nullptr
  // so that no later test sees u1 as signed in.
  void SetUp() override {
    auto* director = new ombrel::Director;
    director->set_me(ombrel::User("u1", "ann", "Ann", "", "", ombrel::User::kStateDefault, false));
    ombrel::Director::ResetDefaultDirector(director);
  }
  void TearDown() override { ombrel::Director::ResetDefaultDirector(nullptr); }
};

// With no default Director, from_uid stays empty while to is still read.
TEST(IM, WithoutASessionThisSideIsEmpty) {
  ombrel::Director::ResetDefaultDirector(nullptr);
  IM im;
  ASSERT_TRUE(im.InitWithJsonOrDie(R"({"_id":"i1","to":{"uid":"u2"}})"));
  EXPECT_EQ(im.from_uid(), "");
  EXPECT_EQ(im.to_uid(), "u2");

  // A session without a signed-in user is no better.
  ombrel::Director::ResetDefaultDirector(new ombrel::Director);
  ASSERT_TRUE(im.InitWithJsonOrDie(R"({"_id":"i1"})"));
  EXPECT_EQ(im.from_uid(), "");
  // The Director installed above is cleared so that later tests start without a session.
  ombrel::Director::ResetDefaultDirector(nullptr);
}

// from_uid comes from the session's user u1, not from the JSON from object. IM reads created_by as
// a plain string, unlike Channel, which reads it as an object.
TEST_F(SignedIn, IMReadsTheServiceObjectAndTakesThisSideFromTheSession) {
  IM im;
  ASSERT_TRUE(im.InitWithJsonOrDie(
      R"({"_id":"i1","created_by":"u2","created_at":1700000000123.7,"starred":1,
          "to":{"uid":"u2","name":"bob"},"from":{"uid":"zz"}})"));
  EXPECT_EQ(im.im_id(), "i1");
  EXPECT_EQ(im.from_uid(), "u1");
  EXPECT_EQ(im.to_uid(), "u2");
  EXPECT_EQ(im.creator_uid(), "u2");
  EXPECT_EQ(im.created_at(), 1700000000123);
  EXPECT_TRUE(im.is_starred());

  // The session is read when the IM is parsed, not later.
  ombrel::Director::ResetDefaultDirector(nullptr);
  EXPECT_EQ(im.from_uid(), "u1");

  IM odd;
  // An object created_by and a string to are the wrong shapes for IM and read as empty; 1e300
  // clamps to kInt64Max.
  ASSERT_TRUE(odd.InitWithJsonOrDie(R"({"created_by":{"uid":"u2"},"to":"u2","created_at":1e300})"));
  EXPECT_EQ(odd.creator_uid(), "");
  EXPECT_EQ(odd.to_uid(), "");
  EXPECT_EQ(odd.created_at(), kInt64Max);
}

// ToJson writes the time and the flag as strings and to as an object holding only the uid, and it
// omits from. Equals compares only the IM id, as the x, y, z instance shows.
TEST(IM, WritesStringsForTimeAndFlagAndLeavesThisSideOut) {
  IM im("i1", "u1", "u2", "u2", 1700000000123, true);
  EXPECT_EQ(im.ToJson(),
            R"({"_id":"i1","created_at":"1700000000123","created_by":"u2","starred":"1",)"
            R"("to":{"uid":"u2"}})");
  IM back;
  ASSERT_TRUE(back.InitWithJsonOrDie(im.ToJson()));
  EXPECT_TRUE(back.Equals(im));
  EXPECT_EQ(back.to_uid(), "u2");
  EXPECT_EQ(back.creator_uid(), "u2");

  EXPECT_TRUE(IM("i1", "x", "y", "z", 1, false).Equals(im));
  EXPECT_FALSE(IM("i2", "u1", "u2", "u2", 1700000000123, true).Equals(im));
  im.set_starred(false);
  EXPECT_FALSE(im.is_starred());
}

}  // namespace
