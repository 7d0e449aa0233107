/*
 * Maps each of the four known presence statuses to its dot picture under the skin folder; any
 * other value falls through to null.
 */
#include "gui/main/presence_images.h"

namespace ombrelwnd {

const char* PresenceImage(ombrel::User::Status status) {
  switch (status) {
    case ombrel::User::kStatusOffline: return "status/status_offline.png";
    case ombrel::User::kStatusOnline: return "status/status_online.png";
    case ombrel::User::kStatusBusy: return "status/status_busy.png";
    case ombrel::User::kStatusAway: return "status/status_away.png";
  }
  return nullptr;
}

}  // namespace ombrelwnd
