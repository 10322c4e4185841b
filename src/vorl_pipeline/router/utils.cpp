// Encoding helpers of the routers: byte strings as base64 text, also inside lists and dicts.
#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"

#include <unordered_set>

namespace {
namespace py = pybind11;

// Turns byte strings into base64 text and, in recursive mode, rebuilds lists and dicts around the
// encoded values. `encode` handles one value and hands a container to `encode_list` or
// `encode_dict`, which call `encode` again for each item. The levels of one walk share `path_`,
// the set of containers still open, which is how a cycle is noticed. `encode_bytes` makes a new
// encoder for each call, so no state outlives it.
class BytesEncoder {
public:
    explicit BytesEncoder(bool recursive) : recursive_(recursive) {}

    py::object encode(py::handle value) {
        if (PyBytes_Check(value.ptr())) {
            return VP_IMPORT("base64", "b64encode")(value).attr("decode")("utf-8");
        }
        const bool is_list = PyList_Check(value.ptr());
        // Other containers are not entered: a tuple comes back as it is, with the bytes inside it
        // unencoded.
        if (!recursive_ || !(is_list || PyDict_Check(value.ptr()))) {
            return py::reinterpret_borrow<py::object>(value);
        }
        // Only a container still open further up is refused. A list holding itself fails on the
        // second visit, while [a, a] passes because `a` is erased once its first encoding ends.
        if (!path_.insert(value.ptr()).second) {
            vp::raise(vorl::errors::value_error(),
                      "encode_bytes cannot encode a list or dict that contains itself. Remove the cycle and retry.");
        }
        // Very deep nesting raises RecursionError here instead of exhausting the C++ stack. Each
        // successful entry needs one matching leave, on the error path too.
        if (Py_EnterRecursiveCall(" while encoding nested values")) {
            throw py::error_already_set();
        }
        py::object encoded;
        try {
            encoded = is_list ? encode_list(value) : encode_dict(value);
        } VP_CATCH_ALL {
            Py_LeaveRecursiveCall();
            throw;
        }
        Py_LeaveRecursiveCall();
        path_.erase(value.ptr());
        return encoded;
    }

private:
    py::object encode_list(py::handle value) {
        py::list out;
        for (py::handle item : value) {
            out.append(encode(item));
        }
        return out;
    }

    py::object encode_dict(py::handle value) {
        py::dict out;
        for (auto [key, item] : py::reinterpret_borrow<py::dict>(value)) {
            // Keys are kept as they are, byte strings included.
            out[key] = encode(item);
        }
        return out;
    }

    bool recursive_;
    std::unordered_set<PyObject *> path_;  // containers being encoded, outermost first
};

py::object encode_bytes(py::object value, py::object recursive) {
    // `recursive` only matters for containers, so its truth is asked for nothing else.
    const bool container = PyList_Check(value.ptr()) || PyDict_Check(value.ptr());
    return BytesEncoder(container && vp::truthy(recursive)).encode(value);
}

}  // namespace

VP_MODULE("vorl_pipeline.router.utils", false) {
    module.doc() = "General-purpose utility functions for encoding, decoding and serialisation in routing.";
    vp::def(module, "encode_bytes", "value, recursive=False", encode_bytes,
            {.doc = "Base64 text of a byte string; with `recursive`, also of the byte strings inside lists and "
                    "dict values, to any depth (new containers are returned). Anything else is returned as it "
                    "is. A list or dict that contains itself is refused with PipelineValueError."});
}
