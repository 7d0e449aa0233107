#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/model/message.h"

namespace ombrel {

// Where the XMPP client files what it receives: the session's cache, bound to the client by
// the session when it is set up. Called on the client's thread only; an implementation whose
// session has gone does nothing and answers false or "".
class XmppMessageSink {
 public:
  virtual ~XmppMessageSink() = default;

  // A message received (from another member, or the user's own from another device).
  virtual bool SaveMessage(const Message& message) = 0;
  // The echo of a message this client sent: it takes the place of the local copy.
  virtual bool SaveEcho(const Message& echo) = 0;
  // The other member of the signed-in user's IM im_id; "" when that IM is not known.
  virtual std::string ImPartner(const std::string& im_id) = 0;
  // The signed-in user's IM with uid; "" when none is known.
  virtual std::string ImWith(const std::string& uid) = 0;
  // True when id names a channel, group or IM of the cache.
  virtual bool IsKnownConversation(const std::string& id) = 0;
  // An IM a direct message names, and the member who sent it.
  struct ImClaim {
    std::string im_id, sender;
  };
  // Asks the service again for the user's channels (when `channels`) and IMs (when `ims`), and
  // stores the lists. For an IM of `claims` that is still not listed, while its sender has no
  // IM listed, the user's IM with the sender is asked for and stored (one the user closed is
  // opened again); the IM named is never made active itself.
  // done(ok) is called once, on any thread, when that has ended: ok only when every list and
  // IM asked for was loaded; false at once when the session has gone.
  virtual void ReloadConversations(const std::vector<ImClaim>& claims, bool channels, bool ims,
                                   std::function<void(bool ok)> done) = 0;
  // The conversation lacks messages from `since` on that the service holds: the next sync
  // fetches them.
  virtual void MarkMissing(const std::string& conversation, Message::ChannelType type,
                           int64_t since) = 0;
};

}  // namespace ombrel
