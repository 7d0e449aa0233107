/*
 * Tests the shared HttpUtils and the URL helpers. The fixture installs a WebApiSetting before each
 * test and clears it after, because the signed base request is built from that setting. The tests
 * cover the names given to state codes, the header set and signature of a base request, the null
 * results when identity or session is missing, percent-encoding, and subdomain checks.
 */
#include "core/net/http_utils.h"

#include <gtest/gtest.h>

#include "core/net/url_utils.h"
#include "core/net/web_api_setting.h"
#include "core/session/director.h"
#include "core/util/constants.h"

namespace {

using ombrel::HttpRequest;
using ombrel::HttpUtils;

class HttpUtilsTest : public testing::Test {
 protected:
  void SetUp() override {
    ombrel::WebApiSetting::ResetInstance(new ombrel::WebApiSetting("3", "dev", "store"));
  }
  // Resetting to null after each test keeps one test's setting from reaching the next.
  void TearDown() override { ombrel::WebApiSetting::ResetInstance(nullptr); }

  // Two requests built in the same second (retrying across a second boundary).
  std::pair<std::unique_ptr<HttpRequest>, std::unique_ptr<HttpRequest>> SameSecond(
      HttpRequest::Type a, HttpRequest::Type b) {
    ombrel::Token token("u", "t", "x", "s");
    // Builds pairs until both carry the same timestamp header, so any difference in signature can
    // only come from the request type; a pair that straddles a second boundary is thrown away and
    // built again.
    for (;;) {
      auto first = utils_->GenBaseRequest(token, a);
      auto second = utils_->GenBaseRequest(token, b);
      if (first->request_header()["timestamp"] == second->request_header()["timestamp"]) {
        return {std::move(first), std::move(second)};
      }
    }
  }

  HttpUtils* utils_ = HttpUtils::SharedUtils();
};

TEST_F(HttpUtilsTest, ErrorNames) {
  // Known codes map to fixed names; 0, negative and unlisted codes such as 500 fall back to
  // "UNKNOWN ERROR " followed by the decimal code.
  const std::pair<int64_t, const char*> cases[] = {
      {200, "OK"},
      {401, "INVALID_INPUT"},
      {404, "NOT_FOUND"},
      {1000, "USER_NOT_EXISTS"},
      {1001, "USERNAME_PWD_ERROR"},
      {1002, "INVALID_DISPLAY_NAME"},
      {1003, "UPDATE_USER_ERROR"},
      {1004, "SIGNATURE_ERROR"},
      {1005, "PERMISSION_DENIED"},
      {2000, "SECURITY_GET_ERROR"},
      {0, "UNKNOWN ERROR 0"},
      {-1, "UNKNOWN ERROR -1"},
      {500, "UNKNOWN ERROR 500"},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(utils_->ErrorMessageFromStateCode(code), name);
}

TEST_F(HttpUtilsTest, BaseRequestCarriesTheSignedHeaderSet) {
  auto request = utils_->GenBaseRequest(ombrel::Token("u", "tok", "x", "s"), HttpRequest::kTypeGet);
  ASSERT_NE(request, nullptr);
  // The type passed to GenBaseRequest only goes into the signature: request_type stays unset and
  // the URL stays empty for the caller to fill.
  EXPECT_EQ(request->request_type(), HttpRequest::kTypeUnset);
  EXPECT_STREQ(request->url(), "");
  auto headers = request->request_header();
  std::vector<std::string> names;
  for (const auto& [name, value] : headers) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Content-type", "access-token", "app-key",
                                             "client-version", "device-id", "signature",
                                             "store-from", "timestamp", "version"}));
  EXPECT_EQ(headers["access-token"], "tok");
  EXPECT_EQ(headers["app-key"], ombrel::kAppKey);
  EXPECT_EQ(headers["version"], "1");
  // The signature changes with the timestamp, so only its length of eight characters is fixed.
  EXPECT_EQ(headers["signature"].size(), 8u);
  EXPECT_EQ(headers["Content-type"], "application/json");
}

TEST_F(HttpUtilsTest, SignatureDependsOnMethodNameOnly) {
  auto [get1, get2] = SameSecond(HttpRequest::kTypeGet, HttpRequest::kTypeGet);
  EXPECT_EQ(get1->request_header()["signature"], get2->request_header()["signature"]);

  // Multipart pairs with POST and download with unset; the test expects each pair to sign the same
  // method name, while GET and PUT must differ.
  auto [post, multipart] = SameSecond(HttpRequest::kTypePost, HttpRequest::kTypeMultipart);
  EXPECT_EQ(post->request_header()["signature"], multipart->request_header()["signature"]);

  auto [download, unset] = SameSecond(HttpRequest::kTypeDownload, HttpRequest::kTypeUnset);
  EXPECT_EQ(download->request_header()["signature"], unset->request_header()["signature"]);

  auto [get, put] = SameSecond(HttpRequest::kTypeGet, HttpRequest::kTypePut);
  EXPECT_NE(get->request_header()["signature"], put->request_header()["signature"]);
}

TEST_F(HttpUtilsTest, NothingIsBuiltWithoutIdentityOrSession) {
  // With no default director there is no current team, so neither a request nor a base URL is
  // produced.
  ombrel::Director::ResetDefaultDirector(nullptr);
  EXPECT_EQ(utils_->GenBaseRequestForCurrentTeam(HttpRequest::kTypeGet), nullptr);
  EXPECT_EQ(utils_->BaseUrlForCurrentTeam(), "");
  ombrel::WebApiSetting::ResetInstance(nullptr);
  EXPECT_EQ(utils_->GenBaseRequest(ombrel::Token(), HttpRequest::kTypeGet), nullptr);
}

TEST(UrlUtils, EncodesEverythingButUnreservedCharacters) {
  // Letters, digits and "-._~" pass through unchanged; every other byte, including each byte of a
  // multi-byte UTF-8 character, becomes '%' followed by two upper-case hex digits.
  EXPECT_EQ(ombrel::UrlEncode("abcXYZ019-._~"), "abcXYZ019-._~");
  EXPECT_EQ(ombrel::UrlEncode("a b&c=d/e?f#g%"), "a%20b%26c%3Dd%2Fe%3Ff%23g%25");
  EXPECT_EQ(ombrel::UrlEncode("团"), "%E5%9B%A2");
  // The length argument keeps the leading NUL, where a C-string constructor would stop.
  EXPECT_EQ(ombrel::UrlEncode(std::string("\0\n", 2)), "%00%0A");
}

TEST(UrlUtils, SubdomainIsOneDnsLabel) {
  for (const char* good : {"acme", "a", "team-7", "ACME", "x1y2"}) {
    EXPECT_TRUE(ombrel::IsValidSubdomain(good)) << good;
  }
  // Anything that could add a path, port, user, dot or escape is refused. So are edge hyphens,
  // empty text, an embedded NUL, and 64 characters, which is one over the 63-byte limit of a DNS
  // label.
  for (const std::string& bad : std::vector<std::string>{
           "", "evil.example/x?", "a.b", "-acme", "acme-", "ac me", "acme:443", "a@b", "acme/",
           "%2e", std::string(64, 'a'), std::string("ac\0me", 5)}) {
    EXPECT_FALSE(ombrel::IsValidSubdomain(bad)) << bad;
  }
}

}  // namespace
