#pragma once

// The demo: the program itself, in this process, against the project's own local service (the
// fake Web API service and Prosody on 127.0.0.1, seeded with the demo team of
// tests/peers/demo_team.json). The hosts keep their real names; only the addresses they connect
// to and the trusted CA (the peers' throw-away one) are set, and certificates are still checked.

#include <functional>
#include <ostream>
#include <string>

namespace ombreltest {

// Starts the local service with the demo team, writes to `out` the team, user name and password
// to type, runs `program` (ombrelwnd::RunProgram) with data and cache folders that start empty
// in a new folder under `home`, then stops the service and removes that folder. The program's
// result, or 1 when the service or the folder cannot be made.
int RunDemo(const std::string& home, const std::function<int()>& program, std::ostream& out);

}  // namespace ombreltest
