#pragma once

// What the sign-in and first-password windows share: starting the signed-in session in the
// core and loading the team's data before the main window opens.

#include <memory>
#include <string>
#include <vector>

#include "gui/platform/win_types.h"

namespace ombrel {
class Director;
class Team;
class Token;
class User;
}  // namespace ombrel

namespace sql {
struct SetAsideFile;
}  // namespace sql

namespace ombrelwnd {

// Installs the client identity that the sign-in request carries.
void InstallSignInIdentity();

// After a successful sign-in, on the sign-in worker (it waits for the keyring and SQLite):
// saves the password that was sent, records the team as the last one with the user name in
// the registry of data_dir, creates the session (its cache under data_dir) as the core's
// default session, in place of any earlier one, and starts connecting its messaging link.
// Null when the session's cache cannot be set up: then no session is installed at all.
std::shared_ptr<ombrel::Director> StartSession(const ombrel::Team& team,
                                               const std::string& user_name,
                                               const std::string& password,
                                               const ombrel::User& user, const ombrel::Token& token,
                                               const std::string& data_dir);

// What the user reads once about local files found broken and kept aside (the session's cache,
// the account registry): which file went under which name, a new one made in its place; "" when
// there were none.
std::string SetAsideFilesText(const std::vector<sql::SetAsideFile>& files);

// Loads the team's members, their presence, the services and the permission mask into
// `session`, each step started by the one before. Posts kMsgDataReady to `window` when all have
// arrived, kMsgDataLoadFailed as soon as one fails. Once the data is ready it starts fetching
// every member's and service's avatar into the image cache, without waiting for them. Only the
// handle and a weak reference are kept: the window may go at any time, and once the session has
// been replaced (a sign-in tried again) or ended, its steps stop and post nothing. Any thread.
void LoadSessionData(HWND window, std::weak_ptr<ombrel::Director> session);

}  // namespace ombrelwnd
