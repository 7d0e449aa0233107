#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/model/star.h"
#include "core/session/object_manager.h"

namespace ombrel {

class Director;

// The signed-in user's favourites (stars). No table of its own: starring or unstarring a
// message also marks it in the chat manager's message cache at once, before the service
// answers, so the user sees the change; when the service does not accept the change, the
// message's flag is put back as it was.
//
// The network operations return at once; each calls its callback exactly once, on an HTTP
// worker thread, outside every lock, with the service's answer. Nothing here throws: a failing
// cache statement is logged in one line. The put-back is skipped once this manager is gone
// (its session ended); the callback is still called.
class StarManager : public ObjectManager {
 public:
  using ResultCallback = std::function<void(bool ok, const std::string& error)>;
  using StarList = std::vector<std::unique_ptr<Star>>;
  // total is the service's count of favourites, -1 on failure.
  using StarListCallback =
      std::function<void(bool ok, const std::string& error, StarList stars, int total)>;

  explicit StarManager(Director* director);
  ~StarManager() override;
  StarManager(const StarManager&) = delete;
  StarManager& operator=(const StarManager&) = delete;

  bool InitOrDie();
  // The default session's manager, or null.
  static const StarManager* DefaultManager();

  // One page of favourites, straight from the service.
  void GetStarredItems(int page, int size, StarListCallback callback) const;
  // A message (type message) is marked starred in its conversation at once.
  void StarItem(Star::Type type, const std::string& channel_id, const std::string& item_id,
                ResultCallback callback) const;
  // Removes a favourite by its id; the cache is not touched.
  void UnstarItem(const std::string& star_id, ResultCallback callback) const;
  // The message is marked not starred in its conversation at once.
  void UnstarMessage(const std::string& channel_id, const std::string& message_id,
                     ResultCallback callback) const;

  // "starTimestamp" in the key-value table; nothing here writes it.
  bool UpdateTimestamp(int64_t timestamp) const override;
  int64_t LastTimestamp() const override;

 private:
  // Marks the cached message and answers its flag from before, when it was cached.
  std::optional<bool> MarkMessage(const std::string& channel_id, const std::string& message_id,
                                  bool star) const;
  // The callback for the request of a mark: on failure the flag is put back to `before`.
  ResultCallback PutBackOnFailure(const std::string& channel_id, const std::string& message_id,
                                  std::optional<bool> before, ResultCallback callback) const;
  // The cached message's flag, or nothing when the message is not cached.
  std::optional<bool> CachedStarFlag(const std::string& channel_id,
                                     const std::string& message_id) const;
  void SetCachedStarFlag(const std::string& channel_id, const std::string& message_id,
                         bool star) const;
};

}  // namespace ombrel
