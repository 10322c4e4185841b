// Routing and scoring of NativeSimilarityAdapter.
//
// Every cached example vector lives, normalised once, as one row of a contiguous float32 matrix in
// selection order, so scoring an input is one matrix-vector product plus a pass over the scores. The
// matrix is derived from `_route_embeddings` and rebuilt (reusing the rows of unchanged routes) when
// the cache's routes or their vector lists change. Scores within float32 rounding of the best are
// recomputed exactly in double precision from the cached vectors, so thresholds and ties see exact
// cosine similarities.
#include "vorl_pipeline/router/backend/native/semantic/similarity_adapter.parts.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace vorl::router::semantic {

namespace {
using vp::Coro;

#define NUMPY(name) VP_IMPORT("numpy", name)

// A C-contiguous buffer of a NumPy array, released when it goes out of scope.
class ArrayBuffer {
public:
    ArrayBuffer(py::handle array, bool writable) {
        if (PyObject_GetBuffer(array.ptr(), &view_, PyBUF_C_CONTIGUOUS | (writable ? PyBUF_WRITABLE : 0)) != 0) {
            throw py::error_already_set();
        }
    }
    ~ArrayBuffer() { PyBuffer_Release(&view_); }
    ArrayBuffer(const ArrayBuffer &) = delete;
    ArrayBuffer &operator=(const ArrayBuffer &) = delete;

    template <typename T>
    T *data() const {
        return static_cast<T *>(view_.buf);
    }

private:
    Py_buffer view_{};
};

// One route's rows of the matrix: [begin, end), and the vector list they were made from.
struct Segment {
    py::object route;
    py::object source;
    Py_ssize_t begin;
    Py_ssize_t end;
};

struct RouteMatrix {
    py::object matrix;              // (rows, dimension) float32, unit rows (a zero vector stays zero)
    std::vector<Segment> segments;  // the cached routes, in selection order
    std::vector<int> segment_of;    // per ordered route: its segment, or -1 when it has no vectors
};

bool same_route(py::handle a, py::handle b) {
    if (a.ptr() == b.ptr()) {
        return true;
    }
    const int equal = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (equal < 0) {
        throw py::error_already_set();
    }
    return equal == 1;
}

// The cache entry of `route`, or a null object when it has none.
py::object cached_vectors(py::handle entries, py::handle route) {
    if (PyDict_CheckExact(entries.ptr())) {
        PyObject *found = nullptr;
        if (PyDict_GetItemRef(entries.ptr(), route.ptr(), &found) < 0) {
            throw py::error_already_set();
        }
        return py::reinterpret_steal<py::object>(found);
    }
    return contains(entries, route) ? py::object(entries[route]) : py::object();
}

// The unit rows of one route's vectors.
py::object normalised_rows(py::handle route, py::handle vectors) {
    py::object rows = NUMPY("asarray")(vectors, py::arg("dtype") = NUMPY("float32"));
    if (py::int_(rows.attr("ndim")).cast<int>() != 2) {
        vp::raise(py::handle(PyExc_ValueError), "The cached vectors of route " + vp::safe_repr(route) +
                                                    " must be a list of equal-length number vectors.");
    }
    py::object norms = VP_IMPORT("numpy.linalg", "norm")(rows, py::arg("axis") = 1, py::arg("keepdims") = true);
    return NUMPY("divide")(rows, norms, py::arg("out") = NUMPY("zeros_like")(rows),
                           py::arg("where") = norms.attr("__gt__")(0));
}

// A matrix over the given (route, vectors) pairs; rows of routes whose vector list is unchanged are
// copied from `previous`.
py::object build_matrix(const std::vector<std::pair<py::object, py::object>> &present, py::handle previous,
                        std::vector<Segment> &segments) {
    py::dict reusable;  // route -> (source, begin, end) of the previous matrix
    py::object previous_matrix;
    if (PyTuple_Check(previous.ptr())) {
        previous_matrix = previous[py::int_(0)];
        for (py::handle entry : previous[py::int_(1)]) {
            reusable[entry[py::int_(0)]] = entry;
        }
    }
    py::list blocks;
    Py_ssize_t rows = 0;
    Py_ssize_t dimension = -1;
    for (const auto &[route, source] : present) {
        const Py_ssize_t count = py::len(source);
        py::object block;
        py::object old = reusable.contains(route) ? py::object(reusable[route]) : py::object();
        if (old && old[py::int_(1)].ptr() == source.ptr() &&
            py::int_(old[py::int_(3)]).cast<Py_ssize_t>() - py::int_(old[py::int_(2)]).cast<Py_ssize_t>() == count) {
            py::object range = py::reinterpret_steal<py::object>(
                PySlice_New(old[py::int_(2)].ptr(), old[py::int_(3)].ptr(), nullptr));
            block = previous_matrix[range];
        } else if (count > 0) {
            block = normalised_rows(route, source);
        }
        if (block) {
            const Py_ssize_t width = py::int_(block.attr("shape")[py::int_(1)]).cast<Py_ssize_t>();
            if (dimension >= 0 && width != dimension) {
                vp::raise(py::handle(PyExc_ValueError), "The cached vectors of route " + vp::safe_repr(route) +
                                                            " have " + std::to_string(width) +
                                                            " values, those of the routes before it " +
                                                            std::to_string(dimension) + ".");
            }
            dimension = width;
            blocks.append(block);
        }
        segments.push_back(Segment{route, source, rows, rows + count});
        rows += count;
    }
    if (py::len(blocks) == 0) {
        return NUMPY("zeros")(py::make_tuple(0, 0), py::arg("dtype") = NUMPY("float32"));
    }
    return NUMPY("ascontiguousarray")(NUMPY("concatenate")(blocks), py::arg("dtype") = NUMPY("float32"));
}

// The matrix of the adapter's cached routes, rebuilt when the cache no longer matches it.
RouteMatrix current_matrix(py::handle self, const std::vector<py::object> &routes) {
    py::object entries = self.attr(VP_STR("_route_embeddings"));
    std::vector<std::pair<py::object, py::object>> present;
    RouteMatrix result;
    result.segment_of.assign(routes.size(), -1);
    for (size_t index = 0; index < routes.size(); ++index) {
        py::object vectors = cached_vectors(entries, routes[index]);
        if (vectors) {
            result.segment_of[index] = static_cast<int>(present.size());
            present.emplace_back(routes[index], vectors);
        }
    }
    py::object stored = self.attr(VP_STR("_route_matrix"));
    if (PyTuple_Check(stored.ptr())) {
        py::tuple stored_segments = stored[py::int_(1)];
        bool valid = py::len(stored_segments) == present.size();
        for (size_t k = 0; valid && k < present.size(); ++k) {
            py::handle entry = stored_segments[k];
            const Py_ssize_t begin = py::int_(entry[py::int_(2)]).cast<Py_ssize_t>();
            const Py_ssize_t end = py::int_(entry[py::int_(3)]).cast<Py_ssize_t>();
            valid = entry[py::int_(1)].ptr() == present[k].second.ptr() &&
                    py::len(present[k].second) == static_cast<size_t>(end - begin) &&
                    same_route(entry[py::int_(0)], present[k].first);
            if (valid) {
                result.segments.push_back(Segment{present[k].first, present[k].second, begin, end});
            }
        }
        if (valid) {
            result.matrix = stored[py::int_(0)];
            return result;
        }
        result.segments.clear();
    }
    result.matrix = build_matrix(present, stored, result.segments);
    py::tuple stored_segments(result.segments.size());
    for (size_t k = 0; k < result.segments.size(); ++k) {
        const Segment &segment = result.segments[k];
        stored_segments[k] = py::make_tuple(segment.route, segment.source, segment.begin, segment.end);
    }
    self.attr(VP_STR("_route_matrix")) = py::make_tuple(result.matrix, stored_segments);
    return result;
}

// Exact cosine similarity of the input with one cached vector (0.0 when either is a zero vector).
double exact_similarity(const double *input, double input_norm, Py_ssize_t dimension, py::handle vector) {
    py::object items = py::reinterpret_steal<py::object>(PySequence_Fast(vector.ptr(), "a vector must be a sequence"));
    if (!items) {
        throw py::error_already_set();
    }
    if (PySequence_Fast_GET_SIZE(items.ptr()) != dimension) {
        vp::raise(py::handle(PyExc_ValueError), "A cached vector does not have the input embedding's length.");
    }
    PyObject **values = PySequence_Fast_ITEMS(items.ptr());
    double dot = 0.0;
    double squared = 0.0;
    for (Py_ssize_t i = 0; i < dimension; ++i) {
        const double value = PyFloat_AsDouble(values[i]);
        if (value == -1.0 && PyErr_Occurred()) {
            throw py::error_already_set();
        }
        dot += value * input[i];
        squared += value * value;
    }
    const double norms = std::sqrt(squared) * input_norm;
    return norms > 0.0 ? dot / norms : 0.0;
}

py::object select_best(py::handle self, py::handle input_embedding, py::handle route_filter) {
    const std::vector<py::object> routes = ordered_routes(self);
    RouteMatrix index = current_matrix(self, routes);
    const bool filtered = !route_filter.is_none();
    std::vector<const Segment *> candidates;
    for (size_t i = 0; i < routes.size(); ++i) {
        if (filtered && !contains(route_filter, routes[i])) {
            continue;
        }
        if (index.segment_of[i] < 0) {
            vp::raise(py::handle(PyExc_LookupError), "No embeddings are cached for route " +
                                                         vp::safe_repr(routes[i]) + ".");
        }
        const Segment &segment = index.segments[index.segment_of[i]];
        if (segment.begin == segment.end) {
            vp::raise(py::handle(PyExc_ValueError), "Route " + vp::safe_repr(routes[i]) + " has no example vectors.");
        }
        candidates.push_back(&segment);
    }
    if (candidates.empty()) {
        vp::raise(py::handle(PyExc_ValueError), "There are no routes to select from.");
    }

    py::object input = NUMPY("ascontiguousarray")(input_embedding, py::arg("dtype") = NUMPY("float64"));
    const Py_ssize_t dimension = py::int_(index.matrix.attr("shape")[py::int_(1)]).cast<Py_ssize_t>();
    if (py::int_(input.attr("ndim")).cast<int>() != 1 || py::len(input) != static_cast<size_t>(dimension)) {
        vp::raise(py::handle(PyExc_ValueError), "The input embedding must be a vector of " +
                                                    std::to_string(dimension) + " numbers, like the route vectors.");
    }
    ArrayBuffer input_values(input, false);
    const double *values = input_values.data<double>();
    double input_norm = 0.0;
    for (Py_ssize_t i = 0; i < dimension; ++i) {
        input_norm += values[i] * values[i];
    }
    input_norm = std::sqrt(input_norm);
    py::object unit = NUMPY("empty")(dimension, py::arg("dtype") = NUMPY("float32"));
    {
        ArrayBuffer unit_values(unit, true);
        float *out = unit_values.data<float>();
        for (Py_ssize_t i = 0; i < dimension; ++i) {
            out[i] = input_norm > 0.0 ? static_cast<float>(values[i] / input_norm) : 0.0f;
        }
    }
    py::object scores = py::reinterpret_steal<py::object>(PyNumber_MatrixMultiply(index.matrix.ptr(), unit.ptr()));
    if (!scores) {
        throw py::error_already_set();
    }
    ArrayBuffer score_values(scores, false);
    const float *score = score_values.data<float>();

    float best_approximate = -std::numeric_limits<float>::infinity();
    for (const Segment *segment : candidates) {
        for (Py_ssize_t row = segment->begin; row < segment->end; ++row) {
            best_approximate = std::max(best_approximate, score[row]);
        }
    }
    // Rows that float32 rounding may have put below the true best are scored exactly.
    const double window = 1e-6 + 2.5e-7 * static_cast<double>(dimension);
    const Segment *best = nullptr;
    double best_score = -std::numeric_limits<double>::infinity();
    for (const Segment *segment : candidates) {
        for (Py_ssize_t row = segment->begin; row < segment->end; ++row) {
            if (!(score[row] >= best_approximate - window)) {
                continue;
            }
            py::object vector = segment->source[py::int_(row - segment->begin)];
            const double exact = exact_similarity(values, input_norm, dimension, vector);
            if (exact > best_score) {  // strictly greater: ties keep the earlier route
                best_score = exact;
                best = segment;
            }
        }
    }
    if (best == nullptr) {
        vp::raise(py::handle(PyExc_ValueError), "The similarity scores are not numbers. Check the embedding vectors.");
    }
    return py::make_tuple(best->route, best_score);
}

Coro select_route(py::object self, py::object input_embedding, py::object route_filter) {
    co_return select_best(self, input_embedding, route_filter);
}

py::object available_routes(py::handle self) {
    py::set routes(self.attr(VP_STR("_route_embeddings")).attr("keys")());
    for (py::handle route : self.attr(VP_STR("route_examples"))) {
        routes.add(route);
    }
    return routes;
}

py::object validate_route_filter(py::object self, py::object route_filter) {
    py::object available = available_routes(self);
    if (!vp::truthy(route_filter)) {
        return available;
    }
    py::object invalid = py::set(route_filter).attr("difference")(available);
    if (py::len(invalid)) {
        vp::raise(value_error(), "Route filter contains invalid routes: " + vp::safe_str(invalid) +
                                     ". Use only routes that are defined in the router.");
    }
    return route_filter;
}

Coro route(py::object self, py::object source, py::object route_filter, py::dict kwargs) {
    if (PyBytes_Check(source.ptr())) {
        source = VP_IMPORT("vorl_inference.schema", "Attachment").attr("from_bytes")(source);
    }
    vp::Local routes_to_check = self.attr(VP_STR("_validate_route_filter"))(route_filter);
    try {
        py::object embedding_call = self.attr(VP_STR("_invoke_em"))(source);
        vp::Local input_embedding = co_await embedding_call;
        py::object filling = self.attr(VP_STR("_ensure_route_embeddings"))(routes_to_check);
        co_await filling;
        py::object selecting = self.attr(VP_STR("_select_route"))(input_embedding, routes_to_check);
        py::tuple selected = co_await selecting;
        const int reached = PyObject_RichCompareBool(selected[1].ptr(),
                                                     self.attr(VP_STR("similarity_threshold")).ptr(), Py_GE);
        if (reached < 0) {
            throw py::error_already_set();
        }
        co_return reached ? py::object(selected[0]) : py::object(py::none());
    } catch (py::error_already_set &e) {
        py::object error = vp::catch_exception(e);
        vp::raise_from(runtime_error(),
                       "Similarity routing failed. Check the embedding invoker and the route definitions, then retry.",
                       error);
    }
}

}  // namespace

std::vector<py::object> ordered_routes(py::handle self) {
    std::vector<py::object> routes;
    py::object examples = self.attr(VP_STR("route_examples"));
    for (py::handle route : examples) {
        routes.push_back(py::reinterpret_borrow<py::object>(route));
    }
    for (py::handle route : self.attr(VP_STR("_route_embeddings"))) {
        if (!contains(examples, route)) {
            routes.push_back(py::reinterpret_borrow<py::object>(route));
        }
    }
    return routes;
}

void add_selection_members(vp::ClassBuilder &adapter) {
    adapter
        .def_async("route", "self, source, route_filter=None, **kwargs", route,
                   {.doc = "The route whose best example is most similar to `source`, when that similarity reaches "
                           "`similarity_threshold`; None otherwise. Missing route embeddings are computed first "
                           "(only those of the filter's routes when a filter is given)."})
        .def_async("_select_route", "self, input_embedding, route_filter=None", select_route,
                   {.doc = "(route, score) of the best-scoring candidate route; ties go to the route listed first."})
        .def("_validate_route_filter", "self, route_filter=None", validate_route_filter,
             {.doc = "The routes to check: every available route without a filter, else the filter itself."});
}

}  // namespace vorl::router::semantic
