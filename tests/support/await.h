#pragma once

#include <chrono>
#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

namespace ombreltest {

// Waits for a callback's result, with a bound: a callback that never comes fails the test
// instead of hanging it.
template <class T>
T Await(std::future<T>& future, std::chrono::seconds limit = std::chrono::seconds(60)) {
  if (future.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "the callback did not come within " << limit.count() << " s";
    throw std::runtime_error("callback timed out");
  }
  return future.get();
}

}  // namespace ombreltest
