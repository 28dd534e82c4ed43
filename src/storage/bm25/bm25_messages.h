// Every user-facing text of the text analyzer and the BM25 index file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mivo::bm25_msg {

// parse_text_language: a language outside the stemmer table.
std::string unknown_text_language(std::string_view name);

// bm25.idx decoding. Open never reports these (a damaged file gives an empty
// index that the engine rebuilds); they say why a file was not used.
std::string invalid_magic();
std::string payload_length_mismatch(uint64_t header_says, uint64_t file_has);
std::string payload_damaged(std::string_view field, uint64_t offset);
std::string posting_out_of_order(uint64_t term, uint32_t slot, uint32_t previous);
std::string posting_without_document(uint64_t term, uint32_t slot);
std::string posting_tf_out_of_range(uint64_t term, uint32_t slot, uint32_t tf, uint32_t length);
std::string empty_posting_list(uint64_t term);
std::string empty_document(uint32_t slot);

}  // namespace mivo::bm25_msg
