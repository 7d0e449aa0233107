#pragma once

// Sends one local file into a conversation: the file's name (which the user may change; the
// service files it under that name) over a preview, a picture fitted into its area or the
// icon of the file's type. The window closes as soon as the upload is under way; the main
// window hears how it ended: a failure is told in a message box naming the file, and a
// success brings the conversation's newest messages, with the file's own, into view.

#include <string>

#include "gui/shell/skinned_window.h"

namespace DuiLib {
class CButtonUI;
class CControlUI;
class CEditUI;
}  // namespace DuiLib

namespace ombrelwnd {

// Where a picture of width x height goes in the preview area: fitted into the largest square
// the area shows, keeping its shape (integer division), centred by padding.
struct PreviewBox {
  int width = 0;
  int height = 0;
  int left = 0;  // padding from the area's left and top edges
  int top = 0;
};
PreviewBox FitPreview(int width, int height);

// True when a name holds nothing but blanks (spaces of any width, tabs, line breaks), or
// nothing: no name to file an upload under.
bool IsBlankFileName(const std::string& name);

// What the window says under the name when there is none to send under.
constexpr char kNoFileNameText[] = "文件名不能为空";

// The text of the message box that tells of a failed upload.
std::string UploadFailedText(const std::string& file_name, const std::string& error);

class UploadFileWnd : public SkinnedWindow {
 public:
  static constexpr int kPreviewAreaWidth = 465;
  static constexpr int kPreviewAreaHeight = 170;
  static constexpr int kPreviewSide = 160;

  // kind: 1 for a channel or group of the user, 2 for a direct conversation. file_path is
  // the chosen file's full path, kept whole for reading.
  UploadFileWnd(const std::string& conversation_id, const std::string& file_path, int kind);
  ~UploadFileWnd() override;

 protected:
  const char* GetWindowClassName() const override { return "UploadFileWnd"; }
  std::string GetSkinFile() override { return "skin_upload_file.xml"; }
  void InitWindow() override;
  void Notify(DuiLib::TNotifyUI& msg) override;
  void OnFinalMessage(HWND hwnd) override;

 private:
  void ShowPreview();
  void Upload();
  void CloseThroughRegistry();

  std::string conversation_id_;
  std::string file_path_;
  int kind_ = 0;
  DuiLib::CEditUI* file_name_edit_ = nullptr;
  DuiLib::CControlUI* upload_btn_ = nullptr;
  DuiLib::CControlUI* cancel_btn_ = nullptr;
  DuiLib::CButtonUI* preview_ = nullptr;
  DuiLib::CControlUI* error_label_ = nullptr;
};

}  // namespace ombrelwnd
