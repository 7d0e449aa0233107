// The favourite model: what it reads from the service's JSON, what bad input leaves, and
// which model its reference turns into.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "core/model/entity.h"
#include "core/model/message.h"
#include "core/model/star.h"
#include "tests/support/model_probe.h"

namespace {

using ombrel::Star;

using ombreltest::LineCount;
using ombreltest::LoggedBy;

// A message reference as the service sends it; the conversion test expects ToMessage to read its
// id "m1", its content "hello" and a true is_star from it.
const char kMessageReference[] =
    R"({"_id":"m1","from":{"uid":"u2","type":0},"to":{"id":"c1","type":1},)"
    R"("body":{"content":"hello"},"created_at":1700000000,"is_star":1})";
// An entity reference; ToEntity is expected to give id "e1" and name "report.pdf" from it.
const char kEntityReference[] = R"({"_id":"e1","name":"report.pdf","type":1})";

TEST(Star, ReadsItsMembersAndKeepsTheReferenceAsCompactText) {
  Star star;
  // The reference is given with spaces and with its keys out of order. The expected content_json
  // has the keys sorted and no spaces, so the star keeps a re-serialized copy of the reference
  // rather than the text it was given.
  ASSERT_TRUE(star.InitWithJsonOrDie(
      R"({"_id":"f1","type":2,"reference":{ "name" : "b", "_id" : "e1" },"created_at":5})"));
  EXPECT_EQ(star.star_id(), "f1");
  EXPECT_EQ(star.type(), Star::kTypeEntity);
  EXPECT_EQ(star.content_json(), R"({"_id":"e1","name":"b"})");

  // All cases are read into the same star one after another. Each must therefore overwrite type
  // and content even when a field is missing: a missing reference reads as "null", and a missing
  // or textual type reads as 0. For example, 4294967297 is 2^32 + 1; it is expected to clamp to
  // INT_MAX, not wrap around to 1.
  const struct {
    const char* json;
    int type;
    const char* content;
  } cases[] = {
      {R"({"_id":"f2","type":1})", 1, "null"},  // no reference
      {R"({"type":"1","reference":null})", 0, "null"},
      {R"({"type":4294967297,"reference":[1,"x"]})", INT_MAX, R"([1,"x"])"},
      {R"({"type":-1,"reference":"text"})", -1, R"("text")"},
      {R"({})", 0, "null"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(star.InitWithJsonOrDie(c.json)) << c.json;
    EXPECT_EQ(static_cast<int>(star.type()), c.type) << c.json;
    EXPECT_EQ(star.content_json(), c.content) << c.json;
  }
  // Only the last case, {}, decides this check. After it the id is empty, so an absent id resets
  // the value instead of keeping "f1" from the first read.
  EXPECT_EQ(star.star_id(), "") << "a missing id reads as empty";
  EXPECT_EQ(star.ToJson(), "NOT SUPPORT YET");
}

TEST(Star, BadInputFailsWithOneLogLineAndKeepsTheEarlierValues) {
  // 100000 opening brackets followed by as many closing ones. This is valid JSON, but it nests far
  // deeper than the 1000 levels the depth test expects to be refused.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  std::vector<std::string> bad_inputs = ombreltest::NotAJsonObject();
  bad_inputs.push_back("null");
  bad_inputs.push_back("{\"_id\":\"\xff\xfe\"}");
  // Valid, but writing the reference back to text would recurse once per level.
  bad_inputs.push_back(R"({"_id":"x","type":1,"reference":)" + deep + "}");
  // The star is first loaded with good values, so each failing input can be checked to leave every
  // one of them untouched.
  Star star;
  ASSERT_TRUE(star.InitWithJsonOrDie(std::string(R"({"_id":"f1","type":1,"reference":)") +
                                     kMessageReference + "}"));
  // The content is taken after the first read, so it is the re-serialized reference, not
  // kMessageReference as written.
  const std::string content = star.content_json();
  for (const std::string& input : bad_inputs) {
    const std::string shown = input.substr(0, 40);
    bool ok = true;
    // ok starts true, so a call that never returned false would fail EXPECT_FALSE. LoggedBy
    // returns whatever the call logged.
    const std::string log = LoggedBy([&] { ok = star.InitWithJsonOrDie(input); });
    EXPECT_FALSE(ok) << shown;
    // Exactly one line is expected, whichever stage rejects the input: not an object, the value
    // null, invalid UTF-8 in the id, or nesting too deep.
    EXPECT_EQ(LineCount(log), 1u) << shown << ": " << log;
    EXPECT_EQ(log.rfind("Ombrel Error : Star InitWithJson died with error", 0), 0u) << log;
    EXPECT_EQ(star.star_id(), "f1") << shown;
    EXPECT_EQ(star.type(), Star::kTypeMessage) << shown;
    EXPECT_EQ(star.content_json(), content) << shown;
  }
}

TEST(Star, NestingAsDeepAsTheServiceNestsIsKept) {
  auto nested = [](int levels) {
    return R"({"type":1,"reference":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  Star star;
  // 100 levels must be accepted and 1000 refused, so the accepted depth lies between the two.
  ASSERT_TRUE(star.InitWithJsonOrDie(nested(100)));
  // 100 '[' plus 100 ']' and nothing else make 200 characters, so the nested array is kept whole.
  EXPECT_EQ(star.content_json().size(), 200u);
  // LoggedBy is used here only to keep the failure's log line out of the test output.
  LoggedBy([&] { EXPECT_FALSE(star.InitWithJsonOrDie(nested(1000))); });
  // Brackets inside strings are text, not nesting.
  ASSERT_TRUE(star.InitWithJsonOrDie(R"({"_id":")" + std::string(1000, '[') + R"(\"{"})"));
  EXPECT_EQ(star.star_id(), std::string(1000, '[') + "\"{");
}

TEST(Star, ConvertsOnlyToTheModelItsTypeNames) {
  const struct {
    const char* what;
    std::string json;
    const char* message_id;  // null: no message
    const char* entity_id;   // null: no entity
  } cases[] = {
      {"message", std::string(R"({"type":1,"reference":)") + kMessageReference + "}", "m1",
       nullptr},
      {"entity", std::string(R"({"type":2,"reference":)") + kEntityReference + "}", nullptr, "e1"},
      {"other type", std::string(R"({"type":3,"reference":)") + kMessageReference + "}", nullptr,
       nullptr},
      {"no type", std::string(R"({"reference":)") + kEntityReference + "}", nullptr, nullptr},
      {"message without reference", R"({"type":1})", nullptr, nullptr},
      {"entity without reference", R"({"type":2})", nullptr, nullptr},
      {"message of a number", R"({"type":1,"reference":7})", nullptr, nullptr},
      {"message of a list", R"({"type":1,"reference":[{"_id":"m1"}]})", nullptr, nullptr},
      {"entity of a text", R"({"type":2,"reference":"e1"})", nullptr, nullptr},
  };
  // A fresh star for each case, so no reference from an earlier case can leak into the conversion.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Star star;
    ASSERT_TRUE(star.InitWithJsonOrDie(c.json));
    std::unique_ptr<ombrel::Message> message;
    std::unique_ptr<ombrel::Entity> entity;
    // Both conversions are tried in every case. The type decides which one may succeed, and a
    // reference of the wrong JSON kind (number, list or text) must give null rather than a partly
    // filled model.
    LoggedBy([&] {
      message = star.ToMessage();
      entity = star.ToEntity();
    });
    if (c.message_id) {
      ASSERT_NE(message, nullptr);
      EXPECT_EQ(message->message_id(), c.message_id);
      EXPECT_EQ(message->content(), "hello");
      EXPECT_TRUE(message->is_star());
    } else {
      EXPECT_EQ(message, nullptr);
    }
    if (c.entity_id) {
      ASSERT_NE(entity, nullptr);
      EXPECT_EQ(entity->entity_id(), c.entity_id);
      EXPECT_EQ(entity->name(), "report.pdf");
    } else {
      EXPECT_EQ(entity, nullptr);
    }
  }
}

TEST(Star, ContentThatDoesNotParseConvertsToNothing) {
  Star star;
  // The content is set directly, without InitWithJsonOrDie, so each conversion must parse the text
  // itself and cope with text that was never checked.
  star.set_type(Star::kTypeMessage);
  // The deep array sits inside an object value, so the depth limit applies below the top level
  // too.
  const std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  for (const std::string& content : {std::string("{not json"), std::string(""), deep}) {
    star.set_content_json(content);
    LoggedBy([&] { EXPECT_EQ(star.ToMessage(), nullptr) << content.substr(0, 20); });
  }
  star.set_type(Star::kTypeEntity);
  star.set_content_json("{not json");
  LoggedBy([&] { EXPECT_EQ(star.ToEntity(), nullptr); });
}

}  // namespace
