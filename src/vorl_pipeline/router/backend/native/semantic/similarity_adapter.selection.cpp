// Scoring of NativeSimilarityAdapter: the input against every row of the route matrix, one matrix-vector
// product plus a pass over the scores (live rows scored straight from their arrays). Scores within float32 rounding of the best are
// recomputed exactly in double precision from the cached vectors, so thresholds and ties see exact
// cosine similarities. An input or candidate vector holding a NaN or an infinity fails the scoring; a
// zero vector scores 0.0.
#include "vorl_pipeline/router/backend/native/semantic/similarity_adapter.kernels.hpp"
#include "vorl_pipeline/router/backend/native/semantic/similarity_adapter.parts.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorl::router::semantic {

namespace {

// The numbers of a sequence as doubles; `not_a_sequence` is the TypeError's message for anything else.
std::vector<double> numbers_of(py::handle sequence, const char *not_a_sequence) {
    py::object items = py::reinterpret_steal<py::object>(PySequence_Fast(sequence.ptr(), not_a_sequence));
    if (!items) {
        throw py::error_already_set();
    }
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(items.ptr());
    PyObject **values = PySequence_Fast_ITEMS(items.ptr());
    std::vector<double> result(static_cast<size_t>(size));
    double *numbers = result.data();
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject *value = values[i];
        if (PyFloat_CheckExact(value)) [[likely]] {
            numbers[i] = PyFloat_AS_DOUBLE(value);
            continue;
        }
        numbers[i] = PyFloat_AsDouble(value);
        if (numbers[i] == -1.0 && PyErr_Occurred()) {
            throw py::error_already_set();
        }
    }
    return result;
}

// Two doubles (one SSE register), and their comparison masks.
typedef double Doubles __attribute__((vector_size(16)));
using Masks = decltype(Doubles{} < Doubles{});
typedef float Pair __attribute__((vector_size(8)));
constexpr size_t kDoubleLanes = sizeof(Doubles) / sizeof(double);

[[noreturn]] void raise_not_numbers() {
    vp::raise(py::handle(PyExc_ValueError), "The similarity scores are not numbers. Check the embedding vectors.");
}

// `values` times the power of two that brings the largest magnitude into [0.5, 1): exact, so every cosine is as
// before, and no square overflows or underflows on the way. False, the values left as they are, when one of them
// is a NaN or an infinity.
bool scale_to_unit_range(std::vector<double> &values) {
    // The largest magnitude and whether every number is finite, two numbers at a time.
    const size_t size = values.size();
    double *numbers = values.data();
    constexpr double kFinite = std::numeric_limits<double>::max();
    constexpr long long kMagnitudeBits = std::numeric_limits<long long>::max();  // all but the sign
    Doubles largest_lanes = {};
    Masks finite_lanes = ~Masks{};
    size_t i = 0;
    for (; i + kDoubleLanes <= size; i += kDoubleLanes) {
        Doubles lanes;
        std::memcpy(&lanes, numbers + i, sizeof lanes);
        const Doubles magnitudes = reinterpret_cast<Doubles>(reinterpret_cast<Masks>(lanes) & kMagnitudeBits);
        finite_lanes &= magnitudes <= kFinite;
        largest_lanes = magnitudes > largest_lanes ? magnitudes : largest_lanes;
    }
    double largest = 0.0;
    bool finite = true;
    for (size_t lane = 0; lane < kDoubleLanes; ++lane) {
        finite &= finite_lanes[lane] != 0;
        largest = largest_lanes[lane] > largest ? largest_lanes[lane] : largest;
    }
    for (; i < size; ++i) {
        const double magnitude = std::fabs(numbers[i]);
        finite &= magnitude <= kFinite;
        largest = magnitude > largest ? magnitude : largest;
    }
    if (!finite) {
        return false;
    }
    if (largest > 0.0) {
        int exponent = 0;
        std::frexp(largest, &exponent);
        if (exponent >= -1022) {  // the factor 2^-exponent is a double: multiplying by it is exact as ldexp
            const double factor = std::ldexp(1.0, -exponent);
            for (i = 0; i + kDoubleLanes <= size; i += kDoubleLanes) {
                Doubles lanes;
                std::memcpy(&lanes, numbers + i, sizeof lanes);
                lanes *= factor;
                std::memcpy(numbers + i, &lanes, sizeof lanes);
            }
            for (; i < size; ++i) {
                numbers[i] *= factor;
            }
        } else {
            for (double &value : values) {
                value = std::ldexp(value, -exponent);
            }
        }
    }
    return true;
}

// The input embedding's numbers (scaled into the unit range), with their sum of squares and its square root.
struct Query {
    std::vector<double> values;
    double squared;
    double norm;
    std::vector<float> unit;  // values / norm in float32 (zeros for a zero input)
};

// Exact cosine similarity of the input with one cached vector's numbers (0.0 when either is a zero vector).
double exact_similarity(const Query &query, std::vector<double> values) {
    if (values.size() != query.values.size()) {
        vp::raise(py::handle(PyExc_ValueError), "A cached vector does not have the input embedding's length.");
    }
    if (!scale_to_unit_range(values)) {
        raise_not_numbers();
    }
    double dot = 0.0;
    double squared = 0.0;
    for (size_t i = 0; i < values.size(); ++i) {
        dot += values[i] * query.values[i];
        squared += values[i] * values[i];
    }
    const double norms = std::sqrt(squared) * query.norm;
    if (!(norms > 0.0)) {  // a zero vector
        return 0.0;
    }
    const double score = dot / norms;
    // The rounded square roots can put a vector in the input's direction (the square of its dot product
    // with the input is the product of the squared norms: the input itself, or a multiple of it by a
    // power of two) just below 1.0; it scores at least 1.0, so a threshold of 1.0 takes it.
    const double product = squared * query.squared;
    const bool same_direction = dot > 0.0 && std::isnormal(product) && dot * dot == product;
    return same_direction ? std::max(score, 1.0) : score;
}

// The score of one live row of the input's width from its float32 sums: its cosine similarity, as the product
// over a unit row gives it (NaN for a row holding a NaN or an infinity, 0 for a zero row). A row whose squares
// leave float32's range is summed again in double.
float live_row_score(const float *row, float dot, float squared, const Query &query) {
    if (std::isnan(dot) || std::isnan(squared)) {
        return std::numeric_limits<float>::quiet_NaN();
    }
    if (in_float_range(squared)) {
        return dot / std::sqrt(squared);
    }
    const size_t width = query.values.size();
    double exact_dot = 0.0;
    double exact_squared = 0.0;
    for (size_t k = 0; k < width; ++k) {
        exact_dot += static_cast<double>(row[k]) * query.values[k];
        exact_squared += static_cast<double>(row[k]) * row[k];
    }
    if (!std::isfinite(exact_squared) || !std::isfinite(exact_dot)) {
        return std::numeric_limits<float>::quiet_NaN();
    }
    const double norms = std::sqrt(exact_squared) * query.norm;
    return norms > 0.0 ? static_cast<float>(exact_dot / norms) : 0.0f;
}

// The float32 score of every row of the routes, in row order.
struct RowScores {
    std::unique_ptr<float[]> values;
    size_t size;
};

// The float32 scores of every row against the unit input vector: the matrix's rows by one product, live rows
// from their arrays; the rows of routes that are no candidates score minus infinity.
RowScores row_scores(const RouteMatrix &index, const Query &query, const std::vector<char> &candidate) {
    const Kernels &kernel = kernels();
    const size_t width = query.values.size();
    const size_t size = index.segments.empty() ? 0 : static_cast<size_t>(index.segments.back().end);
    RowScores scores{std::make_unique_for_overwrite<float[]>(size), size};
    std::vector<float> squares;
    // Candidate routes whose unit rows follow one another in the matrix are scored by one product.
    const Segment *cached_run = nullptr;
    size_t cached_rows = 0;
    const auto score_cached_run = [&] {
        if (cached_rows > 0) {
            kernel.unit_row_dots(index.unit_rows() + cached_run->cached_begin * index.dimension, cached_rows, width,
                                 query.unit.data(), scores.values.get() + cached_run->begin);
        }
        cached_rows = 0;
    };
    for (size_t k = 0; k < index.segments.size(); ++k) {
        const Segment &segment = index.segments[k];
        float *out = scores.values.get() + segment.begin;
        const size_t count = static_cast<size_t>(segment.end - segment.begin);
        const bool cached = candidate[k] && !segment.live.held();
        if (cached && cached_rows > 0 && cached_run->begin + static_cast<Py_ssize_t>(cached_rows) == segment.begin &&
            cached_run->cached_begin + static_cast<Py_ssize_t>(cached_rows) == segment.cached_begin) {
            cached_rows += count;
            continue;
        }
        score_cached_run();
        if (cached) {
            cached_run = &segment;
            cached_rows = count;
        } else if (!candidate[k]) {
            std::fill_n(out, count, -std::numeric_limits<float>::infinity());
        } else {
            squares.resize(count);
            if (!kernel.live_row_scores(segment.live.row(0), count, width, query.unit.data(), out, squares.data())) {
                for (size_t row = 0; row < count; ++row) {
                    if (!in_float_range(squares[row])) {
                        out[row] = live_row_score(segment.live.row(static_cast<Py_ssize_t>(row)), out[row],
                                                  squares[row], query);
                    }
                }
            }
        }
    }
    score_cached_run();
    return scores;
}

// The rows of float32 scores at or above their best less `window` (the bound taken in float32), in row order;
// none when a score is NaN. Four scores at a time.
std::vector<Py_ssize_t> rows_near_best(const RowScores &scores, double window) {
    typedef float Quad __attribute__((vector_size(16)));
    constexpr size_t kQuad = sizeof(Quad) / sizeof(float);
    const float *values = scores.values.get();
    const size_t whole = scores.size - scores.size % kQuad;
    Quad best_lanes = Quad{} - std::numeric_limits<float>::infinity();
    decltype(Quad{} != Quad{}) nan_lanes = {};
    for (size_t i = 0; i < whole; i += kQuad) {
        Quad lanes;
        std::memcpy(&lanes, values + i, sizeof lanes);
        nan_lanes |= lanes != lanes;
        best_lanes = lanes > best_lanes ? lanes : best_lanes;
    }
    float best = -std::numeric_limits<float>::infinity();
    bool any_nan = false;
    for (size_t lane = 0; lane < kQuad; ++lane) {
        any_nan |= nan_lanes[lane] != 0;
        best = std::max(best, best_lanes[lane]);
    }
    for (size_t i = whole; i < scores.size; ++i) {
        any_nan |= std::isnan(values[i]);
        best = std::max(best, values[i]);
    }
    if (any_nan) {
        return {};
    }
    const float bound = static_cast<float>(static_cast<double>(best) - window);
    std::vector<Py_ssize_t> near;
    const auto take = [&](size_t row) {
        if (values[row] >= bound) {
            near.push_back(static_cast<Py_ssize_t>(row));
        }
    };
    for (size_t i = 0; i < whole; i += kQuad) {
        Quad lanes;
        std::memcpy(&lanes, values + i, sizeof lanes);
        const auto reached = lanes >= bound;
        if ((reached[0] | reached[1] | reached[2] | reached[3]) != 0) {
            for (size_t row = i; row < i + kQuad; ++row) {
                take(row);
            }
        }
    }
    for (size_t row = whole; row < scores.size; ++row) {
        take(row);
    }
    return near;
}

// The numbers of the vector at `row` of a segment, as doubles.
std::vector<double> vector_numbers(const Segment &segment, Py_ssize_t row) {
    const Py_ssize_t position = row - segment.begin;
    if (segment.live.held()) {
        const float *first = segment.live.row(position);
        return std::vector<double>(first, first + segment.live.width());
    }
    py::object vector;
    if (PyList_CheckExact(segment.source.ptr()) || PyTuple_CheckExact(segment.source.ptr())) {
        vector = py::reinterpret_borrow<py::object>(PySequence_Fast_ITEMS(segment.source.ptr())[position]);
    } else {
        vector = segment.source[py::int_(position)];
    }
    return is_list_or_tuple(vector) ? numbers_of(vector, "a vector must be a sequence") : array_numbers_of(vector);
}

// The input embedding as a query: its numbers scaled into the unit range, their norm and the float32 unit vector.
Query query_of(py::handle input_embedding, Py_ssize_t dimension) {
    Query query{numbers_of(input_embedding, "The input embedding must be a sequence of numbers."), 0.0, 0.0, {}};
    if (static_cast<Py_ssize_t>(query.values.size()) != dimension) {
        vp::raise(py::handle(PyExc_ValueError), "The input embedding must be a vector of " + std::to_string(dimension) +
                                                    " numbers, like the route vectors.");
    }
    if (!scale_to_unit_range(query.values)) {
        raise_not_numbers();
    }
    for (double value : query.values) {
        query.squared += value * value;
    }
    query.norm = std::sqrt(query.squared);
    const size_t size = query.values.size();
    query.unit.resize(size);
    if (query.norm > 0.0) {
        const double *values = query.values.data();
        float *unit = query.unit.data();
        size_t i = 0;
        for (; i + kDoubleLanes <= size; i += kDoubleLanes) {
            Doubles lanes;
            std::memcpy(&lanes, values + i, sizeof lanes);
            const Pair rounded = __builtin_convertvector(lanes / query.norm, Pair);
            std::memcpy(unit + i, &rounded, sizeof rounded);
        }
        for (; i < size; ++i) {
            unit[i] = static_cast<float>(values[i] / query.norm);
        }
    }
    return query;
}

}  // namespace

py::object select_best(py::handle self, py::handle input_embedding, py::handle route_filter) {
    // While the adapter's dictionaries are unchanged, its routes are the stored ones, each with its vectors.
    py::object stored_object = self.attr(VP_STR("_route_matrix"));
    PyObject *stored = unchanged_store(self, stored_object);
    // Per stored route, whether a filter restricting the routes takes it: only those routes' vectors are checked
    // for changes, as only their rows are scored.
    std::optional<std::vector<char>> taken;
    if (stored && !route_filter.is_none() && route_filter.ptr() != stored_available(stored).ptr()) {
        taken = stored_routes_taken(stored, route_filter);
    }
    std::vector<py::object> routes;  // made when the stored routes do not serve
    RouteMatrix index;
    if (!(stored && reuse_stored(stored, nullptr, index, taken ? &*taken : nullptr))) {
        stored = nullptr;
        taken.reset();
        index = RouteMatrix{};
        routes = ordered_routes(self);
        index = current_matrix(self, routes);
    }
    // The stored routes are the segments' own, in order.
    const size_t route_count = stored ? index.segments.size() : routes.size();
    const auto route_at = [&](size_t i) { return stored ? py::handle(index.segments[i].route) : py::handle(routes[i]); };
    const auto segment_at = [&](size_t i) { return stored ? static_cast<int>(i) : index.segment_of[i]; };
    // The available routes as a filter restrict nothing.
    const bool filtered =
        !route_filter.is_none() && !(stored && route_filter.ptr() == stored_available(stored).ptr());
    std::vector<char> candidate(index.segments.size(), false);
    size_t candidate_count = 0;
    for (size_t i = 0; i < route_count; ++i) {
        if (filtered && !(taken ? (*taken)[i] != 0 : contains(route_filter, route_at(i)))) {
            continue;
        }
        const int position = segment_at(i);
        if (position < 0) {
            vp::raise(py::handle(PyExc_LookupError), "No embeddings are cached for route " +
                                                         vp::safe_repr(route_at(i)) + ".");
        }
        const Segment &segment = index.segments[position];
        if (segment.begin == segment.end) {
            vp::raise(py::handle(PyExc_ValueError), "Route " + vp::safe_repr(route_at(i)) + " has no example vectors.");
        }
        candidate[position] = true;
        ++candidate_count;
    }
    if (candidate_count == 0) {
        vp::raise(py::handle(PyExc_ValueError), "There are no routes to select from.");
    }

    const Query query = query_of(input_embedding, index.dimension);
    const RowScores scores = row_scores(index, query, candidate);
    // Rows that float32 rounding may have put below the true best are scored exactly, in row order
    // (which is route order), so ties keep the earlier route.
    const double window = 1e-6 + 2.5e-7 * static_cast<double>(index.dimension);
    const std::vector<Py_ssize_t> near = rows_near_best(scores, window);
    const Segment *best = nullptr;
    double best_score = -std::numeric_limits<double>::infinity();
    size_t k = 0;
    for (const Py_ssize_t row : near) {
        while (index.segments[k].end <= row) {
            ++k;
        }
        const Segment &segment = index.segments[k];
        const double exact = exact_similarity(query, vector_numbers(segment, row));
        if (exact > best_score) {  // strictly greater: ties keep the earlier route
            best_score = exact;
            best = &segment;
        }
    }
    if (best == nullptr) {
        raise_not_numbers();
    }
    return py::make_tuple(best->route, best_score);
}

}  // namespace vorl::router::semantic
