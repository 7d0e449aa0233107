/*
 * Tests the shared FileUtils object against a real temporary folder: reading whole files, telling
 * files, folders and links apart, creating and removing folder trees, deleting single files,
 * computing the XDG-based data folders and making program folders owner-only. The fixture builds
 * each test's tree with std::filesystem helpers addressed from Root(), which keeps the core's
 * trailing "/" convention, then calls FileUtils and checks what the disk holds afterwards. Many
 * removal cases plant an "outside/" folder reachable only through symlinks and confirm its file
 * survives. The last tests pin the order of FileUtils' virtual operations and check that
 * concurrent first calls to SharedFileUtils give one instance.
 */
#include "core/util/file_utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unprivileged.h"

namespace {

namespace fs = std::filesystem;
using ombrel::FileUtils;

using ombreltest::ScopedEnv;

// Each test gets a fresh TempDir; every helper takes a path relative to it, so nothing a test
// writes lands outside that folder.
class FileUtilsTest : public ::testing::Test {
 protected:
  // The temp folder as the core writes folder paths: with the final "/".
  std::string Root() const { return dir_.path().string() + "/"; }
  // Joins onto Root(), so PathOf("a/b") gives "<temp>/a/b" and PathOf("") gives the folder with
  // its final slash.
  std::string PathOf(const std::string& relative) const { return Root() + relative; }

  void Write(const std::string& relative, const std::string& content) {
    const fs::path path = PathOf(relative);
    // Parents are made first, so one call can write "tree/sub/deeper/b.txt"; the temporary
    // ofstream is closed at the end of the next statement, so the bytes are on disk before
    // anything reads them.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  std::string Read(const std::string& relative) const {
    std::ifstream in(PathOf(relative), std::ios::binary);
    // A missing file gives an empty string, because the failed stream yields no characters.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  bool Exists(const std::string& relative) const {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as existing here; the
    // error_code overload keeps a missing path from throwing.
    return fs::exists(fs::symlink_status(PathOf(relative), ec));
  }
  void Link(const std::string& target, const std::string& relative) {
    fs::create_symlink(target, PathOf(relative));
  }
  // The ASSERT only returns from this helper; the named pipe is made with no writer attached.
  void Fifo(const std::string& relative) { ASSERT_EQ(mkfifo(PathOf(relative).c_str(), 0600), 0); }
  // Folder "outside/" with one file, out of reach of the removals under test.
  void MakeOutside() { Write("outside/precious.txt", "keep me"); }
  void ExpectOutsideIntact() { EXPECT_EQ(Read("outside/precious.txt"), "keep me"); }

  ombreltest::TempDir dir_;
  // The instance is not owned by the fixture and is never deleted here.
  FileUtils* files_ = FileUtils::SharedFileUtils();
};

// ---- GetFileData

TEST_F(FileUtilsTest, GetFileDataReturnsTheWholeFileAndATrailingZero) {
  // The length is given explicitly so the embedded zero byte is kept; the const char* constructor
  // would stop at it.
  const std::string binary("a\0b\xff\r\n", 6);
  const std::string large(100000, 'x');
  const struct {
    const char* name;
    std::string content;
  } cases[] = {{"empty", ""}, {"text", "hello"}, {"binary", binary}, {"large", large}};
  for (const auto& c : cases) {
    Write(c.name, c.content);
    // The sentinel proves the call overwrote size, including with 0 for the empty file.
    unsigned long size = 12345;
    // Holding the result in unique_ptr<unsigned char[]> means the caller owns an array released
    // with delete[].
    std::unique_ptr<unsigned char[]> data(files_->GetFileData(PathOf(c.name).c_str(), "rb", &size));
    ASSERT_NE(data, nullptr) << c.name;
    ASSERT_EQ(size, c.content.size()) << c.name;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data.get()), size), c.content) << c.name;
    // The byte just past the content must be 0, so the buffer is one longer than the file and can
    // be read as a C string, as the link case below does.
    EXPECT_EQ(data[size], 0) << c.name;
  }
  // Through a link, and without asking for the size.
  Link(PathOf("text"), "link-to-text");
  std::unique_ptr<unsigned char[]> data(
      files_->GetFileData(PathOf("link-to-text").c_str(), "r", nullptr));
  ASSERT_NE(data, nullptr);
  EXPECT_STREQ(reinterpret_cast<char*>(data.get()), "hello");
}

TEST_F(FileUtilsTest, GetFileDataRefusesWhatIsNotAReadableRegularFile) {
  Write("file", "content");
  fs::create_directory(PathOf("folder"));
  Fifo("pipe");  // no writer: opening it for reading would wait forever
  Link(PathOf("missing"), "dangling");
  // Over the limit, yet taking no disk space.
  Write("huge", "");
  // One byte over kMaxFileDataSize, so the limit must be checked strictly at its edge.
  fs::resize_file(PathOf("huge"), FileUtils::kMaxFileDataSize + 1);

  // These strings keep the paths alive while the cases table holds their c_str() pointers.
  const std::string file = PathOf("file");
  const std::string folder = PathOf("folder");
  const std::string pipe = PathOf("pipe");
  const std::string dangling = PathOf("dangling");
  const std::string missing = PathOf("missing");
  const std::string huge = PathOf("huge");
  const struct {
    const char* what;
    const char* path;
    const char* mode;
  } cases[] = {
      {"null path", nullptr, "rb"},
      {"null mode", file.c_str(), nullptr},
      {"empty path", "", "rb"},
      {"missing file", missing.c_str(), "rb"},
      {"folder", folder.c_str(), "rb"},
      {"pipe", pipe.c_str(), "rb"},
      {"dangling link", dangling.c_str(), "rb"},
      {"over the limit", huge.c_str(), "rb"},
      {"write mode", file.c_str(), "wb"},
      {"append mode", file.c_str(), "a"},
      {"update mode", file.c_str(), "r+"},
  };
  for (const auto& c : cases) {
    unsigned long size = 12345;
    EXPECT_EQ(files_->GetFileData(c.path, c.mode, &size), nullptr) << c.what;
    // Every refusal must leave the out-parameter untouched, hence the sentinel compared after each
    // call.
    EXPECT_EQ(size, 12345u) << c.what;
  }
  // The refused write modes did not touch the file.
  EXPECT_EQ(Read("file"), "content");
}

TEST_F(FileUtilsTest, GetFileDataOfAnUnreadableFileIsNull) {
  Write("secret", "s");
  // With no permission bits left, only the file's own mode can refuse the read.
  fs::permissions(PathOf("secret"), fs::perms::none);
  // The folder lets anyone through, so that only the file's own bits refuse.
  fs::permissions(Root(), fs::perms::others_exec, fs::perm_options::add);
  ombreltest::AsNobody([&] {
    struct stat st {};
    // stat needs only search permission on the folders, so its success shows the path is reachable
    // and the null result comes from the file itself.
    ASSERT_EQ(stat(PathOf("secret").c_str(), &st), 0) << "the folder lets nobody through";
    unsigned long size = 7;
    EXPECT_EQ(files_->GetFileData(PathOf("secret").c_str(), "rb", &size), nullptr);
    EXPECT_EQ(size, 7u);
  });
}

// ---- Existence and creation

TEST_F(FileUtilsTest, ExistenceChecksTellFilesFoldersAndLinksApart) {
  Write("file", "x");
  fs::create_directory(PathOf("folder"));
  Link(PathOf("folder"), "link-to-folder");
  Link(PathOf("file"), "link-to-file");
  Link(PathOf("missing"), "dangling");
  const struct {
    std::string path;
    bool exists;
    bool is_folder;
  } cases[] = {
      {PathOf("file"), true, false},
      {PathOf("folder"), true, true},
      {PathOf("folder/"), true, true},
      {PathOf("link-to-folder"), true, true},
      {PathOf("link-to-file"), true, false},
      {PathOf("dangling"), false, false},
      {PathOf("missing"), false, false},
      {PathOf("file/"), false, false},
      {"", false, false},
  };
  // Both checks follow links: a link to a folder is a folder, a dangling link exists for neither,
  // and "file/" is false because a trailing slash demands a folder.
  for (const auto& c : cases) {
    EXPECT_EQ(files_->IsFileExist(c.path), c.exists) << c.path;
    EXPECT_EQ(files_->IsDirectoryExist(c.path), c.is_folder) << c.path;
  }
}

TEST_F(FileUtilsTest, CreateDirectoryWCreatesEveryMissingFolder) {
  // Three missing levels are made in one call.
  ASSERT_TRUE(files_->CreateDirectoryW(PathOf("outer/middle/inner/")));
  for (const char* folder : {"outer", "outer/middle", "outer/middle/inner"})
    EXPECT_TRUE(fs::is_directory(PathOf(folder))) << folder;
  Write("outer/middle/inner/file", "x");
  // An existing folder is no error and keeps what it holds.
  EXPECT_TRUE(files_->CreateDirectoryW(PathOf("outer/middle/")));
  EXPECT_EQ(Read("outer/middle/inner/file"), "x");
  // Without the final slash the last component is still created as a folder.
  EXPECT_TRUE(files_->CreateDirectoryW(PathOf("no/final/slash")));
  EXPECT_TRUE(fs::is_directory(PathOf("no/final/slash")));
}

TEST_F(FileUtilsTest, CreateDirectoryWFailsWhenSomethingElseIsInTheWay) {
  Write("file", "content");
  Link(PathOf("missing"), "dangling");
  // A regular file in the way, whether at the path itself or as a parent, makes creation fail, as
  // do a dangling link used as a folder and the empty path.
  for (const std::string& path :
       {PathOf("file"), PathOf("file/"), PathOf("file/sub/"), PathOf("dangling/"), std::string()}) {
    EXPECT_FALSE(files_->CreateDirectoryW(path)) << path;
  }
  EXPECT_EQ(Read("file"), "content");
  // Nothing appeared at the dangling link's target, so the link was not followed to create it.
  EXPECT_FALSE(Exists("missing"));
}

// ---- RemoveDirectoryW

TEST_F(FileUtilsTest, RemoveDirectoryWNeedsTheFinalSlash) {
  Write("tree/file", "x");
  // Captures what the call prints, so the exact error line can be compared.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(files_->RemoveDirectoryW(PathOf("tree")));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Ombrel Error : Fail to remove directory, path must termniate with '/': " +
                PathOf("tree") + "\n");
  // The refused call removed nothing.
  EXPECT_EQ(Read("tree/file"), "x");
}

TEST_F(FileUtilsTest, RemoveDirectoryWRemovesTheTreeButNothingALinkPointsAt) {
  MakeOutside();
  Write("tree/a.txt", "a");
  Write("tree/sub/deeper/b.txt", "b");
  fs::create_directory(PathOf("tree/empty"));
  // Links to a folder, to a file and to nowhere, plus a pipe: the removal must delete the links
  // themselves without descending through them and without blocking on the pipe.
  Link(PathOf("outside"), "tree/link-to-outside");
  Link(PathOf("outside/precious.txt"), "tree/sub/link-to-file");
  Link(PathOf("nowhere"), "tree/dangling");
  Fifo("tree/sub/pipe");

  EXPECT_TRUE(files_->RemoveDirectoryW(PathOf("tree/")));
  // True is only accepted together with the whole tree, links and pipe included, being gone.
  EXPECT_FALSE(Exists("tree"));
  ExpectOutsideIntact();
}

TEST_F(FileUtilsTest, RemoveDirectoryWRefusesWhatIsNotAFolder) {
  MakeOutside();
  Write("file", "content");
  Write("tree/sub/x", "x");
  Link(PathOf("outside"), "link-to-outside");
  // "tree/./" and "tree/sub/../" both name real folders yet are refused, so paths with "." or ".."
  // components are rejected rather than resolved; a link to a folder is not treated as that
  // folder.
  for (const std::string& path : {PathOf("file/"), PathOf("link-to-outside/"), PathOf("missing/"),
                                  PathOf("tree/./"), PathOf("tree/sub/../"), std::string()}) {
    EXPECT_FALSE(files_->RemoveDirectoryW(path)) << path;
  }
  EXPECT_EQ(Read("file"), "content");
  // The refused link is still there as a link, not replaced or emptied.
  EXPECT_TRUE(fs::is_symlink(PathOf("link-to-outside")));
  EXPECT_EQ(Read("tree/sub/x"), "x");
  ExpectOutsideIntact();
}

// Runs `body` in a child process whose root folder is `root`, so that a removal aimed at
// "/" could only ever reach the test's own folder. The child's exit code; 77 when the
// child may not change its root.
int RunWithRootAt(const std::string& root, const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    // Changing the root needs privilege; when it is denied the child exits with 77, which the
    // caller turns into a skip.
    if (chroot(root.c_str()) != 0 || chdir("/") != 0) _exit(77);
    // _exit skips atexit handlers and stdio flushing inherited from the test process, so the child
    // does not repeat the parent's buffered output or its shutdown work.
    _exit(body());
  }
  int status = 0;
  // A failed fork or wait gives -1.
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  // A child killed by a signal also gives -1, so only a normal exit reports the body's value.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(FileUtilsTest, RemovalsRefuseTheRootAndTheHomeFolder) {
  Write("home/.config/settings", "s");
  const std::string home = PathOf("home");
  // HOME points at a folder inside the test's own tree, so the home-folder refusal is checked
  // without touching any real home.
  ScopedEnv home_env("HOME", home.c_str());
  // Three spellings of the same folder: final slash, doubled slash, and a "./" component; both
  // removals must refuse each.
  for (const std::string& path : {home + "/", home + "//", PathOf("./home/")}) {
    EXPECT_FALSE(files_->RemoveDirectoryW(path)) << path;
    EXPECT_FALSE(files_->RemoveAllFilesInDirectory(path)) << path;
  }
  EXPECT_EQ(Read("home/.config/settings"), "s");
  // The empty path is refused as well.
  EXPECT_FALSE(files_->RemoveAllFilesInDirectory(""));

  Write("jail/canary", "c");
  // Inside the child, "/" is the jail folder; if any of the four removals returns true, the child
  // exits with 1.
  const int code = RunWithRootAt(PathOf("jail"), [this] {
    const bool any = files_->RemoveDirectoryW("/") || files_->RemoveDirectoryW("//") ||
                     files_->RemoveAllFilesInDirectory("/") ||
                     files_->RemoveAllFilesInDirectory("/canary/../");
    return any ? 1 : 0;
  });
  // Checked in the parent before the possible skip, so the canary is verified whatever the child
  // did.
  EXPECT_EQ(Read("jail/canary"), "c");
  if (code == 77) GTEST_SKIP() << "changing the root folder is not permitted here";
  EXPECT_EQ(code, 0);
}

// ---- RemoveAllFilesInDirectory

TEST_F(FileUtilsTest, RemoveAllFilesInDirectoryEmptiesTheFolderButForKeptNames) {
  MakeOutside();
  Write("box/keep.txt", "kept");
  Write("box/a.txt", "a");
  Write("box/sub/deeper/b.txt", "b");
  Link(PathOf("outside"), "box/link-to-outside");
  Link(PathOf("nowhere"), "box/dangling");
  Fifo("box/pipe");

  testing::internal::CaptureStdout();
  // "absent" names nothing in the folder and must not make the call fail; names in the keep list
  // are matched against entries directly in the folder.
  EXPECT_TRUE(files_->RemoveAllFilesInDirectory(PathOf("box/"), {"keep.txt", "absent"}));
  const std::string log = testing::internal::GetCapturedStdout();

  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(PathOf("box")))
    left.insert(entry.path().filename().string());
  // Only the kept file and the pipe remain: nested folders, links and the dangling link are
  // removed, and the pipe is left and reported.
  EXPECT_EQ(left, (std::set<std::string>{"keep.txt", "pipe"}));
  EXPECT_EQ(Read("box/keep.txt"), "kept");
  EXPECT_NE(log.find("will not delete such type of file, name is pipe"), std::string::npos) << log;
  ExpectOutsideIntact();

  // Without a keep list only the pipe stays.
  EXPECT_TRUE(files_->RemoveAllFilesInDirectory(PathOf("box/")));
  // The second call has no keep list, so keep.txt goes and the pipe again stays.
  EXPECT_TRUE(Exists("box/pipe"));
  EXPECT_FALSE(Exists("box/keep.txt"));
}

TEST_F(FileUtilsTest, RemoveAllFilesInDirectoryRefusesWhatIsNotAFolder) {
  MakeOutside();
  Write("box/a.txt", "a");
  Write("file", "content");
  Link(PathOf("outside"), "link-to-outside");
  // "box" lacks the final slash, so it is refused the way RemoveDirectoryW refuses it; "box/./" is
  // refused for its "." component.
  for (const std::string& path : {PathOf("box"), PathOf("file/"), PathOf("link-to-outside/"),
                                  PathOf("missing/"), PathOf("box/./")}) {
    EXPECT_FALSE(files_->RemoveAllFilesInDirectory(path)) << path;
  }
  EXPECT_EQ(Read("box/a.txt"), "a");
  EXPECT_EQ(Read("file"), "content");
  ExpectOutsideIntact();
}

// ---- RemoveFile

TEST_F(FileUtilsTest, RemoveFileDeletesExactlyThePathNamed) {
  // Names a shell would split, expand or run.
  const std::vector<std::string> names = {
      "a b", "x; touch pwned",      "$(touch pwned)", "`touch pwned`", "it's \"quoted\"", "*",
      "-rf", "semi;colon&amp|pipe", "back\\slash",    "new\nline",     "Zoë 張.txt"};
  // The decoys are the pieces a shell would split some names into, for example "a b" into "a" and
  // "b", so any deletion beyond the exact name shows up.
  const std::vector<std::string> decoys = {"a", "b", "x", "other.txt"};
  for (const std::string& decoy : decoys) Write(decoy, "decoy");
  for (const std::string& name : names) {
    Write(name, "doomed");
    // Each file must be removed by its exact name, and the result must be true.
    EXPECT_TRUE(files_->RemoveFile(PathOf(name))) << name;
    EXPECT_FALSE(Exists(name)) << name;
  }
  for (const std::string& decoy : decoys) EXPECT_EQ(Read(decoy), "decoy") << decoy;
  EXPECT_FALSE(Exists("pwned"));
  // "pwned" is checked both in the temp folder and in the current working directory, where a
  // command run through a shell would create it.
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(FileUtilsTest, RemoveFileLeavesFoldersAndWhatLinksPointAt) {
  MakeOutside();
  fs::create_directory(PathOf("empty-folder"));
  Write("folder/x", "x");
  Link(PathOf("outside"), "link-to-folder");
  Link(PathOf("outside/precious.txt"), "link-to-file");
  Link(PathOf("nowhere"), "dangling");

  // Folders are refused whether empty or not and with or without the slash; missing and empty
  // paths fail too.
  EXPECT_FALSE(files_->RemoveFile(PathOf("empty-folder")));
  EXPECT_FALSE(files_->RemoveFile(PathOf("folder")));
  EXPECT_FALSE(files_->RemoveFile(PathOf("folder/")));
  EXPECT_FALSE(files_->RemoveFile(PathOf("missing")));
  EXPECT_FALSE(files_->RemoveFile(""));
  EXPECT_TRUE(fs::is_directory(PathOf("empty-folder")));
  EXPECT_EQ(Read("folder/x"), "x");

  for (const char* link : {"link-to-folder", "link-to-file", "dangling"}) {
    // Links of each kind, dangling included, are removed as links.
    EXPECT_TRUE(files_->RemoveFile(PathOf(link))) << link;
    EXPECT_FALSE(Exists(link)) << link;
  }
  // What the links pointed at survives their removal.
  ExpectOutsideIntact();
}

// ---- Platform folders

TEST_F(FileUtilsTest, DataFoldersFollowTheXdgBaseDirectories) {
  const std::string home = PathOf("home");
  const std::string data = PathOf("data");
  const std::string cache = PathOf("cache");
  // Gives the "final slash" case, which must still yield ".../data/Ombrel" without a doubled
  // slash.
  const std::string data_slash = data + "/";
  const struct {
    const char* what;
    const char* data_home;
    const char* cache_home;
    std::string data_path;
    std::string image_path;
  } cases[] = {
      {"variables set", data.c_str(), cache.c_str(), data + "/Ombrel", cache + "/Ombrel/tmp"},
      {"final slash", data_slash.c_str(), cache.c_str(), data + "/Ombrel", cache + "/Ombrel/tmp"},
      {"unset", nullptr, nullptr, home + "/.local/share/Ombrel", home + "/.cache/Ombrel/tmp"},
      {"empty", "", "", home + "/.local/share/Ombrel", home + "/.cache/Ombrel/tmp"},
      {"relative, which is ignored", "rel/data", "rel/cache", home + "/.local/share/Ombrel",
       home + "/.cache/Ombrel/tmp"},
  };
  // HOME is set once outside the loop, since every fallback case is built from it.
  ScopedEnv home_env("HOME", home.c_str());
  for (const auto& c : cases) {
    // The "unset" case passes nullptr; the "relative" case shows a relative value is ignored, so
    // "rel/data" falls back to HOME + "/.local/share/Ombrel".
    ScopedEnv data_env("XDG_DATA_HOME", c.data_home);
    ScopedEnv cache_env("XDG_CACHE_HOME", c.cache_home);
    // The returned C strings are copied before the next iteration changes the variables.
    EXPECT_EQ(std::string(files_->DefaultDataPath()), c.data_path) << c.what;
    EXPECT_EQ(std::string(files_->AlternateDataPath()), c.image_path) << c.what;
  }
}

TEST_F(FileUtilsTest, DataPathsHandedOutStayValidWhenTheEnvironmentChanges) {
  const std::string first = PathOf("first");
  const std::string second = PathOf("second");
  const char* before = nullptr;
  {
    ScopedEnv data_env("XDG_DATA_HOME", first.c_str());
    // The pointer is kept after its environment scope ends, to be read again after a later call.
    before = files_->DefaultDataPath();
  }
  ScopedEnv data_env("XDG_DATA_HOME", second.c_str());
  EXPECT_EQ(std::string(files_->DefaultDataPath()), second + "/Ombrel");
  // A later call with another XDG_DATA_HOME did not overwrite the text handed out earlier.
  EXPECT_EQ(std::string(before), first + "/Ombrel");
}

TEST_F(FileUtilsTest, CreateDirectoryForPathMakesTheDataFolderOnACleanMachine) {
  // Neither "clean" nor "share" exists, so three levels, up to the Ombrel folder, must be created.
  const std::string data_home = PathOf("clean/share");
  ScopedEnv data_env("XDG_DATA_HOME", data_home.c_str());
  const std::string data = files_->DefaultDataPath();
  ASSERT_FALSE(files_->IsFileExist(data));
  EXPECT_TRUE(files_->CreateDirectoryForPath(data.c_str()));
  EXPECT_TRUE(fs::is_directory(data));

  Write("file", "content");
  // A regular file at the path makes it fail, as do a null and an empty path.
  EXPECT_FALSE(files_->CreateDirectoryForPath(PathOf("file").c_str()));
  EXPECT_FALSE(files_->CreateDirectoryForPath(nullptr));
  EXPECT_FALSE(files_->CreateDirectoryForPath(""));
}

mode_t ModeOf(const std::string& path) {
  struct stat info;
  // lstat reports a link's own mode; the 07777 mask keeps permission and special bits and drops
  // the file type; a missing path gives 0, which matches no expected mode.
  return lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

TEST_F(FileUtilsTest, FoldersAndFilesMadeHereAreTheOwnersAloneWhateverTheUmask) {
  // Under umask 0 and 022 alike the modes must come out 0700 and 0600, so they cannot be derived
  // from the umask.
  for (mode_t mask : {mode_t{0}, mode_t{022}}) {
    // umask is process-wide, so it is restored before any ASSERT can leave the test early with it
    // changed.
    const mode_t old = umask(mask);
    const std::string top = PathOf("made" + std::to_string(mask));
    // The folder path has no final slash; every level made must end up 0700.
    const bool made =
        files_->CreateDirectoryW(top + "/a/b") && files_->CreatePrivateFile(top + "/a/b/cache.db");
    umask(old);
    ASSERT_TRUE(made) << mask;
    for (const std::string& folder : {top, top + "/a", top + "/a/b"}) {
      EXPECT_EQ(ModeOf(folder), 0700u) << folder;
    }
    EXPECT_EQ(ModeOf(top + "/a/b/cache.db"), 0600u) << mask;
  }
  // A file already there keeps its bytes and loses the others' rights.
  Write("old.db", "rows");
  // Group write and others' read must be dropped to 0600 while the contents stay.
  fs::permissions(PathOf("old.db"), fs::perms(0664));
  EXPECT_TRUE(files_->CreatePrivateFile(PathOf("old.db")));
  EXPECT_EQ(ModeOf(PathOf("old.db")), 0600u);
  EXPECT_EQ(Read("old.db"), "rows");
}

TEST_F(FileUtilsTest, ProgramFoldersLeftOpenByEarlierVersionsAreClosedAtStart) {
  ScopedEnv data_env("XDG_DATA_HOME", PathOf("share").c_str());
  ScopedEnv cache_env("XDG_CACHE_HOME", PathOf("cache").c_str());
  // Nested folders such as t1/u1 and tmp must be closed too, not just the top program folders.
  const std::vector<std::string> folders = {"share/Ombrel", "share/Ombrel/t1/u1", "cache/Ombrel",
                                            "cache/Ombrel/tmp"};
  const std::vector<std::string> written = {"share/Ombrel/Accounts.db",
                                            "share/Ombrel/t1/u1/Ombrel.db-wal",
                                            "cache/Ombrel/tmp/avatar_40x40.png"};
  for (const std::string& file : written) Write(file, "x");
  // Starting modes 0755 and 0644 are the ones that must be narrowed.
  for (const std::string& folder : folders) fs::permissions(PathOf(folder), fs::perms(0755));
  for (const std::string& file : written) fs::permissions(PathOf(file), fs::perms(0644));
  // What a link in there points at is not the program's.
  MakeOutside();
  fs::permissions(PathOf("outside/precious.txt"), fs::perms(0644));
  Link(PathOf("outside/precious.txt"), "share/Ombrel/link");

  // Walks both program folders under the XDG locations set above.
  files_->MakeProgramFoldersPrivate();
  for (const std::string& folder : folders) EXPECT_EQ(ModeOf(PathOf(folder)), 0700u) << folder;
  for (const std::string& file : written) EXPECT_EQ(ModeOf(PathOf(file)), 0600u) << file;
  // The link's target keeps 0644, so permissions are not changed through a link.
  EXPECT_EQ(ModeOf(PathOf("outside/precious.txt")), 0644u);
  ExpectOutsideIntact();
}

// Place of a virtual operation in the class's table, where code built against the class
// calls it. Under the Itanium C++ ABI a pointer to a virtual member holds 1 + its byte offset
// in the table; -1 for anything else.
template <typename Member>
long SlotOf(Member member) {
  // Mirrors the Itanium pair for a member pointer: the function word, then the this-adjustment.
  struct {
    uintptr_t ptr;
    ptrdiff_t adj;
  } raw;
  // A member pointer of any other size fails to compile rather than being misread.
  static_assert(sizeof(raw) == sizeof(member));
  std::memcpy(&raw, &member, sizeof(raw));
  // With 8-byte pointers, slot 2 sits at byte offset 16 and is stored as 17, so (17 - 1) / 8 gives
  // 2; a non-virtual member's odd-bit test fails and gives -1.
  return (raw.ptr & 1) ? static_cast<long>((raw.ptr - 1) / sizeof(void*)) : -1;
}

// Code built against the class calls each operation by its slot number, so this pins each
// operation's position in the table.
TEST(FileUtilsTable, KeepsTheOrderOfItsOperations) {
#ifndef __GXX_ABI_VERSION
  GTEST_SKIP() << "the table's layout is read the Itanium ABI's way";
#endif
  using Keeping = bool (FileUtils::*)(const std::string&, const std::vector<std::string>&) const;
  using All = bool (FileUtils::*)(const std::string&) const;
  // The two RemoveAllFilesInDirectory overloads need the casts above to pick one; the 13 expected
  // slots run from 2 to 14 in the listed order.
  const std::vector<long> slots = {
      SlotOf(&FileUtils::GetFileData),
      SlotOf(&FileUtils::IsFileExist),
      SlotOf(&FileUtils::DefaultDataPath),
      SlotOf(&FileUtils::AlternateDataPath),
      SlotOf(&FileUtils::CreateDirectoryForPath),
      SlotOf(&FileUtils::IsDirectoryExist),
      SlotOf(&FileUtils::CreateDirectoryW),
      SlotOf(&FileUtils::RemoveDirectoryW),
      SlotOf(static_cast<Keeping>(&FileUtils::RemoveAllFilesInDirectory)),
      SlotOf(static_cast<All>(&FileUtils::RemoveAllFilesInDirectory)),
      SlotOf(&FileUtils::RemoveFile),
      SlotOf(&FileUtils::CreatePrivateFile),
      SlotOf(&FileUtils::MakeTreePrivate),
  };
  // The virtual destructor takes the first two places (complete and deleting).
  for (size_t i = 0; i < slots.size(); ++i) EXPECT_EQ(slots[i], static_cast<long>(2 + i)) << i;
}

TEST(SharedFileUtils, IsOneInstanceWhicheverThreadAsksFirst) {
  // Purging first makes the threads race on creating the instance afresh.
  FileUtils::PurgeFileUtils();
  std::vector<FileUtils*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = FileUtils::SharedFileUtils(); });
  for (std::thread& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  for (FileUtils* p : seen) EXPECT_EQ(p, seen[0]);
  // A later call from the main thread still returns the same instance.
  EXPECT_EQ(FileUtils::SharedFileUtils(), seen[0]);
}

}  // namespace
