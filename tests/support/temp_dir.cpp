/*
 * Creates a uniquely named folder, deleting it and its contents on destruction.
 */
#include "tests/support/temp_dir.h"

#include <stdlib.h>

#include <stdexcept>

namespace ombreltest {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ombrel-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace ombreltest
