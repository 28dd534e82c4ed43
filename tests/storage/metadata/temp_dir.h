// A fresh directory under /tmp, removed with its contents at scope end.
#pragma once

#include <stdlib.h>

#include <string>

#include "common/file.h"

namespace mivo::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = "/tmp/mivo_metadata_XXXXXX";
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { (void)remove_tree_if_exists(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace mivo::testing
