#pragma once

#include <sys/types.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

namespace ombreltest {

// Runs the fake Web API service (tests/peers/webapi_peer.py) for the life of the object and
// points the core's transport at it: requests keep the real host names, every connection
// goes to the peer's loopback port, and the peer's throw-away CA is the one trusted.
// The peer exits when this object closes its standard input, or when the test program dies.
class WebApiPeer {
 public:
  struct Session {
    std::string token, secret, im_token;
  };

  // Starts the peer and waits (bounded) for its ports; throws std::runtime_error when it
  // cannot start. It serves for at most `lifetime_seconds`.
  explicit WebApiPeer(int lifetime_seconds = 900);
  // Stops the peer (bounded; killed if it does not go) and resets the transport settings.
  ~WebApiPeer();
  WebApiPeer(const WebApiPeer&) = delete;
  WebApiPeer& operator=(const WebApiPeer&) = delete;

  // The listener with the good certificate, and three that serve the same application with
  // a certificate from another CA, an expired one and one for another host name.
  int port() const { return port_; }
  int port_other_ca() const { return port_other_ca_; }
  int port_expired() const { return port_expired_; }
  int port_wrong_host() const { return port_wrong_host_; }
  const std::string& ca_file() const { return ca_file_; }

  // Sends the core's connections to another listener (keeps the trusted CA).
  void PointCoreAt(int port, long timeout_seconds = 30);

  // One control request (path under /_peer/), answered synchronously; throws
  // std::runtime_error on a transport failure, a status other than 200 or a body that is
  // not JSON.
  nlohmann::json Control(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nullptr);
  void Reset();
  void SetState(const nlohmann::json& state);
  void Script(const nlohmann::json& rule);
  // Drops every scripted answer, used or not.
  void ClearScripts();
  // Gates for scripted answers that carry {"hold", gate}: such an answer waits at its gate
  // until Release(gate). A gate starts closed; Hold(gate) closes it again after a release.
  // A reset opens every gate.
  void Hold(const std::string& gate);
  void Release(const std::string& gate);
  // Waits (bounded) until `count` answers wait at the gate: the requests have arrived and
  // been logged. False when they did not within the limit (at most 20 s).
  bool WaitParked(const std::string& gate, int count = 1,
                  std::chrono::milliseconds limit = std::chrono::seconds(20));
  nlohmann::json Log();
  void ClearLog();
  // A session for uid in team_id without signing in, for calling team requests directly.
  Session OpenSession(const std::string& uid, const std::string& team_id);

  // Chat messages in the service's JSON form (an array); each belongs to the conversation
  // of its "to" id. "_id" and "created_at" are filled in when missing.
  void AddMessages(const nlohmann::json& messages);
  // From now on the service holds, as it holds every message it routes, each message the
  // chat server writes to routed_file (XmppPeer::routed_messages_file), with the id and time
  // the server stamped on it. With channels_file (XmppPeer::service_channels_file), the chat
  // server routes each channel's group chat to the members the service has for it, as they
  // change: joins, leaves, invitations and new channels reach it as on the real service. A
  // reset keeps the link and drops what came before.
  void LinkChatServer(const std::string& routed_file, const std::string& channels_file = "");
  // The files uploaded to the file-box host, in order: each with "id", "url", "addition",
  // "name", "uid", "parts" (each part's header lines and size) and "data_hex".
  nlohmann::json Uploads();
  // The bytes of the upload that made entity_id; throws std::runtime_error when there is
  // no such upload.
  std::string StoredUpload(const std::string& entity_id);
  // An entity the file-box host serves at /entities/<id>.
  void AddEntity(const std::string& entity_id, const std::string& bytes);
  // The reports posted to /api/feedback, in order: each with "desc", "path", "title" as sent,
  // and the "uid" and "team_id" of the session that sent it.
  nlohmann::json Feedback();
  // The shared files of a conversation, oldest first, in the service's form with their
  // "comments" (state key "entities": the same objects with "team_id", "ref_id", "ref_type").
  nlohmann::json SharedFiles(const std::string& ref_id);
  // Conversation id -> time of its last read-cursor request.
  nlohmann::json ReadCursors();
  // What a GET of a team list ("/api/sessions", "/api/channels?filter=me", ...) answers the
  // member uid of team_id, as the service holds it now.
  nlohmann::json ViewAs(const std::string& uid, const std::string& team_id,
                        const std::string& path);
  // The body of a logged request as the bytes that were sent (the log keeps each byte as
  // one character).
  static std::string LoggedBody(const nlohmann::json& entry);

 private:
  [[noreturn]] void FailStart(const std::string& why);
  void Stop();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int port_ = 0;
  int port_other_ca_ = 0;
  int port_expired_ = 0;
  int port_wrong_host_ = 0;
  std::string ca_file_;
};

}  // namespace ombreltest
