// Helpers shared by the tests of the log, segments, id pool and record files.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/error.h"
#include "common/file.h"

namespace mivo::testing_util {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes away.
class ScratchDir {
 public:
  ScratchDir() {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/mivo-core-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = templ;
  }
  ~ScratchDir() { (void)remove_tree_if_exists(path_); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return join_path(path_, name); }

 private:
  std::string path_;
};

// The text of the fatal error that f stops with, or a marker when it returns.
template <class F>
std::string fatal_text_of(F&& f) {
  try {
    f();
  } catch (const InternalError& e) {
    return e.what();
  }
  return "<returned normally>";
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

}  // namespace mivo::testing_util
