#include "core/session/director.h"

#include <sqlite3.h>

#include <string>
#include <utility>

#include "core/net/web_api_setting.h"
#include "core/session/call_manager.h"
#include "core/session/channel_manager.h"
#include "core/session/chat_manager.h"
#include "core/session/entity_manager.h"
#include "core/session/im_manager.h"
#include "core/session/service_manager.h"
#include "core/session/star_manager.h"
#include "core/session/team_roster.h"
#include "core/session/user_manager.h"
#include "core/session/xmpp_client.h"
#include "core/storage/broken_file.h"
#include "core/storage/channel_member_table.h"
#include "core/storage/kv_table.h"
#include "core/storage/meta_table.h"
#include "core/storage/sql.h"
#include "core/util/file_utils.h"
#include "core/util/log.h"
#include "core/util/memory_cache.h"

namespace ombrel {
namespace {

// 10: every channel's members in one table; up to 9 each channel had a table of its own.
constexpr int kCacheVersion = 10;
constexpr int kOneTablePerChannelVersion = 9;

// Brings an older cache to this layout in one transaction, so that a failure (or a crash
// part-way) leaves it as it was, to be tried again at the next open. Member tables of the old
// layout are moved whatever the version says: an older build may have written some since.
// Answers the version the cache then has.
int UpgradeLayout(sqlite3* db, MetaTable* meta, int version) {
  try {
    if (version != kOneTablePerChannelVersion &&
        !ChannelMemberTable::HasOneTablePerChannelTables(db)) {
      return version;
    }
    sql::Transaction transaction(db);
    const int moved = ChannelMemberTable::MoveOneTablePerChannelLayout(db);
    // An older number stays: whatever else changed since then is the caller's to judge.
    if (version == kOneTablePerChannelVersion) meta->SetVersion(kCacheVersion);
    transaction.commit();
    if (moved > 0) log("Director: moved the members of %d channels into one table", moved);
    return meta->GetVersion();
  } catch (const sql::Exception& e) {
    log_error("Director: the cache's layout could not be brought up to date: %s",
              e.message().c_str());
    return version;
  }
}

std::mutex g_default_mutex;
// Never destroyed: a session still installed when the process exits is not torn down among
// the static destructors, after what it uses may have gone.
std::shared_ptr<Director>& g_default_director = *new std::shared_ptr<Director>();

}  // namespace

Director::Director() : team_roster_(std::make_unique<TeamRoster>()) {}

Director::~Director() {
  // The client first: it stores through the managers. Joined unless this runs on its own
  // thread, where it stops storing right away and ends after the current callback.
  std::shared_ptr<XmppClient> xmpp;
  {
    std::lock_guard<std::mutex> lock(fields_mutex_);
    xmpp = std::move(xmpp_);
  }
  if (xmpp) {
    XmppClient::Uninstall(xmpp.get());
    xmpp->Shutdown();
  }
  // The managers go next: their tables refer to the database closed below.
  CloseCache();
}

void Director::ResetManagers() {
  // In the order chat, user, channel, star, entity, IM, service, call.
  chat_manager_.reset();
  user_manager_.reset();
  channel_manager_.reset();
  star_manager_.reset();
  entity_manager_.reset();
  im_manager_.reset();
  service_manager_.reset();
  call_manager_.reset();
}

Director* Director::DefaultDirector() {
  std::lock_guard<std::mutex> lock(g_default_mutex);
  return g_default_director.get();
}

std::shared_ptr<Director> Director::DefaultSession() {
  std::lock_guard<std::mutex> lock(g_default_mutex);
  return g_default_director;
}

void Director::ResetDefaultDirector(Director* director) {
  std::shared_ptr<Director> old;
  {
    std::lock_guard<std::mutex> lock(g_default_mutex);
    if (director == g_default_director.get()) return;
    old = std::move(g_default_director);
    g_default_director.reset(director);
  }
  // Released outside the slot's lock: the session's destructor joins its XMPP thread.
  old.reset();
}

bool Director::DefaultTeamCredentials(std::string* team_subdomain, std::unique_ptr<Token>* token) {
  std::lock_guard<std::mutex> lock(g_default_mutex);
  Director* d = g_default_director.get();
  if (!d) return false;
  std::lock_guard<std::mutex> fields(d->fields_mutex_);
  if (!d->current_team_ || !d->token_) return false;
  *team_subdomain = d->current_team_->team_subdomain();
  *token = d->token_->Clone();
  return true;
}

void Director::DefaultSessionUser(std::string* uid, std::string* device_id) {
  std::lock_guard<std::mutex> lock(g_default_mutex);
  Director* d = g_default_director.get();
  std::unique_lock<std::mutex> fields;
  if (d) fields = std::unique_lock<std::mutex>(d->fields_mutex_);
  if (uid) *uid = d && d->me_ ? d->me_->uid() : std::string();
  if (device_id) *device_id = d ? d->device_id_ : std::string();
}

std::shared_ptr<const User> Director::me() const {
  std::lock_guard<std::mutex> lock(fields_mutex_);
  return me_;
}

std::shared_ptr<const Team> Director::current_team() const {
  std::lock_guard<std::mutex> lock(fields_mutex_);
  return current_team_;
}

std::shared_ptr<const Token> Director::token() const {
  std::lock_guard<std::mutex> lock(fields_mutex_);
  return token_;
}

std::string Director::cache_path() const {
  std::lock_guard<std::mutex> lock(fields_mutex_);
  return cache_path_;
}

std::string Director::cache_folder() const {
  std::lock_guard<std::mutex> lock(fields_mutex_);
  return cache_folder_;
}

std::string Director::device_id() const {
  std::lock_guard<std::mutex> lock(fields_mutex_);
  return device_id_;
}

std::shared_ptr<XmppClient> Director::xmpp_client() const {
  std::lock_guard<std::mutex> lock(fields_mutex_);
  return xmpp_;
}

bool Director::Init(const User& user, const Team& team, int64_t permission, const Token& token,
                    const std::string& cache_path, const std::string& voice_path,
                    const std::string& device_id, const std::string& client_version,
                    const std::string& store_name) {
  log("Director voice path %s", voice_path.c_str());
  std::string folder =
      cache_path.empty() ? FileUtils::SharedFileUtils()->DefaultDataPath() : cache_path;
  {
    std::lock_guard<std::mutex> lock(fields_mutex_);
    me_ = user.Clone();
    current_team_ = team.Clone();
    token_ = token.Clone();
    device_id_ = device_id;
    cache_path_ = std::move(folder);
  }
  permission_ = permission;
  WebApiSetting::ResetInstance(new WebApiSetting(client_version, device_id, store_name));
  const bool ok = InitAllObjectManagers();
  if (chat_manager_) {
    chat_manager_->set_voice_message_cache_path(
        voice_path.empty() ? FileUtils::SharedFileUtils()->DefaultDataPath() : voice_path);
  }
  // The session's XMPP account; it connects when asked to. The client it replaces is
  // stopped, its threads joined, before this returns.
  auto xmpp = std::make_shared<XmppClient>();
  xmpp->Init(token, device_id);
  if (chat_manager_) xmpp->SetMessageSink(chat_manager_->MessageSink());
  // First among the presence observers: the windows told of a change find it there.
  xmpp->AddUserStatusHandler(team_roster_.get());
  std::shared_ptr<XmppClient> replaced;
  {
    std::lock_guard<std::mutex> lock(fields_mutex_);
    replaced = std::exchange(xmpp_, xmpp);
  }
  XmppClient::ResetShared(xmpp);
  if (replaced) replaced->Shutdown();
  // The counters belong to the session just replaced, whose client is stopped now.
  MemoryCache::SharedCache()->Clear();
  return ok;
}

bool Director::InitAllObjectManagers() {
  const std::string path = CacheFilePath();
  bool ready = SetUpCache(path);
  // A file SQLite cannot use any more would fail every later start the same way: it is kept
  // aside and a new cache made, which the service fills again. Checked when the start fails,
  // or when a run found damage where the start does not look.
  const bool damage_seen = !path.empty() && sql::TakeCheckRequest(path);
  if ((!ready || damage_seen) && !path.empty() && sql::IsBrokenFile(path)) {
    CloseCache();
    if (!sql::SetAsideBrokenFile(path).empty()) ready = SetUpCache(path);
  }
  if (!ready) return false;
  user_manager_->SyncRosterWithCache();
  channel_manager_->SyncRosterWithCache();
  im_manager_->SyncRosterWithCache();
  service_manager_->SyncRosterWithCache();
  return true;
}

void Director::CloseCache() {
  // Managers hold tables of the database about to be closed.
  ResetManagers();
  {
    std::lock_guard<std::mutex> lock(fields_mutex_);
    cache_folder_.clear();
  }
  kv_table_.reset();
  meta_table_.reset();
  if (database_) database_->close();
  database_.reset();
}

bool Director::SetUpCache(const std::string& path) {
  CloseCache();
  const bool opened = !path.empty() && OpenCache(path);
  // Nothing of the session replaced stays on show.
  team_roster_->Clear();

  // Created in the order user, channel, IM, entity, star, service, chat, call. They are
  // created also without a cache, so that a caller that goes on regardless finds managers
  // that answer "nothing stored" instead of null pointers.
  user_manager_ = std::make_unique<UserManager>(this);
  channel_manager_ = std::make_unique<ChannelManager>(this);
  im_manager_ = std::make_unique<IMManager>(this);
  entity_manager_ = std::make_unique<EntityManager>(this);
  star_manager_ = std::make_unique<StarManager>(this);
  service_manager_ = std::make_unique<ServiceManager>(this);
  chat_manager_ = std::make_unique<ChatManager>(this);
  call_manager_ = std::make_unique<CallManager>(this);
  if (!opened) return false;

  // Set up in the order user, channel, IM, chat, entity, service, call (the star manager
  // has no set-up), stopping at the first that fails.
  if (!user_manager_->InitOrDie() || !channel_manager_->InitOrDie() || !im_manager_->InitOrDie() ||
      !chat_manager_->InitOrDie() || !entity_manager_->InitOrDie() ||
      !service_manager_->InitOrDie() || !call_manager_->InitOrDie()) {
    log_error("Director: the cache tables could not be set up");
    return false;
  }
  return true;
}

std::string Director::CacheFilePath() const {
  // The team id and uid come from the service: they must stay one folder name each.
  const std::string team_id = current_team()->team_id();
  const std::string uid = me()->uid();
  for (const std::string& part : {team_id, uid}) {
    if (part.empty() || part == "." || part == ".." ||
        part.find_first_of("/\\") != std::string::npos || part.find('\0') != std::string::npos) {
      log_error("Director: unusable cache folder name '%s'", part.c_str());
      return std::string();
    }
  }
  return cache_path() + "/" + team_id + "/" + uid + "/Ombrel.db";
}

bool Director::OpenCache(const std::string& path) {
  const std::string folder = path.substr(0, path.rfind('/'));
  FileUtils* files = FileUtils::SharedFileUtils();
  if (!files->IsDirectoryExist(folder) && !files->CreateDirectoryW(folder)) {
    log_error("Director: cannot create %s", folder.c_str());
    return false;
  }
  try {
    // Made private before SQLite opens it: its -wal and -shm files take the same mode.
    files->CreatePrivateFile(path);
    std::unique_ptr<sql::Database> database;
    if (!OpenWriteAheadLog(path, false, &database)) {
      // A full disk has no room for the log's shared index: it is kept in this process's
      // memory instead, the file locked to this process, and the cache opened as it is.
      log_warning(
          "Director: no room for the cache's shared index; %s is opened for this "
          "process alone",
          path.c_str());
      OpenWriteAheadLog(path, true, &database);
      // The disk is still full: the log stays small from the start, as after a refusal.
      sql::KeepLogSmall(database->handle());
    }
    auto meta = std::make_unique<MetaTable>(database->handle());
    meta->InitOrDie(kCacheVersion, kCacheVersion);
    // An older cache is kept, its layout brought up to date where this program knows how;
    // for the rest the caller asks IsLocalCacheDepreacted and decides.
    const int version = UpgradeLayout(database->handle(), meta.get(), meta->GetVersion());
    if (version < kCacheVersion) {
      log_warning("Director: the cache was written by version %d (this is %d)", version,
                  kCacheVersion);
    }
    auto kv = std::make_unique<KvTable>(database->handle());
    if (!kv->InitOrDie()) {
      log_error("Director: the key-value table could not be set up");
      database->close();
      return false;
    }
    database_ = std::move(database);
    meta_table_ = std::move(meta);
    kv_table_ = std::move(kv);
    {
      std::lock_guard<std::mutex> lock(fields_mutex_);
      cache_folder_ = folder;
    }
    return true;
  } catch (const sql::Exception& e) {
    log_error("Director: cache database %s: %s", path.c_str(), e.message().c_str());
    return false;
  }
}

bool Director::OpenWriteAheadLog(const std::string& path, bool exclusive,
                                 std::unique_ptr<sql::Database>* opened) {
  auto database = std::make_unique<sql::Database>();
  database->open(path);
  sql::RecordSet answer(database->handle());
  try {
    if (exclusive) answer.query("PRAGMA locking_mode=EXCLUSIVE");
    // A write-ahead log: a commit no longer waits for the whole file to reach the disk, and
    // the cache stays consistent when the program is killed. A file that is not a database
    // fails here, at its first read.
    answer.query("PRAGMA journal_mode=WAL");
  } catch (const sql::Exception&) {
    if (exclusive || (answer.resultCode() & 0xff) != SQLITE_IOERR) throw;
    return false;
  }
  answer.query("PRAGMA synchronous=NORMAL");
  // The log keeps SQLite's own bounds, which cost a write nothing, until the disk runs out of
  // room (see sql::KeepLogSmall); its room goes back to the disk when the chat manager stores
  // again what it refused.
  *opened = std::move(database);
  return true;
}

void Director::Connect(unsigned timeout_seconds, std::function<void(bool ok)> callback) const {
  std::shared_ptr<XmppClient> xmpp = xmpp_client();
  if (!xmpp) {
    log_error("Director::Connect: no XMPP client");
    if (callback) callback(false);
    return;
  }
  xmpp->set_connect_timeout(timeout_seconds);
  xmpp->Connect([callback = std::move(callback)](bool ok, XmppClient::AuthResult) {
    if (callback) callback(ok);
  });
}

void Director::Reconnect(std::function<void(bool ok)> callback) const {
  std::shared_ptr<XmppClient> xmpp = xmpp_client();
  if (!xmpp) {
    log_error("Director::Reconnect: no XMPP client");
    if (callback) callback(false);
    return;
  }
  xmpp->Reconnect([callback = std::move(callback)](bool ok, XmppClient::AuthResult) {
    if (callback) callback(ok);
  });
}

void Director::Disconnect(std::function<void(bool ok)> callback) const {
  std::shared_ptr<XmppClient> xmpp = xmpp_client();
  if (!xmpp) {
    if (callback) callback(false);
    return;
  }
  xmpp->Disconnect([callback = std::move(callback)](bool ok) {
    if (callback) callback(ok);
  });
}

std::string Director::XmppHost() const {
  std::shared_ptr<XmppClient> xmpp = xmpp_client();
  return xmpp ? xmpp->host() : std::string();
}

void Director::AddConnectionStateHandler(ConnectionStateHandler* handler) const {
  if (std::shared_ptr<XmppClient> xmpp = xmpp_client()) {
    xmpp->AddConnectionStateHandler(handler);
  }
}

void Director::RemoveConnectionStateHandler(ConnectionStateHandler* handler) const {
  if (std::shared_ptr<XmppClient> xmpp = xmpp_client()) {
    xmpp->RemoveConnectionStateHandler(handler);
  }
}

bool Director::HasPermission(Permission p) const {
  log("permission = %d, enum = %d", static_cast<int>(permission()), static_cast<int>(p));
  return (permission() & static_cast<int64_t>(p)) != 0;
}

bool Director::IsLocalCacheDepreacted() const {
  std::lock_guard<std::mutex> lock(lock_);
  if (!meta_table_) return true;
  try {
    return meta_table_->GetVersion() < kCacheVersion;
  } catch (const sql::Exception& e) {
    log_error("Director: cache version: %s", e.message().c_str());
    return true;
  }
}

void Director::set_me(const User& user) {
  std::shared_ptr<const User> replacement = user.Clone();
  std::lock_guard<std::mutex> lock(fields_mutex_);
  me_ = std::move(replacement);
}

void Director::set_token(const Token& token) {
  std::shared_ptr<const Token> replacement = token.Clone();
  std::lock_guard<std::mutex> lock(fields_mutex_);
  token_ = std::move(replacement);
}

}  // namespace ombrel
