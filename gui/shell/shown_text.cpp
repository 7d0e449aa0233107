#include "gui/shell/shown_text.h"

#include "gui/platform/markup.h"

namespace ombrelwnd {

bool KeepsHiddenControls(ShownField field) {
  return field == ShownField::kLine || field == ShownField::kText;
}

size_t ShownCap(ShownField field) {
  switch (field) {
    case ShownField::kExtension: return kMaxShownExtensionBytes;
    case ShownField::kName: return kMaxShownNameBytes;
    case ShownField::kTitle: return kMaxShownTitleBytes;
    case ShownField::kLine: return kMaxShownLineBytes;
    case ShownField::kText: return kMaxShownTextBytes;
  }
  return kMaxShownNameBytes;
}

std::string ShownText(std::string_view text, ShownField field) {
  if (KeepsHiddenControls(field)) {
    return DuiLib::BreakLongRuns(DuiLib::CapText(text, ShownCap(field)));
  }
  // Cut only after the hidden controls are out, so they take no room of the cap.
  return DuiLib::BreakLongRuns(DuiLib::CapText(DuiLib::StripHiddenControls(text), ShownCap(field)));
}

}  // namespace ombrelwnd
