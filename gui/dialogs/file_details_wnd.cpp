/*
 * Shows one shared file's details and comments, and posts new comments. InitWindow finds the
 * skin's controls and asks the entity manager for the file. The core's callback packs its answer
 * into a heap EntityAnswer and posts it to the window. HandleMessage passes the pointer to
 * OnEntityLoaded, which owns and frees it and builds the view once through BuildEntity and
 * BuildPreview. SendComment follows the same path with CommentAnswer and OnCommentPosted. built_
 * blocks posting until the file is shown, and posting_ allows one comment in flight.
 */
#include "gui/dialogs/file_details_wnd.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>

#include "core/model/comment.h"
#include "core/model/entity.h"
#include "core/model/user.h"
#include "core/net/url_utils.h"
#include "core/session/director.h"
#include "core/session/entity_manager.h"
#include "core/session/team_roster.h"
#include "core/session/user_manager.h"
#include "core/util/log.h"
#include "gui/dialogs/request_errors.h"
#include "gui/main/message_markup.h"
#include "gui/main/message_view.h"
#include "gui/platform/button.h"
#include "gui/platform/container.h"
#include "gui/platform/edit.h"
#include "gui/platform/label.h"
#include "gui/platform/list_container_element.h"
#include "gui/platform/markup.h"
#include "gui/platform/menu.h"
#include "gui/platform/message_loop.h"
#include "gui/platform/paint_manager.h"
#include "gui/platform/picture.h"
#include "gui/platform/rich_edit.h"
#include "gui/platform/text.h"
#include "gui/shell/form_style.h"
#include "gui/shell/gui_constants.h"
#include "gui/shell/gui_utils.h"
#include "gui/shell/image_service.h"
#include "gui/shell/shown_text.h"
#include "gui/shell/window_manager.h"
#include "gui/shell/window_messages.h"

namespace ombrelwnd {

// The core's answers, handed to the window's thread.
struct EntityAnswer {
  // Set by the core's callback. A false ok, or a null entity, makes OnEntityLoaded show the load
  // error instead of building.
  bool ok = false;
  std::unique_ptr<ombrel::Entity> entity;
};

// Carries the posted text back with the result, so the handler can compare it with the box and add
// the row without relying on what the box holds now.
struct CommentAnswer {
  bool ok = false;
  std::string error;
  std::string content;
};

namespace {

// The image preview area; FitDetailsPreview fits thumbnails inside it.
constexpr int kPreviewWidth = 300;
constexpr int kPreviewHeight = 177;
// Compared with the entity's type in BuildEntity and BuildPreview to choose the size line, the
// icon and the kind of preview.
constexpr int kImageType = 5;
constexpr int kDocumentType = 7;
constexpr int kSnippetType = 8;

constexpr char kDefaultAvatar[] = "main/avatar_default.png";
constexpr char kSendText[] = "发送";
constexpr char kSendingText[] = "发送中";
constexpr char kLoadErrorText[] = "无法加载这个文件的信息，请关闭后再试";
constexpr char kCommentErrorPrefix[] = "评论没有发出去：";

// A comment row is never shorter than this; AddCommentRow grows it for longer text.
constexpr int kCommentRowHeight = 45;
constexpr int kCommentMetaHeight = 22;
// The width a comment's text wraps at: the panel less its border, the avatar column and room
// for the list's scroll bar.
constexpr int kCommentTextWidth = FileDetailsWnd::kWidth - 2 - 42 - 8;
constexpr DWORD kCommentMetaColour = 0xFFBCC6D6;
constexpr DWORD kCommentTextColour = 0xFF2D3E50;
constexpr DWORD kPreviewBorderColour = 0xFFECEFF4;

// Works byte by byte. The unsigned char cast keeps toupper's argument in range for bytes above
// 127.
std::string UpperAscii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// An empty string counts as blank, since all_of holds over no characters.
bool IsBlank(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
}

// Returns an owned copy of the roster's user. It returns null when there is no roster, the uid is
// empty or the roster does not know the uid.
std::unique_ptr<ombrel::User> CachedUser(const std::string& uid) {
  const ombrel::TeamRoster* roster = ombrel::TeamRoster::Default();
  const auto user = roster != nullptr && !uid.empty() ? roster->UserByUid(uid) : nullptr;
  return user != nullptr ? user->Clone() : nullptr;
}

// Null when there is no default director; callers then treat the session as unavailable.
const ombrel::EntityManager* Entities() {
  const ombrel::Director* director = ombrel::Director::DefaultDirector();
  return director != nullptr ? director->entity_manager() : nullptr;
}

}  // namespace

// Example: 1536 bytes gives 1536 / 1024 = 1.5, written "1.5KB"; 1048576 gives "1.0MB". Below 1024,
// including any negative value, the exact count is written with no space before "Bytes".
std::string FileSizeText(int64_t bytes) {
  char text[64];
  if (bytes < 1024) {
    std::snprintf(text, sizeof(text), "%lldBytes", static_cast<long long>(bytes));
  } else if (bytes < 1048576) {
    std::snprintf(text, sizeof(text), "%.1fKB",
                  static_cast<double>(static_cast<float>(bytes) * (1.0f / 1024.0f)));
  } else {
    std::snprintf(
        text, sizeof(text), "%.1fMB",
        static_cast<double>(static_cast<float>(bytes) * (1.0f / 1024.0f) * (1.0f / 1024.0f)));
  }
  return text;
}

// Returns an empty string when the time cannot be converted to local time or does not format into
// the buffer.
std::string FileDetailsTimeText(int64_t seconds) {
  const std::time_t when = static_cast<std::time_t>(seconds);
  std::tm local{};
  char text[32];
  if (localtime_r(&when, &local) == nullptr ||
      std::strftime(text, sizeof(text), "%Y/%m/%d %H:%M", &local) == 0) {
    return std::string();
  }
  return text;
}

// The fitted size comes from FitInside. A box as wide as the area is padded 12 from the left; a
// narrower one is centred. Example: a fit of 300 x 100 gives left 12 and top (177 - 100) / 2 = 38.
DetailsPreviewBox FitDetailsPreview(int64_t thumb_width, int64_t thumb_height) {
  DetailsPreviewBox box{kPreviewWidth, kPreviewHeight, 0, 0};
  const SIZE fitted = DuiLib::FitInside(thumb_width, thumb_height, kPreviewWidth, kPreviewHeight);
  box.width = static_cast<int>(fitted.cx);
  box.height = static_cast<int>(fitted.cy);
  box.left = box.width == kPreviewWidth ? 12 : (kPreviewWidth - box.width) / 2;
  box.top = box.height == kPreviewHeight ? 0 : (kPreviewHeight - box.height) / 2;
  return box;
}

FileDetailsWnd::FileDetailsWnd(const std::string& entity_id, int x, int y, int height)
    : entity_id_(entity_id), x_(x), y_(y), height_(height) {}

// Frees the copy menu made in InitWindow and clears the manager's slot if it still points here, so
// the manager keeps no pointer to this object.
FileDetailsWnd::~FileDetailsWnd() {
  DetachWindow();
  if (copy_menu_ != nullptr) DestroyMenu(copy_menu_);
  if (WindowManager::Instance()->file_details_wnd == this)
    WindowManager::Instance()->file_details_wnd = nullptr;
}

// After the base has built the window, moves it to the position and height given at construction
// at the fixed kWidth, and takes the mouse capture.
LRESULT FileDetailsWnd::OnCreate(UINT msg, WPARAM wparam, LPARAM lparam, BOOL& handled) {
  const LRESULT result = SkinnedWindow::OnCreate(msg, wparam, lparam, handled);
  SetWindowPos(m_hWnd, nullptr, x_, y_, kWidth, height_, SWP_FRAMECHANGED);
  SetCapture(m_hWnd);
  return result;
}

// The copy menu is built first. The send button stays disabled until BuildEntity runs. The load
// callback captures only the window handle, never this, so its answer reaches the object only
// through the message queue.
void FileDetailsWnd::InitWindow() {
  copy_menu_ = CreatePopupMenu();
  AppendMenuW(copy_menu_, MF_STRING, kCopyCommand, "复制");

  auto find = [this](const char* name) { return m_PaintManager.FindControl(name); };
  author_label_ = dynamic_cast<DuiLib::CLabelUI*>(find("author_label"));
  download_btn_ = dynamic_cast<DuiLib::CButtonUI*>(find("download_btn"));
  create_time_label_ = dynamic_cast<DuiLib::CLabelUI*>(find("create_time_label"));
  file_type_btn_ = dynamic_cast<DuiLib::CButtonUI*>(find("file_type_btn"));
  file_name_label_ = dynamic_cast<DuiLib::CLabelUI*>(find("file_name_label"));
  file_preview_btn_ = dynamic_cast<DuiLib::CButtonUI*>(find("file_preview_btn"));
  file_size_label_ = dynamic_cast<DuiLib::CLabelUI*>(find("file_size_label"));
  comment_number_label_ = dynamic_cast<DuiLib::CLabelUI*>(find("comment_number_label"));
  comment_list_ = dynamic_cast<DuiLib::CContainerUI*>(find("comment_list"));
  comment_edit_ = dynamic_cast<DuiLib::CEditUI*>(find("comment_edit"));
  send_comment_btn_ = dynamic_cast<DuiLib::CButtonUI*>(find("send_comment_btn"));
  entity_preview_layout_ = dynamic_cast<DuiLib::CContainerUI*>(find("entity_preview_layout"));
  snippet_doc_richedit_ = dynamic_cast<DuiLib::CRichEditUI*>(find("snippet_doc_richedit"));
  // Nothing to comment on until the file is there.
  if (send_comment_btn_ != nullptr) send_comment_btn_->SetEnabled(false);

  // Without an entity manager there is nothing to load, so the error shows at once.
  const ombrel::EntityManager* entities = Entities();
  if (entities == nullptr) {
    ShowLoadError();
    return;
  }
  HWND window = m_hWnd;
  entities->GetEntityById(
      entity_id_, [window](bool ok, const std::string&, std::unique_ptr<ombrel::Entity> entity) {
        auto answer = std::make_unique<EntityAnswer>();
        answer->ok = ok;
        answer->entity = std::move(entity);
        PostMessageW(window, kMsgFileDetailsLoaded, 0, std::move(answer));
      });
}

// Close goes through the window manager's slot. Download opens the file's URL only when
// BuildEntity found one.
void FileDetailsWnd::Notify(DuiLib::TNotifyUI& msg) {
  const std::string name = msg.pSender != nullptr ? msg.pSender->GetName() : std::string();
  if (msg.sType == "click") {
    if (name == "close_btn") {
      CloseThroughRegistry();
    } else if (name == "send_comment_btn") {
      SendComment();
    } else if (name == "download_btn" && !download_url_.empty()) {
      OpenInDesktop(m_hWnd, download_url_);
    }
  } else if (msg.sType == "richedit_click" && name == "snippet_doc_richedit" &&
             snippet_doc_richedit_ != nullptr && copy_menu_ != nullptr) {
    // The point arrives in client coordinates, and TrackPopupMenu needs screen ones. TPM_RETURNCMD
    // makes it return the chosen command instead of posting it, so the copy runs right here.
    POINT point = msg.ptMouse;
    ClientToScreen(m_hWnd, &point);
    if (TrackPopupMenu(copy_menu_, TPM_RETURNCMD, point.x, point.y, 0, m_hWnd, nullptr) ==
        kCopyCommand) {
      snippet_doc_richedit_->Copy();
    }
  }
  SkinnedWindow::Notify(msg);
}

// Each handled message carries a heap record that its handler takes and frees. lparam is zeroed
// before the base sees the message, so the base never gets that pointer.
LRESULT FileDetailsWnd::HandleMessage(UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == kMsgFileDetailsLoaded) {
    OnEntityLoaded(lparam);
    lparam = 0;
  } else if (msg == kMsgCommentPosted) {
    OnCommentPosted(lparam);
    lparam = 0;
  } else if (msg == kMsgFileImageLoaded || msg == kMsgFileAvatarLoaded) {
    ApplyImageLoaded(m_hWnd, msg, lparam);
    lparam = 0;
  }
  return SkinnedWindow::HandleMessage(msg, wparam, lparam);
}

// Clears the manager's slot when the window is finally destroyed, if the slot still points here.
void FileDetailsWnd::OnFinalMessage(HWND) {
  if (WindowManager::Instance()->file_details_wnd == this)
    WindowManager::Instance()->file_details_wnd = nullptr;
}

// Closing goes through the manager, so its file_details_wnd slot is updated along with the window.
void FileDetailsWnd::CloseThroughRegistry() {
  WindowManager::CloseSlot(WindowManager::Instance()->file_details_wnd);
}

// The unique_ptr owns the record on every return path. Only the first answer is used: once built_
// is set, later answers are freed unread.
void FileDetailsWnd::OnEntityLoaded(LPARAM record) {
  std::unique_ptr<EntityAnswer> answer(reinterpret_cast<EntityAnswer*>(record));
  if (built_ || answer == nullptr) return;
  if (!answer->ok || answer->entity == nullptr) {
    ShowLoadError();
    return;
  }
  BuildEntity(*answer->entity);
}

// Controls missing from the skin are skipped. The comment box and send button are disabled because
// there is no file to comment on.
void FileDetailsWnd::ShowLoadError() {
  if (DuiLib::CControlUI* error = m_PaintManager.FindControl("load_error_label")) {
    error->SetText(kLoadErrorText);
    error->SetVisible(true);
  }
  // No file, so no author and no kind to show.
  for (const char* name : {"avatar_btn", "file_type_btn"}) {
    if (DuiLib::CControlUI* control = m_PaintManager.FindControl(name)) control->SetVisible(false);
  }
  if (comment_edit_ != nullptr) comment_edit_->SetEnabled(false);
  if (send_comment_btn_ != nullptr) send_comment_btn_->SetEnabled(false);
}

// built_ is set first, so a second answer is ignored. The send button is enabled last, once every
// part is filled. The title falls back to the name when it is empty.
void FileDetailsWnd::BuildEntity(const ombrel::Entity& entity) {
  built_ = true;
  download_url_ = EntityFileUrl(entity);

  // A creator the cache does not know keeps the default picture and shows no name.
  std::unique_ptr<ombrel::User> creator = CachedUser(entity.creator_uid());
  ShowAvatar(dynamic_cast<DuiLib::CButtonUI*>(m_PaintManager.FindControl("avatar_btn")),
             creator != nullptr ? creator->header_url() : std::string());
  if (author_label_ != nullptr)
    author_label_->SetText(
        creator != nullptr ? ShownText(creator->display_name(), ShownField::kName) : std::string());

  const std::string title =
      ShownText(entity.title().empty() ? entity.name() : entity.title(), ShownField::kTitle);
  if (file_name_label_ != nullptr) {
    file_name_label_->SetText(title);
    file_name_label_->SetToolTip(title);
  }
  if (create_time_label_ != nullptr)
    create_time_label_->SetText(FileDetailsTimeText(entity.created_at()));

  // The size line joins the size and a kind label. For images and the default case the label is
  // the upper-cased extension plus "文件"; for example, 1536 bytes with an extension shown as "png"
  // give "1.5KB    PNG文件".
  const std::string size = FileSizeText(entity.file_size());
  const std::string kind_of_file =
      UpperAscii(ShownText(entity.file_extension(), ShownField::kExtension)) + "文件";
  std::string size_text;
  std::string type_icon;
  // Documents get a fixed label and snippets their snippet type. Only the default case picks the
  // icon from the title and extension.
  switch (static_cast<int>(entity.entity_type())) {
    case kImageType:
      size_text = size + "    " + kind_of_file;
      type_icon = "file_type/file_type_image.png";
      break;
    case kDocumentType:
      size_text = size + "    文档";
      type_icon = "file_type/file_type_document.png";
      break;
    case kSnippetType:
      size_text = size + "    " + ShownText(entity.snippet_type(), ShownField::kName);
      type_icon = "file_type/file_type_snippet.png";
      break;
    default:
      size_text = size + "    " + kind_of_file;
      type_icon = FileTypeIcon(entity.title(), entity.file_extension());
      break;
  }
  if (file_size_label_ != nullptr) file_size_label_->SetText(size_text);
  if (file_type_btn_ != nullptr) file_type_btn_->SetNormalImage(type_icon);
  BuildPreview(entity);

  SetCommentCount(static_cast<int>(entity.comments().size()));
  // Rows are added in the order of the entity's comment list, after the count is set.
  for (const auto& comment : entity.comments()) {
    // A writer the cache does not know gets the default picture and no name.
    if (comment != nullptr)
      AddCommentRow(CachedUser(comment->creator_uid()).get(), comment->created_at(),
                    comment->content());
  }
  if (send_comment_btn_ != nullptr) send_comment_btn_->SetEnabled(true);
}

// Documents and snippets show only their text, in the rich edit. For other kinds the download
// button shows only when there is a URL.
void FileDetailsWnd::BuildPreview(const ombrel::Entity& entity) {
  const int type = static_cast<int>(entity.entity_type());
  if (type == kDocumentType || type == kSnippetType) {
    if (snippet_doc_richedit_ != nullptr) {
      snippet_doc_richedit_->SetText(ShownText(entity.content(), ShownField::kText));
      snippet_doc_richedit_->SetVisible(true);
    }
    return;
  }
  if (entity_preview_layout_ == nullptr || file_preview_btn_ == nullptr) return;
  // Only files that can be fetched offer the download.
  if (download_btn_ != nullptr) download_btn_->SetVisible(!download_url_.empty());
  entity_preview_layout_->SetVisible(true);
  // An image is sized and placed by FitDetailsPreview and fetched at that size. Without a
  // thumbnail URL, its type icon fills the same box.
  if (type == kImageType) {
    const DetailsPreviewBox box = FitDetailsPreview(entity.thumb_width(), entity.thumb_height());
    file_preview_btn_->SetFixedWidth(box.width);
    file_preview_btn_->SetFixedHeight(box.height);
    file_preview_btn_->SetPadding(RECT{box.left, box.top, 0, 0});
    const std::string url = EntityThumbnailUrl(entity, box.width, box.height);
    if (url.empty()) {
      // No file behind it: the type's icon stands in for the picture.
      file_preview_btn_->SetNormalImage(FileTypeIcon(entity.title(), entity.file_extension()));
      return;
    }
    // The size is part of the cache name: the message view caches smaller thumbnails of the
    // same file, which would show blurred here.
    std::string cache_name =
        entity.path() + "_" + std::to_string(box.width) + "x" + std::to_string(box.height);
    // The extension, when there is one, ends the cache name.
    if (!entity.file_extension().empty()) cache_name += "." + entity.file_extension();
    // The picture arrives as kMsgFileImageLoaded on this window and is applied in HandleMessage.
    ShowPicture({m_hWnd, kMsgFileImageLoaded}, file_preview_btn_, PictureSource{url, cache_name},
                SIZE{box.width, box.height});
    return;
  }
  // Any other file: its type's icon, large, in a framed box.
  entity_preview_layout_->SetFixedHeight(120);
  // Other kinds get a fixed 300 x 120 bordered frame with a 100 x 100 icon inside it.
  entity_preview_layout_->SetFixedWidth(300);
  entity_preview_layout_->SetBorderSize(1);
  entity_preview_layout_->SetBorderColor(kPreviewBorderColour);
  entity_preview_layout_->SetPadding(RECT{12, 12, 0, 0});
  file_preview_btn_->SetFixedWidth(100);
  file_preview_btn_->SetFixedHeight(100);
  file_preview_btn_->SetPadding(RECT{100, 10, 0, 0});
  file_preview_btn_->SetNormalImage(FileTypeIcon(entity.title(), entity.file_extension()));
}

// Skips a null button. The download answer comes back as kMsgFileAvatarLoaded.
void FileDetailsWnd::ShowAvatar(DuiLib::CButtonUI* button, const std::string& header_url) {
  if (button == nullptr) return;
  // Without a picture of their own a person keeps the default one; nothing to download.
  ombrelwnd::ShowAvatar({m_hWnd, kMsgFileAvatarLoaded}, button, header_url);
}

// Keeps the count in comment_count_ so a posted comment can add one to it.
void FileDetailsWnd::SetCommentCount(int count) {
  comment_count_ = count;
  if (comment_number_label_ != nullptr) comment_number_label_->SetText(std::to_string(count));
}

// Builds a row with the avatar on the left and, beside it, a column holding the name-and-time line
// over the text. The row goes at the end of comment_list_; each control is created with new and
// added to its parent.
void FileDetailsWnd::AddCommentRow(const ombrel::User* creator, int64_t created_at,
                                   const std::string& content) {
  if (comment_list_ == nullptr) return;

  auto* item = new DuiLib::CListContainerElementUI;
  auto* row = new DuiLib::CHorizontalLayoutUI;
  item->Add(row);

  auto* avatar = new DuiLib::CButtonUI;
  avatar->SetFixedWidth(32);
  avatar->SetFixedHeight(32);
  avatar->SetPadding(RECT{10, 8, 0, 0});
  avatar->SetBorderRound(SIZE{3, 3});
  avatar->SetMouseEnabled(false);
  row->Add(avatar);

  auto* column = new DuiLib::CVerticalLayoutUI;
  row->Add(column);
  auto* meta = new DuiLib::CLabelUI;
  meta->SetFixedHeight(kCommentMetaHeight);
  meta->SetTextColor(kCommentMetaColour);
  meta->SetFont(0);
  meta->SetTextPadding(RECT{8, 4, 0, 0});
  meta->SetMouseEnabled(false);
  meta->SetText(
      (creator != nullptr ? ShownText(creator->display_name(), ShownField::kName) : std::string()) +
      "  " + FileDetailsTimeText(created_at));
  column->Add(meta);

  // People's words are shown as they wrote them: escaped, so none of it becomes markup.
  auto* text = new DuiLib::CTextUI;
  text->SetTextColor(kCommentTextColour);
  text->SetFont(1);
  text->SetTextPadding(RECT{8, 0, 0, 0});
  text->SetShowHtml(true);
  text->SetText(DuiLib::EscapeMarkup(ShownText(content, ShownField::kText)));
  column->Add(text);

  // The row joins the list before its avatar is requested and its text measured.
  comment_list_->Add(item);
  ShowAvatar(avatar, creator != nullptr ? creator->header_url() : std::string());
  // A comment of several lines gets the room it needs; the font is known once the row has
  // joined the window.
  const int text_height = static_cast<int>(text->EstimateSize(SIZE{kCommentTextWidth, 9999}).cy);
  item->SetFixedHeight(std::max(kCommentRowHeight, kCommentMetaHeight + text_height + 8));
}

// Does nothing before the file is built, while a comment is on its way, or when the box is blank.
// The lambda holds the window handle and a copy of the text, which comes back in CommentAnswer.
void FileDetailsWnd::SendComment() {
  if (!built_ || posting_ || comment_edit_ == nullptr) return;
  const std::string content = WideToUtf8(comment_edit_->GetText());
  // An empty or blank comment says nothing: it is not sent.
  if (IsBlank(content)) return;
  // Without an entity manager the error line explains why, and nothing is sent.
  const ombrel::EntityManager* entities = Entities();
  if (entities == nullptr) {
    ShowCommentError(kCommentErrorPrefix + RequestErrorWords("no signed-in session"));
    return;
  }
  ShowCommentError(std::string());
  SetSending(true);
  HWND window = m_hWnd;
  entities->PostCommentInBackground(content, entity_id_,
                                    [window, content](bool ok, const std::string& error) {
                                      auto answer = std::make_unique<CommentAnswer>();
                                      answer->ok = ok;
                                      answer->error = error;
                                      answer->content = content;
                                      PostMessageW(window, kMsgCommentPosted, 0, std::move(answer));
                                    });
}

// The button is reset before the null check, so it never stays busy.
void FileDetailsWnd::OnCommentPosted(LPARAM record) {
  std::unique_ptr<CommentAnswer> answer(reinterpret_cast<CommentAnswer*>(record));
  SetSending(false);
  if (answer == nullptr) return;
  if (!answer->ok) {
    ombrel::log("FileDetailsWnd: the comment was not accepted: %s", answer->error.c_str());
    // The text stays in the box, to be sent again.
    ShowCommentError(kCommentErrorPrefix + RequestErrorWords(answer->error));
    return;
  }
  // The box is cleared only now, and only when it still holds what was sent.
  if (comment_edit_ != nullptr && WideToUtf8(comment_edit_->GetText()) == answer->content)
    comment_edit_->SetText(std::string());
  // On success the count goes up by one and a row is added for the current user, stamped with the
  // local clock. The list then scrolls to the end.
  SetCommentCount(comment_count_ + 1);
  std::shared_ptr<const ombrel::User> me;
  if (const ombrel::Director* director = ombrel::Director::DefaultDirector()) me = director->me();
  AddCommentRow(me.get(), static_cast<int64_t>(std::time(nullptr)), answer->content);
  if (comment_list_ != nullptr) comment_list_->EndDown();
}

// posting_ is the flag SendComment checks. While it is set, the button shows its busy text and is
// disabled.
void FileDetailsWnd::SetSending(bool sending) {
  posting_ = sending;
  ShowButtonBusy(send_comment_btn_, sending, sending ? kSendingText : kSendText);
  if (send_comment_btn_ != nullptr) send_comment_btn_->SetEnabled(!sending);
}

// An empty text hides the line. The label is looked up on each call and skipped if absent.
void FileDetailsWnd::ShowCommentError(const std::string& text) {
  if (DuiLib::CControlUI* error = m_PaintManager.FindControl("comment_error_label")) {
    error->SetText(text);
    error->SetVisible(!text.empty());
  }
}

}  // namespace ombrelwnd
