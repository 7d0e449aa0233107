#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ombrel {

// One markup token found in a message text. Positions and lengths count bytes of the UTF-8 text.
class MessageCheckingResult {
 public:
  enum CheckingType : int {
    kCheckingTypeLink = 0,
    kCheckingTypeUser = 1,
    kCheckingTypeChannel = 2,
    kCheckingTypeCommand = 3,
    kCheckingTypeBold = 4,
    kCheckingTypeColor = 5,
    kCheckingTypeOther = 6,
  };

  MessageCheckingResult(CheckingType checking_type, int64_t position, int64_t length,
                        const std::string& formatted_str);
  virtual ~MessageCheckingResult() = default;

  CheckingType checking_type() const { return checking_type_; }
  int64_t position() const { return position_; }
  int64_t length() const { return length_; }
  // The token exactly as written in the message text.
  const std::string& formatted_str() const { return formatted_str_; }

  // How the token reads on screen.
  std::string ExtractDisplayString() const;
  // The URL of a link; "" for any other kind.
  std::string GetLink() const;
  // "@" and the uid of a user mention; "" for any other kind.
  std::string GetUid() const;
  // "#" and the channel id of a channel reference; "" for any other kind.
  std::string GetChannelId() const;

 private:
  // The token without its first and last character.
  std::string InnerText() const;
  // The non-empty parts of the inner text between "|".
  std::vector<std::string> Pieces() const;
  // Stands in for a missing second piece: the first piece without its marker character.
  std::string FirstPieceWithoutMarker() const;

  std::string ExtractFromUserStr() const;
  std::string ExtractFromChannelStr() const;
  std::string ExtractFromCommandStr() const;
  std::string ExtractFromLinkStr() const;
  std::string ExtractFormBlobStr() const;

  CheckingType checking_type_;
  int64_t position_;
  int64_t length_;
  std::string formatted_str_;
};

// Finds the markup tokens of message texts: links, mentions, channel references and commands
// in square brackets, bold text between asterisks, and colour samples ("#" and six hex digits).
// Keeps no state, so every method may run on any thread at the same time.
class MessageFormatter {
 public:
  // The process-wide instance, created on first use; safe to call from several threads.
  static MessageFormatter* SharedFormatter();
  // Destroys the shared instance; a later SharedFormatter creates a new one. Pointers handed out
  // before must no longer be used.
  static void PurgeSharedFormatter();

  // Every token of the text, in the order in which they appear; tokens never overlap.
  std::vector<std::unique_ptr<MessageCheckingResult>> ReadFormattedMessage(
      const std::string& text) const;
  // The text with each token replaced, at its own position, by its display form.
  std::string ExtractDisplayString(const std::string& text) const;

  // The token that mentions a user: "[@" + uid + "|" + name + "]". "]" and "|" in either part
  // become the full-width look-alikes U+FF3D and U+FF5C so the token always stays one mention;
  // an empty name falls back to the uid.
  static std::string UserAtString(const std::string& uid, const std::string& display_name);
  // The mention token of a user, named as the session's user cache knows them; a user who is
  // not cached (or no session) is named by the uid. Reads the cache on the calling thread.
  std::string FormatUserAtStringByUser(const std::string& uid) const;

 private:
  static MessageCheckingResult::CheckingType CheckingTypeFromMessage(const std::string& token);
};

}  // namespace ombrel
