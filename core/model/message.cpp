#include "core/model/message.h"

#include <locale.h>
#include <tinyxml2.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "core/model/action.h"
#include "core/model/attachment.h"
#include "core/model/entity.h"
#include "core/model/json_util.h"
#include "core/model/message_formatter.h"
#include "core/session/director.h"
#include "core/util/constants.h"
#include "core/util/log.h"
#include "core/util/unique_id.h"

namespace ombrel {
namespace {

const char kMailPreview[] = "新邮件通知";
const char kVoicePreview[] = "语音消息";

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Who is signed in on this machine; empty when no session is installed.
struct SignedIn {
  std::string uid;
  std::string device_id;
};

SignedIn CurrentSession() {
  SignedIn session;
  Director::DefaultSessionUser(&session.uid, &session.device_id);
  return session;
}

// Checked quietly before the text goes to a model parser that would log its own failure.
bool ParsesAsJson(const std::string& text) {
  nlohmann::json ignored;
  return !JsonNestedTooDeep(text) && ParseJson(text, &ignored);
}

// Leading decimal digits (after blanks and a sign), 0 when there are none, clamped to int.
int LeadingInt(const char* text) {
  return ClampToInt(std::strtoll(text, nullptr, 10));  // strtoll saturates on overflow
}

// A decimal number, fraction dropped, clamped to int64; 0 when there is none. Read in the
// C locale whatever the program's locale says the decimal point is.
int64_t TruncatedNumber(const char* text) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  char* end = nullptr;
  double d = c_locale ? strtod_l(text, &end, c_locale) : std::strtod(text, &end);
  return end == text ? 0 : TruncateToInt64(d);
}

// XML 1.0 cannot carry control characters other than tab, line feed and carriage return,
// U+FFFE, U+FFFF or malformed UTF-8; one of them in a stanza makes the server close the
// whole stream. They are dropped; tinyxml2 escapes the markup characters itself.
std::string XmlSafeText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      if (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t length;
    uint32_t code_point;
    uint32_t smallest;
    if ((c & 0xE0) == 0xC0) {
      length = 2, code_point = c & 0x1F, smallest = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3, code_point = c & 0x0F, smallest = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4, code_point = c & 0x07, smallest = 0x10000;
    } else {
      ++i;  // a stray continuation byte or a byte that never starts a character
      continue;
    }
    bool valid = i + length <= n;
    for (size_t k = 1; valid && k < length; ++k) {
      valid = (s[i + k] & 0xC0) == 0x80;
      code_point = (code_point << 6) | (s[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are malformed too.
    if (!valid || code_point < smallest || code_point > 0x10FFFF ||
        (code_point >= 0xD800 && code_point <= 0xDFFF)) {
      ++i;
      continue;
    }
    if (code_point != 0xFFFE && code_point != 0xFFFF) out.append(text, i, length);
    i += length;
  }
  return out;
}

std::string Attribute(const tinyxml2::XMLElement* element, const char* name) {
  const char* value = element->Attribute(name);
  return value ? value : "";
}

std::string FirstPiece(const std::string& text, const std::string& delimiter) {
  std::vector<std::string> pieces = split_string(text, delimiter);
  return pieces.empty() ? std::string() : pieces[0];
}

// The text of a child element, or null when the child is missing or has no text.
const char* ChildText(const tinyxml2::XMLElement* parent, const char* name) {
  const tinyxml2::XMLElement* child = parent->FirstChildElement(name);
  if (!child) return nullptr;
  const char* text = child->GetText();
  return text && *text ? text : nullptr;
}

void AddChild(tinyxml2::XMLElement* parent, const char* name, const std::string& text) {
  parent->InsertNewChildElement(name)->SetText(text.c_str());
}

std::unique_ptr<Message> NewTextMessage(const std::string& content) {
  const SignedIn me = CurrentSession();
  auto message = std::make_unique<Message>();
  message->set_content(content);
  message->set_client_id(me.device_id);
  // The acknowledgement is matched by this id, so two sends in one second must differ.
  message->set_client_tracking_id(std::to_string(UniqueTimestamp()));
  message->set_sender_type(Message::kSenderTypeUser);
  message->set_client_type(kClientTypeDesktop);
  message->set_markdown(false);
  message->set_from_id(me.uid);
  message->set_uid(me.uid);
  message->set_timestamp(NowSeconds());
  message->set_content_type(Message::kContentTypeText);
  return message;
}

}  // namespace

std::unique_ptr<Message> Message::Clone() const { return std::make_unique<Message>(*this); }

bool Message::InitWithJsonOrDie(const std::string& json) {
  nlohmann::json j;
  std::string error;
  if (JsonNestedTooDeep(json)) {
    log_error("Message died with error: %s", "JSON nested too deeply");
    return false;
  }
  if (!ParseJson(json, &j, &error)) {
    log_error("Message died with error: %s", error.c_str());
    return false;
  }
  // Refused before anything changes, as a text that does not parse is.
  // A time that is no number (null, text) would be stored as 1970.
  const nlohmann::json& time = JsonMember(j, "created_at");
  const int64_t created_at = JsonInt64(time);
  const bool given = j.is_object() && j.contains("created_at");
  if (!IsPlausibleTime(created_at) || (given && !time.is_number())) {
    log_error("Message %s refused: its time %lld is out of range", JsonString(j, "_id").c_str(),
              static_cast<long long>(created_at));
    return false;
  }
  const nlohmann::json& from = JsonMember(j, "from");
  const nlohmann::json& to = JsonMember(j, "to");
  const nlohmann::json& body = JsonMember(j, "body");
  state_ = kStateNormal;
  message_id_ = JsonString(j, "_id");
  from_id_ = JsonString(from, "uid");
  to_id_ = JsonString(to, "id");
  sender_type_ = static_cast<SenderType>(JsonInt32(from, "type"));
  channel_type_ = static_cast<ChannelType>(JsonInt32(to, "type"));
  client_type_ = static_cast<ClientType>(JsonInt32(j, "client"));
  content_type_ = static_cast<ContentType>(JsonInt32(j, "type"));
  content_ = JsonString(body, "content");
  markdown_ = JsonInt64(body, "markdown") == 1;
  // Kept as text and parsed on demand; a missing member becomes "null".
  attachment_json_ = DumpJson(JsonMember(body, "inline_attachment"));
  entity_json_ = DumpJson(JsonMember(body, "attachment"));
  timestamp_ = created_at;
  is_star_ = JsonInt64(j, "is_star") == 1;
  is_visible_ = true;
  client_tracking_id_ = "0";
  uid_ = from_id_;
  channel_id_ = to_id_;
  if (channel_type_ == kChannelTypeIM) session_id_ = to_id_;
  GenPreview();
  return true;
}

bool Message::InitWithXmppXmlOrDie(const std::string& xml) {
  tinyxml2::XMLDocument doc;
  if (doc.Parse(xml.data(), xml.size()) != tinyxml2::XML_SUCCESS) return false;
  const tinyxml2::XMLElement* message = doc.FirstChildElement("message");
  const std::string type = message ? Attribute(message, "type") : "";
  if (type == "groupchat") {
    type_ = kTypeGroupChat;
  } else if (type == "chat") {
    type_ = kTypeChat;
  } else if (type == "headline") {
    type_ = kTypeHeadline;
  } else if (type == "error") {
    type_ = kTypeError;
    return true;
  } else {
    log_error("Unknown message type");
    type_ = kTypeUnknown;
    return false;
  }

  state_ = kStateNormal;
  message_id_ = Attribute(message, "id");
  const std::string from = Attribute(message, "from");
  from_id_ = FirstPiece(from, "@");
  to_id_ = FirstPiece(Attribute(message, "to"), "@");
  if (const char* v = message->Attribute("client_message_id")) client_tracking_id_ = v;
  if (const char* v = message->Attribute("client_id")) client_id_ = v;

  if (const char* v = ChildText(message, "body")) content_ = v;
  if (const char* v = ChildText(message, "zr_type"))
    content_type_ = static_cast<ContentType>(LeadingInt(v));
  if (const char* v = ChildText(message, "tstamp")) {
    timestamp_ = TruncatedNumber(v);
    if (!IsPlausibleTime(timestamp_)) timestamp_ = NowSeconds();
  }
  if (const char* v = ChildText(message, "zr_sid")) session_id_ = v;
  if (const char* v = ChildText(message, "zr_ft"))
    sender_type_ = static_cast<SenderType>(LeadingInt(v));
  if (const char* v = ChildText(message, "zr_tt"))
    channel_type_ = static_cast<ChannelType>(LeadingInt(v));
  if (const char* v = ChildText(message, "zr_client"))
    client_type_ = static_cast<ClientType>(LeadingInt(v));
  if (const char* v = ChildText(message, "zr_mk")) markdown_ = LeadingInt(v) == 1;
  if (const char* v = ChildText(message, "zr_entity")) entity_json_ = v;
  if (const char* v = ChildText(message, "zr_inline")) attachment_json_ = v;

  // A feed notice comes from the team, not from a member in a conversation.
  if (!(type_ == kTypeHeadline && content_type_ == kContentTypeFeed)) {
    if (channel_type_ == kChannelTypeChannel) {
      // "<channel id>@channel.<domain>/<sender uid>". Without the resource nobody is named
      // as the sender: uid stays empty rather than taking the channel's id.
      std::vector<std::string> pieces = split_string(from, "/");
      uid_ = pieces.size() > 1 ? pieces[1] : std::string();
      channel_id_ = from_id_;
    } else if (channel_type_ == kChannelTypeIM) {
      uid_ = from_id_;
      channel_id_ = session_id_;
    } else {
      log_error("Message InitWithXmppXmlOrDie unknown channel type");
    }
  }
  GenPreview();
  return true;
}

bool Message::InitWithVoiceOrDie(const std::string& entity_id, int64_t duration) {
  state_ = kStateLocal;
  content_type_ = kContentTypeVoice;
  sender_type_ = kSenderTypeUser;
  uid_ = CurrentSession().uid;
  nlohmann::json addition = nlohmann::json::object();
  addition["duration"] = duration < 0 ? 0 : duration;
  nlohmann::json entity = nlohmann::json::object();
  entity["_id"] = entity_id;
  entity["addition"] = std::move(addition);
  entity_json_ = DumpJson(entity);
  timestamp_ = NowSeconds();
  return true;
}

std::string Message::XmppTextMessage(ChannelType channel_type, const std::string& channel_id,
                                     const std::string& to_uid, const std::string& content,
                                     const std::string& client_message_id) {
  const char* message_type;
  const char* channel_type_text;
  std::string to;
  std::string session_id;
  if (channel_type == kChannelTypeChannel) {
    message_type = "groupchat";
    channel_type_text = "1";
    to = channel_id + "@channel." + kXmppDomain;
  } else if (channel_type == kChannelTypeIM) {
    message_type = "chat";
    channel_type_text = "2";
    to = to_uid + "@" + kXmppDomain;
    session_id = channel_id;
  } else {
    return "";
  }
  const SignedIn me = CurrentSession();

  tinyxml2::XMLDocument doc;
  tinyxml2::XMLElement* message = doc.NewElement("message");
  doc.InsertEndChild(message);
  message->SetAttribute("type", message_type);
  message->SetAttribute("to", XmlSafeText(to).c_str());
  // "@<domain>" is no address; the server stamps the sender of what it routes anyway.
  if (!me.uid.empty())
    message->SetAttribute("from", XmlSafeText(me.uid + "@" + kXmppDomain).c_str());
  message->SetAttribute("client_message_id", XmlSafeText(client_message_id).c_str());
  message->SetAttribute("client_id", XmlSafeText(me.device_id).c_str());
  // The server's error reply carries only this id back: it tells which send was refused.
  message->SetAttribute("id", XmlSafeText(client_message_id).c_str());
  AddChild(message, "body", XmlSafeText(content));
  AddChild(message, "zr_ft", "1");
  AddChild(message, "zr_tt", channel_type_text);
  AddChild(message, "zr_type", "1");
  AddChild(message, "zr_client", "14");
  AddChild(message, "zr_mk", "0");
  message->InsertNewChildElement("zr_ac");
  tinyxml2::XMLElement* sid = message->InsertNewChildElement("zr_sid");
  if (!session_id.empty()) sid->SetText(XmlSafeText(session_id).c_str());

  tinyxml2::XMLPrinter printer;
  doc.Print(&printer);
  std::string text = printer.CStr();
  // The stanza holds the message text: whole only when contents may be logged.
  if (LogContents()) log("Message::XMPPTextMessage is : %s", text.c_str());
  return text;
}

std::unique_ptr<Message> Message::TextMessageForChannel(const std::string& channel_id,
                                                        const std::string& content) {
  std::unique_ptr<Message> message = NewTextMessage(content);
  message->channel_type_ = kChannelTypeChannel;
  message->channel_id_ = channel_id;
  return message;
}

std::unique_ptr<Message> Message::TextMessageForIM(const std::string& im_id,
                                                   const std::string& to_uid,
                                                   const std::string& content) {
  std::unique_ptr<Message> message = NewTextMessage(content);
  message->channel_type_ = kChannelTypeIM;
  message->channel_id_ = im_id;
  message->session_id_ = im_id;
  message->to_id_ = to_uid;
  return message;
}

std::string Message::LocalMessageId(int64_t timestamp) {
  return "local_" + std::to_string(timestamp);
}

std::string Message::ChannelID() const {
  if (channel_type_ == kChannelTypeIM) return session_id_;
  if (channel_type_ == kChannelTypeChannel) return channel_id_;
  return "";
}

std::string Message::ServiceId() const { return type_ == kTypeHeadline ? uid_ : ""; }

std::unique_ptr<Attachment> Message::GetAttachment() const {
  if (!ParsesAsJson(attachment_json_)) return nullptr;
  auto attachment = std::make_unique<Attachment>();
  if (!attachment->InitWithJsonOrDie(attachment_json_)) return nullptr;
  return attachment;
}

bool Message::IsToIM(bool* is_my_sent) const {
  if (channel_type_ != kChannelTypeIM) return false;
  if (is_my_sent) *is_my_sent = IsMySentParsedMessage();
  return true;
}

bool Message::IsFeedMessage(std::unique_ptr<Action>* action) const {
  if (type_ != kTypeHeadline || content_type_ != kContentTypeFeed) return false;
  if (action) {
    auto parsed = std::make_unique<Action>();
    if (!JsonNestedTooDeep(content_)) parsed->InitWithJson(content_);
    *action = std::move(parsed);
  }
  return true;
}

bool Message::IsMentionedMe() const {
  const std::string uid = CurrentSession().uid;
  // Without a signed-in user "@" alone would match every address in the text.
  return !uid.empty() && content_.find("@" + uid) != std::string::npos;
}

bool Message::IsFromMe() const {
  const std::string uid = CurrentSession().uid;
  return !uid.empty() && uid_ == uid;
}

bool Message::IsMySentParsedMessage() const {
  const std::string device_id = CurrentSession().device_id;
  return type_ == kTypeChat && !device_id.empty() && client_id_ == device_id;
}

void Message::GenPreview() {
  if (content_type_ == kContentTypeInlineAttachment) {
    if (std::unique_ptr<Attachment> attachment = GetAttachment()) preview_ = attachment->fallback();
  } else if (content_type_ == kContentTypeMail) {
    preview_ = kMailPreview;
  } else if (sender_type_ == kSenderTypeEntity) {
    Entity entity;
    if (ParsesAsJson(entity_json_) && entity.InitWithJsonOrDie(entity_json_)) {
      preview_ = entity.public_url();
    }
  } else if (content_type_ == kContentTypeVoice) {
    preview_ = kVoicePreview;
  } else {
    preview_ = MessageFormatter::SharedFormatter()->ExtractDisplayString(content_);
  }
}

}  // namespace ombrel
