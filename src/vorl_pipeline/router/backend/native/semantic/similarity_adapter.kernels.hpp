// Private to the module vorl_pipeline.router.backend.native.semantic.similarity_adapter: the loops that read
// every number of a routing call (the scoring products and the list vectors' change check). One generic source,
// similarity_adapter.kernel_body.hpp, is built for the baseline instruction set (similarity_adapter.kernels.cpp)
// and for AVX2 with fused multiply-adds (similarity_adapter.avx2_kernels.cpp); `kernels()` is the version the
// processor runs, chosen by its features when the module loads.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorl::router::semantic {

// `count` addresses `step` apart from `first` on: numbers made one after another lie evenly spaced.
struct AddressRun {
    std::uintptr_t first;
    std::uintptr_t step;
    std::ptrdiff_t count;
};

struct Kernels {
    // dots[k]: row k times `unit`, for `count` rows of `width` floats one after another.
    void (*unit_row_dots)(const float *rows, std::size_t count, std::size_t width, const float *unit, float *dots);
    // The cosine similarity of each row with the unit vector `unit` in scores[k] and the row's sum of squares in
    // squares[k]; a row whose sum of squares lies outside float32's safe range (or is not a number) keeps its
    // dot product in scores[k]. False when there is such a row.
    bool (*live_row_scores)(const float *rows, std::size_t count, std::size_t width, const float *unit,
                            float *scores, float *squares);
    // Whether `items` start with the addresses of the `count` runs, one run after another.
    bool (*runs_hold)(const void *const *items, const AddressRun *runs, std::size_t count);
};

extern const Kernels kBaselineKernels;
extern const Kernels kAvx2Kernels;

const Kernels &kernels();

// Whether a float32 sum of squares leaves room for its square root and a division by it.
inline bool in_float_range(float squared) { return squared > 1e-30f && squared < 1e30f; }

}  // namespace vorl::router::semantic
