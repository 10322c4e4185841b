// The coded error classes of vorl_pipeline.exceptions, each imported on first use.
#pragma once

#include "native/support.hpp"

namespace vorl::errors {
namespace py = pybind11;

// Gives C++ code one accessor for each error class, so that the module and class names are spelled
// in one place. The accessors return references, so a caller that needs ownership makes its own
// object. base_error is the package's BasePipelineError, not the core library's BaseError.
inline const py::object &base_error() { return VP_IMPORT("vorl_pipeline.exceptions", "BasePipelineError"); }
inline const py::object &key_error() { return VP_IMPORT("vorl_pipeline.exceptions", "PipelineKeyError"); }
inline const py::object &not_implemented_error() {
    return VP_IMPORT("vorl_pipeline.exceptions", "PipelineNotImplementedError");
}
inline const py::object &runtime_error() { return VP_IMPORT("vorl_pipeline.exceptions", "PipelineRuntimeError"); }
inline const py::object &type_error() { return VP_IMPORT("vorl_pipeline.exceptions", "PipelineTypeError"); }
inline const py::object &value_error() { return VP_IMPORT("vorl_pipeline.exceptions", "PipelineValueError"); }
inline const py::object &router_provider_error() {
    return VP_IMPORT("vorl_pipeline.exceptions", "RouterProviderError");
}

}  // namespace vorl::errors
