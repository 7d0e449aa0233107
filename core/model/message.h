#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace ombrel {

class Action;
class Attachment;

// The kind of client that sent a message. The service's other values pass through unchanged.
enum ClientType : int { kClientTypeDesktop = 14 };

// One chat message: read from the service's JSON or from an XMPP message stanza, or built
// here for sending. This class also writes the message stanza that the XMPP client sends.
class Message {
 public:
  // Only the named values mean something here; the service's others are kept unchanged.
  enum ChannelType : int { kChannelTypeChannel = 1, kChannelTypeIM = 2 };
  // From the stanza's "type" attribute.
  enum Type : int {
    kTypeChat = 0,
    kTypeGroupChat = 1,
    kTypeHeadline = 2,  // a system notice: feed and comment messages
    kTypeError = 3,
    kTypeUnknown = 4,
  };
  enum ContentType : int {
    kContentTypeUnset = -1,
    kContentTypeFeed = 0,  // with kTypeHeadline: the content is an action JSON
    kContentTypeText = 1,
    kContentTypeMail = 12,
    kContentTypeComment = 22,  // with kTypeHeadline
    kContentTypeInlineAttachment = 32,
    kContentTypeVoice = 33,
  };
  enum SenderType : int { kSenderTypeUser = 1, kSenderTypeEntity = 3 };
  enum State : int {
    kStateNormal = 0,   // received or confirmed by the server
    kStateLocal = 1,    // only on this machine: a voice recording, or a send that failed
    kStateSending = 2,  // sent, waiting for the server's echo
  };

  Message() = default;
  Message(const Message&) = default;
  Message& operator=(const Message&) = default;
  virtual ~Message() = default;

  std::string message_id() const { return message_id_; }
  void set_message_id(const std::string& v) { message_id_ = v; }
  std::string from_id() const { return from_id_; }
  void set_from_id(const std::string& v) { from_id_ = v; }
  std::string to_id() const { return to_id_; }
  void set_to_id(const std::string& v) { to_id_ = v; }
  std::string content() const { return content_; }
  void set_content(const std::string& v) { content_ = v; }
  ClientType client_type() const { return client_type_; }
  void set_client_type(ClientType v) { client_type_ = v; }
  SenderType sender_type() const { return sender_type_; }
  void set_sender_type(SenderType v) { sender_type_ = v; }
  ChannelType channel_type() const { return channel_type_; }
  void set_channel_type(ChannelType v) { channel_type_ = v; }
  bool markdown() const { return markdown_; }
  void set_markdown(bool v) { markdown_ = v; }
  ContentType content_type() const { return content_type_; }
  void set_content_type(ContentType v) { content_type_ = v; }
  std::string attachment_json() const { return attachment_json_; }
  void set_attachment_json(const std::string& v) { attachment_json_ = v; }
  std::string entity_json() const { return entity_json_; }
  void set_entity_json(const std::string& v) { entity_json_ = v; }
  Type type() const { return type_; }
  void set_message_type(Type v) { type_ = v; }
  std::string client_tracking_id() const { return client_tracking_id_; }
  void set_client_tracking_id(const std::string& v) { client_tracking_id_ = v; }
  int64_t timestamp() const { return timestamp_; }
  void set_timestamp(int64_t v) { timestamp_ = v; }
  bool is_visible() const { return is_visible_; }
  void set_visible(bool v) { is_visible_ = v; }
  bool is_read() const { return is_read_; }
  void set_read(bool v) { is_read_ = v; }
  bool is_star() const { return is_star_; }
  void set_star(bool v) { is_star_ = v; }
  std::string uid() const { return uid_; }
  void set_uid(const std::string& v) { uid_ = v; }
  std::string client_id() const { return client_id_; }
  void set_client_id(const std::string& v) { client_id_ = v; }
  State state() const { return state_; }
  void set_state(State v) { state_ = v; }
  std::string session_id() const { return session_id_; }
  void set_session_id(const std::string& v) { session_id_ = v; }
  // Read through ChannelID().
  void set_channel_id(const std::string& v) { channel_id_ = v; }
  std::string preview() const { return preview_; }
  void set_preview(const std::string& v) { preview_ = v; }

  std::unique_ptr<Message> Clone() const;

  // The service's message object. False, with one log line, on text that does not parse and
  // on a time that is not plausible.
  bool InitWithJsonOrDie(const std::string& json);
  // An incoming message stanza. False on XML that does not parse (silently) and on a missing
  // or unknown "type" (one log line); an "error" stanza answers true with only type() set.
  // Children that are missing or empty leave their fields as they were; a time that is not
  // plausible is replaced by the present.
  bool InitWithXmppXmlOrDie(const std::string& xml);
  // A voice message recorded here, before upload; always true. A negative duration is 0.
  bool InitWithVoiceOrDie(const std::string& entity_id, int64_t duration);

  // The stanza that sends a text message; "" unless channel_type is a channel or an IM.
  // Characters that XML cannot carry are left out of every text and attribute. The stanza's id
  // is the tracking id.
  static std::string XmppTextMessage(ChannelType channel_type, const std::string& channel_id,
                                     const std::string& to_uid, const std::string& content,
                                     const std::string& client_message_id);
  // New outgoing text messages from the signed-in user; each gets a tracking id that no
  // other message of this process has.
  static std::unique_ptr<Message> TextMessageForChannel(const std::string& channel_id,
                                                        const std::string& content);
  static std::unique_ptr<Message> TextMessageForIM(const std::string& im_id,
                                                   const std::string& to_uid,
                                                   const std::string& content);
  // "local_<timestamp>": the id under which an unsent message is kept.
  static std::string LocalMessageId(int64_t timestamp);

  // The times a message may carry, in seconds: from 1970 to the end of year 9999. Outside
  // them a time would hold its message first or last in every list for good: a message of
  // the service with one is refused, and one of the XMPP server takes the time it arrived.
  static constexpr int64_t kLatestTime = 253402300799;
  static bool IsPlausibleTime(int64_t seconds) { return seconds >= 0 && seconds <= kLatestTime; }

  // The conversation: the IM id of a direct message, the channel id of a channel message,
  // otherwise "".
  std::string ChannelID() const;
  // The sending service of a headline, otherwise "".
  std::string ServiceId() const;
  // The inline attachment, or null when attachment_json does not parse.
  std::unique_ptr<Attachment> GetAttachment() const;
  bool IsToChannel() const { return channel_type_ == kChannelTypeChannel; }
  // True for a direct message; *is_my_sent (when given) tells whether this client sent it.
  bool IsToIM(bool* is_my_sent) const;
  bool IsErrorMessage() const { return type_ == kTypeError; }
  // A feed notice; *action (when given) receives the notice parsed from the content.
  bool IsFeedMessage(std::unique_ptr<Action>* action) const;
  bool IsCommentMessage() const {
    return type_ == kTypeHeadline && content_type_ == kContentTypeComment;
  }
  // The content has "@<signed-in uid>" somewhere; false when nobody is signed in.
  bool IsMentionedMe() const;
  // Sent by the signed-in user; false when nobody is signed in.
  bool IsFromMe() const;

 private:
  // A direct message that this very client sent, back from the server.
  bool IsMySentParsedMessage() const;
  void GenPreview();

  std::string message_id_;
  std::string from_id_;
  std::string to_id_;
  std::string content_;
  ClientType client_type_ = static_cast<ClientType>(0);
  SenderType sender_type_ = static_cast<SenderType>(0);
  ChannelType channel_type_ = static_cast<ChannelType>(0);
  bool markdown_ = true;
  ContentType content_type_ = kContentTypeUnset;
  std::string attachment_json_;
  std::string entity_json_;
  Type type_ = kTypeUnknown;
  std::string client_tracking_id_ = "0";
  int64_t timestamp_ = 0;
  bool is_visible_ = true;
  bool is_read_ = true;
  bool is_star_ = false;
  std::string uid_;
  std::string client_id_;
  State state_ = kStateNormal;
  std::string session_id_;
  std::string channel_id_;
  std::string preview_;
};

}  // namespace ombrel
