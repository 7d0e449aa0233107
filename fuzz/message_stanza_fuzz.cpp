// Incoming message stanzas on arbitrary bytes: no crash, and every question the XMPP client
// asks of a parsed message answers. Then the bytes go out as the content (and the parsed ids
// as the addresses) of the stanza this client sends: it must parse back, and a second trip
// must change nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/model/action.h"
#include "core/model/attachment.h"
#include "core/model/message.h"
#include "core/session/director.h"

namespace {

using ombrel::Message;

void Check(bool ok) {
  if (!ok) std::abort();
}

void Ask(const Message& m) {
  m.ChannelID();
  m.ServiceId();
  m.GetAttachment();
  bool mine = false;
  m.IsToIM(&mine);
  std::unique_ptr<ombrel::Action> action;
  Check(m.IsFeedMessage(&action) == (action != nullptr));
  m.IsCommentMessage();
  m.IsErrorMessage();
  m.IsMentionedMe();
  m.IsFromMe();
  std::unique_ptr<Message> clone = m.Clone();
  Check(clone->content() == m.content() && clone->ChannelID() == m.ChannelID() &&
        clone->timestamp() == m.timestamp() && clone->preview() == m.preview());
}

std::unique_ptr<Message> SendAndReceive(Message::ChannelType type, const std::string& channel,
                                        const std::string& to, const std::string& content,
                                        const std::string& tracking_id) {
  const std::string xml = Message::XmppTextMessage(type, channel, to, content, tracking_id);
  Check(!xml.empty());
  auto back = std::make_unique<Message>();
  Check(back->InitWithXmppXmlOrDie(xml));
  Check(back->channel_type() == type && back->content_type() == Message::kContentTypeText &&
        back->sender_type() == Message::kSenderTypeUser && !back->markdown());
  return back;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A signed-in user, so that mentions and the sender address are exercised.
  auto* director = new ombrel::Director();
  director->set_me(ombrel::User("u1", "ann", "Ann", "", "", ombrel::User::kStateDefault, false));
  ombrel::Director::ResetDefaultDirector(director);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  Message m;
  if (m.InitWithXmppXmlOrDie(input)) Ask(m);

  for (Message::ChannelType type : {Message::kChannelTypeChannel, Message::kChannelTypeIM}) {
    std::unique_ptr<Message> once =
        SendAndReceive(type, m.message_id(), m.from_id(), input, m.client_tracking_id());
    Ask(*once);
    // Left-out characters and XML's line ends apply on the first trip only.
    // A channel stanza is addressed to the channel, a direct one to the peer.
    const std::string channel =
        type == Message::kChannelTypeChannel ? once->to_id() : once->session_id();
    std::unique_ptr<Message> twice =
        SendAndReceive(type, channel, once->to_id(), once->content(), once->client_tracking_id());
    Check(twice->content() == once->content());
    Check(twice->client_tracking_id() == once->client_tracking_id());
    Check(twice->to_id() == once->to_id());
    if (type == Message::kChannelTypeIM) Check(twice->session_id() == once->session_id());
  }
  return 0;
}
