// The IVF coarse index of the engine: its build (create_coarse_index) and
// the search through its lists (ivf_search).
//
// A probe scores the centres, keeps the nprobe best lists and scans their
// codes. The lists' codes are kept in the scan layout, list by list
// (IvfProbeData, made by the first probe after the index changes and kept in
// step by every write), so a probed list costs what the same share of the
// exhaustive scan costs. The answer is the one the exhaustive scan gives
// over the probed lists' live slots: its pool keeps the entries that rank
// first by score, then lower slot, whatever order they are scored in.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "common/file.h"
#include "quantizer/code_record.h"
#include "quantizer/prod.h"
#include "quantizer/query.h"
#include "quantizer/scan_layout.h"
#include "storage/crash_point.h"
#include "storage/engine/engine.h"
#include "storage/engine/search_rules.h"
#include "storage/engine/search_types.h"
#include "storage/ivf/ivf_build.h"
#include "storage/ivf/ivf_format.h"
#include "storage/ivf/ivf_index.h"
#include "storage/ivf/ivf_messages.h"
#include "storage/ivf/ivf_probe_data.h"
#include "storage/replace_file.h"

namespace mivo {

namespace {

// The candidates (ascending, every one in a probed list) the exhaustive scan
// keeps when it thins them by signs: the `keep` with the fewest sign
// disagreements with the query, ties by lower slot, ascending again. The
// distances are read from the lists' copy (the record file gives the same).
PostingList thin_by_signs(const IvfProbeData& data, std::span<const uint32_t> lists, std::span<const float> rotated,
                          const PostingList& candidates, uint64_t keep) {
  std::vector<uint64_t> is_candidate(candidates.back() / 64 + 1, 0);  // bit per slot
  for (const uint32_t slot : candidates) is_candidate[slot / 64] |= uint64_t{1} << (slot % 64);
  std::vector<uint8_t> sign_bits(rotated.size());
  for (size_t j = 0; j < rotated.size(); ++j) sign_bits[j] = rotated[j] >= 0.0f ? 1 : 0;  // NaN: 0
  std::vector<std::pair<uint32_t, uint32_t>> dist;  // (distance, slot)
  dist.reserve(candidates.size());
  std::vector<uint32_t> block_dist;
  for (const uint32_t c : lists) {
    const size_t begin = data.list_begin(c), end = data.list_end(c);  // begin: a block's first position
    if (begin == end) continue;
    const size_t first = begin / ScanShape::kBlockCodes;
    const size_t last = (end + ScanShape::kBlockCodes - 1) / ScanShape::kBlockCodes;
    block_dist.resize((last - first) * ScanShape::kBlockCodes);
    data.sign_distances(sign_bits, first, last, block_dist.data());
    const std::span<const uint32_t> slots = data.list_slots(c);
    for (size_t i = 0; i < slots.size(); ++i) {
      const uint32_t slot = slots[i];
      if (slot / 64 < is_candidate.size() && (is_candidate[slot / 64] >> (slot % 64) & 1) != 0) {
        dist.emplace_back(block_dist[i], slot);
      }
    }
  }
  if (keep < dist.size()) {
    std::nth_element(dist.begin(), dist.begin() + static_cast<ptrdiff_t>(keep), dist.end());
    dist.resize(static_cast<size_t>(keep));
  }
  PostingList kept(dist.size());
  for (size_t i = 0; i < dist.size(); ++i) kept[i] = dist[i].second;
  std::sort(kept.begin(), kept.end());
  return kept;
}

}  // namespace

Status Engine::create_coarse_index(uint64_t n_clusters) {
  if (n_clusters == 0) return Error(ivf_msg::n_clusters_zero());
  MIVO_TRY(check_open());
  // The index is keyed by slot: pending writes and a pending live-file
  // compaction are settled first, or the next flush would renumber the slots
  // and drop the index it had just built.
  MIVO_TRY(flush_with_snapshot());
  if (needs_compaction) {
    MIVO_TRY(compact_live_files());
    needs_compaction = false;
    MIVO_TRY(maybe_persist_state(false));
  }
  const std::vector<uint32_t> live = id_pool.live_slots();
  if (live.empty()) return ok_status();

  IvfIndex built = build_ivf(*quantizer, raw_vectors().codes, live, n_clusters);
  const std::string path = join_path(dir, ivf_format::kFileName);
  MIVO_TRY(replace_file(path, built.encode()));
  crash_point("create_coarse_index.after_rename");
  MIVO_ASSIGN_OR_RETURN(const std::string stored, read_file(path));
  if (!backend_is_local_dir) MIVO_TRY(backend->put(std::string(ivf_format::kFileName), stored));
  ivf = std::make_unique<IvfIndex>(std::move(built));
  ivf_probe.reset();
  return ok_status();
}

const IvfProbeData* Engine::ivf_probe_data() const {
  std::lock_guard<std::mutex> hold(ivf_probe_mutex);
  if (!ivf_probe && ivf) {
    const size_t records =
        static_cast<size_t>(std::min<uint64_t>(id_pool.slot_count(), live_codes.mapped_records()));
    ivf_probe = IvfProbeData::make(*quantizer, *ivf, records == 0 ? nullptr : live_codes.record(0), records);
  }
  return ivf_probe.get();
}

Result<std::vector<SearchHit>> Engine::ivf_search(std::span<const double> query, uint64_t nprobe,
                                                  const SearchParams& params) const {
  if (params.top_k == 0 || id_pool.live_count() == 0) return std::vector<SearchHit>();
  MIVO_TRY(check_open());
  if (!ivf || metric == Metric::l2) return search(query, params);
  const ProdQuantizer& q = *quantizer;
  MIVO_CHECK(query.size() == q.d, "ivf_search: query.len() must equal d");

  std::vector<double> qv(query.begin(), query.end());
  if (normalize) {
    double s = 0.0;
    for (double v : qv) s += v * v;
    const double norm = std::sqrt(s);
    if (norm > 1e-10) {
      for (double& v : qv) v /= norm;
    }
  }
  // The list road scores the lists' codes with the query's scan tables; the
  // rotated query they hold chooses the lists too.
  const IvfProbeData* data = ivf_probe_data();
  const bool list_road = ivf_through_lists && data->has_codes();
  PreparedQuery prepared;
  std::vector<float> rotated;
  if (list_road) {
    prepared = prepare_query(q, qv, QueryTables::scan_layout, query_table_budget);
  } else {
    const std::vector<float> x(qv.begin(), qv.end());
    rotated.resize(q.n);
    q.mse_quantizer.rotate(x, rotated);
  }
  const std::span<const float> r = list_road ? std::span<const float>(prepared.rotated) : std::span<const float>(rotated);
  const std::vector<uint32_t> lists = ivf_probe_lists(*ivf, r, nprobe, data);
  const auto scan_lists = [&](const PostingList* allowed) {
    return scan_ivf_lists(qv, prepared, params.top_k, *data, lists, allowed, params.rerank_factor, params.include_id,
                          params.include_metadata, params.include_document);
  };
  if (list_road && params.filter == nullptr) {
    // The exhaustive scan thins a long list of scattered candidates by the
    // sign prefilter (wide fast-mode codes): where it might, the candidate
    // list goes to it below, so the hits stay what it returns. The listed
    // slots bound the live ones from above.
    uint64_t listed = 0;
    for (const uint32_t c : lists) listed += data->list_end(c) - data->list_begin(c);
    if (!search::sign_prefilter_applies(q.index_bits(), q.fast_mode, CodeRecordLayout::of(q).packed_len, q.n, q.d,
                                        metric, listed)) {
      return scan_lists(nullptr);
    }
  }

  // The live slots of the probed lists, ascending: marked in a bitmap and
  // read back in order (cheaper than sorting the lists' concatenation).
  PostingList candidates;
  {
    std::vector<uint64_t> marked(ivf->slot_to_list.size() / 64 + 1, 0);
    for (const uint32_t c : lists) {
      for (const uint32_t slot : ivf->lists[c]) {
        if (id_pool.is_live(slot)) marked[slot / 64] |= uint64_t{1} << (slot % 64);
      }
    }
    for (size_t w = 0; w < marked.size(); ++w) {
      for (uint64_t bits = marked[w]; bits != 0; bits &= bits - 1) {
        candidates.push_back(static_cast<uint32_t>(w * 64 + static_cast<size_t>(__builtin_ctzll(bits))));
      }
    }
  }
  if (params.filter != nullptr) {
    if (std::optional<PostingList> allowed = prefilter(*params.filter, id_pool.live_slots())) {
      PostingList kept;
      std::set_intersection(candidates.begin(), candidates.end(), allowed->begin(), allowed->end(),
                            std::back_inserter(kept));
      candidates = std::move(kept);
    }
    // Each remaining candidate tested against the filter, as the exhaustive
    // scan would test it.
    candidates = retain_matching(candidates, *params.filter);
  }
  if (candidates.empty()) return std::vector<SearchHit>();
  if (list_road && !scan_thins_by_signs(candidates)) return scan_lists(&candidates);
  if (list_road && data->sign_distances_supported()) {
    // The exhaustive scan would thin them: thinned here from the copy, and
    // those kept scored from it.
    const uint64_t pool = search::scan_pool_size(params.top_k, rerank, params.rerank_factor, q.d, id_pool.live_count());
    const PostingList kept =
        thin_by_signs(*data, lists, prepared.rotated, candidates, search::sign_prefilter_keep(candidates.size(), pool));
    return scan_lists(&kept);
  }
  return brute_force_search(qv, params.top_k, nullptr, &candidates, params.rerank_factor, params.include_id,
                            params.include_metadata, params.include_document);
}

}  // namespace mivo
