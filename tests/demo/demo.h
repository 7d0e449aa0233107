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
// to type, runs `program` (ombrelwnd::RunProgram) with the data and cache folders in `home`,
// then stops the service. The program's result, or 1 when the service cannot start.
int RunDemo(const std::string& home, const std::function<int()>& program, std::ostream& out);

}  // namespace ombreltest
