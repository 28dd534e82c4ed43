// Text search speed on synthetic English: analyzer throughput (single thread
// and on the whole worker pool, per analyzer setting), index build rate over
// 100k short documents, bm25.idx write and load, and search latency for 1- and
// 5-term queries. Words follow a Zipf law so posting lists have realistic
// lengths. One run, one table; the checks column guards against a fast wrong
// result.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/file.h"
#include "common/parallel.h"
#include "common/rng.h"
#include "storage/bm25/bm25_index.h"

namespace {

using Clock = std::chrono::steady_clock;
using mivo::AnalyzerConfig;
using mivo::Bm25Index;
using mivo::ChaChaRng;

// Wall time since t0 in seconds, from the steady clock, so the figures are not moved by changes to
// the system clock.
double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Stems with inflections, syllable-built rare words and the common function
// words, ranked for a Zipf distribution.
std::vector<std::string> make_vocabulary() {
  const char* stems[] = {"run",   "connect", "nation",  "happy",  "search", "vector", "index",  "store",
                         "query", "rank",    "token",   "model",  "engine", "market", "report", "develop",
                         "manage", "system", "process", "design", "learn",  "build",  "measure", "compute",
                         "predict", "govern", "create", "organ",  "analyz", "general", "hope",  "relate"};
  const char* suffixes[] = {"", "s", "ing", "ed", "er", "ers", "ly", "ness", "ation", "ations", "ment", "ive"};
  const char* common[] = {"the", "of", "and", "to", "in", "is", "that", "for", "it", "with", "as", "was",
                          "on", "be", "at", "by", "this", "have", "from", "or", "new", "data", "time", "year"};
  // The function words come first, so they take the highest Zipf ranks ("the" is rank 1). The 32
  // stems times 12 suffixes follow, giving 24 + 384 = 408 fixed words.
  std::vector<std::string> v(std::begin(common), std::end(common));
  for (const char* s : stems) {
    for (const char* x : suffixes) v.push_back(std::string(s) + x);
  }
  const char* syllables[] = {"ka", "lo", "mi", "ten", "ra", "vos", "el", "dun", "qui", "sar", "po", "tre"};
  ChaChaRng rng(99);
  // The rest, up to 30000 entries, are made of 2 to 4 of the 12 syllables. The fixed seed gives
  // the same vocabulary on every run.
  while (v.size() < 30000) {
    std::string w;
    for (uint64_t n = 2 + rng.next_below(3); n > 0; --n) w += syllables[rng.next_below(12)];
    v.push_back(w);
  }
  return v;
}

class ZipfWords {
 public:
  explicit ZipfWords(std::vector<std::string> words) : words_(std::move(words)) {
    double sum = 0;
    // Each entry adds the weight 1/rank, and the entries are then divided by the total. For three
    // words the weights are 1, 0.5 and 0.333, with a sum of 1.833, which gives 0.545, 0.818 and
    // 1.0.
    for (size_t i = 0; i < words_.size(); ++i) cumulative_.push_back(sum += 1.0 / double(i + 1));
    for (double& c : cumulative_) c /= sum;
  }
  const std::string& next(ChaChaRng& rng) const {
    // lower_bound finds the first cumulative value at or above the draw. With the three words
    // above, a draw of 0.6 picks index 1.
    const size_t i = std::lower_bound(cumulative_.begin(), cumulative_.end(), rng.next_f64()) - cumulative_.begin();
    // The clamp maps an index past the end to the last word.
    return words_[std::min(i, words_.size() - 1)];
  }

 private:
  std::vector<std::string> words_;
  std::vector<double> cumulative_;
};

std::string make_document(const ZipfWords& zipf, ChaChaRng& rng, size_t words) {
  std::string doc;
  for (size_t i = 0; i < words; ++i) {
    std::string w = zipf.next(rng);
    // The vocabulary is all lowercase letters, so this makes the letter uppercase. The first word
    // and about 1 word in 12 are capitalised, which gives the analyzer case to fold.
    if (i == 0 || rng.next_below(12) == 0) w[0] = static_cast<char>(w[0] - 'a' + 'A');
    doc += w;
    // About 1 separator in 10 is a comma.
    doc += rng.next_below(10) == 0 ? ", " : " ";
  }
  // Every separator ends in a space, and a document has at least 8 words. The last character is
  // therefore always a space, and it becomes the full stop.
  doc.back() = '.';
  return doc;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // Takes the vector by value, so the caller's order is kept. With an even count this picks the
  // upper middle; with 3 runs it picks index 1.
  return v[v.size() / 2];
}
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  // The index is p times the count, rounded down and clamped to the last entry. With 2000 samples
  // and p = 0.99 this is index 1980.
  return v[std::min(v.size() - 1, static_cast<size_t>(p * double(v.size())))];
}

void row(const char* what, double value, const char* unit, const std::string& check) {
  std::printf("%-52s %10.2f  %-10s %s\n", what, value, unit, check.c_str());
}

}  // namespace

int main() {
  // Prints the pool size and build type, so debug-build figures are marked as not representative.
  std::printf("bm25  threads=%zu  build=%s\n", mivo::pool_size(),
#ifdef NDEBUG
              "release"
#else
              "debug (figures not representative)"
#endif
  );
  const ZipfWords zipf(make_vocabulary());
  ChaChaRng rng(2026);

  // 100k short documents (8 to 24 words), also the analyzer's input.
  const size_t kDocs = 100000;
  std::vector<std::string> docs;
  size_t bytes = 0;
  for (size_t i = 0; i < kDocs; ++i) {
    // 8 + next_below(17) gives 8 to 24 words. The byte total is the input size behind the MB/s
    // figures.
    docs.push_back(make_document(zipf, rng, 8 + rng.next_below(17)));
    bytes += docs.back().size();
  }
  std::printf("%-52s %10s  %-10s %s\n", "measure", "value", "unit", "check");

  struct Setting {
    const char* name;
    AnalyzerConfig config;
  };
  // plain switches off both stemming and stop words. spaces keeps the English defaults but does
  // not split on punctuation.
  AnalyzerConfig plain;
  plain.language = "none";
  plain.stopwords = std::vector<std::string>();
  AnalyzerConfig spaces;
  spaces.split_on_punctuation = false;
  const Setting settings[] = {{"english (stop words, stemming)", AnalyzerConfig()},
                              {"none (no stop words, no stemming)", plain},
                              {"english, white-space split", spaces}};
  for (const Setting& s : settings) {
    const mivo::TextAnalyzer analyzer(s.config);
    std::vector<double> runs;
    size_t terms = 0;
    for (int rep = 0; rep < 3; ++rep) {
      // Reset on each pass, so terms holds one pass's count for the check.
      terms = 0;
      const auto t0 = Clock::now();
      for (const auto& d : docs) terms += analyzer.tokenize(d).size();
      runs.push_back(seconds_since(t0));
    }
    row(("tokenize 1 thread, " + std::string(s.name)).c_str(), double(bytes) / 1e6 / median(runs), "MB/s",
        "terms=" + std::to_string(terms));
    std::atomic<size_t> pterms{0};
    runs.clear();
    for (int rep = 0; rep < 3; ++rep) {
      pterms = 0;
      const auto t0 = Clock::now();
      // Ranges of 256 documents. Each range adds its local sum to the atomic once, and the total
      // must equal the single-thread count.
      mivo::parallel_for_ranges(0, docs.size(), 256, [&](size_t b, size_t e) {
        size_t n = 0;
        for (size_t i = b; i < e; ++i) n += analyzer.tokenize(docs[i]).size();
        pterms += n;
      });
      runs.push_back(seconds_since(t0));
    }
    row(("tokenize pool, " + std::string(s.name)).c_str(), double(bytes) / 1e6 / median(runs), "MB/s",
        pterms == terms ? "same terms" : "TERMS DIFFER");
  }

  char tmpl[] = "/tmp/bench_bm25_XXXXXX";
  // mkdtemp fills in the XXXXXX of tmpl in place and returns tmpl itself.
  const std::string dir = ::mkdtemp(tmpl);
  const std::string path = mivo::join_path(dir, "bm25.idx");
  Bm25Index index = Bm25Index::open(path, AnalyzerConfig());
  auto t0 = Clock::now();
  // Slots equal the documents' positions, so the index receives them in ascending slot order.
  for (size_t i = 0; i < docs.size(); ++i) index.index_document(static_cast<uint32_t>(i), docs[i]);
  const double build_s = seconds_since(t0);
  row("index_document, 100k docs in slot order", double(kDocs) / build_s / 1e3, "kdocs/s",
      "terms=" + std::to_string(index.postings().size()));
  t0 = Clock::now();
  // The slots are 0, 997, …, 98703, all below 100000. Each call therefore replaces a document the
  // index already holds. The total is divided by 100 and shown in ms.
  for (uint32_t slot = 0; slot < 100; ++slot) index.index_document(slot * 997, docs[slot]);
  row("re-index (delete visits every list)", seconds_since(t0) / 100 * 1e3, "ms/doc", "");

  t0 = Clock::now();
  const mivo::Status flushed = index.flush();
  const double flush_s = seconds_since(t0);
  const auto size = mivo::file_size(path);
  // The size is shifted right by 20 to give whole MiB, rounded down.
  row("flush bm25.idx", flush_s * 1e3, "ms",
      flushed.ok() && size.ok() ? std::to_string(*size >> 20) + " MiB" : "FLUSH FAILED");
  t0 = Clock::now();
  const Bm25Index loaded = Bm25Index::open(path, AnalyzerConfig());
  // A matching document-length count is the check that the reload read back every document.
  row("open bm25.idx", seconds_since(t0) * 1e3, "ms",
      loaded.doc_lengths().size() == index.doc_lengths().size() ? "same docs" : "DOCS DIFFER");

  std::vector<std::string> ids;
  for (size_t i = 0; i < kDocs; ++i) ids.push_back("doc-" + std::to_string(i));
  // Maps a slot to its "doc-<slot>" id, and gives nullopt for slots outside the 100k.
  const mivo::SlotIdLookup lookup = [&](uint32_t slot) -> std::optional<std::string_view> {
    if (slot >= ids.size()) return std::nullopt;
    return std::string_view(ids[slot]);
  };
  for (size_t terms : {1u, 5u}) {
    // Seeding with the term count fixes each query set and keeps the 1-term and 5-term sets apart.
    // The terms follow the same Zipf law as the documents.
    ChaChaRng qrng(terms);
    std::vector<double> us;
    size_t rows = 0;
    for (int q = 0; q < 2000; ++q) {
      std::string query;
      for (size_t t = 0; t < terms; ++t) query += zipf.next(qrng) + " ";
      const auto q0 = Clock::now();
      // Accumulated so that rows / 2000 is the whole-number mean of hits per query, at most 10.
      rows += index.search(query, 10, std::nullopt, lookup).size();
      us.push_back(seconds_since(q0) * 1e6);
    }
    const std::string label = "search k=10, " + std::to_string(terms) + "-term queries";
    row((label + ", median").c_str(), median(us), "us", "rows/query=" + std::to_string(rows / 2000));
    row((label + ", p99").c_str(), percentile(us, 0.99), "us", "");
  }
  (void)mivo::remove_tree_if_exists(dir);
  return 0;
}
