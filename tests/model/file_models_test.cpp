/*
 * Tests parsing for Entity, Comment and LocalComment: which Entity fields come from the top level
 * and which from the addition object, how mistyped or out-of-range values are read, and that a
 * refused parse logs one line and keeps every earlier field. Entity builds its comment list by
 * parsing each object in the comments array as a Comment, and every parse replaces that list.
 * LoggedBy captures what a call prints, and LineCount counts the lines of that output.
 */
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/model/comment.h"
#include "core/model/entity.h"
#include "tests/support/model_probe.h"

namespace {

using ombrel::Comment;
using ombrel::Entity;
using ombrel::LocalComment;

using ombreltest::LineCount;
using ombreltest::LoggedBy;

// Parses into a fresh Entity and records a failure naming the input if the parse is refused; the
// entity is returned either way.
Entity Parsed(const std::string& json) {
  Entity entity;
  EXPECT_TRUE(entity.InitWithJsonOrDie(json)) << json;
  return entity;
}

const char kFullEntity[] = R"({
  "_id": "e1", "name": "report.pdf", "created_by": {"uid": "u1", "name": "ann"},
  "created_at": 1700000000123, "type": 7, "format": "Python",
  "comments": [
    {"created_by": {"uid": "u2"}, "created_at": 1700000001, "content": "first"},
    {"created_by": {"uid": "u3"}, "created_at": 1700000002, "content": "second"}
  ],
  "addition": {
    "title": "Report", "link": "https://files.example/e1", "current_version": "v3",
    "size": 123, "path": "/a/report.pdf", "ext": "pdf", "summary": "sum",
    "content": "text", "thumbnail": "t.png", "thumb_width": 64, "thumb_height": 48,
    "body_html": "<p>hi</p>", "body_plain": "hi", "sender": "s@x", "from": "f@x",
    "recipient": "r@x", "stripped_text": "st", "subject": "Subj", "to": "to@x",
    "duration": 12
  }
})";

// from gives s@x even though addition also has f@x, so sender takes precedence over from. The
// top-level format string becomes snippet_type.
TEST(Entity, ReadsEveryFieldAndItsCommentsInOrder) {
  Entity e = Parsed(kFullEntity);
  EXPECT_EQ(e.entity_id(), "e1");
  EXPECT_EQ(e.name(), "report.pdf");
  EXPECT_EQ(e.creator_uid(), "u1");
  EXPECT_EQ(e.created_at(), 1700000000123);
  EXPECT_EQ(static_cast<int>(e.entity_type()), 7);
  EXPECT_EQ(e.title(), "Report");
  EXPECT_EQ(e.public_url(), "https://files.example/e1");
  EXPECT_EQ(e.version(), "v3");
  EXPECT_EQ(e.file_size(), 123);
  EXPECT_EQ(e.path(), "/a/report.pdf");
  EXPECT_EQ(e.file_extension(), "pdf");
  EXPECT_EQ(e.summary(), "sum");
  EXPECT_EQ(e.content(), "text");
  EXPECT_EQ(e.thumb(), "t.png");
  EXPECT_EQ(e.thumb_width(), 64);
  EXPECT_EQ(e.thumb_height(), 48);
  EXPECT_EQ(e.body_html(), "<p>hi</p>");
  EXPECT_EQ(e.body_plain(), "hi");
  EXPECT_EQ(e.sender(), "s@x");
  EXPECT_EQ(e.from(), "s@x");
  EXPECT_EQ(e.recipient(), "r@x");
  EXPECT_EQ(e.stripped_text(), "st");
  EXPECT_EQ(e.subject(), "Subj");
  EXPECT_EQ(e.to(), "to@x");
  EXPECT_EQ(e.snippet_type(), "Python");
  EXPECT_EQ(e.duration(), 12u);
  ASSERT_EQ(e.comments().size(), 2u);
  EXPECT_EQ(e.comments()[0]->creator_uid(), "u2");
  EXPECT_EQ(e.comments()[0]->created_at(), 1700000001);
  EXPECT_EQ(e.comments()[0]->content(), "first");
  EXPECT_EQ(e.comments()[1]->content(), "second");
}

// Each field falls back to the top-level value when addition's value is empty or missing. from
// falls back to addition's from when sender is missing.
TEST(Entity, FallsBackToTheTopLevelWhereAdditionIsSilent) {
  // created_by as a plain string; ext and thumbnail only at the top level.
  Entity a = Parsed(R"({"created_by":"u9","ext":"txt","thumbnail":"top.png",
                        "thumb_width":10,"thumb_height":20,"addition":{"ext":"","from":"f@x"}})");
  EXPECT_EQ(a.creator_uid(), "u9");
  EXPECT_EQ(a.file_extension(), "txt");
  EXPECT_EQ(a.thumb(), "top.png");
  EXPECT_EQ(a.thumb_width(), 10);
  EXPECT_EQ(a.thumb_height(), 20);
  EXPECT_EQ(a.sender(), "f@x");
  EXPECT_EQ(a.from(), "f@x");

  // Addition wins when it has a value; an object "created_by" without uid falls back to
  // nothing rather than to the object.
  Entity b = Parsed(R"({"created_by":{"name":"x"},"ext":"txt","thumbnail":"top.png",
                        "addition":{"ext":"md","thumbnail":"add.png","sender":"","from":""}})");
  EXPECT_EQ(b.creator_uid(), "");
  EXPECT_EQ(b.file_extension(), "md");
  EXPECT_EQ(b.thumb(), "add.png");
  EXPECT_EQ(b.sender(), "");

  // Width and height always come from one object: width in addition, height only at
  // the top level gives a height of 0.
  Entity c = Parsed(R"({"thumb_height":99,"addition":{"thumb_width":64}})");
  EXPECT_EQ(c.thumb_width(), 64);
  EXPECT_EQ(c.thumb_height(), 0);
}

// A top-level format string wins, even when it is empty. Otherwise a numeric code inside addition
// is mapped by SnippetTypeFromWebEnum. Unknown codes, strings, codes beyond 32 bits, negatives and
// a missing format all give "Snippet file".
TEST(Entity, SnippetTypeComesFromTheTopLevelStringOrTheAdditionCode) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"format":"Rust","addition":{"format":40}})", "Rust"},
      {R"({"format":"","addition":{"format":40}})", ""},
      {R"({"addition":{"format":40}})", "Markdown"},
      {R"({"format":40})", "Snippet file"},  // a code counts only inside addition
      {R"({"addition":{"format":7}})", "Common Lisp"},
      {R"({"addition":{"format":8}})", "Common Lisp"},
      {R"({"addition":{"format":86}})", "XML/HTML"},
      {R"({"addition":{"format":5}})", "Snippet file"},
      {R"({"addition":{"format":"40"}})", "Snippet file"},
      {R"({"addition":{"format":4294967336}})", "Snippet file"},  // 2^32 + 40
      {R"({"addition":{"format":-1e300}})", "Snippet file"},
      {R"({})", "Snippet file"},
  };
  for (const auto& [json, expected] : cases) {
    EXPECT_EQ(Parsed(json).snippet_type(), expected) << json;
  }
  EXPECT_EQ(Entity::SnippetTypeFromWebEnum(3), "C, C++, C#");
  EXPECT_EQ(Entity::SnippetTypeFromWebEnum(0), "Snippet file");
}

// Duration rounds up and is clamped into uint64. For example, 2.1 gives 3, 0.0001 gives 1 and
// 4294967295.5 gives 4294967296. Negatives give 0, 1e300 gives the maximum, and non-numbers give
// 0.
TEST(Entity, DurationRoundsUpAndNeverGoesNegativeOrWraps) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const std::pair<const char*, uint64_t> cases[] = {
      {"2.1", 3},
      {"2", 2},
      {"2.0", 2},
      {"0.0001", 1},
      {"0", 0},
      {"-1", 0},
      {"-0.5", 0},
      {"-1e300", 0},
      {"4294967296", 4294967296u},  // beyond 32 bits
      {"4294967295.5", 4294967296u},
      {"18446744073709551615", kMax},
      {"1e300", kMax},
      {"\"3\"", 0},
      {"true", 0},
      {"null", 0},
  };
  for (const auto& [value, expected] : cases) {
    std::string json = std::string(R"({"addition":{"duration":)") + value + "}}";
    EXPECT_EQ(Parsed(json).duration(), expected) << value;
  }
  EXPECT_EQ(Parsed("{}").duration(), 0u);
}

// thumb_width 3000000000 and thumb_height -2 show that thumbnail sizes are signed 64-bit.
TEST(Entity, SizesAndTimesAreSixtyFourBit) {
  Entity e = Parsed(R"({"created_at":1700000000999.9,
                        "addition":{"size":5000000000,"thumb_width":3000000000,
                                    "thumb_height":-2}})");
  EXPECT_EQ(e.created_at(), 1700000000999);  // fraction dropped
  EXPECT_EQ(e.file_size(), 5000000000);
  EXPECT_EQ(e.thumb_width(), 3000000000);
  EXPECT_EQ(e.thumb_height(), -2);

  // 99999999999999999999 is beyond int64 and clamps to the maximum, just as 1e300 does.
  Entity huge = Parsed(R"({"created_at":1e300,"addition":{"size":99999999999999999999}})");
  EXPECT_EQ(huge.created_at(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(huge.file_size(), std::numeric_limits<int64_t>::max());
}

// Every mistyped member reads as empty or zero, and the parse still succeeds.
TEST(Entity, MistypedMembersReadAsEmpty) {
  Entity e = Parsed(R"({"_id":5,"name":["x"],"created_by":7,"created_at":"1","type":"3",
                        "comments":{"a":1},"addition":"not an object","ext":false})");
  EXPECT_EQ(e.entity_id(), "");
  EXPECT_EQ(e.name(), "");
  EXPECT_EQ(e.creator_uid(), "");
  EXPECT_EQ(e.created_at(), 0);
  EXPECT_EQ(static_cast<int>(e.entity_type()), 0);
  EXPECT_TRUE(e.comments().empty());
  EXPECT_EQ(e.title(), "");
  EXPECT_EQ(e.file_extension(), "");
  EXPECT_EQ(e.snippet_type(), "Snippet file");

  Entity empty = Parsed("{}");
  EXPECT_EQ(empty.entity_id(), "");
  EXPECT_EQ(empty.file_size(), 0);
  EXPECT_TRUE(empty.comments().empty());
}

// Parsing the same object twice leaves two comments, not four; an object without comments empties
// the list.
TEST(Entity, ParsingAgainReplacesTheCommentsInsteadOfAddingToThem) {
  Entity e;
  ASSERT_TRUE(e.InitWithJsonOrDie(kFullEntity));
  ASSERT_TRUE(e.InitWithJsonOrDie(kFullEntity));
  EXPECT_EQ(e.comments().size(), 2u);
  ASSERT_TRUE(e.InitWithJsonOrDie(R"({"_id":"e2"})"));
  EXPECT_TRUE(e.comments().empty());
}

// Elements that are not objects are skipped without any log output. An empty object still yields a
// Comment, with empty content.
TEST(Entity, CommentsThatAreNotObjectsAreDroppedWithoutFailingTheEntity) {
  std::string out = LoggedBy([] {
    Entity e = Parsed(R"({"comments":[1,"x",null,[],{"content":"kept"},{}]})");
    ASSERT_EQ(e.comments().size(), 2u);
    EXPECT_EQ(e.comments()[0]->content(), "kept");
    EXPECT_EQ(e.comments()[1]->content(), "");
  });
  EXPECT_EQ(out, "");
}

// Each case starts from a full entity. After the refused parse, the id, the comment list and the
// duration must be unchanged, and exactly one printed line must start with the error prefix. 1e400
// overflows a double, so it is refused instead of clamped the way 1e300 is.
TEST(Entity, BadTextFailsWithOneLogLineAndKeepsEverything) {
  const char* bad[] = {
      "",
      "not json",
      R"({"_id":"e9",)",
      "[1,2]",
      "\"text\"",
      "42",
      "null",
      R"({"addition":{"duration":1e400}})",  // number out of range
      "{\"name\":\"\xff\xfe\"}",             // invalid UTF-8
  };
  for (const char* json : bad) {
    Entity e = Parsed(kFullEntity);
    bool ok = true;
    std::string out = LoggedBy([&] { ok = e.InitWithJsonOrDie(json); });
    EXPECT_FALSE(ok) << json;
    EXPECT_EQ(LineCount(out), 1u) << json;
    EXPECT_EQ(out.rfind("Ombrel Error : Entity InitWithJson died with error ", 0), 0u) << out;
    EXPECT_EQ(e.entity_id(), "e1");
    EXPECT_EQ(e.comments().size(), 2u);
    EXPECT_EQ(e.duration(), 12u);
  }
}

// 100000 nested brackets inside comments and inside addition must parse. The nested array is not
// an object, so it yields no comment.
TEST(Entity, DeeplyNestedInputDoesNotCrash) {
  const size_t depth = 100000;
  std::string nested = std::string(depth, '[') + std::string(depth, ']');
  Entity e =
      Parsed(R"({"_id":"e1","comments":[)" + nested + R"(],"addition":{"x":)" + nested + "}}");
  EXPECT_EQ(e.entity_id(), "e1");
  EXPECT_TRUE(e.comments().empty());
}

// ToJson of each file model returns the fixed text NOT SUPPORTED YET, not JSON.
TEST(FileModels, AreNeverWrittenBack) {
  EXPECT_EQ(Parsed(kFullEntity).ToJson(), "NOT SUPPORTED YET");
  EXPECT_EQ(Comment("u", 1, "c").ToJson(), "NOT SUPPORTED YET");
  EXPECT_EQ(LocalComment("u", 1, "c", "e", "").ToJson(), "NOT SUPPORTED YET");
}

// The fraction of 5000000000.9 is dropped, and the clone keeps all three fields.
TEST(Comment, ReadsItsFieldsAndCopiesThemInAClone) {
  Comment c;
  ASSERT_TRUE(c.InitWithJsonOrDie(
      R"({"created_by":{"uid":"u1"},"created_at":5000000000.9,"content":"hello 团队"})"));
  EXPECT_EQ(c.creator_uid(), "u1");
  EXPECT_EQ(c.created_at(), 5000000000);
  EXPECT_EQ(c.content(), "hello 团队");
  auto copy = c.Clone();
  EXPECT_EQ(copy->creator_uid(), "u1");
  EXPECT_EQ(copy->created_at(), 5000000000);
  EXPECT_EQ(copy->content(), "hello 团队");

  // The author comes only from the object; a plain string there reads as no author.
  ASSERT_TRUE(c.InitWithJsonOrDie(R"({"created_by":"u2","created_at":-3,"content":7})"));
  // A number in content reads as an empty string, while -3 is kept as a time.
  EXPECT_EQ(c.creator_uid(), "");
  EXPECT_EQ(c.created_at(), -3);
  EXPECT_EQ(c.content(), "");
}

// Each case starts from a constructed comment, which must stay as it was after the single logged
// line.
TEST(Comment, BadTextFailsWithOneLogLineAndKeepsEverything) {
  for (const char* json : {"", "{", "[]", "\"c\"", "3"}) {
    Comment c("u1", 7, "keep");
    bool ok = true;
    std::string out = LoggedBy([&] { ok = c.InitWithJsonOrDie(json); });
    EXPECT_FALSE(ok) << json;
    EXPECT_EQ(LineCount(out), 1u) << json;
    EXPECT_EQ(out.rfind("Ombrel Error : Comment InitWithJson died with error ", 0), 0u) << out;
    EXPECT_EQ(c.creator_uid(), "u1");
    EXPECT_EQ(c.created_at(), 7);
    EXPECT_EQ(c.content(), "keep");
  }
}

// With an empty id, the constructor builds local_ followed by the entity id and the creation time,
// so e1 and 1700000000 give local_e11700000000. A given id is kept as it is. 9000000000, which is
// beyond 32 bits, is written in full.
TEST(LocalComment, MakesItsQueueIdOnlyWhenNoneIsGiven) {
  LocalComment fresh("u1", 1700000000, "hi", "e1", "");
  EXPECT_EQ(fresh.comment_id(), "local_e11700000000");
  EXPECT_EQ(fresh.entity_id(), "e1");
  EXPECT_EQ(fresh.creator_uid(), "u1");
  EXPECT_EQ(fresh.created_at(), 1700000000);
  EXPECT_EQ(fresh.content(), "hi");

  LocalComment stored("u1", 1700000000, "hi", "e1", "local_e1999");
  EXPECT_EQ(stored.comment_id(), "local_e1999");

  LocalComment late("u1", 9000000000, "hi", "e1", "");
  EXPECT_EQ(late.comment_id(), "local_e19000000000");
}

// Parsing goes through Comment's parser, so the entity id and queue id set at construction survive
// it.
TEST(LocalComment, ReadsThroughTheCommentParserAndKeepsItsQueueFields) {
  LocalComment c("u1", 1, "old", "e1", "q1");
  ASSERT_TRUE(c.InitWithJsonOrDie(R"({"created_by":{"uid":"u2"},"created_at":2,"content":"new"})"));
  EXPECT_EQ(c.creator_uid(), "u2");
  EXPECT_EQ(c.created_at(), 2);
  EXPECT_EQ(c.content(), "new");
  EXPECT_EQ(c.entity_id(), "e1");
  EXPECT_EQ(c.comment_id(), "q1");
}

}  // namespace
