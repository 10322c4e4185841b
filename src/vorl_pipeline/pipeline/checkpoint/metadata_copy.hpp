// The scalar copy of checkpoint metadata that a checkpoint record carries beside its serialized
// metadata, and which listing filters the store can apply to that copy.
#pragma once

#include "native/bridge.hpp"

#include <cmath>

namespace vorl::checkpoint {
namespace py = pybind11;

// Fields a checkpoint record holds of its own: the saver's fixed keys and the store's record fields.
// User metadata under these names lives only in the serialized metadata.
inline constexpr const char *kRecordFields[] = {
    "thread_id", "checkpoint_ns", "checkpoint_id", "record_type", "created_at", "parent_checkpoint_id", "id", "content",
};

inline bool utf8_text(py::handle value) {
    Py_ssize_t size = 0;
    if (PyUnicode_AsUTF8AndSize(value.ptr(), &size)) {
        return true;
    }
    PyErr_Clear();  // a lone surrogate
    return false;
}

// A value every store's record encoding takes: text UTF-8 can encode, a boolean, a signed 64-bit
// integer or a finite float.
inline bool copyable_value(py::handle value) {
    PyObject *raw = value.ptr();
    if (PyUnicode_Check(raw)) {
        return utf8_text(value);
    }
    if (PyLong_Check(raw)) {
        int overflow = 0;
        if (PyLong_AsLongLongAndOverflow(raw, &overflow) == -1 && PyErr_Occurred()) {
            throw py::error_already_set();
        }
        return overflow == 0;
    }
    return PyFloat_Check(raw) && std::isfinite(PyFloat_AS_DOUBLE(raw));
}

// A metadata entry the record's copy keeps: a text key and a value every store takes. The rest stays
// in the serialized metadata, which reading returns whole.
inline bool copyable_entry(py::handle key, py::handle value) {
    return PyUnicode_Check(key.ptr()) && utf8_text(key) && copyable_value(value);
}

// True when the store can test `key == value` of a listing filter on the record's copy: a copyable
// entry whose key is plain, neither a field path nor a field of the record's own. Other entries are
// tested on the decoded metadata only, so no outside key reaches the store's query.
inline bool store_can_filter(py::handle key, py::handle value) {
    if (!copyable_entry(key, value)) {
        return false;
    }
    if (PyFloat_Check(value.ptr()) && std::fabs(PyFloat_AS_DOUBLE(value.ptr())) >= 0x1p63) {
        return false;  // may equal an integer the copy leaves out
    }
    const Py_ssize_t length = PyUnicode_GET_LENGTH(key.ptr());
    if (length == 0 || PyUnicode_FindChar(key.ptr(), '.', 0, length, 1) != -1) {
        return false;
    }
    py::str name = py::reinterpret_borrow<py::str>(key);
    for (const char *field : kRecordFields) {
        if (name.equal(py::str(field))) {
            return false;
        }
    }
    return true;
}

}  // namespace vorl::checkpoint
