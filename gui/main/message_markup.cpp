#include "gui/main/message_markup.h"

#include <algorithm>
#include <memory>

#include "core/model/message_formatter.h"
#include "gui/main/emoji_tables.h"
#include "gui/platform/markup.h"
#include "gui/platform/shell_open.h"

namespace ombrelwnd {

namespace {

constexpr char kLinkValueHead[] = "x=|";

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
    link.text = token->ExtractDisplayString();
    switch (token->checking_type()) {
      case ombrel::MessageCheckingResult::kCheckingTypeLink: link.target = token->GetLink(); break;
      case ombrel::MessageCheckingResult::kCheckingTypeUser: link.target = token->GetUid(); break;
      case ombrel::MessageCheckingResult::kCheckingTypeChannel:
        link.target = token->GetChannelId();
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

// Text laid out breaks a word longer than a line between characters, at a cost that grows
// with the square of the word's length; a long run without a space (a pasted key, a flood of
// one letter) gets an invisible break opportunity (U+200B) every kLongRun characters.
constexpr int kLongRun = 48;

std::string BreakLongRuns(const std::string& text) {
  std::string out;
  int run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ' ' || c == '\n' || c == '\t') {
      run = 0;
    } else if ((c & 0xC0) != 0x80) {
      if (run == kLongRun) {
        if (out.empty()) out.assign(text, 0, i);
        out += "\u200B";
        run = 0;
      }
      ++run;
    }
    if (!out.empty()) out.push_back(text[i]);
  }
  return out.empty() ? text : out;
}

void Render(const std::vector<Piece>& pieces, std::string* markup, std::string* display) {
  for (const Piece& piece : pieces) {
    const std::string shown = BreakLongRuns(piece.text);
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

// The picture of a short name, or "" when the tables do not know it.
std::string EmojiImageOf(const std::string& name) {
  const auto code = EmojiCodeByName().find(name);
  if (code == EmojiCodeByName().end()) return std::string();
  const auto image = EmojiImageByCode().find(code->second);
  if (image == EmojiImageByCode().end()) return std::string();
  return EmojiImagePath(image->second);
}

// Takes the known short names out of a plain stretch, in order.
std::string CutEmoji(const std::string& text, size_t max_emoji,
                     const std::function<bool(const std::string&)>& has_picture,
                     std::vector<EmojiLayout::Emoji>* found) {
  std::string rest;
  rest.reserve(text.size());
  size_t copied = 0;
  size_t open = text.find(':');
  while (open != std::string::npos && found->size() < max_emoji) {
    size_t end = open + 1;
    while (end < text.size() && IsShortNameChar(text[end])) ++end;
    if (end == open + 1 || end >= text.size() || text[end] != ':') {
      // No name here; a colon that ends the run may open the next one.
      open = end < text.size() && text[end] == ':' ? end : text.find(':', end);
      continue;
    }
    const std::string name = text.substr(open, end + 1 - open);
    std::string image = EmojiImageOf(name);
    if (image.empty() || (has_picture && !has_picture(image))) {
      // Not an emoji (a time such as 10:30:00): it stays; its closing colon may open a name.
      open = end;
      continue;
    }
    rest.append(text, copied, open - copied);
    copied = end + 1;
    found->push_back(EmojiLayout::Emoji{name, std::move(image)});
    open = text.find(':', copied);
  }
  rest.append(text, copied, std::string::npos);
  return rest;
}

}  // namespace

std::string CapShownText(const std::string& text) {
  if (text.size() <= kMaxShownTextBytes) return text;
  size_t cut = kMaxShownTextBytes;
  // Never in the middle of a character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "…";
}

std::string KindLinkMarkup(int kind, const std::string& target, const std::string& text) {
  const std::string value = kLinkValueHead + std::string(KindWord(kind)) + "|" + target + "|";
  return "{a " + DuiLib::EscapeMarkup(value) + "}" + DuiLib::EscapeMarkup(text) + "{/a}";
}

std::string FormatMessageMarkup(const std::string& text, std::string* display) {
  std::string markup;
  if (display != nullptr) display->clear();
  Render(ReadPieces(CapShownText(text)), &markup, display);
  return markup;
}

std::string LinkMarkup(const std::string& url, const std::string& text) {
  const std::string shown = CapShownText(text);
  if (url.empty()) return DuiLib::EscapeMarkup(BreakLongRuns(shown));
  return KindLinkMarkup(kLinkWeb, url, BreakLongRuns(shown));
}

int ParseLinkValue(const std::string& link_value, std::string* target) {
  if (target != nullptr) target->clear();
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
  if (kind == kLinkOther) return kLinkOther;
  const size_t last = link_value.rfind('|');
  if (target != nullptr && last > kind_end + 1) {
    *target = link_value.substr(kind_end + 1, last - kind_end - 1);
  }
  return kind;
}

bool OpenMessageLink(const std::string& link_value) {
  std::string target;
  if (ParseLinkValue(link_value, &target) != kLinkWeb || target.empty()) return false;
  // Written by other people: web addresses only, never a file of this machine.
  return ShellOpenWebAddress(target.c_str()) > 32;
}

EmojiLayout LayOutEmoji(const std::string& text, size_t max_emoji,
                        const std::function<bool(const std::string& image)>& has_picture) {
  EmojiLayout layout;
  std::vector<Piece> pieces = ReadPieces(CapShownText(text));
  for (Piece& piece : pieces) {
    if (!piece.link) piece.text = CutEmoji(piece.text, max_emoji, has_picture, &layout.emoji);
  }
  Render(pieces, &layout.markup, &layout.display);
  return layout;
}

}  // namespace ombrelwnd
