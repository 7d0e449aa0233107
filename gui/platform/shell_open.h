#pragma once

// Opening web pages and files in the desktop's default programs (ShellExecuteW with the verb
// "Open"). Targets come from message texts and the service, so only two kinds are opened:
//  - http and https addresses (with a host), in the browser;
//  - existing regular files, not executable, under the program's own folders:
//    $XDG_CACHE_HOME/Ombrel (downloads) and $XDG_DATA_HOME/Ombrel (defaults ~/.cache/Ombrel
//    and ~/.local/share/Ombrel), given as absolute paths or file: URIs; links and ".." are
//    resolved before the check. The picture cache ($XDG_CACHE_HOME/Ombrel/tmp) is left out:
//    other people name and fill its files.
// Anything else is refused with one line in the log. Opening goes through GIO's default handler
// for the URI, never through a shell, and no arguments are passed to any program.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "gui/platform/win_types.h"

// Results as the program's callers read them: above 32 is success.
constexpr intptr_t SE_ERR_FNF = 2;
constexpr intptr_t SE_ERR_ACCESSDENIED = 5;
constexpr intptr_t SE_ERR_NOASSOC = 31;
constexpr intptr_t SE_OPENED = 42;

// `verb` must be "open" (any case) or null; `parameters`, `directory` and `show` are not used.
intptr_t ShellExecuteW(HWND hwnd, const char* verb, const char* target, const char* parameters,
                       const char* directory, int show);

// An http or https address (by its scheme; ShellExecuteW still checks the rest).
bool IsWebAddress(const char* target);

// ShellExecuteW for a link other people wrote: only http and https addresses are opened.
intptr_t ShellOpenWebAddress(const char* target);

// The same for a target held whole: one that holds a NUL is refused, where its C string would
// end there and open only what stands before it.
intptr_t ShellExecuteW(HWND hwnd, const char* verb, const std::string& target,
                       const char* parameters, const char* directory, int show);
intptr_t ShellOpenWebAddress(const std::string& target);

namespace DuiLib {

// The URI ShellExecuteW would hand to the desktop for `target`, or nothing when it refuses it.
std::optional<std::string> OpenableUri(const std::string& target);

// The host an http or https address reaches, read as a browser reads it (the URL standard's
// host parsing): backslashes count as slashes, the host follows the last "@" of the authority
// and ends at the first ":" outside brackets, it is percent-decoded and looked up in its ASCII
// form (UTS #46 mapping, "xn--" labels), and a host whose last label is a number is the IPv4
// address a browser makes of it (four decimal numbers). A host whose mapping holds what ends
// or has no place in a host ("／" maps to "/", "＠" and "%40" to "@", "：" to ":"), a port that
// is no number up to 65535, or a number or bracketed address that is none, is refused: a browser
// opens no page for such an address.
struct WebHost {
  std::string ascii;       // lower case, ASCII only; "" when refused
  bool refused = false;    // a browser reaches no host: only the address as written can be shown
  bool user_info = false;  // an "@" stands before the first "/", where a reader takes what
                           // follows it for the host
  bool plain = true;       // written in plain ASCII (no other characters, no "%" escapes)
  bool number = false;     // an IPv4 address written otherwise than as `ascii` ("0x7f.1"), or
                           // any address in brackets ("[::ffff:127.0.0.1]" reaches 127.0.0.1)
  // Whether the address reads as another host than it reaches.
  bool Disguised() const { return user_info || !plain || number; }
};
// Nothing for a target that is no http or https address or names no host.
std::optional<WebHost> HostReached(const std::string& target);

// Whether path (links and ".." resolved) lies inside the program's own folders named above.
bool WithinProgramFolders(const std::string& path);

// Tests: receives the URI in place of the desktop (true: opened); null restores GIO.
using UriLauncher = std::function<bool(const std::string& uri)>;
void SetUriLauncher(UriLauncher launcher);

}  // namespace DuiLib
