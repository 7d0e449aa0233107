// The credential store on a real Secret Service: the test program's own gnome-keyring on its
// own session bus.

#include "gui/platform/credentials.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <string>
#include <thread>
#include <vector>

#include "gui_test_support.h"

namespace {

class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(guitest::SecretServiceReady()); }

  // Each test works on targets of its own, so the tests do not see each other's items.
  std::string Target(const std::string& team) const {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return "ombrel/" + std::string(info->name()) + "-" + team;
  }

  static BOOL Write(const std::string& target, const std::string& user, const std::string& blob) {
    CREDENTIALW credential;
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target;
    credential.UserName = user;
    credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
    credential.CredentialBlob = const_cast<BYTE*>(reinterpret_cast<const BYTE*>(blob.data()));
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    return CredWriteW(&credential, 0);
  }

  struct Read {
    bool found = false;
    std::string user;
    std::string blob;
    DWORD type = 0;
    DWORD persist = 0;
    std::string target;
  };

  static Read ReadBack(const std::string& target) {
    Read result;
    CREDENTIALW* credential = reinterpret_cast<CREDENTIALW*>(0x1);  // must be overwritten
    result.found = CredReadW(target, CRED_TYPE_GENERIC, 0, &credential) != FALSE;
    if (!result.found) {
      EXPECT_EQ(credential, nullptr);
      return result;
    }
    result.user = credential->UserName;
    result.blob.assign(reinterpret_cast<const char*>(credential->CredentialBlob),
                       credential->CredentialBlobSize);
    result.type = credential->Type;
    result.persist = credential->Persist;
    result.target = credential->TargetName;
    CredFree(credential);
    return result;
  }

  // How many items the keyring holds for the target, whoever stored them.
  static int ItemsFor(const std::string& target) {
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("target"), const_cast<char*>(target.c_str()));
    GList* items = secret_service_search_sync(nullptr, nullptr, attributes, SECRET_SEARCH_ALL,
                                              nullptr, nullptr);
    g_hash_table_unref(attributes);
    const int count = static_cast<int>(g_list_length(items));
    g_list_free_full(items, g_object_unref);
    return count;
  }
};

// The saved-password form: UTF-8 bytes and one NUL, read back byte for byte with its details.
TEST_F(CredentialsTest, StoresAndReadsBackTheWholeRecord) {
  const std::string password = std::string("pässwörd 密码") + '\0';
  ASSERT_TRUE(Write(Target("t1"), "zhang.san", password));
  const Read read = ReadBack(Target("t1"));
  ASSERT_TRUE(read.found);
  EXPECT_EQ(read.blob, password);
  EXPECT_EQ(read.user, "zhang.san");
  EXPECT_EQ(read.type, CRED_TYPE_GENERIC);
  EXPECT_EQ(read.persist, CRED_PERSIST_LOCAL_MACHINE);
  EXPECT_EQ(read.target, Target("t1"));
}

// Any bytes, NULs inside included, up to the limit; an empty blob is a credential too.
TEST_F(CredentialsTest, BlobsRoundTripExactly) {
  std::string every_byte;
  for (int i = 0; i < 256; ++i) every_byte.push_back(static_cast<char>(i));
  const std::vector<std::string> blobs = {std::string("a\0b\0\0c", 6), every_byte,
                                          std::string(CRED_MAX_CREDENTIAL_BLOB_SIZE, 'x'),
                                          std::string()};
  for (size_t i = 0; i < blobs.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string target = Target(std::to_string(i));
    ASSERT_TRUE(Write(target, "user", blobs[i]));
    const Read read = ReadBack(target);
    ASSERT_TRUE(read.found);
    EXPECT_EQ(read.blob, blobs[i]);
  }
}

// One credential per team: a new write replaces the old one, also for another user name, and
// other teams keep theirs.
TEST_F(CredentialsTest, OneCredentialPerTarget) {
  ASSERT_TRUE(Write(Target("a"), "first", "one"));
  ASSERT_TRUE(Write(Target("b"), "other", "team b"));
  ASSERT_TRUE(Write(Target("a"), "first", "two"));
  EXPECT_EQ(ReadBack(Target("a")).blob, "two");
  EXPECT_EQ(ItemsFor(Target("a")), 1);

  ASSERT_TRUE(Write(Target("a"), "second", "three"));
  const Read read = ReadBack(Target("a"));
  EXPECT_EQ(read.user, "second");
  EXPECT_EQ(read.blob, "three");
  EXPECT_EQ(ItemsFor(Target("a")), 1);

  EXPECT_EQ(ReadBack(Target("b")).blob, "team b");
}

TEST_F(CredentialsTest, MissingCredentialIsNotFound) {
  EXPECT_FALSE(ReadBack(Target("never-written")).found);
  // A target that only shares a prefix with a stored one is another target.
  ASSERT_TRUE(Write(Target("prefix-long"), "u", "p"));
  EXPECT_FALSE(ReadBack(Target("prefix")).found);
  // Another type under the same target is another credential.
  CREDENTIALW* credential = nullptr;
  EXPECT_FALSE(CredReadW(Target("prefix-long"), 2, 0, &credential));
  EXPECT_EQ(credential, nullptr);
  EXPECT_FALSE(CredReadW(Target("prefix-long"), CRED_TYPE_GENERIC, 0, nullptr));
  CredFree(nullptr);
}

// Refused writes store nothing, and leave an earlier credential as it was.
TEST_F(CredentialsTest, RefusedWritesChangeNothing) {
  ASSERT_TRUE(Write(Target("kept"), "user", "kept"));
  BYTE byte = 'x';
  struct Case {
    const char* what;
    DWORD type;
    std::string target;
    BYTE* blob;
    DWORD size;
    DWORD flags;
  };
  const std::vector<Case> cases = {
      {"wrong type", 2, Target("kept"), &byte, 1, 0},
      {"empty target", CRED_TYPE_GENERIC, "", &byte, 1, 0},
      {"null blob with a size", CRED_TYPE_GENERIC, Target("kept"), nullptr, 4, 0},
      {"blob over the limit", CRED_TYPE_GENERIC, Target("kept"), &byte,
       CRED_MAX_CREDENTIAL_BLOB_SIZE + 1, 0},
      {"unknown flags", CRED_TYPE_GENERIC, Target("kept"), &byte, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CREDENTIALW credential;
    credential.Type = c.type;
    credential.TargetName = c.target;
    credential.UserName = "intruder";
    credential.CredentialBlob = c.blob;
    credential.CredentialBlobSize = c.size;
    EXPECT_FALSE(CredWriteW(&credential, c.flags));
  }
  EXPECT_FALSE(CredWriteW(nullptr, 0));
  const Read read = ReadBack(Target("kept"));
  EXPECT_EQ(read.user, "user");
  EXPECT_EQ(read.blob, "kept");
}

// The secret goes to the keyring only: nothing of it is printed on the way.
TEST_F(CredentialsTest, SecretIsNeverPrinted) {
  const std::string secret = "Tr0ub4dor&3-unique-marker";
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const BOOL written = Write(Target("quiet"), "user", secret + '\0');
  const Read read = ReadBack(Target("quiet"));
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(written);
  EXPECT_EQ(read.blob, secret + '\0');
  EXPECT_EQ(out.find(secret), std::string::npos);
  EXPECT_EQ(err.find(secret), std::string::npos);
}

// The core's worker threads may read and write too.
TEST_F(CredentialsTest, WorksFromOtherThreads) {
  std::vector<std::thread> threads;
  std::vector<int> ok(4, 0);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      const std::string target = Target(std::to_string(i));
      const std::string blob = "secret " + std::to_string(i);
      ok[i] = Write(target, "u" + std::to_string(i), blob) && ReadBack(target).blob == blob;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, std::vector<int>(4, 1));
}

}  // namespace
