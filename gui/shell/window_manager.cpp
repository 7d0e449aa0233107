#include "gui/shell/window_manager.h"

#include "gui/dialogs/add_members_wnd.h"
#include "gui/dialogs/create_channel_wnd.h"
#include "gui/dialogs/feedback_wnd.h"
#include "gui/dialogs/file_details_wnd.h"
#include "gui/dialogs/join_channel_wnd.h"
#include "gui/dialogs/open_im_wnd.h"
#include "gui/dialogs/upload_file_wnd.h"
#include "gui/dialogs/view_files_wnd.h"
#include "gui/dialogs/view_members_wnd.h"
#include "gui/main/emoji_picker_wnd.h"
#include "gui/main/main_wnd.h"
#include "gui/shell/skinned_window.h"

namespace ombrelwnd {

WindowManager* WindowManager::Instance() {
  static WindowManager* const instance = new WindowManager();
  return instance;
}

namespace {

// Runs `window` modally in `slot`, as a window of its own centred on the screen. The window
// clears the slot itself once its native window has gone; one that never came up (no skin)
// has no native window to do so.
template <class Window>
void RunCentred(Window*& slot, Window& window, const char* title, DWORD style) {
  slot = &window;
  window.Create(nullptr, title, style, kWindowExStyle, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                CW_USEDEFAULT);
  window.CenterWindow();
  window.ShowModal();
  if (slot == &window) slot = nullptr;
}

}  // namespace

void WindowManager::ShowMainWnd() {
  if (main_wnd != nullptr) return;
  MainWnd window;
  RunCentred(main_wnd, window, "Ombrel", kFrameStyle);
}

void WindowManager::ShowJoinChannelWnd(int kind) {
  if (join_channel_wnd != nullptr) return;
  JoinChannelWnd window(kind);
  RunCentred(join_channel_wnd, window, "更多频道", kFrameStyle);
}

void WindowManager::ShowCreateChannelWnd(int kind) {
  if (create_channel_wnd != nullptr) return;
  CreateChannelWnd window(kind);
  RunCentred(create_channel_wnd, window, CreateChannelTitle(kind), kFrameStyle);
}

void WindowManager::CloseJoinChannelWnd() { CloseSlot(join_channel_wnd); }

void WindowManager::CloseCreateChannelWnd() { CloseSlot(create_channel_wnd); }

void WindowManager::ShowOpenImWnd() {
  if (open_im_wnd != nullptr) return;
  OpenImWnd window;
  RunCentred(open_im_wnd, window, "发起私聊", kDialogStyle);
}

void WindowManager::ShowViewMembersWnd(const std::string& channel_id) {
  if (view_members_wnd != nullptr) return;
  ViewMembersWnd window(channel_id);
  RunCentred(view_members_wnd, window, "查看成员", kFrameStyle);
}

void WindowManager::ShowAddMembersWnd(const std::string& channel_id) {
  if (add_members_wnd != nullptr) return;
  AddMembersWnd window(channel_id);
  RunCentred(add_members_wnd, window, "添加成员", kFrameStyle);
}

void WindowManager::CloseOpenImWnd() { CloseSlot(open_im_wnd); }

void WindowManager::CloseViewMembersWnd() { CloseSlot(view_members_wnd); }

void WindowManager::CloseAddMembersWnd() { CloseSlot(add_members_wnd); }

void WindowManager::ShowSelectEmojiWnd(const std::string& session_id, int x, int y) {
  if (select_emoji_wnd != nullptr) return;
  SelectEmojiWnd window(session_id, x, y);
  select_emoji_wnd = &window;
  // A popup of the main window: no taskbar entry of its own.
  window.Create(nullptr, "发送表情", kDialogStyle, kWindowExStyle | WS_EX_TOOLWINDOW, x, y,
                SelectEmojiWnd::kWidth, SelectEmojiWnd::kHeight);
  window.ShowModal();
  if (select_emoji_wnd == &window) select_emoji_wnd = nullptr;
}

void WindowManager::ShowViewFilesWnd(const std::string& conversation_id, int x, int y, int height,
                                     int kind) {
  if (view_files_wnd != nullptr) return;
  ViewFilesWnd window(conversation_id, x, y, height, kind);
  view_files_wnd = &window;
  // A panel of the main window: owned by it, and no taskbar entry of its own.
  window.Create(FindWindowW("MainWindow", "Ombrel"), "文件", kDialogStyle,
                kWindowExStyle | WS_EX_TOOLWINDOW, x, y, ViewFilesWnd::kWidth, height);
  window.ShowModal();
  if (view_files_wnd == &window) view_files_wnd = nullptr;
}

void WindowManager::ShowFileDetailsWnd(const std::string& entity_id, int x, int y, int height) {
  if (file_details_wnd != nullptr) return;
  FileDetailsWnd window(entity_id, x, y, height);
  file_details_wnd = &window;
  // Lies over the file list panel (without one it simply has no owner), and like the panel
  // has no taskbar entry of its own.
  window.Create(FindWindowW("ViewFilesWnd", "文件"), "文件", kDialogStyle,
                kWindowExStyle | WS_EX_TOOLWINDOW, x, y, FileDetailsWnd::kWidth, height);
  window.ShowModal();
  if (file_details_wnd == &window) file_details_wnd = nullptr;
}

void WindowManager::ShowUploadFileWnd(const std::string& conversation_id,
                                      const std::string& file_path, int kind) {
  if (upload_file_wnd != nullptr) return;
  UploadFileWnd window(conversation_id, file_path, kind);
  RunCentred(upload_file_wnd, window, "上传文件", kFrameStyle);
}

void WindowManager::ShowFeedbackWnd() {
  if (feedback_wnd != nullptr) return;
  FeedbackWnd window;
  RunCentred(feedback_wnd, window, "意见反馈", kFrameStyle);
}

void WindowManager::CloseAllWindows() {
  // Those that lie over others first: the details over the file panel, the panels and
  // pickers over the main window.
  CloseSlot(file_details_wnd);
  CloseSlot(view_files_wnd);
  CloseSlot(select_emoji_wnd);
  CloseSlot(upload_file_wnd);
  CloseSlot(feedback_wnd);
  CloseAddMembersWnd();
  CloseViewMembersWnd();
  CloseCreateChannelWnd();
  CloseOpenImWnd();
  CloseJoinChannelWnd();
  CloseSlot(main_wnd);
}

}  // namespace ombrelwnd
