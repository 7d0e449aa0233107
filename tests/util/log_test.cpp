/*
 * Checks ombrel's logging by capturing standard output: each call writes one line, errors and
 * warnings carry their prefix, long text is cut at fixed lengths, and control characters in
 * formatted values are escaped so they cannot open a line of their own. Other cases cover the
 * content-logging switch that decides whether LoggableUrl trims URLs, and how that switch is first
 * read from OMBREL_DEBUG_LOG. One case goes through FileUtils to show that a path logged by the
 * file code stays on one line.
 */
#include "core/util/log.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "core/util/file_utils.h"
#include "tests/support/scoped_env.h"

namespace {

TEST(Log, EmptyMessageWritesALoneLineFeed) {
  testing::internal::CaptureStdout();
  ombrel::log("%s", "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n");
}

TEST(Log, LongMessagesAreCutAtTheLimit) {
  const std::string long_text(20000, 'x');
  struct Case {
    void (*fn)(const char*, ...);
    std::string prefix;
    size_t kept;
  } cases[] = {
      {&ombrel::log, "", 16380},
      {&ombrel::log_warning, "Ombrel Warning : ", 16383},
      {&ombrel::log_error, "Ombrel Error : ", 16383},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    c.fn("%s", long_text.c_str());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, c.prefix + std::string(c.kept, 'x') + "\n") << c.prefix;
  }
}

TEST(Log, ErrorAndWarningCarryTheirPrefix) {
  testing::internal::CaptureStdout();
  ombrel::log_error("%s", "x");
  ombrel::log_warning("n=%d", 7);
  ombrel::log("%s", "团队");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Ombrel Error : x\nOmbrel Warning : n=7\n团队\n");
}

TEST(Log, ControlCharactersOfAValueCannotStartALineOfTheirOwn) {
  const struct {
    std::string value;
    std::string written;
  } cases[] = {
      {"a\nOmbrel Error : FORGED", "a\\nOmbrel Error : FORGED"},
      {"a\r\nOmbrel Error : FORGED\nb", "a\\r\\nOmbrel Error : FORGED\\nb"},
      {"bell\a esc\x1b[2J del\x7f tab\t", "bell\\x07 esc\\x1b[2J del\\x7f tab\\t"},
      {"团队 ok", "团队 ok"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    ombrel::log_error("path %s", c.value.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Ombrel Error : path " + c.written + "\n")
        << c.written;
  }
  // A path from the network as the file code logs it: still one line.
  testing::internal::CaptureStdout();
  // The folder does not exist, so the read fails and the file code logs this path, line feed
  // included.
  const std::string path = "/nonexistent/x\nOmbrel Error : FORGED";
  EXPECT_EQ(ombrel::FileUtils::SharedFileUtils()->GetFileData(path.c_str(), "rb", nullptr),
            nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  // Exactly one line feed in the whole output shows the embedded one was escaped.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_EQ(out.find("\nOmbrel Error : FORGED"), std::string::npos) << out;
}

TEST(Log, AFormatsOwnFinalLineFeedEndsTheLineOnce) {
  testing::internal::CaptureStdout();
  // The format's own final line feed is not doubled by the one log_error adds.
  ombrel::log_error("disconnected: %d\n", 3);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Ombrel Error : disconnected: 3\n");
}

// Puts the switch back to off, the state every other test expects.
struct LogContentsOff {
  // The destructor runs even when an assertion ends the test early, so the switch is always turned
  // back off.
  ~LogContentsOff() { ombrel::SetLogContents(false); }
};

TEST(Log, ContentsAreKeptOutUnlessTheSwitchIsOn) {
  LogContentsOff restore;
  const struct {
    std::string url;
    std::string quiet;
  } cases[] = {
      {"https://t.example/api/x?token=s3cret#frag", "https://t.example/api/x"},
      {"https://t.example/api/x#a?b", "https://t.example/api/x"},
      {"https://t.example/api/x", "https://t.example/api/x"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // With the switch off, LoggableUrl cuts at the first "?" or "#", so ".../x#a?b" becomes
    // ".../x"; with it on the URL is returned whole.
    ombrel::SetLogContents(false);
    EXPECT_FALSE(ombrel::LogContents());
    EXPECT_EQ(ombrel::LoggableUrl(c.url), c.quiet) << c.url;
    ombrel::SetLogContents(true);
    EXPECT_TRUE(ombrel::LogContents());
    EXPECT_EQ(ombrel::LoggableUrl(c.url), c.url);
  }
}

// The switch reads the environment once, at its first use, so each case runs in a fresh
// process.
TEST(LogDeathTest, TheEnvironmentSetsTheSwitchAtTheFirstCall) {
  // The "threadsafe" style runs each death test by starting the test program again, so the child
  // reads OMBREL_DEBUG_LOG afresh at its first call.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* value;
    int exit_code;
  } cases[] = {{"1", 1}, {"0", 0}, {"yes", 0}, {nullptr, 0}};
  for (const auto& c : cases) {
    ombreltest::ScopedEnv env("OMBREL_DEBUG_LOG", c.value);
    EXPECT_EXIT(std::exit(ombrel::LogContents() ? 1 : 0), testing::ExitedWithCode(c.exit_code), "")
        << (c.value ? c.value : "(unset)");
  }
}

}  // namespace
