/*
 * Turns the error text of a core callback into words for the user. It checks the table first
 * (exact or prefix), then the upload and form-boundary patterns, then the code and status
 * prefixes, whose rest is appended. Any other text counts as a failure to reach the service. It
 * also holds the error-line and row-button helpers.
 */
#include "gui/dialogs/request_errors.h"

#include "gui/platform/container.h"
#include "gui/platform/control.h"

namespace ombrelwnd {
namespace {

struct ErrorWords {
  const char* error;
  bool prefix_only;  // the error text only starts with it (the rest names a file)
  const char* words;
};
// The error names of the service, then the core's own refusals.
constexpr ErrorWords kErrorWords[] = {
    {"PERMISSION_DENIED", false, "你没有权限进行这项操作"},
    {"INVALID_INPUT", false, "服务拒绝了这次请求，内容不符合要求"},
    {"SIGNATURE_ERROR", false, "登录已失效，请重新登录"},
    {"NOT_FOUND", false, "服务找不到要操作的对象"},
    {"no signed-in session", false, "尚未登录"},
    {"cannot read ", true, "无法读取这个文件"},
};
constexpr char kUnknownErrorPrefix[] = "UNKNOWN ERROR ";
constexpr char kHttpStatusPrefix[] = "HTTP status ";

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool Contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

// The first match wins, so the order of the table and of the checks below decides overlaps.
std::string RequestErrorWords(const std::string& error) {
  for (const ErrorWords& known : kErrorWords) {
    if (known.prefix_only ? StartsWith(error, known.error) : error == known.error) {
      return known.words;
    }
  }
  if (StartsWith(error, "cannot upload ") && Contains(error, "larger than")) {
    return "文件太大，无法上传";
  }
  if (Contains(error, "form boundary")) return "文件名或内容中有无法发送的字符";
  if (StartsWith(error, kUnknownErrorPrefix)) {
    // sizeof counts the terminating null, hence the -1: "UNKNOWN ERROR 1234" keeps "1234".
    return "服务拒绝了请求（代码 " + error.substr(sizeof(kUnknownErrorPrefix) - 1) + "）";
  }
  if (StartsWith(error, kHttpStatusPrefix)) {
    // "HTTP status 503" keeps "503".
    return "服务暂时无法处理（HTTP " + error.substr(sizeof(kHttpStatusPrefix) - 1) + "）";
  }
  // Anything else is the transport's own failure: the service was not reached.
  return "无法连接到服务器，请检查网络后重试";
}

void ShowErrorLine(DuiLib::CControlUI* label, const std::string& text) {
  if (label == nullptr) return;
  label->SetText(text);
  // An empty text hides the line.
  label->SetVisible(!text.empty());
}

void EnableRowActions(DuiLib::CContainerUI* list, bool enabled) {
  if (list == nullptr) return;
  // Items that are not containers, or that have no row or an empty row, are skipped.
  for (int i = 0; i < list->GetCount(); ++i) {
    auto* item = dynamic_cast<DuiLib::CContainerUI*>(list->GetItemAt(i));
    auto* row = item != nullptr && item->GetCount() > 0
                    ? dynamic_cast<DuiLib::CContainerUI*>(item->GetItemAt(0))
                    : nullptr;
    if (row != nullptr && row->GetCount() > 0)
      row->GetItemAt(row->GetCount() - 1)->SetEnabled(enabled);
  }
}

}  // namespace ombrelwnd
