/*
 * Builds the layout from the quantizer's dimension, index width and fast-mode flag.
 */
#include "quantizer/code_record.h"

#include "quantizer/prod.h"

namespace mivo {

CodeRecordLayout CodeRecordLayout::of(const ProdQuantizer& quantizer) {
  return of(quantizer.n, quantizer.index_bits(), quantizer.fast_mode);
}

}  // namespace mivo
