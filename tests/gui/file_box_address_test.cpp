// An entity's path comes from whoever sent the message: the addresses built from it must stay
// on their folder of the file-box host. A path that climbs out of the thumbnail folder or cuts
// the address with "?" or "#" once made the program fetch, cache and show the raw uploaded file
// in place of its thumbnail.

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/model/entity.h"
#include "core/net/http_client.h"
#include "core/util/constants.h"
#include "gui/main/message_view.h"
#include "gui/shell/gui_utils.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/webapi_peer.h"

namespace {

namespace fs = std::filesystem;

TEST(FileBoxAddressTest, EveryThumbnailRequestStaysOnTheThumbnailFolder) {
  ombreltest::WebApiPeer peer;
  ombreltest::TempDir temp;
  ombreltest::ScopedEnv cache("XDG_CACHE_HOME", temp.path().string());
  // The raw upload, a picture itself, where a path that leaves the folder would land.
  const std::string raw(
      "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00\x00\x00"
      "\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02"
      "D\x01\x00;",
      43);
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(raw.data()), raw.size());
  peer.Script(
      {{"method", "GET"}, {"path", "/entities/E-raw-1"}, {"body_base64", encoded}, {"times", 0}});
  g_free(encoded);

  const struct {
    std::string path, extension;
    bool fetched;
  } cases[] = {
      {"/../entities/E-raw-1?", "png", false},
      {"../entities/E-raw-1", "png", false},
      {"entities/../../entities/E-raw-1", "png", false},
      {"entities/./E-1", "png", false},
      {"entities/E-raw-1#", "png", false},
      {"entities/E-1", "png?x=", false},
      {"entities/E-1\r\nHost: elsewhere", "png", false},
      {"entities\\..\\E-raw-1", "png", false},
      {"/entities/E-1", "png", true},
      {"entities/E 1", "jpg", true},
      {"entities/%2e%2e/E-raw-1", "png", true},
      {"entities//E-2", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " ." + c.extension);
    peer.ClearLog();
    ombrel::Entity entity;
    entity.set_path(c.path);
    entity.set_file_extension(c.extension);
    const std::string url = ombrelwnd::EntityThumbnailUrl(entity, 80, 80);
    EXPECT_EQ(url.empty(), !c.fetched) << url;
    // The message view's thumbnail: fetched into the picture cache.
    ombrelwnd::DownloadImage(url, c.path, nullptr);
    ASSERT_TRUE(ombrel::HttpClient::WaitUntilIdle(std::chrono::seconds(30)));
    const nlohmann::json log = peer.Log();
    EXPECT_EQ(log.size(), c.fetched ? 1u : 0u);
    for (const auto& request : log) {
      EXPECT_EQ(request["host"], ombrel::kFileBoxHost);
      EXPECT_EQ(request["path"].get<std::string>().rfind("/thumb/entities/", 0), 0u)
          << request["path"];
      EXPECT_EQ(request["query"], "") << request["path"];
    }
  }
  // Nothing of the raw upload reached the cache.
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(temp.path(), error)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(bytes, raw) << entry.path();
  }
}

}  // namespace
