// Reads of the standard library's loggers on hot paths.
#pragma once

#include "native/support.hpp"

namespace vp {
namespace py = pybind11;

// `logger.isEnabledFor(level)`. A standard logger (`logging.Logger` itself, its method the standard one, none of
// its own on the instance) gives the answer that method returns, read from the logger's level cache without the
// call; any other logger, or a level not cached yet, is asked.
bool logger_enabled_for(py::handle logger, py::handle level);

}  // namespace vp
