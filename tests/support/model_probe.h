#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace ombreltest {

// Runs fn with standard output captured and answers what the log wrote there.
template <typename Fn>
std::string LoggedBy(Fn&& fn) {
  testing::internal::CaptureStdout();
  fn();
  return testing::internal::GetCapturedStdout();
}

inline size_t LineCount(const std::string& text) {
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// A model already filled from good JSON, a way to feed it more text, and a fingerprint of
// what it holds.
struct ModelProbe {
  std::string name;
  std::function<bool(const std::string&)> parse;
  std::function<std::string()> fingerprint;
};

// Text that no model takes, since it is not one JSON object: empty, broken or cut short,
// trailing text, other JSON values, and arrays nested far deeper than any answer.
inline std::vector<std::string> NotAJsonObject() {
  return {
      "",
      "not json {",
      R"({"_id":"x",)",  // cut short
      R"({"_id":"x"} trailing)",
      "[1,2]",  // valid JSON, but no object
      R"("a string")",
      "42",
      std::string(100000, '[') + std::string(100000, ']'),
  };
}

// Feeds every input to every probe: each must be refused with exactly one log line, which
// starts with the model's name and then `error_start`, and leave the values the model held.
inline void ExpectEveryInputRefused(
    const std::vector<ModelProbe>& probes, const std::vector<std::string>& inputs,
    const std::string& error_start = " InitWithJson died with error") {
  for (const ModelProbe& probe : probes) {
    const std::string before = probe.fingerprint();
    for (const std::string& input : inputs) {
      bool ok = true;
      const std::string out = LoggedBy([&] { ok = probe.parse(input); });
      const std::string shown = input.substr(0, 40);
      EXPECT_FALSE(ok) << probe.name << " accepted: " << shown;
      EXPECT_EQ(LineCount(out), 1u) << probe.name << " on " << shown << " logged: " << out;
      EXPECT_EQ(out.rfind("Ombrel Error : " + probe.name + error_start, 0), 0u) << out;
      EXPECT_EQ(probe.fingerprint(), before) << probe.name << " changed on " << shown;
    }
  }
}

}  // namespace ombreltest
