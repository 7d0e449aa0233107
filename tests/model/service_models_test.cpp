/*
 * Tests how the Service, Preference, Menu and Attachment models read JSON and, where supported,
 * write it back. They check which member supplies a Service id, how out-of-range numbers clamp to
 * the int range instead of wrapping, and how a missing member resets a field rather than keeping
 * its old value. They also check that Preference writes its channels sorted by id, and that a
 * second parse replaces a list instead of appending to it. Attachment must parse without printing
 * anything, while its ToJson prints one error line.
 */
#include <gtest/gtest.h>

#include <climits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/model/attachment.h"
#include "core/model/menu.h"
#include "core/model/preference.h"
#include "core/model/service.h"

namespace {

using ombrel::Attachment;
using ombrel::Menu;
using ombrel::Preference;
using ombrel::Service;

// An addition_id wins only when it is a non-empty string. Otherwise a string service_id is used,
// and anything else gives "".
TEST(Service, IdComesFromTheAdditionFirstThenTheService) {
  const struct {
    const char* json;
    const char* id;
  } cases[] = {
      {R"({"addition_id":"a1","service_id":"s1"})", "a1"},
      {R"({"addition_id":"","service_id":"s1"})", "s1"},
      {R"({"service_id":"s1"})", "s1"},
      {R"({"addition_id":5,"service_id":"s1"})", "s1"},
      {R"({"addition_id":null,"service_id":7})", ""},
  };
  // A fresh Service in each case keeps an id from an earlier case from leaking into the next.
  for (const auto& c : cases) {
    Service service;
    ASSERT_TRUE(service.InitWithJsonOrDie(c.json));
    EXPECT_EQ(service.service_id(), c.id) << c.json;
  }
}

TEST(Service, ReadsItsMembersAndKeepsTheTypeInRange) {
  Service service("old", "old.png", "Old");
  EXPECT_EQ(service.service_type(), 0);
  ASSERT_TRUE(service.InitWithJsonOrDie(
      R"({"service_id":"s1","avatar":"ci.png","display_name":"CI","type":7})"));
  EXPECT_EQ(service.avatar_url(), "ci.png");
  EXPECT_EQ(service.display_name(), "CI");
  EXPECT_EQ(service.service_type(), 7);

  // One Service is reused across these cases, so the {} case giving 0 proves that a missing type
  // resets the field. 4294967303 is 2^32 + 7, so cutting it to 32 bits would give 7; it clamps to
  // INT_MAX instead. A string such as "7" is not read as a number.
  const std::pair<const char*, int> types[] = {
      {R"({"type":-3})", -3},
      {R"({"type":4294967303})", INT_MAX},  // must not wrap round to 7
      {R"({"type":-4294967303})", INT_MIN},
      {R"({"type":1e300})", INT_MAX},
      {R"({"type":"7"})", 0},
      {R"({})", 0},
  };
  for (const auto& [json, type] : types) {
    ASSERT_TRUE(service.InitWithJsonOrDie(json));
    EXPECT_EQ(service.service_type(), type) << json;
  }
  // Service cannot be serialised, and ToJson returns this fixed text.
  EXPECT_EQ(service.ToJson(), "Unsupported yet");
}

TEST(Preference, FreshPreferenceWritesItsDefaults) {
  Preference preference;
  EXPECT_TRUE(preference.notify_preview());
  EXPECT_EQ(preference.notify_mobile(), 2);
  // The keys come out sorted by name, and the channel list is empty on a fresh object.
  EXPECT_EQ(preference.ToJson(),
            R"({"channels":[],"notify_mobile":2,"notify_preview":1,"uid":""})");
}

// Only the integer 1 turns preview on; true, "1" and 2 all read as off.
TEST(Preference, PreviewCountsOnlyTheNumberOne) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"notify_preview":1})", true},
      {R"({"notify_preview":0})", false},
      {R"({})", false},
      {R"({"notify_preview":true})", false},
      {R"({"notify_preview":"1"})", false},
      {R"({"notify_preview":2})", false},
  };
  for (const auto& [json, preview] : cases) {
    Preference preference;
    ASSERT_TRUE(preference.InitWithJsonOrDie(json));
    EXPECT_EQ(preference.notify_preview(), preview) << json;
  }
}

TEST(Preference, RoundTripsWithChannelsInAscendingOrder) {
  Preference preference;
  preference.set_uid("u1");
  preference.set_notify_preview(false);
  // The notification levels are an enum, so raw numbers must be cast.
  preference.set_notify_mobile(static_cast<Preference::PushNotificationType>(0));
  preference.SetNotificationTypeForChannel("c2", static_cast<Preference::PushNotificationType>(3));
  preference.SetNotificationTypeForChannel("c1", static_cast<Preference::PushNotificationType>(1));
  // Setting c2 again overwrites its earlier level 3 with 0 instead of adding a second entry.
  preference.SetNotificationTypeForChannel("c2", static_cast<Preference::PushNotificationType>(0));
  const std::string text = preference.ToJson();
  // The channels were set as c2 then c1 but are written as c1 then c2, so the output is sorted by
  // id.
  EXPECT_EQ(text, R"({"channels":[{"_id":"c1","notify_mobile":1},{"_id":"c2","notify_mobile":0}],)"
                  R"("notify_mobile":0,"notify_preview":0,"uid":"u1"})");

  Preference back;
  // Parsing the written text and writing it again must give the same string.
  ASSERT_TRUE(back.InitWithJsonOrDie(text));
  EXPECT_EQ(back.ToJson(), text);
  EXPECT_EQ(back.uid(), "u1");
  EXPECT_FALSE(back.notify_preview());
  EXPECT_EQ(back.channels().at("c2"), 0);
}

TEST(Preference, ChannelListedTwiceKeepsItsFirstLevelAndAParseReplacesTheList) {
  Preference preference;
  ASSERT_TRUE(preference.InitWithJsonOrDie(
      R"({"notify_mobile":1,"channels":[{"_id":"c1","notify_mobile":3},
          {"_id":"c1","notify_mobile":1},{"_id":"c2","notify_mobile":4294967297}]})"));
  ASSERT_EQ(preference.channels().size(), 2u);
  // The first entry for c1 (level 3) wins over the later duplicate (level 1).
  EXPECT_EQ(preference.channels().at("c1"), 3);
  EXPECT_EQ(preference.channels().at("c2"), INT_MAX);  // clamped, not wrapped round to 1

  // A fresh answer from the service is the whole truth: c1's level changes, c2 is gone.
  ASSERT_TRUE(preference.InitWithJsonOrDie(R"({"channels":[{"_id":"c1","notify_mobile":1}]})"));
  ASSERT_EQ(preference.channels().size(), 1u);
  EXPECT_EQ(preference.channels().at("c1"), 1);
  EXPECT_EQ(preference.notify_mobile(), 0);  // missing reads as 0, not the default
}

TEST(Menu, DefaultsConstructorOrderAndCopies) {
  Menu fresh;
  EXPECT_EQ(fresh.parent_id(), "-1");
  EXPECT_EQ(fresh.pos(), -1);
  EXPECT_EQ(fresh.link(), "http://");
  EXPECT_EQ(fresh.action(), 0);
  EXPECT_EQ(fresh.id(), "");

  // The constructor takes its arguments in this order: id, name, action, pos, parent_id, link,
  // uid, service_id. The copy made into the vector is checked for every one of them.
  Menu menu("m1", "Help", 3, 4, "m0", "https://x", "bot", "svc");
  std::vector<Menu> menus = {menu};
  const Menu& copy = menus[0];
  EXPECT_EQ(copy.id(), "m1");
  EXPECT_EQ(copy.name(), "Help");
  EXPECT_EQ(copy.action(), 3);
  EXPECT_EQ(copy.pos(), 4);
  EXPECT_EQ(copy.parent_id(), "m0");
  EXPECT_EQ(copy.link(), "https://x");
  EXPECT_EQ(copy.uid(), "bot");
  EXPECT_EQ(copy.service_id(), "svc");
}

TEST(Menu, ReadsTheItemAndTakesOwnerFromTheCaller) {
  Menu menu;
  // The uid and service_id in the JSON are ignored, and the values passed by the caller are stored
  // instead.
  ASSERT_TRUE(menu.InitWithJsonOrDie(
      R"({"id":"m1","name":"Help","action":2,"pos":1,"parent_id":"m0","link":"https://x",
          "uid":"ignored","service_id":"ignored"})",
      "bot", "svc"));
  EXPECT_EQ(menu.id(), "m1");
  EXPECT_EQ(menu.name(), "Help");
  EXPECT_EQ(menu.action(), 2);
  EXPECT_EQ(menu.pos(), 1);
  EXPECT_EQ(menu.parent_id(), "m0");
  EXPECT_EQ(menu.link(), "https://x");
  EXPECT_EQ(menu.uid(), "bot");
  EXPECT_EQ(menu.service_id(), "svc");

  // Missing members replace the defaults with "" and 0.
  Menu bare;
  ASSERT_TRUE(bare.InitWithJsonOrDie("{}", "bot", "svc"));
  EXPECT_EQ(bare.parent_id(), "");
  EXPECT_EQ(bare.pos(), 0);
  EXPECT_EQ(bare.link(), "");

  Menu odd;
  ASSERT_TRUE(odd.InitWithJsonOrDie(
      R"({"id":12,"pos":4294967295,"action":-9223372036854775808,"parent_id":-1})", "", ""));
  EXPECT_EQ(odd.id(), "");
  EXPECT_EQ(odd.pos(), INT_MAX);  // not -1, which would make it look like a default
  EXPECT_EQ(odd.action(), INT_MIN);
  EXPECT_EQ(odd.parent_id(), "");
}

TEST(Attachment, ReadsEveryMemberSilently) {
  Attachment attachment;
  testing::internal::CaptureStdout();
  // Stdout is captured to prove the parse logs nothing. A field's short flag is set only by the
  // number 1, and a title holding % signs is stored as written.
  ASSERT_TRUE(attachment.InitWithJsonOrDie(R"({
      "fallback":"Build 7 passed","color":"#36a64f","pretext":"CI says",
      "author_name":"ci","author_link":"https://ci","author_icon":"ci.png",
      "title":"Build 7","title_link":"https://ci/7","text":"All green",
      "image_url":"https://ci/7.png",
      "fields":[{"title":"Branch","value":"main","short":1},
                {"title":"Time","value":"3 min","short":true},
                {"title":"%s%n","value":"x"}]})"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(attachment.fallback(), "Build 7 passed");
  EXPECT_EQ(attachment.color(), "#36a64f");
  EXPECT_EQ(attachment.pretext(), "CI says");
  EXPECT_EQ(attachment.author_name(), "ci");
  EXPECT_EQ(attachment.author_link(), "https://ci");
  EXPECT_EQ(attachment.author_icon(), "ci.png");
  EXPECT_EQ(attachment.title(), "Build 7");
  EXPECT_EQ(attachment.title_link(), "https://ci/7");
  EXPECT_EQ(attachment.text(), "All green");
  EXPECT_EQ(attachment.image_url(), "https://ci/7.png");
  const auto fields = attachment.fields();
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0].title, "Branch");
  EXPECT_EQ(fields[0].value, "main");
  EXPECT_TRUE(fields[0].is_short);
  EXPECT_FALSE(fields[1].is_short);  // only the number 1 counts
  EXPECT_EQ(fields[2].title, "%s%n");
}

TEST(Attachment, LinksAndIconsNeedTheTextTheyBelongTo) {
  Attachment attachment;
  // With an empty title and a non-string author_name, the title link, the author icon and the
  // author link are all cleared.
  ASSERT_TRUE(attachment.InitWithJsonOrDie(
      R"({"title_link":"https://t","author_icon":"a.png","author_link":"https://a",
          "title":"","author_name":7})"));
  EXPECT_EQ(attachment.title_link(), "");
  EXPECT_EQ(attachment.author_icon(), "");
  EXPECT_EQ(attachment.author_link(), "");
}

TEST(Attachment, ASecondParseReplacesTheFieldTable) {
  Attachment attachment;
  ASSERT_TRUE(attachment.InitWithJsonOrDie(R"({"fields":[{"title":"a"},{"title":"b"}]})"));
  // The second parse leaves only its own one field, so fields are replaced and not appended.
  ASSERT_TRUE(attachment.InitWithJsonOrDie(R"({"fields":[{"title":"c"}],"title":"T"})"));
  ASSERT_EQ(attachment.fields().size(), 1u);
  EXPECT_EQ(attachment.fields()[0].title, "c");
  // When fields is an object instead of an array, the table is emptied, and the title this JSON
  // omits resets to "".
  ASSERT_TRUE(attachment.InitWithJsonOrDie(R"({"fields":{"title":"d"}})"));
  EXPECT_TRUE(attachment.fields().empty());
  EXPECT_EQ(attachment.title(), "");
}

TEST(Attachment, CannotBeWrittenBack) {
  Attachment attachment;
  testing::internal::CaptureStdout();
  // ToJson returns an empty string and prints exactly this one error line to stdout.
  EXPECT_EQ(attachment.ToJson(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Ombrel Error : Attachment ToJson is not supported yet\n");
}

}  // namespace
