#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/net/web_api.h"
#include "core/net/web_api_frame.h"
#include "core/util/constants.h"

namespace ombrel {
namespace {

const std::string kFeedbackBoundary = "----WebKitFormBoundaryQH5P0ytGqOFkQEh6";

void Append(std::vector<char>* out, const std::string& text) {
  out->insert(out->end(), text.begin(), text.end());
}

void AppendField(std::vector<char>* out, const std::string& name, const std::string& value) {
  Append(out, "--" + kFeedbackBoundary + "\r\n");
  Append(out, "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n");
  Append(out, value + "\r\n");
}

std::vector<char> FeedbackBody(const Feedback& feedback, const std::vector<unsigned char>& image) {
  std::vector<char> body;
  body.reserve(image.size() + 1024);
  AppendField(&body, "title", feedback.title());
  AppendField(&body, "desc", feedback.description());
  AppendField(&body, "path", feedback.path());
  Append(&body, "--" + kFeedbackBoundary + "\r\n");
  Append(&body, "Content-Disposition: form-data; name=\"file\"; filename=\"file_name\"\r\n");
  Append(&body, "Content-Type: image/png\r\n\r\n");
  body.insert(body.end(), image.begin(), image.end());
  Append(&body, "\r\n--" + kFeedbackBoundary + "--\r\n");
  return body;
}

template <class Bytes>
bool Holds(const Bytes& data, const std::string& needle) {
  return std::search(data.begin(), data.end(), needle.begin(), needle.end()) != data.end();
}

// The field of the report that holds the form boundary, or "" when none does. The boundary
// is fixed, so such a field would end its part early and could forge the fields after it.
std::string FieldHoldingBoundary(const Feedback& feedback,
                                 const std::vector<unsigned char>& image) {
  const std::string delimiter = "--" + kFeedbackBoundary;
  if (Holds(feedback.title(), delimiter)) return "title";
  if (Holds(feedback.description(), delimiter)) return "description";
  if (Holds(feedback.path(), delimiter)) return "path";
  if (Holds(image, delimiter)) return "image";
  return "";
}

}  // namespace

void WebApi::PostFeedback(const Feedback& feedback, ResultCallback callback) {
  nlohmann::json body = {
      {"desc", feedback.description()}, {"path", feedback.path()}, {"title", feedback.title()}};
  webapi::SendTeamRequest(HttpRequest::kTypePost, "/api/feedback", body,
                          webapi::ReplyResult(std::move(callback)));
}

void WebApi::PostFeedback(const Feedback& feedback, const std::vector<unsigned char>& image,
                          ResultCallback callback) {
  webapi::AnswerHandler answer = webapi::ReplyResult(std::move(callback));
  const std::string field = FieldHoldingBoundary(feedback, image);
  if (!field.empty()) {
    webapi::Refuse(field + " contains the form boundary", std::move(answer));
    return;
  }
  webapi::SendTeamMultipart(kFileBoxUrl + "/feedback/upload", kFeedbackBoundary,
                            FeedbackBody(feedback, image), std::move(answer));
}

}  // namespace ombrel
