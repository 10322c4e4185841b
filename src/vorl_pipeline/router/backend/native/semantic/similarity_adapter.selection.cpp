// Routing and scoring of NativeSimilarityAdapter.
//
// Every cached example vector lives, normalised once, as one row of a contiguous float32 matrix in
// selection order, so scoring an input is one matrix-vector product plus a pass over the scores. The
// matrix is derived from `_route_embeddings` and made again (reusing the rows of unchanged routes)
// when the cache's routes, their vectors or the vectors' numbers change: a snapshot of what each
// route's rows were made from is compared, the objects of lists and tuples by address and the contents
// of arrays byte by byte. A route given as one C-contiguous 2-D float32 array keeps no rows: it is scored
// straight from the array on each call. Scores within float32 rounding of the best are
// recomputed exactly in double precision from the cached vectors, so thresholds and ties see exact
// cosine similarities. An input or candidate vector holding a NaN or an infinity fails the scoring; a
// zero vector scores 0.0.
#include "vorl_pipeline/router/backend/native/semantic/similarity_adapter.parts.hpp"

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

// One route's rows of the scores: [begin, end), the vectors they are scored from, and where its unit rows
// start in the matrix (-1 for live rows, scored straight from `source`).
struct Segment {
    py::object route;
    py::object source;
    Py_ssize_t begin;
    Py_ssize_t end;
    Py_ssize_t cached_begin;
};

struct RouteMatrix {
    py::object matrix;              // (cached rows, dimension) float32, unit rows (a zero vector stays zero)
    std::vector<Segment> segments;  // the cached routes, in selection order
    std::vector<int> segment_of;    // per ordered route: its segment, or -1 when it has no vectors
    Py_ssize_t dimension = 0;       // the numbers of each vector (0 when there are none)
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

// The snapshot of a vector or a matrix exporting a buffer (a NumPy array): the object, its type, its
// layout and a copy of its contents. NumPy reads such an object by its buffer, so the rows made from it
// stay right for as long as the same object of the same type holds the same bytes in the same layout.
// None when the object exports no buffer.
py::object buffer_snapshot(py::handle object) {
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
    ExportedBuffer exported(object);
    if (!exported.exported()) {
        return false;
    }
    PyObject *layout = PyTuple_GET_ITEM(snapshot, 2);
    PyObject *contents = PyTuple_GET_ITEM(snapshot, 3);
    return exported.layout() == std::string_view(PyBytes_AS_STRING(layout), PyBytes_GET_SIZE(layout)) &&
           exported.holds(PyBytes_AS_STRING(contents), PyBytes_GET_SIZE(contents));
}

bool is_list_or_tuple(py::handle object) { return PyList_Check(object.ptr()) || PyTuple_Check(object.ptr()); }

// The shape of a route's vectors given as one C-contiguous 2-D float32 NumPy array. Such rows are live:
// scored straight from the array's numbers on each call, in one pass that reads each number once (as the
// product over cached rows does), so nothing of them is kept and no change of them can go unseen.
struct LiveShape {
    Py_ssize_t rows = 0;
    Py_ssize_t width = 0;
};

bool live_shape_of(py::handle vectors, LiveShape &shape) {
    if (Py_TYPE(vectors.ptr()) != reinterpret_cast<PyTypeObject *>(NUMPY("ndarray").ptr())) {
        return false;
    }
    ExportedBuffer exported(vectors);
    if (!exported.exported()) {
        return false;
    }
    const Py_buffer &view = exported.view();
    if (view.ndim != 2 || view.itemsize != 4 || !view.format || std::string_view(view.format) != "f" ||
        !PyBuffer_IsContiguous(&view, 'C')) {
        return false;
    }
    shape = LiveShape{view.shape[0], view.shape[1]};
    return true;
}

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
            Run *last = record->runs_.empty() ? nullptr : &record->runs_.back();
            if (last && (last->count == 1 || address == last->first + last->step * last->count)) {
                last->step = last->count == 1 ? address - last->first : last->step;
                ++last->count;
            } else {
                record->runs_.push_back(Run{address, 0, 1});
            }
        }
        if (record->runs_.size() * sizeof(Run) > static_cast<size_t>(size) * sizeof(PyObject *)) {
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
        for (const Run &run : runs_) {
            if (!evenly_spaced(items, run)) {
                return false;
            }
            items += run.count;
        }
        return true;
    }

private:
    struct Run {
        std::uintptr_t first;
        std::uintptr_t step;
        Py_ssize_t count;
    };

    explicit NumberRecord(Py_ssize_t size) : size_(size) {}

    template <typename Visit>
    void visit(Visit &&each) const {
        for (PyObject *number : addresses_) {
            each(number);
        }
        for (const Run &run : runs_) {
            for (Py_ssize_t i = 0; i < run.count; ++i) {
                each(reinterpret_cast<PyObject *>(run.first + run.step * static_cast<std::uintptr_t>(i)));
            }
        }
    }

    // Whether `items` start with the run's addresses: sixteen at a time in four vectors, their
    // differences gathered by OR.
    __attribute__((target_clones("avx2", "default"))) static bool evenly_spaced(PyObject *const *items,
                                                                                const Run &run) {
        using Lanes = std::uintptr_t __attribute__((vector_size(4 * sizeof(std::uintptr_t))));
        constexpr Py_ssize_t kBlock = 16;
        const std::uintptr_t first = run.first;
        const std::uintptr_t step = run.step;
        const Lanes lane = {0, 1, 2, 3};
        Lanes expected0 = first + step * lane;
        Lanes expected1 = expected0 + 4 * step;
        Lanes expected2 = expected0 + 8 * step;
        Lanes expected3 = expected0 + 12 * step;
        const std::uintptr_t advance = kBlock * step;
        Lanes differ = {0, 0, 0, 0};
        Py_ssize_t i = 0;
        for (; i + kBlock <= run.count; i += kBlock) {
            Lanes block0, block1, block2, block3;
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
        std::uintptr_t rest = differ[0] | differ[1] | differ[2] | differ[3];
        for (; i < run.count; ++i) {
            rest |= reinterpret_cast<std::uintptr_t>(items[i]) ^ (run.first + step * static_cast<std::uintptr_t>(i));
        }
        return rest == 0;
    }

    std::vector<Run> runs_;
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
    if (LiveShape shape; live_shape_of(vectors, shape)) {
        return py::make_tuple(py::none(), shape.rows, shape.width);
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

Py_ssize_t live_width(py::handle snapshot) { return PyLong_AsSsize_t(PyTuple_GET_ITEM(snapshot.ptr(), 2)); }

// Whether `vectors` still hold what `snapshot` recorded: the same vectors, each with the same numbers,
// or the same array with the same contents.
bool unchanged_since(py::handle vectors, py::handle snapshot) {
    if (snapshot.is_none()) {
        return false;
    }
    if (is_live(snapshot)) {
        LiveShape shape;
        return live_shape_of(vectors, shape) && shape.rows == PyLong_AsSsize_t(PyTuple_GET_ITEM(snapshot.ptr(), 1)) &&
               shape.width == live_width(snapshot);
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
constexpr int kBegin = 2;
constexpr int kEnd = 3;
constexpr int kSnapshot = 4;
constexpr int kCachedBegin = 5;

// A matrix over the given (route, vectors) pairs but live ones; rows of routes whose vectors are unchanged
// are copied from `previous`. Answers the stored entries of its segments and the vectors' width.
py::object build_matrix(const std::vector<std::pair<py::object, py::object>> &present, py::handle previous,
                        std::vector<Segment> &segments, py::tuple &entries, Py_ssize_t &dimension) {
    py::dict reusable;  // route -> its entry in the previous matrix
    py::object previous_matrix;
    if (PyTuple_Check(previous.ptr())) {
        previous_matrix = previous[py::int_(0)];
        for (py::handle entry : previous[py::int_(1)]) {
            reusable[entry[py::int_(kRoute)]] = entry;
        }
    }
    entries = py::tuple(present.size());
    py::list blocks;
    Py_ssize_t rows = 0;
    Py_ssize_t cached_rows = 0;
    dimension = -1;
    for (size_t k = 0; k < present.size(); ++k) {
        const auto &[route, source] = present[k];
        const Py_ssize_t count = py::len(source);
        py::object block;
        py::object snapshot;
        py::object old = reusable.contains(route) ? py::object(reusable[route]) : py::object();
        if (old && unchanged_since(source, old[py::int_(kSnapshot)])) {
            snapshot = old[py::int_(kSnapshot)];
            if (!is_live(snapshot)) {
                const Py_ssize_t first = py::cast<Py_ssize_t>(old[py::int_(kCachedBegin)]);
                block = previous_matrix[py::slice(first, first + count, 1)];
            }
        } else {
            snapshot = snapshot_of(source);
            if (count > 0 && !is_live(snapshot)) {
                block = normalised_rows(route, source);
            }
        }
        const bool live = is_live(snapshot);
        if (block || (live && count > 0)) {
            const Py_ssize_t width =
                live ? live_width(snapshot) : py::int_(block.attr("shape")[py::int_(1)]).cast<Py_ssize_t>();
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
            blocks.append(block);
            cached_rows += count;
        }
        segments.push_back(Segment{route, source, rows, rows + count, cached_begin});
        entries[k] = py::make_tuple(route, source, rows, rows + count, snapshot, cached_begin);
        rows += count;
    }
    dimension = std::max<Py_ssize_t>(dimension, 0);
    if (py::len(blocks) == 0) {
        return NUMPY("zeros")(py::make_tuple(0, 0), py::arg("dtype") = NUMPY("float32"));
    }
    return NUMPY("ascontiguousarray")(NUMPY("concatenate")(blocks), py::arg("dtype") = NUMPY("float32"));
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
    if (PyTuple_Check(stored.ptr())) {
        PyObject *stored_segments = PyTuple_GET_ITEM(stored.ptr(), 1);
        bool valid = PyTuple_GET_SIZE(stored_segments) == static_cast<Py_ssize_t>(present.size());
        for (size_t k = 0; valid && k < present.size(); ++k) {
            PyObject *entry = PyTuple_GET_ITEM(stored_segments, k);
            valid = py::handle(PyTuple_GET_ITEM(entry, kRoute)).equal(present[k].first) &&
                    unchanged_since(present[k].second, PyTuple_GET_ITEM(entry, kSnapshot));
            if (valid) {
                result.segments.push_back(Segment{present[k].first, present[k].second,
                                                  PyLong_AsSsize_t(PyTuple_GET_ITEM(entry, kBegin)),
                                                  PyLong_AsSsize_t(PyTuple_GET_ITEM(entry, kEnd)),
                                                  PyLong_AsSsize_t(PyTuple_GET_ITEM(entry, kCachedBegin))});
            }
        }
        if (valid) {
            result.matrix = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(stored.ptr(), 0));
            result.dimension = PyLong_AsSsize_t(PyTuple_GET_ITEM(stored.ptr(), 2));
            return result;
        }
        result.segments.clear();
    }
    py::tuple stored_segments;
    result.matrix = build_matrix(present, stored, result.segments, stored_segments, result.dimension);
    self.attr(VP_STR("_route_matrix")) = py::make_tuple(result.matrix, stored_segments, result.dimension);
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
    std::vector<double> result(static_cast<size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        result[i] = PyFloat_AsDouble(values[i]);
        if (result[i] == -1.0 && PyErr_Occurred()) {
            throw py::error_already_set();
        }
    }
    return result;
}

// The numbers of an array row (or any other vector that is no list or tuple) as doubles, read as NumPy
// reads them for the matrix.
std::vector<double> array_numbers_of(py::handle vector) {
    py::object row = NUMPY("ascontiguousarray")(vector, py::arg("dtype") = NUMPY("float64"));
    ArrayBuffer values(row, false);
    const double *first = values.data<double>();
    return std::vector<double>(first, first + py::len(row));
}

[[noreturn]] void raise_not_numbers() {
    vp::raise(py::handle(PyExc_ValueError), "The similarity scores are not numbers. Check the embedding vectors.");
}

bool all_finite(const std::vector<double> &values) {
    return std::all_of(values.begin(), values.end(), [](double value) { return std::isfinite(value); });
}

// `values` (finite) times the power of two that brings the largest magnitude into [0.5, 1): exact, so every
// cosine is as before, and no square overflows or underflows on the way.
void scale_to_unit_range(std::vector<double> &values) {
    double largest = 0.0;
    for (double value : values) {
        largest = std::max(largest, std::fabs(value));
    }
    if (largest > 0.0) {
        int exponent = 0;
        std::frexp(largest, &exponent);
        if (exponent >= -1022) {  // the factor 2^-exponent is a double: multiplying by it is exact as ldexp
            const double factor = std::ldexp(1.0, -exponent);
            for (double &value : values) {
                value *= factor;
            }
        } else {
            for (double &value : values) {
                value = std::ldexp(value, -exponent);
            }
        }
    }
}

// The input embedding's numbers (scaled into the unit range), with their sum of squares and its square root.
struct Query {
    std::vector<double> values;
    double squared;
    double norm;
};

// Exact cosine similarity of the input with one cached vector (0.0 when either is a zero vector).
double exact_similarity(const Query &query, py::handle vector) {
    std::vector<double> values = is_list_or_tuple(vector) ? numbers_of(vector, "a vector must be a sequence")
                                                          : array_numbers_of(vector);
    if (values.size() != query.values.size()) {
        vp::raise(py::handle(PyExc_ValueError), "A cached vector does not have the input embedding's length.");
    }
    if (!all_finite(values)) {
        raise_not_numbers();
    }
    scale_to_unit_range(values);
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

// Eight float32 lanes: one AVX register where the processor has them, two SSE ones otherwise.
typedef float Lanes __attribute__((vector_size(32)));

// The dot product of a float32 row with `unit` and the row's sum of squares, summed in float32 lanes as the
// product over unit rows is.
__attribute__((target_clones("arch=haswell", "default"))) void lane_sums(const float *row, const float *unit,
                                                                           size_t width, float &dot, float &squared) {
    constexpr size_t kLanes = sizeof(Lanes) / sizeof(float);
    Lanes dots[2] = {};
    Lanes squares[2] = {};
    size_t i = 0;
    for (; i + 2 * kLanes <= width; i += 2 * kLanes) {
        for (size_t half = 0; half < 2; ++half) {
            Lanes numbers;
            Lanes weights;
            std::memcpy(&numbers, row + i + half * kLanes, sizeof numbers);
            std::memcpy(&weights, unit + i + half * kLanes, sizeof weights);
            dots[half] += numbers * weights;
            squares[half] += numbers * numbers;
        }
    }
    dots[0] += dots[1];
    squares[0] += squares[1];
    dot = 0.0f;
    squared = 0.0f;
    for (size_t lane = 0; lane < kLanes; ++lane) {
        dot += dots[0][lane];
        squared += squares[0][lane];
    }
    for (; i < width; ++i) {
        dot += row[i] * unit[i];
        squared += row[i] * row[i];
    }
}

// The score of one live row of `width` float32 numbers against the input: its cosine similarity, as the
// product over a unit row gives it (NaN for a row holding a NaN or an infinity, 0 for a zero row). A row
// whose squares leave float32's range is summed again in double.
float live_row_score(const float *row, const Query &query, const float *unit) {
    const size_t width = query.values.size();
    float dot = 0.0f;
    float squared = 0.0f;
    lane_sums(row, unit, width, dot, squared);
    if (std::isnan(dot) || std::isnan(squared)) {
        return std::numeric_limits<float>::quiet_NaN();
    }
    if (squared > 1e-30f && squared < 1e30f) {
        return dot / std::sqrt(squared);
    }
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

// Scores the live rows of `segment` into `out` (the scores of its rows).
void score_live_rows(const Segment &segment, const Query &query, const float *unit, float *out) {
    LiveShape shape;
    if (!live_shape_of(segment.source, shape) || shape.rows != segment.end - segment.begin ||
        shape.width != static_cast<Py_ssize_t>(query.values.size())) {
        vp::raise(py::handle(PyExc_ValueError), "The cached vectors of route " + vp::safe_repr(segment.route) +
                                                    " changed their shape while they were scored.");
    }
    ArrayBuffer rows(segment.source, false);
    const float *first = rows.data<float>();
    for (Py_ssize_t row = 0; row < shape.rows; ++row) {
        out[row] = live_row_score(first + row * shape.width, query, unit);
    }
}

// The float32 scores of every row against the unit input vector: the matrix's rows by one product, live
// rows from their arrays.
py::object row_scores(const RouteMatrix &index, const Query &query) {
    const Py_ssize_t dimension = static_cast<Py_ssize_t>(query.values.size());
    py::object unit = NUMPY("empty")(dimension, py::arg("dtype") = NUMPY("float32"));
    ArrayBuffer unit_values(unit, true);
    float *unit_numbers = unit_values.data<float>();
    for (Py_ssize_t i = 0; i < dimension; ++i) {
        unit_numbers[i] = query.norm > 0.0 ? static_cast<float>(query.values[i] / query.norm) : 0.0f;
    }
    const bool any_live = std::any_of(index.segments.begin(), index.segments.end(),
                                      [](const Segment &segment) { return segment.cached_begin < 0; });
    py::object product;
    if (py::len(index.matrix) > 0) {
        product = py::reinterpret_steal<py::object>(PyNumber_MatrixMultiply(index.matrix.ptr(), unit.ptr()));
        if (!product) {
            throw py::error_already_set();
        }
        if (!any_live) {
            return product;
        }
    }
    const Py_ssize_t rows = index.segments.empty() ? 0 : index.segments.back().end;
    py::object scores = NUMPY("empty")(rows, py::arg("dtype") = NUMPY("float32"));
    ArrayBuffer score_values(scores, true);
    float *score = score_values.data<float>();
    std::optional<ArrayBuffer> cached;
    if (product) {
        cached.emplace(product, false);
    }
    for (const Segment &segment : index.segments) {
        if (segment.cached_begin >= 0) {
            if (segment.end > segment.begin) {
                std::copy_n(cached->data<float>() + segment.cached_begin, segment.end - segment.begin,
                            score + segment.begin);
            }
        } else {
            score_live_rows(segment, query, unit_numbers, score + segment.begin);
        }
    }
    return scores;
}

// The rows of a float32 score vector at or above its best less `window` (the bound taken in float32, as
// NumPy compares a float32 array with a number), in row order; none when a score is NaN.
std::vector<Py_ssize_t> rows_near_best(py::handle scores, double window) {
    ArrayBuffer score_values(scores, false);
    const float *score = score_values.data<float>();
    const Py_ssize_t count = py::len(scores);
    float best = -std::numeric_limits<float>::infinity();
    for (Py_ssize_t row = 0; row < count; ++row) {
        if (std::isnan(score[row])) {
            return {};
        }
        best = std::max(best, score[row]);
    }
    const float bound = static_cast<float>(static_cast<double>(best) - window);
    std::vector<Py_ssize_t> near;
    for (Py_ssize_t row = 0; row < count; ++row) {
        if (score[row] >= bound) {
            near.push_back(row);
        }
    }
    return near;
}

py::object select_best(py::handle self, py::handle input_embedding, py::handle route_filter) {
    const std::vector<py::object> routes = ordered_routes(self);
    RouteMatrix index = current_matrix(self, routes);
    const bool filtered = !route_filter.is_none();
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

    Query query{numbers_of(input_embedding, "The input embedding must be a sequence of numbers."), 0.0, 0.0};
    const Py_ssize_t dimension = index.dimension;
    if (static_cast<Py_ssize_t>(query.values.size()) != dimension) {
        vp::raise(py::handle(PyExc_ValueError), "The input embedding must be a vector of " +
                                                    std::to_string(dimension) + " numbers, like the route vectors.");
    }
    if (!all_finite(query.values)) {
        raise_not_numbers();
    }
    scale_to_unit_range(query.values);
    for (double value : query.values) {
        query.squared += value * value;
    }
    query.norm = std::sqrt(query.squared);
    py::object scores = row_scores(index, query);
    if (candidate_count < index.segments.size()) {
        ArrayBuffer score_values(scores, true);
        float *score = score_values.data<float>();
        for (size_t k = 0; k < index.segments.size(); ++k) {
            if (!candidate[k]) {
                std::fill(score + index.segments[k].begin, score + index.segments[k].end,
                          -std::numeric_limits<float>::infinity());
            }
        }
    }
    // Rows that float32 rounding may have put below the true best are scored exactly, in row order
    // (which is route order), so ties keep the earlier route.
    const double window = 1e-6 + 2.5e-7 * static_cast<double>(dimension);
    const std::vector<Py_ssize_t> near = rows_near_best(scores, window);
    const Segment *best = nullptr;
    double best_score = -std::numeric_limits<double>::infinity();
    size_t k = 0;
    for (const Py_ssize_t row : near) {
        while (index.segments[k].end <= row) {
            ++k;
        }
        const Segment &segment = index.segments[k];
        py::object vector = segment.source[py::int_(row - segment.begin)];
        const double exact = exact_similarity(query, vector);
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

// `self._validate_route_filter(route_filter)`.
py::object routes_to_check_of(py::handle self, py::handle route_filter) {
    py::object adapter = py::reinterpret_borrow<py::object>(self);
    py::object filter = py::reinterpret_borrow<py::object>(route_filter);
    if (const auto *own = own_filter_checks().find(self)) {
        return own->body(adapter, filter);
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

py::object available_routes(py::handle self) {
    py::set routes(self.attr(VP_STR("_route_embeddings")).attr("keys")());
    for (py::handle route : self.attr(VP_STR("route_examples"))) {
        routes.add(route);
    }
    return routes;
}

}  // namespace

Coro select_route(py::object self, py::object input_embedding, py::object route_filter) {
    co_return select_best(self, input_embedding, route_filter);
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
    vp::Local routes_to_check = routes_to_check_of(self, route_filter);
    try {
        py::object embedding_call = self.attr(VP_STR("_invoke_em"))(source);
        vp::Local input_embedding = co_await embedding_call;
        Coro filling = fill_route_embeddings(self, routes_to_check);
        co_await std::move(filling);
        Coro selecting = scored_selection(self, input_embedding, routes_to_check);
        py::tuple selected = co_await std::move(selecting);
        const bool reached = py::object(selected[1]) >= py::object(self.attr(VP_STR("similarity_threshold")));
        co_return reached ? py::object(selected[0]) : py::object(py::none());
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
