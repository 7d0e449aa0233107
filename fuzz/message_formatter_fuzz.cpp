// Markup parsing on arbitrary bytes: no crash, results that tile the text as the grammar says,
// and a mention token that always reads back as one mention.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>

#include "core/model/message_formatter.h"

namespace {

using ombrel::MessageCheckingResult;
using ombrel::MessageFormatter;

void Check(bool ok) {
  if (!ok) std::abort();
}

// Short texts only: the backtracking regex recurses once per byte of a token.
void CompareWithRegex(const std::string& text,
                      const std::vector<std::unique_ptr<MessageCheckingResult>>& results) {
  // A link's bracketed IPv6 host stays inside its token: the authority after the first "://"
  // (up to "/", "?", "#" or "|"), past its last "@", is "[" hex digits, ":" and "." "]".
  static const std::regex markup(
      R"(\[http(?:(?!://)[^\]])*://(?:[^\]/?#|]*@)?\[[0-9a-fA-F:.]+\][^\]]*\])"
      R"(|\[[^\]]+\]|\*[^\*]+\*|#[0-9a-fA-F]{6}(\s|$))");
  size_t i = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), markup);
       it != std::sregex_iterator(); ++it, ++i) {
    Check(i < results.size());
    Check(results[i]->position() == it->position());
    Check(results[i]->length() == it->length());
  }
  Check(i == results.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  MessageFormatter* formatter = MessageFormatter::SharedFormatter();

  const auto results = formatter->ReadFormattedMessage(text);
  std::string display;
  int64_t end = 0;
  for (const auto& r : results) {
    Check(r->position() >= end && r->length() >= 3);
    Check(r->position() + r->length() <= static_cast<int64_t>(size));
    Check(r->formatted_str() == text.substr(r->position(), r->length()));
    display += text.substr(end, r->position() - end);
    display += r->ExtractDisplayString();
    end = r->position() + r->length();

    const std::string link = r->GetLink();
    const std::string uid = r->GetUid();
    const std::string channel = r->GetChannelId();
    switch (r->checking_type()) {
      case MessageCheckingResult::kCheckingTypeLink: Check(uid.empty() && channel.empty()); break;
      case MessageCheckingResult::kCheckingTypeUser:
        Check(link.empty() && channel.empty() && !uid.empty() && uid[0] == '@');
        break;
      case MessageCheckingResult::kCheckingTypeChannel:
        Check(link.empty() && uid.empty() && !channel.empty() && channel[0] == '#');
        break;
      case MessageCheckingResult::kCheckingTypeColor:
      case MessageCheckingResult::kCheckingTypeOther:
        Check(r->ExtractDisplayString() == r->formatted_str());
        [[fallthrough]];
      case MessageCheckingResult::kCheckingTypeCommand:
      case MessageCheckingResult::kCheckingTypeBold:
        Check(link.empty() && uid.empty() && channel.empty());
        break;
      default: Check(false);
    }
  }
  display += text.substr(end);
  Check(formatter->ExtractDisplayString(text) == display);
  if (size <= 64) CompareWithRegex(text, results);

  // The first NUL splits the input into a uid and a display name.
  const size_t split = text.find('\0');
  const std::string uid = split == std::string::npos ? text : text.substr(0, split);
  const std::string name = split == std::string::npos ? "" : text.substr(split + 1);
  const std::string token = MessageFormatter::UserAtString(uid, name);
  const auto mention = formatter->ReadFormattedMessage(token);
  Check(mention.size() == 1);
  Check(mention[0]->checking_type() == MessageCheckingResult::kCheckingTypeUser);
  Check(mention[0]->position() == 0 && mention[0]->length() == static_cast<int64_t>(token.size()));
  if (uid.find_first_of("]|") == std::string::npos) Check(mention[0]->GetUid() == "@" + uid);
  return 0;
}
