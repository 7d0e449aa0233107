#include "gui/platform/credentials.h"

#include <libsecret/secret.h>
#include <string.h>

#include <new>
#include <string>

namespace {

// The attributes that find a credential are its target and type; the user name, comment and
// persistence ride along as attributes too (they are not secret), so one search gives the whole
// record.
const SecretSchema* CredentialSchema() {
  static const SecretSchema schema = {"chat.ombrel.Credential",
                                      SECRET_SCHEMA_NONE,
                                      {
                                          {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"type", SECRET_SCHEMA_ATTRIBUTE_INTEGER},
                                          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"comment", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"persist", SECRET_SCHEMA_ATTRIBUTE_INTEGER},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

// Attributes naming one credential (target and type), in the form libsecret's search takes.
GHashTable* KeyAttributes(const std::string& target, DWORD type) {
  GHashTable* attributes = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(attributes, g_strdup("target"), g_strdup(target.c_str()));
  g_hash_table_insert(attributes, g_strdup("type"), g_strdup(std::to_string(type).c_str()));
  return attributes;
}

std::string Attribute(GHashTable* attributes, const char* name) {
  const auto* value = static_cast<const char*>(g_hash_table_lookup(attributes, name));
  return value != nullptr ? value : "";
}

SecretService* Service() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (error != nullptr) g_error_free(error);
  return service;
}

// The items stored for target and type (unlocked, secrets loaded); free with g_list_free_full.
GList* FindItems(SecretService* service, const std::string& target, DWORD type) {
  GHashTable* attributes = KeyAttributes(target, type);
  GError* error = nullptr;
  GList* items = secret_service_search_sync(
      service, CredentialSchema(), attributes,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                     SECRET_SEARCH_LOAD_SECRETS),
      nullptr, &error);
  g_hash_table_unref(attributes);
  if (error != nullptr) g_error_free(error);
  return items;
}

bool SameAttributes(GHashTable* a, GHashTable* b) {
  if (g_hash_table_size(a) != g_hash_table_size(b)) return false;
  GHashTableIter iter;
  gpointer key = nullptr;
  gpointer value = nullptr;
  g_hash_table_iter_init(&iter, a);
  while (g_hash_table_iter_next(&iter, &key, &value)) {
    const auto* other = static_cast<const char*>(g_hash_table_lookup(b, key));
    if (other == nullptr || strcmp(other, static_cast<const char*>(value)) != 0) return false;
  }
  return true;
}

}  // namespace

BOOL CredWriteW(const CREDENTIALW* credential, DWORD flags) {
  if (credential == nullptr || flags != 0 || credential->Type != CRED_TYPE_GENERIC ||
      credential->TargetName.empty() ||
      (credential->CredentialBlob == nullptr && credential->CredentialBlobSize != 0) ||
      credential->CredentialBlobSize > CRED_MAX_CREDENTIAL_BLOB_SIZE) {
    return FALSE;
  }
  SecretService* service = Service();
  if (service == nullptr) return FALSE;

  GHashTable* attributes = KeyAttributes(credential->TargetName, credential->Type);
  g_hash_table_insert(attributes, g_strdup("user"), g_strdup(credential->UserName.c_str()));
  g_hash_table_insert(attributes, g_strdup("comment"), g_strdup(credential->Comment.c_str()));
  g_hash_table_insert(attributes, g_strdup("persist"),
                      g_strdup(std::to_string(credential->Persist).c_str()));

  // The value copies the blob into libsecret's own (non-pageable, wiped) memory.
  SecretValue* value =
      secret_value_new(reinterpret_cast<const gchar*>(credential->CredentialBlob != nullptr
                                                          ? credential->CredentialBlob
                                                          : reinterpret_cast<const BYTE*>("")),
                       credential->CredentialBlobSize, "application/octet-stream");
  const std::string label = "Ombrel: " + credential->TargetName;
  GError* error = nullptr;
  // Stored first, so that a failed write leaves the earlier credential in place; an item with
  // the same attributes is replaced by the store itself.
  const gboolean stored =
      secret_service_store_sync(service, CredentialSchema(), attributes, SECRET_COLLECTION_DEFAULT,
                                label.c_str(), value, nullptr, &error);
  secret_value_unref(value);
  if (error != nullptr) g_error_free(error);

  if (stored) {
    // One credential per target and type: drop any stored with other details (another user).
    GList* items = FindItems(service, credential->TargetName, credential->Type);
    for (GList* it = items; it != nullptr; it = it->next) {
      auto* item = static_cast<SecretItem*>(it->data);
      GHashTable* found = secret_item_get_attributes(item);
      // The schema attribute that libsecret adds is not one of ours.
      g_hash_table_remove(found, "xdg:schema");
      if (!SameAttributes(found, attributes)) secret_item_delete_sync(item, nullptr, nullptr);
      g_hash_table_unref(found);
    }
    g_list_free_full(items, g_object_unref);
  }
  g_hash_table_unref(attributes);
  g_object_unref(service);
  return stored ? TRUE : FALSE;
}

BOOL CredReadW(const std::string& target, DWORD type, DWORD flags, CREDENTIALW** credential) {
  if (credential == nullptr) return FALSE;
  *credential = nullptr;
  if (flags != 0 || target.empty()) return FALSE;
  SecretService* service = Service();
  if (service == nullptr) return FALSE;

  GList* items = FindItems(service, target, type);
  BOOL result = FALSE;
  for (GList* it = items; it != nullptr && result == FALSE; it = it->next) {
    auto* item = static_cast<SecretItem*>(it->data);
    SecretValue* value = secret_item_get_secret(item);
    if (value == nullptr) continue;  // still locked
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    if (length <= CRED_MAX_CREDENTIAL_BLOB_SIZE) {
      // One allocation holds the record and its blob, as CredFree expects.
      void* block = ::operator new(sizeof(CREDENTIALW) + length);
      auto* record = new (block) CREDENTIALW();
      record->CredentialBlob = static_cast<BYTE*>(block) + sizeof(CREDENTIALW);
      if (length > 0) memcpy(record->CredentialBlob, bytes, length);
      record->CredentialBlobSize = static_cast<DWORD>(length);
      GHashTable* attributes = secret_item_get_attributes(item);
      record->Type = type;
      record->TargetName = target;
      record->UserName = Attribute(attributes, "user");
      record->Comment = Attribute(attributes, "comment");
      record->Persist = static_cast<DWORD>(
          g_ascii_strtoull(Attribute(attributes, "persist").c_str(), nullptr, 10));
      g_hash_table_unref(attributes);
      *credential = record;
      result = TRUE;
    }
    secret_value_unref(value);
  }
  g_list_free_full(items, g_object_unref);
  g_object_unref(service);
  return result;
}

void CredFree(void* buffer) {
  if (buffer == nullptr) return;
  auto* record = static_cast<CREDENTIALW*>(buffer);
  // The blob lies just behind the record; wipe it before the memory goes back.
  explicit_bzero(static_cast<BYTE*>(buffer) + sizeof(CREDENTIALW), record->CredentialBlobSize);
  record->~CREDENTIALW();
  ::operator delete(buffer);
}
