// The one source that includes <pybind11/pybind11.h>: pybind11's out-of-line code (its internals, the
// function dispatcher, error_already_set::what() and what else cast.h declares and pybind11.h defines
// inline) is compiled here once, for every other file (see native/python.hpp), with the extension's
// entry point. Including the header alone makes about 100 KB of code, most of this file's compile: keep
// everything else out of it.
#include "native/package_root.hpp"
#include "native/thread_exit.hpp"

#include <pybind11/pybind11.h>

namespace {

// Declared by cast.h and defined inline by pybind11.h, for the files that call it.
[[gnu::used]] auto *const fully_qualified_tp_name = &pybind11::detail::get_fully_qualified_tp_name;

}  // namespace

PYBIND11_MODULE(vorl_pipeline, module) {
    vp::note_finalizing_thread_at_exit();
    vp::fill_package_root(vp::Module(module));
}
