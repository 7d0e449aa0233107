// Incoming stanzas: who a message is from and where it belongs, the echoes of our own sends,
// handlers, cache and counters; presence; ping replies.

#include <tinyxml2.h>

#include <cctype>
#include <limits>
#include <optional>

#include "core/session/xmpp_client_core.h"
#include "core/session/xmpp_message_sink.h"
#include "core/session/xmpp_stanzas.h"
#include "core/storage/sql.h"
#include "core/util/log.h"
#include "core/util/md5.h"
#include "core/util/memory_cache.h"

namespace ombrel {
namespace {

// node@host/resource; the resource may hold "@" and "/".
struct Address {
  std::string node, host, resource;
};

Address SplitAddress(const std::string& jid) {
  Address address;
  const size_t slash = jid.find('/');
  const std::string bare = jid.substr(0, slash);
  if (slash != std::string::npos) address.resource = jid.substr(slash + 1);
  const size_t at = bare.find('@');
  if (at == std::string::npos) {
    address.host = bare;
  } else {
    address.node = bare.substr(0, at);
    address.host = bare.substr(at + 1);
  }
  return address;
}

// The bare part of an address, for comparing: its case is not significant here (the
// service's ids and domains are ASCII, and the server may give them back normalised).
std::string BareAddress(const std::string& jid) {
  std::string bare = jid.substr(0, jid.find('/'));
  for (char& c : bare) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return bare;
}

// The address a stanza of ours went to, as written in it.
std::string AddresseeOf(const std::string& stanza) {
  tinyxml2::XMLDocument doc;
  if (doc.Parse(stanza.data(), stanza.size()) != tinyxml2::XML_SUCCESS) return std::string();
  const tinyxml2::XMLElement* root = doc.RootElement();
  const char* to = root != nullptr ? root->Attribute("to") : nullptr;
  return to != nullptr ? to : std::string();
}

}  // namespace

void XmppClient::Core::FailRefusedSend(const Stanza& error) {
  std::string sent;
  uint64_t attempt = 0;
  if (error.id.empty() || !outbox_.WaitingStanza(error.id, &sent, &attempt)) return;
  // Only the address it went to answers for it, as the server writes it: an error from anyone
  // else is not a refusal, nor one from a session of that address (the one a direct send goes
  // to can write an error with its id), which always carries its resource.
  const std::string to = AddresseeOf(sent);
  if (to.empty() || to.find('/') != std::string::npos ||
      error.from.find('/') != std::string::npos || BareAddress(to) != BareAddress(error.from)) {
    return;
  }
  log("XMPP client: the server refused the send %s", error.id.c_str());
  SendCallback callback;
  if (outbox_.Fail(error.id, attempt, &callback)) ReportFailedSend(error.id, callback);
}

XmppClient::Core::Self XmppClient::Core::self() const {
  std::lock_guard<std::mutex> lock(config_mutex_);
  const Address account = SplitAddress(jid_);
  return Self{account.node, account.host, resource_};
}

void XmppClient::Core::SetMessageSink(std::shared_ptr<XmppMessageSink> sink) {
  {
    std::lock_guard<std::mutex> lock(config_mutex_);
    sink_ = std::move(sink);
  }
  // What waits is another cache's now: counted again from it.
  Post([this] {
    waiting_loaded_ = false;
    waiting_marks_.clear();
    answer_.reset();
  });
}

std::shared_ptr<XmppMessageSink> XmppClient::Core::sink() const {
  std::lock_guard<std::mutex> lock(config_mutex_);
  return sink_;
}

void XmppClient::Core::OnStanza(const Stanza& stanza) {
  // Stanzas carry message texts: whole only when contents may be logged.
  if (LogContents()) {
    log("Recv %s", stanza.xml.c_str());
  } else {
    log("Recv %s id=%s (%zu bytes)", stanza.name.c_str(), stanza.id.c_str(), stanza.xml.size());
  }
  if (stanza.name == "message") {
    DispatchMessage(stanza);
  } else if (stanza.name == "presence") {
    DispatchPresence(stanza.xml);
  } else if (stanza.name == "iq") {
    DispatchIq(stanza.xml);
  }
}

void XmppClient::Core::SaveToCache(const Message& message, bool echo) {
  std::shared_ptr<XmppMessageSink> target = sink();
  // Stored even when the client was stopped meanwhile (a stop from another thread waits for
  // this; a sink whose session has gone does nothing): the handlers have shown the message,
  // and the echo of a send reported delivered would otherwise leave its copy queued.
  if (!target) return;
  try {
    if (echo) {
      target->SaveEcho(message);
    } else {
      target->SaveMessage(message);
    }
  } catch (const sql::Exception& e) {
    log_error("XMPP client: cannot store message %s: %s", message.message_id().c_str(),
              e.message().c_str());
  }
}

// The body of a message and the elements it carries are the sender's to write; its "from" is
// the server's. A channel message comes from the channel host, as
// "<channel>@channel.<domain>/<member>"; anything from the user domain is a direct message of
// the user who sent it, in an IM of that user's. A conversation the session does not know is
// unconfirmed: only the service's lists can tell whether it is the user's.
XmppClient::Core::Admission XmppClient::Core::KnownConversation(const std::string& id) {
  std::shared_ptr<XmppMessageSink> conversations = sink();
  // Without the session's cache nothing is stored, so there is nothing to keep out of it.
  if (!conversations) return Admission::kKnown;
  const std::optional<bool> known = conversations->IsKnownConversation(id);
  if (!known) return Admission::kUnread;
  return *known ? Admission::kKnown : Admission::kUnconfirmed;
}

XmppClient::Core::Admission XmppClient::Core::Attribute(const Self& me, const std::string& from,
                                                        Message* message,
                                                        std::optional<std::string>* to_confirm) {
  to_confirm->reset();
  if (message->IsFeedMessage(nullptr)) return Admission::kKnown;  // nobody's message
  std::shared_ptr<XmppMessageSink> conversations = sink();
  auto confirm_later = [&](const std::string& id) {
    *to_confirm = id;
    return Admission::kKnown;
  };
  const Address sender = SplitAddress(from);
  if (!me.domain.empty() && sender.host == "channel." + me.domain && !sender.node.empty()) {
    message->set_channel_type(Message::kChannelTypeChannel);
    message->set_from_id(sender.node);
    message->set_channel_id(sender.node);
    message->set_session_id(std::string());
    message->set_uid(sender.resource);  // without a resource nobody is named
    return confirm_later(sender.node);
  }
  if (me.domain.empty() || sender.host != me.domain || sender.node.empty()) {
    log_warning("XMPP client: message %s from an unknown host dropped",
                message->message_id().c_str());
    return Admission::kDropped;
  }
  message->set_channel_type(Message::kChannelTypeIM);
  message->set_from_id(sender.node);
  message->set_uid(sender.node);
  // What the user's own account wrote names the user's own conversation.
  if (sender.node == me.uid) {
    message->set_channel_id(message->session_id());
    return confirm_later(message->session_id());
  }
  const std::string claimed = message->session_id();
  // A look-up that failed tells nothing: the message waits under the IM it names.
  auto unread = [&] {
    message->set_channel_id(claimed);
    return Admission::kUnread;
  };
  // The IM named, as the cache holds it now: the sender's is known, one not read waits, and
  // anything else is for the look-ups below.
  auto as_named = [&]() -> std::optional<Admission> {
    if (!conversations || claimed.empty()) return std::nullopt;
    const std::optional<std::string> partner = conversations->ImPartner(claimed);
    if (!partner) return unread();
    if (*partner != sender.node) return std::nullopt;
    message->set_channel_id(claimed);
    return Admission::kKnown;
  };
  if (const std::optional<Admission> admitted = as_named()) return *admitted;
  std::string own;
  if (conversations) {
    const std::optional<std::string> with = conversations->ImWith(sender.node);
    if (!with) return unread();
    own = *with;
  }
  if (own.empty()) {
    // The first message of an IM the cache does not hold yet names that IM: it waits for the
    // service to list it, unless the id is a conversation the cache knows, which is then
    // someone else's.
    const std::optional<bool> known =
        conversations && !claimed.empty() ? conversations->IsKnownConversation(claimed) : true;
    if (!known) return unread();
    if (!*known) {
      message->set_channel_id(claimed);
      return Admission::kUnconfirmed;
    }
    // The lists may have been stored since the look-ups above: the IM named is then the
    // sender's after all.
    if (const std::optional<Admission> admitted = as_named()) return *admitted;
    log_warning("XMPP client: direct message %s names no conversation of its sender; dropped",
                message->message_id().c_str());
    return Admission::kDropped;
  }
  message->set_session_id(own);
  message->set_channel_id(own);
  return Admission::kKnown;
}

bool XmppClient::Core::Route(const Stanza& stanza, Message* message, Admission* admission,
                             bool* own_send) {
  if (!message->InitWithXmppXmlOrDie(stanza.xml)) return false;
  // Ids no client makes are refused: the message goes on as one without them, so it is
  // neither matched against our sends nor remembered against repeats.
  if (message->client_tracking_id().size() > kMaxTrackingIdBytes ||
      message->client_id().size() > kMaxTrackingIdBytes) {
    log_warning("XMPP client: message %s carries an overlong tracking or device id; ignored",
                message->message_id().c_str());
    message->set_client_tracking_id("0");
    message->set_client_id(std::string());
  }
  if (message->type() == Message::kTypeError) {
    // A refused send of ours fails at once, not at its time-out.
    FailRefusedSend(stanza);
    // Nobody's message and no conversation's: the handlers hear of it, nothing is stored.
    message_handlers.ForEach([&](MessageHandler* handler) { handler->HandleMessage(*message); });
    return false;
  }
  const Self me = self();
  std::optional<std::string> to_confirm;
  *admission = Attribute(me, stanza.from, message, &to_confirm);
  if (*admission == Admission::kDropped) return false;
  const bool from_me = !me.uid.empty() && message->uid() == me.uid;
  message->set_read(from_me);

  // Only our own account can acknowledge our sends; the device and tracking ids then tell
  // which send.
  *own_send = from_me && !me.device.empty() && message->client_id() == me.device;
  if (*own_send) {
    const std::string tracking_id = message->client_tracking_id();
    XmppOutbox::SendCallback callback;
    switch (outbox_.Settle(tracking_id, &callback)) {
      case XmppOutbox::Echo::kRepeated:
        log("XMPP client: repeated echo of %s dropped", tracking_id.c_str());
        return false;
      case XmppOutbox::Echo::kAck:
      case XmppOutbox::Echo::kLateAck:
        // The echo takes the place of its local copy before the sender hears: a run killed
        // once "delivered" was said never leaves the copy to be failed at the next start.
        SaveToCache(*message, /*echo=*/true);
        if (callback) callback(true, message->Clone());
        return false;
      case XmppOutbox::Echo::kUnknown: break;
    }
  }
  if (to_confirm) *admission = KnownConversation(*to_confirm);
  return true;
}

void XmppClient::Core::DispatchMessage(const Stanza& stanza) {
  Message message;
  Admission admission = Admission::kDropped;
  bool own_send = false;
  if (!Route(stanza, &message, &admission, &own_send)) return;
  // Nothing is stored, shown or counted for a conversation the service has not confirmed: a
  // member could otherwise make the cache a table per id they name. It waits for the lists.
  LoadWaiting();
  if (MustWait(message, admission)) {
    Wait(stanza, message, admission);
    return;
  }
  if (SeenBefore(message)) {
    log("XMPP client: repeated message %s dropped", message.client_tracking_id().c_str());
    return;
  }
  Show(message, own_send, /*store=*/true, /*count=*/true);
}

void XmppClient::Core::Show(const Message& message, bool own_send, bool store, bool count,
                            int64_t waited) {
  message_handlers.ForEach([&](MessageHandler* handler) { handler->HandleMessage(message); });
  if (message.IsFeedMessage(nullptr)) return;
  // The echo of a send this client no longer waits for (an earlier run's, failed when that run
  // ended) still takes the place of its copy.
  if (store) SaveToCache(message, /*echo=*/own_send);
  const std::string channel_id = message.ChannelID();
  const std::string me = self().uid;
  const bool from_me = !me.empty() && message.uid() == me;
  if (message.channel_type() == Message::kChannelTypeIM) {
    message_handlers.ForEach(
        [&](MessageHandler* handler) { handler->HandleDirectMessage(message); });
    if (!from_me && count) AddNumUnread(channel_id, _NumUnread{1, 1}, waited);
  } else if (message.channel_type() == Message::kChannelTypeChannel) {
    message_handlers.ForEach(
        [&](MessageHandler* handler) { handler->HandleChannelMessage(message); });
    if (!from_me && count) {
      const bool mentioned = !me.empty() && message.content().find("@" + me) != std::string::npos;
      AddNumUnread(channel_id, _NumUnread{mentioned ? 1 : 0, 1}, waited);
    }
  }
}

std::string XmppClient::Core::RepeatKey(const Message& message) {
  const std::string& tracking_id = message.client_tracking_id();
  if (message.client_id().empty() || tracking_id.empty() || tracking_id == "0") return "";
  // A fixed-size digest of the three ids, each ended by a NUL byte (no id holds one), so
  // that no two triples share a text.
  Md5 digest;
  for (const std::string& part : {message.uid(), message.client_id(), tracking_id}) {
    digest.Update(part.c_str(), part.size() + 1);
  }
  digest.Finalize();
  return digest.HexDigest();
}

bool XmppClient::Core::SeenBefore(const Message& message) {
  const std::string key = RepeatKey(message);
  if (key.empty()) return false;
  if (seen_incoming_.count(key) != 0) return true;
  RememberSeen(key);
  return false;
}

void XmppClient::Core::RememberSeen(const std::string& key) {
  if (key.empty() || !seen_incoming_.insert(key).second) return;
  seen_incoming_order_.push_back(key);
  while (seen_incoming_order_.size() > kRememberedIncoming) {
    seen_incoming_.erase(seen_incoming_order_.front());
    seen_incoming_order_.pop_front();
  }
}

void XmppClient::Core::DispatchPresence(const std::string& xml) {
  PresenceStanza presence;
  if (!presence.InitWithXml(xml)) return;
  const std::string me = self().uid;
  if (!status_waiters_.empty() && !me.empty() && presence.uid == me) {
    std::vector<std::function<void(bool)>> waiters;
    waiters.swap(status_waiters_);
    for (auto& waiter : waiters) waiter(true);
  }
  user_status_handlers.ForEach([&](UserStatusHandler* handler) {
    handler->HandleUserStatus(presence.uid, presence.status);
  });
}

void XmppClient::Core::DispatchIq(const std::string& xml) {
  Pong pong;
  if (!pong.InitWithXml(xml)) return;
  // Error replies to the library's own requests say nothing about pings.
  if (pong.type() == Pong::kTypeError && pong.id().rfind("ping_to_server_", 0) == 0) {
    log_error("XMPP server does not support ping");
  }
  // Any answer proves the server reachable.
  tickets_left_ = ticket_maximum.load();
  std::function<void(bool)> callback;
  {
    std::lock_guard<std::mutex> lock(ping_mutex_);
    auto it = pings_.find(pong.id());
    if (it == pings_.end()) return;
    callback = std::move(it->second);
    pings_.erase(it);
  }
  if (callback) callback(true);
}

}  // namespace ombrel
