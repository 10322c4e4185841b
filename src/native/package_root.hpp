// The package root's body, defined by its source (src/vorl_pipeline/__init__.cpp) and run by the
// extension's entry point (native/pybind11_runtime.cpp) when the package is imported.
#pragma once

#include "native/python.hpp"

namespace vp {

void fill_package_root(Module root);

}  // namespace vp
