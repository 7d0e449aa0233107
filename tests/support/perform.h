#pragma once

#include <future>
#include <memory>

#include "core/net/http_client.h"
#include "tests/support/await.h"

namespace ombreltest {

// Sends the request through the shared client and waits (bounded) for its answer.
inline std::unique_ptr<ombrel::HttpResponse> Perform(std::unique_ptr<ombrel::HttpRequest> request) {
  auto promise = std::make_shared<std::promise<std::unique_ptr<ombrel::HttpResponse>>>();
  auto future = promise->get_future();
  ombrel::HttpClient::SharedClient()->Send(
      std::move(request), [promise](std::unique_ptr<ombrel::HttpResponse> response) {
        promise->set_value(std::move(response));
      });
  return Await(future);
}

}  // namespace ombreltest
