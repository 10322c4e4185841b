// Private to the module vorl_pipeline.router.backend.native.semantic.similarity_adapter: what its parts
// share. similarity_adapter.cpp builds the class (construction, route checks, route files) and
// declares its operations; similarity_adapter.embedding.cpp fills the route embedding cache;
// similarity_adapter.routing.cpp routes; similarity_adapter.selection.cpp scores the routes' rows, which
// similarity_adapter.route_matrix.cpp keeps (its rows made by similarity_adapter.unit_rows.cpp) and
// similarity_adapter.snapshots.cpp checks for changes.
#pragma once

#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/utils/argument_checks.hpp"

#include <utility>
#include <vector>

namespace vorl::router::semantic {
namespace py = pybind11;

inline constexpr const char *kModule = "vorl_pipeline.router.backend.native.semantic.similarity_adapter";

// The bodies of the operations the parts implement; similarity_adapter.cpp declares all operations of
// the class, in the class's order.
vp::Coro route(py::object self, py::object source, py::object route_filter, py::dict kwargs);  // routing
vp::Coro select_route(py::object self, py::object input_embedding, py::object route_filter);  // routing
py::object validate_route_filter(py::object self, py::object route_filter);                  // routing
vp::Coro embed_routes(py::object self);                                                       // embedding
vp::Coro ensure_route_embeddings(py::object self, py::object routes_to_check);               // embedding
// Registers the class's own `_validate_route_filter`, `_ensure_route_embeddings` and `_select_route`,
// which `route` then runs in its own frame unless they are replaced.
void register_own_hooks(py::handle cls);  // routing

// A NumPy function, looked up once.
#define NUMPY(name) VP_IMPORT("numpy", name)

// A C-contiguous buffer of a NumPy array, released when it goes out of scope.
class ArrayBuffer {
public:
    ArrayBuffer(py::handle array, bool writable) {
        if (PyObject_GetBuffer(array.ptr(), &view_, PyBUF_C_CONTIGUOUS | (writable ? PyBUF_WRITABLE : 0)) != 0) {
            throw py::error_already_set();
        }
    }
    ~ArrayBuffer() {
        if (vp::thread_state_attached()) {
            PyBuffer_Release(&view_);
        }
    }
    ArrayBuffer(const ArrayBuffer &) = delete;
    ArrayBuffer &operator=(const ArrayBuffer &) = delete;

    template <typename T>
    T *data() const {
        return static_cast<T *>(view_.buf);
    }

private:
    Py_buffer view_{};
};


inline bool is_list_or_tuple(py::handle object) { return PyList_Check(object.ptr()) || PyTuple_Check(object.ptr()); }


// The rows of a route's vectors given as one float32 matrix that `float32_matrix` takes, read where the array
// keeps them; whoever holds a LiveRows holds the array too. Such rows are live: scored straight from the array's
// numbers on each call, in one pass that reads each number once (as the product over cached rows does), so
// nothing of them is kept and no change of them can go unseen. `held()` is false for any other object.
class LiveRows {
public:
    LiveRows() = default;
    explicit LiveRows(py::handle vectors);  // snapshots

    bool held() const { return held_; }
    Py_ssize_t rows() const { return rows_; }
    Py_ssize_t width() const { return width_; }
    const float *row(Py_ssize_t index) const { return first_ + index * width_; }

private:
    const float *first_ = nullptr;
    Py_ssize_t rows_ = 0;
    Py_ssize_t width_ = 0;
    bool held_ = false;
};


// One route's rows of the scores: [begin, end), the vectors they are scored from, and where its unit rows
// start in the matrix (-1 for live rows, scored from `live`, the rows of `source`).
struct Segment {
    py::object route;
    py::object source;
    Py_ssize_t begin;
    Py_ssize_t end;
    Py_ssize_t cached_begin;
    LiveRows live{};
};

struct RouteMatrix {
    py::object matrix;              // bytes: (cached rows, dimension) float32 unit rows (a zero vector stays zero)
    std::vector<Segment> segments;  // the cached routes, in selection order
    std::vector<int> segment_of;    // per ordered route: its segment, or -1 when it has no vectors
    Py_ssize_t dimension = 0;       // the numbers of each vector (0 when there are none)

    const float *unit_rows() const { return reinterpret_cast<const float *>(PyBytes_AS_STRING(matrix.ptr())); }
};


// A count or an offset the stored matrix keeps (an int made here, compact in all but extreme cases).
inline Py_ssize_t stored_int(PyObject *number) {
    auto *value = reinterpret_cast<PyLongObject *>(number);
    return PyUnstable_Long_IsCompact(value) ? PyUnstable_Long_CompactValue(value) : PyLong_AsSsize_t(number);
}

// What a route's rows were made from, and whether its vectors changed since (snapshots).
py::object snapshot_of(py::handle vectors);
bool unchanged_since(py::handle vectors, py::handle snapshot);
// Whether a snapshot is one of live rows; the width it recorded; whether held live rows still have its shape.
bool is_live(py::handle snapshot);
Py_ssize_t live_width(py::handle snapshot);
bool live_fits(const LiveRows &live, py::handle snapshot);
// The numbers of an array row (or any other vector that is no list or tuple) as doubles (snapshots).
std::vector<double> array_numbers_of(py::handle vector);

// The stored matrix of the adapter's cached routes (route_matrix): the stored tuple while the adapter's
// dictionaries are unchanged since it was seen to describe them (null otherwise), the set of available routes
// it holds, per stored route whether a route filter takes it, its segments when the vectors are unchanged (those
// of the routes `checked` marks, every route's when it is null), the matrix made again where they changed.
PyObject *unchanged_store(py::handle self, py::handle stored_object);
py::handle stored_available(PyObject *stored);
std::vector<char> stored_routes_taken(PyObject *stored, py::handle route_filter);
bool reuse_stored(PyObject *stored, const std::vector<std::pair<py::object, py::object>> *present,
                  RouteMatrix &index, const std::vector<char> *checked = nullptr);
RouteMatrix current_matrix(py::handle self, const std::vector<py::object> &routes);
// The unit rows of one route's vectors, float32 (unit_rows).
py::object normalised_rows(py::handle route, py::handle vectors);

// (route, score) of the best-scoring candidate route; ties go to the route listed first (selection).
py::object select_best(py::handle self, py::handle input_embedding, py::handle route_filter);

using vorl::errors::value_error;
using vorl::errors::runtime_error;

// Whether `routes_to_check` is the set of the available routes that routing took from the stored matrix, every
// one of them cached, with the cache unchanged since: nothing is then missing.
bool all_cached_and_unchanged(py::handle self, py::handle routes_to_check);  // routing

// The route names in selection order: the example routes as given, then the routes that only have
// cached vectors, each name once.
std::vector<py::object> ordered_routes(py::handle self);  // routing

inline bool contains(py::handle container, py::handle item) {
    const int found = PySequence_Contains(container.ptr(), item.ptr());
    if (found < 0) {
        throw py::error_already_set();
    }
    return found == 1;
}

}  // namespace vorl::router::semantic
