// Helpers the parts of the pipeline module share (declared in pipeline.parts.hpp).
#include "vorl_pipeline/pipeline/pipeline.parts.hpp"

#include <cstdint>

namespace vorl::pipeline {

py::object get_item(py::handle mapping, py::handle key) {
    if (PyDict_Check(mapping.ptr())) {
        PyObject *value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (!value && PyErr_Occurred()) {
            throw py::error_already_set();
        }
        return value ? py::reinterpret_borrow<py::object>(value) : py::object(py::none());
    }
    return mapping.attr("get")(key);
}

py::dict as_dict(py::handle mapping) {
    if (PyDict_Check(mapping.ptr())) {
        return py::reinterpret_borrow<py::dict>(mapping);
    }
    return py::dict(py::reinterpret_borrow<py::object>(mapping));
}

bool is_state_less(py::handle state) { return state.is_none() || vp::isinstance(state, command_type()); }

void warn(py::handle self, const std::string &message) { self.attr("_logger").attr("warning")(message); }

void refuse(const std::string &message) { vp::raise(value_error(), message); }

std::string pipeline_name(py::handle self) {
    py::object name = self.attr("name");
    if (vp::truthy(name)) {
        return py::str(name);
    }
    return "pipeline_" + std::to_string(reinterpret_cast<std::uintptr_t>(self.ptr()));
}

py::object new_uuid_text() { return py::str(VP_IMPORT("uuid", "uuid4")()); }

py::object Scope::enter(const py::object &cm) {
    exit = cm.attr("__exit__");
    return cm.attr("__enter__")();
}

bool Scope::leave(const py::object &error) {
    py::object fn = std::move(exit);
    if (!error) {
        fn(py::none(), py::none(), py::none());
        return false;
    }
    return vp::truthy(fn(py::type::of(error), error, error.attr("__traceback__")));
}

}  // namespace vorl::pipeline
