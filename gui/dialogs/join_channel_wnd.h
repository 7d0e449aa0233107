#pragma once

// The cached channels (kind 1) or private groups (kind 2) of the team that the user has not
// joined, narrowed by a search text, each with a "加入" button. The window closes once the
// service has agreed to a join (the main window's list then takes the channel in) and says
// why when it refused or could not be reached. Users who may create channels of the kind also
// get a button that switches to the create window.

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

// What the window says when joining failed: the error text in words.
std::string JoinFailedText(const std::string& error);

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
  LRESULT HandleMessage(UINT msg, WPARAM wparam, LPARAM lparam) override;
  void OnFinalMessage(HWND hwnd) override;

 private:
  void SetJoining(bool joining);
  void ShowError(const std::string& text);
  void FilterChannels(const std::string& text);
  void RefreshChannelList();
  DuiLib::CListContainerElementUI* BuildChannelItem(const ombrel::Channel& channel, bool odd_row);
  void Join(const std::string& channel_id);
  void SwitchToCreate();

  int kind_ = ombrel::Channel::kTypePublic;
  DuiLib::CContainerUI* result_list_ = nullptr;
  DuiLib::CEditUI* search_edit_ = nullptr;
  DuiLib::CControlUI* error_label_ = nullptr;
  bool joining_ = false;  // a join is waiting for the service's answer
  std::vector<std::unique_ptr<ombrel::Channel>> all_channels_;
  std::vector<std::unique_ptr<ombrel::Channel>> filtered_channels_;
};

}  // namespace ombrelwnd
