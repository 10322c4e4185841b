// The generic source of the scoring kernels (similarity_adapter.kernels.hpp), built once for each instruction
// set by the file including it; everything here has internal linkage, so each build stays its file's own.
// `kernels_here` is the table of this file's build.
#pragma once

#include "vorl_pipeline/router/backend/native/semantic/similarity_adapter.kernels.hpp"

#include <cstring>

namespace vorl::router::semantic {
namespace {

// Eight float32 lanes: one AVX register where the build has them, two SSE ones otherwise.
typedef float Lanes __attribute__((vector_size(32)));
typedef float Quad __attribute__((vector_size(16)));
constexpr std::size_t kLanes = sizeof(Lanes) / sizeof(float);
constexpr std::size_t kQuadLanes = sizeof(Quad) / sizeof(float);

// The totals of four rows' lanes, one row's total a lane; each row's lanes added pairwise.
[[gnu::always_inline]] inline Quad totals_of(const Lanes &a, const Lanes &b, const Lanes &c, const Lanes &d) {
    const Quad fa = __builtin_shufflevector(a, a, 0, 1, 2, 3) + __builtin_shufflevector(a, a, 4, 5, 6, 7);
    const Quad fb = __builtin_shufflevector(b, b, 0, 1, 2, 3) + __builtin_shufflevector(b, b, 4, 5, 6, 7);
    const Quad fc = __builtin_shufflevector(c, c, 0, 1, 2, 3) + __builtin_shufflevector(c, c, 4, 5, 6, 7);
    const Quad fd = __builtin_shufflevector(d, d, 0, 1, 2, 3) + __builtin_shufflevector(d, d, 4, 5, 6, 7);
    // [a0 + a2, b0 + b2, a1 + a3, b1 + b3] and the same of c and d
    const Quad ab = __builtin_shufflevector(fa, fb, 0, 4, 1, 5) + __builtin_shufflevector(fa, fb, 2, 6, 3, 7);
    const Quad cd = __builtin_shufflevector(fc, fd, 0, 4, 1, 5) + __builtin_shufflevector(fc, fd, 2, 6, 3, 7);
    return __builtin_shufflevector(ab, cd, 0, 1, 4, 5) + __builtin_shufflevector(ab, cd, 2, 3, 6, 7);
}

// Room for the sums of `Rows` rows, in whole quads (the rows past the last stay zero).
template <std::size_t Rows>
constexpr std::size_t kQuadRows = (Rows + kQuadLanes - 1) / kQuadLanes * kQuadLanes;

// The totals of rows `First` to `First + 3` of a block of `Rows` rows (`width` floats apart, their whole lanes
// summed in `sums`), with the numbers from `tail` on added one by one: times `weights`, or squared without.
template <std::size_t Rows, std::size_t First>
[[gnu::always_inline]] inline Quad quad_totals(const Lanes (&sums)[kQuadRows<Rows>], const float *rows,
                                               std::size_t width, std::size_t tail, const float *weights) {
    Quad totals = totals_of(sums[First], sums[First + 1], sums[First + 2], sums[First + 3]);
    if (tail < width) [[unlikely]] {
        constexpr std::size_t kLast = Rows < First + kQuadLanes ? Rows : First + kQuadLanes;
#pragma GCC unroll 4
        for (std::size_t k = First; k < kLast; ++k) {
            const float *row = rows + k * width;
            for (std::size_t j = tail; j < width; ++j) {
                totals[k - First] += row[j] * (weights ? weights[j] : row[j]);
            }
        }
    }
    return totals;
}

// Rows `First` to `First + 3` of a block of `Rows` finished: their dot products (or, with `Squares`, their
// cosine similarities where their sums of squares allow, and those sums) stored; false when some row's sum of
// squares does not allow.
template <std::size_t Rows, std::size_t First, bool Squares>
[[gnu::always_inline]] inline bool finish_quad(const Lanes (&dot)[kQuadRows<Rows>],
                                               const Lanes (&square)[kQuadRows<Rows>], const float *rows,
                                               std::size_t width, std::size_t tail, const float *unit, float *dots,
                                               float *squares) {
    constexpr std::size_t kRows = Rows - First < kQuadLanes ? Rows - First : kQuadLanes;
    Quad totals = quad_totals<Rows, First>(dot, rows, width, tail, unit);
    bool in_range = true;
    if constexpr (Squares) {
        const Quad squared = quad_totals<Rows, First>(square, rows, width, tail, nullptr);
        const auto usable = (squared > 1e-30f) & (squared < 1e30f);
        const Quad norms = __builtin_ia32_sqrtps(squared);  // SSE, in every x86-64 build
        totals = usable ? totals / norms : totals;
        constexpr int kAll = (1 << kRows) - 1;
        in_range = (__builtin_ia32_movmskps(reinterpret_cast<Quad>(usable)) & kAll) == kAll;
        std::memcpy(squares + First, &squared, kRows * sizeof(float));
    }
    std::memcpy(dots + First, &totals, kRows * sizeof(float));
    return in_range;
}

// The dot products of `Rows` rows (`width` floats apart) with `unit` into `dots` and, with `Squares`, their
// sums of squares into `squares` and their cosine similarities into `dots` in place of the products where the
// squares allow (false when some row's do not): sums kept in float32 lanes that read each number once.
template <std::size_t Rows, bool Squares>
[[gnu::always_inline]] inline bool row_block(const float *first, std::size_t width, const float *unit, float *dots,
                                             float *squares) {
    Lanes dot[kQuadRows<Rows>] = {};
    Lanes square[kQuadRows<Rows>] = {};
    std::size_t i = 0;
#pragma GCC unroll 4
    for (; i + kLanes <= width; i += kLanes) {
        Lanes weights;
        std::memcpy(&weights, unit + i, sizeof weights);
#pragma GCC unroll 8
        for (std::size_t k = 0; k < Rows; ++k) {
            Lanes numbers;
            std::memcpy(&numbers, first + k * width + i, sizeof numbers);
            dot[k] += numbers * weights;
            if constexpr (Squares) {
                square[k] += numbers * numbers;
            }
        }
    }
    bool in_range = finish_quad<Rows, 0, Squares>(dot, square, first, width, i, unit, dots, squares);
    if constexpr (Rows > kQuadLanes) {
        in_range &= finish_quad<Rows, kQuadLanes, Squares>(dot, square, first, width, i, unit, dots, squares);
    }
    return in_range;
}

// The sums of `Rows` rows from `row` on; `row` moves past them.
template <std::size_t Rows, bool Squares>
[[gnu::always_inline]] inline bool next_rows(std::size_t &row, const float *rows, std::size_t width,
                                             const float *unit, float *dots, float *squares) {
    const bool in_range =
        row_block<Rows, Squares>(rows + row * width, width, unit, dots + row, Squares ? squares + row : nullptr);
    row += Rows;
    return in_range;
}

// Every row in blocks of rows sharing each load of the input: eight rows' sums stay in registers for dot products
// alone, four with their squares; the last rows in blocks of their own.
template <bool Squares>
[[gnu::always_inline]] inline bool row_sums(const float *rows, std::size_t count, std::size_t width,
                                            const float *unit, float *dots, float *squares) {
    constexpr std::size_t kBlock = Squares ? 4 : 8;
    std::size_t row = 0;
    bool in_range = true;
    while (row + kBlock <= count) {
        in_range &= next_rows<kBlock, Squares>(row, rows, width, unit, dots, squares);
    }
    if (kBlock > 4 && row + 4 <= count) {
        in_range &= next_rows<4, Squares>(row, rows, width, unit, dots, squares);
    }
    switch (count - row) {
    case 3:
        return next_rows<3, Squares>(row, rows, width, unit, dots, squares) && in_range;
    case 2:
        return next_rows<2, Squares>(row, rows, width, unit, dots, squares) && in_range;
    case 1:
        return next_rows<1, Squares>(row, rows, width, unit, dots, squares) && in_range;
    default:
        return in_range;
    }
}

void unit_row_dots(const float *rows, std::size_t count, std::size_t width, const float *unit, float *dots) {
    row_sums<false>(rows, count, width, unit, dots, nullptr);
}

bool live_row_scores(const float *rows, std::size_t count, std::size_t width, const float *unit, float *scores,
                     float *squares) {
    return row_sums<true>(rows, count, width, unit, scores, squares);
}

// Whether `items` start with the run's addresses: sixteen at a time in four vectors, then four at a time,
// their differences gathered by OR.
[[gnu::always_inline]] inline bool evenly_spaced(const void *const *items, const AddressRun &run) {
    using Addresses = std::uintptr_t __attribute__((vector_size(4 * sizeof(std::uintptr_t))));
    constexpr std::ptrdiff_t kBlock = 16;
    const std::uintptr_t first = run.first;
    const std::uintptr_t step = run.step;
    const std::uintptr_t step4 = 4 * step;
    Addresses expected0 = {first, first + step, first + 2 * step, first + 3 * step};
    Addresses expected1 = expected0 + step4;
    Addresses expected2 = expected1 + step4;
    Addresses expected3 = expected2 + step4;
    const std::uintptr_t advance = kBlock * step;
    Addresses differ = {0, 0, 0, 0};
    std::ptrdiff_t i = 0;
    for (; i + kBlock <= run.count; i += kBlock) {
        Addresses block0, block1, block2, block3;
        std::memcpy(&block0, items + i, sizeof block0);
        std::memcpy(&block1, items + i + 4, sizeof block1);
        std::memcpy(&block2, items + i + 8, sizeof block2);
        std::memcpy(&block3, items + i + 12, sizeof block3);
        differ |= (block0 ^ expected0) | (block1 ^ expected1) | (block2 ^ expected2) | (block3 ^ expected3);
        expected0 += advance;
        expected1 += advance;
        expected2 += advance;
        expected3 += advance;
    }
    for (; i + 4 <= run.count; i += 4) {  // the run's last whole vectors of four
        Addresses block;
        std::memcpy(&block, items + i, sizeof block);
        differ |= block ^ expected0;
        expected0 += step4;
    }
    std::uintptr_t rest = differ[0] | differ[1] | differ[2] | differ[3];
    for (; i < run.count; ++i) {
        rest |= reinterpret_cast<std::uintptr_t>(items[i]) ^ (first + step * static_cast<std::uintptr_t>(i));
    }
    return rest == 0;
}

bool runs_hold(const void *const *items, const AddressRun *runs, std::size_t count) {
    for (const AddressRun *run = runs; run != runs + count; ++run) {
        if (!evenly_spaced(items, *run)) {
            return false;
        }
        items += run->count;
    }
    return true;
}

constexpr Kernels kernels_here = {unit_row_dots, live_row_scores, runs_hold};

}  // namespace
}  // namespace vorl::router::semantic
