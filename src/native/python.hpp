// The part of pybind11 the module files build on: handles, objects, casts and calls, and the
// bridge's module type.
//
// Module files include this, never <pybind11/pybind11.h>: that header defines
// error_already_set::what() inline, so every file that includes it emits the exception's vtable and,
// through its destructor, pybind11's whole internals, the function dispatcher among them (about
// 100 KB of code generated again for each file, most of a small file's compile). One source,
// src/native/pybind11_runtime.cpp, includes pybind11.h and emits that code once, with an out-of-line
// copy of what cast.h declares and pybind11.h defines inline (a link error names anything missing;
// the build also stops when the extension leaves a pybind11 or bridge symbol undefined).
#pragma once

#include "native/instances.hpp"

#include <pybind11/cast.h>

namespace vp {
namespace py = pybind11;

// Throws the pending Python error (the one the failed C-API call set) as py::error_already_set: the
// one throw site of it, so that callers do not each build the exception inline.
[[noreturn]] void raise_pending();

// A module object: what a VP_MODULE body fills and the bridge's helpers take.
class Module : public py::object {
public:
    PYBIND11_OBJECT_DEFAULT(Module, object, PyModule_Check)

    // `import name`: the module, as pybind11's module_::import gives it.
    static Module import(const char *name);
};

}  // namespace vp
