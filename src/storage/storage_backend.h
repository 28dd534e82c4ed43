// The storage backend: collection files stored and fetched by name (a key,
// a path relative to the backend's root). Segment files and
// compaction_state.json exist only here; the other files are written to the
// collection directory first and mirrored here under the same name, and read
// back from here when the local copy is missing.
//
// Errors are operating-system errors ("<message> (os error N)").
// Not thread-safe; the engine's caller serialises access to one collection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace mivo {

class StorageBackend {
 public:
  virtual ~StorageBackend() = default;

  // The whole content of the key.
  virtual Result<std::string> get(const std::string& key) = 0;
  // Stores the bytes under the key, replacing what it held.
  virtual Status put(const std::string& key, std::string_view bytes) = 0;
  // The keys that start with `prefix`, in no particular order (see
  // LocalStorageBackend::list for how a prefix selects a directory).
  virtual Result<std::vector<std::string>> list(const std::string& prefix) = 0;
  // Deletes the key; a key that is not there is success.
  virtual Status remove(const std::string& key) = 0;
  virtual bool exists(const std::string& key) = 0;
  virtual Result<uint64_t> size(const std::string& key) = 0;
  // Renames a key, replacing an existing target.
  virtual Status rename(const std::string& from, const std::string& to) = 0;
  // Whether the keys are files of the local file system.
  virtual bool is_local() const = 0;
};

// Every key is the file root/key.
class LocalStorageBackend : public StorageBackend {
 public:
  explicit LocalStorageBackend(std::string root) : root_(std::move(root)) {}

  const std::string& root() const { return root_; }

  Result<std::string> get(const std::string& key) override;
  // Creates missing parent directories (mode 0777 before the umask), then
  // creates or truncates the file and writes the bytes; no temporary file. A
  // file that already holds exactly these bytes is left alone: when the root
  // is the collection directory, the mirrored file *is* the local file just
  // replaced whole, and rewriting it in place would only open a window in
  // which a crash leaves it torn.
  Status put(const std::string& key, std::string_view bytes) override;
  // When root/prefix is a directory, its entries (keys "<prefix>/<name>",
  // or bare names for the root itself). Otherwise the entries of the parent
  // of root/prefix whose names start with the prefix's last component. A
  // missing directory lists as empty; not recursive.
  Result<std::vector<std::string>> list(const std::string& prefix) override;
  // Only a missing file counts as already deleted; any other failure (a
  // permission problem, a directory) is reported.
  Status remove(const std::string& key) override;
  bool exists(const std::string& key) override;
  Result<uint64_t> size(const std::string& key) override;
  Status rename(const std::string& from, const std::string& to) override;
  bool is_local() const override { return true; }

 private:
  std::string path(const std::string& key) const;

  std::string root_;
};

}  // namespace mivo
