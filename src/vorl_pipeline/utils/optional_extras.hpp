// A missing optional library: the error names the extra of the installation that brings it
// (`pip install 'vorl_pipeline[aurelio]'`), with the import error as its cause.
#pragma once

#include "native/bridge.hpp"

#include <string>
#include <utility>

namespace vorl::extras {
namespace py = pybind11;

// The library (its top-level name) an import error finds missing: a module outside this package that
// cannot be found (or is blocked by a None in `sys.modules`); a null object for a module of this
// package or a library that is there but failed to import.
inline py::object missing_library(py::handle error) {
    py::object name = py::getattr(error, "name", py::none());
    if (!PyUnicode_Check(name.ptr())) {
        return {};
    }
    const std::string text = name.cast<std::string>();
    if (text == "vorl_pipeline" || text.rfind("vorl_pipeline.", 0) == 0) {
        return {};
    }
    py::str library(text.substr(0, text.find('.')));
    try {
        if (!VP_IMPORT("importlib.util", "find_spec")(library).is_none()) {
            return {};
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) {  // a loaded module without a spec: it is there
            throw;
        }
        return {};
    }
    return library;
}

// Runs `body`. When it fails because a library is missing, raises ModuleNotFoundError naming `extra`,
// from that failure; any other error passes through unchanged.
template <class Body>
auto with_extra(const char *extra, Body &&body) -> decltype(body()) {
    try {
        return std::forward<Body>(body)();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) {
            throw;
        }
        py::object error = e.value();
        py::object library;
        {
            vp::HandlingScope handling(error);
            library = missing_library(error);
        }
        if (!library) {
            throw;
        }
        const std::string message = "The optional library " + vp::safe_repr(library) +
                                    " is not installed. Install it with `pip install 'vorl_pipeline[" + extra +
                                    "]'` and retry.";
        vp::raise_instance(py::handle(PyExc_ModuleNotFoundError)(message, py::arg("name") = library), error);
    }
}

// The core library's check that `package` is installed (`extra` named among its `extras`), its failure
// raised as the extra's error.
inline void require(const char *package, const char *extra) {
    with_extra(extra, [&] {
        py::list extras;
        extras.append(extra);
        VP_IMPORT("vorl_core.utils.imports", "check_optional_packages")(package, py::arg("extras") = extras);
    });
}

}  // namespace vorl::extras
