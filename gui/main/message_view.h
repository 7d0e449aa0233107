#pragma once

// The elements of the message view ("chat_display"): one list element per message, with the
// sender's avatar, name and time on top and, below them, content made for the message's kind
// (text with links and emoji, a link card, a service attachment with its coloured bar and
// fields, an image with its thumbnail, a file with its type icon, a comment, a mail notice, or
// a placeholder for kinds the desktop does not show). Everything a message shows comes from
// the network: texts are escaped, sizes bounded, and what does not read is shown as the
// placeholder or left out, never trusted. UI thread only.

#include <cstdint>
#include <memory>
#include <string>

#include "gui/platform/win_types.h"

namespace ombrel {
class Entity;
class Message;
}  // namespace ombrel

namespace DuiLib {
class CListContainerElementUI;
class CPaintManagerUI;
}  // namespace DuiLib

namespace ombrelwnd {

// The text shown for kinds of message the desktop does not show.
extern const char kUnsupportedMessageText[];
// Under a message of the user's that never reached the service (its send failed, in this run or
// one before), in the send status's words and colour; the control is named "send_failed_label".
extern const char kMessageNotSentText[];
// Under a message of the user's still on its way to the service, in grey; the control is named
// "send_pending_label".
extern const char kMessageSendingText[];

// What the builders need of the window that shows the messages.
struct MessageViewContext {
  // Gives the fonts the texts are measured with; the element joins it.
  DuiLib::CPaintManagerUI* manager = nullptr;
  // The window the avatars and thumbnails are shown in (null: they keep their placeholders).
  HWND window = nullptr;
  // The open conversation.
  std::string session_id;
  // The width the list gives its items, when it has been laid out (0: not yet).
  int width = 0;
};

// The element of one message, its height already measured, or null when the message is not
// shown (a sender who is not in the cache, a file or mail whose entity does not read).
// Missing avatars and thumbnails are downloaded; the window applies them when they arrive.
std::unique_ptr<DuiLib::CListContainerElementUI> BuildMessageElement(
    const ombrel::Message& message, const MessageViewContext& context);

// ---- Pieces of the builders, for their tests ----

// The renderer a content type takes.
enum class MessageKind {
  kText,         // 1, 4: text with links and emoji (a link card from a service entity)
  kGreyText,     // 3
  kImageFile,    // 5
  kFile,         // 6, 7, 8
  kMail,         // 12
  kComment,      // 22
  kAttachment,   // 32
  kUnsupported,  // anything else
};
MessageKind KindOfContent(int content_type);

// The thumbnail box of an image of w x h: the longer side 80, the other in proportion (at
// least 1); 0 x 0 when a side is not positive.
struct ThumbnailSize {
  int width = 0;
  int height = 0;
};
ThumbnailSize ThumbnailSizeFor(int64_t width, int64_t height);

// The skin's icon of a file's type: by the extension of file_name, else by `extension`, else
// the default icon.
std::string FileTypeIcon(const std::string& file_name, const std::string& extension);

// The file box's address of an entity's file ("<host>/<path>.<ext>", every piece
// percent-encoded); "" without a path or with one that would leave its folder.
std::string EntityFileUrl(const ombrel::Entity& entity);
// The file box's address of the width x height thumbnail of an entity's image
// ("<host>/thumb/<path>_<W>x<H>.<ext>", as above); "" without a usable path.
std::string EntityThumbnailUrl(const ombrel::Entity& entity, int width, int height);

// A text read as a hexadecimal number ("0x" allowed), as an ARGB colour; 0 when it is none.
DWORD HexToColor(const std::string& text);
// The bar colour of an attachment's colour: "#RRGGBB" is the opaque 0xFFRRGGBB; anything else
// (empty, a word, a broken code) is the neutral bar colour.
DWORD AttachmentBarColour(const std::string& colour);
constexpr DWORD kNeutralBarColour = 0xFFDDE2E6;

// The time of a message in local time as "HH:MM"; "" when it is not a time the system can
// show.
std::string MessageTimeText(int64_t timestamp);

// The header of a message: the sender's name (escaped) and the time.
std::string MessageHeaderMarkup(const std::string& name, int64_t timestamp);

// The measured height of an element at the width the list gives its items. Elements measure
// themselves once when built and again only when that width changes.
int MessageElementHeight(DuiLib::CListContainerElementUI* element, int width);

}  // namespace ombrelwnd
