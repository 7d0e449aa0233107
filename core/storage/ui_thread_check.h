#pragma once

// The UI thread never waits on SQLite. Test builds make that a checked rule: the window layer
// names its thread here, a test installs a handler, and every cache statement run on that
// thread (outside an allowed scope) reaches the handler with the statement's text before it
// runs. Without a handler (the installed program) the check costs one atomic load.

#include <string>
#include <thread>

namespace ombrel {

// The calling thread is the program's UI thread (std::thread::id(): none).
void RegisterUiThread();
void RegisterUiThread(std::thread::id thread);

// Test builds: called on the UI thread with the text of a cache statement about to run there;
// null (the default) switches the check off.
using CacheCallOnUiThreadHandler = void (*)(const std::string& statement);
void SetCacheCallOnUiThreadHandler(CacheCallOnUiThreadHandler handler);

// The storage layer calls this before it compiles or runs a statement.
void CheckCacheCallThread(const std::string& statement);

// A scope whose cache calls on the UI thread are let through. Only for paths that still read
// the cache on the UI thread until they move to a worker, and for tests that seed the cache.
class ScopedCacheOnUiThreadAllowed {
 public:
  ScopedCacheOnUiThreadAllowed();
  ~ScopedCacheOnUiThreadAllowed();
  ScopedCacheOnUiThreadAllowed(const ScopedCacheOnUiThreadAllowed&) = delete;
  ScopedCacheOnUiThreadAllowed& operator=(const ScopedCacheOnUiThreadAllowed&) = delete;
};

}  // namespace ombrel
