// The start of a session over the cache of a large team, against the same reads done with
// the plain sqlite3 API, in the same run:
// (a) Director::Init over the cache, then the first loads a desktop program makes after
//     sign-in: every cached user, channel and IM, the members of each channel (as users),
//     the latest page of messages and the unread count of each conversation;
// (b) sqlite3_open of the same file and the same rows read into the same models with
//     prepared statements.
// Each run starts afresh: a new Director (a new connection, so SQLite's page cache is cold;
// the file itself stays in the system's cache for both sides). Runs of (a) and (b) take turns.
//
// The cache is built once per run, in a temp folder, through the managers' own save
// operations: 3,000 members, 300 channels of 5 to 200 members, 200 IMs and 200,000 messages
// spread unevenly over the 500 conversations.
//
// Also printed: the process's resident memory before building, after building and with the
// session and its loads alive; and the number of threads around a burst of requests through
// the core against the fake Web API service, each answered after a scripted delay.
// The core's log lines go to /dev/null while it runs (their cost is still counted).
#include <fcntl.h>
#include <malloc.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_report.h"

#include "core/model/channel.h"
#include "core/model/im.h"
#include "core/model/message.h"
#include "core/model/team.h"
#include "core/model/token.h"
#include "core/model/user.h"
#include "core/net/http_client.h"
#include "core/session/channel_manager.h"
#include "core/session/chat_manager.h"
#include "core/session/director.h"
#include "core/session/im_manager.h"
#include "core/session/user_manager.h"
#include "core/session/xmpp_client.h"
#include "core/storage/sql.h"
#include "tests/support/temp_dir.h"
#include "tests/support/webapi_peer.h"

namespace {

using Clock = std::chrono::steady_clock;
using ombrel::Channel;
using ombrel::IM;
using ombrel::Message;
using ombrel::User;

constexpr int kMembers = 3000;
constexpr int kChannels = 300;
constexpr int kMinChannelMembers = 5;
constexpr int kMaxChannelMembers = 200;
constexpr int kIms = 200;
constexpr int kMessages = 200000;
// Messages per SaveMessagesToCache call while building; a conversation of 2,500 messages is saved
// in three calls of 1,000, 1,000 and 500.
constexpr int kSaveBatch = 1000;
constexpr int kPage = 20;
// Run 0 is neither recorded nor skipped in the comparison: its summaries are still checked and
// printed, but its times are dropped.
constexpr int kWarmUpRuns = 1;
constexpr int kRuns = 5;
// Requests fired back to back in the burst; each is held for kBurstDelayMs by the fake service, so
// they are all in flight together.
constexpr int kBurst = 300;
constexpr int kBurstDelayMs = 250;

const char kTeamId[] = "t1";
const char kMyUid[] = "u1";
const char kDevice[] = "bench";

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Milliseconds since the last call (or construction).
class Lap {
 public:
  // Each call closes one interval and opens the next, so consecutive calls split the elapsed time
  // into steps with no gap and no overlap.
  double Next() {
    const Clock::time_point now = Clock::now();
    const double ms = std::chrono::duration<double, std::milli>(now - last_).count();
    last_ = now;
    return ms;
  }

 private:
  // Starts at construction, so the first Next() measures from when the Lap was made.
  Clock::time_point last_ = Clock::now();
};

// ---- What the process looks like from outside

// VmRSS of /proc/self/status in kB; -1 when it cannot be read.
long ResidentKb() {
  // strtol skips the spaces after the six-character "VmRSS:" prefix and stops at " kB", so only
  // the number is kept; -1 also covers a file with no such line.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// One entry per thread of the process; on any error while listing, the count so far is returned (0
// if the folder cannot be opened).
int ThreadCount() {
  std::error_code error;
  int n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end;
       it.increment(error)) {
    ++n;
  }
  return n;
}

// Hands free heap pages back to the system. Also done before each timed run: otherwise the
// first large allocation after freeing the previous run's loads sweeps the allocator's free
// lists, and that cost lands on whichever side runs next.
void ReturnFreeHeap() { malloc_trim(0); }

// The figures, with the process's resident memory as it is and once the heap has handed its
// free pages back.
class Report : public benchreport::Report {
 public:
  // Reads the resident size before trimming, then trims and reads it again; calling this therefore
  // also frees heap pages, as a side effect on what follows.
  void Memory(const char* when) {
    const long as_is = ResidentKb();
    ReturnFreeHeap();
    Line("resident memory %s: %.1f MB (%.1f MB after malloc_trim)", when, as_is / 1024.0,
         ResidentKb() / 1024.0);
  }
};

// ---- The team

struct ChannelPlan {
  std::string id;
  // Joined channels list kMyUid first; the other members never include it.
  std::vector<std::string> members;  // uids
  bool joined = false;
};

struct ImPlan {
  std::string id;
  std::string partner;
};

struct Conversation {
  std::string id;
  bool is_im = false;
  // Index into TeamPlan::channels when is_im is false, into TeamPlan::ims when true.
  int plan = 0;  // index into channels or ims
  // How many messages this conversation gets; filled in by PlanTeam's weighting.
  int messages = 0;
};

struct TeamPlan {
  std::vector<std::unique_ptr<User>> users;
  std::vector<ChannelPlan> channels;
  std::vector<ImPlan> ims;
  std::vector<Conversation> conversations;
};

// Ids like the service's: 24 hexadecimal digits, unique within the run.
std::string NewId(std::mt19937_64* random) {
  // Shared by every caller in the process (the plan and every built message), so ids stay unique
  // even if two random prefixes repeat.
  static uint64_t counter = 0;
  char id[32];
  // 8 hex digits from the low 32 bits of the draw plus 16 from the counter make 24 digits.
  std::snprintf(id, sizeof id, "%08x%016llx", static_cast<unsigned>((*random)() & 0xffffffffu),
                static_cast<unsigned long long>(++counter));
  return id;
}

const char* const kWords[] = {
    "release", "build",  "review", "meeting", "today",  "tomorrow", "the",   "a",     "fix",
    "deploy",  "server", "client", "please",  "thanks", "check",    "issue", "merge", "branch",
    "design",  "draft",  "call",   "later",   "ok",     "done",     "on",    "it",    "we",
    "should",  "could",  "test",   "update",  "notes",  "customer", "plan",  "lunch", "coffee",
};

// The word count is drawn from the closed range [min_words, max_words]; words are joined by single
// spaces.
std::string Sentence(std::mt19937_64* random, int min_words, int max_words) {
  std::uniform_int_distribution<int> count(min_words, max_words);
  std::uniform_int_distribution<size_t> word(0, std::size(kWords) - 1);
  std::string text;
  for (int i = count(*random); i > 0; --i) {
    if (!text.empty()) text += ' ';
    text += kWords[word(*random)];
  }
  return text;
}

TeamPlan PlanTeam() {
  // Fixed seed: the same team plan on every run of the same build, so both sides and repeated runs
  // see one layout.
  std::mt19937_64 random(20251212);
  std::uniform_real_distribution<double> unit(0, 1);
  TeamPlan team;

  const char* const kDepartments[] = {"Engineering", "Sales", "Support", "Design", "Finance"};
  for (int i = 0; i < kMembers; ++i) {
    // User 0 is always the signed-in user; every other uid is random.
    const std::string uid = i == 0 ? std::string(kMyUid) : NewId(&random);
    const std::string name = "member" + std::to_string(i);
    const std::string email = name + "@acme.example";
    const std::string avatar = "https://files.example/avatars/" + uid + ".png";
    // Every 97th user starting at index 5 is a bot; about 5% get state 2, the rest state 1.
    team.users.push_back(
        std::make_unique<User>(uid, name, "Member " + std::to_string(i), email.c_str(),
                               avatar.c_str(), i % 97 == 5 ? User::kRoleBot : User::kRoleDefault,
                               static_cast<User::State>(unit(random) < 0.05 ? 2 : 1), false,
                               "+1555" + std::to_string(1000000 + i), Sentence(&random, 1, 3),
                               kDepartments[i % 5], static_cast<User::Status>(i % 4)));
  }

  // Most channels are small, a few large: member counts spread evenly on a log scale.
  std::uniform_real_distribution<double> log_size(std::log(kMinChannelMembers),
                                                  std::log(kMaxChannelMembers));
  // A permutation of member indexes, reshuffled per channel so each channel draws a fresh random
  // set.
  std::vector<int> order(kMembers);
  for (int i = 0; i < kMembers; ++i) order[i] = i;
  for (int c = 0; c < kChannels; ++c) {
    ChannelPlan channel;
    channel.id = NewId(&random);
    channel.joined = unit(random) < 0.6;
    // The log of the size is uniform between ln 5 and ln 200, so sizes run from 5 to 200; a draw
    // halfway gives exp of the mean log, about 31.6, rounded to 32.
    const int size = static_cast<int>(std::lround(std::exp(log_size(random))));
    std::shuffle(order.begin(), order.end(), random);
    if (channel.joined) channel.members.push_back(kMyUid);
    // Index 0 (the signed-in user) is skipped, so it is never listed twice and never joins a
    // channel it did not join; size is at most 200, so k never runs past the 3,000 shuffled
    // indexes.
    for (int k = 0; static_cast<int>(channel.members.size()) < size; ++k) {
      if (order[k] == 0) continue;
      channel.members.push_back(team.users[order[k]]->uid());
    }
    team.channels.push_back(std::move(channel));
  }
  // Partners are users 1 to 200, so every IM has a different partner and none is with the
  // signed-in user.
  for (int i = 0; i < kIms; ++i) team.ims.push_back({NewId(&random), team.users[1 + i]->uid()});

  // Messages: a few busy conversations, a long tail of quiet ones.
  for (int c = 0; c < kChannels; ++c)
    team.conversations.push_back({team.channels[c].id, false, c, 0});
  for (int i = 0; i < kIms; ++i) team.conversations.push_back({team.ims[i].id, true, i, 0});
  // Shuffled so the busiest ranks fall on a random mix of channels and IMs.
  std::shuffle(team.conversations.begin(), team.conversations.end(), random);
  std::vector<double> weights;
  double sum = 0;
  for (size_t rank = 0; rank < team.conversations.size(); ++rank) {
    // Weight 1/(rank+10): over 500 ranks the weights sum to about 3.98, so rank 0 gets about 5,000
    // messages and rank 499 about 100.
    weights.push_back(1.0 / (static_cast<double>(rank) + 10));
    sum += weights.back();
  }
  int given = 0;
  for (size_t rank = 0; rank < team.conversations.size(); ++rank) {
    team.conversations[rank].messages = static_cast<int>(weights[rank] / sum * kMessages);
    given += team.conversations[rank].messages;
  }
  // Truncation leaves a few messages unassigned; rank 0 takes them so the total is exactly
  // kMessages.
  team.conversations[0].messages += kMessages - given;
  return team;
}

std::vector<std::unique_ptr<Channel>> ChannelsOf(const TeamPlan& team) {
  // Its own seed, so topics, purposes and member flags do not shift the plan's random stream.
  std::mt19937_64 random(7);
  std::vector<std::unique_ptr<Channel>> list;
  int n = 0;
  for (const ChannelPlan& plan : team.channels) {
    ++n;
    // Every 5th channel is private; the last three flags, read back by the raw side as joined,
    // disabled and starred, mark every 41st as disabled and every 10th as starred.
    auto channel =
        std::make_unique<Channel>(plan.id, "channel-" + std::to_string(n), 1700000000 + n * 3600,
                                  kMyUid, n % 5 == 0 ? Channel::kTypePrivate : Channel::kTypePublic,
                                  plan.joined, n % 41 == 0, n % 10 == 0);
    channel->set_topic({Sentence(&random, 3, 12), kMyUid, 1700000000 + n});
    channel->set_purpose({Sentence(&random, 3, 12), kMyUid, 1700000000 + n});
    std::vector<ombrel::Member> members;
    for (const std::string& uid : plan.members) {
      // About one member in 20 is inactive; nicknames take the uid's first six characters.
      members.push_back({uid, random() % 20 != 0, "nick " + uid.substr(0, 6)});
    }
    channel->set_members(std::move(members));
    list.push_back(std::move(channel));
  }
  return list;
}

std::vector<std::unique_ptr<IM>> ImsOf(const TeamPlan& team) {
  std::vector<std::unique_ptr<IM>> list;
  int n = 0;
  for (const ImPlan& plan : team.ims) {
    ++n;
    list.push_back(
        std::make_unique<IM>(plan.id, kMyUid, plan.partner, kMyUid, 1700000000 + n, n % 10 == 0));
  }
  return list;
}

// The messages of one conversation, oldest first, from index `first` on; the last few of a
// third of the conversations are unread.
std::vector<std::unique_ptr<Message>> MessagesOf(const TeamPlan& team, const Conversation& c,
                                                 int first, int count, std::mt19937_64* random) {
  // Chosen by the id's hash: a third of the conversations end with 1 to 30 unread messages, e.g.
  // 98 messages give 1 + 98 % 30 = 9 unread, indexes 89 to 97.
  const int unread_tail = std::hash<std::string>()(c.id) % 3 == 0 ? 1 + c.messages % 30 : 0;
  std::vector<std::unique_ptr<Message>> list;
  for (int i = first; i < first + count; ++i) {
    auto m = std::make_unique<Message>();
    m->set_message_id(NewId(random));
    std::string from;
    if (c.is_im) {
      const ImPlan& im = team.ims[c.plan];
      // IM senders alternate at random between the two sides; the recipient is always the other
      // one.
      from = (*random)() % 2 ? std::string(kMyUid) : im.partner;
      m->set_channel_type(Message::kChannelTypeIM);
      m->set_session_id(im.id);
      m->set_to_id(from == kMyUid ? im.partner : std::string(kMyUid));
    } else {
      const ChannelPlan& channel = team.channels[c.plan];
      // Any planned member may send; every channel has at least five, so the modulo never divides
      // by zero.
      from = channel.members[(*random)() % channel.members.size()];
      m->set_channel_type(Message::kChannelTypeChannel);
      m->set_channel_id(channel.id);
      m->set_to_id(channel.id);
    }
    m->set_from_id(from);
    m->set_uid(from);
    m->set_content(Sentence(random, 2, 40));
    // The preview is the first 100 bytes of the content, or all of it when shorter.
    m->set_preview(m->content().substr(0, 100));
    m->set_content_type(Message::kContentTypeText);
    m->set_sender_type(Message::kSenderTypeUser);
    // About a year of history, one message every few minutes at most.
    m->set_timestamp(1735000000 + static_cast<int64_t>(i) * 150 + (*random)() % 100);
    // i counts across the whole conversation, not the batch, so the unread tail lands at the very
    // end even when the conversation is saved in several batches.
    m->set_read(i < c.messages - unread_tail);
    list.push_back(std::move(m));
  }
  return list;
}

ombrel::Team TheTeam() { return ombrel::Team(kTeamId, "acme", "Acme"); }

User Me() { return User(kMyUid, "member0", "Member 0", "", "", User::kStateDefault, false); }

// A new session over the cache under root, installed as the default one; null when the
// cache does not open.
ombrel::Director* OpenSession(const std::string& root, const ombrel::Token& token) {
  // Installed as the default director only when Init succeeds; on failure it is deleted here and
  // nothing is installed.
  auto* director = new ombrel::Director;
  if (!director->Init(Me(), TheTeam(), 0, token, root, "", kDevice, "3", "bench")) {
    delete director;
    return nullptr;
  }
  ombrel::Director::ResetDefaultDirector(director);
  return director;
}

ombrel::Token BenchToken() { return ombrel::Token(kMyUid, "h", "x", "s"); }

// Through the managers' own save operations; false when a save failed.
bool BuildCache(const std::string& root, const TeamPlan& team) {
  // Built through a session of its own, so the cache is written by the same code paths the core
  // reads back.
  ombrel::Director* director = OpenSession(root, BenchToken());
  if (!director) return false;
  const int64_t now = 1765540000;
  // Each save runs only while every earlier one succeeded; the first failure skips the rest.
  bool ok = director->user_manager()->SaveUsersToCache(team.users, now);
  ok = ok && director->channel_manager()->SaveChannelsToCache(ChannelsOf(team), now);
  ok = ok && director->im_manager()->SaveImsToCache(ImsOf(team), now);
  // One generator for all conversations, so message ids, senders and contents depend on the order
  // of team.conversations.
  std::mt19937_64 random(11);
  for (const Conversation& c : team.conversations) {
    for (int first = 0; ok && first < c.messages; first += kSaveBatch) {
      const int count = std::min(kSaveBatch, c.messages - first);
      ok = director->chat_manager()->SaveMessagesToCache(MessagesOf(team, c, first, count, &random),
                                                         now);
    }
  }
  // Ends the building session, so every timed run opens a fresh connection.
  ombrel::Director::ResetDefaultDirector(nullptr);
  return ok;
}

// ---- The loads

struct Loaded {
  std::vector<std::unique_ptr<User>> users;
  std::vector<std::unique_ptr<Channel>> channels;
  std::vector<std::unique_ptr<IM>> ims;
  // One list per channel in channel order, with a null entry for each member uid not found among
  // the cached users.
  std::vector<std::vector<std::unique_ptr<User>>> members;
  // One page per conversation, in ConversationIds() order; unread follows the same order.
  std::vector<std::vector<std::unique_ptr<Message>>> pages;
  std::vector<int> unread;

  // Conversation ids: channels, then IMs.
  std::vector<std::string> ConversationIds() const {
    std::vector<std::string> ids;
    for (const auto& c : channels) ids.push_back(c->channel_id());
    for (const auto& im : ims) ids.push_back(im->im_id());
    return ids;
  }
  // Compares only counts, so equal summaries mean the two sides loaded as many rows, not the same
  // contents.
  std::string Summary() const {
    size_t member_rows = 0, known = 0, page_rows = 0;
    long unread_total = 0;
    for (const auto& list : members) {
      member_rows += list.size();
      for (const auto& u : list) known += u ? 1 : 0;
    }
    for (const auto& page : pages) page_rows += page.size();
    for (int n : unread) unread_total += n;
    return std::to_string(users.size()) + " users, " + std::to_string(channels.size()) +
           " channels, " + std::to_string(ims.size()) + " IMs, " + std::to_string(member_rows) +
           " members (" + std::to_string(known) + " known), " + std::to_string(page_rows) +
           " messages in pages, " + std::to_string(unread_total) + " unread";
  }
};

// Milliseconds per step.
struct Steps {
  // kCount is both the number of steps and the size of kNames and ms; the names must follow the
  // enum's order.
  enum { kOpen, kUsers, kChannels, kIms, kMembers, kPages, kUnread, kCount };
  static constexpr const char* kNames[kCount] = {"open",    "users",        "channels",     "IMs",
                                                 "members", "latest pages", "unread counts"};
  double ms[kCount] = {};
  double Total() const {
    double total = 0;
    for (double m : ms) total += m;
    return total;
  }
};

// Upper timestamp bound for a page, so the newest kPage messages are returned.
constexpr int64_t kForever = std::numeric_limits<int64_t>::max();

Steps CoreRun(const std::string& root, Loaded* out, bool* ok) {
  // The previous session goes outside the clock, as the raw side's close does.
  ombrel::Director::ResetDefaultDirector(nullptr);
  ReturnFreeHeap();
  Steps steps;
  Lap lap;
  ombrel::Director* director = OpenSession(root, BenchToken());
  if (!director) {
    *ok = false;
    return steps;
  }
  // Includes everything Init does to open the cache, the schema read among it.
  steps.ms[Steps::kOpen] = lap.Next();
  out->users = director->user_manager()->FetchUsersFromCache();
  steps.ms[Steps::kUsers] = lap.Next();
  const ombrel::ChannelManager* channels = director->channel_manager();
  out->channels = channels->FetchChannelsFromCache();
  steps.ms[Steps::kChannels] = lap.Next();
  out->ims = director->im_manager()->FetchImsFromCache();
  steps.ms[Steps::kIms] = lap.Next();
  // One fetch per channel: 300 calls, each returning the members as users.
  for (const auto& channel : out->channels) {
    out->members.push_back(channels->FetchMembersOfChannelFromCache(channel->channel_id()));
  }
  steps.ms[Steps::kMembers] = lap.Next();
  const ombrel::ChatManager* chat = director->chat_manager();
  const std::vector<std::string> ids = out->ConversationIds();
  // One fetch of the newest kPage messages per conversation: 500 calls.
  for (const std::string& id : ids) {
    out->pages.push_back(
        chat->FetchMessagesFromCache(id, 0, kForever, kPage, nullptr, nullptr, false));
  }
  steps.ms[Steps::kPages] = lap.Next();
  for (const std::string& id : ids) out->unread.push_back(chat->NumUnreadInChannelFromCache(id));
  steps.ms[Steps::kUnread] = lap.Next();
  // The director stays installed as the default one; the next CoreRun or main's cleanup removes
  // it.
  return steps;
}

// One prepared statement.
class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) {
    // A failed prepare throws, which RawRun catches to mark the run failed; -1 reads the SQL up to
    // its terminating NUL.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string("prepare: ") + sqlite3_errmsg(db));
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // True only when a row is ready; both the end of the results and an error end the reading loops.
  bool Step() { return sqlite3_step(stmt_) == SQLITE_ROW; }
  void Reset() {
    // Reset and cleared bindings let one prepared statement serve the next channel or uid.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  void Bind(int index, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the string may be gone before Step runs.
    sqlite3_bind_text(stmt_, index, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  void Bind(int index, int64_t number) { sqlite3_bind_int64(stmt_, index, number); }
  std::string Text(int column) const {
    const unsigned char* text = sqlite3_column_text(stmt_, column);
    // A NULL column gives an empty string; the byte count keeps the whole value even with embedded
    // NUL bytes.
    return text ? std::string(reinterpret_cast<const char*>(text),
                              static_cast<size_t>(sqlite3_column_bytes(stmt_, column)))
                : std::string();
  }
  int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
  // An integer 1 reads back as the text "1", so stored flags of 1 are true and 0 or NULL are
  // false.
  bool Flag(int column) const { return Text(column) == "1"; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// The order here fixes the column indexes UserFromRow reads.
const char kUserColumns[] =
    "userID, username, displayName, email, headerURL, status, state, role, deleted, "
    "phoneNumber, department, jobTitle";

std::unique_ptr<User> UserFromRow(const Statement& s) {
  auto user = std::make_unique<User>();
  user->set_uid(s.Text(0));
  user->set_username(s.Text(1));
  user->set_display_name(s.Text(2));
  user->set_email(s.Text(3).c_str());
  user->set_header_url(s.Text(4).c_str());
  user->set_status(static_cast<User::Status>(s.Int(5)));
  user->set_state(static_cast<User::State>(s.Int(6)));
  user->set_role(static_cast<User::Role>(s.Int(7)));
  user->set_deleted(s.Flag(8));
  user->set_phone_number(s.Text(9));
  user->set_department(s.Text(10));
  user->set_job_title(s.Text(11));
  return user;
}

Steps RawRun(const std::string& db_path, Loaded* out, bool* ok) {
  ReturnFreeHeap();
  Steps steps;
  // The Lap starts before sqlite3_open, so opening the connection counts toward the open step like
  // Init does on the core side.
  sqlite3* db = nullptr;
  Lap lap;
  if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) {
    // sqlite3_open can hand back a handle even when it fails, so it is closed here too.
    sqlite3_close(db);
    *ok = false;
    return steps;
  }
  try {
    {
      // SQLite reads the schema for the first statement; Init does that while opening.
      Statement schema(db, "SELECT 1 FROM sqlite_master LIMIT 1");
      schema.Step();
    }
    steps.ms[Steps::kOpen] = lap.Next();
    {
      // Each statement lives in its own block and is finalized before the step's time is taken.
      Statement s(db, std::string("SELECT ") + kUserColumns + " FROM contacts");
      while (s.Step()) out->users.push_back(UserFromRow(s));
    }
    steps.ms[Steps::kUsers] = lap.Next();
    {
      Statement s(db,
                  "SELECT channelID, name, createdAt, creatorUID, topic, topicCreatorUID, "
                  "topicLastSetAt, purpose, purposeCreatorUID, purposeLastSetAt, channelType, "
                  "joined, disabled, starred FROM Channels");
      while (s.Step()) {
        auto channel = std::make_unique<Channel>(s.Text(0), s.Text(1), s.Int(2), s.Text(3),
                                                 static_cast<Channel::Type>(s.Int(10)), s.Flag(11),
                                                 s.Flag(12), s.Flag(13));
        channel->set_topic({s.Text(4), s.Text(5), s.Int(6)});
        channel->set_purpose({s.Text(7), s.Text(8), s.Int(9)});
        out->channels.push_back(std::move(channel));
      }
    }
    steps.ms[Steps::kChannels] = lap.Next();
    {
      Statement s(db, "SELECT IMID, fromUid, toUid, createdAt, creatorUid, starred FROM sessions");
      while (s.Step()) {
        // createdAt (column 3) and creatorUid (column 4) are passed swapped, matching the IM
        // constructor's order as ImsOf uses it.
        out->ims.push_back(
            std::make_unique<IM>(s.Text(0), s.Text(1), s.Text(2), s.Text(4), s.Int(3), s.Flag(5)));
      }
    }
    steps.ms[Steps::kIms] = lap.Next();
    {
      // Both statements are prepared once and reused for every channel: one query for the member
      // rows, then one lookup per member.
      Statement user(db, std::string("SELECT ") + kUserColumns + " FROM contacts WHERE userID=?");
      Statement s(db,
                  "SELECT uid, nickname, isActive FROM ChannelMembers WHERE channelID=? ORDER BY "
                  "_ID");
      for (const auto& channel : out->channels) {
        std::vector<ombrel::Member> rows;
        s.Bind(1, channel->channel_id());
        while (s.Step()) rows.push_back({s.Text(0), s.Flag(2), s.Text(1)});
        s.Reset();
        std::vector<std::unique_ptr<User>> users;
        for (const ombrel::Member& member : rows) {
          user.Bind(1, member.uid);
          // A uid with no cached user gives a null entry, so the member count and the known count
          // in Summary can differ.
          users.push_back(user.Step() ? UserFromRow(user) : nullptr);
          user.Reset();
        }
        out->members.push_back(std::move(users));
      }
    }
    steps.ms[Steps::kMembers] = lap.Next();
    const std::vector<std::string> ids = out->ConversationIds();
    for (const std::string& id : ids) {
      // One statement per conversation, prepared inside the timed loop, since a table name cannot
      // be bound; each conversation has its own table named message_ plus its id.
      Statement s(db,
                  "SELECT messageId, fromId, toId, sessionId, content, attachment, channelType, "
                  "timestamp, type, senderType, visible, markdown, read, uid, entityJson, "
                  "isStarred, preview, state FROM " +
                      sql::QuoteIdentifier("message_" + id) +
                      " WHERE timestamp<=?1 AND timestamp>=?2 ORDER BY timestamp DESC LIMIT ?3");
      s.Bind(1, kForever);
      s.Bind(2, int64_t{0});
      s.Bind(3, int64_t{kPage});
      std::vector<std::unique_ptr<Message>> page;
      while (s.Step()) {
        auto m = std::make_unique<Message>();
        m->set_message_id(s.Text(0));
        m->set_from_id(s.Text(1));
        m->set_to_id(s.Text(2));
        m->set_session_id(s.Text(3));
        m->set_content(s.Text(4));
        m->set_attachment_json(s.Text(5));
        m->set_channel_type(static_cast<Message::ChannelType>(s.Int(6)));
        m->set_timestamp(s.Int(7));
        m->set_content_type(static_cast<Message::ContentType>(s.Int(8)));
        m->set_sender_type(static_cast<Message::SenderType>(s.Int(9)));
        m->set_visible(s.Int(10) != 0);
        m->set_markdown(s.Int(11) != 0);
        m->set_read(s.Int(12) != 0);
        m->set_uid(s.Text(13));
        m->set_entity_json(s.Text(14));
        m->set_star(s.Int(15) != 0);
        m->set_preview(s.Text(16));
        m->set_state(static_cast<Message::State>(s.Int(17)));
        page.push_back(std::move(m));
      }
      // The query returns newest first; this turns the page oldest first, and being stable it
      // keeps rows with equal timestamps in their query order.
      std::stable_sort(page.begin(), page.end(), [](const auto& a, const auto& b) {
        return a->timestamp() < b->timestamp();
      });
      out->pages.push_back(std::move(page));
    }
    steps.ms[Steps::kPages] = lap.Next();
    for (const std::string& id : ids) {
      Statement s(
          db, "SELECT COUNT(*) FROM " + sql::QuoteIdentifier("message_" + id) + " WHERE read=0");
      // A COUNT always returns one row; 0 is the fallback if stepping fails.
      out->unread.push_back(s.Step() ? static_cast<int>(s.Int(0)) : 0);
    }
    steps.ms[Steps::kUnread] = lap.Next();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "raw sqlite: %s\n", e.what());
    *ok = false;
  }
  sqlite3_close(db);
  return steps;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  // With an even count the two middle values are averaged; kRuns of 5 takes the third of five.
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Best(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

// 0 when the denominator is not positive, so an empty or zero side prints 0 rather than dividing
// by it.
double Ratio(double a, double b) { return b > 0 ? a / b : 0.0; }

// ---- The burst

struct BurstFigures {
  // Thread counts: before the first request, the highest sample, when the client reports idle, and
  // after settling.
  int before = 0, peak = 0, at_idle = 0, settled = 0;
  int answered = 0, failed = 0;
  // False when the client was still busy after the extra wait.
  bool idle = false;
};

BurstFigures Burst(ombreltest::WebApiPeer* peer, ombrel::Director* director) {
  BurstFigures f;
  peer->Reset();
  peer->SetState({{"teams", {{{"id", kTeamId}, {"name", "Acme"}, {"domain", "acme"}}}}});
  // Gives the director the fake service's real tokens, so the requests are accepted and reach the
  // scripted answer.
  const ombreltest::WebApiPeer::Session s = peer->OpenSession(kMyUid, kTeamId);
  director->set_token(ombrel::Token(kMyUid, s.token, s.im_token, s.secret));
  // Slow answers keep the requests in flight together.
  peer->Script({{"method", "GET"},
                {"path", "/api/messages/unread"},
                {"delay_ms", kBurstDelayMs},
                {"times", 0},
                {"body", R"({"code":200,"data":[]})"}});

  // Shared ownership keeps the counters alive for any callback that runs after Burst returns;
  // atomic increments let callbacks count from any thread.
  auto answered = std::make_shared<std::atomic<int>>(0);
  auto failed = std::make_shared<std::atomic<int>>(0);
  f.before = ThreadCount();
  f.peak = f.before;
  const ombrel::ChatManager* chat = director->chat_manager();
  for (int i = 0; i < kBurst; ++i) {
    chat->GetNumUnreadFromServer([answered, failed](bool ok, const std::string&) {
      // Every callback counts as answered; failures are also counted in failed.
      if (!ok) failed->fetch_add(1);
      answered->fetch_add(1);
    });
    // Sampled after each request, so threads started per request show up in the peak.
    f.peak = std::max(f.peak, ThreadCount());
  }
  // Sampled while requests are in flight; bounded.
  const Clock::time_point start = Clock::now();
  // Polls for idle in 2 ms slices, sampling threads between polls, for at most 120 s.
  while (!ombrel::HttpClient::WaitUntilIdle(std::chrono::milliseconds(2)) &&
         Clock::now() - start < std::chrono::seconds(120)) {
    f.peak = std::max(f.peak, ThreadCount());
  }
  // A second, longer wait decides whether idle is reported.
  f.idle = ombrel::HttpClient::WaitUntilIdle(std::chrono::seconds(60));
  f.at_idle = ThreadCount();
  // A worker counts as finished just before its thread ends: give the last ones a moment.
  const Clock::time_point settle = Clock::now();
  f.settled = f.at_idle;
  // Samples every 1 ms for up to 2 s until the count falls back to where it started.
  while (f.settled > f.before && Clock::now() - settle < std::chrono::seconds(2)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    f.settled = ThreadCount();
  }
  f.answered = answered->load();
  f.failed = failed->load();
  return f;
}

}  // namespace

int main() {
  Report report;
  // Taken before anything is built, so later figures can be read against it.
  report.Memory("before building");

  ombreltest::TempDir dir;
  const std::string root = dir.path().string();
  const TeamPlan team = PlanTeam();
  size_t member_rows = 0;
  // Counted from the plan only for the report line.
  for (const ChannelPlan& c : team.channels) member_rows += c.members.size();
  {
    const Clock::time_point start = Clock::now();
    if (!BuildCache(root, team)) {
      report.Line("building the cache failed");
      return 1;
    }
    report.Line(
        "built the cache through the managers in %.0f ms: %d users, %d channels with %zu "
        "member rows, %d IMs, %d messages in %zu conversations",
        MsSince(start), kMembers, kChannels, member_rows, kIms, kMessages,
        team.conversations.size());
  }
  // The same file the core opens under the session root, team id and uid.
  const std::string db_path = root + "/" + kTeamId + "/" + kMyUid + "/Ombrel.db";
  std::error_code error;
  report.Line("cache file: %.1f MB", std::filesystem::file_size(db_path, error) / 1048576.0);
  report.Memory("after building (building session ended)");

  std::vector<double> core_totals, raw_totals;
  std::vector<std::vector<double>> core_steps(Steps::kCount), raw_steps(Steps::kCount);
  // Holding the last run's loads, with its session still installed, is what the memory figure
  // after the loads measures.
  Loaded kept;  // the last run's loads of the core, kept with its session
  bool ok = true;
  // Each iteration runs the raw side, then the core side; the loop stops after the first failed
  // run.
  for (int run = 0; ok && run < kWarmUpRuns + kRuns; ++run) {
    const bool record = run >= kWarmUpRuns;
    Steps raw;
    std::string raw_summary;
    {
      // Scoped so the raw side's models are freed before the core run starts; only its summary is
      // kept.
      Loaded raw_loaded;
      raw = RawRun(db_path, &raw_loaded, &ok);
      raw_summary = raw_loaded.Summary();
    }
    Loaded core_loaded;
    const Steps core = CoreRun(root, &core_loaded, &ok);
    // The comparison only means something when both sides loaded as many rows, so any difference
    // fails the whole run.
    if (core_loaded.Summary() != raw_summary) {
      report.Line("the two sides loaded different rows:\n  core: %s\n  raw:  %s",
                  core_loaded.Summary().c_str(), raw_summary.c_str());
      ok = false;
    }
    if (run == 0) report.Line("loaded per run: %s", core_loaded.Summary().c_str());
    if (record) {
      core_totals.push_back(core.Total());
      raw_totals.push_back(raw.Total());
      for (int s = 0; s < Steps::kCount; ++s) {
        core_steps[s].push_back(core.ms[s]);
        raw_steps[s].push_back(raw.ms[s]);
      }
    }
    // Replacing kept frees the previous run's core loads; after the loop it holds the last run's.
    kept = std::move(core_loaded);
  }
  if (!ok) {
    report.Line("a run failed");
    return 1;
  }

  report.Line("per step, median of %d runs (core / raw sqlite, ms):", kRuns);
  for (int s = 0; s < Steps::kCount; ++s) {
    // The per-step ratio is of the two medians, not a median of per-run ratios.
    const double core = Median(core_steps[s]), raw = Median(raw_steps[s]);
    report.Line("  %-14s %8.1f / %7.1f  ratio %5.1f", Steps::kNames[s], core, raw,
                Ratio(core, raw));
  }
  // Median of the per-run totals, which need not equal the sum of the step medians.
  report.Line("init+first loads: %.0f ms; raw sqlite: %.0f ms; ratio %.1f (medians of %d runs)",
              Median(core_totals), Median(raw_totals),
              Ratio(Median(core_totals), Median(raw_totals)), kRuns);
  report.Line("init+first loads: %.0f ms; raw sqlite: %.0f ms; ratio %.1f (best of %d runs)",
              Best(core_totals), Best(raw_totals), Ratio(Best(core_totals), Best(raw_totals)),
              kRuns);
  report.Memory("after the loads, session and loads alive");

  // A fake service that fails to start is reported and skipped; cleanup still runs and the exit
  // status stays 0.
  try {
    ombreltest::WebApiPeer peer;
    // Runs through the last core run's session, still the default director.
    const BurstFigures f = Burst(&peer, ombrel::Director::DefaultDirector());
    report.Line("burst of %d requests (each answered after %d ms): %d answered, %d failed%s",
                kBurst, kBurstDelayMs, f.answered, f.failed,
                f.idle ? "" : "; NOT idle after the wait");
    report.Line("threads: %d before the burst, %d at the peak, %d once idle, %d settled", f.before,
                f.peak, f.at_idle, f.settled);
    report.Memory("after the burst");
  } catch (const std::exception& e) {
    report.Line("the fake Web API service did not start: %s", e.what());
  }

  // The loads are freed before the session they were loaded through is torn down.
  kept = Loaded();
  ombrel::Director::ResetDefaultDirector(nullptr);
  ombrel::XmppClient::ResetShared(nullptr);
  return 0;
}
