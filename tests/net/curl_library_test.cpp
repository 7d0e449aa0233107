// libcurl opened on first use: the process's copy loads once and works, and a library that
// cannot be opened, or is not libcurl, is refused with a reason that names it.
#include <gtest/gtest.h>

#include <string>

#include "core/net/curl_library.h"

namespace ombrel {
namespace {

TEST(CurlLibraryTest, LoadsOnceAndWorks) {
  const CurlLibrary* lib = LoadCurlLibrary();
  ASSERT_NE(lib, nullptr) << CurlLibraryError();
  EXPECT_EQ(LoadCurlLibrary(), lib);
  EXPECT_EQ(CurlLibraryError(), "");
  CURL* handle = lib->easy_init();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(lib->easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L), CURLE_OK);
  lib->easy_cleanup(handle);
  EXPECT_STREQ(lib->easy_strerror(CURLE_OK), "No error");
}

TEST(CurlLibraryTest, RefusesWhatIsNotLibcurl) {
  struct Case {
    const char* soname;
    const char* reason;  // part of the text after the soname
  };
  const Case cases[] = {
      {"libombrel-no-such-curl.so.4", "cannot open shared object file"},
      // A real library without libcurl's functions.
      {"libsqlite3.so.0", "curl_global_init"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.soname);
    CurlLibrary lib{};
    std::string error;
    EXPECT_FALSE(OpenCurlLibrary(c.soname, &lib, &error));
    EXPECT_EQ(error.rfind(std::string(c.soname) + " could not be loaded: ", 0), 0u) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_EQ(lib.easy_init, nullptr);
  }
}

}  // namespace
}  // namespace ombrel
