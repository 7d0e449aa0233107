// A page of history (20 messages) and one message stored into a conversation of 1,000,000
// messages, against the same stores into a conversation of 10,000, in the same run and cache,
// while a failed send waits in each (the failed-copy match runs at every store). Medians of
// several stores; flat is 1.0.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/model/message.h"
#include "core/session/chat_manager.h"
#include "core/session/director.h"
#include "core/session/xmpp_client.h"
#include "tests/support/raw_db.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using ombrel::Message;

constexpr int kStores = 31;

// The conversation's older messages, written straight into the file.
bool Fill(const std::string& path, const std::string& conversation, int count, int64_t from) {
  ombreltest::RawDb db(path, true);
  return db.Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
                 std::to_string(count) + ") INSERT INTO \"message_" + conversation +
                 "\" (messageId, fromId, toId, channelType, timestamp, type, senderType, visible, "
                 "markdown, read, uid, isStarred, preview, state) SELECT 'old'||i, 'u2', '" +
                 conversation + "', 2, " + std::to_string(from) +
                 "+i, 1, 1, 1, 0, 1, 'u2', 0, '', 0 FROM n") == 0 &&
         db.Exec("PRAGMA wal_checkpoint(TRUNCATE)") == 0;
}

// The median time of storing `size` new messages at once into the conversation, in ms.
double MedianStore(const ombrel::ChatManager& chat, const std::string& conversation, int size,
                   int* serial) {
  std::vector<double> ms;
  for (int store = 0; store < kStores; ++store) {
    std::vector<std::unique_ptr<Message>> page;
    for (int i = 0; i < size; ++i) {
      auto m = Message::TextMessageForChannel(conversation, "a new message");
      m->set_message_id("new" + std::to_string(++*serial));
      m->set_uid("u2");
      m->set_timestamp(ombrel::ChatManager::NowSeconds());
      page.push_back(std::move(m));
    }
    const Clock::time_point start = Clock::now();
    if (!chat.SaveMessagesToCache(page, 0)) std::fprintf(stderr, "store failed\n");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main() {
  ombreltest::TempDir dir;
  auto* director = new ombrel::Director;
  ombrel::User me("u1", "ann", "Ann", "", "", ombrel::User::kStateDefault, false);
  if (!director->Init(me, ombrel::Team("t1", "acme", "Acme"), 0, ombrel::Token("u1", "h", "x", "s"),
                      dir.path().string(), "", "bench", "3", "bench")) {
    std::fprintf(stderr, "cannot open the cache\n");
    return 1;
  }
  ombrel::Director::ResetDefaultDirector(director);
  // Without an XMPP client a send fails at once and stays queued, its window on disk.
  ombrel::XmppClient::ResetShared(nullptr);
  const ombrel::ChatManager* chat = ombrel::ChatManager::DefaultManager();
  const std::string path = (dir.path() / "t1" / "u1" / "Ombrel.db").string();
  const std::vector<std::pair<std::string, int>> conversations = {{"c-10k", 10000},
                                                                  {"c-1m", 1000000}};
  const int64_t from = ombrel::ChatManager::NowSeconds() - 2000000;
  for (const auto& [conversation, count] : conversations) {
    chat->SendMessageW(*Message::TextMessageForChannel(conversation, "not sent"), nullptr);
    if (!Fill(path, conversation, count, from)) {
      std::fprintf(stderr, "cannot fill %s\n", conversation.c_str());
      return 1;
    }
  }
  int serial = 0;
  std::printf("stores into a conversation while a failed send waits, median of %d:\n", kStores);
  for (const int size : {20, 1}) {
    double at_10k = 0;
    for (const auto& [conversation, count] : conversations) {
      const double ms = MedianStore(*chat, conversation, size, &serial);
      std::printf("  %2d at once into %7d messages: %8.3f ms\n", size, count, ms);
      if (count == conversations.front().second) {
        at_10k = ms;
      } else {
        std::printf("ratio %d at once, 1M / 10k messages: %.2f\n", size,
                    at_10k > 0 ? ms / at_10k : 0.0);
      }
    }
  }
  ombrel::Director::ResetDefaultDirector(nullptr);
  return 0;
}
