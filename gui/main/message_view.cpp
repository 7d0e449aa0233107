/*
 * Builds the list element for each message in the open conversation and measures it.
 * BuildMessageElement first makes the frame: CreateMessageFrame uses FindSender for the avatar and
 * the name-and-time header. It then picks a renderer through KindOfContent, and that renderer
 * fills the column under the header. When the renderer fails, the column falls back to the
 * placeholder; a local or sending text also gets a status label. The finished element is measured
 * once with Fit. MessageElement keeps that height for each width and only places its controls when
 * it is painted or hit. MainWnd::AddMessageAt supplies the list's current width and inserts the
 * element at the index ShowAt chose.
 */
#include "gui/main/message_view.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>
#include <vector>

#include "core/model/attachment.h"
#include "core/model/entity.h"
#include "core/model/message.h"
#include "core/model/service.h"
#include "core/model/team.h"
#include "core/model/user.h"
#include "core/net/url_utils.h"
#include "core/session/director.h"
#include "core/session/service_manager.h"
#include "core/session/team_roster.h"
#include "core/session/user_manager.h"
#include "core/util/constants.h"
#include "core/util/log.h"
#include "gui/main/main_wnd.h"
#include "gui/main/message_markup.h"
#include "gui/platform/button.h"
#include "gui/platform/container.h"
#include "gui/platform/list.h"
#include "gui/platform/list_container_element.h"
#include "gui/platform/markup.h"
#include "gui/platform/paint_manager.h"
#include "gui/platform/picture.h"
#include "gui/platform/render.h"
#include "gui/platform/text.h"
#include "gui/shell/gui_constants.h"
#include "gui/shell/gui_utils.h"
#include "gui/shell/image_service.h"
#include "gui/shell/window_messages.h"

namespace ombrelwnd {

// AddPlaceholder shows this as plain text, not markup, whenever a message's content cannot be
// rendered. The next two are the status labels BuildMessageElement puts under a text that is local
// or still sending.
const char kUnsupportedMessageText[] = "[请在Web上或者手机上查看此消息]";
const char kMessageNotSentText[] = "消息发送失败";
const char kMessageSendingText[] = "发送中…";

namespace {

using DuiLib::CButtonUI;
using DuiLib::CContainerUI;
using DuiLib::CControlUI;
using DuiLib::CHorizontalLayoutUI;
using DuiLib::CListContainerElementUI;
using DuiLib::CTextUI;
using DuiLib::CVerticalLayoutUI;

// Fonts of skin_main_wnd.xml.
constexpr int kTextFont = 1;
// kSmallFont is used for file details, author names and the status labels. kNameFont is used for
// the header, attachment titles and field titles.
constexpr int kSmallFont = 4;
constexpr int kNameFont = 5;

constexpr DWORD kNameColour = 0xFF1D2429;
// A colour tag of the layer's markup. MessageHeaderMarkup opens it before the time and closes it
// with "{/c}".
constexpr char kTimeColourMarkup[] = "{c #FFA3ABB3}";
constexpr DWORD kTextColour = 0xFF333333;
constexpr DWORD kGreyTextColour = 0xFF999999;
constexpr DWORD kSecondaryColour = 0xFF6B7680;
constexpr DWORD kHoverColour = 0xFFF7F9FA;
constexpr DWORD kLinkCardBarColour = 0xFFFDF0C3;
constexpr DWORD kMailBarColour = 0xFF51BCB6;
constexpr DWORD kCardBorderColour = 0xFFE3E7EA;
constexpr DWORD kNotSentColour = 0xFFE0524B;  // the send status's

// The width the code measures with before the list has been laid out.
constexpr int kDefaultItemWidth = 700;
// The avatar is a square of this side, kAvatarLeft from the element's left edge. The content
// column starts kColumnLeft to the right of it.
constexpr int kAvatarSide = 36;
constexpr int kAvatarLeft = 20;
constexpr int kColumnLeft = 12;
constexpr int kElementTop = 8;
constexpr int kElementBottom = 8;
constexpr int kElementRight = 24;  // clear of the list's scroll bar
// The fixed height CreateMessageFrame gives the header label.
constexpr int kHeaderHeight = 20;
// ThumbnailSizeFor fits every thumbnail inside a square of this side.
constexpr int kThumbnailSide = 80;
// A service can send any number of fields; more than this are not laid out.
constexpr size_t kMaxAttachmentFields = 100;
// The file card's fixed width. Fit counts it as a fixed width, so the card does not share the
// column's width.
constexpr int kFileCardWidth = 300;
constexpr int kFileIconSide = 40;

// The avatar ShowPicture falls back to, and the icon FileTypeIcon returns when no type matches.
constexpr char kDefaultAvatar[] = "main/avatar_default.png";
constexpr char kDefaultFileIcon[] = "file_type/file_type_default.png";

// ---- measuring ----

// Gives every text, row and column of the subtree the height its content takes at `width`
// (the width the control's parent gives it, without its padding) and returns it. Controls
// without a height of their own (accent bars) keep none: their row stretches them.
int Fit(CControlUI* control, int width) {
  // An invisible control takes no height, and its own height is left untouched.
  if (!control->IsVisible()) return 0;
  if (auto* text = dynamic_cast<CTextUI*>(control)) {
    // Clears the fixed height before estimating, so the estimate is of the text at this width and
    // not the height an earlier Fit fixed. The 9999 is simply room no message text should need.
    text->SetFixedHeight(0);
    const int height =
        std::max(1, static_cast<int>(text->EstimateSize(SIZE{std::max(width, 1), 9999}).cy));
    text->SetFixedHeight(height);
    return height;
  }
  auto* container = dynamic_cast<CContainerUI*>(control);
  // A control that is neither a text nor a container keeps its fixed height. That is 0 for the
  // card's accent bar, which its row stretches instead.
  if (container == nullptr) return control->GetFixedHeight();
  const RECT inset = container->GetInset();
  // The width left for items inside the inset, never negative.
  const int inner = std::max(0, width - static_cast<int>(inset.left + inset.right));
  const int count = container->GetCount();
  int content = 0;
  if (dynamic_cast<CHorizontalLayoutUI*>(container) != nullptr) {
    // Shares the width as the layout does: fixed widths first, the rest in equal parts.
    int taken = 0;
    int sharing = 0;
    int visible = 0;
    for (int i = 0; i < count; ++i) {
      CControlUI* item = container->GetItemAt(i);
      if (!item->IsVisible()) continue;
      ++visible;
      const RECT& pad = item->GetPadding();
      if (item->GetFixedWidth() > 0) {
        taken += item->GetFixedWidth();
      } else {
        ++sharing;
      }
      taken += pad.left + pad.right;
    }
    // Child padding lies only between visible items: three visible items add it twice.
    if (visible > 1) taken += container->GetChildPadding() * (visible - 1);
    int shared_left = std::max(0, inner - taken);
    int shares_left = sharing;
    for (int i = 0; i < count; ++i) {
      CControlUI* item = container->GetItemAt(i);
      if (!item->IsVisible()) continue;
      int item_width = item->GetFixedWidth();
      if (item_width <= 0) {
        // An example: inner 301, one fixed item of 40 with 10 of padding, and two sharing items.
        // That leaves 251 to share; the first gets 125 and the second 126, so the remainder goes
        // to the last. shares_left cannot reach 0 here, because exactly the items counted in
        // `sharing` take this branch.
        item_width = shared_left / shares_left;
        shared_left -= item_width;
        --shares_left;
      }
      const RECT& pad = item->GetPadding();
      // A row is as tall as its tallest item, plus that item's top and bottom padding.
      content = std::max(content, static_cast<int>(pad.top + Fit(item, item_width) + pad.bottom));
    }
  } else if (dynamic_cast<CVerticalLayoutUI*>(container) != nullptr) {
    int visible = 0;
    for (int i = 0; i < count; ++i) {
      CControlUI* item = container->GetItemAt(i);
      if (!item->IsVisible()) continue;
      ++visible;
      const RECT& pad = item->GetPadding();
      // A fixed width wins; any other item gets the inner width minus its own side padding.
      const int item_width = item->GetFixedWidth() > 0
                                 ? item->GetFixedWidth()
                                 : std::max(0, inner - static_cast<int>(pad.left + pad.right));
      // A column stacks its items: each height plus its vertical padding, then the child padding
      // between them.
      content += pad.top + Fit(item, item_width) + pad.bottom;
    }
    if (visible > 1) content += container->GetChildPadding() * (visible - 1);
  } else {
    // A plain container puts every item at its top-left corner.
    for (int i = 0; i < count; ++i) {
      // Invisible items are not skipped here, but Fit gives them 0, so only their padding counts.
      CControlUI* item = container->GetItemAt(i);
      const RECT& pad = item->GetPadding();
      const int item_width = item->GetFixedWidth() > 0
                                 ? item->GetFixedWidth()
                                 : std::max(0, inner - static_cast<int>(pad.left + pad.right));
      content = std::max(content, static_cast<int>(pad.top + Fit(item, item_width) + pad.bottom));
    }
  }
  const int height = content + inset.top + inset.bottom;
  // The fixed height set on the container is at least 1, while the returned height can be 0 for an
  // empty container with no inset.
  container->SetFixedHeight(std::max(1, height));
  return height;
}

// A message's list element: measured when built, and again only when the list's width
// changes, so the list never measures texts while it lays its items out.
class MessageElement : public CListContainerElementUI {
 public:
  SIZE EstimateSize(SIZE available) override {
    // Measures again only when the width differs from the last measure. BuildMessageElement has
    // already measured at the context width, so a list laid out at that width costs nothing here.
    // Only the height is reported.
    if (available.cx != measured_width_) Measure(static_cast<int>(available.cx));
    return SIZE{0, height_};
  }

  void Measure(int width) {
    measured_width_ = width;
    // Fits the whole subtree at the new width. The element is then marked unplaced so the next
    // paint or hit lays its controls out at the new heights.
    height_ = Fit(this, width);
    placed_ = false;
  }

  // Out of the list's view only the element moves; its controls are placed when it is painted
  // or hit. So a list of a thousand messages places a few screens' worth, not every control.
  void SetPos(const RECT& pos) override {
    const CControlUI* view = GetParent();
    // An element outside the list's visible rect only records its own rect; its children are not
    // laid out until Place runs.
    if (view != nullptr && !DuiLib::Intersect(nullptr, pos, view->GetPos())) {
      CControlUI::SetPos(pos);
      placed_ = false;
      return;
    }
    // An element already placed at the same rect has nothing to redo. This keeps every layout pass
    // of the list from re-laying the controls of items already on screen.
    if (placed_ && pos.left == pos_.left && pos.top == pos_.top && pos.right == pos_.right &&
        pos.bottom == pos_.bottom) {
      return;
    }
    placed_ = true;
    CListContainerElementUI::SetPos(pos);
  }
  void DoPaint(cairo_t* cr, const RECT& paint) override {
    // Controls of an element that was off screen get their positions before they are drawn or
    // hit-tested.
    Place();
    CListContainerElementUI::DoPaint(cr, paint);
  }
  CControlUI* FindControlAt(POINT point) override {
    Place();
    return CListContainerElementUI::FindControlAt(point);
  }

 private:
  void Place() {
    if (placed_) return;
    placed_ = true;
    // Lays the children out in pos_, the rect the last SetPos recorded.
    CListContainerElementUI::SetPos(pos_);
  }

  // -1 means no width has been measured, so the first EstimateSize always measures unless Measure
  // already ran.
  int measured_width_ = -1;
  long height_ = 0;
  bool placed_ = false;
};

// ---- controls ----

CTextUI* NewText(const std::string& text, RECT text_padding, bool html = true, int font = kTextFont,
                 DWORD colour = kTextColour) {
  // With html set, the text is read as the layer's markup, and its links show LinkToolTip's tip.
  // Without it, the text is shown exactly as given.
  auto* control = new CTextUI;
  control->SetFont(font);
  control->SetTextColor(colour);
  control->SetTextPadding(text_padding);
  control->SetShowHtml(html);
  control->SetText(text);
  if (html) control->SetLinkToolTip(LinkToolTip);
  return control;
}

CButtonUI* NewImage(int width, int height, SIZE round, RECT padding) {
  // A button serves as the picture holder: fixed size, rounded corners, and no mouse input of its
  // own.
  auto* image = new CButtonUI;
  image->SetFixedWidth(width);
  image->SetFixedHeight(height);
  image->SetBorderRound(round);
  image->SetPadding(padding);
  image->SetMouseEnabled(false);
  return image;
}

// A card: an accent bar beside a column.
CVerticalLayoutUI* AddCard(CVerticalLayoutUI* column, DWORD bar_colour) {
  // The bar has a width but no height, so Fit gives it none and the row stretches it to the card's
  // height.
  auto* row = new CHorizontalLayoutUI;
  row->SetPadding(RECT{0, 4, 0, 2});
  auto* bar = new CControlUI;
  bar->SetFixedWidth(3);
  bar->SetBkColor(bar_colour);
  bar->SetBorderRound(SIZE{2, 2});
  bar->SetMouseEnabled(false);
  auto* card = new CVerticalLayoutUI;
  card->SetPadding(RECT{10, 0, 0, 0});
  row->Add(bar);
  row->Add(card);
  column->Add(row);
  return card;
}

// What the frame shows of a sender: the name, and the avatar's cache name and url, which go to
// ShowPicture.
struct Sender {
  std::string name;
  std::string avatar_name;
  std::string avatar_url;
};

std::optional<Sender> FindSender(const ombrel::Message& message) {
  Sender sender;
  // Sender type 1 is looked up as a user of the team roster by uid, and 2 or 3 as a service by the
  // same uid. Any other type, or an id the roster does not know, gives no sender, and then
  // BuildMessageElement builds no element.
  switch (static_cast<int>(message.sender_type())) {
    case 1: {
      const ombrel::TeamRoster* roster = ombrel::TeamRoster::Default();
      const auto user = roster != nullptr ? roster->UserByUid(message.uid()) : nullptr;
      if (user == nullptr) return std::nullopt;
      sender.name = user->display_name();
      const PictureSource avatar = AvatarSource(user->header_url());
      sender.avatar_name = avatar.cache_name;
      sender.avatar_url = avatar.url;
      return sender;
    }
    case 2:
    case 3: {
      const ombrel::TeamRoster* roster = ombrel::TeamRoster::Default();
      const auto service = roster != nullptr ? roster->ServiceById(message.uid()) : nullptr;
      if (service == nullptr) return std::nullopt;
      sender.name = service->display_name();
      // The service's avatar value is used as the cache name and, when it is not empty, resolved
      // under the static image base url.
      sender.avatar_name = service->avatar_url();
      if (!sender.avatar_name.empty())
        sender.avatar_url = ombrel::UrlUnder(kStaticImageBaseUrl, sender.avatar_name);
      return sender;
    }
    default: return std::nullopt;
  }
}

// The element with avatar and header; `column` receives the column below the header.
std::unique_ptr<MessageElement> CreateMessageFrame(const ombrel::Message& message,
                                                   const MessageViewContext& context,
                                                   CVerticalLayoutUI** column) {
  const std::optional<Sender> sender = FindSender(message);
  // No sender means no element; the caller gets null.
  if (!sender) return nullptr;
  auto element = std::make_unique<MessageElement>();
  element->SetManager(context.manager, nullptr);
  element->SetInset(RECT{0, kElementTop, kElementRight, kElementBottom});
  element->SetHotBkColor(kHoverColour);
  element->SetSelectedBkColor(kHoverColour);

  auto* row = new CHorizontalLayoutUI;
  CButtonUI* avatar = NewImage(kAvatarSide, kAvatarSide, SIZE{6, 6}, RECT{kAvatarLeft, 2, 0, 0});
  // Starts loading the avatar; its arrival is reported to this window as kMsgMessageImageLoaded
  // with the session id. kDefaultAvatar is the picture given for fallback.
  ShowPicture({context.window, kMsgMessageImageLoaded, context.session_id}, avatar,
              PictureSource{sender->avatar_url, sender->avatar_name},
              SIZE{kAvatarSide, kAvatarSide}, kDefaultAvatar);
  auto* content = new CVerticalLayoutUI;
  content->SetPadding(RECT{kColumnLeft, 0, 0, 0});
  auto* header = new DuiLib::CLabelUI;
  header->SetFont(kNameFont);
  header->SetTextColor(kNameColour);
  header->SetShowHtml(true);
  header->SetFixedHeight(kHeaderHeight);
  header->SetText(MessageHeaderMarkup(sender->name, message.timestamp()));
  content->Add(header);
  row->Add(avatar);
  row->Add(content);
  element->Add(row);
  *column = content;
  return element;
}

// Text under the header.
constexpr RECT kBodyPadding{0, 3, 0, 0};
constexpr RECT kCardTextPadding{0, 2, 0, 0};

std::unique_ptr<ombrel::Entity> ReadEntity(const ombrel::Message& message, bool* ok) {
  // The entity is returned even when the JSON did not read. `ok` reports the result, and FillText
  // and FillComment ignore it and use whatever fields were read.
  auto entity = std::make_unique<ombrel::Entity>();
  const bool read = entity->InitWithJsonOrDie(message.entity_json());
  if (ok != nullptr) *ok = read;
  return entity;
}

std::string FileUrl(const ombrel::Entity& entity) { return EntityFileUrl(entity); }

// What a file message names: its text after the first ":" (the space after it stays). Read
// from no more of the text than a title shows: what is named is shown as a name.
std::string FileCaption(const ombrel::Message& message) {
  std::string display;
  // Uses the display text, so tokens come out as their shown text; it is capped as a title. An
  // example: "file: report.pdf" gives " report.pdf". Text without a colon is taken whole.
  FormatMessageMarkup(message.content(), &display, ShownField::kTitle);
  const size_t colon = display.find(':');
  return DuiLib::StripHiddenControls(colon == std::string::npos ? display
                                                                : display.substr(colon + 1));
}

// "12.3 KB"-like, for the file card.
std::string SizeText(int64_t bytes) {
  // A size of zero or less gives "", and FillFile then shows no size.
  if (bytes <= 0) return std::string();
  const char* units[] = {"B", "KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  // An example: 12595 bytes divides once to 12.299, giving "12.3 KB". 500 stays "500 B", without
  // decimals. Units stop at TB, so larger sizes show as thousands of TB.
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof(text), unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
  return text;
}

std::string UpperAscii(std::string text) {
  // The cast to unsigned char keeps toupper defined for bytes of multi-byte UTF-8 characters.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The placeholder under the frame.
void AddPlaceholder(CVerticalLayoutUI* column) {
  column->Add(NewText(kUnsupportedMessageText, kBodyPadding, false, kTextFont, kGreyTextColour));
}

// ---- the renderers; each fills the column under the frame ----

void FillText(const ombrel::Message& message, CVerticalLayoutUI* column) {
  // Every sender type but 3 gets its content as text with emoji. Type 3 is read as a link card
  // from its entity.
  if (static_cast<int>(message.sender_type()) != 3) {
    column->Add(NewText(FormatTextWithEmoji(message.content()), kBodyPadding));
    return;
  }
  // A link card from a service: its address, then its summary beside a bar.
  std::unique_ptr<ombrel::Entity> entity = ReadEntity(message, nullptr);
  const std::string url = entity->public_url();
  // A missing address shows the literal "[]". A present one links to itself, so its shown text is
  // its target and it is not labelled.
  column->Add(NewText(url.empty() ? std::string("[]") : LinkMarkup(url, url), kBodyPadding));
  if (!entity->summary().empty()) {
    CVerticalLayoutUI* card = AddCard(column, kLinkCardBarColour);
    // The summary is capped as a line and set beside the bar in the secondary colour.
    card->Add(NewText(FormatMessageMarkup(entity->summary(), nullptr, ShownField::kLine),
                      kCardTextPadding, true, kTextFont, kSecondaryColour));
  }
}

void FillGreyText(const ombrel::Message& message, CVerticalLayoutUI* column) {
  column->Add(NewText(FormatMessageMarkup(message.content()), kBodyPadding, true, kTextFont,
                      kGreyTextColour));
}

// "创建了: " and the file's link.
void AddFileCaption(const ombrel::Message& message, const ombrel::Entity& entity,
                    CVerticalLayoutUI* column) {
  // The caption comes from the message's text after its colon, else the entity's name. made_here
  // is true because EntityFileUrl builds the address under the file box, and the name is capped as
  // a name.
  std::string caption = FileCaption(message);
  if (caption.empty()) caption = entity.name();
  column->Add(NewText("创建了: " + LinkMarkup(FileUrl(entity), caption, true, ShownField::kName),
                      kBodyPadding));
}

bool FillImageFile(const ombrel::Message& message, CVerticalLayoutUI* column,
                   const MessageViewContext& context) {
  bool ok = false;
  std::unique_ptr<ombrel::Entity> entity = ReadEntity(message, &ok);
  // Only an entity that fails to read returns false, which makes BuildMessageElement show the
  // placeholder instead.
  if (!ok) return false;
  const ThumbnailSize size = ThumbnailSizeFor(entity->thumb_width(), entity->thumb_height());
  AddFileCaption(message, *entity, column);
  // A zero thumbnail width (unknown or non-positive size) or a missing path leaves the caption
  // alone, and that still counts as shown.
  if (size.width <= 0 || entity->path().empty()) return true;
  const std::string extension =
      entity->file_extension().empty() ? std::string() : "." + entity->file_extension();
  const std::string thumb_url = EntityThumbnailUrl(*entity, size.width, size.height);
  // The picture is cached under the entity's path plus extension.
  const std::string cache_name = entity->path() + extension;
  ombrel::log("Thumb URL is %s, local path is %s", ombrel::LoggableUrl(thumb_url).c_str(),
              cache_name.c_str());
  CButtonUI* thumbnail = NewImage(size.width, size.height, SIZE{4, 4}, RECT{0, 6, 0, 2});
  thumbnail->SetBorderColor(kCardBorderColour);
  thumbnail->SetBorderSize(1);
  column->Add(thumbnail);
  // Starts loading the thumbnail; its arrival is reported as kMsgThumbnailLoaded to this window
  // with the session id.
  ShowPicture({context.window, kMsgThumbnailLoaded, context.session_id}, thumbnail,
              PictureSource{thumb_url, cache_name}, SIZE{size.width, size.height});
  return true;
}

bool FillFile(const ombrel::Message& message, CVerticalLayoutUI* column) {
  bool ok = false;
  std::unique_ptr<ombrel::Entity> entity = ReadEntity(message, &ok);
  if (!ok) return false;
  AddFileCaption(message, *entity, column);
  // The icon of the type the text names, else the entity's own extension.
  const std::string icon = FileTypeIcon(FileCaption(message), entity->file_extension());

  // A card: the type icon beside the file's name and what it is.
  auto* card = new CHorizontalLayoutUI;
  card->SetFixedWidth(kFileCardWidth);
  card->SetPadding(RECT{0, 6, 0, 2});
  card->SetInset(RECT{10, 10, 10, 10});
  card->SetBorderColor(kCardBorderColour);
  card->SetBorderSize(1);
  card->SetBorderRound(SIZE{6, 6});
  CButtonUI* type_icon = NewImage(kFileIconSide, kFileIconSide, SIZE{4, 4}, RECT{0, 0, 0, 0});
  type_icon->SetNormalImage(icon);
  auto* about = new CVerticalLayoutUI;
  about->SetPadding(RECT{10, 0, 0, 0});
  // The card shows the entity's name, or the caption when the entity has none.
  std::string name = entity->name().empty() ? FileCaption(message) : entity->name();
  about->Add(
      NewText(LinkMarkup(FileUrl(*entity), name, true, ShownField::kName), RECT{0, 0, 0, 0}));
  // An example: extension "pdf" and 12595 bytes give "PDF · 12.3 KB". With only one of the two, it
  // stands alone without the separator, and with neither the line is left out. It is escaped
  // because it is plain text inside markup.
  std::string details = UpperAscii(ShownText(entity->file_extension(), ShownField::kExtension));
  const std::string size = SizeText(entity->file_size());
  if (!size.empty()) details += details.empty() ? size : " · " + size;
  if (!details.empty()) {
    about->Add(NewText(DuiLib::EscapeMarkup(details), RECT{0, 2, 0, 0}, true, kSmallFont,
                       kGreyTextColour));
  }
  card->Add(type_icon);
  card->Add(about);
  column->Add(card);
  return true;
}

void FillComment(const ombrel::Message& message, CVerticalLayoutUI* column) {
  // Reads the entity without checking the result. The link shows the title, or the name when there
  // is no title.
  std::unique_ptr<ombrel::Entity> entity = ReadEntity(message, nullptr);
  const std::string title = entity->title().empty() ? entity->name() : entity->title();
  column->Add(NewText("评论了: " + LinkMarkup(FileUrl(*entity), title, true, ShownField::kTitle),
                      kBodyPadding));
  column->Add(NewText(FormatMessageMarkup(message.content()), kBodyPadding));
}

bool FillMail(const ombrel::Message& message, CVerticalLayoutUI* column) {
  bool ok = false;
  std::unique_ptr<ombrel::Entity> entity = ReadEntity(message, &ok);
  // Only an entity that fails to read falls back to the placeholder.
  if (!ok) return false;
  column->Add(NewText(DuiLib::EscapeMarkup("新邮件通知"), kBodyPadding));
  CVerticalLayoutUI* card = AddCard(column, kMailBarColour);
  // The subject links to the mail's page on the team's site. Built here rather than as a
  // token of text, so a subject with "]" or "|" stays whole. The id is the sender's: encoded
  // as a path under the pages of files (none for "..", "?" or "#"), and the subject is the
  // sender's words, so the link asks before it opens as other people's links do.
  std::string page;
  const ombrel::Director* director = ombrel::Director::DefaultDirector();
  // Without a current team or its subdomain the page stays empty, and LinkMarkup then shows the
  // subject as plain text.
  if (director != nullptr && director->current_team() != nullptr &&
      !director->current_team()->team_subdomain().empty()) {
    page = ombrel::UrlUnder(TeamWebPageUrl(director->current_team()->team_subdomain(), "/files"),
                            entity->entity_id());
  }
  // Subject link and sender on two lines. The sender is capped as a title and escaped, so it is
  // never markup.
  const std::string body =
      "标题：" + LinkMarkup(page, entity->subject(), false, ShownField::kTitle) + "\n来自：" +
      DuiLib::EscapeMarkup(ShownText(entity->from(), ShownField::kTitle));
  card->Add(NewText(body, kCardTextPadding, true, kTextFont, kSecondaryColour));
  return true;
}

// The two texts of a field.
void AddAttachmentField(CVerticalLayoutUI* column, const ombrel::Attachment::Field& field) {
  // The title is in the name font and the value in the secondary colour. The right padding of 8
  // keeps the two columns of a pair apart.
  column->Add(NewText(FormatMessageMarkup(field.title, nullptr, ShownField::kTitle),
                      RECT{0, 4, 8, 0}, true, kNameFont, kTextColour));
  column->Add(NewText(FormatMessageMarkup(field.value, nullptr, ShownField::kLine),
                      RECT{0, 2, 8, 0}, true, kTextFont, kSecondaryColour));
}

bool FillAttachment(const ombrel::Message& message, CVerticalLayoutUI* column) {
  std::unique_ptr<ombrel::Attachment> attachment = message.GetAttachment();
  // A message with no attachment returns false and shows the placeholder.
  if (attachment == nullptr) return false;
  if (!attachment->pretext().empty())
    column->Add(NewText(FormatMessageMarkup(attachment->pretext(), nullptr, ShownField::kLine),
                        kBodyPadding));
  const std::vector<ombrel::Attachment::Field> fields = attachment->fields();
  const bool has_card = !attachment->title().empty() || !attachment->author_name().empty() ||
                        !attachment->text().empty() || !fields.empty();
  // With no card, the fallback text is shown. Failing that, the placeholder is shown, but only
  // when there was no pretext either, so a pretext alone still counts as content.
  if (!has_card) {
    // Nothing but perhaps a fallback text: that, else the placeholder.
    if (!attachment->fallback().empty()) {
      column->Add(NewText(FormatMessageMarkup(attachment->fallback()), kBodyPadding));
    } else if (attachment->pretext().empty()) {
      AddPlaceholder(column);
    }
    return true;
  }
  // Only "#" and six hex digits give the service's colour; anything else gets the neutral bar.
  CVerticalLayoutUI* card = AddCard(column, AttachmentBarColour(attachment->color()));
  if (!attachment->title().empty()) {
    card->Add(NewText(
        LinkMarkup(attachment->title_link(), attachment->title(), false, ShownField::kTitle),
        kCardTextPadding, true, kNameFont));
  }
  if (!attachment->author_name().empty()) {
    card->Add(NewText(
        LinkMarkup(attachment->author_link(), attachment->author_name(), false, ShownField::kName),
        kCardTextPadding, true, kSmallFont, kSecondaryColour));
  }
  if (!attachment->text().empty()) {
    card->Add(NewText(FormatMessageMarkup(attachment->text()), kCardTextPadding));
  }
  // Two short fields share a row; any other field has a row of its own.
  const size_t shown = std::min(fields.size(), kMaxAttachmentFields);
  // An example: fields short, short, long, short give a pair row, the long field alone, and the
  // last short one alone because no short field follows it. `k + 1 < shown` keeps a pair from
  // reaching past the cap.
  for (size_t k = 0; k < shown;) {
    const bool pair = fields[k].is_short && k + 1 < shown && fields[k + 1].is_short;
    if (pair) {
      auto* row = new CHorizontalLayoutUI;
      auto* left = new CVerticalLayoutUI;
      auto* right = new CVerticalLayoutUI;
      AddAttachmentField(left, fields[k]);
      AddAttachmentField(right, fields[k + 1]);
      row->Add(left);
      row->Add(right);
      card->Add(row);
      k += 2;
    } else {
      auto* alone = new CVerticalLayoutUI;
      AddAttachmentField(alone, fields[k]);
      card->Add(alone);
      k += 1;
    }
  }
  // More than kMaxAttachmentFields fields end the card with "…".
  if (shown < fields.size()) {
    card->Add(NewText("…", kCardTextPadding, false, kTextFont, kGreyTextColour));
  }
  return true;
}

}  // namespace

MessageKind KindOfContent(int content_type) {
  // Content types not listed here are unsupported and get the placeholder.
  switch (content_type) {
    case 1:
    case 4: return MessageKind::kText;
    case 3: return MessageKind::kGreyText;
    case 5: return MessageKind::kImageFile;
    case 6:
    case 7:
    case 8: return MessageKind::kFile;
    case 12: return MessageKind::kMail;
    case 22: return MessageKind::kComment;
    case 32: return MessageKind::kAttachment;
    default: return MessageKind::kUnsupported;
  }
}

std::string FileTypeIcon(const std::string& file_name, const std::string& extension) {
  std::string icon = FileTypeIconPath(file_name);
  // An example: name "notes" with extension "txt" asks FileTypeIconPath for "file.txt".
  if (icon.empty() && !extension.empty()) icon = FileTypeIconPath("file." + extension);
  return icon.empty() ? std::string(kDefaultFileIcon) : icon;
}

std::string EntityFileUrl(const ombrel::Entity& entity) {
  // No path means no url. Otherwise the path and extension are resolved under the file box through
  // UrlUnder.
  if (entity.path().empty()) return std::string();
  std::string path = entity.path();
  if (!entity.file_extension().empty()) path += "." + entity.file_extension();
  return ombrel::UrlUnder(ombrel::kFileBoxUrl, path);
}

std::string EntityThumbnailUrl(const ombrel::Entity& entity, int width, int height) {
  if (entity.path().empty()) return std::string();
  // An example: path "abc", 80 by 60, extension "png" gives "abc_80x60.png" under the thumbnail
  // folder.
  std::string path = entity.path() + "_" + std::to_string(width) + "x" + std::to_string(height);
  if (!entity.file_extension().empty()) path += "." + entity.file_extension();
  // The path is the sender's: it must stay a file of the thumbnail folder.
  return ombrel::UrlUnder(ombrel::kFileBoxUrl + "/thumb", path);
}

ThumbnailSize ThumbnailSizeFor(int64_t width, int64_t height) {
  // A missing or non-positive size gives width 0, which FillImageFile treats as no thumbnail. Any
  // other size is fitted by FitInside into the square of kThumbnailSide.
  if (width <= 0 || height <= 0) return ThumbnailSize{};
  const SIZE fitted = DuiLib::FitInside(width, height, kThumbnailSide, kThumbnailSide);
  return ThumbnailSize{static_cast<int>(fitted.cx), static_cast<int>(fitted.cy)};
}

DWORD HexToColor(const std::string& text) {
  size_t at = 0;
  // An optional "0x" or "0X" is skipped. "0x" alone, or an empty text, leaves no digits and gives
  // 0.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) at = 2;
  if (at >= text.size()) return 0;
  uint64_t value = 0;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      // Any character that is not a hex digit makes the whole value 0.
      return 0;
    }
    value = value * 16 + static_cast<uint64_t>(digit);
    // Checked after every digit, so the 64-bit value never exceeds sixteen times the largest DWORD
    // plus 15 and cannot overflow. Anything longer than eight significant digits gives 0. An
    // example: "0x1A" gives 26.
    if (value > std::numeric_limits<DWORD>::max()) return 0;
  }
  return static_cast<DWORD>(value);
}

DWORD AttachmentBarColour(const std::string& colour) {
  if (colour.size() != 7 || colour[0] != '#') return kNeutralBarColour;
  const std::string digits = colour.substr(1);
  if (digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return kNeutralBarColour;
  // Six digits give the colour with full alpha added: "#00ff00" becomes 0xFF00FF00.
  return 0xFF000000u | HexToColor(digits);
}

std::string MessageTimeText(int64_t timestamp) {
  // Checked before the cast, so a timestamp beyond a narrower time_t gives no time instead of a
  // wrapped one.
  if (timestamp < std::numeric_limits<time_t>::min() ||
      timestamp > std::numeric_limits<time_t>::max()) {
    return std::string();
  }
  const time_t seconds = static_cast<time_t>(timestamp);
  struct tm local;
  if (localtime_r(&seconds, &local) == nullptr) return std::string();
  char text[32];
  // Local 24-hour time such as "09:05". Any failure gives "", and the header then shows the name
  // alone.
  if (std::strftime(text, sizeof(text), "%H:%M", &local) == 0) return std::string();
  return text;
}

std::string MessageHeaderMarkup(const std::string& name, int64_t timestamp) {
  // The name is cut as a name and escaped. The time follows after two spaces inside the time
  // colour.
  std::string header = DuiLib::EscapeMarkup(ShownText(name, ShownField::kName));
  const std::string time = MessageTimeText(timestamp);
  if (!time.empty()) header += "  " + std::string(kTimeColourMarkup) + time + "{/c}";
  return header;
}

int MessageElementHeight(CListContainerElementUI* element, int width) {
  if (element == nullptr) return 0;
  // Goes through EstimateSize, so a MessageElement re-measures only when the width differs from
  // its last measure.
  return static_cast<int>(element->EstimateSize(SIZE{width, 0}).cy);
}

std::unique_ptr<CListContainerElementUI> BuildMessageElement(const ombrel::Message& message,
                                                             const MessageViewContext& context) {
  CVerticalLayoutUI* column = nullptr;
  std::unique_ptr<MessageElement> element = CreateMessageFrame(message, context, &column);
  // An unknown sender gives no element, and ShowAt then adds nothing for it.
  if (element == nullptr) return nullptr;
  bool shown = true;
  const MessageKind kind = KindOfContent(static_cast<int>(message.content_type()));
  switch (kind) {
    case MessageKind::kText: FillText(message, column); break;
    case MessageKind::kGreyText: FillGreyText(message, column); break;
    case MessageKind::kImageFile: shown = FillImageFile(message, column, context); break;
    case MessageKind::kFile: shown = FillFile(message, column); break;
    case MessageKind::kMail: shown = FillMail(message, column); break;
    case MessageKind::kComment: FillComment(message, column); break;
    case MessageKind::kAttachment: shown = FillAttachment(message, column); break;
    case MessageKind::kUnsupported: shown = false; break;
  }
  if (!shown) {
    // What does not read is shown as the placeholder: the message is there, the desktop just
    // cannot show its content.
    while (column->GetCount() > 1) column->RemoveAt(column->GetCount() - 1);
    AddPlaceholder(column);
  }
  // Only sends are texts kept on this machine alone: one that failed says so, and one still
  // on its way is not shown as sent.
  if (kind == MessageKind::kText && message.state() == ombrel::Message::kStateLocal) {
    CTextUI* not_sent =
        NewText(kMessageNotSentText, kBodyPadding, false, kSmallFont, kNotSentColour);
    not_sent->SetName("send_failed_label");
    column->Add(not_sent);
  } else if (kind == MessageKind::kText && message.state() == ombrel::Message::kStateSending) {
    CTextUI* sending =
        NewText(kMessageSendingText, kBodyPadding, false, kSmallFont, kGreyTextColour);
    sending->SetName("send_pending_label");
    column->Add(sending);
  }
  // Before the list has been laid out, the context has no width and kDefaultItemWidth is used.
  // EstimateSize measures again once the real width differs.
  element->Measure(context.width > 0 ? context.width : kDefaultItemWidth);
  return element;
}

// ---- the main window's part ----

void MainWnd::AppendMessage(const ombrel::Message& message) {
  // Goes through ShowAt, which skips an id already shown and records the new one in shown_.
  if (chat_display_ != nullptr) ShowAt(message, chat_display_->GetCount());
}

bool MainWnd::AddMessageAt(const ombrel::Message& message, int index) {
  if (chat_display_ == nullptr) return false;
  MessageViewContext context;
  context.manager = &m_PaintManager;
  context.window = m_hWnd;
  context.session_id = current_session_id_;
  // The width the list gives its items, once it has been laid out.
  const RECT pos = chat_display_->GetPos();
  const RECT inset = chat_display_->GetInset();
  // The list's rect minus its inset. It is zero or less before the first layout, and the context
  // then keeps no width.
  const long width = pos.right - pos.left - inset.left - inset.right;
  if (width > 0) context.width = static_cast<int>(width);
  std::unique_ptr<CListContainerElementUI> element = BuildMessageElement(message, context);
  // An index outside 0 to the item count leaves the element owned here, so it is freed and false
  // is returned.
  if (element == nullptr || index < 0 || index > chat_display_->GetCount()) return false;
  // Ownership passes to the list.
  return chat_display_->AddAt(element.release(), index);
}

}  // namespace ombrelwnd
