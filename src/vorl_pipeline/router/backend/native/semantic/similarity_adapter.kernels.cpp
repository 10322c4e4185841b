// The scoring kernels built for the baseline instruction set, and the choice of the version the processor runs.
#include "vorl_pipeline/router/backend/native/semantic/similarity_adapter.kernel_body.hpp"

namespace vorl::router::semantic {

const Kernels kBaselineKernels = kernels_here;

namespace {

const Kernels &chosen_kernels() {
    __builtin_cpu_init();  // may run before the constructor that fills in the processor's features
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? kAvx2Kernels : kBaselineKernels;
}

const Kernels &kChosen = chosen_kernels();

}  // namespace

const Kernels &kernels() { return kChosen; }

}  // namespace vorl::router::semantic
