#pragma once

// The files shared in one conversation, as a panel laid over the right edge of the main
// window: four tabs (every file, images, snippets, documents), each listing its files newest
// first, a page of twenty at a time with a "加载更多" item after a full page; a page that
// could not be loaded is said, with a "重新加载" item that asks for it again. A row shows a
// thumbnail or type icon, who shared the file and when, its title and a download button;
// choosing a row opens the file's details panel over this one.
//
// Each tab keeps what it has received, so coming back to a tab shows it again without asking
// the service; pages come back on HTTP worker threads and are handed to the window, filed
// under the tab and page they were asked for.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/model/entity.h"
#include "gui/shell/skinned_window.h"

namespace DuiLib {
class CButtonUI;
class CControlUI;
class CListContainerElementUI;
class CListUI;
}  // namespace DuiLib

namespace ombrelwnd {

// The box a row's thumbnail or icon takes inside its 68 x 68 square, and where it sits.
struct FileThumbBox {
  int width = 68;
  int height = 68;
  int left = 0;  // padding that centres it
  int top = 0;
  bool operator==(const FileThumbBox&) const = default;
};
// Images with both thumbnail sides known fit their longer side to 68; everything else fills it.
FileThumbBox FileThumbBoxFor(int type, int64_t thumb_width, int64_t thumb_height);

// The target of a "link" text: the third "|"-separated piece (empty pieces do not count);
// "" when there is none.
std::string FileLinkTarget(const std::string& text);

// The meta line of a row: "<creator>  <local %Y/%m/%d %H:%M>", or the time alone when the
// creator is not known.
std::string FileMetaText(const std::string& creator_name, int64_t created_at);

// What a tab shows in place of its files when a page of them could not be loaded.
std::string FilesPageFailedText(const std::string& error);

class ViewFilesWnd : public SkinnedWindow {
 public:
  static constexpr int kWidth = 320;
  static constexpr int kPageSize = 20;

  // Entity types of the tabs; 0 asks for every kind.
  static constexpr int kTypeAll = 0;
  static constexpr int kTypeImage = 5;
  static constexpr int kTypeDocument = 7;
  static constexpr int kTypeSnippet = 8;

  // `x`, `y`, `height`: the panel's place on the screen; `kind` 1 for a channel or group, 2 for
  // a direct conversation.
  ViewFilesWnd(const std::string& conversation_id, int x, int y, int height, int kind);
  ~ViewFilesWnd() override;

  // A page as it comes back from the service, for the tab and page it was asked for.
  struct Page {
    int tab = 0;
    int page = 1;
    bool ok = true;
    std::string error;  // the core's error text when !ok
    std::vector<std::unique_ptr<ombrel::Entity>> entities;
  };

 protected:
  const char* GetWindowClassName() const override { return "ViewFilesWnd"; }
  std::string GetSkinFile() override { return "skin_view_files.xml"; }
  LRESULT OnCreate(UINT msg, WPARAM wparam, LPARAM lparam, BOOL& handled) override;
  void InitWindow() override;
  void Notify(DuiLib::TNotifyUI& msg) override;
  LRESULT HandleMessage(UINT msg, WPARAM wparam, LPARAM lparam) override;
  void OnFinalMessage(HWND hwnd) override;

 private:
  struct Tab {
    int type = kTypeAll;
    const char* button_name = "";
    DuiLib::CControlUI* button = nullptr;
    DuiLib::CControlUI* colour_bar = nullptr;
    // Every file received for the tab, in the order the pages came.
    std::vector<std::unique_ptr<ombrel::Entity>> files;
    int next_page = 1;
    bool requested = false;  // its first page has been asked for
    bool pending = false;    // a page of it is on its way
    bool more = false;       // its last page was full (or failed), so another may follow
    std::string failure;     // the words of its last page's failure; "" when it came
  };

  void SwitchTab(int tab);
  void StyleTabs();
  void RequestPage(int tab, int page);
  void OnPage(std::unique_ptr<Page> page);
  void LoadMore();
  void Rebuild();
  void AddRow(const ombrel::Entity& entity);
  void ShowLoadMore(bool show);
  void OpenSelectedFile();
  // Closes the panel and clears its slot at once, as the registry's other windows close.
  static void CloseThroughRegistry();
  DuiLib::CButtonUI* NewThumbnail(const ombrel::Entity& entity);

  std::string conversation_id_;
  int x_ = 0;
  int y_ = 0;
  int height_ = 0;
  int kind_ = 1;
  Tab tabs_[4];
  int current_ = 0;
  DuiLib::CListUI* file_list_ = nullptr;
  // The load-more item while it is in the list (the list owns it).
  DuiLib::CButtonUI* load_more_ = nullptr;
  // The failure's words above it after a failed page (the list owns it too).
  DuiLib::CControlUI* page_failed_ = nullptr;
};

}  // namespace ombrelwnd
