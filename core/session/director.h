#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/model/team.h"
#include "core/model/token.h"
#include "core/model/user.h"

namespace sql {
class Database;
}

namespace ombrel {

class CallManager;
class ConnectionStateHandler;
class ChatManager;
class ChannelManager;
class EntityManager;
class IMManager;
class ServiceManager;
class StarManager;
class TeamRoster;
class UserManager;
class XmppClient;
class KvTable;
class MetaTable;

// Bits of the team permission mask.
enum Permission : int64_t {
  kPermissionCreatePublicChannel = 2,
  kPermissionCreatePrivateChannel = 4,
  kPermissionConfigureServices = 16384,
};

// The signed-in session: who is signed in where, the session token, the permission mask and
// the per-account cache database with the one lock every cache operation takes.
class Director {
 public:
  Director();
  virtual ~Director();
  Director(const Director&) = delete;
  Director& operator=(const Director&) = delete;

  // The process-wide session, or null. The thread that signs in replaces it (the program's
  // sign-in worker, through ResetDefaultDirector), and the program ends it at quit once that
  // worker has finished; other threads only read it. The pointer is not held: it stays valid
  // only where no replacement can run meanwhile (on the replacing thread, or once signing in
  // is over, as in the windows opened after it). Anything else, and work that ends later,
  // holds the session through DefaultSession.
  static Director* DefaultDirector();
  // The process-wide session, shared, or null. Work that ends later on another thread keeps
  // a std::weak_ptr to the session it was started for and does nothing once that has gone.
  static std::shared_ptr<Director> DefaultSession();
  // Installs director as the default (the core owns it from then on) and drops the current
  // one, which is deleted here unless a callback holds it at that moment; then by that
  // callback when it lets go. Installing the current default again changes nothing. Any
  // thread, one at a time; readers on other threads see the old session or the new one.
  static void ResetDefaultDirector(Director* director);
  // Copies of the default session's team subdomain and token, taken together under the
  // slot's lock; false when there is no session with a team and a token.
  static bool DefaultTeamCredentials(std::string* team_subdomain, std::unique_ptr<Token>* token);
  // The default session's signed-in uid and this client's device id, taken under the slot's
  // lock (empty when there is no session), for code that runs on any thread.
  static void DefaultSessionUser(std::string* uid, std::string* device_id);

  // Runs on the thread that signs in, before the session is installed: other threads see
  // what it sets once they reach the session through the default slot.
  // Fills the session from the sign-in results, opens its cache database under
  // cache_path/<team id>/<uid>/Ombrel.db (one that SQLite finds broken is kept aside under
  // another name, see sql::SetAsideBrokenFile, and a new one made), creates every manager and
  // installs the session's XMPP client (the one it replaces is stopped and joined first),
  // which signs in as this user on this device and stores through this session's chat
  // manager; does not connect.
  // The client is stopped (and uninstalled) when the session goes.
  // False when the cache could not be opened or set up: the session is not ready. The
  // managers exist either way; without a cache they store nothing and find nothing.
  bool Init(const User& user, const Team& team, int64_t permission, const Token& token,
            const std::string& cache_path, const std::string& voice_path,
            const std::string& device_id, const std::string& client_version,
            const std::string& store_name);

  // The connection of the session's XMPP client. Each callback is called exactly once, on
  // the client's thread, or at once with false when there is no client. Connect also makes
  // timeout_seconds the client's time-out for connecting, for a sent message's
  // acknowledgement and for disconnecting.
  void Connect(unsigned timeout_seconds, std::function<void(bool ok)> callback) const;
  void Reconnect(std::function<void(bool ok)> callback) const;
  void Disconnect(std::function<void(bool ok)> callback) const;
  // The server host the client connects to; empty without a client.
  std::string XmppHost() const;
  // Adding does not check for duplicates; removing takes out the first equal pointer.
  void AddConnectionStateHandler(ConnectionStateHandler* handler) const;
  void RemoveConnectionStateHandler(ConnectionStateHandler* handler) const;

  bool HasPermission(Permission p) const;
  // True when the cache was written by an older schema (or is not open).
  bool IsLocalCacheDepreacted() const;

  // Safe to read and set on any thread (the permission is set by the request that fetched it).
  // Replacing a snapshot (set_me, set_token, Init) never changes or frees one handed out
  // before.
  std::shared_ptr<const User> me() const;
  std::shared_ptr<const Team> current_team() const;
  std::shared_ptr<const Token> token() const;
  void set_me(const User& user);
  void set_token(const Token& token);
  int64_t permission() const { return permission_.load(); }
  void set_permission(int64_t permission) { permission_.store(permission); }
  std::string cache_path() const;
  // The folder of the open cache file; "" without one. Set by Init.
  std::string cache_folder() const;
  std::string device_id() const;
  // The session's XMPP client; null before Init.
  std::shared_ptr<XmppClient> xmpp_client() const;

  // The managers of this session; null until Init has created them, then fixed.
  const UserManager* user_manager() const { return user_manager_.get(); }
  const ChannelManager* channel_manager() const { return channel_manager_.get(); }
  const IMManager* im_manager() const { return im_manager_.get(); }
  ChatManager* chat_manager() const { return chat_manager_.get(); }
  const EntityManager* entity_manager() const { return entity_manager_.get(); }
  const StarManager* star_manager() const { return star_manager_.get(); }
  const ServiceManager* service_manager() const { return service_manager_.get(); }
  const CallManager* call_manager() const { return call_manager_.get(); }
  // What the windows show of the team, kept in step with the cache by the managers; one
  // object for the director's life.
  TeamRoster* team_roster() const { return team_roster_.get(); }

 private:
  friend class ObjectManager;

  // Sets up the cache and the managers over it; a cache file SQLite cannot use any more is
  // set aside for a new one. False when no cache could be set up.
  bool InitAllObjectManagers();
  // Makes every manager anew over the cache file at path, opened with its meta and key-value
  // tables, and sets up their tables; false when there is no path or the file cannot be opened
  // or set up (the managers then store nothing).
  bool SetUpCache(const std::string& path);
  // <cache path>/<team id>/<uid>/Ombrel.db; "" when the ids cannot be folder names.
  std::string CacheFilePath() const;
  bool OpenCache(const std::string& path);
  // Opens the file with a write-ahead log, its index shared with other processes, or with
  // `exclusive` held in this process's memory. False (nothing opened) when the shared index
  // cannot be made (a disk I/O error); throws sql::Exception for any other failure.
  static bool OpenWriteAheadLog(const std::string& path, bool exclusive,
                                std::unique_ptr<sql::Database>* opened);
  // The managers first: their tables refer to the database.
  void CloseCache();
  void ResetManagers();

  // Guards the identity fields and the client pointer, which other threads read.
  mutable std::mutex fields_mutex_;
  std::shared_ptr<const User> me_;
  std::shared_ptr<const Team> current_team_;
  std::shared_ptr<const Token> token_;
  std::string cache_path_;
  std::string cache_folder_;
  std::string device_id_;
  std::shared_ptr<XmppClient> xmpp_;
  std::atomic<int64_t> permission_{0};
  std::unique_ptr<sql::Database> database_;
  mutable std::mutex lock_;
  std::unique_ptr<KvTable> kv_table_;
  std::unique_ptr<UserManager> user_manager_;
  std::unique_ptr<ChannelManager> channel_manager_;
  std::unique_ptr<IMManager> im_manager_;
  std::unique_ptr<EntityManager> entity_manager_;
  std::unique_ptr<StarManager> star_manager_;
  std::unique_ptr<ServiceManager> service_manager_;
  std::unique_ptr<ChatManager> chat_manager_;
  std::unique_ptr<CallManager> call_manager_;
  std::unique_ptr<MetaTable> meta_table_;
  const std::unique_ptr<TeamRoster> team_roster_;
};

}  // namespace ombrel
