#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/model/service.h"
#include "core/session/object_manager.h"

namespace sql {
class Record;
class Table;
}  // namespace sql

namespace ombrel {

class Director;
class KvTable;

// The team's integrations and robots (services) in the cache table "services", loaded from
// the service endpoints of the Web API.
//
// Keeps the managers' common contract (object_manager.h).
// The service type is not cached: a service read back from the cache has type 0.
class ServiceManager : public ObjectManager {
 public:
  using ServiceList = std::vector<std::unique_ptr<Service>>;
  using ServiceCallback =
      std::function<void(bool ok, const std::string& error, std::unique_ptr<Service> service)>;
  using ServiceListCallback =
      std::function<void(bool ok, const std::string& error, ServiceList services)>;

  explicit ServiceManager(Director* director);
  ~ServiceManager() override;
  ServiceManager(const ServiceManager&) = delete;
  ServiceManager& operator=(const ServiceManager&) = delete;

  // Creates "services" when missing; false when that fails.
  bool InitOrDie();
  // The default session's manager, or null.
  static const ServiceManager* DefaultManager();

  // The service's list replaces the cached one: the old rows, the new ones and the
  // timestamp change together or not at all. The callback gets the service's list.
  void GetServices(ServiceListCallback callback) const;
  // The service is cached (replacing a row with its id) when the request succeeded.
  void GetServiceByServiceId(const std::string& service_id, ServiceCallback callback) const;

  // Adds the service unless a row with its id exists.
  bool InsertServiceIntoCache(const Service& service, int64_t timestamp) const;
  bool SaveServiceToCache(const Service& service, int64_t timestamp) const;
  // Inserts or replaces every service and stores the timestamp in one transaction: all of
  // it or nothing.
  void SaveServicesToCache(const ServiceList& services, int64_t timestamp) const;
  bool UpdateServiceInCache(const Service& service, int64_t timestamp) const;
  bool DeleteServiceInCache(const std::string& service_id, int64_t timestamp) const;
  bool DeleteAllServicesFromCache(int64_t timestamp) const;
  // In the order SQLite returns the rows.
  ServiceList FetchServicesFromCache() const;
  std::unique_ptr<Service> FetchServiceFromCacheByServiceId(const std::string& service_id) const;

  // "service_ts" in the key-value table.
  // Hands every cached row to the session's roster (at session start; writes do it too).
  void SyncRosterWithCache() const;

  bool UpdateTimestamp(int64_t timestamp) const override;
  int64_t LastTimestamp() const override;

 private:
  ServiceList UnsafeFetchServices() const;
  sql::Table& services() const;
  // Lock held, inside the caller's transaction: "service_ts" changes with the rows.
  void UnsafeStoreTimestamp(int64_t timestamp) const;
  // Deletes every row, stores services (those with an id) and the timestamp, in one
  // transaction under the lock.
  bool ReplaceServicesInCache(const ServiceList& services, int64_t timestamp) const;
  // Insert or replace without the lock (the caller holds it) and without a timestamp.
  bool UnsafeSaveServiceToCache(const Service& service) const;
  sql::Record RecordByService(const Service& service) const;
  static std::unique_ptr<Service> ServiceFromRecord(const sql::Record& record);

  std::unique_ptr<sql::Table> services_;
  // The session's key-value table over the same connection, so that the timestamp can be
  // written inside a transaction of this manager.
  std::unique_ptr<KvTable> kv_table_;
};

}  // namespace ombrel
