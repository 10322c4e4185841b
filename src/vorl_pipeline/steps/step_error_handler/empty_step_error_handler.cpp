// vorl_pipeline.steps.step_error_handler.empty_step_error_handler: a failed step sets keys to None.
#include "vorl_pipeline/steps/step_error_handler/strategy_class.hpp"
#include "vorl_pipeline/steps/step_support.hpp"

namespace {
namespace py = pybind11;
using vp::Args;

py::object store_output_keys(Args &a) {
    a[0].attr(VP_STR("output_state")) = vorl::steps::output_keys(a[1]);
    return py::none();
}

py::object empty_update(Args &a) {
    py::dict update;
    for (py::handle key : a[0].attr(VP_STR("output_state"))) {
        if (!update.contains(key)) {
            update[key] = py::none();
        }
    }
    return update;
}

}  // namespace

VP_MODULE("vorl_pipeline.steps.step_error_handler.empty_step_error_handler", false) {
    module.doc() = "Step error handler that sets the named output keys to None.";
    vorl::steps::build_strategy_class(module, {.name = "EmptyStepErrorHandler",
                                               .doc = "Absorbs a failure by setting each of its output keys to None.",
                                               .init_signature = "self, output_state",
                                               .log_level = 30,
                                               .handle = empty_update,
                                               .set_fields = store_output_keys});
}
