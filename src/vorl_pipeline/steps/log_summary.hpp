// The bounded summaries of states and results that debug output shows instead of full representations.
#pragma once

#include "native/bridge.hpp"

namespace vorl::steps {
namespace py = pybind11;

// A summary of at most 512 characters: a mapping's first 20 entries, each value by type, size and a short
// preview; any other value described alone. Never fails on an ordinary error (it gives "<unavailable>").
py::str summarize_log_value(py::handle value);

}  // namespace vorl::steps
