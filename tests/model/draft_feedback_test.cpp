/*
 * Tests two plain models. Draft stores a channel id, a text and a 64-bit time. Feedback's Init
 * copies the client and web-API versions from whatever WebApiSetting instance is installed when
 * Init runs, which is why the WithIdentity fixture clears that instance after each test.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "core/model/draft.h"
#include "core/model/feedback.h"
#include "core/net/web_api_setting.h"

namespace {

using ombrel::Draft;
using ombrel::Feedback;
using ombrel::WebApiSetting;

// Zero, a value beyond 40 bits and both int64 extremes must come back from the constructor
// unchanged, along with the non-ASCII text.
TEST(Draft, KeepsItsFieldsAndSixtyFourBitTime) {
  for (int64_t t : {int64_t{0}, int64_t{1700000000123}, (int64_t{1} << 40) + 1,
                    std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
    Draft draft("c1", "half a thought, 团队", t);
    EXPECT_EQ(draft.timestamp(), t);
    EXPECT_EQ(draft.channel_id(), "c1");
    EXPECT_EQ(draft.content(), "half a thought, 团队");
  }
}

// A new Feedback reports kClientTypeDesktop, whose value is 14, and empty strings everywhere else.
TEST(Feedback, FreshReportIsFromThisClientAndOtherwiseEmpty) {
  Feedback feedback;
  EXPECT_EQ(feedback.client_type(), ombrel::kClientTypeDesktop);
  EXPECT_EQ(static_cast<int>(feedback.client_type()), 14);
  for (const std::string& s :
       {feedback.title(), feedback.client_version(), feedback.web_api_version(),
        feedback.description(), feedback.path()}) {
    EXPECT_EQ(s, "");
  }
}

class WithIdentity : public testing::Test {
 protected:
  // Clearing the instance after every test keeps one test's versions out of the next.
  void TearDown() override { WebApiSetting::ResetInstance(nullptr); }
};

// Init replaces the title and description on every call but leaves the path and client type as
// they were set.
TEST_F(WithIdentity, InitTakesTheVersionsOfTheInstalledIdentity) {
  WebApiSetting::ResetInstance(new WebApiSetting("key", "secret", "2", "1", "dev1", "store"));
  Feedback feedback;
  feedback.set_path("/tmp/shot.png");
  feedback.set_client_type(static_cast<ombrel::ClientType>(3));
  feedback.Init("Crash", "It crashed");
  feedback.Init("Crash again", "Twice now");
  EXPECT_EQ(feedback.title(), "Crash again");
  EXPECT_EQ(feedback.description(), "Twice now");
  EXPECT_EQ(feedback.client_version(), "2");
  EXPECT_EQ(feedback.web_api_version(), "1");
  EXPECT_EQ(feedback.path(), "/tmp/shot.png");
  EXPECT_EQ(static_cast<int>(feedback.client_type()), 3);

  // The versions are copied when the report is made; a later identity does not change them,
  // and the next Init takes the new one.
  WebApiSetting::ResetInstance(new WebApiSetting("key", "secret", "9", "4", "dev2", "store"));
  EXPECT_EQ(feedback.client_version(), "2");
  feedback.Init("t", "d");
  EXPECT_EQ(feedback.client_version(), "9");
  EXPECT_EQ(feedback.web_api_version(), "4");
}

// Init run after the instance is cleared empties the versions it had copied from the earlier
// instance.
TEST_F(WithIdentity, InitWithoutAnIdentityLeavesTheVersionsEmpty) {
  WebApiSetting::ResetInstance(new WebApiSetting("key", "secret", "2", "1", "dev1", "store"));
  Feedback feedback;
  feedback.Init("a", "b");
  WebApiSetting::ResetInstance(nullptr);
  feedback.Init("Title", "Text");
  EXPECT_EQ(feedback.title(), "Title");
  EXPECT_EQ(feedback.description(), "Text");
  EXPECT_EQ(feedback.client_version(), "");
  EXPECT_EQ(feedback.web_api_version(), "");
}

}  // namespace
