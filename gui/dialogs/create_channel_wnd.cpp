/*
 * Runs the channel-creation form: placeholder text in the name and topic edits, a save that sends
 * one creation request at a time, and the answer handled back on the window thread. The core's
 * callback posts either the created channel or the error text as a heap object in lparam.
 * HandleMessage passes it to OnCreated or OnCreateFailed, and each takes ownership. Success closes
 * this window and opens the channel in the main window. Failure clears the busy state and shows
 * the words that CreateChannelErrorText picks.
 */
#include "gui/dialogs/create_channel_wnd.h"

#include <memory>
#include <vector>

#include "core/model/channel.h"
#include "core/session/channel_manager.h"
#include "gui/dialogs/request_errors.h"
#include "gui/main/main_wnd.h"
#include "gui/platform/button.h"
#include "gui/platform/edit.h"
#include "gui/platform/label.h"
#include "gui/platform/message_loop.h"
#include "gui/platform/rich_edit.h"
#include "gui/shell/form_style.h"
#include "gui/shell/window_manager.h"
#include "gui/shell/window_messages.h"

namespace ombrelwnd {
namespace {

constexpr DWORD kPlaceholderColour = 0xFFEBEAEC;
constexpr DWORD kTypingColour = 0xFF000000;
constexpr char kSaveText[] = "创建";
constexpr char kSavingText[] = "正在创建...";

// The core's error names whose words say what creating needs; the others are any request's.
struct ErrorWords {
  const char* name;
  const char* words;
};
// CreateChannelErrorText looks these up by exact name; a name not listed here falls through to
// RequestErrorWords.
constexpr ErrorWords kErrorWords[] = {
    {"PERMISSION_DENIED", "你没有创建的权限，请联系团队管理员"},
    {"INVALID_INPUT", "名称或说明不符合要求，请修改后重试"},
    {"SIGNATURE_ERROR", "登录已失效，请重新登录"},
    {"NOT_FOUND", "服务暂时无法完成创建，请稍后重试"},
};

// A placeholder is shown in the edit itself while it is empty and unfocused.
void ShowPlaceholder(DuiLib::CEditUI* edit, const char* placeholder, bool focused) {
  if (edit == nullptr) return;
  const std::string text = edit->GetText();
  // Focus clears only the placeholder, never typed text, and losing focus restores the placeholder
  // only when the edit is empty. For example, typed "dev" survives both events.
  if (focused && text == placeholder) {
    edit->SetText(std::string());
    edit->SetTextColor(kTypingColour);
  } else if (!focused && text.empty()) {
    edit->SetText(placeholder);
    edit->SetTextColor(kPlaceholderColour);
  }
}

}  // namespace

const char CreateChannelWnd::kNamePlaceholder[] = "给频道一个简单的名字";
const char CreateChannelWnd::kTopicPlaceholder[] = "说明主要讨论的内容(可选)";

// Other kinds get an empty title, which InitWindow never applies because it leaves such kinds with
// the skin's texts.
const char* CreateChannelTitle(int kind) {
  if (kind == ombrel::Channel::kTypePublic) return "新建频道";
  if (kind == ombrel::Channel::kTypePrivate) return "新建群组";
  return "";
}

std::string CreateChannelErrorText(const std::string& error) {
  for (const ErrorWords& known : kErrorWords) {
    // For example, "PERMISSION_DENIED" gives the prefix followed by its own words, while any name
    // not in the table goes to RequestErrorWords.
    if (error == known.name) return std::string("创建失败：") + known.words;
  }
  return "创建失败：" + RequestErrorWords(error);
}

void CreateChannelWnd::InitWindow() {
  window_title_ = m_PaintManager.FindControl("window_title");
  close_btn_ = m_PaintManager.FindControl("close_btn");
  description_ = m_PaintManager.FindControl("description_text");
  // dynamic_cast leaves a pointer null when the skin lacks the control or has one of another type.
  // name_edit_ and topic_edit_ are checked before each use.
  name_edit_ = dynamic_cast<DuiLib::CEditUI*>(m_PaintManager.FindControl("name_edit"));
  topic_edit_ = dynamic_cast<DuiLib::CRichEditUI*>(m_PaintManager.FindControl("topic_edit"));
  save_btn_ = dynamic_cast<DuiLib::CButtonUI*>(m_PaintManager.FindControl("save_btn"));
  error_label_ = dynamic_cast<DuiLib::CLabelUI*>(m_PaintManager.FindControl("error_label"));

  const char* description = nullptr;
  if (kind_ == ombrel::Channel::kTypePublic) {
    description =
        "创建一个公开的频道，所有团队成员都可以看到并加入参与讨论，频道中的文件将在团队范围内共享"
        "。";
  } else if (kind_ == ombrel::Channel::kTypePrivate) {
    description =
        "创建一个私有群组，只有受邀请的团队成员才可以加入该群组并参与讨论，群组中的文件只有群组成员"
        "才可以访问。";
  }
  // Another kind keeps the skin's own texts.
  if (description != nullptr) {
    if (window_title_ != nullptr) window_title_->SetText(CreateChannelTitle(kind_));
    if (description_ != nullptr) description_->SetText(description);
  }
  // The edits start out showing their placeholder text, which Save treats as empty.
  if (name_edit_ != nullptr) name_edit_->SetText(kNamePlaceholder);
  if (topic_edit_ != nullptr) topic_edit_->SetText(kTopicPlaceholder);
  ShowError(std::string());
  if (name_edit_ != nullptr) name_edit_->SetFocus();
}

void CreateChannelWnd::Notify(DuiLib::TNotifyUI& msg) {
  ShowEditFocus(msg);
  const std::string name = msg.pSender != nullptr ? msg.pSender->GetName() : std::string();
  if (msg.sType == "setfocus" || msg.sType == "killfocus") {
    const bool focused = msg.sType == "setfocus";
    if (msg.pSender == name_edit_) ShowPlaceholder(name_edit_, kNamePlaceholder, focused);
    if (msg.pSender == topic_edit_) ShowPlaceholder(topic_edit_, kTopicPlaceholder, focused);
  } else if (msg.sType == "click") {
    if (name == "save_btn") {
      Save();
    } else if ((close_btn_ != nullptr && msg.pSender == close_btn_) || name == "cancel_btn") {
      // Closed here, not by the base as well: one close for one click.
      WindowManager::Instance()->CloseCreateChannelWnd();
      return;
    }
  }
  SkinnedWindow::Notify(msg);
}

void CreateChannelWnd::Save() {
  if (saving_ || name_edit_ == nullptr) return;
  const std::string name = name_edit_->GetText();
  // The placeholder is no name, whichever way the focus went before the click.
  if (name.empty() || name == kNamePlaceholder) {
    name_edit_->SetFocus();
    return;
  }
  std::string topic = topic_edit_ != nullptr ? topic_edit_->GetText() : std::string();
  // A topic left as its placeholder goes out empty, since the topic is optional.
  if (topic == kTopicPlaceholder) topic.clear();

  const ombrel::ChannelManager* channels = ombrel::ChannelManager::DefaultManager();
  // Returning before SetSaving leaves the button usable when no channel manager exists.
  if (channels == nullptr) return;
  ShowError(std::string());
  SetSaving(true);
  // The answer may come after this window has gone: it goes to the handle, which then drops the
  // message and frees what it carries.
  const HWND hwnd = m_hWnd;
  channels->CreateChannel(
      name, topic, static_cast<ombrel::Channel::Type>(kind_), {},
      [hwnd](bool ok, const std::string& error, std::unique_ptr<ombrel::Channel> channel) {
        // A success that comes without a channel object is reported as a failure, with the error
        // text as it came.
        if (ok && channel != nullptr) {
          // The channel travels in lparam, and OnCreated takes it back.
          PostMessageW(hwnd, kMsgChannelCreated, 0, std::move(channel));
        } else {
          PostMessageW(hwnd, kMsgChannelCreateFailed, 0, std::make_unique<std::string>(error));
        }
      });
}

void CreateChannelWnd::SetSaving(bool saving) {
  saving_ = saving;
  ShowButtonBusy(save_btn_, saving, saving ? kSavingText : kSaveText);
}

void CreateChannelWnd::ShowError(const std::string& text) { ShowErrorLine(error_label_, text); }

LRESULT CreateChannelWnd::HandleMessage(UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    // Returning 0 here keeps these messages, and the pointers they carry, away from the base
    // handler.
    case kMsgChannelCreated: OnCreated(lparam); return 0;
    case kMsgChannelCreateFailed: OnCreateFailed(lparam); return 0;
    default: break;
  }
  return SkinnedWindow::HandleMessage(msg, wparam, lparam);
}

void CreateChannelWnd::OnCreated(LPARAM channel_record) {
  // Takes back the heap channel posted by Save's callback, so it is freed when this method
  // returns.
  std::unique_ptr<ombrel::Channel> channel(reinterpret_cast<ombrel::Channel*>(channel_record));
  WindowManager* windows = WindowManager::Instance();
  // Closed before the main window opens the channel.
  windows->CloseCreateChannelWnd();
  // Without a main window the channel is not opened; either way it is freed here.
  if (channel != nullptr && windows->main_wnd != nullptr) {
    windows->main_wnd->OpenSession(channel->channel_id(), true);
  }
}

void CreateChannelWnd::OnCreateFailed(LPARAM error_record) {
  std::unique_ptr<std::string> error(reinterpret_cast<std::string*>(error_record));
  // The window stays with what was typed, so the user can change it and try again.
  SetSaving(false);
  // A missing error record still gives the prefix plus RequestErrorWords of an empty string.
  ShowError(CreateChannelErrorText(error != nullptr ? *error : std::string()));
}

void CreateChannelWnd::OnFinalMessage(HWND) {
  WindowManager* windows = WindowManager::Instance();
  // The manager's pointer is cleared only if it still names this window.
  if (windows->create_channel_wnd == this) windows->create_channel_wnd = nullptr;
}

}  // namespace ombrelwnd
