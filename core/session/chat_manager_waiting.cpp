// Messages the XMPP client keeps waiting for the service's lists: one table of the cache, apart
// from the conversations' tables, so that no view or counter reads them and no table is made
// for a conversation the service has not confirmed. A quit or a kill leaves them there for the
// next run to settle.

#include <string>
#include <vector>

#include "core/session/chat_manager.h"
#include "core/storage/sql.h"

namespace ombrel {
namespace {

const char kWaitingTable[] = "WaitingMessages";

const sql::Field kWaitingFields[] = {
    sql::Field("seq", sql::kTypeInteger, sql::kFlagPrimaryKey),
    sql::Field("conversation", sql::kTypeText, sql::kFlagNotNull),
    sql::Field("sender", sql::kTypeText, sql::kFlagNotNull),
    sql::Field("direct", sql::kTypeBool, sql::kFlagNotNull),
    sql::Field("unconfirmed", sql::kTypeBool, sql::kFlagNotNull),
    sql::Field("fromJid", sql::kTypeText, sql::kFlagNotNull),
    sql::Field("stanza", sql::kTypeText, sql::kFlagNotNull),
    sql::Field(sql::kUseEnd),
};

const sql::Field kNewestField[] = {
    sql::Field("newest", sql::kTypeInteger, 0),
    sql::Field(sql::kUseEnd),
};

}  // namespace

sql::Table& ChatManager::waiting() const {
  if (!waiting_) throw sql::Exception("ChatManager: InitOrDie has not run");
  return *waiting_;
}

bool ChatManager::InitWaiting() {
  return Locked("InitWaiting", false, [&] {
    auto table = std::make_unique<sql::Table>(MainDatabaseHandler(), kWaitingTable, kWaitingFields);
    if (!table->createIfMissing()) return false;
    sql::RecordSet newest(MainDatabaseHandler(), kNewestField);
    newest.query(std::string("SELECT MAX(seq) FROM ") + kWaitingTable);
    const sql::Record* row = newest.recordAt(0);
    waiting_seq_ = row ? row->numberNamed("newest") : 0;
    waiting_earlier_through_ = waiting_seq_;
    waiting_ = std::move(table);
    return true;
  });
}

int64_t ChatManager::KeepWaiting(const XmppMessageSink::Waiting& message) const {
  sql::NoLockWait no_wait;
  return Locked("KeepWaiting", int64_t{0}, [&] {
    sql::Table& table = waiting();
    const int64_t seq = waiting_seq_ + 1;
    sql::Record record(&table.fieldSet());
    record.setInt64("seq", seq);
    record.setText("conversation", message.conversation);
    record.setText("sender", message.sender);
    record.setFlag("direct", message.direct);
    record.setFlag("unconfirmed", message.unconfirmed);
    record.setText("fromJid", message.from);
    record.setText("stanza", message.xml);
    if (!table.insertRecord(record)) return int64_t{0};
    waiting_seq_ = seq;
    return seq;
  });
}

bool ChatManager::WaitingAfter(int64_t after, size_t limit,
                               std::vector<XmppMessageSink::Waiting>* out) const {
  return Locked("WaitingAfter", false, [&] {
    if (!waiting_) return true;  // none could be kept
    sql::Table& table = *waiting_;
    table.selectWhere("seq>" + std::to_string(after) + " ORDER BY seq LIMIT " +
                      std::to_string(limit));
    for (int i = 0; i < table.recordCount(); ++i) {
      const sql::Record& row = *table.recordAt(i);
      XmppMessageSink::Waiting message;
      message.seq = row.numberNamed("seq");
      message.conversation = row.textNamed("conversation");
      message.sender = row.textNamed("sender");
      message.direct = row.flagNamed("direct");
      message.unconfirmed = row.flagNamed("unconfirmed");
      message.earlier = message.seq <= waiting_earlier_through_;
      message.from = row.textNamed("fromJid");
      message.xml = row.textNamed("stanza");
      out->push_back(std::move(message));
    }
    return true;
  });
}

bool ChatManager::AdmitWaiting(int64_t seq, const Message& message, bool echo) const {
  // Behind the writes the cache refused before, so that the conversation keeps its order.
  if (UnstoredCount() > 0) return false;
  sql::NoLockWait no_wait;
  return Locked("AdmitWaiting", false, [&] {
    OpenMessageTable(message.ChannelID());
    // One transaction: the message is either waiting or in its conversation, never both.
    sql::Transaction transaction(MainDatabaseHandler());
    if (echo) {
      UnsafeSaveEcho(message);
    } else {
      UnsafeSaveMessageToCache(message);
    }
    waiting().deleteWhereEquals("seq", std::to_string(seq));
    transaction.commit();
    return true;
  });
}

bool ChatManager::HasWaiting(const std::string& conversation) const {
  return Locked("HasWaiting", true, [&] {
    if (!waiting_) return false;
    sql::RecordSet found(MainDatabaseHandler(), kNewestField);
    found.query(std::string("SELECT seq FROM ") + kWaitingTable + " WHERE " +
                sql::Equals("conversation", conversation) + " LIMIT 1");
    return found.recordCount() > 0;
  });
}

bool ChatManager::DropWaiting(int64_t seq) const {
  sql::NoLockWait no_wait;
  return Locked("DropWaiting", false,
                [&] { return waiting().deleteWhereEquals("seq", std::to_string(seq)); });
}

}  // namespace ombrel
