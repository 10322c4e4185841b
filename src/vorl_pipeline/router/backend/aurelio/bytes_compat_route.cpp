// BytesCompatRoute: a library route whose dictionary form is JSON-safe with content utterances (bytes,
// attachments, tuples of content items).
#include "vorl_pipeline/router/backend/aurelio/aurelio_support.hpp"

namespace {
namespace py = pybind11;

// Declared ahead because the two functions call each other: `json_safe_item` handles one level and
// hands nested values back to `json_safe`, which counts the depth.
py::object json_safe(py::handle value);

// What the route layer's JSON hash can hold for one utterance: bytes (and byte buffers) as base64 text,
// data models (attachments) as their fields, and the same inside tuples, lists and dict values.
py::object json_safe_item(py::handle value) {
    if (PyBytes_Check(value.ptr())) {
        return VP_IMPORT("vorl_pipeline.router.utils", "encode_bytes")(value);
    }
    // Mutable buffers are copied into `bytes` first, so the encoding function is only ever given
    // that type.
    if (PyByteArray_Check(value.ptr()) || PyMemoryView_Check(value.ptr())) {
        return VP_IMPORT("vorl_pipeline.router.utils", "encode_bytes")(VP_IMPORT("builtins", "bytes")(value));
    }
    // The kind of container is kept: (b"\x01", "a") becomes ("AQ==", "a"), still a tuple.
    if (PyTuple_Check(value.ptr()) || PyList_Check(value.ptr())) {
        py::list items;
        for (py::handle item : value) {
            items.append(json_safe(item));
        }
        return PyTuple_Check(value.ptr()) ? py::object(py::tuple(items)) : py::object(items);
    }
    // Only values are converted; keys are carried over unchanged into a new dict.
    if (PyDict_Check(value.ptr())) {
        py::dict entries;
        for (auto [key, item] : py::reinterpret_borrow<py::dict>(value)) {
            entries[key] = json_safe(item);
        }
        return entries;
    }
    // The dumped fields may themselves hold bytes or nested containers, so the result goes through
    // the conversion again.
    if (vp::isinstance(value, VP_IMPORT("pydantic", "BaseModel"))) {
        return json_safe(value.attr("model_dump")());
    }
    // Texts, numbers, None and any type not handled above come back as the same object.
    return py::reinterpret_borrow<py::object>(value);
}

py::object json_safe(py::handle value) {
    // A list that contains itself raises RecursionError here instead of exhausting the C++ stack.
    // A failed entry is not counted, so it needs no matching leave.
    if (Py_EnterRecursiveCall(" while making utterances JSON-safe")) {
        throw py::error_already_set();
    }
    // The leave call must run once on both ways out, or the interpreter's depth count would drift
    // with each exception.
    try {
        py::object safe = json_safe_item(value);
        Py_LeaveRecursiveCall();
        return safe;
    } VP_CATCH_ALL {
        Py_LeaveRecursiveCall();
        throw;
    }
}

py::object to_dict(py::object self) {
    // Calls pydantic's own `model_dump` on the base class, bypassing any override in Route.
    py::object dump = VP_IMPORT("pydantic", "BaseModel").attr("model_dump")(self);
    // Replaces the entry in the dumped dict only; the route keeps its original utterances for
    // embedding.
    dump["utterances"] = json_safe(dump.attr("get")("utterances", py::list()));
    return dump;
}

}  // namespace

VP_MODULE("vorl_pipeline.router.backend.aurelio.bytes_compat_route", false) {
    module.doc() = "A route of the Aurelio library whose dictionary form holds content utterances as JSON-safe values.";
    // Route is needed as the base class, so loading this module imports the library at once.
    py::object route = vp::Module::import("semantic_router.route").attr("Route");
    module.attr("Route") = route;
    vp::ClassBuilder compat(module, "BytesCompatRoute", py::make_tuple(route));
    compat.doc("A Route whose to_dict makes its utterances JSON-safe: bytes as base64 text and attachments as "
               "their fields, also inside tuples, lists and dict values, so the route layer can hash and "
               "serialise routes with image examples.")
        .attr("model_config", vorl::aurelio::native_model_config())
        .def("to_dict", "self", to_dict,
             {.doc = "The route's fields as a new dict, with the utterances in a JSON-safe form."});
    compat.build();
}
