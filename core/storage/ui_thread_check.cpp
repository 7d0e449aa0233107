/*
 * Keeps the registered UI thread and the handler in atomics, plus a per-thread count of allowed
 * scopes; CheckCacheCallThread reaches the handler only when one is set, the count is zero and the
 * caller is the registered thread.
 */
#include "core/storage/ui_thread_check.h"

#include <atomic>

namespace ombrel {
namespace {

std::atomic<std::thread::id> g_ui_thread{std::thread::id()};
std::atomic<CacheCallOnUiThreadHandler> g_handler{nullptr};
// Per thread, so one thread's allowed scope never lets another thread's calls through; a count
// rather than a flag, so nested scopes work.
thread_local int t_allowed_depth = 0;

}  // namespace

void RegisterUiThread() { RegisterUiThread(std::this_thread::get_id()); }

void RegisterUiThread(std::thread::id thread) { g_ui_thread.store(thread); }

void SetCacheCallOnUiThreadHandler(CacheCallOnUiThreadHandler handler) { g_handler.store(handler); }

void CheckCacheCallThread(const std::string& statement) {
  const CacheCallOnUiThreadHandler handler = g_handler.load(std::memory_order_relaxed);
  if (handler == nullptr || t_allowed_depth > 0) return;
  if (std::this_thread::get_id() != g_ui_thread.load()) return;
  handler(statement);
}

ScopedCacheOnUiThreadAllowed::ScopedCacheOnUiThreadAllowed() { ++t_allowed_depth; }

ScopedCacheOnUiThreadAllowed::~ScopedCacheOnUiThreadAllowed() { --t_allowed_depth; }

}  // namespace ombrel
