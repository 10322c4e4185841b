// Private to the module vorl_pipeline._native_testing: what its parts (_native_testing.<concern>.cpp) share.
// _native_testing.cpp builds the module and holds the probes of functions and calls; its parts hold the
// coroutine probes (`coroutines`) and the class probes (`classes`).
#pragma once

#include "native/bridge.hpp"

namespace vorl::native_testing {

void add_coroutine_probes(vp::Module module);  // _native_testing.coroutines.cpp
void add_class_probes(vp::Module module);      // _native_testing.classes.cpp

// Raises a C++ error, which the bridge translates.
[[noreturn]] void fail_natively();

}  // namespace vorl::native_testing
