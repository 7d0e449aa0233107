#include "core/net/curl_library.h"

#include <dlfcn.h>

#include <mutex>

#include "core/util/log.h"

namespace ombrel {
namespace {

constexpr const char* kLibCurl = "libcurl.so.4";

CurlLibrary g_library{};
const CurlLibrary* g_loaded = nullptr;
std::string g_error;
std::once_flag g_once;

std::string LoadError(const char* soname, const char* why) {
  return std::string(soname) + " could not be loaded: " + (why ? why : "unknown error");
}

// Fills *fn from the library; false (and the reason in *error) when it is missing.
template <typename Fn>
bool Resolve(void* library, const char* soname, const char* name, Fn* fn, std::string* error) {
  dlerror();
  void* symbol = dlsym(library, name);
  if (!symbol) {
    const char* why = dlerror();
    *error = LoadError(soname, why ? why : name);
    return false;
  }
  *fn = reinterpret_cast<Fn>(symbol);
  return true;
}

void Load() {
  if (!OpenCurlLibrary(kLibCurl, &g_library, &g_error)) {
    log_error("%s", g_error.c_str());
    return;
  }
  // Before any other libcurl call, and before a worker thread can make one.
  CURLcode init = g_library.global_init(CURL_GLOBAL_DEFAULT);
  if (init != CURLE_OK) {
    g_error = std::string("curl_global_init failed: ") + g_library.easy_strerror(init);
    log_error("%s", g_error.c_str());
    return;
  }
  g_loaded = &g_library;
}

}  // namespace

bool OpenCurlLibrary(const char* soname, CurlLibrary* out, std::string* error) {
  // RTLD_LOCAL: its symbols stay out of the global namespace, where nothing of ours needs them.
  void* library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    *error = LoadError(soname, dlerror());
    return false;
  }
  CurlLibrary l{};
  bool ok = Resolve(library, soname, "curl_global_init", &l.global_init, error) &&
            Resolve(library, soname, "curl_easy_init", &l.easy_init, error) &&
            Resolve(library, soname, "curl_easy_cleanup", &l.easy_cleanup, error) &&
            Resolve(library, soname, "curl_easy_reset", &l.easy_reset, error) &&
            Resolve(library, soname, "curl_easy_setopt", &l.easy_setopt, error) &&
            Resolve(library, soname, "curl_easy_perform", &l.easy_perform, error) &&
            Resolve(library, soname, "curl_easy_getinfo", &l.easy_getinfo, error) &&
            Resolve(library, soname, "curl_easy_strerror", &l.easy_strerror, error) &&
            Resolve(library, soname, "curl_slist_append", &l.slist_append, error) &&
            Resolve(library, soname, "curl_slist_free_all", &l.slist_free_all, error) &&
            Resolve(library, soname, "curl_url", &l.url, error) &&
            Resolve(library, soname, "curl_url_cleanup", &l.url_cleanup, error) &&
            Resolve(library, soname, "curl_url_set", &l.url_set, error) &&
            Resolve(library, soname, "curl_url_get", &l.url_get, error) &&
            Resolve(library, soname, "curl_free", &l.free, error);
  if (!ok) {
    dlclose(library);
    return false;
  }
  // Never closed: the functions stay valid for the life of the process.
  *out = l;
  return true;
}

const CurlLibrary* LoadCurlLibrary() {
  std::call_once(g_once, Load);
  return g_loaded;
}

std::string CurlLibraryError() {
  std::call_once(g_once, Load);
  return g_error;
}

}  // namespace ombrel
