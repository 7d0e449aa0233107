// The message view's cost, as ratios measured in one run:
//  - opening a conversation of 20 cached messages of mixed kinds (read from the cache, every
//    element built and measured, the list laid out) against only reading the same 20 from the
//    cache;
//  - appending one incoming message to a view already showing 1,000 messages (built, measured,
//    the list laid out again) against appending it to an empty view.
// Heights are measured once when an element is built, so the second ratio stays near 1 when
// the list's layout does no measuring of its own.
//  - the UI thread's longest wait while the window opens and paints a conversation whose names,
//    titles, extensions and texts are each one word of 200 KB (what a timer ticking every 4 ms
//    sees as its longest gap), against the same for the 20 messages of mixed kinds. Goal: under
//    50 ms.
//
// Runs against the real core (an offline session with its SQLite cache) in a window of the
// main window's skin, on the display in DISPLAY or an Xvfb of its own.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <glib.h>

#include "bench/bench_display.h"
#include "bench/bench_report.h"
#include "core/model/message.h"
#include "core/model/service.h"
#include "core/model/team.h"
#include "core/model/token.h"
#include "core/model/user.h"
#include "core/session/chat_manager.h"
#include "core/session/director.h"
#include "core/session/service_manager.h"
#include "core/session/user_manager.h"
#include "gui/main/message_view.h"
#include "gui/platform/list.h"
#include "gui/platform/list_container_element.h"
#include "gui/platform/message_loop.h"
#include "gui/platform/paint_manager.h"
#include "gui/shell/gui_utils.h"
#include "gui/shell/skinned_window.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kChannel[] = "c1";
constexpr char kLongChannel[] = "c9";
constexpr int kPage = 20;
constexpr int kShowing = 1000;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The median of `body`'s times, run at least 5 times and until about a second is spent.
template <typename Body>
double MedianMs(Body body) {
  std::vector<double> times;
  const Clock::time_point start = Clock::now();
  while (times.size() < 5 || (MsSince(start) < 1000 && times.size() < 500)) {
    const Clock::time_point one = Clock::now();
    body();
    times.push_back(MsSince(one));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

class ViewWindow : public ombrelwnd::SkinnedWindow {
 public:
  ~ViewWindow() override { DetachWindow(); }

 protected:
  const char* GetWindowClassName() const override { return "MessageViewBench"; }
  std::string GetSkinFile() override { return "skin_main_wnd.xml"; }
};

// Twenty messages, one of each kind in turn, from two users and a service.
std::vector<std::unique_ptr<ombrel::Message>> MixedMessages(int count, int64_t first_time) {
  std::vector<std::unique_ptr<ombrel::Message>> messages;
  const std::string entity_file =
      R"({"_id":"f1","name":"接口文档.pdf","addition":{"path":"/entities/doc01","ext":"pdf","size":245760}})";
  const std::string entity_image =
      R"({"_id":"f2","name":"海报.png","addition":{"path":"/entities/poster01","ext":"png","thumb_width":400,"thumb_height":240}})";
  const std::string attachment =
      R"({"pretext":"部署完成","color":"#3FD1BE","title":"v1.4.2","title_link":"https://ci.example/142","text":"全部通过","fields":[{"title":"环境","value":"生产","short":1},{"title":"耗时","value":"4 分","short":1}]})";
  for (int i = 0; i < count; ++i) {
    auto message = std::make_unique<ombrel::Message>();
    message->set_message_id("m" + std::to_string(first_time + i));
    message->set_channel_id(kChannel);
    message->set_to_id(kChannel);
    message->set_channel_type(ombrel::Message::kChannelTypeChannel);
    message->set_timestamp(first_time + i);
    message->set_sender_type(ombrel::Message::kSenderTypeUser);
    message->set_uid(i % 2 ? "u2" : "u3");
    message->set_entity_json("null");
    message->set_attachment_json("null");
    int type = 1;
    switch (i % 10) {
      case 0:
      case 1:
      case 2:
        message->set_content(
            "今天下午三点在 [#c1|会议室] 开会，[@u2|鲍勃] 带上 [https://e.example/doc|文档] "
            ":smile: 顺便看看新版的消息视图，文字会在列宽处换行。");
        break;
      case 3: message->set_content(":+1:"); break;
      case 4:
        type = 5;
        message->set_content("鲍勃 上传了: 海报.png");
        message->set_entity_json(entity_image);
        break;
      case 5:
        type = 6;
        message->set_content("鲍勃 上传了: 接口文档.pdf");
        message->set_entity_json(entity_file);
        break;
      case 6:
        type = 22;
        message->set_content("第三页的图表需要更新");
        message->set_entity_json(entity_file);
        break;
      case 7:
        type = 32;
        message->set_sender_type(static_cast<ombrel::Message::SenderType>(2));
        message->set_uid("s1");
        message->set_attachment_json(attachment);
        break;
      case 8:
        type = 3;
        message->set_content("陈晨 加入了频道");
        break;
      default: type = 33; break;
    }
    message->set_content_type(static_cast<ombrel::Message::ContentType>(type));
    messages.push_back(std::move(message));
  }
  return messages;
}

// One word of 200 KB that starts with `tag`.
std::string Word(const std::string& tag, bool ascii = false) {
  std::string word = tag;
  while (word.size() < 200 * 1024) word += ascii ? "x" : "長";
  return word;
}

std::string JsonString(const std::string& text) { return "\"" + text + "\""; }

// One message of each kind that lays out a text from the network, every such text 200 KB, from
// a sender whose name is 200 KB too.
std::vector<std::unique_ptr<ombrel::Message>> LongTextMessages(int64_t first_time) {
  std::vector<std::unique_ptr<ombrel::Message>> messages;
  auto add = [&](int type, int sender_type, const std::string& uid, const std::string& content,
                 const std::string& entity, const std::string& attachment) {
    auto message = std::make_unique<ombrel::Message>();
    message->set_message_id("long" + std::to_string(messages.size()));
    message->set_channel_id(kLongChannel);
    message->set_to_id(kLongChannel);
    message->set_channel_type(ombrel::Message::kChannelTypeChannel);
    message->set_timestamp(first_time + static_cast<int64_t>(messages.size()));
    message->set_sender_type(static_cast<ombrel::Message::SenderType>(sender_type));
    message->set_uid(uid);
    message->set_content(content);
    message->set_entity_json(entity);
    message->set_attachment_json(attachment);
    message->set_content_type(static_cast<ombrel::Message::ContentType>(type));
    messages.push_back(std::move(message));
  };
  add(1, 1, "u9", Word("text"), "null", "null");
  add(6, 1, "u9", "上传了: " + Word("file"),
      R"({"_id":"f9","name":)" + JsonString(Word("name")) +
          R"(,"addition":{"path":"/entities/long","ext":)" + JsonString(Word("ext", true)) +
          R"(,"size":1}})",
      "null");
  add(22, 1, "u9", Word("comment"),
      R"({"_id":"f8","name":"x.pdf","addition":{"title":)" + JsonString(Word("title")) +
          R"(,"path":"/entities/x","ext":"pdf"}})",
      "null");
  add(12, 2, "s1", "",
      R"({"_id":"mail","addition":{"subject":)" + JsonString(Word("subject")) + R"(,"from":)" +
          JsonString(Word("from")) + "}}",
      "null");
  add(32, 2, "s1", "", "null",
      R"({"pretext":)" + JsonString(Word("pretext")) + R"(,"title":)" + JsonString(Word("title")) +
          R"(,"title_link":"https://ci.example/1","author_name":)" + JsonString(Word("author")) +
          R"(,"text":)" + JsonString(Word("text")) + R"(,"fields":[{"title":)" +
          JsonString(Word("field")) + R"(,"value":)" + JsonString(Word("value")) +
          R"(,"short":0}]})");
  add(1, 3, "s1", "",
      R"({"addition":{"link":"https://e.example/doc","summary":)" + JsonString(Word("summary")) +
          "}}",
      "null");
  return messages;
}

// The longest gap between the ticks of a timer every 4 ms while `open` runs on the UI thread
// and the window then paints and settles: how long the UI thread kept everything else waiting.
double LongestUiWaitMs(HWND window, const std::function<void()>& open) {
  struct Ticks {
    Clock::time_point last = Clock::now();
    double longest = 0;
    int count = 0;
  } ticks;
  const guint timer = g_timeout_add(
      4,
      [](gpointer data) -> gboolean {
        auto* t = static_cast<Ticks*>(data);
        const Clock::time_point now = Clock::now();
        t->longest =
            std::max(t->longest, std::chrono::duration<double, std::milli>(now - t->last).count());
        t->last = now;
        ++t->count;
        return G_SOURCE_CONTINUE;
      },
      &ticks);
  // Settles first, so the gap measured is the opening's.
  const Clock::time_point settle = Clock::now();
  while (MsSince(settle) < 100) g_main_context_iteration(nullptr, FALSE);
  ticks.longest = 0;
  ticks.count = 0;
  ticks.last = Clock::now();
  DuiLib::PostTask(window, open);
  const Clock::time_point start = Clock::now();
  // Until the ticks have gone on for a while after the opening, however long it held the loop.
  while (MsSince(start) < 500 || ticks.count < 20) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(timer);
  // A tick late by less than its own period is no wait.
  return std::max(0.0, ticks.longest - 4);
}

}  // namespace

int main() {
  benchdisplay::Display display;
  benchreport::Report report;
  if (!DuiLib::CPaintManagerUI::SetInstance()) {
    std::fprintf(stderr, "no X display\n");
    return 1;
  }
  ombreltest::TempDir dir;
  setenv("XDG_CACHE_HOME", (dir.path() / "cache").c_str(), 1);

  auto* director = new ombrel::Director;
  if (!director->Init(ombrel::User("u1", "ann", "安娜", "", "", ombrel::User::kStateDefault, false),
                      ombrel::Team("t1", "acme", "Acme"), 0, ombrel::Token("u1", "h", "x", "s"),
                      dir.path().string(), "", "bench", "3", "bench")) {
    std::fprintf(stderr, "cannot open the cache\n");
    delete director;
    return 1;
  }
  ombrel::Director::ResetDefaultDirector(director);
  const ombrel::UserManager* users = ombrel::UserManager::DefaultManager();
  const ombrel::ChatManager* chat = ombrel::ChatManager::DefaultManager();
  // No pictures to download: the avatars are the default one, the thumbnail is cached.
  users->SaveUserToCache(
      ombrel::User("u2", "bob", "鲍勃", "", "", ombrel::User::kStateDefault, false), 1);
  users->SaveUserToCache(
      ombrel::User("u3", "chen", "陈晨", "", "", ombrel::User::kStateDefault, false), 1);
  users->SaveUserToCache(
      ombrel::User("u9", "long", Word("sender"), "", "", ombrel::User::kStateDefault, false), 1);
  ombrel::ServiceManager::DefaultManager()->SaveServiceToCache(
      ombrel::Service("s1", "", "构建机器人"), 1);
  {
    const std::string thumb = ombrelwnd::ImageCachePath("/entities/poster01.png");
    std::filesystem::create_directories(std::filesystem::path(thumb).parent_path());
    std::filesystem::copy_file(ombrelwnd::GetExeDir() + "/../Ombrel/skin/main/avatar_default.png",
                               thumb, std::filesystem::copy_options::overwrite_existing);
  }
  if (!chat->SaveMessagesToCache(MixedMessages(kPage, 1700000000), 1) ||
      !chat->SaveMessagesToCache(LongTextMessages(1700000000), 1)) {
    std::fprintf(stderr, "cannot store the messages\n");
    return 1;
  }

  ViewWindow window;
  window.Create(nullptr, "message view bench", ombrelwnd::kFrameStyle, ombrelwnd::kWindowExStyle);
  auto* list =
      dynamic_cast<DuiLib::CListUI*>(window.GetPaintManager()->FindControl("chat_display"));
  if (list == nullptr) {
    std::fprintf(stderr, "no chat_display in the skin\n");
    return 1;
  }
  // The list's first layout, as the window gives it.
  RECT frame{0, 0, 960, 640};
  window.GetPaintManager()->GetRoot()->SetPos(frame);
  ombrelwnd::MessageViewContext context;
  context.manager = window.GetPaintManager();
  context.window = window.GetHWND();
  context.session_id = kChannel;
  const RECT pos = list->GetPos();
  const RECT inset = list->GetInset();
  context.width = static_cast<int>(pos.right - pos.left - inset.left - inset.right);
  auto lay_out = [&] { list->SetPos(list->GetPos()); };

  auto fetch = [&] {
    return chat->FetchMessagesFromCache(kChannel, 0, std::numeric_limits<int64_t>::max(), kPage,
                                        nullptr, nullptr, false);
  };
  if (fetch().size() != static_cast<size_t>(kPage)) {
    std::fprintf(stderr, "the cache did not give the page back\n");
    return 1;
  }
  const double fetch_ms = MedianMs([&] { fetch(); });
  const double open_ms = MedianMs([&] {
    list->RemoveAll();
    for (const auto& message : fetch()) {
      if (auto element = ombrelwnd::BuildMessageElement(*message, context))
        list->Add(element.release());
    }
    lay_out();
  });

  const std::vector<std::unique_ptr<ombrel::Message>> incoming = MixedMessages(10, 1800000000);
  size_t next = 0;
  auto append_one = [&] {
    if (auto element = ombrelwnd::BuildMessageElement(*incoming[next++ % incoming.size()], context))
      list->Add(element.release());
    lay_out();
  };
  // Appends, each taken away again (untimed) so the view keeps its size.
  auto append_median = [&] {
    std::vector<double> times;
    const Clock::time_point start = Clock::now();
    while (times.size() < 10 || (MsSince(start) < 1000 && times.size() < 500)) {
      const Clock::time_point one = Clock::now();
      append_one();
      times.push_back(MsSince(one));
      list->RemoveAt(list->GetCount() - 1);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
  };
  list->RemoveAll();
  lay_out();
  const double append_empty_ms = append_median();
  for (const auto& message : MixedMessages(kShowing, 1750000000)) {
    if (auto element = ombrelwnd::BuildMessageElement(*message, context))
      list->Add(element.release());
  }
  lay_out();
  const double append_full_ms = append_median();

  report.Line("message view, %d messages of mixed kinds:", kPage);
  report.Line("  fetch from the cache:            %8.3f ms", fetch_ms);
  report.Line("  open the conversation:           %8.3f ms  (%.1f x the fetch)", open_ms,
              open_ms / fetch_ms);
  report.Line("append one message:");
  report.Line("  to an empty view:                %8.3f ms", append_empty_ms);
  report.Line("  to a view showing %d:          %8.3f ms  (%.2f x the empty view)",
              list->GetCount(), append_full_ms, append_full_ms / append_empty_ms);

  // Opening a conversation on the shown window: read from the cache, every element built and
  // measured, the list laid out and painted.
  window.ShowWindow(true, false);
  auto open_conversation = [&](const char* channel) {
    return [&, channel] {
      list->RemoveAll();
      for (const auto& message : chat->FetchMessagesFromCache(
               channel, 0, std::numeric_limits<int64_t>::max(), kPage, nullptr, nullptr, false)) {
        if (auto element = ombrelwnd::BuildMessageElement(*message, context))
          list->Add(element.release());
      }
      lay_out();
      window.GetPaintManager()->Invalidate();
    };
  };
  const double mixed_wait_ms = LongestUiWaitMs(window.GetHWND(), open_conversation(kChannel));
  const double long_wait_ms = LongestUiWaitMs(window.GetHWND(), open_conversation(kLongChannel));
  report.Line("UI thread's longest wait while a conversation opens and paints (goal < 50 ms):");
  report.Line("  %d messages of mixed kinds:     %8.3f ms", kPage, mixed_wait_ms);
  report.Line("  texts of 200 KB in every field: %8.3f ms  (%.1f x the mixed kinds)", long_wait_ms,
              long_wait_ms / std::max(mixed_wait_ms, 0.001));

  list->RemoveAll();
  window.Close();
  ombrel::Director::ResetDefaultDirector(nullptr);
  return 0;
}
