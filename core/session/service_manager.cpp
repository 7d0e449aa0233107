/*
 * Keeps the "services" cache table and its "service_ts" timestamp, and mirrors the table into the
 * session's TeamRoster after each successful write. InitOrDie must succeed first: until then
 * services() and UnsafeStoreTimestamp throw sql::Exception, which Locked turns into a logged
 * false. A single-row write runs its statement under Locked, then re-reads the whole table into
 * the roster and moves the timestamp, both after the lock is released because each takes it again.
 * List writes store the rows and the timestamp in one transaction. Web API answers are written
 * through StoreAnswer before the caller's callback runs.
 */
#include "core/session/service_manager.h"

#include <string>
#include <utility>

#include "core/net/web_api.h"
#include "core/session/director.h"
#include "core/session/team_roster.h"
#include "core/storage/kv_table.h"
#include "core/storage/sql.h"
#include "core/util/log.h"

namespace ombrel {
namespace {

// Key in the key-value table under which the decimal seconds of the last write are kept.
const char kTimestampKey[] = "service_ts";
const char kServicesTable[] = "services";

// serviceID is the primary key, so insertOrReplaceRecord replaces a row that has the same id.
const sql::Field kServiceFields[] = {
    sql::Field("serviceID", sql::kTypeText, sql::kFlagPrimaryKey),
    sql::Field("displayName", sql::kTypeText, sql::kFlagNotNull),
    sql::Field("avatarURL", sql::kTypeText, sql::kFlagNotNull),
    sql::Field(sql::kUseEnd),
};

}  // namespace

ServiceManager::ServiceManager(Director* director) : ObjectManager(director, "ServiceManager") {}

// Runs first, so a StoreAnswer body still in progress finishes before the tables are destroyed,
// and later continuations skip their cache step.
ServiceManager::~ServiceManager() { EndLifeline(); }

bool ServiceManager::InitOrDie() {
  // Both tables are built and initialised before either is kept, so a failure leaves both members
  // null and every later cache call fails with the "InitOrDie has not run" exception.
  return Locked("InitOrDie", false, [&] {
    auto services =
        std::make_unique<sql::Table>(MainDatabaseHandler(), kServicesTable, kServiceFields);
    if (!services->createIfMissing()) return false;
    auto kv_table = std::make_unique<KvTable>(MainDatabaseHandler());
    if (!kv_table->InitOrDie()) return false;
    services_ = std::move(services);
    kv_table_ = std::move(kv_table);
    return true;
  });
}

const ServiceManager* ServiceManager::DefaultManager() {
  Director* director = Director::DefaultDirector();
  return director ? director->service_manager() : nullptr;
}

bool ServiceManager::UpdateTimestamp(int64_t timestamp) const {
  return UpdateTimestampForKey(timestamp, kTimestampKey);
}

int64_t ServiceManager::LastTimestamp() const { return LastTimestampForKey(kTimestampKey); }

sql::Table& ServiceManager::services() const {
  // Thrown rather than answered with null, so that Locked catches it and logs it under the
  // operation's name.
  if (!services_) throw sql::Exception("ServiceManager: InitOrDie has not run");
  return *services_;
}

void ServiceManager::UnsafeStoreTimestamp(int64_t timestamp) const {
  if (!kv_table_) throw sql::Exception("ServiceManager: InitOrDie has not run");
  // Throws so that the caller's sql::Transaction is never committed and the rows go back together
  // with the timestamp.
  if (!kv_table_->Set(kTimestampKey, std::to_string(timestamp))) {
    throw sql::Exception("ServiceManager: the timestamp was not stored");
  }
}

// ---- Records

sql::Record ServiceManager::RecordByService(const Service& service) const {
  // Built on the table's field set, so only the three cached columns are filled; the service type
  // is not among them.
  sql::Record record(&services().fieldSet());
  record.setText("serviceID", service.service_id());
  record.setText("displayName", service.display_name());
  record.setText("avatarURL", service.avatar_url());
  return record;
}

std::unique_ptr<Service> ServiceManager::ServiceFromRecord(const sql::Record& record) {
  // Passes the id, then the avatar URL, then the display name to the Service constructor.
  return std::make_unique<Service>(record.textNamed("serviceID"), record.textNamed("avatarURL"),
                                   record.textNamed("displayName"));
}

// ---- Cache writes

bool ServiceManager::UnsafeSaveServiceToCache(const Service& service) const {
  return services().insertOrReplaceRecord(RecordByService(service));
}

bool ServiceManager::InsertServiceIntoCache(const Service& service, int64_t timestamp) const {
  const bool done = Locked("InsertServiceIntoCache", false, [&] {
    return services().insertRecordIfAbsent(RecordByService(service), "serviceID",
                                           service.service_id());
  });
  // Runs after Locked has released the lock, because SyncRoster takes it again; a failed statement
  // changes neither the roster nor the timestamp.
  if (done) SyncRosterWithCache();
  // Its result is not part of done: a row that was stored answers true even when the timestamp
  // write fails.
  if (done) UpdateTimestamp(timestamp);
  return done;
}

bool ServiceManager::SaveServiceToCache(const Service& service, int64_t timestamp) const {
  const bool done =
      Locked("SaveServiceToCache", false, [&] { return UnsafeSaveServiceToCache(service); });
  if (done) SyncRosterWithCache();
  if (done) UpdateTimestamp(timestamp);
  return done;
}

void ServiceManager::SaveServicesToCache(const ServiceList& services_to_save,
                                         int64_t timestamp) const {
  const bool done = Locked("SaveServicesToCache", false, [&] {
    // A failure part-way rolls the whole list back, timestamp included.
    sql::Transaction transaction(MainDatabaseHandler());
    for (const std::unique_ptr<Service>& service : services_to_save) {
      // Only a thrown sql::Exception aborts the transaction; a false from insertOrReplaceRecord is
      // not checked, and null entries are skipped.
      if (service) UnsafeSaveServiceToCache(*service);
    }
    UnsafeStoreTimestamp(timestamp);
    // Reaching commit means no statement threw, so done is true however many rows were saved, zero
    // included.
    transaction.commit();
    return true;
  });
  // The timestamp was already written inside the transaction, so only the roster sync is left to
  // do.
  if (done) SyncRosterWithCache();
}

bool ServiceManager::UpdateServiceInCache(const Service& service, int64_t timestamp) const {
  const bool done = Locked("UpdateServiceInCache", false, [&] {
    // Rewrites all three columns of the row whose serviceID equals the service's id.
    return services().updateRecord(RecordByService(service),
                                   sql::Equals("serviceID", service.service_id()));
  });
  if (done) SyncRosterWithCache();
  if (done) UpdateTimestamp(timestamp);
  return done;
}

bool ServiceManager::DeleteServiceInCache(const std::string& service_id, int64_t timestamp) const {
  const bool done = Locked("DeleteServiceInCache", false, [&] {
    return services().deleteWhere(sql::Equals("serviceID", service_id));
  });
  if (done) SyncRosterWithCache();
  if (done) UpdateTimestamp(timestamp);
  return done;
}

bool ServiceManager::DeleteAllServicesFromCache(int64_t timestamp) const {
  const bool done =
      Locked("DeleteAllServicesFromCache", false, [&] { return services().deleteWhere(""); });
  if (done) SyncRosterWithCache();
  if (done) UpdateTimestamp(timestamp);
  return done;
}

bool ServiceManager::ReplaceServicesInCache(const ServiceList& services_to_save,
                                            int64_t timestamp) const {
  const bool done = Locked("ReplaceServicesInCache", false, [&] {
    // Readers never see a half-replaced list, and a failure leaves the old list and its
    // timestamp.
    sql::Transaction transaction(MainDatabaseHandler());
    // The delete's own result is not checked; only a throw rolls it back together with the
    // inserts.
    services().deleteWhere("");
    for (const std::unique_ptr<Service>& service : services_to_save) {
      // An item that did not parse has no id to key a row by.
      if (service && !service->service_id().empty()) UnsafeSaveServiceToCache(*service);
    }
    UnsafeStoreTimestamp(timestamp);
    transaction.commit();
    return true;
  });
  if (done) SyncRosterWithCache();
  return done;
}

// ---- Cache reads

ServiceManager::ServiceList ServiceManager::UnsafeFetchServices() const {
  ServiceList list;
  sql::Table& table = services();
  // selectAll loads the rows into services_ itself and recordAt reads them from there, so the
  // caller's lock keeps another selection from replacing them mid-loop.
  table.selectAll();
  for (int i = 0; i < table.recordCount(); ++i) {
    list.push_back(ServiceFromRecord(*table.recordAt(i)));
  }
  return list;
}

ServiceManager::ServiceList ServiceManager::FetchServicesFromCache() const {
  // A failure answers an empty list, the same answer as an empty table.
  return Locked("FetchServicesFromCache", ServiceList(), [&] { return UnsafeFetchServices(); });
}

void ServiceManager::SyncRosterWithCache() const {
  // Reads back the whole table rather than the changed row, and hands the fresh objects over to
  // ReplaceServices.
  SyncRoster("SyncRoster",
             [&](TeamRoster& roster) { roster.ReplaceServices(UnsafeFetchServices()); });
}

std::unique_ptr<Service> ServiceManager::FetchServiceFromCacheByServiceId(
    const std::string& service_id) const {
  return Locked("FetchServiceFromCacheByServiceId", std::unique_ptr<Service>(), [&] {
    sql::Table& table = services();
    // No match or a failed select answers null; otherwise only the first selected row is read.
    if (!table.selectWhere(sql::Equals("serviceID", service_id)) || table.recordCount() == 0) {
      return std::unique_ptr<Service>();
    }
    return ServiceFromRecord(*table.recordAt(0));
  });
}

// ---- Network

void ServiceManager::GetServices(ServiceListCallback callback) const {
  // Copied into the continuation so its cache step can check whether the manager still lives; self
  // is dereferenced only inside StoreAnswer's body.
  std::shared_ptr<Lifeline> lifeline = this->lifeline();
  const ServiceManager* self = this;
  WebApi::Api()->GetServices([lifeline, self, callback = std::move(callback)](
                                 bool ok, const std::string& error, ServiceList services) {
    if (ok) {
      // The time the answer arrived, not the time the request was sent, becomes "service_ts".
      const int64_t now = NowSeconds();
      StoreAnswer(lifeline, self, "GetServices",
                  [&] { return self->ReplaceServicesInCache(services, now); });
    }
    // Called whether or not the cache step ran or succeeded, with the service's own ok and error.
    if (callback) callback(ok, error, std::move(services));
  });
}

void ServiceManager::GetServiceByServiceId(const std::string& service_id,
                                           ServiceCallback callback) const {
  std::shared_ptr<Lifeline> lifeline = this->lifeline();
  const ServiceManager* self = this;
  WebApi::Api()->GetServiceByServiceId(
      service_id, [lifeline, self, callback = std::move(callback)](
                      bool ok, const std::string& error, std::unique_ptr<Service> service) {
        // An answer without a service object has no id to key a row by.
        if (ok && service && !service->service_id().empty()) {
          const int64_t now = NowSeconds();
          // Replaces any row with the same id and moves "service_ts" to now.
          StoreAnswer(lifeline, self, "GetServiceByServiceId",
                      [&] { return self->SaveServiceToCache(*service, now); });
        }
        // The cache step only read service, so it can still be moved into the callback.
        if (callback) callback(ok, error, std::move(service));
      });
}

}  // namespace ombrel
