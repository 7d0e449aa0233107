#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/model/message.h"

namespace ombrel {

// Where the XMPP client files what it receives: the session's cache, bound to the client by
// the session when it is set up. Called on the client's thread only; an implementation whose
// session has gone does nothing and answers false, 0 or "".
class XmppMessageSink {
 public:
  virtual ~XmppMessageSink() = default;

  // A message received (from another member, or the user's own from another device).
  virtual bool SaveMessage(const Message& message) = 0;
  // The echo of a message this client sent: it takes the place of the local copy.
  virtual bool SaveEcho(const Message& echo) = 0;
  // The look-ups below answer nullopt when the cache could not be read: that tells nothing of
  // the conversation.
  // The other member of the signed-in user's IM im_id; "" when that IM is not known.
  virtual std::optional<std::string> ImPartner(const std::string& im_id) = 0;
  // The signed-in user's IM with uid; "" when none is known.
  virtual std::optional<std::string> ImWith(const std::string& uid) = 0;
  // Whether id names a channel, group or IM of the cache.
  virtual std::optional<bool> IsKnownConversation(const std::string& id) = 0;
  // An IM a direct message names, and the member who sent it.
  struct ImClaim {
    std::string im_id, sender;
  };
  // Asks the service again for the user's channels (when `channels`) and IMs (when `ims`), and
  // stores the lists. For an IM of `claims` that is still not listed, while its sender has no
  // IM listed, the user's IM with the sender is asked for and stored (one the user closed is
  // opened again); the IM named is never made active itself.
  // A sender of a claim whose IM was asked for and not had (refused, or not stored);
  // `not_member` when the service answered that it has no such member to have an IM with.
  struct Unconfirmed {
    std::string sender;
    bool not_member = false;
  };
  // done(ok, unconfirmed) is called once, on any thread, when that has ended: ok only when
  // every list asked for was loaded and stored (false at once when the session has gone);
  // unconfirmed names the senders of claims whose IM was not had: only their claims are left
  // open.
  virtual void ReloadConversations(
      const std::vector<ImClaim>& claims, bool channels, bool ims,
      std::function<void(bool ok, std::vector<Unconfirmed> unconfirmed)> done) = 0;
  // The conversation lacks messages from `since` on that the service holds: it is fetched
  // again, now and by later syncs until that has worked. False when that could not be recorded
  // for later syncs (only this run's may fetch it then).
  virtual bool MarkMissing(const std::string& conversation, Message::ChannelType type,
                           int64_t since) = 0;

  // ---- Messages that wait for the service's lists, kept in the cache as they came (a quit
  // or a kill loses none), apart from the conversations: no view or counter sees them.

  // One such message. `seq` orders them; `conversation` is the one it named when it came.
  struct Waiting {
    int64_t seq = 0;
    std::string conversation, sender;
    bool direct = false;       // a direct message
    bool unconfirmed = false;  // its conversation was not known when it came
    bool earlier = false;      // kept before this session opened the cache: an earlier run's
    std::string from, xml;     // the stanza as the server delivered it
  };
  // Stores it after every other; its seq, or 0 when the cache refused it (nothing waits for
  // another process's lock).
  virtual int64_t KeepWaiting(const Waiting& waiting) = 0;
  // Up to `limit` of them after seq `after`, in order; false when the cache could not be read.
  virtual bool WaitingAfter(int64_t after, size_t limit, std::vector<Waiting>* out) = 0;
  // In one step, the waiting message `seq` leaves the waiting ones and `message` goes into its
  // conversation (an `echo` taking the place of its local copy); false when the cache refused
  // (it still waits then).
  virtual bool AdmitWaiting(int64_t seq, const Message& message, bool echo) = 0;
  // It leaves the waiting ones unstored; false when the cache refused.
  virtual bool DropWaiting(int64_t seq) = 0;

  // What could not wait in the cache (a bound, a write it refused) leaves a mark beside it:
  // the messages named by `key` from `since` on are to be fetched from the service once it
  // lists their conversation. A file, which needs no room in the cache and outlives the run.
  struct WaitingMark {
    std::string key;
    Message::ChannelType type = Message::kChannelTypeChannel;
    int64_t since = 0;
  };
  // Marks from `since` on, or from earlier when marked already; false when no mark was made.
  virtual bool MarkWaiting(const WaitingMark& mark) = 0;
  virtual std::vector<WaitingMark> WaitingMarks() = 0;
  virtual void ForgetWaitingMark(const std::string& key) = 0;
};

}  // namespace ombrel
