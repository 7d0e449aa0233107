#pragma once

// One shared file of a conversation, laid exactly over the file list panel that opened it: its
// author, date, size and kind, a preview by kind (an image's thumbnail, a document's or
// snippet's text, or a large type icon), a download button, and its comments with a box to
// post another one. The file is loaded from the service when the window opens; the answers of
// the core arrive on its worker threads and are posted to the window. UI thread only.

#include <cstdint>
#include <memory>
#include <string>

#include "gui/shell/skinned_window.h"

struct MenuRecord;

namespace ombrel {
class Entity;
class User;
}  // namespace ombrel

namespace DuiLib {
class CButtonUI;
class CContainerUI;
class CEditUI;
class CLabelUI;
class CRichEditUI;
}  // namespace DuiLib

namespace ombrelwnd {

// A file size for people: bytes below 1 KiB (and negative sizes, written as they are), then KB
// and MB with one decimal; there is no larger unit (5 GiB is "5120.0MB").
std::string FileSizeText(int64_t bytes);

// A time of the service (seconds) in local time as "YYYY/MM/DD HH:MM"; "" when the system
// cannot show it.
std::string FileDetailsTimeText(int64_t seconds);

// Where an image's preview goes in the 300 x 177 preview area: its size keeps the thumbnail's
// proportions and fits inside the area, and the padding places it there. Thumbnail sizes that
// are not positive give the whole area.
struct DetailsPreviewBox {
  int width = 0;
  int height = 0;
  int left = 0;
  int top = 0;
};
DetailsPreviewBox FitDetailsPreview(int64_t thumb_width, int64_t thumb_height);

class FileDetailsWnd : public SkinnedWindow {
 public:
  static constexpr int kWidth = 320;
  // The copy command of the document and snippet text's menu.
  static constexpr UINT kCopyCommand = 0x423;

  // `x`, `y`, `height`: the panel's screen position and height (those of the file list).
  FileDetailsWnd(const std::string& entity_id, int x, int y, int height);
  ~FileDetailsWnd() override;

 protected:
  const char* GetWindowClassName() const override { return "FileDetailsWnd"; }
  std::string GetSkinFile() override { return "skin_file_details.xml"; }
  LRESULT OnCreate(UINT msg, WPARAM wparam, LPARAM lparam, BOOL& handled) override;
  void InitWindow() override;
  void Notify(DuiLib::TNotifyUI& msg) override;
  LRESULT HandleMessage(UINT msg, WPARAM wparam, LPARAM lparam) override;
  void OnFinalMessage(HWND hwnd) override;

 private:
  void OnEntityLoaded(LPARAM record);
  void OnCommentPosted(LPARAM record);
  void BuildEntity(const ombrel::Entity& entity);
  void BuildPreview(const ombrel::Entity& entity);
  void ShowLoadError();
  void SendComment();
  void SetCommentCount(int count);
  // `creator` null: a writer the cache does not know (no name, the default picture).
  void AddCommentRow(const ombrel::User* creator, int64_t created_at, const std::string& content);
  void SetSending(bool sending);
  // Shows the avatar of `header_url` (the service's picture name) on the button, downloading
  // it when the cache does not have it yet.
  void ShowAvatar(DuiLib::CButtonUI* button, const std::string& header_url);
  void ShowCommentError(const std::string& text);
  static void CloseThroughRegistry();

  std::string entity_id_;
  int x_ = 0;
  int y_ = 0;
  int height_ = 0;
  MenuRecord* copy_menu_ = nullptr;
  // What "download_btn" opens: the file on the file box.
  std::string download_url_;
  int comment_count_ = 0;
  // The entity has been shown: its answer is taken once, and comments may be posted.
  bool built_ = false;
  // A comment is on its way: one click posts one comment.
  bool posting_ = false;

  DuiLib::CLabelUI* author_label_ = nullptr;
  DuiLib::CButtonUI* download_btn_ = nullptr;
  DuiLib::CLabelUI* create_time_label_ = nullptr;
  DuiLib::CButtonUI* file_type_btn_ = nullptr;
  DuiLib::CLabelUI* file_name_label_ = nullptr;
  DuiLib::CButtonUI* file_preview_btn_ = nullptr;
  DuiLib::CLabelUI* file_size_label_ = nullptr;
  DuiLib::CLabelUI* comment_number_label_ = nullptr;
  DuiLib::CContainerUI* comment_list_ = nullptr;
  DuiLib::CEditUI* comment_edit_ = nullptr;
  DuiLib::CButtonUI* send_comment_btn_ = nullptr;
  DuiLib::CContainerUI* entity_preview_layout_ = nullptr;
  DuiLib::CRichEditUI* snippet_doc_richedit_ = nullptr;
};

}  // namespace ombrelwnd
