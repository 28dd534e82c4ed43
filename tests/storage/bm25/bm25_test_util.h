// Helpers shared by the BM25 tests: a scratch directory and a stand-in for
// the collection's id pool.
#pragma once

#include "test_support.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "common/file.h"
#include "storage/bm25/bm25_index.h"

namespace mivo::bm25_test {

using ::mivo::test::ScratchDir;

// Settings with no stemming and no stop words: what a file without recorded
// settings counts as.
inline AnalyzerConfig plain_config() {
  AnalyzerConfig c;
  c.language = "none";
  c.stopwords = std::vector<std::string>();
  return c;
}

// Slot i has the id ids[i]; an absent entry is a dead slot.
struct FakeIds {
  std::vector<std::optional<std::string>> ids;
  SlotIdLookup lookup() const {
    return [this](uint32_t slot) -> std::optional<std::string_view> {
      if (slot >= ids.size() || !ids[slot]) return std::nullopt;
      return std::string_view(*ids[slot]);
    };
  }
};

inline FakeIds live_ids(size_t n) {
  FakeIds f;
  for (size_t i = 0; i < n; ++i) f.ids.push_back("id-" + std::to_string(i));
  return f;
}

}  // namespace mivo::bm25_test
