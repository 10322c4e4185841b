// vorl_pipeline.steps.step_error_handler.empty_step_error_handler: a failed step sets keys to None.
#include "vorl_pipeline/steps/step_error_handler/strategy_class.hpp"
#include "vorl_pipeline/steps/step_support.hpp"

namespace {
namespace py = pybind11;

// Builds a strategy that answers a failure with an update setting every configured key to None.
// The keys are normalised once, when the handler is constructed, so a wrong value is refused then
// and not in the middle of a failure.
py::object output_keys(py::handle output_state) { return vorl::steps::output_keys(output_state); }

py::object empty_update(py::handle self, py::handle, py::handle, py::handle, py::handle) {
    // Makes a new dictionary for each failure. Repeated keys collapse: ["a", "b", "a"] gives {"a":
    // None, "b": None}, and an empty list gives an empty update.
    py::dict update;
    for (py::handle key : self.attr(VP_STR("output_state"))) {
        if (!update.contains(key)) {
            update[key] = py::none();
        }
    }
    return update;
}

}  // namespace

VP_MODULE("vorl_pipeline.steps.step_error_handler.empty_step_error_handler", false) {
    module.doc() = "Step error handler that sets the named output keys to None.";
    // Level 30 is WARNING in Python's logging, one step below the base's default of 40, because
    // the pipeline goes on after this failure.
    vorl::steps::build_strategy_class(module, {.name = "EmptyStepErrorHandler",
                                               .doc = "Absorbs a failure by setting each of its output keys to None.",
                                               .log_level = 30,
                                               .handle = empty_update,
                                               .field = "output_state",
                                               .field_type = "list[str]",
                                               .store = output_keys});
}
