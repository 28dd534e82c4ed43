/*
 * Set operations on ascending slot lists, each done as a two-cursor merge. Each step compares the
 * two heads, keeps a shared slot once and advances past the smaller one.
 */
#include "storage/metadata/posting_list.h"

#include <cstddef>
#include <utility>

namespace mivo {

PostingList posting_intersect(const PostingList& a, const PostingList& b) {
  PostingList out;
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] == b[j]) {
      out.push_back(a[i]);
      ++i;
      ++j;
    } else if (a[i] < b[j]) {
      ++i;
    } else {
      ++j;
    }
  }
  return out;
}

void posting_union(PostingList& acc, const PostingList& b) {
  if (b.empty()) return;
  if (acc.empty()) {
    acc = b;
    return;
  }
  PostingList out;
  out.reserve(acc.size() + b.size());
  size_t i = 0;
  size_t j = 0;
  while (i < acc.size() && j < b.size()) {
    if (acc[i] == b[j]) {
      out.push_back(acc[i]);
      ++i;
      ++j;
    } else if (acc[i] < b[j]) {
      out.push_back(acc[i++]);
    } else {
      out.push_back(b[j++]);
    }
  }
  // The loop stops when either list runs out, so at most one of these inserts adds slots. For
  // example, acc {1,4} and b {2,4,7} merge to {1,2,4}, and then 7 is appended.
  out.insert(out.end(), acc.begin() + static_cast<ptrdiff_t>(i), acc.end());
  out.insert(out.end(), b.begin() + static_cast<ptrdiff_t>(j), b.end());
  acc = std::move(out);
}

bool posting_is_strictly_ascending(const PostingList& list) {
  for (size_t i = 1; i < list.size(); ++i) {
    // Using >= makes equal neighbours fail too, so a list with duplicates is rejected.
    if (list[i - 1] >= list[i]) return false;
  }
  return true;
}

}  // namespace mivo
