#include "gui/dialogs/upload_file_wnd.h"

#include <cstdint>
#include <memory>
#include <string_view>

#include "core/model/entity.h"
#include "core/model/message.h"
#include "core/net/web_api.h"
#include "core/session/chat_manager.h"
#include "core/session/director.h"
#include "core/util/log.h"
#include "gui/dialogs/request_errors.h"
#include "gui/main/main_wnd.h"
#include "gui/main/message_view.h"
#include "gui/platform/button.h"
#include "gui/platform/dialogs.h"
#include "gui/platform/edit.h"
#include "gui/platform/image_file.h"
#include "gui/platform/message_loop.h"
#include "gui/platform/picture.h"
#include "gui/shell/form_style.h"
#include "gui/shell/gui_utils.h"
#include "gui/shell/window_manager.h"

namespace ombrelwnd {
namespace {

constexpr char kUploadCaption[] = "上传文件";
// As many as the main window shows of a conversation.
constexpr int kNewestMessages = 20;

// Extensions shown as the picture itself (as written: other spellings get a type icon).
constexpr const char* kPictureExtensions[] = {"png", "jpg", "bmp", "gif", "JPG", "PNG"};

bool IsPictureExtension(const std::string& extension) {
  for (const char* known : kPictureExtensions) {
    if (extension == known) return true;
  }
  return false;
}

std::string BareName(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ExtensionOf(const std::string& file_name) {
  const size_t dot = file_name.rfind('.');
  return dot == std::string::npos ? std::string() : file_name.substr(dot + 1);
}

// UI thread, in the main window's turn.
void TellUploadFailed(const std::string& file_name, const std::string& error) {
  MainWnd* main = WindowManager::Instance()->main_wnd;
  MessageBoxW(main != nullptr ? main->GetHWND() : nullptr,
              UploadFailedText(file_name, error).c_str(), kUploadCaption, MB_OK);
}

// Core thread: the conversation's newest messages, the uploaded file's among them, into the
// cache of the session the upload was made in (nothing once that has gone), then into the view
// if the conversation is still the open one.
void FetchNewestMessages(HWND main_hwnd, const std::weak_ptr<ombrel::Director>& session,
                         const std::string& conversation_id, bool is_channel) {
  const std::shared_ptr<ombrel::Director> director = session.lock();
  const ombrel::ChatManager* chat = director ? director->chat_manager() : nullptr;
  if (chat == nullptr) return;
  chat->SyncMessagesWithServer(
      conversation_id,
      is_channel ? ombrel::Message::kChannelTypeChannel : ombrel::Message::kChannelTypeIM, "",
      kNewestMessages,
      [main_hwnd, conversation_id](bool ok, const std::string& error, auto, const std::string&,
                                   bool) {
        if (!ok) {
          ombrel::log_error("Cannot fetch the messages after an upload: %s", error.c_str());
          return;
        }
        DuiLib::PostTask(main_hwnd, [conversation_id] {
          MainWnd* main = WindowManager::Instance()->main_wnd;
          if (main != nullptr && main->current_session_id() == conversation_id) {
            main->LoadMessages(conversation_id);
          }
        });
      });
}

}  // namespace

PreviewBox FitPreview(int width, int height) {
  constexpr int kSide = UploadFileWnd::kPreviewSide;
  PreviewBox box;
  const SIZE fitted = DuiLib::FitInside(width, height, kSide, kSide);
  box.width = static_cast<int>(fitted.cx);
  box.height = static_cast<int>(fitted.cy);
  box.left = (UploadFileWnd::kPreviewAreaWidth - box.width) / 2;
  box.top = (UploadFileWnd::kPreviewAreaHeight - box.height) / 2;
  return box;
}

bool IsBlankFileName(const std::string& name) {
  // Spaces, tabs and line breaks, the no-break space and the ideographic space.
  for (size_t i = 0; i < name.size();) {
    if (std::string_view(" \t\r\n\v\f").find(name[i]) != std::string_view::npos) {
      i += 1;
    } else if (name.compare(i, 2, "\xC2\xA0") == 0) {
      i += 2;
    } else if (name.compare(i, 3, "\xE3\x80\x80") == 0) {
      i += 3;
    } else {
      return false;
    }
  }
  return true;
}

std::string UploadFailedText(const std::string& file_name, const std::string& error) {
  return "文件“" + file_name + "”上传失败：" + RequestErrorWords(error);
}

UploadFileWnd::UploadFileWnd(const std::string& conversation_id, const std::string& file_path,
                             int kind)
    : conversation_id_(conversation_id), file_path_(file_path), kind_(kind) {}

UploadFileWnd::~UploadFileWnd() {
  DetachWindow();
  if (WindowManager::Instance()->upload_file_wnd == this)
    WindowManager::Instance()->upload_file_wnd = nullptr;
}

void UploadFileWnd::InitWindow() {
  file_name_edit_ = dynamic_cast<DuiLib::CEditUI*>(m_PaintManager.FindControl("file_name_edit"));
  upload_btn_ = m_PaintManager.FindControl("upload_btn");
  cancel_btn_ = m_PaintManager.FindControl("cancel_btn");
  preview_ = dynamic_cast<DuiLib::CButtonUI*>(m_PaintManager.FindControl("preview_file"));
  error_label_ = m_PaintManager.FindControl("error_label");
  ShowErrorLine(error_label_, std::string());
  ShowPreview();
}

void UploadFileWnd::ShowPreview() {
  // Only the name is shown; the path stays whole, so the file is read wherever the process's
  // current folder happens to be.
  const std::string name = BareName(file_path_);
  if (file_name_edit_ != nullptr) file_name_edit_->SetText(LocalToWide(name));
  if (preview_ == nullptr) return;
  if (!IsPictureExtension(ExtensionOf(name))) {
    preview_->SetNormalImage(FileTypeIcon(name, std::string()));
    return;
  }
  // The size from the file's header alone; the picture itself is decoded off the UI thread to
  // fit the box. A file that does not read as a picture gets the full square, empty.
  int width = 0;
  int height = 0;
  DuiLib::ReadImageFileSize(file_path_, &width, &height);
  const PreviewBox box = FitPreview(width, height);
  preview_->SetFixedHeight(box.height);
  preview_->SetFixedWidth(box.width);
  preview_->SetPadding(RECT{box.left, box.top, 0, 0});
  DuiLib::ShowPictureFile(m_hWnd, preview_, LocalToWide(file_path_), SIZE{box.width, box.height});
}

void UploadFileWnd::Notify(DuiLib::TNotifyUI& msg) {
  ShowEditFocus(msg);
  if (msg.pSender != nullptr && msg.pSender == file_name_edit_) {
    // Enter in the name sends as the button does; a name typed again takes the error away.
    if (msg.sType == "return") {
      Upload();
      return;
    }
    if (msg.sType == "textchanged") ShowErrorLine(error_label_, std::string());
  }
  if (msg.sType == "click" && msg.pSender != nullptr) {
    const std::string name = msg.pSender->GetName();
    if (name == "upload_btn") {
      Upload();
      return;
    }
    if ((cancel_btn_ != nullptr && msg.pSender == cancel_btn_) || name == "close_btn") {
      // Closed here, not by the base as well: one close for one click.
      CloseThroughRegistry();
      return;
    }
  }
  SkinnedWindow::Notify(msg);
}

void UploadFileWnd::Upload() {
  if (file_name_edit_ == nullptr) return;
  const std::string name = WideToUtf8(file_name_edit_->GetText());
  // The service would file it under no name at all, or under one that shows as none.
  if (IsBlankFileName(name)) {
    ShowErrorLine(error_label_, kNoFileNameText);
    file_name_edit_->SetFocus();
    return;
  }
  // The outcome goes to the main window, which outlives this one; the callback keeps its
  // handle only, so an answer that comes after the main window has gone is dropped.
  MainWnd* main = WindowManager::Instance()->main_wnd;
  const HWND main_hwnd = main != nullptr ? main->GetHWND() : nullptr;
  const std::string conversation_id = conversation_id_;
  const bool is_channel = kind_ == 1;
  const std::weak_ptr<ombrel::Director> session = ombrel::Director::DefaultSession();
  ombrel::WebApi::Api()->PostUploadFile(
      file_path_, name, conversation_id, is_channel, /*is_voice=*/false,
      [main_hwnd, session, name, conversation_id, is_channel](bool ok, const std::string& error,
                                                              std::unique_ptr<ombrel::Entity>) {
        if (ok) {
          FetchNewestMessages(main_hwnd, session, conversation_id, is_channel);
        } else {
          ombrel::log_error("Upload failed: %s", error.c_str());
          DuiLib::PostTask(main_hwnd, [name, error] { TellUploadFailed(name, error); });
        }
      });
  CloseThroughRegistry();
}

void UploadFileWnd::CloseThroughRegistry() {
  WindowManager::CloseSlot(WindowManager::Instance()->upload_file_wnd);
}

void UploadFileWnd::OnFinalMessage(HWND) {
  WindowManager* windows = WindowManager::Instance();
  if (windows->upload_file_wnd == this) windows->upload_file_wnd = nullptr;
}

}  // namespace ombrelwnd
