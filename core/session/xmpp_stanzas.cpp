/*
 * Builds the keep-alive iq ping as text and reads the server's iq replies and presences, all with
 * tinyxml2. Each reader parses the whole text as one document and looks only at the first
 * top-level element of the expected name, answering false when parsing fails or that element is
 * absent. Presence addresses are cut to their local part.
 */
#include "core/session/xmpp_stanzas.h"

#include <tinyxml2.h>

#include <cstring>
#include <vector>

#include "core/model/action.h"

namespace ombrel {
namespace {

// The text before the first "@", empty pieces skipped ("" when there is none).
std::string LocalPart(const char* jid) {
  // A missing attribute gives "" rather than failing the parse.
  if (!jid) return std::string();
  std::vector<std::string> pieces = split_string(jid, "@");
  return pieces.empty() ? std::string() : pieces[0];
}

const char* ChildText(const tinyxml2::XMLElement* parent, const char* name) {
  const tinyxml2::XMLElement* child = parent->FirstChildElement(name);
  // Null when the child is absent or has no text, which TextIs treats as no match.
  return child ? child->GetText() : nullptr;
}

bool TextIs(const char* text, const char* expected) {
  return text && std::strcmp(text, expected) == 0;
}

}  // namespace

std::string Ping::ToXml() const {
  tinyxml2::XMLDocument doc;
  tinyxml2::XMLElement* iq = doc.NewElement("iq");
  doc.InsertEndChild(iq);
  iq->SetAttribute("from", from_.c_str());
  if (!to_.empty()) iq->SetAttribute("to", to_.c_str());
  iq->SetAttribute("id", id_.c_str());
  iq->SetAttribute("type", "get");
  // tinyxml2 has no namespace support, so xmlns is written as a plain attribute.
  iq->InsertNewChildElement("ping")->SetAttribute("xmlns", "urn:xmpp:ping");
  tinyxml2::XMLPrinter printer;
  doc.Print(&printer);
  // CStr points into the printer's buffer; it is copied into the returned string before the
  // printer is destroyed.
  return printer.CStr();
}

bool Pong::InitWithXml(const std::string& xml) {
  tinyxml2::XMLDocument doc;
  if (doc.Parse(xml.data(), xml.size()) != tinyxml2::XML_SUCCESS) return false;
  const tinyxml2::XMLElement* iq = doc.FirstChildElement("iq");
  if (!iq) return false;
  const char* type = iq->Attribute("type");
  if (TextIs(type, "result")) {
    type_ = kTypeResult;
  } else if (TextIs(type, "error")) {
    type_ = kTypeError;
  } else {
    return false;
  }
  const char* id = iq->Attribute("id");
  // A reply without an id still parses, with id "".
  id_ = id ? id : "";
  return true;
}

bool PresenceStanza::InitWithXml(const std::string& xml) {
  tinyxml2::XMLDocument doc;
  if (doc.Parse(xml.data(), xml.size()) != tinyxml2::XML_SUCCESS) return false;
  const tinyxml2::XMLElement* presence = doc.FirstChildElement("presence");
  if (!presence) return false;
  uid = LocalPart(presence->Attribute("from"));
  to = LocalPart(presence->Attribute("to"));
  const char* show = ChildText(presence, "show");
  // Checked first: type "unavailable" with priority "5" is offline, not online.
  if (TextIs(presence->Attribute("type"), "unavailable")) {
    status = User::kStatusOffline;
  } else if (TextIs(ChildText(presence, "priority"), "5")) {
    status = User::kStatusOnline;
  } else if (TextIs(show, "busy")) {
    status = User::kStatusBusy;
  } else if (TextIs(show, "away")) {
    status = User::kStatusAway;
  } else {
    // uid and to were already overwritten even when this answers false.
    return false;
  }
  return true;
}

}  // namespace ombrel
