#pragma once

#include <curl/curl.h>

#include <string>

namespace ombrel {

// The libcurl functions the core calls. libcurl and the libraries it pulls in (TLS, LDAP,
// Kerberos, SSH...) are loaded on the first transfer rather than linked in: resolving their
// symbols at start-up costs more than the first window needs, and no window needs HTTP
// before it is shown.
struct CurlLibrary {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL* handle);
  void (*easy_reset)(CURL* handle);
  CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
  CURLcode (*easy_perform)(CURL* handle);
  CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...);
  const char* (*easy_strerror)(CURLcode code);
  curl_slist* (*slist_append)(curl_slist* list, const char* text);
  void (*slist_free_all)(curl_slist* list);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU* url);
  CURLUcode (*url_set)(CURLU* url, CURLUPart part, const char* content, unsigned int flags);
  CURLUcode (*url_get)(const CURLU* url, CURLUPart part, char** content, unsigned int flags);
  void (*free)(void* p);
};

// libcurl, loaded and globally initialised (curl_global_init, once per process) on the first
// call from any thread; null when it cannot be loaded, and then for good.
const CurlLibrary* LoadCurlLibrary();

// Opens the library soname and fills *out; false with the reason in *error (naming soname)
// when it cannot be opened or lacks a function. Does not initialise it.
bool OpenCurlLibrary(const char* soname, CurlLibrary* out, std::string* error);

// Why LoadCurlLibrary returns null (loading first if need be); empty when it loaded.
std::string CurlLibraryError();

}  // namespace ombrel
