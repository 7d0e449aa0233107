#pragma once

// The pieces of the main window's session list that need no window: the names of its items
// and how they read back, the badge texts, the name colours and the rows of the list. The list
// shows three sections (public channels, direct conversations, private groups), each a header
// and its items, with a spacer between two sections.

#include <string>
#include <vector>

#include "gui/platform/markup.h"
#include "gui/platform/win_types.h"
#include "gui/shell/shown_text.h"

namespace ombrelwnd {

// Kinds of conversation in the session list.
constexpr int kSessionNone = 0;
constexpr int kSessionChannel = 1;  // a public channel or a private group
constexpr int kSessionIm = 2;

// Name label colours of the items.
constexpr DWORD kItemNameColour = 0xFF627180;        // as an item is made
constexpr DWORD kItemNameStrongColour = 0xFF232A32;  // open, or unread messages
constexpr DWORD kItemNameQuietColour = 0xFF848484;   // nothing new

// "channelItem_<id>" for channels and groups, "imItem_<id>" for IMs, "" for any other kind.
std::string SessionItemName(int kind, const std::string& id);
// The kind and id of an item name; false (and nothing set) for a name that is not one. Only
// the first "_" separates, so ids may contain "_"; an empty id is not a name.
bool ParseSessionItemName(const std::string& name, int* kind, std::string* id);

// The badge's text for a count: "" at 0 or below (no badge), the number up to 99, then "99+".
std::string BadgeText(int count);
// The name label's colour of a listed item.
DWORD ItemNameColour(bool highlighted, int unread);

// One row of the list.
struct SessionRow {
  enum Type { kHeader, kSpacer, kItem };
  Type type = kItem;
  int kind = kSessionNone;  // items only
  std::string id;           // items only
  std::string text;         // the header's or the item's label

  // The label is a name people chose: shown as names are (hidden controls out, capped).
  static SessionRow Item(int kind, const std::string& id, const std::string& text) {
    return SessionRow{kItem, kind, id, ShownText(text, ShownField::kName)};
  }
};

// The whole list, top to bottom, from the items that are shown of each section.
std::vector<SessionRow> SessionRows(const std::vector<SessionRow>& channels,
                                    const std::vector<SessionRow>& ims,
                                    const std::vector<SessionRow>& groups);
// The row of the conversation's item, or -1.
int IndexOfSessionRow(const std::vector<SessionRow>& rows, const std::string& id);

}  // namespace ombrelwnd
