// The service's message objects on arbitrary bytes: no crash, a failed parse changes
// nothing, and every question asked of a parsed message answers. The parsed content then
// goes out in a stanza and must come back.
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
  m.set_message_id("before");
  if (!m.InitWithJsonOrDie(input)) {
    Check(m.message_id() == "before");
    return 0;
  }
  Check(m.client_tracking_id() == "0" && m.is_visible() && m.uid() == m.from_id());
  Check(!m.attachment_json().empty() && !m.entity_json().empty());
  m.ChannelID();
  m.ServiceId();
  m.GetAttachment();
  bool mine = false;
  m.IsToIM(&mine);
  std::unique_ptr<ombrel::Action> action;
  Check(m.IsFeedMessage(&action) == (action != nullptr));
  m.IsCommentMessage();
  m.IsMentionedMe();
  m.IsFromMe();
  std::unique_ptr<Message> clone = m.Clone();
  Check(clone->content() == m.content() && clone->entity_json() == m.entity_json() &&
        clone->preview() == m.preview() && clone->timestamp() == m.timestamp());

  const Message::ChannelType type = m.channel_type() == Message::kChannelTypeIM
                                        ? Message::kChannelTypeIM
                                        : Message::kChannelTypeChannel;
  const std::string xml =
      Message::XmppTextMessage(type, m.ChannelID(), m.to_id(), m.content(), m.message_id());
  Message back;
  Check(back.InitWithXmppXmlOrDie(xml));
  Check(back.channel_type() == type);
  return 0;
}
