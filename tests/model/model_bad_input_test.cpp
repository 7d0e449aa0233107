// Bad input for every JSON model of conversations and services: a false answer, exactly one
// log line, the earlier values kept, and no crash.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/model/attachment.h"
#include "core/model/channel.h"
#include "core/model/im.h"
#include "core/model/menu.h"
#include "core/model/preference.h"
#include "core/model/service.h"
#include "tests/net/scoped_log_contents.h"
#include "tests/support/model_probe.h"

namespace {

using Probe = ombreltest::ModelProbe;

// Each probe pairs a parse closure with a fingerprint closure that share one model through a
// shared_ptr captured by value, so copies of the returned vector still reach the same objects.
// Every model is filled from a good input first, so a later test can tell whether a refused parse
// changed the earlier values.
std::vector<Probe> FilledProbes() {
  auto channel = std::make_shared<ombrel::Channel>();
  auto im = std::make_shared<ombrel::IM>();
  auto service = std::make_shared<ombrel::Service>();
  auto preference = std::make_shared<ombrel::Preference>();
  auto menu = std::make_shared<ombrel::Menu>();
  auto attachment = std::make_shared<ombrel::Attachment>();
  std::vector<Probe> probes = {
      {"Channel", [=](const std::string& j) { return channel->InitWithJsonOrDie(j); },
       [=] { return channel->ToJson() + std::to_string(channel->members().size()); }},
      {"IM", [=](const std::string& j) { return im->InitWithJsonOrDie(j); },
       [=] { return im->ToJson(); }},
      {"Service", [=](const std::string& j) { return service->InitWithJsonOrDie(j); },
       [=] {
         // Service is fingerprinted through its getters, because its ToJson returns a fixed text
         // and so would not show a change.
         return service->service_id() + "|" + service->display_name() + "|" +
                std::to_string(service->service_type());
       }},
      {"Preference", [=](const std::string& j) { return preference->InitWithJsonOrDie(j); },
       [=] { return preference->ToJson(); }},
      {"Menu", [=](const std::string& j) { return menu->InitWithJsonOrDie(j, "bot", "svc"); },
       [=] { return menu->id() + "|" + menu->name() + "|" + std::to_string(menu->pos()); }},
      {"Attachment", [=](const std::string& j) { return attachment->InitWithJsonOrDie(j); },
       [=] {
         return attachment->title() + "|" + attachment->fallback() + "|" +
                std::to_string(attachment->fields().size());
       }},
  };
  // The entries are matched to the probes by index, so adding a probe needs a good input at the
  // same position here.
  const char* good[] = {
      R"({"_id":"c1","name":"dev","created_at":5,"joined":1,"members":[{"uid":"u1"}]})",
      R"({"_id":"i1","created_by":"u1","created_at":5,"starred":1,"to":{"uid":"u2"}})",
      R"({"addition_id":"s1","display_name":"CI","type":3})",
      R"({"uid":"u1","notify_preview":1,"notify_mobile":1,"channels":[{"_id":"c1","notify_mobile":3}]})",
      R"({"id":"m1","name":"Help","pos":2})",
      R"({"title":"T","fallback":"F","fields":[{"title":"a","value":"b"}]})",
  };
  // EXPECT is used rather than ASSERT because gtest's ASSERT macros only work in functions that
  // return void.
  for (size_t i = 0; i < probes.size(); ++i)
    EXPECT_TRUE(probes[i].parse(good[i])) << probes[i].name;
  return probes;
}

TEST(ModelBadInput, FailsWithOneLogLineAndKeepsTheEarlierValues) {
  // The rejected inputs are whatever NotAJsonObject supplies, plus a bare JSON literal and an
  // object whose string is not valid UTF-8.
  std::vector<std::string> bad_inputs = ombreltest::NotAJsonObject();
  bad_inputs.push_back("true");
  bad_inputs.push_back("{\"_id\":\"\xff\xfe\",\"name\":\"x\"}");  // invalid UTF-8
  ombreltest::ExpectEveryInputRefused(FilledProbes(), bad_inputs);
}

TEST(ModelBadInput, NullIsAnEmptyAttachmentButBadInputForEveryOtherModel) {
  // A message without an attachment stores the text "null" for it.
  for (const Probe& probe : FilledProbes()) {
    const std::string before = probe.fingerprint();
    bool ok = false;
    // LoggedBy returns the text logged while the lambda runs, and the lambda records the parse
    // result in ok.
    const std::string out = ombreltest::LoggedBy([&] { ok = probe.parse("null"); });
    if (probe.name == "Attachment") {
      EXPECT_TRUE(ok);
      EXPECT_EQ(out, "");
      // This is the Attachment fingerprint for an empty title, an empty fallback and zero fields:
      // "" + "|" + "" + "|" + "0".
      EXPECT_EQ(probe.fingerprint(), "||0");
    } else {
      EXPECT_FALSE(ok) << probe.name;
      EXPECT_EQ(ombreltest::LineCount(out), 1u) << probe.name;
      EXPECT_EQ(probe.fingerprint(), before) << probe.name;
    }
  }
}

TEST(ModelBadInput, DeepNestingAndOddMembersInsideAnObjectAreSurvived) {
  // Nesting 100000 levels deep under the member names the models read as lists tests that a deep
  // document is parsed without a crash and that the object is still accepted.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (const Probe& probe : FilledProbes()) {
    const std::string inputs[] = {
        R"({"members":)" + deep + R"(,"channels":)" + deep + R"(,"fields":)" + deep + "}",
        R"({"members":{"uid":"u"},"channels":"c1","fields":7,"to":[1],"created_by":{"uid":1}})",
        R"({"members":[1,null,"x"],"channels":[1,null],"fields":[[],"t"]})",
    };
    for (const std::string& input : inputs) {
      // Stdout is captured for each input on its own, so an empty capture shows that this input
      // logged nothing.
      testing::internal::CaptureStdout();
      EXPECT_TRUE(probe.parse(input)) << probe.name;
      EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << probe.name;
      // The result is dropped, since the test only needs reading the values back to finish without
      // a crash.
      probe.fingerprint();
    }
  }
}

TEST(ModelBadInput, BrokenInputIsQuotedInTheLogOnlyWhenContentsAreLogged) {
  // The parser's text quotes what it last read: a message or a token cut off mid-way.
  const std::string broken = R"({"name":"marker-secret-417)";
  for (const bool on : {false, true}) {
    // The setting is built anew on each pass of the loop, so the off pass and the on pass each see
    // only their own value.
    ombreltest::ScopedLogContents contents(on);
    for (const Probe& probe : FilledProbes()) {
      const std::string out = ombreltest::LoggedBy([&] { EXPECT_FALSE(probe.parse(broken)); });
      EXPECT_EQ(ombreltest::LineCount(out), 1u) << probe.name;
      // The marker must appear in the one log line exactly when contents are logged.
      EXPECT_EQ(out.find("marker-secret") != std::string::npos, on) << probe.name << ": " << out;
    }
  }
}

}  // namespace
