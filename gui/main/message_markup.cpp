#include "gui/main/message_markup.h"

#include <glib.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/model/message_formatter.h"
#include "core/session/chat_manager.h"
#include "core/util/hex.h"
#include "gui/main/emoji_tables.h"
#include "gui/platform/dialogs.h"
#include "gui/platform/markup.h"
#include "gui/platform/shell_open.h"
#include "gui/shell/gui_utils.h"

namespace ombrelwnd {

namespace {

constexpr char kLinkValueHead[] = "x=|";
// The word of a web link that shows other text than its target: a click asks first.
constexpr char kLabelledWord[] = "labelled";
// Before the host a web link reaches, in its ASCII form.
constexpr char kHostLabel[] = "网站：";
// In its place where a browser reaches no host: only the address as written is shown.
constexpr char kNoHostReached[] = "浏览器不接受这个地址，它不通向任何网站。";

// Each kind of link looks like no other, so a web link cannot pass for a mention or a
// channel: web links are underlined in the link colour, mentions and channels have colours of
// their own.
constexpr char kMentionColour[] = "#FF3A7BD5";
constexpr char kChannelColour[] = "#FF9B59B6";

// Where a web link leads: the host a browser reaches, or that it reaches none.
std::string ReachedLine(const DuiLib::WebHost& host) {
  return host.refused ? std::string(kNoHostReached) : kHostLabel + host.ascii;
}

const char* KindWord(int kind) {
  switch (kind) {
    case kLinkWeb: return "link";
    case kLinkUser: return "user";
    case kLinkChannel: return "channel";
    case kLinkCommand: return "command";
    default: return "other";
  }
}

// One stretch of a message text: plain text, or a token shown as a link.
struct Piece {
  bool link = false;
  int kind = kLinkOther;
  std::string target;
  std::string text;  // the plain text, or the link's shown text
};

void AppendPlain(std::vector<Piece>* pieces, std::string_view text) {
  if (text.empty()) return;
  if (!pieces->empty() && !pieces->back().link) {
    pieces->back().text.append(text);
    return;
  }
  Piece piece;
  piece.text = std::string(text);
  pieces->push_back(std::move(piece));
}

// The text cut into plain stretches and links, in order. Tokens other than links, mentions,
// channels and commands (bold, colours) stay plain text exactly as written.
std::vector<Piece> ReadPieces(const std::string& text) {
  std::vector<Piece> pieces;
  const auto tokens = ombrel::MessageFormatter::SharedFormatter()->ReadFormattedMessage(text);
  size_t at = 0;
  for (const auto& token : tokens) {
    const std::string& written = token->formatted_str();
    // Tokens come in order without overlapping; one that does not sit where it says (or
    // behind the text already taken) is looked for further on, and skipped when not found.
    size_t position = static_cast<size_t>(std::max<int64_t>(0, token->position()));
    if (position < at || position > text.size() ||
        text.compare(position, written.size(), written) != 0) {
      position = text.find(written, at);
      if (position == std::string::npos || written.empty()) continue;
    }
    Piece link;
    link.link = true;
    link.kind = token->checking_type();
    link.text = DuiLib::StripHiddenControls(token->ExtractDisplayString());
    switch (token->checking_type()) {
      case ombrel::MessageCheckingResult::kCheckingTypeLink: link.target = token->GetLink(); break;
      case ombrel::MessageCheckingResult::kCheckingTypeUser: link.target = token->GetUid(); break;
      case ombrel::MessageCheckingResult::kCheckingTypeChannel:
        link.target = token->GetChannelId();
        // A channel reads as one wherever it is named.
        if (!link.text.empty() && link.text.front() != '#') link.text.insert(0, "#");
        break;
      case ombrel::MessageCheckingResult::kCheckingTypeCommand: link.target = link.text; break;
      default: continue;  // stays in the text as written
    }
    AppendPlain(&pieces, std::string_view(text).substr(at, position - at));
    if (link.text.empty()) link.text = link.target;
    // A link with nowhere to go is no link.
    if (link.target.empty()) {
      AppendPlain(&pieces, link.text);
    } else {
      pieces.push_back(std::move(link));
    }
    at = position + written.size();
  }
  AppendPlain(&pieces, std::string_view(text).substr(std::min(at, text.size())));
  return pieces;
}

void Render(const std::vector<Piece>& pieces, std::string* markup, std::string* display) {
  for (const Piece& piece : pieces) {
    const std::string shown = DuiLib::BreakLongRuns(piece.text);
    if (piece.link) {
      markup->append(KindLinkMarkup(piece.kind, piece.target, shown));
    } else {
      markup->append(DuiLib::EscapeMarkup(shown));
    }
    if (display != nullptr) display->append(shown);
  }
}

bool IsShortNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '+' || c == '-';
}

// The emoji a short name stands for, asked for in emoji presentation (U+FE0F) so that
// characters shown as plain text by default (U+2764, U+00A9) take the colour glyph too; ""
// when the tables do not know the name.
std::string EmojiOf(const std::string& name) {
  const auto code = EmojiCodeByName().find(name);
  if (code == EmojiCodeByName().end()) return std::string();
  if (EmojiImageByCode().find(code->second) == EmojiImageByCode().end()) return std::string();
  std::string emoji;
  AppendUtf8(&emoji, static_cast<char32_t>(code->second));
  AppendUtf8(&emoji, 0xFE0F);
  return emoji;
}

// A plain stretch with each known short name replaced by its emoji, where it stands.
std::string ShowEmoji(const std::string& text) {
  std::string out;
  size_t copied = 0;
  size_t open = text.find(':');
  while (open != std::string::npos) {
    size_t end = open + 1;
    while (end < text.size() && IsShortNameChar(text[end])) ++end;
    if (end == open + 1 || end >= text.size() || text[end] != ':') {
      // No name here; a colon that ends the run may open the next one.
      open = end < text.size() && text[end] == ':' ? end : text.find(':', end);
      continue;
    }
    const std::string emoji = EmojiOf(text.substr(open, end + 1 - open));
    if (emoji.empty()) {
      // Not an emoji (a time such as 10:30:00): it stays; its closing colon may open a name.
      open = end;
      continue;
    }
    out.append(text, copied, open - copied);
    out += emoji;
    copied = end + 1;
    open = text.find(':', copied);
  }
  if (copied == 0) return text;
  out.append(text, copied, std::string::npos);
  return out;
}

// The target as it is, with each hidden control written out as its percent-encoded bytes, so
// the user sees every character that is there.
std::string RevealHiddenControls(const std::string& target) {
  std::string out;
  size_t i = 0;
  while (i < target.size()) {
    const unsigned char lead = static_cast<unsigned char>(target[i]);
    const size_t length = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (length > 1 && i + length <= target.size() &&
        DuiLib::IsHiddenControl(DuiLib::CodePointAt(target, i))) {
      for (size_t k = 0; k < length; ++k) {
        out += '%';
        ombrel::AppendHex(&out, static_cast<unsigned char>(target[i + k]), /*upper=*/true);
      }
      i += length;
      continue;
    }
    out.push_back(target[i]);
    ++i;
  }
  return out;
}

// Whether a shown text reads as a web address: it names a scheme ("https://"), or a word
// starts with "www." or is a dotted host with a path ("bank.example/login"). A bare dotted
// name is not one: file names ("report.pdf") read the same. Characters drawn like a slash, a
// colon or a full stop are read as those.
bool ReadsAsAddress(std::string_view shown) {
  static const std::pair<std::string_view, char> kLookAlikes[] = {
      {"\u2215", '/'}, {"\u2044", '/'}, {"\uFF0F", '/'}, {"\u29F8", '/'},
      {"\uFF1A", ':'}, {"\u3002", '.'}, {"\uFF0E", '.'}, {"\uFF61", '.'}};
  std::string plain;
  for (size_t i = 0; i < shown.size();) {
    bool replaced = false;
    for (const auto& [look, as] : kLookAlikes) {
      if (shown.substr(i, look.size()) == look) {
        plain.push_back(as);
        i += look.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) plain.push_back(shown[i++]);
  }
  const std::string_view text = plain;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  for (size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", at + 1)) {
    if (at > 0 && letter(text[at - 1])) return true;
  }
  for (size_t begin = 0; begin < text.size();) {
    const size_t end = std::min(text.find_first_of(" \n", begin), text.size());
    const std::string_view word = text.substr(begin, end - begin);
    begin = end + 1;
    if (word.size() >= 4 && g_ascii_strncasecmp(word.data(), "www.", 4) == 0) return true;
    const size_t slash = word.find('/');
    if (slash == std::string_view::npos || slash == 0) continue;
    const std::string_view host = word.substr(0, slash);
    if (host.find('.') != std::string_view::npos && host.front() != '.') return true;
  }
  return false;
}

}  // namespace

static_assert(kMaxShownTextCharacters >= ombrel::ChatManager::kMaxTextCharacters,
              "a text the program lets anyone send is shown whole");

std::string CapShownText(const std::string& text) { return ShownUnbroken(text, ShownField::kText); }

std::string KindLinkMarkup(int kind, const std::string& target, const std::string& text,
                           bool made_here) {
  // The invisible breaks of a long text are no difference from the target; any other
  // character is. An address the program made may show a name, but never another address.
  const std::string read = kind == kLinkWeb ? DuiLib::StripHiddenControls(text) : std::string();
  const bool labelled = kind == kLinkWeb && read != target && (!made_here || ReadsAsAddress(read));
  const std::string word = labelled ? kLabelledWord : KindWord(kind);
  const std::string value = kLinkValueHead + word + "|" + target + "|";
  const std::string shown = DuiLib::EscapeMarkup(text);
  std::string look;
  switch (kind) {
    case kLinkWeb: look = "{u}" + shown + "{/u}"; break;
    case kLinkUser: look = "{c " + std::string(kMentionColour) + "}" + shown + "{/c}"; break;
    case kLinkChannel: look = "{c " + std::string(kChannelColour) + "}" + shown + "{/c}"; break;
    default: look = shown; break;
  }
  return "{a " + DuiLib::EscapeMarkup(value) + "}" + look + "{/a}";
}

std::string FormatMessageMarkup(const std::string& text, std::string* display, ShownField field) {
  std::string markup;
  if (display != nullptr) display->clear();
  Render(ReadPieces(ShownUnbroken(text, field)), &markup, display);
  return markup;
}

std::string LinkMarkup(const std::string& url, const std::string& text, bool made_here,
                       ShownField field) {
  // Cut before the hidden controls come out: the text may be megabytes long.
  const std::string shown =
      KeepsHiddenControls(field)
          ? DuiLib::BreakLongRuns(DuiLib::StripHiddenControls(ShownUnbroken(text, field)))
          : ShownText(text, field);
  if (url.empty()) return DuiLib::EscapeMarkup(shown);
  return KindLinkMarkup(kLinkWeb, url, shown, made_here);
}

int ParseLinkValue(const std::string& link_value, std::string* target, bool* labelled) {
  if (target != nullptr) target->clear();
  if (labelled != nullptr) *labelled = false;
  // "x=|" kind "|" target "|": the target runs to the last "|", so one of its own stays in.
  const size_t head = sizeof(kLinkValueHead) - 1;
  if (link_value.compare(0, head, kLinkValueHead) != 0) return kLinkOther;
  const size_t kind_end = link_value.find('|', head);
  if (kind_end == std::string::npos) return kLinkOther;
  const std::string word = link_value.substr(head, kind_end - head);
  int kind = kLinkOther;
  for (int k : {kLinkWeb, kLinkUser, kLinkChannel, kLinkCommand}) {
    if (word == KindWord(k)) kind = k;
  }
  if (word == kLabelledWord) {
    kind = kLinkWeb;
    if (labelled != nullptr) *labelled = true;
  }
  if (kind == kLinkOther) return kLinkOther;
  const size_t last = link_value.rfind('|');
  if (target != nullptr && last > kind_end + 1) {
    *target = link_value.substr(kind_end + 1, last - kind_end - 1);
  }
  return kind;
}

std::string LinkToolTip(const std::string& link_value) {
  std::string target;
  if (ParseLinkValue(link_value, &target) != kLinkWeb) return std::string();
  std::string tip = RevealHiddenControls(target);
  const std::optional<DuiLib::WebHost> host = DuiLib::HostReached(target);
  if (host && host->Disguised()) tip += "\n" + ReachedLine(*host);
  return tip;
}

bool OpenMessageLink(const std::string& link_value) {
  std::string target;
  bool labelled = false;
  if (ParseLinkValue(link_value, &target, &labelled) != kLinkWeb || target.empty()) return false;
  // Written by other people: web addresses only, never a file of this machine. A link that
  // reads as something else (other text, or an address that reads as another host) opens
  // only once the user has seen where it goes (a target the opener refuses is refused
  // without asking).
  if (IsWebAddress(target.c_str()) && DuiLib::OpenableUri(target)) {
    const std::optional<DuiLib::WebHost> host = DuiLib::HostReached(target);
    std::string why;
    if (labelled) why += "这个链接显示的文字不是它的地址。\n";
    if (host && host->user_info)
      why += "这个地址在第一个“/”前面写着“@”，打开的网站可能不是看起来的那个。\n";
    if (host && host->number) why += "这个地址的网站写成了一个数字，打开的是下面写的网站。\n";
    if (host && !host->plain)
      why += "这个地址的网站名含有英文字母、数字以外的字符，可能看起来像别的网站。\n";
    if (!why.empty()) {
      const std::string reached = host ? ReachedLine(*host) + "\n" : std::string();
      const std::string question =
          why + "\n" + reached + "地址：" + RevealHiddenControls(target) + "\n\n要打开吗？";
      if (MessageBoxW(nullptr, question.c_str(), "打开链接", MB_OKCANCEL) != IDOK) return false;
    }
  }
  return OpenWebLink(nullptr, target);
}

std::string FormatTextWithEmoji(const std::string& text, std::string* display) {
  std::vector<Piece> pieces = ReadPieces(CapShownText(text));
  for (Piece& piece : pieces) {
    if (!piece.link) piece.text = ShowEmoji(piece.text);
  }
  std::string markup;
  if (display != nullptr) display->clear();
  Render(pieces, &markup, display);
  return markup;
}

}  // namespace ombrelwnd
