#pragma once

// The credential store: one generic credential per target name, kept by the desktop's Secret
// Service (libsecret) in the user's default keyring. The secret (the blob) never goes to a file
// or to a log; only the keyring holds it.
//
// Strings are UTF-8. A credential is found by its target name and type; writing one with the
// same target and type replaces it. The blob is stored byte for byte, whatever it holds (NUL
// bytes included), and read back the same.
//
// Each call is synchronous: it waits for the Secret Service, and fails (FALSE) when there is no
// session bus, no keyring, or the keyring is locked and stays so. Any thread.

#include <string>

#include "gui/platform/win_types.h"

struct CREDENTIALW {
  DWORD Flags = 0;
  DWORD Type = 0;
  std::string TargetName;
  std::string Comment;
  DWORD CredentialBlobSize = 0;
  BYTE* CredentialBlob = nullptr;
  DWORD Persist = 0;
  std::string UserName;
};

constexpr DWORD CRED_TYPE_GENERIC = 1;
constexpr DWORD CRED_PERSIST_LOCAL_MACHINE = 2;

// The largest blob the store takes; a longer one is refused rather than cut.
constexpr DWORD CRED_MAX_CREDENTIAL_BLOB_SIZE = 5 * 512;

// Stores (or replaces) the credential. FALSE when `credential` is null, its type is not
// CRED_TYPE_GENERIC, its target name is empty, its blob is null while its size is not 0, the
// blob is longer than CRED_MAX_CREDENTIAL_BLOB_SIZE, `flags` is not 0, or the store fails.
// Nothing is kept of the caller's record after the call.
BOOL CredWriteW(const CREDENTIALW* credential, DWORD flags);

// Reads the credential of `target` and `type`. On success *credential is a new record (free it
// with CredFree) whose blob lies in the same allocation; on failure (no such credential, no
// store, a null `credential`) it is set to null when it can be, and FALSE is returned.
BOOL CredReadW(const std::string& target, DWORD type, DWORD flags, CREDENTIALW** credential);

// Frees a record from CredReadW (its blob is wiped first). Null is allowed.
void CredFree(void* buffer);
