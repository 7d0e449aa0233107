/*
 * Checks the two HTTP records on their own: a new HttpRequest has no type, an empty URL and no
 * headers; header names iterate in byte order, so upper case sorts before lower; adding to a
 * present field keeps the old value while setting replaces it; and HttpResponse takes its request
 * by unique_ptr and reports that request's download path.
 */
#include <gtest/gtest.h>

#include "core/net/http_request.h"
#include "core/net/http_response.h"

namespace {

using ombrel::HttpRequest;
using ombrel::HttpResponse;

TEST(HttpRequest, StartsUnsetAndKeepsHeadersInByteOrder) {
  HttpRequest request;
  EXPECT_EQ(request.request_type(), HttpRequest::kTypeUnset);
  EXPECT_STREQ(request.url(), "");
  EXPECT_TRUE(request.request_header().empty());

  request.AddValueToHttpHeaderField("app-key", "k");
  request.AddValueToHttpHeaderField("access-token", "t");
  request.AddValueToHttpHeaderField("Content-type", "a");
  request.AddValueToHttpHeaderField("Content-type", "b");  // an existing value stays
  std::vector<std::string> names;
  for (const auto& [name, value] : request.request_header()) names.push_back(name);
  // 'C' sorts before every lower-case letter, and "access-token" precedes "app-key" at their
  // second characters, 'c' before 'p'.
  EXPECT_EQ(names, (std::vector<std::string>{"Content-type", "access-token", "app-key"}));
  EXPECT_EQ(request.request_header()["Content-type"], "a");

  request.SetValueForHttpHeaderField("Content-type", "b");
  EXPECT_EQ(request.request_header()["Content-type"], "b");
}

TEST(HttpResponse, OwnsItsRequest) {
  auto request = std::make_unique<HttpRequest>();
  request->set_download_path("/tmp/x");
  HttpResponse response(std::move(request));
  EXPECT_FALSE(response.is_succeed());
  EXPECT_EQ(response.response_code(), 0);
  EXPECT_EQ(response.DownloadPath(), "/tmp/x");
  EXPECT_EQ(response.http_request()->download_path(), "/tmp/x");
}

}  // namespace
