#pragma once

// The presence dot of a person, one picture per state, shared by every place that shows one
// (the session list's IM rows and the presence events that update them).

#include "core/model/user.h"

namespace ombrelwnd {

// The dot's picture, relative to the skin folder ("status/status_online.png"); null for a
// status the service may send but the client does not know, which leaves the dot as it is.
const char* PresenceImage(ombrel::User::Status status);

}  // namespace ombrelwnd
