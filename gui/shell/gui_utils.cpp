#include "gui/shell/gui_utils.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include "core/net/http_client.h"
#include "core/net/http_request.h"
#include "core/net/http_response.h"
#include "core/util/file_utils.h"
#include "core/util/log.h"
#include "core/util/md5.h"
#include "gui/platform/control.h"
#include "gui/platform/credentials.h"
#include "gui/platform/dialogs.h"
#include "gui/platform/message_loop.h"
#include "gui/platform/picture.h"
#include "gui/platform/shell_open.h"
#include "gui/platform/window_impl_base.h"

namespace ombrelwnd {
namespace {

// The text up to its first NUL, with every byte that is not part of valid UTF-8 replaced.
std::string CleanUtf8(const std::string& text) {
  const size_t length = strnlen(text.c_str(), text.size());
  if (g_utf8_validate(text.data(), static_cast<gssize>(length), nullptr)) {
    return text.substr(0, length);
  }
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(length));
  std::string result(valid);
  g_free(valid);
  return result;
}

std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

constexpr size_t kMaxPlainName = 35;

bool IsPlainNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// The kind of picture the file holds by its bytes: "png", "jpg" or "gif" when it is a picture
// of that kind the layer takes (only its structure is read); "" for anything else, whatever its
// name says. `whole` tells whether it ran to its end, or was cut short.
std::string PictureKind(const std::string& path, bool* whole) {
  const std::string type = DuiLib::PictureFileType(path, whole);
  return type == "jpeg" ? "jpg" : type;
}

// The picture kind a cache name's own extension stands for; "" when it names none.
std::string KindOfName(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return std::string();
  std::string extension = name.substr(dot + 1);
  for (char& c : extension) c = static_cast<char>(g_ascii_tolower(c));
  if (extension == "png" || extension == "gif") return extension;
  if (extension == "jpg" || extension == "jpeg") return "jpg";
  return std::string();
}

// The cache file of a picture of `kind` under the short name: the name itself when its
// extension says that kind, otherwise the name with the kind's extension added. So no
// cached file ever carries an extension the peer chose for something else.
std::string CacheFileName(const std::string& short_name, const std::string& kind) {
  return KindOfName(short_name) == kind ? short_name : short_name + "." + kind;
}

// Where a picture of `kind` that came cut short is kept for this run's windows: its name starts
// with "." (see ShortenName), so no cache lookup takes it for the picture and the next one asks
// the service again. One per picture and kind; a whole answer removes it.
std::string CutShortPath(const std::string& folder, const std::string& short_name,
                         const std::string& kind) {
  return folder + ".cut-" + CacheFileName(short_name, kind);
}

// Whether the two files hold the same bytes (both readable, of the same length).
bool SameBytes(const std::string& one, const std::string& other) {
  std::error_code error;
  const uintmax_t size = std::filesystem::file_size(one, error);
  if (error || std::filesystem::file_size(other, error) != size || error) return false;
  std::FILE* a = std::fopen(one.c_str(), "rbe");
  std::FILE* b = a == nullptr ? nullptr : std::fopen(other.c_str(), "rbe");
  bool same = b != nullptr;
  char left[16384];
  char right[sizeof left];
  while (same) {
    const size_t read = std::fread(left, 1, sizeof left, a);
    same = std::fread(right, 1, sizeof right, b) == read && std::memcmp(left, right, read) == 0;
    if (read < sizeof left) {
      same = same && std::feof(a) != 0 && std::feof(b) != 0;
      break;
    }
  }
  if (a != nullptr) std::fclose(a);
  if (b != nullptr) std::fclose(b);
  return same;
}

// A new name in the cache folder for a download under way; it starts with "." so that no cache
// file name (see ShortenName) can be the same.
std::string DownloadTempPath(const std::string& folder, const std::string& short_name) {
  static std::atomic<uint64_t> counter{0};
  return folder + ".dl-" + short_name + "-" + std::to_string(getpid()) + "-" +
         std::to_string(++counter);
}

int SizeBucket(int side, int scale) {
  const int64_t v = static_cast<int64_t>(side) * scale;
  if (v <= 40) return 40;
  if (v <= 80) return 80;
  if (v <= 160) return 160;
  return 320;
}

bool IsPlainExtension(const std::string& extension) {
  if (extension.empty() || extension.size() > 16) return false;
  for (char c : extension) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
      return false;
    }
  }
  return true;
}

const char kCredentialPrefix[] = "ombrel/";

// Image downloads under way, each with the callbacks waiting for it. Keyed by cache file and
// address: a second caller for the same image joins the download on its way, while another
// address for the same name is fetched on its own (the last good answer is what stays).
struct ImageDownloads {
  std::mutex mutex;
  std::map<std::string, std::vector<ImageCallback>> waiting;
};

ImageDownloads& TheImageDownloads() {
  // Never destroyed: an HTTP worker may finish a download while static objects go.
  static ImageDownloads* downloads = new ImageDownloads;
  return *downloads;
}

// An error text fit for the log: the address's query and credentials never appear in it.
std::string WithoutUrlSecrets(std::string text, const std::string& url) {
  std::vector<std::string> secrets;
  const size_t query = url.find_first_of("?#");
  if (query != std::string::npos && query + 1 < url.size()) secrets.push_back(url.substr(query));
  const size_t scheme = url.find("://");
  const size_t authority = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t at = url.find('@', authority);
  if (at != std::string::npos && at < url.find_first_of("/?#", authority)) {
    secrets.push_back(url.substr(authority, at - authority));
  }
  for (const std::string& secret : secrets) {
    for (size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos)) {
      text.replace(pos, secret.size(), "...");
      pos += 3;
    }
  }
  return text;
}

}  // namespace

std::string WideToUtf8(const std::string& text) { return CleanUtf8(text); }
std::string Utf8ToWide(const std::string& text) { return CleanUtf8(text); }
std::string WideToLocal(const std::string& text) { return CleanUtf8(text); }
std::string LocalToWide(const std::string& text) { return CleanUtf8(text); }

std::string GetDocumentsDir() {
  const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
  if (documents != nullptr && documents[0] == '/') return WithoutTrailingSlash(documents);
  const char* home = g_get_home_dir();
  if (home != nullptr && home[0] == '/') return WithoutTrailingSlash(home);
  return std::string();
}

std::string GetExeDir() { return DuiLib::ProgramFolder(); }

std::string GetDataDir() { return ombrel::FileUtils::SharedFileUtils()->DefaultDataPath(); }

std::string GetImageCacheDir() {
  const std::string folder = ombrel::FileUtils::SharedFileUtils()->AlternateDataPath();
  // Without a folder the cache has no place: never fall back to the root folder.
  return folder.empty() ? std::string() : folder + "/";
}

std::string ShortenName(const std::string& name) {
  bool plain = !name.empty() && name.size() <= kMaxPlainName && name[0] != '.';
  for (size_t i = 0; plain && i < name.size(); ++i) plain = IsPlainNameByte(name[i]);
  if (plain) return name;
  // "~" never occurs in a name kept as it is, so the two kinds cannot meet.
  std::string readable;
  for (char c : name) {
    if (readable.size() == kMaxPlainName) break;
    if (IsPlainNameByte(c) && !(readable.empty() && c == '.')) readable += c;
  }
  return readable + "~" + ombrel::Md5::Hex(name).substr(0, 16);
}

bool FileExists(const std::string& path) {
  std::error_code error;
  return !path.empty() && std::filesystem::is_regular_file(path, error);
}

std::string ImageCachePath(const std::string& name) {
  const std::string folder = GetImageCacheDir();
  if (folder.empty()) return std::string();
  const std::string short_name = ShortenName(name);
  // Not cached yet: where a picture of the kind its name says (or a PNG) would go.
  const std::string guess = KindOfName(short_name);
  std::string path = folder + CacheFileName(short_name, guess.empty() ? "png" : guess);
  for (const char* kind : {"png", "jpg", "gif"}) {
    const std::string cached = folder + CacheFileName(short_name, kind);
    if (FileExists(cached)) {
      path = cached;
      break;
    }
  }
  ombrel::log("!!! -- image path is %s", path.c_str());
  return Utf8ToWide(path);
}

void DownloadImage(const std::string& url, const std::string& name, ImageCallback callback,
                   ombrel::HttpClient::Priority priority) {
  if (url.empty()) return;  // an address that could not be built: nothing to fetch
  const std::string short_name = ShortenName(name);
  const std::string folder = GetImageCacheDir();
  if (folder.empty()) {
    ombrel::log_error("Save image %s failed: no cache folder", short_name.c_str());
    return;
  }
  const std::string path = folder + short_name;
  // A caller who waits never joins a prefetch, which may sit behind many others: it fetches
  // the image itself (both downloads replace the file whole). A prefetch joins either.
  const bool prefetch = priority == ombrel::HttpClient::Priority::kPrefetch;
  const std::string interactive_key = path + '\n' + url;
  std::string key = prefetch ? interactive_key + "\nprefetch" : interactive_key;
  ombrel::FileUtils* files = ombrel::FileUtils::SharedFileUtils();
  ImageDownloads& downloads = TheImageDownloads();
  {
    std::unique_lock<std::mutex> lock(downloads.mutex);
    auto it = downloads.waiting.find(key);
    if (prefetch && it == downloads.waiting.end()) {
      it = downloads.waiting.find(interactive_key);
      if (it != downloads.waiting.end()) key = interactive_key;
    }
    if (it != downloads.waiting.end()) {
      // Called with the first caller's, when that download ends.
      it->second.push_back(std::move(callback));
      return;
    }
    // Looked at under the lock: a download ends by renaming its file into place before it
    // leaves the map, so a caller either joins it or finds the file.
    if (const std::string cached = ImageCachePath(name); FileExists(cached)) {
      lock.unlock();
      if (callback) callback(cached);
      return;
    }
    downloads.waiting[key].push_back(std::move(callback));
  }
  auto forget = [&downloads, key] {
    std::vector<ImageCallback> waiting;
    std::lock_guard<std::mutex> lock(downloads.mutex);
    auto node = downloads.waiting.extract(key);
    if (!node.empty()) waiting = std::move(node.mapped());
    return waiting;
  };
  // The download goes into a file of this folder, so it must be there first.
  if (!files->IsDirectoryExist(folder) && !files->CreateDirectoryW(folder)) {
    forget();
    ombrel::log("Save image %s failed: cannot make the cache folder", short_name.c_str());
    return;
  }
  ombrel::log("Try to save %s to file", short_name.c_str());
  auto request = std::make_unique<ombrel::HttpRequest>();
  request->set_request_type(ombrel::HttpRequest::kTypeDownload);
  request->set_url(url);
  request->set_download_path(DownloadTempPath(folder, short_name));
  // A larger picture is refused anyway: the download stops there, not at a file's cap.
  request->set_download_max_bytes(DuiLib::kMaxPictureFileBytes);
  ombrel::HttpClient::SharedClient()->Send(
      std::move(request),
      [folder, short_name, url, forget](std::unique_ptr<ombrel::HttpResponse> response) {
        const std::string temp = response->DownloadPath();
        const long long status = static_cast<long long>(response->response_code());
        // Only a whole answer 200 that holds a whole picture replaces the cached file; a
        // rename within the folder replaces it at once, so a reader never sees half a file.
        // The file's extension comes from what it holds, never from the name it was given.
        // A picture cut short (closed early without a length, or a short length) is shown,
        // but kept only where the next lookup does not find it. One the service holds cut
        // (its sender's upload stopped there) comes again the same, to its declared length,
        // and is then kept: the network cuts a download at another point each time.
        std::string why;
        std::string kind;
        std::string path;
        bool whole = false;
        bool held_cut = false;
        if (!response->is_succeed() || status != 200) {
          why = response->error_buffer().empty() ? "not a 200 answer"
                                                 : WithoutUrlSecrets(response->error_buffer(), url);
        } else if ((kind = PictureKind(temp, &whole)).empty()) {
          why = "the answer is not an image";
        } else {
          held_cut = !whole && response->length_declared() &&
                     SameBytes(temp, CutShortPath(folder, short_name, kind));
          whole = whole || held_cut;
          path = whole ? folder + CacheFileName(short_name, kind)
                       : CutShortPath(folder, short_name, kind);
          if (std::rename(temp.c_str(), path.c_str()) != 0) {
            why = std::string("cannot move it into the cache: ") + std::strerror(errno);
          } else if (whole) {
            // The copies of another kind go, and so does one an earlier version kept under
            // the peer's own extension, and what came cut short: only the last good answer
            // is found.
            std::error_code ignored;
            for (const char* other : {"png", "jpg", "gif"}) {
              const std::string copy = folder + CacheFileName(short_name, other);
              if (copy != path) std::filesystem::remove(copy, ignored);
              std::filesystem::remove(CutShortPath(folder, short_name, other), ignored);
            }
            if (KindOfName(short_name).empty()) {
              std::filesystem::remove(folder + short_name, ignored);
            }
          }
        }
        std::vector<ImageCallback> callbacks = forget();
        if (!why.empty()) {
          std::error_code ignored;
          std::filesystem::remove(temp, ignored);
          ombrel::log("Save image %s failed: %s (HTTP status %lld)", short_name.c_str(),
                      why.c_str(), status);
          return;
        }
        if (held_cut) {
          ombrel::log("Save image %s successed: the service holds it cut short",
                      short_name.c_str());
        } else if (whole) {
          ombrel::log("Save image %s successed", short_name.c_str());
        } else {
          ombrel::log("Save image %s cut short: shown, not kept (HTTP status %lld)",
                      short_name.c_str(), status);
        }
        for (const ImageCallback& callback : callbacks) {
          if (callback) callback(path);
        }
      },
      priority);
}

namespace {

// What the opener answered for `target`, told to the user where no program opened it.
bool SayWhenNotOpened(HWND owner, intptr_t result, const std::string& target) {
  if (result > 32) return true;
  // Refused targets are the opener's to log; here only what the desktop could not open.
  if (result != SE_ERR_NOASSOC) return false;
  MessageBoxW(owner, IsWebAddress(target.c_str()) ? kNoProgramForWebPage : kNoProgramForFile,
              "打开失败", MB_OK);
  return false;
}

}  // namespace

bool OpenInDesktop(HWND owner, const std::string& target) {
  return SayWhenNotOpened(
      owner, ShellExecuteW(owner, "Open", target, nullptr, nullptr, SW_SHOWNORMAL), target);
}

bool OpenWebLink(HWND owner, const std::string& target) {
  return SayWhenNotOpened(owner, ShellOpenWebAddress(target), target);
}

int64_t NowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

std::vector<std::string> Split(const std::string& text, const std::string& delimiter) {
  std::vector<std::string> pieces;
  if (delimiter.empty()) {
    if (!text.empty()) pieces.push_back(text);
    return pieces;
  }
  size_t start = 0;
  for (;;) {
    const size_t hit = text.find(delimiter, start);
    const size_t end = hit == std::string::npos ? text.size() : hit;
    if (end > start) pieces.push_back(text.substr(start, end - start));
    if (hit == std::string::npos) break;
    start = hit + delimiter.size();
  }
  return pieces;
}

std::string SizedImageName(const std::string& name, int width, int height, int scale) {
  // Empty pieces are kept here: "a..png" has the pieces "a", "" and "png".
  std::vector<std::string> pieces;
  const std::string walked = name + ".";
  size_t start = 0;
  for (size_t hit; (hit = walked.find('.', start)) != std::string::npos; start = hit + 1) {
    pieces.push_back(walked.substr(start, hit - start));
  }
  std::string result = pieces[0] + "_" + std::to_string(SizeBucket(width, scale)) + "x" +
                       std::to_string(SizeBucket(height, scale));
  if (pieces.size() >= 2) result += "." + pieces[1];
  return result;
}

std::string FileTypeIconPath(const std::string& file_name) {
  return FileTypeIconPath(file_name, GetExeDir());
}

std::string FileTypeIconPath(const std::string& file_name, const std::string& exe_dir) {
  const size_t dot = file_name.rfind('.');
  const std::string extension =
      dot == std::string::npos ? std::string() : file_name.substr(dot + 1);
  // The extension comes from a name the server gave: it must not lead the probe elsewhere.
  if (!IsPlainExtension(extension)) return std::string();
  const std::string icon = "file_type_" + extension + ".png";
  const size_t cut = exe_dir.find_last_of("/\\");
  const std::string parent = cut == std::string::npos ? exe_dir : exe_dir.substr(0, cut);
  std::error_code error;
  if (!std::filesystem::is_regular_file(parent + "/Ombrel/skin/file_type/" + icon, error)) {
    return std::string();
  }
  return "file_type/" + icon;
}

BOOL SaveCredential(const std::string& team_id, const std::string& user_name,
                    const std::string& password) {
  // The blob is the password and one NUL; wiped once the store has taken it.
  std::vector<BYTE> blob;
  blob.reserve(password.size() + 1);
  blob.assign(password.begin(), password.end());
  blob.push_back(0);
  CREDENTIALW credential;
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = kCredentialPrefix + Utf8ToWide(team_id);
  credential.UserName = Utf8ToWide(user_name);
  credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
  credential.CredentialBlob = blob.data();
  credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
  const BOOL saved = CredWriteW(&credential, 0);
  explicit_bzero(blob.data(), blob.size());
  return saved;
}

std::string LoadCredential(const std::string& team_id, const std::string& user_name) {
  CREDENTIALW* credential = nullptr;
  if (!CredReadW(kCredentialPrefix + Utf8ToWide(team_id), CRED_TYPE_GENERIC, 0, &credential) ||
      credential == nullptr) {
    return std::string();
  }
  std::string password;
  if (credential->UserName == Utf8ToWide(user_name) && credential->CredentialBlob != nullptr) {
    const char* bytes = reinterpret_cast<const char*>(credential->CredentialBlob);
    password = CleanUtf8(std::string(bytes, strnlen(bytes, credential->CredentialBlobSize)));
  }
  CredFree(credential);
  return password;
}

}  // namespace ombrelwnd
