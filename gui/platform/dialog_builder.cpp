/*
 * Turns skin XML into a control tree and passes the window settings and fonts to a paint manager.
 * Create resolves the path through the manager, reads the whole file and hands the text to
 * CreateFromText. That function parses it with tinyxml2, requires a Window root, applies its
 * attributes, reads each Font child and takes exactly one other child as the root control. Build
 * then recurses from that element: CreateControl makes the control, each XML attribute goes to
 * SetAttribute, and child elements are built and added when the control is a container. Any
 * failure returns null with the reason in error_.
 */
#include "gui/platform/dialog_builder.h"

#include <tinyxml2.h>

#include <fstream>
#include <sstream>

#include "gui/platform/attributes.h"
#include "gui/platform/button.h"
#include "gui/platform/container.h"
#include "gui/platform/edit.h"
#include "gui/platform/label.h"
#include "gui/platform/list.h"
#include "gui/platform/list_container_element.h"
#include "gui/platform/paint_manager.h"
#include "gui/platform/rich_edit.h"
#include "gui/platform/text.h"

namespace DuiLib {
namespace {

// A missing attribute reads as the empty string, so absent and empty values are handled alike by
// the callers.
std::string Attribute(const tinyxml2::XMLElement* element, const char* name) {
  const char* value = element->Attribute(name);
  return value != nullptr ? value : "";
}

// Each setting is applied only when its attribute parses; an absent or malformed one leaves the
// manager's current value untouched.
void ReadWindow(const tinyxml2::XMLElement* window, CPaintManagerUI* manager) {
  if (auto size = ParseSize(Attribute(window, "size"))) manager->SetInitSize(*size);
  if (auto caption = ParseInt(Attribute(window, "caption"))) manager->SetCaptionHeight(*caption);
  if (auto box = ParseRect(Attribute(window, "sizebox"))) manager->SetSizeBox(*box);
  if (auto min = ParseSize(Attribute(window, "mininfo"))) manager->SetMinInfo(*min);
  if (auto colour = ParseColor(Attribute(window, "textcolor")))
    manager->SetDefaultFontColor(*colour);
  if (auto colour = ParseColor(Attribute(window, "disabledtextcolor"))) {
    manager->SetDefaultDisabledColor(*colour);
  }
  if (auto colour = ParseColor(Attribute(window, "linkcolor"))) {
    manager->SetDefaultLinkFontColor(*colour);
  }
  if (auto colour = ParseColor(Attribute(window, "linkhovercolor"))) {
    manager->SetDefaultLinkHoverFontColor(*colour);
  }
}

void ReadFont(const tinyxml2::XMLElement* element, CPaintManagerUI* manager) {
  FontSpec font;
  const std::string family = Attribute(element, "family");
  if (!family.empty()) font.family = family;
  // A size of zero or less keeps FontSpec's own default size.
  if (auto size = ParseInt(Attribute(element, "size")); size && *size > 0) font.size = *size;
  font.bold = ParseBool(Attribute(element, "bold")).value_or(false);
  font.underline = ParseBool(Attribute(element, "underline")).value_or(false);
  font.italic = ParseBool(Attribute(element, "italic")).value_or(false);
  // Without a parseable id the font only becomes the default and is not registered. With an id it
  // is registered, and it also becomes the default when default="true". For example, id="0"
  // default="true" does both, while id="2" only calls AddFont.
  const int id = ParseInt(Attribute(element, "id")).value_or(-1);
  if (id == -1 || ParseBool(Attribute(element, "default")).value_or(false)) {
    manager->SetDefaultFont(font.family, font.size, font.bold, font.underline, font.italic);
  }
  if (id != -1) manager->AddFont(id, font);
}

// Builds the control of `element` with its children; null (with `error` set) when an element
// is not a control.
CControlUI* Build(const tinyxml2::XMLElement* element, CPaintManagerUI* manager,
                  std::string* error) {
  CControlUI* control = CDialogBuilder::CreateControl(element->Name());
  if (control == nullptr) {
    *error = std::string("unknown control <") + element->Name() + "> on line " +
             std::to_string(element->GetLineNum());
    return nullptr;
  }
  // The control joins the manager before its attributes are applied, so image attributes set below
  // find it already in a window (see ImageSet); its parent is left null here.
  control->SetManager(manager, nullptr);
  // Attributes are applied in document order.
  for (const tinyxml2::XMLAttribute* a = element->FirstAttribute(); a != nullptr; a = a->Next()) {
    control->SetAttribute(a->Name(), a->Value());
  }
  auto* container = dynamic_cast<CContainerUI*>(control);
  for (const tinyxml2::XMLElement* child = element->FirstChildElement(); child != nullptr;
       child = child->NextSiblingElement()) {
    // This is checked per child, so a leaf element without children passes, but a leaf with any
    // child element fails the whole build.
    if (container == nullptr) {
      *error = std::string("<") + element->Name() + "> cannot hold controls (line " +
               std::to_string(child->GetLineNum()) + ")";
      // Deleting the control also releases any items already added, since a container owns them; a
      // failed child has already deleted itself in its own Build.
      delete control;
      return nullptr;
    }
    CControlUI* item = Build(child, manager, error);
    if (item == nullptr) {
      delete control;
      return nullptr;
    }
    container->Add(item);
  }
  return control;
}

}  // namespace

// Names must match exactly, case included, so "label" gives null.
CControlUI* CDialogBuilder::CreateControl(const std::string& element) {
  if (element == "Control") return new CControlUI;
  if (element == "Container") return new CContainerUI;
  if (element == "VerticalLayout") return new CVerticalLayoutUI;
  if (element == "HorizontalLayout") return new CHorizontalLayoutUI;
  if (element == "Label") return new CLabelUI;
  if (element == "Text") return new CTextUI;
  if (element == "Button") return new CButtonUI;
  if (element == "ListContainerElement") return new CListContainerElementUI;
  if (element == "List") return new CListUI;
  if (element == "Edit") return new CEditUI;
  if (element == "RichEdit") return new CRichEditUI;
  return nullptr;
}

CControlUI* CDialogBuilder::Create(const std::string& file, CPaintManagerUI* manager) {
  error_.clear();
  // Without a manager the path is used as given, but CreateFromText then fails with "no paint
  // manager".
  const std::string path = manager != nullptr ? manager->ResolvePath(file) : file;
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  // The file is read in binary so the bytes reach tinyxml2 unchanged; a file that opens but cannot
  // be streamed counts as unreadable.
  if (!in || !(text << in.rdbuf())) {
    error_ = "cannot read skin " + path;
    return nullptr;
  }
  CControlUI* root = CreateFromText(text.str(), manager);
  // The path is put in front of the reason CreateFromText left.
  if (root == nullptr) error_ = path + ": " + error_;
  return root;
}

CControlUI* CDialogBuilder::CreateFromText(std::string_view xml, CPaintManagerUI* manager) {
  error_.clear();
  if (manager == nullptr) {
    error_ = "no paint manager";
    return nullptr;
  }
  tinyxml2::XMLDocument document;
  // The explicit size matters because a string_view need not end in a NUL.
  if (document.Parse(xml.data(), xml.size()) != tinyxml2::XML_SUCCESS) {
    error_ = std::string("skin is not XML: ") + document.ErrorStr();
    return nullptr;
  }
  const tinyxml2::XMLElement* window = document.RootElement();
  if (window == nullptr || std::string(window->Name()) != "Window") {
    error_ = "a skin starts with <Window>";
    return nullptr;
  }
  // Window settings are applied before the children are checked, so a skin rejected further on has
  // still changed the manager; fonts read before a second root are kept too.
  ReadWindow(window, manager);
  const tinyxml2::XMLElement* root_element = nullptr;
  // Fonts may come before or after the root control. Every other element counts toward the single
  // root: Font, VerticalLayout, Font is accepted, while two layouts fail at the line of the
  // second.
  for (const tinyxml2::XMLElement* child = window->FirstChildElement(); child != nullptr;
       child = child->NextSiblingElement()) {
    if (std::string(child->Name()) == "Font") {
      ReadFont(child, manager);
    } else if (root_element == nullptr) {
      root_element = child;
    } else {
      error_ = "a skin has one root control (line " + std::to_string(child->GetLineNum()) + ")";
      return nullptr;
    }
  }
  if (root_element == nullptr) {
    error_ = "a skin has one root control";
    return nullptr;
  }
  // Build writes its reason straight into error_.
  return Build(root_element, manager, &error_);
}

}  // namespace DuiLib
