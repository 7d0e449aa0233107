#include "core/util/log.h"

#include <string>

#include <gtest/gtest.h>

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

}  // namespace
