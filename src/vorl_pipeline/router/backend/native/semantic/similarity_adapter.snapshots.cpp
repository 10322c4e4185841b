// The snapshots of NativeSimilarityAdapter's route vectors: what a route's rows were made from, and whether
// its vectors changed since (the objects of lists and tuples by address, the contents of arrays byte by byte);
// the arrays read in place.
#include "vorl_pipeline/router/backend/native/semantic/similarity_adapter.kernels.hpp"
#include "vorl_pipeline/router/backend/native/semantic/similarity_adapter.parts.hpp"

// NumPy's C API, for this file alone: its table is imported on the first read of an array.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vorl::router::semantic {

namespace {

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
        if (exported_ && vp::thread_state_attached()) {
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

}  // namespace

LiveRows::LiveRows(py::handle vectors) {
    if (PyArrayObject *array = float32_matrix(vectors)) {
        first_ = static_cast<const float *>(PyArray_DATA(array));
        rows_ = PyArray_DIM(array, 0);
        width_ = PyArray_DIM(array, 1);
        held_ = true;
    }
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

bool is_live(py::handle snapshot) {
    return PyTuple_Check(snapshot.ptr()) && PyTuple_GET_SIZE(snapshot.ptr()) == kLiveSnapshotSize;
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

}  // namespace vorl::router::semantic
