#include <string>
#include <utility>
#include <vector>

#include "core/net/web_api.h"
#include "core/net/web_api_frame.h"
#include "core/util/constants.h"

namespace ombrel {
namespace {

const std::string kFeedbackBoundary = "----WebKitFormBoundaryQH5P0ytGqOFkQEh6";

std::vector<char> FeedbackBody(const Feedback& feedback, const std::vector<unsigned char>& image) {
  std::vector<char> body;
  body.reserve(image.size() + 1024);
  webapi::AppendFormField(&body, kFeedbackBoundary, "title", feedback.title());
  webapi::AppendFormField(&body, kFeedbackBoundary, "desc", feedback.description());
  webapi::AppendFormField(&body, kFeedbackBoundary, "path", feedback.path());
  webapi::AppendFormFile(&body, kFeedbackBoundary, "file", "file_name", "image/png", image);
  webapi::AppendFormEnd(&body, kFeedbackBoundary);
  return body;
}

// The field of the report that holds the form boundary, or "" when none does.
std::string FieldHoldingBoundary(const Feedback& feedback,
                                 const std::vector<unsigned char>& image) {
  if (webapi::HoldsFormBoundary(feedback.title(), kFeedbackBoundary)) return "title";
  if (webapi::HoldsFormBoundary(feedback.description(), kFeedbackBoundary)) return "description";
  if (webapi::HoldsFormBoundary(feedback.path(), kFeedbackBoundary)) return "path";
  if (webapi::HoldsFormBoundary(image, kFeedbackBoundary)) return "image";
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
