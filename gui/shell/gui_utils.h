#pragma once

// Small helpers every window of the program uses: text conversion, the program's folders, the
// image cache with its downloads, sized avatar names, splitting, file-type icons and the saved
// password. They keep no state of their own; the image cache and the credential store are all
// they persist.
//
// Text is UTF-8 throughout. The "wide" and "local" forms the windows are written against are
// the same UTF-8 text here, so the conversions only cut at the first NUL and repair invalid
// UTF-8 (each bad byte becomes U+FFFD), so that no malformed text reaches a control or a path.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/net/http_client.h"
#include "gui/platform/win_types.h"

namespace DuiLib {
class CControlUI;
}

namespace ombrelwnd {

std::string WideToUtf8(const std::string& text);
std::string Utf8ToWide(const std::string& text);
std::string WideToLocal(const std::string& text);
std::string LocalToWide(const std::string& text);

// Folders, without a trailing separator; "" when they cannot be told (no home folder).
// Documents: the desktop's documents folder, else the home folder.
std::string GetDocumentsDir();
// The folder of the running program.
std::string GetExeDir();
// The account registry and the per-account caches: $XDG_DATA_HOME/Ombrel.
std::string GetDataDir();
// The image cache, with a trailing "/": $XDG_CACHE_HOME/Ombrel/tmp/; "" when it cannot be told.
std::string GetImageCacheDir();

// The cache file name of an image name from the server. A short name of plain characters
// (letters, digits, ".", "_", "-", not starting with ".") of at most 35 bytes is kept as it is;
// any other name becomes its plain characters (at most 35 bytes) + "~" + a hash of the whole
// name. So no name reaches outside the cache folder, and distinct names get distinct files.
std::string ShortenName(const std::string& name);
// True when path names a regular file that is there now (an image already in the cache).
bool FileExists(const std::string& path);

// Where the image cached under `name` lives; "" when the cache folder cannot be told. A cached
// picture's file carries the extension of what it holds (png, jpg or gif): ShortenName(name)
// when that already ends so, else ShortenName(name) + "." + the kind. Not cached yet: where a
// picture of the kind the name says (or a PNG) would go.
std::string ImageCachePath(const std::string& name);

// Called with the local path once the image is in the cache.
using ImageCallback = std::function<void(const std::string& path)>;

// Makes the image of `url` available in the cache under `name`. An image already cached calls
// back at once, on this thread. Otherwise it is fetched on an HTTP worker thread, into a new
// file of the cache folder; only an answer 200 that is a whole PNG, JPEG or GIF by its bytes,
// whose header declares a size within the layer's bound, replaces the cached file (see
// ImageCachePath for its name; its pixels are decoded only where it is shown), and only then
// is `callback` called (on that worker thread). A JPEG or GIF that came cut short (the answer
// ended before the picture: closed early without a length, or a short length) is handed to
// `callback` from a file of its own that no lookup takes for the picture, so it is shown this
// once and asked for again next time; a whole answer removes it. An empty `url` fetches
// nothing. A failed
// download calls nothing, logs why (libcurl's text or the status; never the address's query)
// and leaves what was cached before. A call for the same name and address while that download
// is on its way starts none: its callback is called with the first one's, on the same terms. A
// prefetch (an image fetched ahead, that nobody waits for yet) queues behind what windows ask
// for.
void DownloadImage(
    const std::string& url, const std::string& name, ImageCallback callback,
    ombrel::HttpClient::Priority priority = ombrel::HttpClient::Priority::kInteractive);

// Opens a web page or a file in the desktop's program for it, through the layer's opener
// (ShellExecuteW); OpenWebLink, a link other people wrote: web addresses only
// (ShellOpenWebAddress). When no program of the desktop opened it, a message box over `owner`
// says so in words. True when it opened.
bool OpenInDesktop(HWND owner, const std::string& target);
bool OpenWebLink(HWND owner, const std::string& target);
constexpr char kNoProgramForWebPage[] =
    "没有可以打开网页的程序。请安装浏览器，或设置默认浏览器后再试。";
constexpr char kNoProgramForFile[] = "没有可以打开这个文件的程序。";

// The time now in whole seconds since the epoch, as the service counts read cursors.
int64_t NowSeconds();

// The pieces of `text` between the delimiters; empty pieces are dropped. An empty delimiter
// gives the text as one piece.
std::vector<std::string> Split(const std::string& text, const std::string& delimiter);

// The name of the sized form of an image: "abc.png" at 40 x 40, scale 1 is "abc_40x40.png".
// Each side times the scale goes up to 40, 80, 160 or 320. Only the first two "."-pieces are
// used; a name without "." gets the size and no extension.
std::string SizedImageName(const std::string& name, int width, int height, int scale);

// The skin's icon of a file's type ("file_type/file_type_pdf.png" for "report.pdf"), or "" when
// the skin has none. Only extensions of letters and digits are looked up.
std::string FileTypeIconPath(const std::string& file_name);
// The same for a program in `exe_dir`; its skin lies in <parent of exe_dir>/Ombrel/skin.
std::string FileTypeIconPath(const std::string& file_name, const std::string& exe_dir);

// The saved password of a team, kept only in the credential store (target "ombrel/" + team id).
BOOL SaveCredential(const std::string& team_id, const std::string& user_name,
                    const std::string& password);
// The password saved for the team under exactly this user name; "" when there is none.
std::string LoadCredential(const std::string& team_id, const std::string& user_name);

}  // namespace ombrelwnd
