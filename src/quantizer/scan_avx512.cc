// AVX-512 block kernels of the scan.
#include "quantizer/scan_kernels.h"

namespace mivo::detail {

const ScanKernels* avx512_scan_kernels() { return nullptr; }

}  // namespace mivo::detail
