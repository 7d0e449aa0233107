// The open conversation's view as a window onto its cache: a bounded run of messages that
// pages from the cache as the user scrolls, with every read and write of the conversation on
// the chat manager's worker, never on the UI thread.

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/model/message.h"
#include "core/model/user.h"
#include "core/session/chat_manager.h"
#include "core/session/director.h"
#include "gui/main/main_wnd.h"
#include "gui/platform/list.h"
#include "gui/platform/message_loop.h"
#include "gui/platform/paint_manager.h"
#include "gui/shell/window_messages.h"

namespace ombrelwnd {

namespace {

// Within this many pixels of the bottom the user is at the newest message.
constexpr long kBottomSlack = 8;

// The ids of copies of the user's sends (ombrel::Message::LocalMessageId).
constexpr char kLocalIdPrefix[] = "local_";

// The item the user looks at (the first one in view) and how far its top lies below the
// view's top, so that changes elsewhere in the list can leave it where it is on the screen.
struct ViewAnchor {
  int index = -1;
  DuiLib::CControlUI* item = nullptr;
  long offset = 0;
  int last_visible = -1;
};

long InnerTop(const DuiLib::CListUI& list) { return list.GetPos().top + list.GetInset().top; }
long InnerBottom(const DuiLib::CListUI& list) {
  return list.GetPos().bottom - list.GetInset().bottom;
}

ViewAnchor AnchorOf(const DuiLib::CListUI& list) {
  ViewAnchor anchor;
  const long top = InnerTop(list);
  const long bottom = InnerBottom(list);
  for (int i = 0; i < list.GetCount(); ++i) {
    const RECT& pos = list.GetItemAt(i)->GetPos();
    if (pos.bottom <= top) continue;
    if (pos.top >= bottom) break;
    if (anchor.item == nullptr) {
      anchor.index = i;
      anchor.item = list.GetItemAt(i);
      anchor.offset = pos.top - top;
    }
    anchor.last_visible = i;
  }
  return anchor;
}

// Scrolls the list so that the anchor's item stands where it stood on the screen, once the
// list has been laid out anew.
void KeepAnchorInPlace(DuiLib::CPaintManagerUI& manager, DuiLib::CListUI& list,
                       const ViewAnchor& anchor) {
  if (anchor.item == nullptr) return;
  manager.EnsureLayout();
  const long moved = anchor.item->GetPos().top - InnerTop(list) - anchor.offset;
  const SIZE at = list.GetScrollPos();
  if (moved != 0) list.SetScrollPos(SIZE{at.cx, at.cy + moved});
}

}  // namespace

MainWnd::ViewState MainWnd::view_state() const {
  size_t waiting = 0;
  {
    std::lock_guard<std::mutex> lock(inbox_->mutex);
    waiting = inbox_->waiting.size();
  }
  return ViewState{view_loading_,
                   has_older_,
                   has_newer_,
                   older_pending_ || newer_pending_,
                   shown_.empty() ? std::string() : shown_.back().id,
                   waiting};
}

bool MainWnd::PutInInbox(const ombrel::Message& message) {
  bool post = false;
  {
    std::lock_guard<std::mutex> lock(inbox_->mutex);
    if (inbox_->conversation.empty() || message.ChannelID() != inbox_->conversation) return false;
    inbox_->waiting.push_back(message.Clone());
    if (inbox_->waiting.size() > static_cast<size_t>(kViewMessages)) {
      inbox_->waiting.pop_front();
      inbox_->gap = true;
    }
    post = !inbox_->posted;
    inbox_->posted = true;
  }
  if (post) PostMessageW(core_target_.load(), kMsgLiveMessages, 0, 0);
  return true;
}

void MainWnd::SetInboxConversation(const std::string& id) {
  std::deque<std::unique_ptr<ombrel::Message>> gone;
  std::lock_guard<std::mutex> lock(inbox_->mutex);
  if (inbox_->conversation == id) return;
  inbox_->conversation = id;
  // What waited belongs to the conversation before; its view has gone.
  gone.swap(inbox_->waiting);
  inbox_->gap = false;
}

void MainWnd::OnLiveInbox() {
  // A turn takes messages one by one until its time is spent, whatever each costs to lay out;
  // the rest in a later turn, after what the user does and the window draws meanwhile.
  const auto start = std::chrono::steady_clock::now();
  bool again = false;
  for (bool first = true;; first = false) {
    std::unique_ptr<ombrel::Message> message;
    bool gap = false;
    {
      std::lock_guard<std::mutex> lock(inbox_->mutex);
      gap = std::exchange(inbox_->gap, false);
      if (inbox_->waiting.empty()) {
        inbox_->posted = false;
      } else if (!first && std::chrono::steady_clock::now() - start >= kLiveTurnBudget) {
        again = true;  // posted stays set: this turn posts the next
      } else {
        message = std::move(inbox_->waiting.front());
        inbox_->waiting.pop_front();
      }
    }
    // What was let go came after what the view has and before what still waits.
    if (gap) OnLiveGap();
    if (message == nullptr) break;
    const bool direct = message->channel_type() == ombrel::Message::kChannelTypeIM;
    OnIncomingMessage(direct, std::move(message));
  }
  if (again) DuiLib::PostMessageAfterDrawing(m_hWnd, kMsgLiveMessages, 0, 0);
}

void MainWnd::OnLiveGap() {
  if (chat_display_ == nullptr) return;
  arrived_while_loading_.clear();
  if (view_loading_) {
    // The first page may not reach the messages that come next: it is asked for again.
    LoadMessages(view_session_);
    return;
  }
  // Pages on their way would join up with what was let go: they are asked for anew.
  ++view_generation_;
  older_pending_ = newer_pending_ = false;
  if (follow_newest_ && !has_newer_) {
    // At the newest, the view starts again from the messages that come next.
    chat_display_->RemoveAll();
    shown_.clear();
    shown_ids_.clear();
    has_older_ = true;
    older_edge_ = ShownMessage();
  } else {
    // Further back, the view stays; the pages after it bring the rest.
    has_newer_ = true;
  }
}

void MainWnd::ClearMessageView() {
  ++view_generation_;
  if (chat_display_ != nullptr) chat_display_->RemoveAll();
  shown_.clear();
  shown_ids_.clear();
  view_session_.clear();
  SetInboxConversation(std::string());
  view_loading_ = older_pending_ = newer_pending_ = has_older_ = has_newer_ = false;
  follow_newest_ = true;
  older_edge_ = newer_edge_ = ShownMessage();
  arrived_while_loading_.clear();
}

void MainWnd::LoadMessages(const std::string& id) {
  if (chat_display_ == nullptr) return;
  ClearMessageView();
  view_session_ = id;
  SetInboxConversation(id);
  view_loading_ = true;
  RequestPage(PageKind::kNewest);
}

void MainWnd::RequestPage(PageKind kind) {
  const ombrel::ChatManager* chat = ombrel::ChatManager::DefaultManager();
  if (chat == nullptr || view_session_.empty()) {
    view_loading_ = false;
    return;
  }
  std::optional<ombrel::ChatManager::MessagePlace> place;
  if (kind != PageKind::kNewest) {
    const ShownMessage& edge = kind == PageKind::kOlder ? older_edge_ : newer_edge_;
    if (edge.id.empty()) return;
    place = ombrel::ChatManager::MessagePlace{edge.timestamp, edge.id};
    (kind == PageKind::kOlder ? older_pending_ : newer_pending_) = true;
  }
  // The answer finds the window by its handle; a view opened anew since then drops it.
  const HWND hwnd = m_hWnd;
  const uint64_t generation = view_generation_;
  const int count = kind == PageKind::kNewest ? kFirstPageMessages : kPageMessages;
  chat->FetchPageInBackground(
      view_session_, std::move(place), kind == PageKind::kNewer, count,
      [hwnd, generation, kind](ombrel::ChatManager::MessageList messages, bool more) {
        auto page = std::make_unique<MessagePage>();
        page->generation = generation;
        page->kind = kind;
        page->messages = std::move(messages);
        page->more = more;
        PostMessageW(hwnd, kMsgMessagePage, 0, std::move(page));
      });
}

bool MainWnd::ShowAt(const ombrel::Message& message, int index) {
  const std::string& id = message.message_id();
  if (!id.empty() && shown_ids_.count(id) != 0) return false;
  if (!AddMessageAt(message, index)) return false;
  shown_.insert(shown_.begin() + index, ShownMessage{id, message.timestamp()});
  if (!id.empty()) shown_ids_.insert(id);
  return true;
}

void MainWnd::OnMessagePage(std::unique_ptr<MessagePage> page) {
  if (page == nullptr || page->generation != view_generation_ || chat_display_ == nullptr) return;
  const auto& messages = page->messages;
  auto edge_of = [](const ombrel::Message& message) {
    return ShownMessage{message.message_id(), message.timestamp()};
  };
  switch (page->kind) {
    case PageKind::kNewest: {
      view_loading_ = false;
      has_older_ = page->more;
      for (const auto& message : messages) AppendMessage(*message);
      if (!messages.empty()) {
        older_edge_ = edge_of(*messages.front());
        newer_edge_ = edge_of(*messages.back());
      }
      break;
    }
    case PageKind::kOlder: {
      older_pending_ = false;
      has_older_ = page->more;
      m_PaintManager.EnsureLayout();
      const ViewAnchor anchor = AnchorOf(*chat_display_);
      int index = 0;
      for (const auto& message : messages) {
        if (ShowAt(*message, index)) ++index;
      }
      if (!messages.empty()) older_edge_ = edge_of(*messages.front());
      if (follow_newest_) {
        // A reader at the newest stays there, with what came in below that the view has not
        // scrolled to yet: kept where it was, the view would seem scrolled away from it.
        chat_display_->EndDown();
      } else {
        KeepAnchorInPlace(m_PaintManager, *chat_display_, anchor);
      }
      break;
    }
    case PageKind::kNewer: {
      newer_pending_ = false;
      has_newer_ = page->more;
      for (const auto& message : messages) AppendMessage(*message);
      if (!messages.empty()) newer_edge_ = edge_of(*messages.back());
      break;
    }
  }
  // What came live while the page was on its way follows it, once the view reaches the newest.
  if (!view_loading_ && !newer_pending_) {
    std::vector<std::unique_ptr<ombrel::Message>> arrived = std::move(arrived_while_loading_);
    arrived_while_loading_.clear();
    if (!has_newer_) {
      for (const auto& message : arrived) OnLiveMessage(*message);
    }
  }
  TrimMessageView();
  if (page->kind == PageKind::kNewest) {
    chat_display_->EndDown();
    SetTimer(m_hWnd, kScrollToEndTimer, kScrollToEndDelayMs);
  }
  LoadPagesNearEdges();
}

void MainWnd::OnLiveMessage(const ombrel::Message& message) {
  if (chat_display_ == nullptr) return;
  if (view_loading_ || newer_pending_) {
    arrived_while_loading_.push_back(message.Clone());
    return;
  }
  if (ReplaceSendCopy(message)) return;
  // Away from the newest, the view leaves it to the cache: the page after brings it in order.
  if (has_newer_) return;
  AppendMessage(message);
  if (older_edge_.id.empty()) older_edge_ = ShownMessage{message.message_id(), message.timestamp()};
  if (!message.message_id().empty())
    newer_edge_ = ShownMessage{message.message_id(), message.timestamp()};
  TrimMessageView();
  // Only a user at the newest message is taken along; one reading further up stays there.
  if (follow_newest_) SetTimer(m_hWnd, kScrollToEndTimer, kScrollToEndDelayMs);
}

bool MainWnd::ReplaceSendCopy(const ombrel::Message& message) {
  std::string copy_id;
  if (message.message_id().rfind(kLocalIdPrefix, 0) == 0) {
    copy_id = message.message_id();
  } else {
    // Only the user's own echo stands for a copy: another member's tracking ids are theirs.
    const ombrel::Director* director = ombrel::Director::DefaultDirector();
    const bool own = director != nullptr && director->me() != nullptr && !message.uid().empty() &&
                     message.uid() == director->me()->uid();
    const std::string& tracking = message.client_tracking_id();
    if (!own || tracking.empty() || tracking == "0") return false;
    copy_id = kLocalIdPrefix + tracking;
  }
  if (shown_ids_.count(copy_id) == 0) return false;
  const auto at = std::find_if(shown_.begin(), shown_.end(),
                               [&](const ShownMessage& shown) { return shown.id == copy_id; });
  if (at == shown_.end()) return false;
  const int index = static_cast<int>(at - shown_.begin());
  chat_display_->RemoveAt(index);
  shown_.erase(at);
  shown_ids_.erase(copy_id);
  const ShownMessage now{message.message_id(), message.timestamp()};
  if (older_edge_.id == copy_id) older_edge_ = now;
  if (newer_edge_.id == copy_id) newer_edge_ = now;
  ShowAt(message, index);
  return true;
}

void MainWnd::TrimMessageView() {
  if (chat_display_ == nullptr) return;
  const int excess = chat_display_->GetCount() - kViewMessages;
  if (excess <= 0) return;
  m_PaintManager.EnsureLayout();
  const ViewAnchor anchor = AnchorOf(*chat_display_);
  const SIZE at = chat_display_->GetScrollPos();
  const SIZE range = chat_display_->GetScrollRange();
  // The side farther from what the user looks at goes: the oldest for a user at the newest.
  const bool from_top = follow_newest_ || at.cy > range.cy - at.cy;
  if (from_top) {
    // Never the item the user reads nor any after it; a user at the newest reads the end.
    const int count =
        follow_newest_ || anchor.item == nullptr ? excess : std::min(excess, anchor.index);
    for (int i = 0; i < count; ++i) {
      chat_display_->RemoveAt(0);
      shown_ids_.erase(shown_.front().id);
      shown_.pop_front();
    }
    if (count > 0) {
      has_older_ = true;
      older_edge_ = shown_.front();
    }
  } else {
    const int after_view = anchor.item != nullptr
                               ? chat_display_->GetCount() - 1 - anchor.last_visible
                               : chat_display_->GetCount();
    const int count = std::min(excess, after_view);
    for (int i = 0; i < count; ++i) {
      chat_display_->RemoveAt(chat_display_->GetCount() - 1);
      shown_ids_.erase(shown_.back().id);
      shown_.pop_back();
    }
    if (count > 0) {
      has_newer_ = true;
      newer_edge_ = shown_.back();
    }
  }
  // The item in view stays where it was on the screen.
  if (!follow_newest_) KeepAnchorInPlace(m_PaintManager, *chat_display_, anchor);
}

LRESULT MainWnd::ResizeKeepingViewPlace(UINT msg, WPARAM wparam, LPARAM lparam) {
  if (chat_display_ == nullptr) return SkinnedWindow::HandleMessage(msg, wparam, lparam);
  // The layout is still the old size's: what the reader sees now.
  const ViewAnchor anchor = AnchorOf(*chat_display_);
  const LRESULT result = SkinnedWindow::HandleMessage(msg, wparam, lparam);
  // Every message is measured again at the new width, which moves them all: a reader at the
  // newest stays there, one further up keeps the message at the top of the view.
  if (follow_newest_) {
    chat_display_->EndDown();
  } else {
    KeepAnchorInPlace(m_PaintManager, *chat_display_, anchor);
  }
  return result;
}

void MainWnd::OnMessageViewScrolled() {
  if (chat_display_ == nullptr) return;
  const SIZE at = chat_display_->GetScrollPos();
  const SIZE range = chat_display_->GetScrollRange();
  follow_newest_ = !has_newer_ && at.cy >= range.cy - kBottomSlack;
  LoadPagesNearEdges();
}

void MainWnd::LoadPagesNearEdges() {
  if (chat_display_ == nullptr || view_loading_) return;
  m_PaintManager.EnsureLayout();
  const SIZE at = chat_display_->GetScrollPos();
  const SIZE range = chat_display_->GetScrollRange();
  const long edge = std::max(40L, (InnerBottom(*chat_display_) - InnerTop(*chat_display_)) / 2);
  // Near the top, unless the user is at the newest of a list that scrolls: a view that just
  // opened at its end does not page back by itself.
  if (has_older_ && !older_pending_ && at.cy <= edge && (!follow_newest_ || range.cy <= edge)) {
    RequestPage(PageKind::kOlder);
  }
  if (has_newer_ && !newer_pending_ && range.cy - at.cy <= edge) RequestPage(PageKind::kNewer);
}

}  // namespace ombrelwnd
