#pragma once

// The cached channels (kind 1) or private groups (kind 2) of the team that the user has not
// joined, narrowed by a search text, each with a "加入" button. Joining closes the window at
// once; the main window's list takes the channel in when the service has answered. Users who
// may create channels of the kind also get a button that switches to the create window.

#include <memory>
#include <string>
#include <vector>

#include "core/model/channel.h"
#include "gui/shell/skinned_window.h"

namespace DuiLib {
class CContainerUI;
class CEditUI;
class CListContainerElementUI;
}  // namespace DuiLib

namespace ombrelwnd {

// The channel id in the name of an item's join button ("ceid_" + id); false when the name is
// not one.
bool ParseChannelItemId(const std::string& name, std::string* channel_id);

// The channels whose name holds `text` (case-sensitive), in order; every channel for "".
std::vector<std::unique_ptr<ombrel::Channel>> ChannelsNamed(
    const std::vector<std::unique_ptr<ombrel::Channel>>& channels, const std::string& text);

// An item's second line: who made the channel and on which (local) day.
std::string ChannelInfoLine(const std::string& creator_name, int64_t created_at);

class JoinChannelWnd : public SkinnedWindow {
 public:
  explicit JoinChannelWnd(int kind) : kind_(kind) {}
  ~JoinChannelWnd() override { DetachWindow(); }

 protected:
  const char* GetWindowClassName() const override { return "JoinChannelWnd"; }
  std::string GetSkinFile() override { return "skin_join_channel.xml"; }
  void InitWindow() override;
  void Notify(DuiLib::TNotifyUI& msg) override;
  void OnFinalMessage(HWND hwnd) override;

 private:
  void FilterChannels(const std::string& text);
  void RefreshChannelList();
  DuiLib::CListContainerElementUI* BuildChannelItem(const ombrel::Channel& channel, bool odd_row);
  void Join(const std::string& channel_id);
  void SwitchToCreate();

  int kind_ = ombrel::Channel::kTypePublic;
  DuiLib::CContainerUI* result_list_ = nullptr;
  DuiLib::CEditUI* search_edit_ = nullptr;
  std::vector<std::unique_ptr<ombrel::Channel>> all_channels_;
  std::vector<std::unique_ptr<ombrel::Channel>> filtered_channels_;
};

}  // namespace ombrelwnd
