#pragma once

// The registry of the program's open windows: one slot per kind of window, pointing at the
// one open window of that kind (null when none), so that a kind is never opened twice, other
// windows can reach it, and quitting can close it. The windows live on the stack of the Show
// operation that runs their modal loop; each window clears its own slot when its native window
// has gone (OnFinalMessage). UI thread only.

#include <string>

#include "gui/platform/win_types.h"

namespace ombrelwnd {

class MainWnd;
class JoinChannelWnd;
class CreateChannelWnd;
class OpenImWnd;
class ViewMembersWnd;
class AddMembersWnd;
class SelectEmojiWnd;
class UploadFileWnd;
class FeedbackWnd;
class FileDetailsWnd;
class ViewFilesWnd;

class WindowManager {
 public:
  // Made on first use and kept for the rest of the run.
  static WindowManager* Instance();

  virtual ~WindowManager() = default;

  // Runs the main window modally, centred; returns when it has ended. Does nothing when the
  // main window is open already.
  void ShowMainWnd();

  // The channels (kind 1) or private groups (kind 2) the user can join, and the window that
  // creates one; each runs modally, centred, and does nothing when its kind is open already.
  void ShowJoinChannelWnd(int kind);
  void ShowCreateChannelWnd(int kind);
  void CloseJoinChannelWnd();
  void CloseCreateChannelWnd();

  // The member windows, each modal and centred, doing nothing when their kind is open already:
  // start a direct conversation; a channel's members; invite members into a channel.
  void ShowOpenImWnd();
  void ShowViewMembersWnd(const std::string& channel_id);
  void ShowAddMembersWnd(const std::string& channel_id);
  void CloseOpenImWnd();
  void CloseViewMembersWnd();
  void CloseAddMembersWnd();

  // The emoji picker for the conversation `session_id`, its top-left corner at (x, y) on the
  // screen; runs modally and does nothing when a picker is open already.
  void ShowSelectEmojiWnd(const std::string& session_id, int x, int y);

  // One file of a conversation with its comments, laid over the file list panel: at (x, y)
  // with the panel's height and width 320, owned by the panel; modal. Does nothing when a
  // details panel is open already.
  void ShowFileDetailsWnd(const std::string& entity_id, int x, int y, int height);

  // The window that sends the file at file_path (its full path) into a conversation; kind 1
  // for a channel or group of the user, 2 for a direct conversation. Modal and centred; does
  // nothing when an upload window is open already.
  void ShowUploadFileWnd(const std::string& conversation_id, const std::string& file_path,
                         int kind);
  // The feedback window, modal and centred; does nothing when it is open already.
  void ShowFeedbackWnd();

  // The files of the conversation `conversation_id` (kind 1 channel or group, 2 direct
  // conversation), as a panel 320 wide at (x, y) with the given height over the main window,
  // owned by it; modal. Does nothing when the panel is open already.
  void ShowViewFilesWnd(const std::string& conversation_id, int x, int y, int height, int kind);

  // Asks every registered window to close and clears its slot, the main window last.
  void CloseAllWindows();

  // Asks the window in `slot`, if any, to close and clears the slot at once.
  template <class Window>
  static void CloseSlot(Window*& slot) {
    if (slot == nullptr) return;
    slot->Close(IDOK);
    slot = nullptr;
  }

  MainWnd* main_wnd = nullptr;
  JoinChannelWnd* join_channel_wnd = nullptr;
  CreateChannelWnd* create_channel_wnd = nullptr;
  OpenImWnd* open_im_wnd = nullptr;
  ViewMembersWnd* view_members_wnd = nullptr;
  AddMembersWnd* add_members_wnd = nullptr;
  SelectEmojiWnd* select_emoji_wnd = nullptr;
  UploadFileWnd* upload_file_wnd = nullptr;
  FeedbackWnd* feedback_wnd = nullptr;
  ViewFilesWnd* view_files_wnd = nullptr;
  FileDetailsWnd* file_details_wnd = nullptr;

 private:
  WindowManager() = default;
};

}  // namespace ombrelwnd
