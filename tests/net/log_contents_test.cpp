// What the transport and the Web API write to the log: URL queries, request bodies, answers and
// credentials only when the contents switch is on.
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/net/http_client.h"
#include "core/net/web_api.h"
#include "core/util/constants.h"
#include "core/util/log.h"
#include "core/util/md5.h"
#include "tests/support/await.h"
#include "tests/support/default_session.h"
#include "tests/support/files.h"
#include "tests/support/peer_test.h"
#include "tests/support/temp_dir.h"

namespace {

using nlohmann::json;
using ombrel::HttpClient;
using ombrel::HttpRequest;
using ombrel::HttpResponse;
using ombrel::WebApi;
using ombreltest::Await;

const std::string kTeamHost = "acme." + ombrel::kServiceDomain;

// Runs start, whose argument must be called once when the call has ended, and waits for it and
// for every request in flight.
void RunToEnd(const std::function<void(std::function<void()>)>& start) {
  auto promise = std::make_shared<std::promise<void>>();
  auto future = promise->get_future();
  start([promise] { promise->set_value(); });
  Await(future);
  EXPECT_TRUE(HttpClient::WaitUntilIdle(std::chrono::seconds(30)));
}

class LogContentsTest : public ombreltest::PeerTest {
 protected:
  void SetUp() override {
    session_ = OpenTeamSession();
    ombreltest::InstallDefaultSession(
        ombrel::Token("u1", session_.token, session_.im_token, session_.secret),
        cache_.path().string(), "dev");
  }
  void TearDown() override {
    ombrel::SetLogContents(false);
    EndSession();
  }

  // A marker of where a secret was put, unique to the run so no earlier line can match.
  static std::string Marker(const std::string& where, bool on) {
    return std::string("secret-") + where + (on ? "-on" : "-off");
  }

  // The marker of a place as it goes out: a password as its digest.
  static std::string Sent(const std::string& where, bool on) {
    return where == "password" ? ombrel::Md5::Hex(Marker(where, on)) : Marker(where, on);
  }

  ombreltest::TempDir cache_;
  ombreltest::WebApiPeer::Session session_;
};

TEST_F(LogContentsTest, SecretsReachTheLogOnlyWithTheSwitchOn) {
  struct Case {
    const char* what;
    // Sends one request holding the markers Marker(place, on) in its places.
    std::function<void(bool on)> run;
    // The places that a debugging run logs; every place stays out of a quiet one.
    std::vector<std::string> logged;
    std::vector<std::string> quiet;
  };
  const std::string file = cache_.File("upload.amr");
  const Case cases[] = {
      {"a plain request",
       [](bool on) {
         AnswerNext("POST", "/api/raw", "answer " + Marker("answer", on));
         auto request = std::make_unique<HttpRequest>();
         request->set_request_type(HttpRequest::kTypePost);
         request->set_url("https://" + kTeamHost + "/api/raw?q=" + Marker("query", on) + "#" +
                          Marker("fragment", on));
         request->AddValueToHttpHeaderField("access-token", Marker("header", on));
         request->set_request_data(json{{"text", Marker("body", on)}}.dump());
         RunToEnd([&](std::function<void()> done) {
           HttpClient::SharedClient()->Send(std::move(request),
                                            [done](std::unique_ptr<HttpResponse>) { done(); });
         });
       },
       {"query", "fragment", "body", "answer"},
       {"header"}},
      {"a message",
       [](bool on) {
         AnswerNext("POST", "/api/messages", Ok({{"message", Marker("answer", on)}}));
         RunToEnd([&](std::function<void()> done) {
           WebApi::Api()->PostTextMessage(Marker("body", on), ombrel::Message::kChannelTypeIM,
                                          "im1", [done](bool, const std::string&) { done(); });
         });
       },
       {"body", "answer"},
       {}},
      {"a star",
       [](bool on) {
         AnswerNext("POST", "/api/favorite", Ok());
         RunToEnd([&](std::function<void()> done) {
           WebApi::Api()->PostToStarItem(ombrel::Star::kTypeMessage, Marker("body", on),
                                         [done](bool, const std::string&) { done(); });
         });
       },
       {"body"},
       {}},
      {"a sign-in",
       [](bool on) {
         AnswerNext("POST", "/api/user/signin",
                    Ok({{"token", Marker("token", on)}, {"secret", Marker("secret", on)}}));
         RunToEnd([&](std::function<void()> done) {
           WebApi::Api()->PostLoginRequest("ann", Marker("password", on), "t1", "acme",
                                           [done](bool, int64_t, std::unique_ptr<ombrel::Token>,
                                                  std::unique_ptr<ombrel::User>) { done(); });
         });
       },
       {"password", "token", "secret"},
       {}},
      {"an upload",
       [file](bool on) {
         ombreltest::WriteFile(file, "#!AMR " + Marker("file", on));
         AnswerNext("POST", "/upload/auto", Ok({{"_id", "e1"}, {"name", Marker("answer", on)}}));
         RunToEnd([&](std::function<void()> done) {
           WebApi::Api()->PostUploadFile(
               file, Marker("name", on), "c1", true, true,
               [done](bool, const std::string&, std::unique_ptr<ombrel::Entity>) { done(); });
         });
       },
       {"answer"},
       // The multipart body is not logged even then: it is mostly the file's bytes.
       {"file", "name"}},
      {"a download",
       [file](bool on) {
         AnswerNext("GET", "/entities/e1", "bytes " + Marker("file", on));
         RunToEnd([&](std::function<void()> done) {
           HttpClient::SharedClient()->Download(
               ombrel::kEntitiesUrl + "/e1?sig=" + Marker("query", on), file + ".dl",
               [done](std::unique_ptr<HttpResponse>) { done(); });
         });
       },
       {"query"},
       {"file"}},
  };
  for (const Case& c : cases) {
    for (bool on : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (on ? ", switch on" : ", switch off"));
      ombrel::SetLogContents(on);
      testing::internal::CaptureStdout();
      c.run(on);
      const std::string out = testing::internal::GetCapturedStdout();
      EXPECT_NE(out, "") << "the request was not logged at all";
      for (const std::string& place : c.logged) {
        EXPECT_EQ(out.find(Sent(place, on)) != std::string::npos, on) << place << "\n" << out;
      }
      for (const std::string& place : c.quiet) {
        EXPECT_EQ(out.find(Sent(place, on)), std::string::npos) << place << "\n" << out;
      }
      if (!on) {
        EXPECT_EQ(out.find("secret-"), std::string::npos) << out;
        // The session's own credentials, in the headers of every signed request.
        EXPECT_EQ(out.find(session_.token), std::string::npos) << out;
        EXPECT_EQ(out.find(session_.secret), std::string::npos) << out;
      }
    }
  }
}

}  // namespace
