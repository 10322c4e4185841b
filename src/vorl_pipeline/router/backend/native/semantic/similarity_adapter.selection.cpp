// Routing and scoring of NativeSimilarityAdapter.
//
// Every cached example vector lives, normalised once, as one row of a contiguous float32 matrix in
// selection order, so scoring an input is one matrix-vector product plus a pass over the scores. The
// matrix is derived from `_route_embeddings` and made again (reusing the rows of unchanged routes)
// when the cache's routes, their vectors or the vectors' numbers change: a snapshot of what each
// route's rows were made from is compared, the objects of lists and tuples by address and the contents
// of arrays byte by byte. A route given as one aligned, C-contiguous 2-D float32 array keeps no rows: it is
// scored straight from the array on each call. Scores within float32 rounding of the best are
// recomputed exactly in double precision from the cached vectors, so thresholds and ties see exact
// cosine similarities. An input or candidate vector holding a NaN or an infinity fails the scoring; a
// zero vector scores 0.0.
#include "native/watched_dicts.hpp"
#include "vorl_pipeline/router/backend/native/semantic/similarity_adapter.kernels.hpp"
#include "vorl_pipeline/router/backend/native/semantic/similarity_adapter.parts.hpp"

// NumPy's C API, for this file alone: its table is imported on the first read of an array.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

py::tuple as_tuple(py::handle sequence) {
    PyObject *items = PySequence_Tuple(sequence.ptr());
    if (!items) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::tuple>(items);
}

// A buffer an object exports, in any layout, with its item format; released when it goes out of scope.
// `exported()` is false (and no error is left set) when the object exports none.
class ExportedBuffer {
public:
    explicit ExportedBuffer(py::handle object)
        : exported_(PyObject_GetBuffer(object.ptr(), &view_, PyBUF_RECORDS_RO) == 0) {
        if (!exported_) {
            PyErr_Clear();
        }
    }
    ~ExportedBuffer() {
        if (exported_) {
            PyBuffer_Release(&view_);
        }
    }
    ExportedBuffer(const ExportedBuffer &) = delete;
    ExportedBuffer &operator=(const ExportedBuffer &) = delete;

    bool exported() const { return exported_; }
    const Py_buffer &view() const { return view_; }

    // The layout the contents are read by: the dimensions, the item size and the item format.
    std::string layout() const {
        std::string layout;
        const auto append = [&layout](Py_ssize_t value) {
            layout.append(reinterpret_cast<const char *>(&value), sizeof value);
        };
        append(view_.ndim);
        for (int axis = 0; axis < view_.ndim; ++axis) {
            append(view_.shape[axis]);
        }
        append(view_.itemsize);
        layout += view_.format ? view_.format : "B";
        return layout;
    }

    // Whether the contents, read in C order, are `expected`.
    bool holds(const char *expected, Py_ssize_t size) const {
        if (view_.len != size) {
            return false;
        }
        if (PyBuffer_IsContiguous(&view_, 'C')) {
            return size == 0 || std::memcmp(view_.buf, expected, static_cast<size_t>(size)) == 0;
        }
        std::string contents(static_cast<size_t>(size), '\0');
        if (PyBuffer_ToContiguous(contents.data(), &view_, size, 'C') != 0) {
            throw py::error_already_set();
        }
        return std::memcmp(contents.data(), expected, static_cast<size_t>(size)) == 0;
    }

private:
    Py_buffer view_{};
    bool exported_;
};

// `object` when it is a NumPy array of the exact type, read through NumPy's C API (imported on first need).
PyArrayObject *exact_array(py::handle object) {
    if (PyArray_ImportNumPyAPI() < 0) {
        throw py::error_already_set();
    }
    return PyArray_CheckExact(object.ptr()) ? reinterpret_cast<PyArrayObject *>(object.ptr()) : nullptr;
}

// `object` when it is a NumPy array of the exact type holding float32 or float64 numbers in the machine's order
// in one C-contiguous block, whose layout and bytes are then read without a buffer export. Null otherwise.
PyArrayObject *plain_float_array(py::handle object) {
    PyArrayObject *array = exact_array(object);
    return array && (PyArray_TYPE(array) == NPY_FLOAT32 || PyArray_TYPE(array) == NPY_FLOAT64) &&
                   PyArray_ISNOTSWAPPED(array) && PyArray_IS_C_CONTIGUOUS(array)
               ? array
               : nullptr;
}

// `object` when it is a 2-D array `plain_float_array` takes, of float32 numbers, aligned: numbers read in place
// as C floats. Null otherwise.
PyArrayObject *float32_matrix(py::handle object) {
    PyArrayObject *array = plain_float_array(object);
    return array && PyArray_NDIM(array) == 2 && PyArray_TYPE(array) == NPY_FLOAT32 && PyArray_ISALIGNED(array)
               ? array
               : nullptr;
}

// The layout of a plain float array: its dimensions and number type, after a mark no buffer layout starts with.
std::string plain_layout(PyArrayObject *array) {
    std::string layout(1, 'n');
    const auto append = [&layout](Py_ssize_t value) {
        layout.append(reinterpret_cast<const char *>(&value), sizeof value);
    };
    append(PyArray_NDIM(array));
    for (int axis = 0; axis < PyArray_NDIM(array); ++axis) {
        append(PyArray_DIM(array, axis));
    }
    append(PyArray_TYPE(array));
    return layout;
}

// The snapshot of a vector or a matrix exporting a buffer (a NumPy array): the object, its type, its
// layout and a copy of its contents. NumPy reads such an object by its buffer, so the rows made from it
// stay right for as long as the same object of the same type holds the same bytes in the same layout.
// None when the object exports no buffer.
py::object buffer_snapshot(py::handle object) {
    if (PyArrayObject *array = plain_float_array(object)) {
        return py::make_tuple(py::reinterpret_borrow<py::object>(object),
                              py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(Py_TYPE(object.ptr()))),
                              py::bytes(plain_layout(array)),
                              py::bytes(static_cast<const char *>(PyArray_DATA(array)), PyArray_NBYTES(array)));
    }
    ExportedBuffer exported(object);
    if (!exported.exported()) {
        return py::none();
    }
    const Py_buffer &view = exported.view();
    py::object contents = py::reinterpret_steal<py::object>(PyBytes_FromStringAndSize(nullptr, view.len));
    if (!contents || PyBuffer_ToContiguous(PyBytes_AS_STRING(contents.ptr()), &view, view.len, 'C') != 0) {
        throw py::error_already_set();
    }
    const std::string layout = exported.layout();
    return py::make_tuple(py::reinterpret_borrow<py::object>(object),
                          py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(Py_TYPE(object.ptr()))),
                          py::bytes(layout), contents);
}

// Whether `object` is still what `snapshot` (a buffer snapshot) recorded.
bool buffer_unchanged(PyObject *object, PyObject *snapshot) {
    if (object != PyTuple_GET_ITEM(snapshot, 0) ||
        reinterpret_cast<PyObject *>(Py_TYPE(object)) != PyTuple_GET_ITEM(snapshot, 1)) {
        return false;
    }
    PyObject *layout = PyTuple_GET_ITEM(snapshot, 2);
    PyObject *contents = PyTuple_GET_ITEM(snapshot, 3);
    const std::string_view recorded(PyBytes_AS_STRING(layout), PyBytes_GET_SIZE(layout));
    if (PyArrayObject *array = plain_float_array(object)) {
        return plain_layout(array) == recorded && PyArray_NBYTES(array) == PyBytes_GET_SIZE(contents) &&
               std::memcmp(PyArray_DATA(array), PyBytes_AS_STRING(contents), PyBytes_GET_SIZE(contents)) == 0;
    }
    ExportedBuffer exported(object);
    if (!exported.exported()) {
        return false;
    }
    return exported.layout() == recorded && exported.holds(PyBytes_AS_STRING(contents), PyBytes_GET_SIZE(contents));
}

bool is_list_or_tuple(py::handle object) { return PyList_Check(object.ptr()) || PyTuple_Check(object.ptr()); }

// The rows of a route's vectors given as one float32 matrix that `float32_matrix` takes, read where the array
// keeps them; whoever holds a LiveRows holds the array too. Such rows are live: scored straight from the array's
// numbers on each call, in one pass that reads each number once (as the product over cached rows does), so
// nothing of them is kept and no change of them can go unseen. `held()` is false for any other object.
class LiveRows {
public:
    LiveRows() = default;
    explicit LiveRows(py::handle vectors) {
        if (PyArrayObject *array = float32_matrix(vectors)) {
            first_ = static_cast<const float *>(PyArray_DATA(array));
            rows_ = PyArray_DIM(array, 0);
            width_ = PyArray_DIM(array, 1);
            held_ = true;
        }
    }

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

// The numbers a list or tuple vector held, each kept alive by one reference of the record's own, so
// that none can be replaced by a new object at the same address. Their addresses are kept as runs of
// evenly spaced ones (numbers made one after another, as `tolist()` makes them, lie evenly spaced), so a
// vector takes a few words and its check reads only the vector; addresses that form no long runs are
// kept one by one. Only for exact floats and ints: they hold no references, so the collector needs to
// see none of them.
class NumberRecord {
public:
    // The record of `vector`'s numbers; null when one is not an exact float or int.
    static std::unique_ptr<NumberRecord> of(PyObject *vector) {
        const Py_ssize_t size = PySequence_Fast_GET_SIZE(vector);
        PyObject **items = PySequence_Fast_ITEMS(vector);
        auto record = std::unique_ptr<NumberRecord>(new NumberRecord(size));
        for (Py_ssize_t i = 0; i < size; ++i) {
            if (!PyFloat_CheckExact(items[i]) && !PyLong_CheckExact(items[i])) {
                return nullptr;
            }
            const auto address = reinterpret_cast<std::uintptr_t>(items[i]);
            AddressRun *last = record->runs_.empty() ? nullptr : &record->runs_.back();
            if (last && (last->count == 1 || address == last->first + last->step * last->count)) {
                last->step = last->count == 1 ? address - last->first : last->step;
                ++last->count;
            } else {
                record->runs_.push_back(AddressRun{address, 0, 1});
            }
        }
        if (record->runs_.size() * sizeof(AddressRun) > static_cast<size_t>(size) * sizeof(PyObject *)) {
            record->runs_.clear();
            record->addresses_.assign(items, items + size);
        }
        for (Py_ssize_t i = 0; i < size; ++i) {
            Py_INCREF(items[i]);
        }
        return record;
    }

    ~NumberRecord() {
        visit([](PyObject *number) { Py_DECREF(number); });
    }
    NumberRecord(const NumberRecord &) = delete;
    NumberRecord &operator=(const NumberRecord &) = delete;

    // Whether the list or tuple `vector` holds exactly the recorded numbers, in order.
    bool held_by(PyObject *vector) const {
        if (PySequence_Fast_GET_SIZE(vector) != size_) {
            return false;
        }
        PyObject **items = PySequence_Fast_ITEMS(vector);
        if (runs_.empty()) {
            return size_ == 0 || std::memcmp(items, addresses_.data(), static_cast<size_t>(size_) * sizeof(PyObject *)) == 0;
        }
        return kernels().runs_hold(reinterpret_cast<const void *const *>(items), runs_.data(), runs_.size());
    }

private:
    explicit NumberRecord(Py_ssize_t size) : size_(size) {}

    template <typename Visit>
    void visit(Visit &&each) const {
        for (PyObject *number : addresses_) {
            each(number);
        }
        for (const AddressRun &run : runs_) {
            for (Py_ssize_t i = 0; i < run.count; ++i) {
                each(reinterpret_cast<PyObject *>(run.first + run.step * static_cast<std::uintptr_t>(i)));
            }
        }
    }

    std::vector<AddressRun> runs_;
    std::vector<PyObject *> addresses_;  // when the addresses form no long runs
    Py_ssize_t size_;
};

// The record of a list or tuple vector's numbers: a NumberRecord in a capsule, or (when a number is
// no exact float or int) the tuple of its numbers.
py::object number_record(py::handle vector) {
    py::tuple items = as_tuple(vector);
    std::unique_ptr<NumberRecord> record = NumberRecord::of(items.ptr());
    if (!record) {
        return items;
    }
    // Unnamed, so that taking the record back compares no names; only snapshots hold these capsules.
    PyObject *capsule = PyCapsule_New(record.get(), nullptr, [](PyObject *held) {
        delete static_cast<NumberRecord *>(PyCapsule_GetPointer(held, nullptr));
    });
    if (!capsule) {
        throw py::error_already_set();
    }
    record.release();
    return py::reinterpret_steal<py::object>(capsule);
}

// What a route's rows were made from, to tell any later change of its vectors. For a list or tuple of
// vectors: the tuple of its vectors and, per vector, the record of its numbers (a list or tuple vector)
// or its buffer snapshot (an array row); holding them keeps every one of those objects alive, so none
// can be replaced by a new object at the same address. For a matrix exporting a buffer: its buffer
// snapshot. None for anything else (its rows are then made again for each call).
py::object snapshot_of(py::handle vectors) {
    if (const LiveRows live(vectors); live.held()) {
        return py::make_tuple(py::none(), live.rows(), live.width());
    }
    if (!is_list_or_tuple(vectors)) {
        return buffer_snapshot(vectors);
    }
    py::tuple items = as_tuple(vectors);
    py::tuple recorded(PyTuple_GET_SIZE(items.ptr()));
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(items.ptr()); ++k) {
        py::handle vector = PyTuple_GET_ITEM(items.ptr(), k);
        py::object record = is_list_or_tuple(vector) ? number_record(vector) : buffer_snapshot(vector);
        if (record.is_none()) {
            return py::none();
        }
        recorded[k] = record;
    }
    return py::make_tuple(items, recorded);
}

// Whether a list or tuple holds exactly the objects of `snapshot` (a tuple), in order.
bool holds_same_objects(PyObject *sequence, PyObject *snapshot) {
    if (!PyList_Check(sequence) && !PyTuple_Check(sequence)) {
        return false;
    }
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(sequence);
    return size == PyTuple_GET_SIZE(snapshot) &&
           (size == 0 || std::memcmp(PySequence_Fast_ITEMS(sequence), PySequence_Fast_ITEMS(snapshot),
                                     static_cast<size_t>(size) * sizeof(PyObject *)) == 0);
}

// A snapshot of a list or tuple of vectors has two items (its vectors, their records), one of live rows three
// (None, their count, their width), a buffer snapshot four.
constexpr Py_ssize_t kSequenceSnapshotSize = 2;
constexpr Py_ssize_t kLiveSnapshotSize = 3;

bool is_live(py::handle snapshot) {
    return PyTuple_Check(snapshot.ptr()) && PyTuple_GET_SIZE(snapshot.ptr()) == kLiveSnapshotSize;
}

// A count or an offset the stored matrix keeps (an int made here, compact in all but extreme cases).
Py_ssize_t stored_int(PyObject *number) {
    auto *value = reinterpret_cast<PyLongObject *>(number);
    return PyUnstable_Long_IsCompact(value) ? PyUnstable_Long_CompactValue(value) : PyLong_AsSsize_t(number);
}

Py_ssize_t live_width(py::handle snapshot) { return stored_int(PyTuple_GET_ITEM(snapshot.ptr(), 2)); }

// Whether held live rows have the shape `snapshot` (a snapshot of live rows) recorded.
bool live_fits(const LiveRows &live, py::handle snapshot) {
    return live.held() && live.rows() == stored_int(PyTuple_GET_ITEM(snapshot.ptr(), 1)) &&
           live.width() == live_width(snapshot);
}

// Whether `vectors` still hold what `snapshot` recorded: the same vectors, each with the same numbers,
// or the same array with the same contents.
bool unchanged_since(py::handle vectors, py::handle snapshot) {
    if (snapshot.is_none()) {
        return false;
    }
    if (is_live(snapshot)) {
        const LiveRows live(vectors);
        return live_fits(live, snapshot);
    }
    if (PyTuple_GET_SIZE(snapshot.ptr()) != kSequenceSnapshotSize) {
        return buffer_unchanged(vectors.ptr(), snapshot.ptr());
    }
    PyObject *items = PyTuple_GET_ITEM(snapshot.ptr(), 0);
    PyObject *recorded = PyTuple_GET_ITEM(snapshot.ptr(), 1);
    if (!holds_same_objects(vectors.ptr(), items)) {
        return false;
    }
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(items); ++k) {
        PyObject *vector = PyTuple_GET_ITEM(items, k);
        PyObject *record = PyTuple_GET_ITEM(recorded, k);
        const bool same = !is_list_or_tuple(vector) ? buffer_unchanged(vector, record)
                          : PyCapsule_CheckExact(record)
                              ? static_cast<NumberRecord *>(PyCapsule_GetPointer(record, nullptr))->held_by(vector)
                              : holds_same_objects(vector, record);
        if (!same) {
            return false;
        }
    }
    return true;
}

// The unit rows of one route's vectors, normalised in double precision (so vectors of very small or
// very large numbers keep their direction) and stored as float32. Only a zero vector is kept as zero:
// a vector holding a NaN or an infinity gives a row with NaN, whose scores are not numbers.
py::object normalised_rows(py::handle route, py::handle vectors) {
    py::object rows = NUMPY("asarray")(vectors, py::arg("dtype") = NUMPY("float64"));
    if (py::int_(rows.attr("ndim")).cast<int>() != 2) {
        vp::raise(py::handle(PyExc_ValueError), "The cached vectors of route " + vp::safe_repr(route) +
                                                    " must be a list of equal-length number vectors.");
    }
    // Each row scaled by a power of two first (exact) so that no square overflows or underflows in its norm.
    py::object largest = NUMPY("max")(NUMPY("abs")(rows), py::arg("axis") = 1, py::arg("keepdims") = true,
                                      py::arg("initial") = 0.0);
    rows = NUMPY("ldexp")(rows, NUMPY("negative")(NUMPY("frexp")(largest)[py::int_(1)]));
    py::object norms = VP_IMPORT("numpy.linalg", "norm")(rows, py::arg("axis") = 1, py::arg("keepdims") = true);
    py::object unit = NUMPY("divide")(rows, norms, py::arg("out") = NUMPY("zeros_like")(rows),
                                      py::arg("where") = norms.attr("__ne__")(0));
    return unit.attr("astype")(NUMPY("float32"));
}

// The stored matrix entry of one route: (route, vectors, begin, end, snapshot, cached_begin).
constexpr int kRoute = 0;
constexpr int kSource = 1;
constexpr int kBegin = 2;
constexpr int kEnd = 3;
constexpr int kSnapshot = 4;
constexpr int kCachedBegin = 5;

// The stored matrix, `_route_matrix`: (unit rows, entries, dimension, route_examples, _route_embeddings, available
// routes, seen). `seen` holds the count of watched-dict changes at which both dictionaries were last seen to give
// the stored entries, every ordered route among them (0 when they do not: a cache with routes still to embed, or
// dictionaries of other types); while the count stands and the adapter holds the same two dictionaries, routes and
// entries are as stored, and the available routes are the stored set.
constexpr int kStoredMatrix = 0;
constexpr int kStoredEntries = 1;
constexpr int kStoredDimension = 2;
constexpr int kStoredExamples = 3;
constexpr int kStoredEmbeddings = 4;
constexpr int kStoredAvailable = 5;
constexpr int kStoredSeen = 6;
constexpr Py_ssize_t kStoredSize = 7;
constexpr const char *kSeenName = "vorl_pipeline.route_matrix_seen";

// The stored matrix tuple of the adapter, or null when it holds none of this layout.
PyObject *stored_matrix(py::handle stored) {
    return PyTuple_CheckExact(stored.ptr()) && PyTuple_GET_SIZE(stored.ptr()) == kStoredSize &&
                   PyCapsule_IsValid(PyTuple_GET_ITEM(stored.ptr(), kStoredSeen), kSeenName)
               ? stored.ptr()
               : nullptr;
}

std::uint64_t &seen_at(PyObject *stored) {
    return *static_cast<std::uint64_t *>(PyCapsule_GetPointer(PyTuple_GET_ITEM(stored, kStoredSeen), kSeenName));
}

// The stored tuple when the adapter's dictionaries are unchanged since it was seen to describe them.
PyObject *unchanged_store(py::handle self, py::handle stored_object) {
    PyObject *stored = stored_matrix(stored_object);
    if (!stored || seen_at(stored) == 0 || seen_at(stored) != vp::watched_dict_changes()) {
        return nullptr;
    }
    py::object examples = self.attr(VP_STR("route_examples"));
    py::object embeddings = self.attr(VP_STR("_route_embeddings"));
    return examples.ptr() == PyTuple_GET_ITEM(stored, kStoredExamples) &&
                   embeddings.ptr() == PyTuple_GET_ITEM(stored, kStoredEmbeddings)
               ? stored
               : nullptr;
}

// Stores the matrix with what it was made from; `routes` are the ordered routes it was checked against.
void store_matrix(py::handle self, const RouteMatrix &index, py::handle entries,
                  const std::vector<py::object> &routes) {
    py::object examples = self.attr(VP_STR("route_examples"));
    py::object embeddings = self.attr(VP_STR("_route_embeddings"));
    std::uint64_t seen = 0;
    py::object available = py::none();
    if (PyDict_CheckExact(examples.ptr()) && PyDict_CheckExact(embeddings.ptr()) &&
        index.segments.size() == routes.size()) {
        vp::watch_dict(examples);
        vp::watch_dict(embeddings);
        seen = vp::watched_dict_changes();
        py::set names;
        for (const py::object &route : routes) {
            names.add(route);
        }
        available = std::move(names);
    }
    auto *count = new std::uint64_t(seen);
    PyObject *capsule = PyCapsule_New(count, kSeenName, [](PyObject *held) {
        delete static_cast<std::uint64_t *>(PyCapsule_GetPointer(held, kSeenName));
    });
    if (!capsule) {
        delete count;
        throw py::error_already_set();
    }
    self.attr(VP_STR("_route_matrix")) = py::make_tuple(index.matrix, entries, index.dimension, examples, embeddings,
                                                        available, py::reinterpret_steal<py::object>(capsule));
}

// Holds the live rows of `segment` when they still have the shape `snapshot` recorded.
bool hold_live_rows(Segment &segment, py::handle snapshot) {
    segment.live = LiveRows(segment.source);
    if (!live_fits(segment.live, snapshot)) {
        segment.live = LiveRows();
        return false;
    }
    return true;
}

// The matrix over the given (route, vectors) pairs but live ones; rows of routes whose vectors are unchanged are
// copied from `previous`. Answers the stored entries of its segments; holds the live rows it scores.
py::tuple build_matrix(const std::vector<std::pair<py::object, py::object>> &present, py::handle previous,
                       RouteMatrix &index) {
    py::dict reusable;  // route -> its entry in the previous matrix
    const float *previous_rows = nullptr;
    Py_ssize_t previous_dimension = 0;
    if (PyObject *stored = stored_matrix(previous)) {
        previous_rows = reinterpret_cast<const float *>(PyBytes_AS_STRING(PyTuple_GET_ITEM(stored, kStoredMatrix)));
        previous_dimension = PyLong_AsSsize_t(PyTuple_GET_ITEM(stored, kStoredDimension));
        for (py::handle entry : py::handle(PyTuple_GET_ITEM(stored, kStoredEntries))) {
            reusable[entry[py::int_(kRoute)]] = entry;
        }
    }
    py::tuple entries(present.size());
    // Each block of unit rows: copied from the previous matrix, or normalised now (kept alive in `made`).
    struct Block {
        const float *rows;
        Py_ssize_t count;
    };
    std::vector<Block> blocks;
    std::vector<std::unique_ptr<ArrayBuffer>> made;
    py::list made_rows;
    Py_ssize_t rows = 0;
    Py_ssize_t cached_rows = 0;
    Py_ssize_t dimension = -1;
    for (size_t k = 0; k < present.size(); ++k) {
        const auto &[route, source] = present[k];
        const Py_ssize_t count = py::len(source);
        py::object snapshot;
        std::optional<Block> block;
        Py_ssize_t width = -1;
        py::object old = reusable.contains(route) ? py::object(reusable[route]) : py::object();
        if (old && unchanged_since(source, old[py::int_(kSnapshot)])) {
            snapshot = old[py::int_(kSnapshot)];
            if (!is_live(snapshot) && count > 0) {
                const Py_ssize_t first = py::cast<Py_ssize_t>(old[py::int_(kCachedBegin)]);
                block = Block{previous_rows + first * previous_dimension, count};
                width = previous_dimension;
            }
        } else {
            snapshot = snapshot_of(source);
            if (count > 0 && !is_live(snapshot)) {
                py::object unit = normalised_rows(route, source);
                made_rows.append(unit);
                made.push_back(std::make_unique<ArrayBuffer>(unit, false));
                block = Block{made.back()->data<float>(), count};
                width = py::int_(unit.attr("shape")[py::int_(1)]).cast<Py_ssize_t>();
            }
        }
        const bool live = is_live(snapshot);
        if (live && count > 0) {
            width = live_width(snapshot);
        }
        if (width >= 0) {
            if (dimension >= 0 && width != dimension) {
                vp::raise(py::handle(PyExc_ValueError), "The cached vectors of route " + vp::safe_repr(route) +
                                                            " have " + std::to_string(width) +
                                                            " values, those of the routes before it " +
                                                            std::to_string(dimension) + ".");
            }
            dimension = width;
        }
        const Py_ssize_t cached_begin = live ? -1 : cached_rows;
        if (block) {
            blocks.push_back(*block);
            cached_rows += count;
        }
        index.segments.push_back(Segment{route, source, rows, rows + count, cached_begin});
        if (live && !hold_live_rows(index.segments.back(), snapshot)) {
            vp::raise(py::handle(PyExc_ValueError),
                      "The cached vectors of route " + vp::safe_repr(route) + " changed while they were read.");
        }
        entries[k] = py::make_tuple(route, source, rows, rows + count, snapshot, cached_begin);
        rows += count;
    }
    index.dimension = std::max<Py_ssize_t>(dimension, 0);
    const size_t row_bytes = static_cast<size_t>(index.dimension) * sizeof(float);
    index.matrix = py::reinterpret_steal<py::object>(
        PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(cached_rows * row_bytes)));
    if (!index.matrix) {
        throw py::error_already_set();
    }
    char *out = PyBytes_AS_STRING(index.matrix.ptr());
    for (const Block &block : blocks) {
        std::memcpy(out, block.rows, static_cast<size_t>(block.count) * row_bytes);
        out += static_cast<size_t>(block.count) * row_bytes;
    }
    return entries;
}

// The stored matrix, when the cache's routes, their vector lists, the vectors in them and their numbers are
// all as it recorded: its segments, the live rows held. `present` null: the routes and their vector lists are
// known to be the stored ones.
bool reuse_stored(PyObject *stored, const std::vector<std::pair<py::object, py::object>> *present, RouteMatrix &index) {
    PyObject *stored_segments = PyTuple_GET_ITEM(stored, kStoredEntries);
    const Py_ssize_t count = PyTuple_GET_SIZE(stored_segments);
    if (present && count != static_cast<Py_ssize_t>(present->size())) {
        return false;
    }
    index.segments.reserve(static_cast<size_t>(count));
    for (Py_ssize_t k = 0; k < count; ++k) {
        PyObject *entry = PyTuple_GET_ITEM(stored_segments, k);
        py::handle route = PyTuple_GET_ITEM(entry, kRoute);
        py::handle source = present ? py::handle((*present)[k].second) : py::handle(PyTuple_GET_ITEM(entry, kSource));
        py::handle snapshot = PyTuple_GET_ITEM(entry, kSnapshot);
        if (present && !route.equal((*present)[k].first)) {
            return false;
        }
        index.segments.push_back(
            Segment{present ? (*present)[k].first : py::reinterpret_borrow<py::object>(route),
                    py::reinterpret_borrow<py::object>(source), stored_int(PyTuple_GET_ITEM(entry, kBegin)),
                    stored_int(PyTuple_GET_ITEM(entry, kEnd)), stored_int(PyTuple_GET_ITEM(entry, kCachedBegin))});
        const bool same =
            is_live(snapshot) ? hold_live_rows(index.segments.back(), snapshot) : unchanged_since(source, snapshot);
        if (!same) {
            return false;
        }
    }
    index.matrix = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(stored, kStoredMatrix));
    index.dimension = PyLong_AsSsize_t(PyTuple_GET_ITEM(stored, kStoredDimension));
    return true;
}

// The matrix of the adapter's cached routes; made again (reusing the rows of unchanged routes) when
// the cache's routes, their vector lists, the vectors in them or their numbers changed.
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
    if (PyObject *kept = stored_matrix(stored)) {
        if (reuse_stored(kept, &present, result)) {
            // Seen again to describe the whole cache: stored anew when the adapter's dictionaries or the count moved.
            if (result.segments.size() == routes.size() && !unchanged_store(self, stored)) {
                store_matrix(self, result, py::handle(PyTuple_GET_ITEM(kept, kStoredEntries)), routes);
            }
            return result;
        }
        result.segments.clear();
    }
    py::tuple stored_segments = build_matrix(present, stored, result);
    store_matrix(self, result, stored_segments, routes);
    return result;
}

// The numbers of a sequence as doubles; `not_a_sequence` is the TypeError's message for anything else.
std::vector<double> numbers_of(py::handle sequence, const char *not_a_sequence) {
    py::object items = py::reinterpret_steal<py::object>(PySequence_Fast(sequence.ptr(), not_a_sequence));
    if (!items) {
        throw py::error_already_set();
    }
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(items.ptr());
    PyObject **values = PySequence_Fast_ITEMS(items.ptr());
    std::vector<double> result;
    result.reserve(static_cast<size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        if (PyFloat_CheckExact(values[i])) {
            result.push_back(PyFloat_AS_DOUBLE(values[i]));
            continue;
        }
        const double number = PyFloat_AsDouble(values[i]);
        if (number == -1.0 && PyErr_Occurred()) {
            throw py::error_already_set();
        }
        result.push_back(number);
    }
    return result;
}

// The numbers of an array row (or any other vector that is no list or tuple) as doubles, read as NumPy
// reads them for the matrix.
std::vector<double> array_numbers_of(py::handle vector) {
    if (Py_TYPE(vector.ptr()) == reinterpret_cast<PyTypeObject *>(NUMPY("ndarray").ptr())) {
        // A C-contiguous float32 or float64 row is read as it is: each number as a double, exactly.
        ExportedBuffer exported(vector);
        const Py_buffer &view = exported.view();
        if (exported.exported() && view.ndim == 1 && view.format && PyBuffer_IsContiguous(&view, 'C')) {
            const std::string_view format(view.format);
            if (format == "f" && view.itemsize == 4) {
                const float *first = static_cast<const float *>(view.buf);
                return std::vector<double>(first, first + view.shape[0]);
            }
            if (format == "d" && view.itemsize == 8) {
                const double *first = static_cast<const double *>(view.buf);
                return std::vector<double>(first, first + view.shape[0]);
            }
        }
    }
    py::object row = NUMPY("ascontiguousarray")(vector, py::arg("dtype") = NUMPY("float64"));
    ArrayBuffer values(row, false);
    const double *first = values.data<double>();
    return std::vector<double>(first, first + py::len(row));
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
RowScores row_scores(const RouteMatrix &index, const Query &query, const std::vector<bool> &candidate) {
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

py::object select_best(py::handle self, py::handle input_embedding, py::handle route_filter) {
    // While the adapter's dictionaries are unchanged, its routes are the stored ones, each with its vectors.
    py::object stored_object = self.attr(VP_STR("_route_matrix"));
    PyObject *stored = unchanged_store(self, stored_object);
    std::vector<py::object> routes;
    RouteMatrix index;
    if (stored && reuse_stored(stored, nullptr, index)) {
        for (size_t k = 0; k < index.segments.size(); ++k) {
            routes.push_back(index.segments[k].route);
            index.segment_of.push_back(static_cast<int>(k));
        }
    } else {
        stored = nullptr;
        index = RouteMatrix{};
        routes = ordered_routes(self);
        index = current_matrix(self, routes);
    }
    // The available routes as a filter restrict nothing.
    const bool filtered =
        !route_filter.is_none() && !(stored && route_filter.ptr() == PyTuple_GET_ITEM(stored, kStoredAvailable));
    std::vector<bool> candidate(index.segments.size(), false);
    size_t candidate_count = 0;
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
        candidate[index.segment_of[i]] = true;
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

using FilterCheck = py::object (*)(py::object self, py::object route_filter);
using Filling = Coro (*)(py::object self, py::object routes_to_check);
using Scoring = Coro (*)(py::object self, py::object input_embedding, py::object route_filter);

vp::NativeBodies<FilterCheck> &own_filter_checks() {
    static vp::NativeBodies<FilterCheck> registered;
    return registered;
}
vp::NativeBodies<Filling> &own_fillings() {
    static vp::NativeBodies<Filling> registered;
    return registered;
}
vp::NativeBodies<Scoring> &own_scorings() {
    static vp::NativeBodies<Scoring> registered;
    return registered;
}

py::object available_routes(py::handle self) {
    py::set routes(self.attr(VP_STR("_route_embeddings")).attr("keys")());
    for (py::handle route : self.attr(VP_STR("route_examples"))) {
        routes.add(route);
    }
    return routes;
}

// The routes to check for `route_filter`, given whether the filter is given (true): the available routes when
// it is not, the filter itself when it names only available routes.
py::object checked_filter(py::handle self, py::handle route_filter, bool given) {
    py::object available = available_routes(self);
    if (!given) {
        return available;
    }
    py::object invalid = py::set(py::reinterpret_borrow<py::object>(route_filter)).attr("difference")(available);
    if (py::len(invalid)) {
        vp::raise(value_error(), "Route filter contains invalid routes: " + vp::safe_str(invalid) +
                                     ". Use only routes that are defined in the router.");
    }
    return py::reinterpret_borrow<py::object>(route_filter);
}

// `self._validate_route_filter(route_filter)`. With no filter, while the class's own members fill the cache and
// select too (so that only they see the answer) and the cache is unchanged since the stored matrix was made
// from it, the stored set of the available routes.
py::object routes_to_check_of(py::handle self, py::handle route_filter) {
    py::object adapter = py::reinterpret_borrow<py::object>(self);
    py::object filter = py::reinterpret_borrow<py::object>(route_filter);
    if (own_filter_checks().find(self)) {
        const bool given = vp::truthy(filter);
        if (!given && own_fillings().find(self) && own_scorings().find(self)) {
            if (PyObject *stored = unchanged_store(self, self.attr(VP_STR("_route_matrix")))) {
                return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(stored, kStoredAvailable));
            }
        }
        return checked_filter(self, filter, given);
    }
    return adapter.attr(VP_STR("_validate_route_filter"))(filter);
}

// `self._ensure_route_embeddings(routes_to_check)`, awaited.
Coro fill_route_embeddings(py::object self, py::object routes_to_check) {
    if (const auto *own = own_fillings().find(self)) {
        Coro filling = own->body(self, routes_to_check);
        co_return co_await std::move(filling);
    }
    py::object filling = self.attr(VP_STR("_ensure_route_embeddings"))(routes_to_check);
    co_return co_await filling;
}

// `self._select_route(input_embedding, routes_to_check)`, awaited.
Coro scored_selection(py::object self, py::object input_embedding, py::object routes_to_check) {
    if (const auto *own = own_scorings().find(self)) {
        Coro selecting = own->body(self, input_embedding, routes_to_check);
        co_return co_await std::move(selecting);
    }
    py::object selecting = self.attr(VP_STR("_select_route"))(input_embedding, routes_to_check);
    co_return co_await selecting;
}

}  // namespace

Coro select_route(py::object self, py::object input_embedding, py::object route_filter) {
    co_return select_best(self, input_embedding, route_filter);
}

py::object validate_route_filter(py::object self, py::object route_filter) {
    return checked_filter(self, route_filter, vp::truthy(route_filter));
}

bool all_cached_and_unchanged(py::handle self, py::handle routes_to_check) {
    PyObject *stored = unchanged_store(self, self.attr(VP_STR("_route_matrix")));
    return stored && routes_to_check.ptr() == PyTuple_GET_ITEM(stored, kStoredAvailable);
}

Coro route(py::object self, py::object source, py::object route_filter, py::dict kwargs) {
    if (PyBytes_Check(source.ptr())) {
        source = VP_IMPORT("vorl_inference.schema", "Attachment").attr("from_bytes")(source);
    }
    vp::Local routes_to_check = routes_to_check_of(self, route_filter);
    try {
        py::object embedding_call = self.attr(VP_STR("_invoke_em"))(source);
        vp::Local input_embedding = co_await embedding_call;
        if (!(own_fillings().find(self) && all_cached_and_unchanged(self, routes_to_check))) {
            Coro filling = fill_route_embeddings(self, routes_to_check);
            co_await std::move(filling);
        }
        vp::Local selected = py::none();
        if (own_scorings().find(self)) {  // never suspends: run in this frame
            selected = select_best(self, input_embedding, routes_to_check);
        } else {
            Coro selecting = scored_selection(self, input_embedding, routes_to_check);
            selected = co_await std::move(selecting);
        }
        py::tuple pair = selected;
        const bool reached = py::object(pair[1]) >= py::object(self.attr(VP_STR("similarity_threshold")));
        co_return reached ? py::object(pair[0]) : py::object(py::none());
    } catch (py::error_already_set &e) {
        py::object error = vp::catch_exception(e);
        vp::raise_from(runtime_error(),
                       "Similarity routing failed. Check the embedding invoker and the route definitions, then retry.",
                       error);
    }
}

void register_own_hooks(py::handle cls) {
    own_filter_checks().add(cls, VP_STR("_validate_route_filter"), validate_route_filter);
    own_fillings().add(cls, VP_STR("_ensure_route_embeddings"), ensure_route_embeddings);
    own_scorings().add(cls, VP_STR("_select_route"), select_route);
}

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

}  // namespace vorl::router::semantic
