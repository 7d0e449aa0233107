/*
 * Builds and fills the files panel. The constructor fixes which entity type each of the four tab
 * slots asks for, and InitWindow finds the tab and list controls, then asks for the first page of
 * slot 0. A page is requested through the entity manager, and its callback posts the result to the
 * window handle. HandleMessage takes ownership of it and OnPage files it under the tab it was
 * asked for, adding rows only when that tab is shown. Tabs keep every file received, so SwitchTab
 * either asks for a first page or rebuilds the list from the cache, with the load-more item and
 * its failure text put back after the rows.
 */
#include "gui/dialogs/view_files_wnd.h"

#include <utility>

#include "core/model/user.h"
#include "core/session/director.h"
#include "core/session/entity_manager.h"
#include "core/session/team_roster.h"
#include "core/session/user_manager.h"
#include "gui/dialogs/file_details_wnd.h"
#include "gui/dialogs/request_errors.h"
#include "gui/main/message_view.h"
#include "gui/platform/button.h"
#include "gui/platform/container.h"
#include "gui/platform/label.h"
#include "gui/platform/list.h"
#include "gui/platform/list_container_element.h"
#include "gui/platform/message_loop.h"
#include "gui/platform/paint_manager.h"
#include "gui/platform/picture.h"
#include "gui/platform/render.h"
#include "gui/platform/text.h"
#include "gui/platform/window.h"
#include "gui/shell/gui_utils.h"
#include "gui/shell/image_service.h"
#include "gui/shell/shown_text.h"
#include "gui/shell/window_manager.h"
#include "gui/shell/window_messages.h"

namespace ombrelwnd {
namespace {

// The thumbnail square's side and a row's height: a square padded 10 from the row's top ends at
// 78, inside the row's 85.
constexpr int kThumbSide = 68;
constexpr int kRowHeight = 85;

constexpr DWORD kSelectedTabTextColour = 0xFF586573;
constexpr DWORD kTabTextColour = 0xFFA1A7AD;
constexpr DWORD kSelectedTabBarColour = 0xFF4BBCB7;
constexpr DWORD kTabBarColour = 0xFFECEFF4;
constexpr DWORD kThumbBorderColour = 0xFFECEFF4;
constexpr DWORD kThumbHotColour = 0xFFE4F5F4;
constexpr DWORD kMetaColour = 0xFFA1A7AD;
constexpr DWORD kTitleColour = 0xFF627180;
constexpr DWORD kLoadMoreColour = 0xFFE4F5F4;
constexpr DWORD kWhite = 0xFFFFFFFF;

// Names of the controls the rows are made of.
constexpr char kDownloadName[] = "download_file";
constexpr char kLoadMoreName[] = "load_more";
constexpr char kPageFailedName[] = "page_failed_text";
constexpr DWORD kFailedColour = 0xFFE5484D;
// Each row is named with this prefix followed by its entity id; an id "42" gives "feid_42".
constexpr char kFileItemPrefix[] = "feid_";

constexpr char kImageIcon[] = "file_type/file_type_image.png";
constexpr char kDocumentIcon[] = "file_type/file_type_document.png";
constexpr char kSnippetIcon[] = "file_type/file_type_snippet.png";
constexpr char kDownloadImage[] = "SysBtn/file_download.png";
constexpr char kDownloadHotImage[] = "SysBtn/file_download_hot.png";

// A file's shown title is its title, or its name when the title is empty.
std::string TitleOf(const ombrel::Entity& entity) {
  return entity.title().empty() ? entity.name() : entity.title();
}

// The creator's display name as the roster knows it. It is empty when there is no roster, no uid
// or no such user, and FileMetaText then shows the time alone.
std::string CreatorName(const std::string& uid) {
  const ombrel::TeamRoster* roster = ombrel::TeamRoster::Default();
  if (roster == nullptr || uid.empty()) return std::string();
  const auto user = roster->UserByUid(uid);
  return user != nullptr ? ShownText(user->display_name(), ShownField::kName) : std::string();
}

}  // namespace

// Non-images keep the struct's 68 x 68, so both paddings are 0. For an image, FitInside sizes it
// within the square and the padding centres what is left: if it returns 68 x 34, left is 0 and top
// is (68 - 34) / 2 = 17.
FileThumbBox FileThumbBoxFor(int type, int64_t thumb_width, int64_t thumb_height) {
  FileThumbBox box;
  if (type == ViewFilesWnd::kTypeImage) {
    const SIZE fitted = DuiLib::FitInside(thumb_width, thumb_height, kThumbSide, kThumbSide);
    box.width = static_cast<int>(fitted.cx);
    box.height = static_cast<int>(fitted.cy);
  }
  box.left = (kThumbSide - box.width) / 2;
  box.top = (kThumbSide - box.height) / 2;
  return box;
}

// With pieces a, b and c the target is c; text giving fewer than three pieces has an empty target.
std::string FileLinkTarget(const std::string& text) {
  const std::vector<std::string> pieces = Split(text, "|");
  return pieces.size() >= 3 ? pieces[2] : std::string();
}

std::string FilesPageFailedText(const std::string& error) {
  return "文件列表加载失败：" + RequestErrorWords(error);
}

// Two spaces separate creator and time; with no creator the time stands alone, with no leading
// spaces.
std::string FileMetaText(const std::string& creator_name, int64_t created_at) {
  const std::string time = FileDetailsTimeText(created_at);
  return creator_name.empty() ? time : creator_name + "  " + time;
}

// The order of this table is the tab slot index used everywhere else: 0 every file, 1 images, 2
// snippets, 3 documents. Notify maps a pressed button to its slot, and each Page carries that
// slot.
ViewFilesWnd::ViewFilesWnd(const std::string& conversation_id, int x, int y, int height, int kind)
    : conversation_id_(conversation_id), x_(x), y_(y), height_(height), kind_(kind) {
  const struct {
    int type;
    const char* name;
  } tabs[] = {{kTypeAll, "all_file_btn"},
              {kTypeImage, "image_file_btn"},
              {kTypeSnippet, "fragment_file_btn"},
              {kTypeDocument, "document_file_btn"}};
  for (int i = 0; i < 4; ++i) {
    tabs_[i].type = tabs[i].type;
    tabs_[i].button_name = tabs[i].name;
  }
}

// The slot is cleared only while it still points at this panel, so a newer panel already
// registered there keeps its place.
ViewFilesWnd::~ViewFilesWnd() {
  DetachWindow();
  if (WindowManager::Instance()->view_files_wnd == this)
    WindowManager::Instance()->view_files_wnd = nullptr;
}

LRESULT ViewFilesWnd::OnCreate(UINT msg, WPARAM wparam, LPARAM lparam, BOOL& handled) {
  const LRESULT result = SkinnedWindow::OnCreate(msg, wparam, lparam, handled);
  // Puts the panel at the place given to the constructor, kWidth wide and height_ tall.
  SetWindowPos(m_hWnd, nullptr, x_, y_, kWidth, height_, SWP_FRAMECHANGED);
  // The panel is modal over the main window: every press goes to it while it is open.
  SetCapture(m_hWnd);
  return result;
}

void ViewFilesWnd::InitWindow() {
  for (Tab& tab : tabs_) {
    tab.button = m_PaintManager.FindControl(tab.button_name);
    // Each tab's colour bar is named after its button with "_color" added.
    tab.colour_bar = m_PaintManager.FindControl(std::string(tab.button_name) + "_color");
  }
  file_list_ = dynamic_cast<DuiLib::CListUI*>(m_PaintManager.FindControl("file_list"));
  current_ = 0;
  StyleTabs();
  // Marked before asking, so a later return to tab 0 rebuilds from its cache instead of asking for
  // page 1 again.
  tabs_[0].requested = true;
  RequestPage(0, 1);
}

void ViewFilesWnd::StyleTabs() {
  for (int i = 0; i < 4; ++i) {
    const bool selected = i == current_;
    if (auto* button = dynamic_cast<DuiLib::CLabelUI*>(tabs_[i].button)) {
      button->SetTextColor(selected ? kSelectedTabTextColour : kTabTextColour);
    }
    if (DuiLib::CControlUI* bar = tabs_[i].colour_bar) {
      bar->SetBkColor(selected ? kSelectedTabBarColour : kTabBarColour);
      // The selected bar is 2 high with no padding; an unselected one is 1 high under 1 of top
      // padding, so both take the same 2 in height.
      bar->SetFixedHeight(selected ? 2 : 1);
      bar->SetPadding(selected ? RECT{0, 0, 0, 0} : RECT{0, 1, 0, 0});
    }
  }
}

void ViewFilesWnd::SwitchTab(int tab) {
  if (tab == current_) return;
  current_ = tab;
  StyleTabs();
  Tab& shown = tabs_[tab];
  // On a first visit the list is emptied and the pointers to the load-more item and failure text
  // are dropped, since RemoveAll took them with it; the rows then arrive with the page.
  if (!shown.requested) {
    shown.requested = true;
    if (file_list_ != nullptr) file_list_->RemoveAll();
    load_more_ = nullptr;
    page_failed_ = nullptr;
    RequestPage(tab, 1);
  } else {
    Rebuild();
  }
}

void ViewFilesWnd::RequestPage(int tab, int page) {
  const ombrel::Director* director = ombrel::Director::DefaultDirector();
  const ombrel::EntityManager* entities =
      director != nullptr ? director->entity_manager() : nullptr;
  // Without a director or entity manager nothing is asked for, and the tab is not marked pending.
  if (entities == nullptr) return;
  tabs_[tab].pending = true;
  // Only the handle crosses to the worker: a window that has gone by the answer drops it.
  HWND hwnd = m_hWnd;
  // Tab and page are captured so the answer is filed where it was asked for, even if the user has
  // changed tab since.
  entities->GetEntitiesByChannelId(conversation_id_, static_cast<ombrel::Channel::Type>(kind_),
                                   static_cast<ombrel::Entity::Type>(tabs_[tab].type),
                                   std::string(), page, kPageSize,
                                   [hwnd, tab, page](bool ok, const std::string& error,
                                                     ombrel::EntityManager::EntityList files, int) {
                                     auto answer = std::make_unique<Page>();
                                     answer->tab = tab;
                                     answer->page = page;
                                     answer->ok = ok;
                                     answer->error = error;
                                     answer->entities = std::move(files);
                                     // Handing the page over through the window's queue keeps
                                     // every change to the tabs and the list within the window's
                                     // own message handling.
                                     PostMessageW(hwnd, kMsgFilesPageLoaded, 0, std::move(answer));
                                   });
}

void ViewFilesWnd::OnPage(std::unique_ptr<Page> page) {
  // A page for a slot outside 0 to 3 is dropped, and the unique_ptr frees it.
  if (page == nullptr || page->tab < 0 || page->tab >= 4) return;
  Tab& tab = tabs_[page->tab];
  tab.pending = false;
  const bool shown = page->tab == current_ && file_list_ != nullptr;
  if (!page->ok) {
    // Not "no files": the tab says so and offers the same page again.
    tab.failure = FilesPageFailedText(page->error);
    // more stays true and next_page is not advanced, so the retry item asks for the same page.
    // Hiding then showing replaces any item already there, which ShowLoadMore(true) alone would
    // keep, with one that carries the failure's words.
    tab.more = true;
    if (shown) {
      ShowLoadMore(false);
      ShowLoadMore(true);
    }
    return;
  }
  // A page of at least the size asked for may have a next one (a larger page is shown whole).
  const bool full = static_cast<int>(page->entities.size()) >= kPageSize;
  // Page 2 with 20 files sets next_page to 3 and keeps the item; page 2 with 7 files ends the tab,
  // leaving next_page where it was.
  if (full) tab.next_page = page->page + 1;
  tab.more = full;
  // Files of a tab that is not shown wait in its cache until it is.
  if (shown) ShowLoadMore(false);
  for (auto& entity : page->entities) {
    if (entity == nullptr) continue;
    if (shown) AddRow(*entity);
    tab.files.push_back(std::move(entity));
  }
  if (shown) ShowLoadMore(tab.more);
}

void ViewFilesWnd::LoadMore() {
  Tab& tab = tabs_[current_];
  ShowLoadMore(false);
  // The item is removed even when nothing is asked for, as when a page is already pending.
  if (!tab.more || tab.pending) return;
  tab.more = false;
  // The failure is forgotten before asking, so the item shown after this page says "加载更多" unless
  // the page fails again.
  tab.failure.clear();
  RequestPage(current_, tab.next_page);
}

void ViewFilesWnd::Rebuild() {
  if (file_list_ == nullptr) return;
  // Thumbnails still on their way to the rows removed here find them gone and are dropped.
  file_list_->RemoveAll();
  // RemoveAll took both items with it, so their pointers must not be used again.
  load_more_ = nullptr;
  page_failed_ = nullptr;
  const Tab& tab = tabs_[current_];
  for (const auto& entity : tab.files) AddRow(*entity);
  // While a page of the tab is on its way, its rows (and perhaps the item) come with it.
  ShowLoadMore(tab.more && !tab.pending);
}

void ViewFilesWnd::ShowLoadMore(bool show) {
  if (file_list_ == nullptr) return;
  if (!show) {
    if (page_failed_ != nullptr) file_list_->Remove(page_failed_);
    if (load_more_ != nullptr) file_list_->Remove(load_more_);
    page_failed_ = nullptr;
    load_more_ = nullptr;
    return;
  }
  // Showing does nothing while the item is already in the list.
  if (load_more_ != nullptr) return;
  // After a failed page the item asks for that page again, under the failure's words.
  const std::string& failure = tabs_[current_].failure;
  if (!failure.empty()) {
    auto* text = new DuiLib::CTextUI;
    text->SetName(kPageFailedName);
    text->SetText(failure);
    text->SetFixedHeight(40);
    text->SetPadding(RECT{16, 12, 16, 0});
    text->SetTextColor(kFailedColour);
    text->SetFont(1);
    text->SetAttribute("align", "center");
    text->SetMouseEnabled(false);
    file_list_->Add(text);
    page_failed_ = text;
  }
  load_more_ = new DuiLib::CButtonUI;
  load_more_->SetName(kLoadMoreName);
  load_more_->SetText(failure.empty() ? "加载更多" : "重新加载");
  load_more_->SetFixedWidth(80);
  load_more_->SetFixedHeight(30);
  // (320 - 80) / 2 = 120 of left padding centres the 80-wide button in the panel.
  load_more_->SetPadding(RECT{(kWidth - 80) / 2, 8, 0, 8});
  load_more_->SetBorderColor(kLoadMoreColour);
  load_more_->SetBorderSize(1);
  load_more_->SetBorderRound(SIZE{4, 4});
  load_more_->SetBkColor(kLoadMoreColour);
  load_more_->SetHotBkColor(0xFFD5F0EE);
  load_more_->SetTextColor(kTitleColour);
  load_more_->SetFont(1);
  load_more_->SetAttribute("align", "center");
  file_list_->Add(load_more_);
}

DuiLib::CButtonUI* ViewFilesWnd::NewThumbnail(const ombrel::Entity& entity) {
  const int type = static_cast<int>(entity.entity_type());
  // An image the file box has no place for shows its type's icon, in the whole square.
  const bool preview = type == kTypeImage && !entity.path().empty();
  const FileThumbBox box =
      FileThumbBoxFor(preview ? type : kTypeAll, entity.thumb_width(), entity.thumb_height());
  auto* thumb = new DuiLib::CButtonUI;
  thumb->SetFixedWidth(box.width);
  thumb->SetFixedHeight(box.height);
  thumb->SetPadding(RECT{box.left, box.top, 0, 0});
  thumb->SetMouseEnabled(false);
  thumb->SetBorderColor(kThumbBorderColour);
  thumb->SetBorderSize(1);
  thumb->SetBkColor(kWhite);
  thumb->SetHotBkColor(kThumbHotColour);

  if (preview) {
    const std::string extension =
        entity.file_extension().empty() ? std::string() : "." + entity.file_extension();
    // The cache name is the path with the extension appended: path "abc" and extension "png" give
    // "abc.png", and no extension leaves the path alone. The picture comes back to this window as
    // kMsgFileImageLoaded, where HandleMessage passes it to ApplyImageLoaded.
    const std::string cache_name = entity.path() + extension;
    // Until it arrives the box stays empty; a thumbnail that never comes leaves it so.
    ShowPicture({m_hWnd, kMsgFileImageLoaded}, thumb,
                PictureSource{EntityThumbnailUrl(entity, box.width, box.height), cache_name},
                SIZE{box.width, box.height});
  } else if (type == kTypeImage) {
    thumb->SetNormalImage(kImageIcon);
  } else if (type == kTypeDocument) {
    thumb->SetNormalImage(kDocumentIcon);
  } else if (type == kTypeSnippet) {
    thumb->SetNormalImage(kSnippetIcon);
  } else {
    // Files of any other type take an icon chosen from their title and extension.
    thumb->SetNormalImage(FileTypeIcon(TitleOf(entity), entity.file_extension()));
  }
  return thumb;
}

// Needs file_list_ to be set, which OnPage and Rebuild check before calling. Rows are appended in
// the same order as the tab's files.
void ViewFilesWnd::AddRow(const ombrel::Entity& entity) {
  const int type = static_cast<int>(entity.entity_type());
  auto* item = new DuiLib::CListContainerElementUI;
  item->SetName(kFileItemPrefix + entity.entity_id());
  item->SetFixedHeight(kRowHeight);
  auto* row = new DuiLib::CHorizontalLayoutUI;
  row->SetFixedHeight(kRowHeight);
  item->Add(row);

  auto* thumb_box = new DuiLib::CVerticalLayoutUI;
  thumb_box->SetFixedWidth(kThumbSide);
  thumb_box->SetFixedHeight(kThumbSide);
  // The 68 square sits 12 from the row's left and 10 from its top.
  thumb_box->SetPadding(RECT{12, 10, 0, 0});
  thumb_box->SetMouseEnabled(false);
  thumb_box->Add(NewThumbnail(entity));
  row->Add(thumb_box);

  auto* column = new DuiLib::CVerticalLayoutUI;
  column->SetMouseEnabled(false);
  row->Add(column);

  auto* meta = new DuiLib::CLabelUI;
  meta->SetFont(1);
  meta->SetTextColor(kMetaColour);
  meta->SetFixedHeight(18);
  meta->SetPadding(RECT{10, 12, 10, 0});
  meta->SetMouseEnabled(false);
  meta->SetText(FileMetaText(CreatorName(entity.creator_uid()), entity.created_at()));
  column->Add(meta);

  // One line, cut with "…": a long title must not push the download button out of the row.
  auto* title = new DuiLib::CTextUI;
  title->SetFont(2);
  title->SetTextColor(kTitleColour);
  title->SetTextStyle(DuiLib::kTextVCenter | DuiLib::kTextSingleLine | DuiLib::kTextEndEllipsis);
  title->SetFixedHeight(22);
  title->SetPadding(RECT{10, 2, 10, 0});
  const std::string shown_title = ShownText(TitleOf(entity), ShownField::kTitle);
  title->SetText(shown_title);
  title->SetToolTip(shown_title);
  column->Add(title);

  auto* download = new DuiLib::CButtonUI;
  download->SetName(kDownloadName);
  download->SetFixedWidth(15);
  download->SetFixedHeight(15);
  download->SetPadding(RECT{205, 4, 0, 0});
  download->SetNormalImage(kDownloadImage);
  download->SetHotImage(kDownloadHotImage);
  download->SetBkColor(kWhite);
  // The file's address rides on the button and is read back when Notify sees the click.
  download->SetUserData(EntityFileUrl(entity));
  download->SetToolTip("下载");
  // Documents and snippets are read in their details, not downloaded; nor is a file without a
  // place in the file box.
  if (type == kTypeDocument || type == kTypeSnippet || entity.path().empty())
    download->SetVisible(false);
  column->Add(download);

  file_list_->Add(item);
}

void ViewFilesWnd::OpenSelectedFile() {
  if (file_list_ == nullptr) return;
  // Only a row that stands for a file of the tab shown opens anything.
  const int index = file_list_->GetCurSel();
  const Tab& tab = tabs_[current_];
  DuiLib::CControlUI* item = index >= 0 ? file_list_->GetItemAt(index) : nullptr;
  // Rows were added in the order of tab.files, with the failure text and load-more item after
  // them, so an index past the files, or the item itself, is not a file.
  if (item == nullptr || item == load_more_ || index >= static_cast<int>(tab.files.size())) return;
  const std::string entity_id = tab.files[index]->entity_id();
  RECT rect{};
  GetWindowRect(m_hWnd, &rect);
  // The details run their own loop: from this window's turn of the queue, not from inside the
  // press that is still being handled.
  HWND hwnd = m_hWnd;
  DuiLib::PostTask(hwnd, [this, hwnd, entity_id, rect] {
    WindowManager::Instance()->ShowFileDetailsWnd(entity_id, rect.left, rect.top,
                                                  rect.bottom - rect.top);
    // The details may outlive this panel, so members are touched only if its window still exists.
    if (!IsWindow(hwnd)) return;
    // So that choosing the same file again opens it again; and the panel is modal again.
    if (file_list_ != nullptr) file_list_->SelectItem(-1);
    SetCapture(hwnd);
  });
}

void ViewFilesWnd::Notify(DuiLib::TNotifyUI& msg) {
  const std::string name = msg.pSender != nullptr ? msg.pSender->GetName() : std::string();
  if (msg.sType == "click") {
    if (name == "close_btn") {
      CloseThroughRegistry();
    } else if (msg.pSender == load_more_ && load_more_ != nullptr) {
      LoadMore();
    } else if (name == kDownloadName) {
      // The address stored by AddRow; an empty one opens nothing.
      const std::string url = msg.pSender->GetUserData();
      if (!url.empty()) OpenInDesktop(m_hWnd, url);
    } else {
      for (int i = 0; i < 4; ++i) {
        // Clicking the shown tab's button reaches SwitchTab too, which ignores it.
        if (msg.pSender == tabs_[i].button && tabs_[i].button != nullptr) SwitchTab(i);
      }
    }
  } else if (msg.sType == "itemselect" && msg.pSender == file_list_ && file_list_ != nullptr) {
    OpenSelectedFile();
  } else if (msg.sType == "link" && msg.pSender != nullptr) {
    // The link's text is made UTF-8, and its target piece is opened on the desktop.
    const std::string target = FileLinkTarget(WideToUtf8(msg.pSender->GetText()));
    if (!target.empty()) OpenInDesktop(m_hWnd, target);
  }
  // Every notification also goes on to the base window, whether handled here or not.
  SkinnedWindow::Notify(msg);
}

LRESULT ViewFilesWnd::HandleMessage(UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == kMsgFilesPageLoaded) {
    // The posted Page is owned from here on; lparam is set to 0 so the base handler never receives
    // the pointer, here or for an applied image.
    OnPage(std::unique_ptr<Page>(reinterpret_cast<Page*>(lparam)));
    lparam = 0;
  } else if (msg == kMsgFileImageLoaded) {
    ApplyImageLoaded(m_hWnd, msg, lparam);
    lparam = 0;
  }
  return SkinnedWindow::HandleMessage(msg, wparam, lparam);
}

void ViewFilesWnd::CloseThroughRegistry() {
  // Closing goes through the registry's slot rather than through this object, so the method needs
  // no instance.
  WindowManager::CloseSlot(WindowManager::Instance()->view_files_wnd);
}

void ViewFilesWnd::OnFinalMessage(HWND) {
  // Cleared only while the slot still names this panel, as in the destructor.
  if (WindowManager::Instance()->view_files_wnd == this)
    WindowManager::Instance()->view_files_wnd = nullptr;
}

}  // namespace ombrelwnd
