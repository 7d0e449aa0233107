/*
 * Sends user feedback to the service in one of two shapes. Without an image it is a JSON body of
 * title, description and path posted to the team's feedback endpoint. With an image it is a
 * multipart form uploaded to the file box URL. The multipart path first fills the form with
 * BuildFeedbackForm; a field holding the form boundary stops the upload, and the callback gets a
 * refusal naming that field.
 */
#include <string>
#include <utility>
#include <vector>

#include "core/net/multipart_form.h"
#include "core/net/web_api.h"
#include "core/net/web_api_frame.h"
#include "core/util/constants.h"

namespace ombrel {
namespace {

// A fixed boundary that separates the form's parts; a field value containing it is rejected by the
// form.
const std::string kFeedbackBoundary = "----WebKitFormBoundaryQH5P0ytGqOFkQEh6";

// Fills form with the report; the name of the first field that holds the form boundary, or
// "" when none does.
std::string BuildFeedbackForm(const Feedback& feedback, const std::vector<unsigned char>& image,
                              MultipartForm* form) {
  if (!form->AddField("title", feedback.title())) return "title";
  // The returned name is the one that goes into the error text, so the "desc" field is reported as
  // "description".
  if (!form->AddField("desc", feedback.description())) return "description";
  if (!form->AddField("path", feedback.path())) return "path";
  // The image goes as a PNG part under the fixed file name file_name, whatever its bytes are.
  if (!form->AddFile("file", "file_name", "image/png", image)) return "image";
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
  // The handler is made first so that one object serves both outcomes: the refusal below or the
  // upload.
  webapi::AnswerHandler answer = webapi::ReplyResult(std::move(callback));
  MultipartForm form(kFeedbackBoundary);
  const std::string field = BuildFeedbackForm(feedback, image, &form);
  if (!field.empty()) {
    // For example, a path holding the boundary gives the error "path contains the form boundary",
    // and nothing is sent.
    webapi::Refuse(field + " contains the form boundary", std::move(answer));
    return;
  }
  // Signed for the default session; without a session it is refused like a team request.
  webapi::SendTeamMultipart(kFileBoxUrl + "/feedback/upload", std::move(form), std::move(answer));
}

}  // namespace ombrel
