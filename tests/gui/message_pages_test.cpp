// The open conversation's view against a large conversation: it keeps a bounded number of
// messages, pages older and newer ones from the cache as the user scrolls with what they look
// at held in place, follows live messages only for a user at the newest, and the UI thread
// never reads or writes the conversation's table itself.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/model/message.h"
#include "core/session/chat_manager.h"
#include "core/storage/ui_thread_check.h"
#include "core/util/unique_id.h"
#include "gui/platform/container.h"
#include "gui/platform/list.h"
#include "gui/platform/markup.h"
#include "gui/platform/paint_manager.h"
#include "gui/platform/test_hooks.h"
#include "gui/platform/text.h"
#include "gui/shell/window_messages.h"
#include "main_window_fixture.h"
#include "tests/support/sql_probe.h"

namespace {

using guitest::Driver;
using namespace maintest;
using ombrel::Message;
using ombrelwnd::MainWnd;

constexpr char kPrefix[] = "第";
constexpr int kStored = 1000;

std::string TextOf(int n) { return kPrefix + std::to_string(n) + "条"; }

// The number of one of this test's texts (its first line), or -1.
int NumberOf(const std::string& whole) {
  const std::string text = whole.substr(0, whole.find('\n'));
  const std::string prefix = kPrefix;
  if (text.rfind(prefix, 0) != 0 || text.size() < prefix.size() + 4 ||
      text.substr(text.size() - 3) != "条")
    return -1;
  const std::string digits = text.substr(prefix.size(), text.size() - prefix.size() - 3);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::stoi(digits);
}

DuiLib::CListUI* Display() { return ControlAs<DuiLib::CListUI>("chat_display"); }

// UI thread: the numbers of this test's messages shown, oldest first.
std::vector<int> ShownNumbers() {
  std::vector<int> numbers;
  for (const std::string& text : ShownTexts()) {
    if (const int n = NumberOf(text); n >= 0) numbers.push_back(n);
  }
  return numbers;
}

// A run of consecutive numbers, as a conversation shown without gaps or repeats.
bool Consecutive(const std::vector<int>& numbers) {
  for (size_t i = 1; i < numbers.size(); ++i) {
    if (numbers[i] != numbers[i - 1] + 1) return false;
  }
  return true;
}

// UI thread: the first item in view and how far below the view's top it starts.
struct Looked {
  DuiLib::CControlUI* item = nullptr;
  long offset = 0;
};
Looked LookedAt() {
  DuiLib::CListUI* display = Display();
  DuiLib::testhooks::PaintManagerOf(Main()->GetHWND())->EnsureLayout();
  const long top = display->GetPos().top + display->GetInset().top;
  for (int i = 0; i < display->GetCount(); ++i) {
    const RECT& pos = display->GetItemAt(i)->GetPos();
    if (pos.bottom > top) return Looked{display->GetItemAt(i), pos.top - top};
  }
  return Looked{};
}
// UI thread: where that item is now; false when it is no longer shown.
bool StillAt(const Looked& looked) {
  DuiLib::CListUI* display = Display();
  if (looked.item == nullptr || display->GetItemIndex(looked.item) < 0) return false;
  DuiLib::testhooks::PaintManagerOf(Main()->GetHWND())->EnsureLayout();
  const long top = display->GetPos().top + display->GetInset().top;
  return looked.item->GetPos().top - top == looked.offset;
}

bool Settled() {
  const MainWnd::ViewState state = Main()->view_state();
  return !state.loading && !state.page_pending;
}

// Waits until the live messages have all been taken in and the view has settled with message
// `n` the newest shown. A flood takes what the machine needs (tens of seconds under the
// sanitizers beside other work): the wait goes on while messages keep being taken, and fails
// when a whole wait limit passes without one.
bool WaitUntilLiveTaken(Driver& d, int n) {
  const std::string last = "page" + std::to_string(n);
  size_t fewest = std::numeric_limits<size_t>::max();
  for (;;) {
    bool taken = false;
    size_t waiting = 0;
    const bool moved = d.WaitUntil([&] {
      const MainWnd::ViewState state = Main()->view_state();
      waiting = state.waiting;
      taken = state.last_shown == last && state.waiting == 0 && Settled();
      return taken || state.waiting < fewest;
    });
    if (taken) return true;
    if (!moved) {
      d.OnUi([&] {
        const MainWnd::ViewState state = Main()->view_state();
        ADD_FAILURE() << "none taken for a while: " << state.waiting << " waiting, newest shown "
                      << state.last_shown << (state.loading ? ", loading" : "")
                      << (state.page_pending ? ", a page pending" : "");
      });
      return false;
    }
    fewest = waiting;
  }
}

class MessagePagesTest : public MainWindowTest {
 protected:
  // Stored as the XMPP client stores a message it receives, then announced to the window as
  // its message handler hears it. Three a second, so pages split seconds.
  // `lines`: a text of that many more lines of words below the number, each laid out.
  void Arrive(int n, int lines = 0) {
    std::unique_ptr<Message> message = Numbered(n, lines);
    ASSERT_TRUE(ombrel::ChatManager::DefaultManager()->SaveMessageToCache(*message, 0));
    Main()->HandleChannelMessage(*message);
  }
  std::unique_ptr<Message> Numbered(int n, int lines = 0) const {
    std::string text = TextOf(n);
    for (int line = 0; line < lines; ++line)
      text += "\nthe quick brown fox jumps over the lazy dog";
    std::unique_ptr<Message> message = Message::TextMessageForChannel(kDesign, text);
    message->set_message_id("page" + std::to_string(n));
    message->set_uid(n % 2 == 0 ? kBobUid : kChenUid);
    message->set_sender_type(Message::kSenderTypeUser);
    message->set_timestamp(base_ + n / 3);
    return message;
  }
  // The first `count` of the numbered messages in the cache, as a sync stores them; off the UI
  // thread.
  void Stored(int count) const {
    std::vector<std::unique_ptr<Message>> messages;
    for (int n = 0; n < count; ++n) messages.push_back(Numbered(n));
    ASSERT_TRUE(ombrel::ChatManager::DefaultManager()->SaveMessagesToCache(messages, 0));
  }

  // Opens the conversation of this test's messages by a click on its row.
  void OpenDesign(Driver& d) {
    ASSERT_TRUE(WaitForList(d));
    ASSERT_TRUE(d.Click(ChannelItem(kDesign)));
    ASSERT_TRUE(d.WaitUntil([] { return Main()->current_session_id() == kDesign && Settled(); }));
  }

  // Every message arrives after the demo team's own of the channel.
  const int64_t base_ = static_cast<int64_t>(std::time(nullptr)) + 10;
  // Before the session opens its cache, so that every connection of it is traced.
  ombreltest::ThreadSqlProbe probe_;
};

TEST_F(MessagePagesTest, ManyMessagesStayWithinTheBoundAndPageBackToTheFirstWithoutAJump) {
  probe_.Watch(std::this_thread::get_id());
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(WaitForList(d));
    ASSERT_TRUE(d.Click(ChannelItem(kDesign)));
    ASSERT_TRUE(d.WaitUntil([] { return Main()->current_session_id() == kDesign && Settled(); }));

    // A thousand live messages, the user at the newest: the view follows them and keeps only
    // its bound, the newest.
    int most = 0;
    for (int n = 0; n < kStored; ++n) {
      Arrive(n);
      if (n % 100 == 99) d.OnUi([&] { most = std::max(most, DisplayItems()); });
    }
    ASSERT_TRUE(WaitUntilLiveTaken(d, kStored - 1));
    ASSERT_TRUE(d.WaitUntil([] {
      return Display()->GetScrollPos().cy == Display()->GetScrollRange().cy && Settled();
    }));
    d.OnUi([&] {
      most = std::max(most, DisplayItems());
      EXPECT_TRUE(Main()->view_state().has_older);
      EXPECT_TRUE(Consecutive(ShownNumbers()));
    });
    EXPECT_LE(most, MainWnd::kViewMessages);
    d.SavePng("message_pages_newest");

    // Up to the top, again and again: older pages come, the message looked at stays put, and
    // the view ends at the conversation's very first message.
    int pages = 0;
    for (bool older = true; older; ++pages) {
      ASSERT_LT(pages, 40);
      Looked looked;
      d.OnUi([&] {
        Display()->HomeUp();
        looked = LookedAt();
      });
      ASSERT_TRUE(d.WaitUntil(Settled));
      d.OnUi([&] {
        EXPECT_TRUE(StillAt(looked)) << "page " << pages;
        EXPECT_LE(DisplayItems(), MainWnd::kViewMessages);
        EXPECT_TRUE(Consecutive(ShownNumbers())) << "page " << pages;
        older = Main()->view_state().has_older;
      });
    }
    d.OnUi([&] {
      const std::vector<int> numbers = ShownNumbers();
      ASSERT_FALSE(numbers.empty());
      // The first of this test's, after the demo team's own messages of the channel, and
      // nothing older in the cache.
      EXPECT_EQ(numbers.front(), 0);
      EXPECT_FALSE(Main()->view_state().has_older);
      EXPECT_TRUE(Main()->view_state().has_newer);
    });
    d.SavePng("message_pages_first");

    // A message arriving now, far up the conversation, moves nothing, not even once the
    // view's scroll-to-end time comes.
    Looked looked;
    d.OnUi([&] {
      Display()->SetScrollPos(SIZE{0, Display()->GetScrollRange().cy / 2});
      looked = LookedAt();
    });
    Arrive(kStored);
    d.OnUi([] { SendMessageW(Main()->GetHWND(), WM_TIMER, ombrelwnd::kScrollToEndTimer, 0); });
    d.OnUi([&] { EXPECT_TRUE(StillAt(looked)); });

    // Down to the bottom: newer pages come back in order up to the newest, live one included.
    for (bool newer = true; newer; ++pages) {
      ASSERT_LT(pages, 80);
      d.OnUi([&] { Display()->EndDown(); });
      ASSERT_TRUE(d.WaitUntil(Settled));
      d.OnUi([&] {
        EXPECT_LE(DisplayItems(), MainWnd::kViewMessages);
        EXPECT_TRUE(Consecutive(ShownNumbers()));
        newer = Main()->view_state().has_newer;
      });
    }
    d.OnUi([&] { EXPECT_EQ(ShownNumbers().back(), kStored); });
  });
  // Opening, a thousand live messages with their read marks, and the pages both ways: none
  // of it reads or writes the conversation on the UI thread.
  EXPECT_EQ(probe_.Seen(std::string("message_") + kDesign), std::vector<std::string>());
}

// A flood while the UI thread is busy waits for it only as far as the view can show: the
// oldest are let go to the cache, and the view still ends at the newest and pages back over
// the gap to the first without a hole.
TEST_F(MessagePagesTest, AFloodWhileTheUiThreadIsBusyWaitsBoundedAndLeavesNoHole) {
  probe_.Watch(std::this_thread::get_id());
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(WaitForList(d));
    ASSERT_TRUE(d.Click(ChannelItem(kDesign)));
    ASSERT_TRUE(d.WaitUntil([] { return Main()->current_session_id() == kDesign && Settled(); }));
    d.OnUi([&] {
      // The core's thread stores and announces while the UI thread is held up here.
      std::thread receiver([&] {
        for (int n = 0; n < kStored; ++n) Arrive(n);
      });
      receiver.join();
      EXPECT_EQ(Main()->view_state().waiting, static_cast<size_t>(MainWnd::kViewMessages));
    });
    ASSERT_TRUE(WaitUntilLiveTaken(d, kStored - 1));
    d.OnUi([&] {
      EXPECT_LE(DisplayItems(), MainWnd::kViewMessages);
      EXPECT_TRUE(Consecutive(ShownNumbers()));
    });
    int pages = 0;
    for (bool older = true; older; ++pages) {
      ASSERT_LT(pages, 40);
      d.OnUi([&] { Display()->HomeUp(); });
      ASSERT_TRUE(d.WaitUntil(Settled));
      d.OnUi([&] {
        EXPECT_TRUE(Consecutive(ShownNumbers())) << "page " << pages;
        older = Main()->view_state().has_older;
      });
    }
    d.OnUi([&] { EXPECT_EQ(ShownNumbers().front(), 0); });
  });
  EXPECT_EQ(probe_.Seen(std::string("message_") + kDesign), std::vector<std::string>());
}

// The user's own read of an open conversation (a message from another member over the real
// link, marked read as it shows) is written by the cache's worker too.
TEST_F(MessagePagesTest, AMessageFromAnotherMemberIsMarkedReadOffTheUiThread) {
  auto bob = Bob();
  probe_.Watch(std::this_thread::get_id());
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(WaitForList(d));
    ASSERT_TRUE(d.Click(ImItem(kImBob)));
    ASSERT_TRUE(d.WaitUntil([] { return Main()->current_session_id() == kImBob && Settled(); }));
    int before = 0;
    d.OnUi([&] { before = DisplayItems(); });
    bob->SendRaw(Message::XmppTextMessage(Message::kChannelTypeIM, kImBob, kAnnUid, "在吗？",
                                          std::to_string(ombrel::UniqueTimestamp())));
    ASSERT_TRUE(d.WaitUntil([&] { return DisplayItems() == before + 1; }));
    // Read in the cache once the worker has written it; asked here, off the UI thread, each
    // look after a turn of the UI thread's loop.
    bool read = false;
    for (int turn = 0; turn < 20000 && !read; ++turn) {
      d.OnUi([] {});
      read = ombrel::ChatManager::DefaultManager()->NumUnreadInChannelFromCache(kImBob) == 0;
    }
    EXPECT_TRUE(read);
  });
  EXPECT_EQ(probe_.Seen(std::string("message_") + kImBob), std::vector<std::string>());
  // The probe does see what this thread reads of the cache.
  {
    ombrel::ScopedCacheOnUiThreadAllowed inspection;
    EXPECT_EQ(ombrel::ChatManager::DefaultManager()->NumUnreadInChannelFromCache(kImBob), 0);
  }
  EXPECT_FALSE(probe_.Seen("").empty()) << "the probe saw nothing at all";
}

// A conversation opens with its twenty newest messages; the pages before them come fifty at
// a time as the user scrolls up.
TEST_F(MessagePagesTest, AConversationOpensWithItsTwentyNewestAndPagesBackFiftyAtATime) {
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    Stored(200);
    OpenDesign(d);
    d.OnUi([] {
      const std::vector<int> numbers = ShownNumbers();
      ASSERT_EQ(numbers.size(), 20u);
      EXPECT_EQ(numbers.front(), 180);
      EXPECT_EQ(numbers.back(), 199);
      EXPECT_TRUE(Consecutive(numbers));
      EXPECT_TRUE(Main()->view_state().has_older);
      EXPECT_EQ(Display()->GetScrollPos().cy, Display()->GetScrollRange().cy);
    });
    d.SavePng("message_pages_opened");
    d.OnUi([] { Display()->HomeUp(); });
    ASSERT_TRUE(d.WaitUntil([] { return Settled() && ShownNumbers().size() > 20; }));
    d.OnUi([] {
      const std::vector<int> numbers = ShownNumbers();
      EXPECT_EQ(numbers.size(), 70u);
      EXPECT_EQ(numbers.front(), 130);
      EXPECT_TRUE(Consecutive(numbers));
    });
  });
}

// A message appended to the view joins its record of shown messages: it is the newest shown,
// it is not shown a second time, and the view's bound lets go of the oldest, not of it.
TEST_F(MessagePagesTest, AnAppendedMessageJoinsTheViewsRecordOfShownMessages) {
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    OpenDesign(d);
    d.OnUi([&] {
      const int before = DisplayItems();
      const std::unique_ptr<Message> message = Numbered(0);
      Main()->AppendMessage(*message);
      EXPECT_EQ(DisplayItems(), before + 1);
      EXPECT_EQ(Main()->view_state().last_shown, "page0");
      Main()->AppendMessage(*message);
      EXPECT_EQ(DisplayItems(), before + 1);
    });
    // Live messages up to the bound and beyond: the oldest go, and the view stays one run.
    for (int n = 1; n <= MainWnd::kViewMessages; ++n) Arrive(n);
    ASSERT_TRUE(WaitUntilLiveTaken(d, MainWnd::kViewMessages));
    d.OnUi([] {
      EXPECT_EQ(DisplayItems(), MainWnd::kViewMessages);
      const std::vector<int> numbers = ShownNumbers();
      EXPECT_EQ(numbers.size(), static_cast<size_t>(MainWnd::kViewMessages));
      EXPECT_TRUE(Consecutive(numbers));
    });
  });
}

// Live messages waiting for the UI thread are taken in turns of bounded time: a flood of long
// texts takes several turns, and between two of them the window runs what it was asked to do
// meanwhile and paints (its frame clock draws while messages still wait), not only after the
// whole flood.
TEST_F(MessagePagesTest, AFloodIsTakenInTurnsWithOtherWorkAndPaintsBetween) {
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    OpenDesign(d);
    constexpr int kFlood = 100;
    constexpr int kLines = 250;  // texts of about 12 KB each
    auto waiting_at_marker = std::make_shared<std::atomic<int>>(-1);
    // Paints while live messages waited; UI thread only.
    static int paints_while_waiting = 0;
    paints_while_waiting = 0;
    GdkFrameClock* clock = nullptr;
    gulong painted = 0;
    d.OnUi([&] {
      clock = gtk_widget_get_frame_clock(DuiLib::testhooks::NativeWidget(Main()->GetHWND()));
      ASSERT_NE(clock, nullptr);
      painted = g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer) {
                                   if (Main()->view_state().waiting > 0) ++paints_while_waiting;
                                 }),
                                 nullptr);
      std::thread receiver([&] {
        for (int n = 0; n < kFlood; ++n) Arrive(n, kLines);
      });
      receiver.join();
      // Queued after the inbox's first turn.
      DuiLib::testhooks::PostToUi([waiting_at_marker] {
        waiting_at_marker->store(static_cast<int>(Main()->view_state().waiting));
      });
    });
    ASSERT_TRUE(d.WaitUntil([&] { return waiting_at_marker->load() >= 0; }));
    EXPECT_GT(waiting_at_marker->load(), 0);
    EXPECT_LT(waiting_at_marker->load(), kFlood);
    ASSERT_TRUE(WaitUntilLiveTaken(d, kFlood - 1));
    d.OnUi([&] {
      g_signal_handler_disconnect(clock, painted);
      EXPECT_GT(paints_while_waiting, 0);
      const std::vector<int> numbers = ShownNumbers();
      ASSERT_EQ(numbers.size(), static_cast<size_t>(kFlood));
      EXPECT_EQ(numbers.front(), 0);
      EXPECT_TRUE(Consecutive(numbers));
    });
  });
}

// UI thread: the view shows its newest message at its bottom edge.
bool AtTheNewest() {
  DuiLib::testhooks::PaintManagerOf(Main()->GetHWND())->EnsureLayout();
  DuiLib::CListUI* display = Display();
  const long bottom = display->GetPos().bottom - display->GetInset().bottom;
  return display->GetCount() > 0 && display->GetScrollPos().cy == display->GetScrollRange().cy &&
         display->GetItemAt(display->GetCount() - 1)->GetPos().bottom == bottom;
}

// A reader at the newest stays there when a page of older messages comes in: the page goes
// above what they read, and the view goes on to what came in below meanwhile. (Live messages
// are appended at once and scrolled to a moment later; a page that came in that moment made
// the view stop following, and a flood then left the view short of its newest messages.)
TEST_F(MessagePagesTest, AnOlderPageThatComesAsLiveMessagesArriveLeavesTheReaderFollowing) {
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    Stored(200);
    OpenDesign(d);
    ASSERT_TRUE(d.WaitUntil(AtTheNewest));
    d.OnUi([&] {
      // Up at the top for a moment, which asks for the page before, and back at the newest.
      Display()->HomeUp();
      ASSERT_TRUE(Main()->view_state().page_pending);
      Display()->EndDown();
      // Two live messages as the view takes them in: appended, and scrolled to shortly. The
      // page is taken in after them.
      for (int n = 200; n < 202; ++n) Main()->AppendMessage(*Numbered(n));
      SetTimer(Main()->GetHWND(), ombrelwnd::kScrollToEndTimer, ombrelwnd::kScrollToEndDelayMs);
    });
    ASSERT_TRUE(d.WaitUntil(Settled));
    EXPECT_TRUE(d.WaitUntil(AtTheNewest));
    // And it follows the next one.
    Arrive(202);
    EXPECT_TRUE(d.WaitUntil([] {
      const std::vector<int> numbers = ShownNumbers();
      return !numbers.empty() && numbers.back() == 202 && AtTheNewest();
    }));
    d.OnUi([] { EXPECT_TRUE(Consecutive(ShownNumbers())); });
  });
}

// Resizes the main window as a window manager does, and waits until it has laid itself out at
// the new width.
bool ResizeTo(Driver& d, int width, int height) {
  d.OnUi([&] {
    gtk_window_resize(GTK_WINDOW(DuiLib::testhooks::NativeWidget(Main()->GetHWND())), width,
                      height);
  });
  return d.WaitUntil([&] {
    DuiLib::CPaintManagerUI* manager = DuiLib::testhooks::PaintManagerOf(Main()->GetHWND());
    manager->EnsureLayout();
    const RECT& root = manager->GetRoot()->GetPos();
    return root.right - root.left == width && root.bottom - root.top == height;
  });
}

// A new width lays every message out anew, at other heights: a reader at the newest message
// stays at it, and one scrolled back keeps the message at the top of the view where it was.
// The user's own send, made while scrolled back, brings the view to the newest, where their
// message shows and the view then follows others' messages.
TEST_F(MessagePagesTest, ASendWhileScrolledBackBringsTheViewToTheNewestWhereItFollows) {
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    Stored(60);
    OpenDesign(d);
    ASSERT_TRUE(d.WaitUntil(AtTheNewest));
    d.OnUi([] { Display()->SetScrollPos(SIZE{0, Display()->GetScrollRange().cy / 2}); });
    ASSERT_TRUE(d.WaitUntil(Settled));
    d.OnUi([] { ASSERT_FALSE(AtTheNewest()); });

    ASSERT_TRUE(d.Type("chat_input", "翻回去也能看到我的回复"));
    ASSERT_TRUE(d.PressKey(GDK_KEY_Return));
    EXPECT_TRUE(d.WaitUntil([] {
      const std::vector<std::string> texts = ShownTexts();
      return !texts.empty() && texts.back() == "翻回去也能看到我的回复" && AtTheNewest();
    }));
    Arrive(60);
    EXPECT_TRUE(d.WaitUntil([] {
      const std::vector<int> numbers = ShownNumbers();
      return !numbers.empty() && numbers.back() == 60 && AtTheNewest();
    }));
    d.SavePng("message_pages_sent_from_back");
  });
}

TEST_F(MessagePagesTest, AResizeKeepsTheReaderAtTheNewestOrAtTheMessageTheyRead) {
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    {
      // Long texts, whose height follows the width.
      std::vector<std::unique_ptr<Message>> messages;
      for (int n = 0; n < 40; ++n) {
        std::unique_ptr<Message> message = Numbered(n);
        std::string text = "第" + std::to_string(n) + "段：";
        while (text.size() < 900) text += "the reader keeps their place across a resize ";
        message->set_content(text);
        messages.push_back(std::move(message));
      }
      ASSERT_TRUE(ombrel::ChatManager::DefaultManager()->SaveMessagesToCache(messages, 0));
    }
    OpenDesign(d);
    ASSERT_TRUE(d.WaitUntil(AtTheNewest));

    {
      SCOPED_TRACE("at the newest, narrower");
      ASSERT_TRUE(ResizeTo(d, 760, 600));
      d.OnUi([] { EXPECT_TRUE(AtTheNewest()); });
      d.SavePng("message_pages_resized_at_newest");
    }
    {
      SCOPED_TRACE("at the newest, wider");
      ASSERT_TRUE(ResizeTo(d, 1300, 700));
      d.OnUi([] { EXPECT_TRUE(AtTheNewest()); });
    }

    // Further up: the message at the top stays there, narrower and wider again.
    Looked looked;
    d.OnUi([&] {
      Display()->SetScrollPos(SIZE{0, Display()->GetScrollRange().cy / 2});
      looked = LookedAt();
    });
    ASSERT_TRUE(d.WaitUntil(Settled));
    for (const SIZE size : {SIZE{760, 600}, SIZE{1300, 700}, SIZE{960, 640}}) {
      SCOPED_TRACE(size.cx);
      ASSERT_TRUE(ResizeTo(d, static_cast<int>(size.cx), static_cast<int>(size.cy)));
      d.OnUi([&] {
        EXPECT_TRUE(StillAt(looked));
        EXPECT_FALSE(AtTheNewest());
      });
    }
    d.SavePng("message_pages_resized_scrolled_back");
  });
}

}  // namespace
