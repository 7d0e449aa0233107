/*
 * Holds comments on entities in a queue table of the session's cache until the Web API accepts
 * them, and hands every other entity request straight to the Web API. A new comment is written to
 * the localComments table and its id marked in the in-flight set in one step, then posted; the
 * answer settles it, deleting the row when accepted and clearing the mark.
 * ResumeLocalCommentsNetworkQueue re-posts each queued row whose id is not marked, so a row is not
 * posted twice while its id is marked. InitOrDie must create the table before any cache call,
 * since comments() throws until then.
 */
#include "core/session/entity_manager.h"

#include <utility>

#include "core/model/message.h"
#include "core/net/web_api.h"
#include "core/session/director.h"
#include "core/storage/sql.h"
#include "core/util/unique_id.h"

namespace ombrel {
namespace {

// One row per comment not yet accepted by the service, keyed by its local id.
const char kLocalCommentsTable[] = "localComments";
// The error name of the service's code 404: the entity is gone, so the comment never will be
// accepted.
const char kNotFound[] = "NOT_FOUND";

const sql::Field kLocalCommentFields[] = {
    sql::Field("commentID", sql::kTypeText, sql::kFlagPrimaryKey),
    sql::Field("content", sql::kTypeText, sql::kFlagNotNull),
    sql::Field("creatorUID", sql::kTypeText, sql::kFlagNotNull),
    sql::Field("entityID", sql::kTypeText, sql::kFlagNotNull),
    sql::Field("createdAt", sql::kTypeInteger, sql::kFlagNotNull),
    sql::Field(sql::kUseEnd),
};

// Unique in this process even for comments made in one second, where the bare time would
// put two comments into one queue row.
std::string NewCommentId(const std::string& entity_id) {
  // The entity id and the timestamp are joined with no separator: entity "e1" with a timestamp of
  // 42 gives "local_e142".
  return "local_" + entity_id + std::to_string(UniqueTimestamp());
}

}  // namespace

EntityManager::EntityManager(Director* director) : ObjectManager(director, "EntityManager") {}

// The worker stops before the lifeline ends, so no queued PostCommentForEntity starts a post whose
// answer would carry an already ended lifeline.
EntityManager::~EntityManager() {
  worker_.Stop();
  EndLifeline();
}

bool EntityManager::InitOrDie() {
  return Locked("InitOrDie", false, [&] {
    // Built in a local and kept only once the table exists, so after a failure comments_ stays
    // null and comments() throws.
    auto comments = std::make_unique<sql::Table>(MainDatabaseHandler(), kLocalCommentsTable,
                                                 kLocalCommentFields);
    if (!comments->createIfMissing()) return false;
    comments_ = std::move(comments);
    return true;
  });
}

const EntityManager* EntityManager::DefaultManager() {
  // The manager pointer is only as lasting as the DefaultDirector pointer it comes from; null with
  // no session or before Init.
  Director* director = Director::DefaultDirector();
  return director ? director->entity_manager() : nullptr;
}

// The queue keeps no sync time: any timestamp is accepted and dropped, and LastTimestamp is always
// 0.
bool EntityManager::UpdateTimestamp(int64_t) const { return true; }

int64_t EntityManager::LastTimestamp() const { return 0; }

sql::Table& EntityManager::comments() const {
  // Every cache method reaches the table through here, so a call before a successful InitOrDie
  // throws instead of dereferencing null.
  if (!comments_) throw sql::Exception("EntityManager: InitOrDie has not run");
  return *comments_;
}

// ---- Records

sql::Record EntityManager::RecordByLocalComment(const LocalComment& comment) const {
  // Bound to the table's field set; each column is set by name.
  sql::Record record(&comments().fieldSet());
  record.setText("commentID", comment.comment_id());
  record.setText("content", comment.content());
  record.setText("creatorUID", comment.creator_uid());
  record.setText("entityID", comment.entity_id());
  record.setInt64("createdAt", comment.created_at());
  return record;
}

std::unique_ptr<LocalComment> EntityManager::LocalCommentFromRecord(const sql::Record& record) {
  // Argument order is creator uid, creation time, content, entity id, comment id, the same order
  // PostCommentForEntity uses.
  return std::make_unique<LocalComment>(
      record.textNamed("creatorUID"), record.numberNamed("createdAt"), record.textNamed("content"),
      record.textNamed("entityID"), record.textNamed("commentID"));
}

// ---- The cache

void EntityManager::SaveLocalCommentToCache(const LocalComment& comment) const {
  // A row with the same comment id is replaced; the result is dropped.
  Locked("SaveLocalCommentToCache", false,
         [&] { return comments().insertOrReplaceRecord(RecordByLocalComment(comment)); });
}

EntityManager::LocalCommentList EntityManager::FetchLocalComments(
    const char* operation, const std::string* entity_id) const {
  // An empty list when the lock step fails.
  return Locked(operation, LocalCommentList(), [&] {
    LocalCommentList list;
    sql::Table& table = comments();
    // Built under Locked: Equals throws on a value it cannot quote.
    table.selectWhere(entity_id ? sql::Equals("entityID", *entity_id) : std::string());
    for (int i = 0; i < table.recordCount(); ++i) {
      list.push_back(LocalCommentFromRecord(*table.recordAt(i)));
    }
    return list;
  });
}

EntityManager::LocalCommentList EntityManager::FetchLocalCommentsFromCache() const {
  return FetchLocalComments("FetchLocalCommentsFromCache", nullptr);
}

EntityManager::LocalCommentList EntityManager::FetchLocalCommentsFromCacheByEntityId(
    const std::string& entity_id) const {
  return FetchLocalComments("FetchLocalCommentsFromCacheByEntityId", &entity_id);
}

bool EntityManager::DeleteLocalCommentFromCacheById(const std::string& comment_id) const {
  return Locked("DeleteLocalCommentFromCacheById", false,
                [&] { return comments().deleteWhere(sql::Equals("commentID", comment_id)); });
}

void EntityManager::DeleteAllLocalCommentsFromCache() const {
  // The empty condition deletes every row of the queue.
  Locked("DeleteAllLocalCommentsFromCache", false, [&] { return comments().deleteWhere(""); });
}

// ---- The comment queue

bool EntityManager::SettleComment(const std::string& comment_id, bool done) const {
  // The row goes before the mark, so a resend never sees an accepted comment unmarked. One
  // whose row stayed keeps its mark: this run never posts it a second time.
  if (done && !DeleteLocalCommentFromCacheById(comment_id)) return false;
  // Also reached when done is false, so a failed comment's row stays queued and the next resume
  // may claim it again.
  EndFlight(comment_id);
  return true;
}

void EntityManager::EndFlight(const std::string& comment_id) const {
  // The set holds the ids of comments a request is posting right now.
  std::lock_guard<std::mutex> lock(in_flight_mutex_);
  in_flight_.erase(comment_id);
}

void EntityManager::PostCommentInBackground(const std::string& content,
                                            const std::string& entity_id,
                                            ResultCallback callback) const {
  // Content, entity id and callback are copied into the task, which runs later on the worker
  // thread.
  const bool posted = worker_.Post(
      [this, content, entity_id, callback] { PostCommentForEntity(content, entity_id, callback); });
  // When the worker takes no more tasks the callback runs at once, on the calling thread.
  if (!posted && callback) callback(false, "the session has ended");
}

void EntityManager::PostCommentForEntity(const std::string& content, const std::string& entity_id,
                                         ResultCallback callback) const {
  std::string uid;
  std::string device_id;
  // Taken from the default session, not this manager's director; uid is empty when there is no
  // session.
  Director::DefaultSessionUser(&uid, &device_id);
  LocalComment comment(uid, NowSeconds(), content, entity_id, NewCommentId(entity_id));
  {
    // Queued and marked in flight in one step, so a resend in between cannot take it.
    std::lock_guard<std::mutex> flight(in_flight_mutex_);
    // The lock order is in_flight_mutex_ first, then the cache lock, as in
    // ResumeLocalCommentsNetworkQueue; SettleComment takes the two one after the other, never
    // nested.
    Locked("PostCommentForEntity", false, [&] {
      sql::Table& table = comments();
      // Ids run ahead of the clock in a burst, so one made soon after a restart could meet
      // a row the run before left queued: never replace one.
      while (table.selectWhere(sql::Equals("commentID", comment.comment_id())) &&
             table.recordCount() > 0) {
        // A fresh id is drawn until no queued row has it, so the insert below never replaces a
        // row.
        comment.set_comment_id(NewCommentId(entity_id));
      }
      return table.insertOrReplaceRecord(RecordByLocalComment(comment));
    });
    // The mark is set whatever the insert returned.
    in_flight_.insert(comment.comment_id());
  }

  // The answer can arrive after this manager is gone; it carries the lifeline and a plain pointer,
  // and touches the manager only inside StoreAnswer.
  std::shared_ptr<Lifeline> lifeline = this->lifeline();
  const EntityManager* self = this;
  WebApi::Api()->PostCommentForEntity(
      content, entity_id,
      [lifeline, self, comment_id = comment.comment_id(), callback = std::move(callback)](
          bool ok, const std::string& error) {
        // Accepted: the row is deleted, then the mark cleared. Refused: only the mark is cleared
        // and the row stays queued.
        StoreAnswer(lifeline, self, "PostCommentForEntity",
                    [&] { return self->SettleComment(comment_id, ok); });
        // The caller hears the service's answer after settling, whatever the cache step did.
        if (callback) callback(ok, error);
      });
}

// For rows already queued: nothing is inserted here, and the id must already be marked by the
// caller.
void EntityManager::PostLocalComment(const LocalComment& comment, ResultCallback callback) const {
  std::shared_ptr<Lifeline> lifeline = this->lifeline();
  const EntityManager* self = this;
  WebApi::Api()->PostCommentForEntity(
      comment.content(), comment.entity_id(),
      [lifeline, self, comment_id = comment.comment_id(), callback = std::move(callback)](
          bool ok, const std::string& error) {
        StoreAnswer(lifeline, self, "PostLocalComment",
                    [&] { return self->SettleComment(comment_id, ok || error == kNotFound); });
        if (callback) callback(ok, error);
      });
}

void EntityManager::ResumeLocalCommentsNetworkQueue() const {
  LocalCommentList claimed;
  {
    // Read under the flight lock: a post that ends meanwhile deletes its row before it leaves
    // the set, so each row read here is either still marked (skipped) or still to be sent.
    std::lock_guard<std::mutex> flight(in_flight_mutex_);
    for (std::unique_ptr<LocalComment>& comment : FetchLocalCommentsFromCache()) {
      // insert().second is true only for an id not yet marked, so only unmarked rows are claimed.
      if (in_flight_.insert(comment->comment_id()).second) claimed.push_back(std::move(comment));
    }
  }
  for (const std::unique_ptr<LocalComment>& comment : claimed) {
    // Posted after the flight lock is released, since an answer arriving at once would take
    // in_flight_mutex_ again in SettleComment; answers are ignored through the empty callback.
    PostLocalComment(*comment, [](bool, const std::string&) {});
  }
}

// ---- Handed to the Web API as they are

void EntityManager::GetEntityById(const std::string& entity_id, EntityCallback callback) const {
  // None of these requests touches the cache; each callback is handed on as given and runs
  // wherever the Web API runs it.
  WebApi::Api()->GetEntityById(entity_id, std::move(callback));
}

void EntityManager::GetEntities(const std::string& created_by, Entity::Type type, int page,
                                int size, EntityListCallback callback) const {
  WebApi::Api()->GetEntities(created_by, type, page, size, std::move(callback));
}

void EntityManager::GetEntitiesByChannelId(const std::string& channel_id, Channel::Type ref_type,
                                           Entity::Type type, const std::string& created_by,
                                           int page, int size, EntityListCallback callback) const {
  WebApi::Api()->GetEntitiesByChannelId(channel_id, ref_type, type, created_by, page, size,
                                        std::move(callback));
}

void EntityManager::PostUploadedEntityInfo(const std::string& ref_id, Channel::Type ref_type,
                                           const std::string& title, const std::string& ext,
                                           int64_t size, const std::string& path,
                                           ResultCallback callback) const {
  WebApi::Api()->PostUploadedEntityInfo(ref_id, ref_type, title, ext, size, path,
                                        std::move(callback));
}

void EntityManager::ShareEntityToChannel(const std::string& entity_id, std::string target_id,
                                         ResultCallback callback) const {
  // Shares to a channel; ShareEntityToIM makes the same call with the IM channel type.
  WebApi::Api()->PutSharedEntity(entity_id, target_id, Message::kChannelTypeChannel,
                                 std::move(callback));
}

void EntityManager::ShareEntityToIM(const std::string& entity_id, std::string target_id,
                                    ResultCallback callback) const {
  WebApi::Api()->PutSharedEntity(entity_id, target_id, Message::kChannelTypeIM,
                                 std::move(callback));
}

void EntityManager::DeleteEnity(const std::string& entity_id, ResultCallback callback) const {
  WebApi::Api()->DeleteEntity(entity_id, std::move(callback));
}

}  // namespace ombrel
