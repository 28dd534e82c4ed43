// Helpers shared by the tests of the log, segments, id pool and record files.
#pragma once

#include "test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/file.h"
#include "storage/storage_backend.h"

namespace mivo::testing_util {

using ::mivo::test::ScratchDir;

template <class F>
std::string fatal_text_of(F&& f) {
  return ::mivo::test::fatal_text(f);
}

inline std::string read_all(const std::string& path) {
  auto r = read_file(path);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
  return r.ok() ? *r : std::string();
}

inline void write_all_bytes(const std::string& path, std::string_view bytes) {
  Status s = write_file(path, bytes);
  ASSERT_TRUE(s.ok()) << s.error().text();
}

// A local backend whose operations fail on demand: `fail(op, key)` is asked
// before each get, put, list, remove and rename (op is that name; list passes
// its prefix as the key). A failure is an I/O error naming both.
class FaultyBackend final : public StorageBackend {
 public:
  explicit FaultyBackend(std::string root) : inner_(std::move(root)) {}

  std::function<bool(std::string_view op, const std::string& key)> fail;

  Result<std::string> get(const std::string& key) override {
    if (fails("get", key)) return injected("get", key);
    return inner_.get(key);
  }
  Status put(const std::string& key, std::string_view bytes) override {
    if (fails("put", key)) return injected("put", key);
    return inner_.put(key, bytes);
  }
  Result<std::vector<std::string>> list(const std::string& prefix) override {
    if (fails("list", prefix)) return injected("list", prefix);
    return inner_.list(prefix);
  }
  Status remove(const std::string& key) override {
    if (fails("remove", key)) return injected("remove", key);
    return inner_.remove(key);
  }
  bool exists(const std::string& key) override { return inner_.exists(key); }
  Result<uint64_t> size(const std::string& key) override { return inner_.size(key); }
  Status rename(const std::string& from, const std::string& to) override {
    if (fails("rename", from)) return injected("rename", from);
    return inner_.rename(from, to);
  }
  bool is_local() const override { return true; }

 private:
  bool fails(std::string_view op, const std::string& key) const { return fail && fail(op, key); }
  static Error injected(std::string_view op, const std::string& key) {
    return Error("injected " + std::string(op) + " failure on " + key, EIO);
  }

  LocalStorageBackend inner_;
};

}  // namespace mivo::testing_util
