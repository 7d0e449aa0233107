#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/model/channel.h"
#include "core/model/comment.h"
#include "core/model/entity.h"
#include "core/session/object_manager.h"
#include "core/util/ordered_worker.h"

namespace sql {
class Record;
class Table;
}  // namespace sql

namespace ombrel {

class Director;

// Files, snippets and the other shared items (entities) of the team, and the local queue of
// comments on them that the service has not accepted yet (cache table "localComments").
//
// A new comment is queued before its request leaves and leaves the queue once the service
// accepts it, so a comment whose post failed survives until ResumeLocalCommentsNetworkQueue
// sends it again, also in a later session over the same cache. A comment is never sent twice
// at once: the ids of comments whose post is under way are kept, and a resend skips them.
//
// Cache operations take the session's cache lock around their statements only; a failing
// statement is logged in one line and answered with nothing (an empty list). The network
// operations return at once and call their callback exactly once, on an HTTP worker thread,
// outside every lock, after their cache step; cache steps are skipped once this manager is
// gone (its session ended), the callback is still called.
class EntityManager : public ObjectManager {
 public:
  using ResultCallback = std::function<void(bool ok, const std::string& error)>;
  using EntityList = std::vector<std::unique_ptr<Entity>>;
  using EntityListCallback =
      std::function<void(bool ok, const std::string& error, EntityList entities, int total)>;
  using EntityCallback =
      std::function<void(bool ok, const std::string& error, std::unique_ptr<Entity> entity)>;
  using LocalCommentList = std::vector<std::unique_ptr<LocalComment>>;

  explicit EntityManager(Director* director);
  ~EntityManager() override;
  EntityManager(const EntityManager&) = delete;
  EntityManager& operator=(const EntityManager&) = delete;

  bool InitOrDie();
  // The default session's manager, or null.
  static const EntityManager* DefaultManager();

  // Handed to the Web API as they are; nothing is cached.
  void GetEntityById(const std::string& entity_id, EntityCallback callback) const;
  void GetEntities(const std::string& created_by, Entity::Type type, int page, int size,
                   EntityListCallback callback) const;
  void GetEntitiesByChannelId(const std::string& channel_id, Channel::Type ref_type,
                              Entity::Type type, const std::string& created_by, int page, int size,
                              EntityListCallback callback) const;
  void PostUploadedEntityInfo(const std::string& ref_id, Channel::Type ref_type,
                              const std::string& title, const std::string& ext, int64_t size,
                              const std::string& path, ResultCallback callback) const;
  void ShareEntityToChannel(const std::string& entity_id, std::string target_id,
                            ResultCallback callback) const;
  void ShareEntityToIM(const std::string& entity_id, std::string target_id,
                       ResultCallback callback) const;
  void DeleteEnity(const std::string& entity_id, ResultCallback callback) const;

  // Queues the comment of the signed-in user, then posts it; it leaves the queue when the
  // service accepts it and stays there on any failure.
  void PostCommentForEntity(const std::string& content, const std::string& entity_id,
                            ResultCallback callback) const;
  // PostCommentForEntity on this manager's worker, so the caller's thread never waits for the
  // comment to be queued; comments asked for one after another are posted in that order.
  void PostCommentInBackground(const std::string& content, const std::string& entity_id,
                               ResultCallback callback) const;
  // Posts every queued comment again, except those whose post is still under way. Each one
  // leaves the queue when accepted, or when the service no longer has its entity.
  void ResumeLocalCommentsNetworkQueue() const;

  // Inserts or replaces the comment's row.
  void SaveLocalCommentToCache(const LocalComment& comment) const;
  LocalCommentList FetchLocalCommentsFromCache() const;
  LocalCommentList FetchLocalCommentsFromCacheByEntityId(const std::string& entity_id) const;
  bool DeleteLocalCommentFromCacheById(const std::string& comment_id) const;
  void DeleteAllLocalCommentsFromCache() const;

  // No timestamp is kept: true and 0.
  bool UpdateTimestamp(int64_t timestamp) const override;
  int64_t LastTimestamp() const override;

 private:
  sql::Table& comments() const;
  // Posts a queued comment again (the caller has marked it in flight).
  void PostLocalComment(const LocalComment& comment, ResultCallback callback) const;
  // After a post's answer: takes the comment out of the queue when done (accepted, or its
  // entity is gone), and the mark off unless its row could not be removed; false then.
  bool SettleComment(const std::string& comment_id, bool done) const;
  void EndFlight(const std::string& comment_id) const;
  sql::Record RecordByLocalComment(const LocalComment& comment) const;
  static std::unique_ptr<LocalComment> LocalCommentFromRecord(const sql::Record& record);
  // Every queued comment, or those of one entity.
  LocalCommentList FetchLocalComments(const char* operation, const std::string* entity_id) const;

  std::unique_ptr<sql::Table> comments_;
  // Ids of the queued comments whose post is under way, or that were accepted but whose row
  // could not be removed (never posted again by this run). Lock order: in_flight_mutex_ before
  // the cache lock, never the other way round.
  mutable std::mutex in_flight_mutex_;
  mutable std::set<std::string> in_flight_;
  // Last member: stopped (what is queued run) before the rest goes.
  mutable OrderedWorker worker_;
};

}  // namespace ombrel
