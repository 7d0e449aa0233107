// The client's four handler lists and the unread counters it tells them about.

#include "core/session/xmpp_client_core.h"
#include "core/util/memory_cache.h"

namespace ombrel {

void XmppClient::Core::NotifyConnectionState(int state) {
  connection_state_handlers.ForEach(
      [state](ConnectionStateHandler* handler) { handler->HandleConnectionState(state); });
}

void XmppClient::Core::SetNumUnread(const std::string& channel_id, int32_t first, int32_t second,
                                    bool notify, int64_t counted_through) {
  MemoryCache* cache = MemoryCache::SharedCache();
  cache->SetNumUnreadInChannel(channel_id, _NumUnread{first, second}, counted_through);
  // As kept (bounded); NotifyLatest follows any change made since.
  if (notify) NotifyNumUnread(channel_id, cache->NumUnreadInChannel(channel_id));
}

void XmppClient::Core::AddNumUnread(const std::string& channel_id, _NumUnread delta,
                                    int64_t waited) {
  NotifyNumUnread(channel_id,
                  MemoryCache::SharedCache()->AddToNumUnreadInChannel(channel_id, delta, waited));
}

void XmppClient::Core::NotifyNumUnread(const std::string& channel_id, _NumUnread counts) {
  MemoryCache::SharedCache()->NotifyLatest(channel_id, counts, [&](_NumUnread latest) {
    num_unread_handlers.ForEach(
        [&](NumUnreadHandler* handler) { handler->HandleNumUnread(channel_id, latest); });
  });
}

void XmppClient::AddMessageHandler(MessageHandler* h) { core_->message_handlers.Add(h); }
void XmppClient::RemoveMessageHandler(MessageHandler* h) { core_->message_handlers.Remove(h); }
void XmppClient::AddNumUnreadHandler(NumUnreadHandler* h) { core_->num_unread_handlers.Add(h); }
void XmppClient::RemoveNumUnreadHandler(NumUnreadHandler* h) {
  core_->num_unread_handlers.Remove(h);
}
void XmppClient::AddUserStatusHandler(UserStatusHandler* h) { core_->user_status_handlers.Add(h); }
void XmppClient::RemoveUserStatusHandler(UserStatusHandler* h) {
  core_->user_status_handlers.Remove(h);
}
void XmppClient::AddConnectionStateHandler(ConnectionStateHandler* h) {
  core_->connection_state_handlers.Add(h);
}
void XmppClient::RemoveConnectionStateHandler(ConnectionStateHandler* h) {
  core_->connection_state_handlers.Remove(h);
}

void XmppClient::SetNumUnread(const std::string& channel_id, int32_t first, int32_t second,
                              bool notify, int64_t counted_through) {
  core_->SetNumUnread(channel_id, first, second, notify, counted_through);
}

void XmppClient::NotifyConnectionState(int state) { core_->NotifyConnectionState(state); }

void XmppClient::NotifyUsersChanged() {
  core_->user_status_handlers.ForEach(
      [](UserStatusHandler* handler) { handler->HandleUsersChanged(); });
}

}  // namespace ombrel
