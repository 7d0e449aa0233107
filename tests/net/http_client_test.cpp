// The transport on its own: status handling, verification, limits and redirects, against the
// fake service over real HTTPS.
#include "core/net/http_client.h"

#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/util/constants.h"
#include "tests/support/await.h"
#include "tests/support/peer_test.h"
#include "tests/support/perform.h"

namespace {

using nlohmann::json;
using ombrel::HttpClient;
using ombrel::HttpRequest;
using ombrel::HttpResponse;
using ombreltest::Await;
using ombreltest::Perform;

// The host the test requests are sent to by default.
const std::string kTeamHost = "acme." + ombrel::kServiceDomain;

// No session here; SetUp clears the peer's state and points the core at its main port.
class HttpClientTest : public ombreltest::PeerTest {
 protected:
  void SetUp() override {
    peer_->Reset();
    peer_->PointCoreAt(peer_->port());
  }

  // Headers are added as Content-type, access-token, signature, app-key;
  // EveryMethodSendsItsBodyAndHeadersInNameOrder expects app-key before signature, i.e. sorted by
  // name.
  static std::unique_ptr<HttpRequest> Request(HttpRequest::Type type, const std::string& path,
                                              const std::string& host = kTeamHost) {
    auto request = std::make_unique<HttpRequest>();
    request->set_request_type(type);
    request->set_url("https://" + host + path);
    request->AddValueToHttpHeaderField("Content-type", "application/json");
    request->AddValueToHttpHeaderField("access-token", "tok");
    request->AddValueToHttpHeaderField("signature", "sig");
    request->AddValueToHttpHeaderField("app-key", "key");
    return request;
  }

  static std::vector<std::string> HeaderNames(const json& entry) {
    std::vector<std::string> names;
    for (const auto& h : entry["headers"]) names.push_back(h[0]);
    return names;
  }
};

TEST_F(HttpClientTest, OnlyStatus200Succeeds) {
  peer_->Script({{"method", "GET"}, {"path", "/ok"}, {"body", "hello"}});
  auto ok = Perform(Request(HttpRequest::kTypeGet, "/ok"));
  EXPECT_TRUE(ok->is_succeed());
  EXPECT_EQ(ok->response_code(), 200);
  EXPECT_EQ(ok->response_data(), "hello");
  // raw_data holds the same bytes as response_data, without a terminator.
  EXPECT_EQ(ok->raw_data(), std::vector<char>({'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(ok->error_buffer(), "");

  // Other 2xx codes such as 201 and 204 fail as well: only 200 succeeds.
  for (int status : {201, 204, 401, 500}) {
    peer_->Script({{"method", "POST"}, {"path", "/p"}, {"status", status}, {"body", "x"}});
    auto request = Request(HttpRequest::kTypePost, "/p");
    request->set_request_data("{}");
    auto response = Perform(std::move(request));
    EXPECT_FALSE(response->is_succeed()) << status;
    EXPECT_EQ(response->response_code(), status);
    // On failure the body "x" is not passed on.
    EXPECT_EQ(response->response_data(), "");
  }
}

TEST_F(HttpClientTest, EveryMethodSendsItsBodyAndHeadersInNameOrder) {
  const std::tuple<HttpRequest::Type, const char*, const char*> cases[] = {
      {HttpRequest::kTypeGet, "GET", ""},
      {HttpRequest::kTypePost, "POST", R"({"a":1})"},
      {HttpRequest::kTypePut, "PUT", R"({"b":2})"},
      {HttpRequest::kTypeDelete, "DELETE", ""},
      {HttpRequest::kTypeMultipart, "POST", "raw\x01bytes"},
  };
  for (const auto& [type, method, body] : cases) {
    peer_->ClearLog();
    auto request = Request(type, "/m");
    if (type == HttpRequest::kTypeMultipart) {
      std::string raw(body);
      request->set_raw_data(std::vector<char>(raw.begin(), raw.end()));
    } else {
      request->set_request_data(body);
    }
    Perform(std::move(request));
    json log = peer_->Log();
    ASSERT_EQ(log.size(), 1u) << method;
    EXPECT_EQ(log[0]["method"], method);
    EXPECT_EQ(log[0]["body"], body) << method;
    std::vector<std::string> ours;
    // Other headers are ignored; only the relative order of these four is checked.
    for (const std::string& name : HeaderNames(log[0])) {
      if (name == "Content-type" || name == "access-token" || name == "app-key" ||
          name == "signature") {
        ours.push_back(name);
      }
    }
    EXPECT_EQ(ours,
              (std::vector<std::string>{"Content-type", "access-token", "app-key", "signature"}))
        << method;
  }
}

TEST_F(HttpClientTest, UnsetTypeIsRefusedWithoutATransfer) {
  auto request = Request(HttpRequest::kTypeUnset, "/never");
  auto response = Perform(std::move(request));
  EXPECT_FALSE(response->is_succeed());
  // Refused before any transfer: code -1 and nothing logged.
  EXPECT_EQ(response->response_code(), -1);
  EXPECT_TRUE(peer_->Log().empty());
}

TEST_F(HttpClientTest, CertificatesAreVerified) {
  // Ports serving a certificate from another CA, an expired one, and one for a different host.
  for (int port : {peer_->port_other_ca(), peer_->port_expired(), peer_->port_wrong_host()}) {
    peer_->PointCoreAt(port);
    auto response = Perform(Request(HttpRequest::kTypeGet, "/api/team/lite"));
    EXPECT_FALSE(response->is_succeed()) << port;
    EXPECT_EQ(response->response_code(), -1);
    EXPECT_NE(response->error_buffer(), "");
  }
  // Every handshake failed before an HTTP request could be logged.
  EXPECT_TRUE(peer_->Log().empty());
}

TEST_F(HttpClientTest, SlowServerRunsIntoTheTimeLimit) {
  // A one-second limit against an answer held until Release.
  peer_->PointCoreAt(peer_->port(), /*timeout_seconds=*/1);
  peer_->Script({{"method", "GET"}, {"path", "/slow"}, {"hold", "slow"}, {"body", "late"}});
  auto response = Perform(Request(HttpRequest::kTypeGet, "/slow"));
  // Released after the answer so the held response does not outlive the test.
  peer_->Release("slow");
  EXPECT_FALSE(response->is_succeed());
  EXPECT_EQ(response->response_code(), -1);
  // "imed out" matches both "Timed out" and "timed out".
  EXPECT_NE(response->error_buffer().find("imed out"), std::string::npos)
      << response->error_buffer();
}

TEST_F(HttpClientTest, OversizedAnswerFailsWithItsOwnError) {
  // A 17 MiB body; the client must fail with its own error and drop the data.
  peer_->Script({{"method", "GET"}, {"path", "/big"}, {"body_size", 17 * 1024 * 1024}});
  auto response = Perform(Request(HttpRequest::kTypeGet, "/big"));
  EXPECT_FALSE(response->is_succeed());
  EXPECT_EQ(response->error_buffer(), "response too large");
  EXPECT_EQ(response->response_data(), "");
}

TEST_F(HttpClientTest, RedirectsStayOnHttpsAndKeepTheTokenOnItsHost) {
  // Same host: followed with every header.
  peer_->Script({{"method", "GET"}, {"path", "/a"}, {"redirect", "https://" + kTeamHost + "/b"}});
  peer_->Script({{"method", "GET"}, {"path", "/b"}, {"body", "b"}});
  auto same = Perform(Request(HttpRequest::kTypeGet, "/a"));
  EXPECT_TRUE(same->is_succeed());
  EXPECT_EQ(same->response_data(), "b");
  json log = peer_->Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1]["target"], "/b");
  auto names = HeaderNames(log[1]);
  // After a same-host redirect the token is still sent.
  EXPECT_NE(std::find(names.begin(), names.end(), "access-token"), names.end());

  // Another host: followed, but the token and its signature stay behind.
  peer_->ClearLog();
  const std::string other = "other." + ombrel::kServiceDomain;
  peer_->Script({{"method", "GET"}, {"path", "/c"}, {"redirect", "https://" + other + "/d"}});
  peer_->Script({{"method", "GET"}, {"path", "/d"}, {"body", "d"}});
  auto away = Perform(Request(HttpRequest::kTypeGet, "/c"));
  EXPECT_TRUE(away->is_succeed());
  log = peer_->Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1]["host"], other);
  names = HeaderNames(log[1]);
  EXPECT_EQ(std::find(names.begin(), names.end(), "access-token"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "signature"), names.end());
  // app-key still goes to the other host; only the token and signature are dropped.
  EXPECT_NE(std::find(names.begin(), names.end(), "app-key"), names.end());

  // Plain http: refused.
  peer_->ClearLog();
  peer_->Script({{"method", "GET"}, {"path", "/e"}, {"redirect", "http://" + kTeamHost + "/f"}});
  auto plain = Perform(Request(HttpRequest::kTypeGet, "/e"));
  EXPECT_FALSE(plain->is_succeed());
  EXPECT_EQ(plain->error_buffer(), "redirect to a non-https address refused");
  // The plain-http target was never requested.
  EXPECT_EQ(peer_->Log().size(), 1u);
}

TEST_F(HttpClientTest, ManyRequestsAtOnceAllGetTheirAnswer) {
  peer_->Script(
      {{"method", "GET"}, {"path", "/many"}, {"body", "m"}, {"delay_ms", 100}, {"times", 0}});
  constexpr int kRequests = 32;
  std::vector<std::future<std::unique_ptr<HttpResponse>>> futures;
  for (int i = 0; i < kRequests; ++i) {
    auto promise = std::make_shared<std::promise<std::unique_ptr<HttpResponse>>>();
    futures.push_back(promise->get_future());
    HttpClient::SharedClient()->Send(Request(HttpRequest::kTypeGet, "/many"),
                                     [promise](std::unique_ptr<HttpResponse> response) {
                                       promise->set_value(std::move(response));
                                     });
  }
  for (auto& future : futures) EXPECT_TRUE(Await(future)->is_succeed());
  // Once every answer has come, the client must also reach idle.
  EXPECT_TRUE(HttpClient::WaitUntilIdle(std::chrono::seconds(30)));
}

}  // namespace
