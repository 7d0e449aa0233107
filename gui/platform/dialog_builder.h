#pragma once

// Builds a control tree from a skin file (XML, read with tinyxml2). The skin format:
//
//   <Window size="360,240" caption="32" textcolor="#333333" disabledtextcolor="#A7A6AA"
//           linkcolor="#51BCB6" linkhovercolor="#59C796">
//     <Font id="0" family="WenQuanYi Micro Hei" size="13" bold="false" underline="false"
//           italic="false" default="true"/>
//     <VerticalLayout bkcolor="#FFFFFF"> ... one root control ... </VerticalLayout>
//   </Window>
//
// Window: size is the window's size when it is created with CW_USEDEFAULT; caption is the
// height of the strip at the top by which the window is dragged; sizebox="l,t,r,b" the margins
// inside its edges by which a window with WS_THICKFRAME is resized (4 on each side when not
// given); mininfo="cx,cy" the smallest size it may take. Fonts are numbered by id;
// the one marked default (or with id -1) is the default font.
// Controls by element name: Control, Container, VerticalLayout, HorizontalLayout, Label, Text,
// Button, ListContainerElement, List, Edit, RichEdit. Their attributes:
//   all: name text tooltip userdata width height padding="l,t,r,b" bkcolor bkimage bordercolor
//        bordersize borderround="w,h" visible enabled mouse
//   Label, Text, Button: font textcolor disabledtextcolor textpadding="l,t,r,b" showhtml
//        align=left|center|right valign=top|center|bottom
//   Button: normalimage hotimage pushedimage disabledimage hotbkcolor pushedbkcolor
//        hottextcolor pushedtextcolor
//   containers: inset="l,t,r,b" childpadding vscrollbar hscrollbar
//   ListContainerElement: hotbkcolor selectedbkcolor
//   List: itemhotbkcolor itemselectedbkcolor (for its items without their own)
//   Edit, RichEdit: as Label, and password (Edit only) readonly
// Colours are #RRGGBB, #AARRGGBB or 0xAARRGGBB; booleans true or false; images are files of
// the skin folder or absolute paths. Text is UTF-8.

#include <string>
#include <string_view>

namespace DuiLib {

class CControlUI;
class CPaintManagerUI;

class CDialogBuilder {
 public:
  // Reads `file` (relative to the manager's resource path unless absolute) and returns the
  // root control, which the caller then attaches (CPaintManagerUI::AttachDialog); null when
  // the file cannot be read or is not a skin (GetError says why). Window settings and fonts
  // go to `manager`.
  CControlUI* Create(const std::string& file, CPaintManagerUI* manager);
  // The same from the text of a skin.
  CControlUI* CreateFromText(std::string_view xml, CPaintManagerUI* manager);

  const std::string& GetError() const { return error_; }

  // A new control of the element name, or null for a name that is not a control.
  static CControlUI* CreateControl(const std::string& element);

 private:
  std::string error_;
};

}  // namespace DuiLib
