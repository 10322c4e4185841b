// The scoring kernels built for AVX2 with fused multiply-adds.
#include "vorl_pipeline/router/backend/native/semantic/similarity_adapter.kernels.hpp"

#include <cstring>

#pragma GCC target("avx2,fma")
#include "vorl_pipeline/router/backend/native/semantic/similarity_adapter.kernel_body.hpp"

namespace vorl::router::semantic {

const Kernels kAvx2Kernels = kernels_here;

}  // namespace vorl::router::semantic
