#pragma once

#include <gtest/gtest.h>

#include "tests/support/webapi_peer.h"

namespace ombreltest {

// Base of test suites that share one fake Web API service among their tests.
class PeerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = new WebApiPeer; }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }

  inline static WebApiPeer* peer_ = nullptr;
};

}  // namespace ombreltest
