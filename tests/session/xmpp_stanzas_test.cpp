/*
 * Checks the XMPP stanza types against literal wire text. Ping is built from its fields and must
 * serialize to an exact iq get string. Pong and PresenceStanza are filled from XML by InitWithXml,
 * which must either accept the input with the expected fields or answer false. The table-driven
 * tests compare fields only on cases marked ok, because the tables give no expected field values
 * after a rejected parse.
 */
#include "core/session/xmpp_stanzas.h"

#include <gtest/gtest.h>

namespace {

using ombrel::Ping;
using ombrel::Pong;
using ombrel::PresenceStanza;
using ombrel::User;

// The exact wire text: attributes in this order, the library printer's default layout.
TEST(Ping, WritesAGetIqWithThePingChildAndOmitsAnEmptyRecipient) {
  // An empty recipient argument produces no to attribute at all, rather than to="", and the id
  // passes through unchanged.
  EXPECT_EQ(Ping("u1@ombrel.chat/dev1", "", "ping_to_server_42").ToXml(),
            "<iq from=\"u1@ombrel.chat/dev1\" id=\"ping_to_server_42\" type=\"get\">\n"
            "    <ping xmlns=\"urn:xmpp:ping\"/>\n"
            "</iq>\n");
}

TEST(Ping, AGivenRecipientComesBetweenSenderAndIdAndMarkupIsEscaped) {
  // Each of the five markup characters in the sender maps to its XML entity, so the from value
  // cannot close the attribute or open a tag.
  EXPECT_EQ(Ping("a'<b>\"&", "ombrel.chat", "x").ToXml(),
            "<iq from=\"a&apos;&lt;b&gt;&quot;&amp;\" to=\"ombrel.chat\" id=\"x\" type=\"get\">\n"
            "    <ping xmlns=\"urn:xmpp:ping\"/>\n"
            "</iq>\n");
}

TEST(Pong, ReadsResultsAndErrorsAndRejectsEverythingElse) {
  struct Case {
    const char* xml;
    bool ok;
    Pong::Type type;
    const char* id;
  };
  // Only an iq element of type result or error is accepted, and a missing id reads as empty. Get,
  // set, a missing type, another element name, unterminated XML and empty input all fail.
  const Case cases[] = {
      {"<iq type='result' id='ping_to_server_7' from='ombrel.chat'/>", true, Pong::kTypeResult,
       "ping_to_server_7"},
      {"<iq type='error' id='p2'><error type='cancel'/></iq>", true, Pong::kTypeError, "p2"},
      {"<iq type='result'/>", true, Pong::kTypeResult, ""},
      {"<iq type='get' id='p3'><ping xmlns='urn:xmpp:ping'/></iq>", false, Pong::kTypeUnknown, ""},
      {"<iq type='set' id='p4'/>", false, Pong::kTypeUnknown, ""},
      {"<iq id='p5'/>", false, Pong::kTypeUnknown, ""},
      {"<message type='result' id='p6'/>", false, Pong::kTypeUnknown, ""},
      {"<iq type='result' id='p7'", false, Pong::kTypeUnknown, ""},
      {"", false, Pong::kTypeUnknown, ""},
  };
  for (const Case& c : cases) {
    Pong pong;
    EXPECT_EQ(pong.InitWithXml(c.xml), c.ok) << c.xml;
    // Type and id are checked only for accepted stanzas.
    if (!c.ok) continue;
    EXPECT_EQ(pong.type(), c.type) << c.xml;
    EXPECT_EQ(pong.id(), c.id) << c.xml;
  }
}

TEST(PresenceStanza, ReadsTheStatusInItsOrderOfPrecedence) {
  struct Case {
    const char* xml;
    bool ok;
    User::Status status;
  };
  // The cases show the precedence: type unavailable gives offline even with priority 5, and
  // priority 5 gives online whatever show says. Otherwise show busy or away decides. An unknown
  // show value, priority 0 alone, priority 50, no children, a non-presence root and unclosed XML
  // are all rejected.
  const Case cases[] = {
      {"<presence from='u2@d/r' to='u1@d' type='unavailable'><priority>5</priority></presence>",
       true, User::kStatusOffline},
      // Priority 5 is online whatever "show" says.
      {"<presence from='u2@d/r'><priority>5</priority><show>away</show></presence>", true,
       User::kStatusOnline},
      {"<presence from='u2@d/r'><show>busy</show></presence>", true, User::kStatusBusy},
      {"<presence from='u2@d/r'><priority>0</priority><show>away</show></presence>", true,
       User::kStatusAway},
      {"<presence from='u2@d/r'><show>dnd</show></presence>", false, User::kStatusOffline},
      {"<presence from='u2@d/r'><priority>0</priority></presence>", false, User::kStatusOffline},
      {"<presence from='u2@d/r'/>", false, User::kStatusOffline},
      {"<presence from='u2@d/r'><priority>50</priority></presence>", false, User::kStatusOffline},
      {"<message from='u2@d/r'><priority>5</priority></message>", false, User::kStatusOffline},
      {"<presence from='u2@d/r'><priority>5</priority>", false, User::kStatusOffline},
  };
  for (const Case& c : cases) {
    PresenceStanza presence;
    EXPECT_EQ(presence.InitWithXml(c.xml), c.ok) << c.xml;
    if (c.ok) {
      EXPECT_EQ(presence.status, c.status) << c.xml;
    }
  }
}

TEST(PresenceStanza, KeepsTheLocalPartsOfSenderAndRecipient) {
  PresenceStanza presence;
  ASSERT_TRUE(presence.InitWithXml(
      "<presence from='u2@ombrel.chat/dev9' to='u1@ombrel.chat/dev1'><priority>5</priority>"
      "</presence>"));
  EXPECT_EQ(presence.uid, "u2");
  EXPECT_EQ(presence.to, "u1");

  // Missing addresses read as empty; an address that starts with "@" skips the empty piece.
  PresenceStanza bare;
  ASSERT_TRUE(bare.InitWithXml("<presence from='@x'><show>busy</show></presence>"));
  EXPECT_EQ(bare.uid, "x");
  EXPECT_EQ(bare.to, "");
}

}  // namespace
