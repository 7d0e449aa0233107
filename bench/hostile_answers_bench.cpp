// What answers and stanzas written to hurt cost the signed-in core, each against an ordinary
// load of the same kind in the same run:
// - members: one member list of 900,000 minimal entries ({"uid":"…"}, about 15 MB, under the
//   body cap), and one of 99,999 such entries, as GetTeamMembers loads them; the peak memory
//   of each over the answer's own size, against the same ratio for a team of 2,000 members as
//   the service describes them.
// - ids: 4,000 direct messages in a known IM whose tracking ids are 100 KB each; the memory
//   left behind and the time per message, against 4,000 with ids of the usual size.
// - conversations: a member with no IM with the user sends 2,000 direct messages, each naming
//   a new conversation, then 300 channel messages naming channels the service never listed;
//   the conversation tables left in the cache, the unread badge and the time per message,
//   against 2,000 messages in an IM the service lists.
// Each scenario runs in a child process of its own (this program with --child), so that its
// peak memory is its own; the parent starts the peers (the fake Web API service and Prosody)
// once. The core's log lines go to /dev/null (their cost is still counted).
#include <sqlite3.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_report.h"
#include "bench/child_memory.h"
#include "bench/proc_memory.h"

#include "core/model/message.h"
#include "core/model/team.h"
#include "core/net/auth.h"
#include "core/net/http_client.h"
#include "core/net/web_api.h"
#include "core/session/channel_manager.h"
#include "core/session/chat_manager.h"
#include "core/session/director.h"
#include "core/session/handlers.h"
#include "core/session/im_manager.h"
#include "core/session/user_manager.h"
#include "core/util/constants.h"
#include "core/util/memory_cache.h"
#include "tests/support/bare_xmpp_client.h"
#include "tests/support/calls.h"
#include "tests/support/team_peers.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr char kScenarioVariable[] = "OMBREL_HOSTILE_SCENARIO";
constexpr char kTeamId[] = "7e4d0000000000000000b001";
constexpr char kAnn[] = "7e4d0000000000000000b0a1";
constexpr char kBob[] = "7e4d0000000000000000b0a2";
constexpr char kMallory[] = "7e4d0000000000000000b0a3";
constexpr char kBobIm[] = "7e4d0000000000000000b0d1";
constexpr char kChannel[] = "7e4d0000000000000000b0c1";
constexpr char kXmppPassword[] = "xmpp-pw";

constexpr int kMinimalMembers = 900000;
constexpr int kManyMinimalMembers = 99999;
constexpr int kRealMembers = 2000;
constexpr int kIdMessages = 4000;
constexpr size_t kLongIdBytes = 100 * 1024;
constexpr int kNewConversations = 2000;
constexpr int kUnlistedChannels = 300;
constexpr auto kLongWait = std::chrono::seconds(1800);

long PeakKb() {
  std::FILE* file = std::fopen("/proc/self/status", "r");
  if (file == nullptr) return 0;
  char line[256];
  long value = 0;
  while (std::fgets(line, sizeof line, file) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld", &value) == 1) break;
  }
  std::fclose(file);
  return value;
}

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// The team: Ann signs in; Bob has an IM with her; Mallory has none. All three are in one
// channel, and the real-size load adds members up to kRealMembers.
json Team(int members) {
  json team = {{"sign_in", {{"subdomain", "hostile"}, {"name", "ann"}, {"password", "pw-ann"}}},
               {"teams", {{{"id", kTeamId}, {"name", "Hostile"}, {"domain", "hostile"}}}},
               {"users", json::array()},
               {"ims", {{{"_id", kBobIm}, {"uids", {kAnn, kBob}}, {"team_id", kTeamId}}}},
               {"channels",
                {{{"_id", kChannel},
                  {"name", "all"},
                  {"visibility", 1},
                  {"team_id", kTeamId},
                  {"created_at", 1700000000},
                  {"created_by", {{"uid", kAnn}}},
                  {"members", {{{"uid", kAnn}}, {{"uid", kBob}}, {{"uid", kMallory}}}}}}}};
  const std::pair<const char*, const char*> named[] = {
      {kAnn, "ann"}, {kBob, "bob"}, {kMallory, "mallory"}};
  for (const auto& [uid, name] : named) {
    team["users"].push_back({{"team_id", kTeamId},
                             {"uid", uid},
                             {"name", name},
                             {"display_name", name},
                             {"email", std::string(name) + "@hostile.example"},
                             {"password", "pw-" + std::string(name)},
                             {"xmpp_password", kXmppPassword}});
  }
  char uid[32];
  for (int i = 3; i < members; ++i) {
    std::snprintf(uid, sizeof uid, "7e4d00000000000000e%05d", i);
    team["users"].push_back({{"team_id", kTeamId},
                             {"uid", uid},
                             {"name", "member" + std::to_string(i)},
                             {"display_name", "成员" + std::to_string(i)},
                             {"email", "member" + std::to_string(i) + "@hostile.example"},
                             {"avatar", "member" + std::to_string(i) + ".png"},
                             {"title", "工程师"},
                             {"department", "研发部"},
                             {"password", "pw"}});
  }
  return team;
}

// The member list the hostile service answers: every entry as small as an entry can be.
std::string MinimalMembersAnswer(int members) {
  std::string body = R"({"code":200,"data":{"new":[)";
  body.reserve(static_cast<size_t>(members) * 17 + 64);
  for (int i = 0; i < members; ++i) {
    if (i > 0) body += ',';
    body += R"({"uid":")" + std::to_string(i) + R"("})";
  }
  body += R"(],"updated":[],"deleted":[]}})";
  return body;
}

std::string Stanza(const std::string& type, const std::string& to, const std::string& body,
                   const char* channel_type, const std::string& session_id,
                   const std::string& tracking_id) {
  return "<message type='" + type + "' to='" + to + "' client_message_id='" + tracking_id +
         "' client_id='bench-member'><body>" + body + "</body><zr_ft>1</zr_ft><zr_tt>" +
         channel_type + "</zr_tt><zr_type>1</zr_type><zr_client>14</zr_client><zr_mk>0</zr_mk>" +
         "<zr_sid>" + session_id + "</zr_sid></message>";
}

std::string ToAnn() { return std::string(kAnn) + "@" + ombrel::kXmppDomain; }
std::string ToChannel(const std::string& id) { return id + "@channel." + ombrel::kXmppDomain; }

int ConversationTables(const std::filesystem::path& folder) {
  const std::string path = (folder / kTeamId / kAnn / "Ombrel.db").string();
  sqlite3* db = nullptr;
  int count = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT count(*) FROM sqlite_master WHERE type='table' AND "
                           "name LIKE 'message\\_%' ESCAPE '\\'",
                           -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      count = sqlite3_column_int(statement, 0);
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return count;
}

benchreport::Report* g_report = nullptr;

void Figure(const std::string& name, double value) {
  g_report->Line("figure %s=%.3f", name.c_str(), value);
}

// ---- In a sender: the members write from a process of their own, so that what their
// clients keep is not counted.

// Sends the stanzas as uid, then the marker stanza (whose tracking id is marker_id), and
// waits until the server has echoed the marker back: everything before it has been routed.
int Send(const char* uid, const std::vector<std::string>& stanzas, const std::string& marker,
         const std::string& marker_id) {
  const ombrel::TransportOptions options = ombrel::TransportConfig::Get();
  ombreltest::BareXmppClient::Options client;
  client.uid = uid;
  client.password = kXmppPassword;
  client.resource = "bench";
  client.port = options.xmpp_connect_port;
  client.ca_file = options.ca_file;
  ombreltest::BareXmppClient member(client);
  if (!member.Connect()) return 2;
  for (const std::string& stanza : stanzas) {
    member.SendRaw(stanza);
    // The client keeps what it receives (the echoes): only the marker's is of interest.
    member.ClearReceived();
  }
  member.SendRaw(marker);
  return member.WaitFor(ombreltest::StanzaWith("message", "client_message_id", marker_id),
                        std::chrono::duration_cast<std::chrono::milliseconds>(kLongWait))
             ? 0
             : 3;
}

int RunSender(const std::string& what) {
  std::vector<std::string> stanzas;
  if (what == "ids-short" || what == "ids-long") {
    for (int i = 0; i < kIdMessages; ++i) {
      std::string id = "17" + std::to_string(i);
      if (what == "ids-long") id.resize(kLongIdBytes, 'x');
      stanzas.push_back(Stanza("chat", ToAnn(), what + " " + std::to_string(i), "2", kBobIm, id));
    }
    return Send(kBob, stanzas, Stanza("chat", ToAnn(), what + " marker", "2", kBobIm, "m-" + what),
                "m-" + what);
  }
  if (what == "flood") {
    for (int i = 0; i < kNewConversations; ++i) {
      stanzas.push_back(Stanza("chat", ToAnn(), "new " + std::to_string(i), "2",
                               "made-up-im-" + std::to_string(i), "2" + std::to_string(i)));
    }
    for (int i = 0; i < kUnlistedChannels; ++i) {
      stanzas.push_back(Stanza("groupchat", ToChannel("unlisted-" + std::to_string(i)),
                               "channel " + std::to_string(i), "1", "", "3" + std::to_string(i)));
    }
    return Send(kMallory, stanzas,
                Stanza("groupchat", ToChannel(kChannel), "flood marker", "1", "", "m2"), "m2");
  }
  if (what == "bob-first") {
    return Send(kBob, stanzas, Stanza("chat", ToAnn(), "bob-first marker", "2", kBobIm, "m3"),
                "m3");
  }
  if (what == "known") {
    for (int i = 0; i < kNewConversations; ++i) {
      stanzas.push_back(Stanza("chat", ToAnn(), "known " + std::to_string(i), "2", kBobIm,
                               "6" + std::to_string(i)));
    }
    return Send(kBob, stanzas, Stanza("chat", ToAnn(), "known marker", "2", kBobIm, "m4"), "m4");
  }
  return 2;
}

// ---- In the child

template <class T>
T Wait(std::future<T>& future) {
  if (future.wait_for(kLongWait) != std::future_status::ready) {
    std::fprintf(stderr, "bench: a step did not end\n");
    std::exit(2);
  }
  return future.get();
}

// Signs in as Ann and installs her session with its cache under folder; connects XMPP when
// asked. Exits the child when a step fails.
void StartSession(const std::filesystem::path& folder, bool connect) {
  ombrel::Auth::SharedAuth()->Init("3", "bench-device", "bench");
  struct Login {
    bool ok;
    std::unique_ptr<ombrel::Token> token;
    std::unique_ptr<ombrel::User> user;
  };
  auto promise = std::make_shared<std::promise<Login>>();
  auto future = promise->get_future();
  ombrel::Auth::SharedAuth()->PostLoginRequest(
      "ann", "pw-ann", kTeamId, "hostile",
      [promise](bool ok, int64_t, std::unique_ptr<ombrel::Token> token,
                std::unique_ptr<ombrel::User> user) {
        promise->set_value({ok, std::move(token), std::move(user)});
      });
  Login login = Wait(future);
  if (!login.ok || !login.token || !login.user) {
    std::fprintf(stderr, "bench: sign-in failed\n");
    std::exit(2);
  }
  auto* director = new ombrel::Director;
  if (!director->Init(*login.user, ombrel::Team(kTeamId, "hostile", "Hostile"), 0, *login.token,
                      folder.string(), "", "bench-device", "3", "bench")) {
    std::fprintf(stderr, "bench: no session\n");
    std::exit(2);
  }
  ombrel::Director::ResetDefaultDirector(director);
  if (!connect) return;
  auto connected = std::make_shared<std::promise<bool>>();
  auto up = connected->get_future();
  director->Connect(30, [connected](bool ok) { connected->set_value(ok); });
  if (!Wait(up)) {
    std::fprintf(stderr, "bench: XMPP did not connect\n");
    std::exit(2);
  }
}

// Calls a manager's list load and waits for it.
void Load(const std::function<void(std::function<void()>)>& call) {
  auto promise = std::make_shared<std::promise<bool>>();
  auto future = promise->get_future();
  call([promise] { promise->set_value(true); });
  Wait(future);
}

void LoadChannels() {
  Load([](std::function<void()> done) {
    ombrel::ChannelManager::DefaultManager()->GetChannels(
        false, [done](bool, const std::string&, auto) { done(); });
  });
}

void LoadIms() {
  Load([](std::function<void()> done) {
    ombrel::IMManager::DefaultManager()->GetIMs([done](bool, const std::string&, auto) { done(); });
  });
}

// Every message the handlers see, by content.
class Seen : public ombrel::MessageHandler, public ombreltest::Records<Seen> {
 public:
  void HandleMessage(const ombrel::Message& m) override {
    Record([&] { contents_.push_back(m.content()); });
  }
  bool Has(const std::string& content) {
    return WaitUntil(
        [&](Seen& s) {
          for (const std::string& c : s.contents_) {
            if (c == content) return true;
          }
          return false;
        },
        std::chrono::duration_cast<std::chrono::seconds>(kLongWait));
  }

 private:
  std::vector<std::string> contents_;
};

// Runs this program as a sender of `what`, with the child's transport; false when it failed.
std::string g_sender_command;

bool RunSenderProcess(const std::string& what) {
  return std::system((g_sender_command + " " + what + " >/dev/null 2>&1").c_str()) == 0;
}

void MembersChild() {
  const long before = PeakKb();
  const Clock::time_point start = Clock::now();
  size_t called_back = 0;
  Load([&](std::function<void()> done) {
    ombrel::UserManager::DefaultManager()->GetTeamMembers(
        [&, done](bool, const std::string&, ombrel::UserManager::UserList users) {
          called_back = users.size();
          done();
        });
  });
  Figure("seconds", Seconds(start));
  Figure("peak_rise_kb", static_cast<double>(PeakKb() - before));
  Figure("called_back", static_cast<double>(called_back));
}

// The processor time this process (every thread of the core) has used, in seconds: the
// senders and the server run elsewhere.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// One sender's burst in Bob's IM; the time until its marker was handled, the core's processor
// time meanwhile, and the memory then.
void TimeBurst(Seen& seen, const std::string& what, int messages) {
  const long rss_before = benchmem::Read().rss_kb;
  const double cpu_before = CpuSeconds();
  const Clock::time_point start = Clock::now();
  if (!RunSenderProcess(what) || !seen.Has(what + " marker")) std::exit(3);
  Figure(what + "_ms_per_message", Seconds(start) * 1000 / messages);
  Figure(what + "_cpu_ms_per_message", (CpuSeconds() - cpu_before) * 1000 / messages);
  Figure(what + "_rss_rise_kb", static_cast<double>(benchmem::Read().rss_kb - rss_before));
}

void IdsChild() {
  LoadChannels();
  LoadIms();
  Seen seen;
  ombrel::ChatManager::DefaultManager()->AddMessageHandler(&seen);
  TimeBurst(seen, "ids-short", kIdMessages);
  TimeBurst(seen, "ids-long", kIdMessages);
  ombrel::ChatManager::DefaultManager()->RemoveMessageHandler(&seen);
}

void ConversationsChild(const std::filesystem::path& folder) {
  // The channels are known; Bob's IM is listed by the service but not cached yet.
  LoadChannels();
  Seen seen;
  ombrel::ChatManager::DefaultManager()->AddMessageHandler(&seen);
  const int tables_before = ConversationTables(folder);
  const long rss_before = benchmem::Read().rss_kb;
  const double cpu_before = CpuSeconds();
  const Clock::time_point start = Clock::now();
  if (!RunSenderProcess("flood") || !seen.Has("flood marker")) std::exit(3);
  // Bob's first message in his IM waits for the same confirmation as Mallory's, after them.
  if (!RunSenderProcess("bob-first") || !seen.Has("bob-first marker")) std::exit(3);
  const int flood = kNewConversations + kUnlistedChannels;
  Figure("flood_ms_per_message", Seconds(start) * 1000 / flood);
  Figure("flood_cpu_ms_per_message", (CpuSeconds() - cpu_before) * 1000 / flood);
  Figure("flood_tables", ConversationTables(folder) - tables_before);
  Figure("flood_badge", ombrel::MemoryCache::SharedCache()->TotalNumUnread().unread);
  Figure("flood_rss_rise_kb", static_cast<double>(benchmem::Read().rss_kb - rss_before));
  TimeBurst(seen, "known", kNewConversations);
  ombrel::ChatManager::DefaultManager()->RemoveMessageHandler(&seen);
}

int RunChild(int argc, char** argv) {
  benchchild::Args args;
  if (!benchchild::Parse(argc, argv, &args)) return 2;
  const char* scenario_text = std::getenv(kScenarioVariable);
  const std::string scenario = scenario_text ? scenario_text : "";
  const ombrel::TransportOptions options = ombrel::TransportConfig::Get();
  g_sender_command = std::string(argv[0]) + " --sender '" + options.ca_file + "' " +
                     std::to_string(options.xmpp_connect_port);
  benchreport::Report report;
  g_report = &report;
  const bool members = scenario == "members" || scenario == "members-real";
  StartSession(args.folder, !members);
  if (members) {
    MembersChild();
  } else if (scenario == "ids") {
    IdsChild();
  } else if (scenario == "conversations") {
    ConversationsChild(args.folder);
  }
  ombrel::Director::ResetDefaultDirector(nullptr);
  ombrel::HttpClient::WaitUntilIdle(std::chrono::seconds(30));
  g_report = nullptr;
  return 0;
}

// ---- In the parent

using Figures = std::vector<std::pair<std::string, double>>;

Figures RunScenario(const char* self, const ombreltest::TeamPeers& peers, const char* scenario) {
  ombreltest::TempDir folder;
  setenv(kScenarioVariable, scenario, 1);
  const ombrel::TransportOptions options = ombrel::TransportConfig::Get();
  std::string command =
      std::string(self) + " --child '" + options.ca_file + "' '" + options.xmpp_connect_host +
      "' " + std::to_string(options.xmpp_connect_port) + " '" + peers.subdomain() + "' '" +
      peers.user_name() + "' '" + peers.password() + "' '" + folder.path().string() + "'";
  for (const std::string& entry : options.connect_to) command += " '" + entry + "'";
  Figures figures;
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return figures;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    char name[128];
    double value = 0;
    if (std::sscanf(line, "figure %127[^=]=%lf", name, &value) == 2) {
      figures.emplace_back(name, value);
    }
  }
  pclose(pipe);
  return figures;
}

double Get(const Figures& figures, const std::string& name) {
  for (const auto& [key, value] : figures) {
    if (key == name) return value;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--child") == 0) return RunChild(argc, argv);
  if (argc == 5 && std::strcmp(argv[1], "--sender") == 0) {
    ombrel::TransportOptions options;
    options.ca_file = argv[2];
    options.xmpp_connect_host = "127.0.0.1";
    options.xmpp_connect_port = std::atoi(argv[3]);
    ombrel::TransportConfig::Set(options);
    return RunSender(argv[4]);
  }
  // Scenarios named on the command line run alone; without names, all of them.
  auto wanted = [&](const char* name) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; ++i) {
      if (std::strcmp(argv[i], name) == 0) return true;
    }
    return false;
  };
  benchreport::Report report;
  ombreltest::TeamPeers peers(Team(kRealMembers), 3600);
  // Mallory's unlisted channels exist for the XMPP server alone.
  for (int i = 0; i < kUnlistedChannels; ++i) {
    peers.xmpp().SetChannelMembers("unlisted-" + std::to_string(i), {kAnn, kMallory});
  }

  // Members: the real team's answer as the service gives it, then the minimal entries.
  if (wanted("members")) {
    const double real_bytes = static_cast<double>(
        peers.web()
            .ViewAs(kAnn, kTeamId, "/api/team/members?timestamp=0&has_details=1")
            .dump()
            .size());
    const auto real = RunScenario(argv[0], peers, "members-real");
    const std::string minimal = MinimalMembersAnswer(kMinimalMembers);
    peers.web().Script({{"method", "GET"}, {"path", "/api/team/members"}, {"body", minimal}});
    const auto hostile = RunScenario(argv[0], peers, "members");
    const std::string many = MinimalMembersAnswer(kManyMinimalMembers);
    peers.web().Script({{"method", "GET"}, {"path", "/api/team/members"}, {"body", many}});
    const auto accepted = RunScenario(argv[0], peers, "members");
    peers.web().ClearScripts();
    const double minimal_bytes = static_cast<double>(minimal.size());
    const double many_bytes = static_cast<double>(many.size());
    auto line = [&](int entries, const char* kind, double bytes, const Figures& figures) {
      report.Line(
          "members: %d %s entries (%.1f MB): peak +%.0f MB, %.1f s, %.0f called back; "
          "peak / answer size %.1f",
          entries, kind, bytes / 1e6, Get(figures, "peak_rise_kb") / 1024, Get(figures, "seconds"),
          Get(figures, "called_back"), Get(figures, "peak_rise_kb") * 1024 / bytes);
    };
    line(kRealMembers, "real", real_bytes, real);
    line(kMinimalMembers, "minimal", minimal_bytes, hostile);
    line(kManyMinimalMembers, "minimal", many_bytes, accepted);
  }

  if (wanted("ids")) {
    const auto ids = RunScenario(argv[0], peers, "ids");
    // Wall time includes the server's routing of every stanza; the core's processor time is
    // its own work.
    report.Line(
        "ids: %d messages with short tracking ids: %.2f ms a message, core %.3f ms of "
        "processor a message, memory +%.0f MB",
        kIdMessages, Get(ids, "ids-short_ms_per_message"), Get(ids, "ids-short_cpu_ms_per_message"),
        Get(ids, "ids-short_rss_rise_kb") / 1024);
    report.Line(
        "ids: %d messages with %zu KB tracking ids: %.2f ms a message (%.1f x), core "
        "%.3f ms of processor a message (%.1f x), memory +%.0f MB",
        kIdMessages, kLongIdBytes / 1024, Get(ids, "ids-long_ms_per_message"),
        Get(ids, "ids-long_ms_per_message") / Get(ids, "ids-short_ms_per_message"),
        Get(ids, "ids-long_cpu_ms_per_message"),
        Get(ids, "ids-long_cpu_ms_per_message") / Get(ids, "ids-short_cpu_ms_per_message"),
        Get(ids, "ids-long_rss_rise_kb") / 1024);
  }

  if (wanted("conversations")) {
    peers.web().ClearLog();
    const auto conversations = RunScenario(argv[0], peers, "conversations");
    // Besides the one channel list the session loads itself.
    size_t lists = 0;
    for (const json& entry : peers.web().Log()) {
      const std::string target = entry.value("target", "");
      if (target.rfind("/api/sessions", 0) == 0 || target.rfind("/api/channels", 0) == 0) ++lists;
    }
    report.Line(
        "conversations: %d direct messages naming new conversations and %d channel "
        "messages naming unlisted channels: %.0f tables, unread badge %.0f, %zu list requests "
        "of the core, %.2f ms a message (%.1f x a message in a listed IM), core %.3f ms of "
        "processor a message (%.1f x), memory +%.0f MB",
        kNewConversations, kUnlistedChannels, Get(conversations, "flood_tables"),
        Get(conversations, "flood_badge"), lists - 1, Get(conversations, "flood_ms_per_message"),
        Get(conversations, "flood_ms_per_message") / Get(conversations, "known_ms_per_message"),
        Get(conversations, "flood_cpu_ms_per_message"),
        Get(conversations, "flood_cpu_ms_per_message") /
            Get(conversations, "known_cpu_ms_per_message"),
        Get(conversations, "flood_rss_rise_kb") / 1024);
  }
  return 0;
}
