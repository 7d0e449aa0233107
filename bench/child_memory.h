#pragma once

// A benchmark that measures the memory of a signed-in program runs it in a child process of
// its own ("<self> --child ..."), so that nothing the parent holds (the peers, earlier runs)
// is counted, and compares it with the least GTK program that shows a window. The parent passes the
// transport to the peers, the team, the account and a folder; the child reports one line on its
// standard output, which the parent reads back.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/proc_memory.h"
#include "core/net/transport_config.h"
#include "tests/support/team_peers.h"

namespace benchchild {

// What a child is given.
struct Args {
  std::string subdomain;
  std::string user;
  std::string password;
  std::filesystem::path folder;
};

// In the child: reads its arguments (argv[1] is "--child") and installs the transport they
// name; false when they do not parse.
inline bool Parse(int argc, char** argv, Args* args) {
  // argv: --child ca_file xmpp_host xmpp_port subdomain user password folder connect_to...
  if (argc < 9) return false;
  ombrel::TransportOptions options;
  options.ca_file = argv[2];
  options.xmpp_connect_host = argv[3];
  options.xmpp_connect_port = std::atoi(argv[4]);
  for (int i = 9; i < argc; ++i) options.connect_to.push_back(argv[i]);
  ombrel::TransportConfig::Set(options);
  args->subdomain = argv[5];
  args->user = argv[6];
  args->password = argv[7];
  args->folder = argv[8];
  return true;
}

// In the child: the line the parent reads; `shown` is a count of the bench's own.
inline void Report(const benchmem::Memory& memory, int shown = 0) {
  std::printf("child rss_kb=%ld private_kb=%ld anon_kb=%ld shown=%d\n", memory.rss_kb,
              memory.private_kb, memory.anonymous_kb, shown);
  std::fflush(stdout);
}

struct Result {
  benchmem::Memory memory;
  int shown = 0;
};

// In the parent: runs `self` as a child signing in to the peers' team with its data under
// `folder`, and reads its report; zeros when none came.
inline Result Run(const char* self, const ombreltest::TeamPeers& peers,
                  const std::filesystem::path& folder) {
  const ombrel::TransportOptions options = ombrel::TransportConfig::Get();
  std::string command =
      std::string(self) + " --child '" + options.ca_file + "' '" + options.xmpp_connect_host +
      "' " + std::to_string(options.xmpp_connect_port) + " '" + peers.subdomain() + "' '" +
      peers.user_name() + "' '" + peers.password() + "' '" + folder.string() + "'";
  for (const std::string& entry : options.connect_to) command += " '" + entry + "'";
  command += " 2>/dev/null";
  Result result;
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char line[256];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::sscanf(line, "child rss_kb=%ld private_kb=%ld anon_kb=%ld shown=%d", &result.memory.rss_kb,
                &result.memory.private_kb, &result.memory.anonymous_kb, &result.shown);
  }
  pclose(pipe);
  return result;
}

// The memory of the least GTK program that shows a window (bench/minimal_gtk_window.cpp),
// run from `program`, as it reports it; zeros when it did not.
inline benchmem::Memory MinimalGtkMemory(const char* program) {
  benchmem::Memory memory;
  std::FILE* pipe = popen(program, "r");
  if (pipe == nullptr) return memory;
  char line[256];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::sscanf(line, "minimal_gtk_window rss_kb=%ld private_kb=%ld anon_kb=%ld", &memory.rss_kb,
                &memory.private_kb, &memory.anonymous_kb);
  }
  pclose(pipe);
  return memory;
}

}  // namespace benchchild
