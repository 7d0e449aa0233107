#include "core/model/message_formatter.h"

#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>

#include "core/model/user.h"
#include "core/session/user_manager.h"

namespace ombrel {

namespace {

// Finds the markup tokens of the grammar
//   \[[^\]]+\]  |  \*[^\*]+\*  |  #[0-9a-fA-F]{6}(\s|$)
// (a link's bracketed IPv6 host staying inside its token) leftmost first, non-overlapping,
// left to right, in one linear pass. A backtracking regex
// recursed once per byte of a token, so one long token from a peer could overflow the stack.
class TokenScanner {
 public:
  explicit TokenScanner(const std::string& text)
      : text_(text), close_bracket_(text, ']'), close_star_(text, '*') {}

  // Calls visit(position, length) for every token.
  template <typename Visit>
  void ForEach(Visit&& visit) {
    const size_t size = text_.size();
    size_t p = 0;
    while (p < size) {
      size_t length = 0;
      switch (text_[p]) {
        case '[': length = Bracketed(p); break;
        case '*': length = Enclosed(p, &close_star_); break;
        case '#': length = Color(p); break;
        default: break;
      }
      if (length == 0) {
        ++p;
        continue;
      }
      visit(p, length);
      p += length;
    }
  }

 private:
  // The next occurrence of one byte at or after a position. Positions asked for never decrease,
  // so each byte of the text is searched at most once per finder.
  class NextOf {
   public:
    NextOf(const std::string& text, char c) : text_(text), c_(c) {}

    size_t From(size_t start) {
      if (searched_ && start >= searched_from_ && (found_ == std::string::npos || found_ >= start))
        return found_;
      searched_ = true;
      searched_from_ = start;
      found_ = std::string::npos;
      if (start < text_.size()) {
        const void* hit = std::memchr(text_.data() + start, c_, text_.size() - start);
        if (hit) found_ = static_cast<size_t>(static_cast<const char*>(hit) - text_.data());
      }
      return found_;
    }

   private:
    const std::string& text_;
    const char c_;
    bool searched_ = false;
    size_t searched_from_ = 0;
    size_t found_ = std::string::npos;
  };

  // An opener at p, at least one byte that is not the closer, then the first closer.
  size_t Enclosed(size_t p, NextOf* closer) {
    const size_t close = closer->From(p + 1);
    if (close == std::string::npos || close == p + 1) return 0;
    return close - p + 1;
  }

  // A token in square brackets. A link's IPv6 host ("[http://[::1]/]") is one address: the "]"
  // that closes it does not end the token.
  size_t Bracketed(size_t p) {
    const size_t length = Enclosed(p, &close_bracket_);
    if (length == 0 || text_.compare(p + 1, 4, "http") != 0) return length;
    const size_t close = p + length - 1;
    const size_t scheme = std::string_view(text_).substr(p + 1, length - 2).find("://");
    if (scheme == std::string_view::npos) return length;
    const size_t scheme_end = p + 1 + scheme;
    // The host starts the authority or follows its "@"; the authority ends at "/", "?", "#".
    size_t host = scheme_end + 3;
    for (size_t i = host;
         i < close && text_[i] != '/' && text_[i] != '?' && text_[i] != '#' && text_[i] != '|';
         ++i) {
      if (text_[i] == '@') host = i + 1;
    }
    if (host + 1 >= close || text_[host] != '[') return length;
    for (size_t i = host + 1; i < close; ++i) {
      if (!IsHexDigit(text_[i]) && text_[i] != ':' && text_[i] != '.') return length;
    }
    const size_t after = close_bracket_.From(close + 1);
    return after == std::string::npos ? length : after - p + 1;
  }

  // "#", six hex digits, then one whitespace byte taken into the token, or the end of the text.
  size_t Color(size_t p) const {
    const size_t size = text_.size();
    if (size - p < 7) return 0;
    for (size_t i = p + 1; i <= p + 6; ++i) {
      if (!IsHexDigit(text_[i])) return 0;
    }
    if (p + 7 == size) return 7;
    return IsSpace(text_[p + 7]) ? 8 : 0;
  }

  static bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  // ASCII blanks only, as a byte-wise regex in the C locale sees them; a multi-byte Unicode
  // space after a colour is not taken (the token would have to end inside a character).
  static bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  }

  const std::string& text_;
  NextOf close_bracket_;
  NextOf close_star_;
};

// "]" and "|" would end a mention token early; their full-width forms read the same.
std::string EscapeMentionPart(const std::string& part) {
  static const char kBracket[] = "\xEF\xBC\xBD";  // U+FF3D FULLWIDTH RIGHT SQUARE BRACKET
  static const char kBar[] = "\xEF\xBD\x9C";      // U+FF5C FULLWIDTH VERTICAL LINE
  std::string out;
  out.reserve(part.size());
  for (char c : part) {
    if (c == ']') {
      out += kBracket;
    } else if (c == '|') {
      out += kBar;
    } else {
      out += c;
    }
  }
  return out;
}

struct SharedHolder {
  std::mutex mutex;
  std::unique_ptr<MessageFormatter> formatter;
};

// Never destroyed, so threads still running at exit cannot reach a dead mutex.
SharedHolder& Shared() {
  static SharedHolder* const holder = new SharedHolder;
  return *holder;
}

}  // namespace

MessageCheckingResult::MessageCheckingResult(CheckingType checking_type, int64_t position,
                                             int64_t length, const std::string& formatted_str)
    : checking_type_(checking_type),
      position_(position),
      length_(length),
      formatted_str_(formatted_str) {}

std::string MessageCheckingResult::InnerText() const {
  if (formatted_str_.size() < 2) return "";
  return formatted_str_.substr(1, formatted_str_.size() - 2);
}

std::vector<std::string> MessageCheckingResult::Pieces() const {
  const std::string inner = InnerText();
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start <= inner.size()) {
    size_t bar = inner.find('|', start);
    if (bar == std::string::npos) bar = inner.size();
    if (bar > start) pieces.push_back(inner.substr(start, bar - start));
    start = bar + 1;
  }
  return pieces;
}

std::string MessageCheckingResult::FirstPieceWithoutMarker() const {
  const std::vector<std::string> pieces = Pieces();
  if (pieces.empty()) return "";
  return pieces[0].substr(1);
}

std::string MessageCheckingResult::ExtractDisplayString() const {
  switch (checking_type_) {
    case kCheckingTypeLink: return ExtractFromLinkStr();
    case kCheckingTypeUser: return ExtractFromUserStr();
    case kCheckingTypeChannel: return ExtractFromChannelStr();
    case kCheckingTypeCommand: return ExtractFromCommandStr();
    case kCheckingTypeBold: return ExtractFormBlobStr();
    case kCheckingTypeColor:
    case kCheckingTypeOther:
    default: return formatted_str_;
  }
}

// A mention without a name shows its uid, as a mention of a user without a name does.
std::string MessageCheckingResult::ExtractFromUserStr() const {
  const std::vector<std::string> pieces = Pieces();
  if (pieces.size() >= 2) return "@" + pieces[1];
  return "@" + FirstPieceWithoutMarker();
}

// Without a name, the channel id (or the command) stands in for it.
std::string MessageCheckingResult::ExtractFromChannelStr() const {
  const std::vector<std::string> pieces = Pieces();
  if (pieces.size() >= 2) return pieces[1];
  return FirstPieceWithoutMarker();
}

std::string MessageCheckingResult::ExtractFromCommandStr() const {
  const std::vector<std::string> pieces = Pieces();
  if (pieces.size() >= 2) return pieces[1];
  return FirstPieceWithoutMarker();
}

std::string MessageCheckingResult::ExtractFromLinkStr() const {
  const std::vector<std::string> pieces = Pieces();
  if (pieces.size() == 2) return pieces[1];
  return InnerText();
}

std::string MessageCheckingResult::ExtractFormBlobStr() const { return ExtractFromLinkStr(); }

std::string MessageCheckingResult::GetLink() const {
  if (checking_type_ != kCheckingTypeLink) return "";
  const std::vector<std::string> pieces = Pieces();
  if (pieces.size() == 2) return pieces[0];
  return InnerText();
}

std::string MessageCheckingResult::GetUid() const {
  if (checking_type_ != kCheckingTypeUser) return "";
  const std::vector<std::string> pieces = Pieces();
  return pieces.empty() ? "" : pieces[0];
}

std::string MessageCheckingResult::GetChannelId() const {
  if (checking_type_ != kCheckingTypeChannel) return "";
  const std::vector<std::string> pieces = Pieces();
  return pieces.empty() ? "" : pieces[0];
}

MessageFormatter* MessageFormatter::SharedFormatter() {
  SharedHolder& shared = Shared();
  std::lock_guard<std::mutex> lock(shared.mutex);
  if (!shared.formatter) shared.formatter = std::make_unique<MessageFormatter>();
  return shared.formatter.get();
}

void MessageFormatter::PurgeSharedFormatter() {
  std::unique_ptr<MessageFormatter> old;
  {
    SharedHolder& shared = Shared();
    std::lock_guard<std::mutex> lock(shared.mutex);
    old = std::move(shared.formatter);
  }
}

std::vector<std::unique_ptr<MessageCheckingResult>> MessageFormatter::ReadFormattedMessage(
    const std::string& text) const {
  std::vector<std::unique_ptr<MessageCheckingResult>> results;
  TokenScanner(text).ForEach([&](size_t position, size_t length) {
    std::string token = text.substr(position, length);
    const MessageCheckingResult::CheckingType type = CheckingTypeFromMessage(token);
    results.push_back(std::make_unique<MessageCheckingResult>(type, static_cast<int64_t>(position),
                                                              static_cast<int64_t>(length), token));
  });
  return results;
}

std::string MessageFormatter::ExtractDisplayString(const std::string& text) const {
  // Rebuilt from each token's own position: searching for the token's text instead would hit an
  // earlier copy of it (plain text, or an identical token already shown).
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  TokenScanner(text).ForEach([&](size_t position, size_t length) {
    const std::string token = text.substr(position, length);
    const MessageCheckingResult result(CheckingTypeFromMessage(token),
                                       static_cast<int64_t>(position), static_cast<int64_t>(length),
                                       token);
    out.append(text, copied, position - copied);
    out += result.ExtractDisplayString();
    copied = position + length;
  });
  out.append(text, copied, std::string::npos);
  return out;
}

std::string MessageFormatter::UserAtString(const std::string& uid,
                                           const std::string& display_name) {
  const std::string& name = display_name.empty() ? uid : display_name;
  return "[@" + EscapeMentionPart(uid) + "|" + EscapeMentionPart(name) + "]";
}

std::string MessageFormatter::FormatUserAtStringByUser(const std::string& uid) const {
  const UserManager* users = UserManager::DefaultManager();
  std::unique_ptr<User> user = users ? users->FetchUserFromCacheByUid(uid) : nullptr;
  return UserAtString(uid, user ? user->display_name() : std::string());
}

MessageCheckingResult::CheckingType MessageFormatter::CheckingTypeFromMessage(
    const std::string& token) {
  if (token.size() >= 2) {
    switch (token[1]) {
      case '!': return MessageCheckingResult::kCheckingTypeCommand;
      case '#': return MessageCheckingResult::kCheckingTypeChannel;
      case '@': return MessageCheckingResult::kCheckingTypeUser;
      case 'h': return MessageCheckingResult::kCheckingTypeLink;
      default: break;
    }
  }
  if (!token.empty() && token[0] == '*') return MessageCheckingResult::kCheckingTypeBold;
  if (!token.empty() && token[0] == '#') return MessageCheckingResult::kCheckingTypeColor;
  return MessageCheckingResult::kCheckingTypeOther;
}

}  // namespace ombrel
