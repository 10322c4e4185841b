// Private to the module vorl_pipeline.steps.try_catch_step: what its parts (try_catch_step.<concern>.cpp)
// share. try_catch_step.cpp builds the TryCatchStep class and holds its definition; the parts add the body's
// run and the fallback on a caught failure.
#pragma once

#include "native/bridge.hpp"
#include "vorl_pipeline/steps/step_support.hpp"

namespace vorl::steps::try_catch {
namespace py = pybind11;

inline py::object span_name(py::handle self, const char *suffix) {
    return py::str("pipeline.step.") + py::str(self.attr(VP_STR("name"))) + py::str(suffix);
}

// The steps of `steps` that are not excluded, in order.
inline py::list included(py::handle steps) {
    py::list out;
    for (py::handle step : steps) {
        if (!vp::truthy(step.attr(VP_STR("is_excluded")))) {
            out.append(step);
        }
    }
    return out;
}

// A new plain dictionary of a state's entries (a model's fields).
inline py::dict plain_copy(py::handle state) { return VP_IMPORT("builtins", "dict")(vorl::steps::state_view(state)); }

inline py::object non_empty(py::handle update) {
    return vp::truthy(update) ? py::reinterpret_borrow<py::object>(update) : py::object(py::none());
}

// ---- the members each part adds (in the order the class lists them) ---------------------------------------

void add_execution_members(vp::ClassBuilder &step);  // try_catch_step.execution.cpp
void add_fallback_members(vp::ClassBuilder &step);   // try_catch_step.fallback.cpp

}  // namespace vorl::steps::try_catch
