#pragma once

// What the sign-in and first-password windows share: starting the signed-in session in the
// core and loading the team's data before the main window opens.

#include <string>

#include "gui/platform/win_types.h"

namespace ombrel {
class Team;
class Token;
class User;
}  // namespace ombrel

namespace ombrelwnd {

// Installs the client identity that the sign-in request carries.
void InstallSignInIdentity();

// After a successful sign-in: saves the password that was sent, records the team as the last
// one with the user name, creates the session (its cache under the data folder) as the core's
// default session and starts connecting its messaging link. False when the session's cache
// cannot be set up: then no session is installed at all.
bool StartSession(const ombrel::Team& team, const std::string& user_name,
                  const std::string& password, const ombrel::User& user,
                  const ombrel::Token& token);

// Loads the team's members, their presence, the services and the permission mask into the
// default session, each step started by the one before. Posts kMsgDataReady to `window` when
// all have arrived, kMsgDataLoadFailed as soon as one fails. Once the data is ready it starts
// fetching every member's and service's avatar into the image cache, without waiting for them.
// Only the handle is kept, so the window may go at any time.
void LoadSessionData(HWND window);

}  // namespace ombrelwnd
