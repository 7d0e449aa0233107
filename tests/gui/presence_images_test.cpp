/*
 * Checks ombrelwnd::PresenceImage against the status numbers 0 to 3, each of which must give its
 * own status image path, and against numbers outside that range (-1, 4, 99), which must give
 * nullptr.
 */
#include "gui/main/presence_images.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PresenceImages, EachKnownStateHasItsOwnDotAndOthersLeaveTheDotAlone) {
  struct Case {
    int status;
    const char* image;
  };
  for (const Case& c : {Case{0, "status/status_offline.png"}, Case{1, "status/status_online.png"},
                        Case{2, "status/status_busy.png"}, Case{3, "status/status_away.png"}}) {
    const char* image = ombrelwnd::PresenceImage(static_cast<ombrel::User::Status>(c.status));
    // An ASSERT rather than an EXPECT: building a std::string from a null pointer below would be
    // undefined, so a null result ends the test here.
    ASSERT_NE(image, nullptr) << c.status;
    EXPECT_EQ(std::string(image), c.image);
  }
  // Numbers the service may send that the client does not know.
  for (int status : {-1, 4, 99}) {
    EXPECT_EQ(ombrelwnd::PresenceImage(static_cast<ombrel::User::Status>(status)), nullptr)
        << status;
  }
}

}  // namespace
