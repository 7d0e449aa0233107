// The feedback endpoints against the fake service over real HTTPS: the JSON report to the
// team, the multipart report with an image to the file-box host, and their answers.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/model/feedback.h"
#include "core/net/web_api.h"
#include "core/session/director.h"
#include "core/util/constants.h"
#include "tests/support/endpoint_test.h"

namespace {

using nlohmann::json;
using ombrel::Feedback;
using ombrel::WebApi;
using ombreltest::ResultOnly;
using ombreltest::WebApiPeer;

// The JSON report goes to this team host. The report with an image goes to kFileBoxHost instead.
const std::string kTeamHost = "acme." + ombrel::kServiceDomain;
// The form must use this exact boundary. FormBody and the expected content types are built on it.
const std::string kBoundary = "----WebKitFormBoundaryQH5P0ytGqOFkQEh6";

struct Outcome {
  bool ok = false;
  std::string error;
  bool on_worker_thread = false;
};
using Done = std::function<void(Outcome)>;
using Call = std::function<void(Done)>;

// A report whose client fields are all set, so that a body that carried them would show it.
Feedback Report(const std::string& title, const std::string& description, const std::string& path) {
  Feedback feedback;
  feedback.set_title(title);
  feedback.set_description(description);
  feedback.set_path(path);
  feedback.set_client_version("9.9");
  feedback.set_web_api_version("7");
  return feedback;
}

// Copies every char as a byte, embedded NULs included, so the image reaches PostFeedback whole.
std::vector<unsigned char> Bytes(const std::string& text) {
  return std::vector<unsigned char>(text.begin(), text.end());
}

Call PostJson(Feedback feedback) {
  return [=](Done done) { WebApi::Api()->PostFeedback(feedback, ResultOnly(done)); };
}

// Passing bytes chooses the PostFeedback overload that sends the multipart form, even when the
// image is empty.
Call PostWithImage(Feedback feedback, std::string image) {
  return [=](Done done) { WebApi::Api()->PostFeedback(feedback, Bytes(image), ResultOnly(done)); };
}

// The multipart body exactly as the service expects it.
std::string FormBody(const std::string& title, const std::string& desc, const std::string& path,
                     const std::string& image) {
  // Each part is the boundary line, its header, a blank line, then the value and CRLF. The text
  // fields come in the order title, desc, path, with the description sent under the name desc.
  std::string body;
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"title", title}, {"desc", desc}, {"path", path}}) {
    body += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
            value + "\r\n";
  }
  // The image bytes go in raw after a fixed filename and PNG type. The final boundary carries the
  // closing "--".
  body += "--" + kBoundary +
          "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"file_name\"\r\n"
          "Content-Type: image/png\r\n\r\n" +
          image + "\r\n--" + kBoundary + "--\r\n";
  return body;
}

// The value of a header sent once; "<absent>" or "<repeated>" otherwise.
std::string Header(const json& entry, const std::string& name) {
  // Names are compared in lower case, so the name argument must be given in lower case. For
  // example, a logged "Content-Type" matches "content-type".
  std::string value = "<absent>";
  int seen = 0;
  for (const auto& h : entry["headers"]) {
    std::string n = h[0];
    for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (n == name) {
      value = h[1];
      ++seen;
    }
  }
  // A header sent twice gives "<repeated>", so a doubled Content-Length fails the check instead of
  // passing on one of its values.
  return seen > 1 ? "<repeated>" : value;
}

using FeedbackEndpointsTest = ombreltest::EndpointTest<Outcome>;

TEST_F(FeedbackEndpointsTest, ReportsGoOutAsTheServiceExpectsThem) {
  // The length 10 is given because the bytes hold a NUL at index 8. Built from the pointer alone,
  // the string would stop at 8 bytes.
  const std::string png("\x89PNG\r\n\x1a\n\0\xff", 10);
  struct Case {
    const char* what;
    Call call;
    std::string host;
    std::string target;
    std::string content_type;
    std::string body;
  };
  const Case cases[] = {
      {"json", PostJson(Report("Crash", "on start", "/tmp/shot.png")), kTeamHost, "/api/feedback",
       "application/json", R"({"desc":"on start","path":"/tmp/shot.png","title":"Crash"})"},
      {"json without a path", PostJson(Report("T", "", "")), kTeamHost, "/api/feedback",
       "application/json", R"({"desc":"","path":"","title":"T"})"},
      {"json with awkward text", PostJson(Report("a\"b\nc", "\xc3\xa9", "C:\\x")), kTeamHost,
       "/api/feedback", "application/json",
       "{\"desc\":\"\xc3\xa9\",\"path\":\"C:\\\\x\",\"title\":\"a\\\"b\\nc\"}"},
      // JSON has no boundary: the text goes out as it is.
      {"json holding the form boundary", PostJson(Report("--" + kBoundary, "d", "p")), kTeamHost,
       "/api/feedback", "application/json",
       R"({"desc":"d","path":"p","title":"--)" + kBoundary + R"("})"},
      {"form", PostWithImage(Report("Crash", "on start", "/tmp/shot.png"), png),
       ombrel::kFileBoxHost, "/feedback/upload", "multipart/form-data; boundary=" + kBoundary,
       FormBody("Crash", "on start", "/tmp/shot.png", png)},
      {"form without a path", PostWithImage(Report("T", "D", ""), png), ombrel::kFileBoxHost,
       "/feedback/upload", "multipart/form-data; boundary=" + kBoundary,
       FormBody("T", "D", "", png)},
      {"form without an image", PostWithImage(Report("T", "D", "p"), ""), ombrel::kFileBoxHost,
       "/feedback/upload", "multipart/form-data; boundary=" + kBoundary,
       FormBody("T", "D", "p", "")},
      {"form with line breaks", PostWithImage(Report("two\r\nlines", "a\n\nb", "p"), png),
       ombrel::kFileBoxHost, "/feedback/upload", "multipart/form-data; boundary=" + kBoundary,
       FormBody("two\r\nlines", "a\n\nb", "p", png)},
      // Pieces of the boundary are not the boundary.
      {"form holding part of the boundary",
       PostWithImage(Report("----WebKitFormBoundary", "-" + kBoundary.substr(0, 30), "p"),
                     kBoundary),
       ombrel::kFileBoxHost, "/feedback/upload", "multipart/form-data; boundary=" + kBoundary,
       FormBody("----WebKitFormBoundary", "-" + kBoundary.substr(0, 30), "p", kBoundary)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    peer_->ClearLog();
    // Scripts a plain success for this case's target, so any failure comes from how the request
    // was built.
    peer_->Script({{"method", "POST"}, {"path", c.target}, {"body", R"({"code":200})"}});
    Outcome o = Run(c.call);
    EXPECT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.error, "");
    json log = peer_->Log();
    // Exactly one request may reach the service for each report.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["method"], "POST");
    EXPECT_EQ(log[0]["host"], c.host);
    EXPECT_EQ(log[0]["target"], c.target);
    // The fake service's signature check must read "ok" on both hosts.
    EXPECT_EQ(log[0]["signature"], "ok");
    EXPECT_EQ(Header(log[0], "content-type"), c.content_type);
    // The length must equal the exact byte count of the expected body, the PNG's NUL included.
    EXPECT_EQ(Header(log[0], "content-length"), std::to_string(c.body.size()));
    EXPECT_EQ(WebApiPeer::LoggedBody(log[0]), c.body);
  }
}

TEST_F(FeedbackEndpointsTest, AnswersReachTheCallbackOnce) {
  struct Case {
    json rule;
    bool ok;
    std::string error;
  };
  // The HTTP status wins over a good body. A code given as text counts as no code. A dropped
  // connection may give any non-empty error.
  const Case cases[] = {
      {{{"body", R"({"code":200,"data":{}})"}}, true, ""},
      {{{"body", R"({"code":200})"}}, true, ""},
      {{{"body", R"({"code":1005})"}}, false, "PERMISSION_DENIED"},
      {{{"body", R"({"code":"200"})"}}, false, "UNKNOWN ERROR 0"},
      {{{"body", "<html>busy</html>"}}, false, "UNKNOWN ERROR 0"},
      {{{"status", 502}, {"body", R"({"code":200})"}}, false, "HTTP status 502"},
      {{{"drop", "before_response"}}, false, "<any>"},
  };
  // Both endpoints get every answer, so the JSON and form paths must interpret the answer the same
  // way.
  const std::pair<std::string, Call> endpoints[] = {
      {"/api/feedback", PostJson(Report("t", "d", "p"))},
      {"/feedback/upload", PostWithImage(Report("t", "d", "p"), "img")},
  };
  for (const auto& [path, call] : endpoints) {
    for (const Case& c : cases) {
      SCOPED_TRACE(path + " " + c.rule.dump());
      ScriptNext("POST", path, c.rule);
      Outcome o = Run(call);
      EXPECT_EQ(o.ok, c.ok);
      if (c.error == "<any>")
        EXPECT_NE(o.error, "");
      else
        EXPECT_EQ(o.error, c.error);
    }
  }
}

// The boundary is fixed: a field or an image holding it would end its part early and could
// forge the fields after it, so such a report never goes out.
TEST_F(FeedbackEndpointsTest, FormThatHoldsTheBoundaryIsRefused) {
  // Sent as is, this would close the title part early and start a new part named path. The check
  // must therefore catch the boundary inside any field.
  const std::string forged =
      "x\r\n--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\n/etc";
  const std::pair<Call, std::string> cases[] = {
      {PostWithImage(Report(forged, "d", "p"), "img"), "title contains the form boundary"},
      {PostWithImage(Report("t", forged, "p"), "img"), "description contains the form boundary"},
      {PostWithImage(Report("t", "d", forged), "img"), "path contains the form boundary"},
      {PostWithImage(Report("t", "d", "p"), "\x89PNG" + forged),
       "image contains the form boundary"},
      // At the very start of a value, right after the part's blank line.
      {PostWithImage(Report("t", "d", "p"), "--" + kBoundary + "--"),
       "image contains the form boundary"},
      {PostWithImage(Report("--" + kBoundary, "d", "p"), ""), "title contains the form boundary"},
  };
  // RunRefused checks each refusal's reason text, which names the field that held the boundary.
  for (const auto& [call, error] : cases) {
    SCOPED_TRACE(error);
    RunRefused(call, error);
  }
}

TEST_F(FeedbackEndpointsTest, WithoutASessionNothingGoesOut) {
  // Clearing the default director removes the signed-in session before any call is made.
  ombrel::Director::ResetDefaultDirector(nullptr);
  peer_->ClearLog();
  for (const Call& call :
       {PostJson(Report("t", "d", "p")), PostWithImage(Report("t", "d", "p"), "i")}) {
    Outcome o = Run(call);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, "no signed-in session");
  }
  // The empty log shows that both refusals happened before any request was sent.
  EXPECT_TRUE(peer_->Log().empty());
}

}  // namespace
