/*
 * Fetches the team's services: all existing ones through the lite list endpoint, or one by id.
 * Listing drops items without a service_id and keeps the last item of a repeated id. Fetching one
 * refuses an id that is not a single path segment.
 */
#include <memory>
#include <string>
#include <utility>

#include "core/net/web_api.h"
#include "core/net/web_api_frame.h"

namespace ombrel {

void WebApi::GetServices(std::function<void(bool, const std::string&, ServiceList)> callback) {
  webapi::SendTeamRequest(HttpRequest::kTypeGet, "/api/services/existing/lite", std::nullopt,
                          webapi::ReplyModelList<Service>(std::move(callback)));
}

void WebApi::GetServiceByServiceId(
    const std::string& service_id,
    std::function<void(bool, const std::string&, std::unique_ptr<Service>)> callback) {
  webapi::SendTeamRequestForId(HttpRequest::kTypeGet, "/api/services/", service_id, "",
                               std::nullopt, webapi::ReplyModel<Service>(std::move(callback)));
}

}  // namespace ombrel
