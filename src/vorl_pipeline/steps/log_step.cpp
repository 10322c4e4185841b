// LogStep: emits a plain or templated message through the run's event emitter.
#include "native/bridge.hpp"
#include "vorl_pipeline/steps/step_support.hpp"

namespace {
namespace py = pybind11;
using vp::Args;
using vp::Coro;

py::handle emitter_key() { return VP_STR("event_emitter"); }

py::object init(Args &a) {
    // self, name, message, is_template, emit_kwargs, retry_config, error_handler, cache
    py::object self = a[0];
    VP_IMPORT("vorl_pipeline.steps.pipeline_step", "BasePipelineStep")
        .attr("__init__")(self, a[1], py::arg("retry_config") = a[5], py::arg("error_handler") = a[6],
                          py::arg("cache") = a[7]);
    self.attr(VP_STR("messenger")) = VP_IMPORT("vorl_core", "Messenger")(a[2], a[3]);
    self.attr(VP_STR("emit_kwargs")) = vp::truthy(a[4]) ? a[4] : py::dict();
    return py::none();
}

py::object output_state_keys(Args &) { return py::set(); }

// The context's event_emitter when it has the key, else the state's; None unless it is an EventEmitter.
py::object event_emitter_from_dicts(py::handle state_dict, py::handle context_dict) {
    py::object value = py::none();
    if (vorl::steps::contains(context_dict, emitter_key())) {
        value = context_dict[emitter_key()];
    } else if (vorl::steps::contains(state_dict, emitter_key())) {
        value = state_dict[emitter_key()];
    }
    return py::isinstance(value, VP_IMPORT("vorl_core", "EventEmitter")) ? value : py::none();
}

Coro execute(Args a) {
    py::object self = a[0];
    py::object state_dict = vorl::steps::state_view(a[1]);
    py::object context_dict = vorl::steps::context_view(a[2]);
    py::object emitter = self.attr(VP_STR("_get_event_emitter_from_dicts"))(state_dict, context_dict);
    if (emitter.is_none() || !vp::truthy(emitter)) {
        co_return py::none();
    }
    py::object messenger = self.attr(VP_STR("messenger"));
    py::dict arguments;
    arguments[emitter_key()] = emitter;
    if (vp::truthy(messenger.attr(VP_STR("is_template")))) {
        py::dict variables;
        py::object lookup = state_dict.attr("get");
        for (py::handle key : messenger.attr(VP_STR("variable_keys"))) {
            variables[key] = lookup(key);
        }
        arguments[VP_STR("state_variables")] = variables;
    }
    py::object emit_kwargs = self.attr(VP_STR("emit_kwargs"));
    if (vp::truthy(emit_kwargs)) {
        arguments[VP_STR("emit_kwargs")] = emit_kwargs;
    }
    py::object failure;
    try {
        py::object emitting = messenger.attr(VP_STR("run"))(**arguments);
        co_await emitting;
    } catch (py::error_already_set &e) {
        if (vp::is_control_flow(e.value())) {
            throw;
        }
        failure = e.value();
    }
    if (failure) {
        vp::raise_from(VP_IMPORT("vorl_pipeline.exceptions", "PipelineRuntimeError"),
                       "Error in log step " + py::str(self.attr(VP_STR("name"))).cast<std::string>() +
                           ". Check the log message template and the state values it uses, then retry.",
                       failure);
    }
    co_return py::none();
}

// Runs the emission without the node wrapper: no span, debug lines, cache or error handler.
Coro execute_direct(Args a) {
    py::object emitting = a[0].attr(VP_STR("execute"))(a[1], a[2], a[3]);
    co_await emitting;
    co_return py::none();
}

}  // namespace

VP_MODULE("vorl_pipeline.steps.log_step", false) {
    module.doc() = "The step that emits a message through the run's event emitter.";
    py::object base = py::module_::import("vorl_pipeline.steps.pipeline_step").attr("BasePipelineStep");
    vp::ClassBuilder step(module, "LogStep", py::make_tuple(base));
    step.doc("Emits a plain or templated message through the event emitter found in the runtime context or "
             "the state; does nothing when there is none. Never changes the state.")
        .def("__init__",
             "self, name, message, is_template=True, emit_kwargs=None, retry_config=None, error_handler=None, "
             "cache=None",
             init)
        .def_property("output_state_keys", output_state_keys)
        .def_async("execute", "self, state, runtime, config=None", execute)
        .def_async("execute_direct", "self, state, runtime, config=None", execute_direct)
        .def("_get_event_emitter", "self, state, runtime",
             [](Args &a) {
                 return a[0].attr(VP_STR("_get_event_emitter_from_dicts"))(vorl::steps::state_view(a[1]),
                                                                           vorl::steps::context_view(a[2]));
             })
        .def("_get_event_emitter_from_dicts", "self, state_dict, context_dict",
             [](Args &a) { return event_emitter_from_dicts(a[1], a[2]); });
    step.build();
}
