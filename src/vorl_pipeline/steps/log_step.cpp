// LogStep: emits a plain or templated message through the run's event emitter.
#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/steps/pipeline_step.hpp"
#include "vorl_pipeline/steps/step_support.hpp"
#include "vorl_pipeline/steps/step_types.hpp"

namespace {
namespace py = pybind11;
using vp::Args;
using vp::Coro;

// The one name used both to look the emitter up in the context and state and to pass it as a
// keyword to the messenger's run.
py::handle emitter_key() { return VP_STR("event_emitter"); }

// Both argument checks come before the base constructor, so a refused message or emit_kwargs
// leaves the instance without any of the fields set here.
void init(Args &a) {
    const py::object &self = a["self"];
    const py::object &emit_kwargs = a["emit_kwargs"];
    if (!PyUnicode_Check(a["message"].ptr())) {
        vorl::arguments::refuse(vorl::errors::type_error(), "message", "a string", a["message"]);
    }
    if (!emit_kwargs.is_none() && !PyDict_Check(emit_kwargs.ptr())) {
        vorl::arguments::refuse(vorl::errors::type_error(), "emit_kwargs", "a dict or None", emit_kwargs);
    }
    VP_IMPORT("vorl_pipeline.steps.pipeline_step", "BasePipelineStep")
        .attr("__init__")(self, a["name"], py::arg("retry_config") = a["retry_config"],
                          py::arg("error_handler") = a["error_handler"], py::arg("cache") = a["cache"]);
    // The messenger keeps the template knowledge: start_emission later reads is_template and
    // variable_keys from it instead of from the step.
    self.attr(VP_STR("messenger")) = VP_IMPORT("vorl_core", "Messenger")(a["message"], a["is_template"]);
    // None and an empty dict both end up as a new empty dict, so later code can test the field
    // without a None case. A dict with entries is stored as given, not copied here.
    self.attr(VP_STR("emit_kwargs")) = vp::truthy(emit_kwargs) ? emit_kwargs : py::dict();
}

// An empty set, in step with finish_emission, which returns no update.
py::object output_state_keys(py::handle) { return py::set(); }

// The context's event_emitter when it has the key, else the state's; None unless it is an EventEmitter.
py::object event_emitter_from_dicts(py::handle state_dict, py::handle context_dict) {
    // Presence of the key decides, not its value. A context that holds event_emitter=None
    // therefore hides a real emitter in the state, and the result is None.
    py::object value = py::none();
    if (vorl::steps::contains(context_dict, emitter_key())) {
        value = context_dict[emitter_key()];
    } else if (vorl::steps::contains(state_dict, emitter_key())) {
        value = state_dict[emitter_key()];
    }
    return vp::isinstance(value, VP_IMPORT("vorl_core", "EventEmitter")) ? value : py::none();
}

// `self._get_event_emitter_from_dicts(state_dict, context_dict)`, without the call through Python unless a
// subclass or the instance replaced it.
py::object event_emitter_of(py::handle self, py::handle state_dict, py::handle context_dict) {
    // Kept across calls in a static. The shortcut is sound only while the method registered on the
    // class runs the same event_emitter_from_dicts, so a change to one has to be made to the
    // other.
    static vp::OwnMembers own{VP_STR("_get_event_emitter_from_dicts")};
    if (own.inherited(self, VP_IMPORT("vorl_pipeline.steps.log_step", "LogStep"))) {
        return event_emitter_from_dicts(state_dict, context_dict);
    }
    return vp::call_method(self, VP_STR("_get_event_emitter_from_dicts"), state_dict, context_dict);
}

// Keeps the first exception as the cause of the runtime error, so the traceback still shows what
// really failed. It never returns, which is why the catch block in start_emission needs no return
// value.
[[noreturn]] void emission_failed(py::handle self, py::handle failure) {
    vp::raise_from(vorl::errors::runtime_error(),
                   "Error in log step " + py::str(self.attr(VP_STR("name"))).cast<std::string>() +
                       ". Check the log message template and the state values it uses, then retry.",
                   failure);
}

// `state_dict.get(key)`.
py::object value_or_none(py::handle state_dict, py::handle key) {
    // Only an exact dict may be read directly; a dict subclass or another mapping can define its
    // own get, so it is asked through that method.
    if (!PyDict_CheckExact(state_dict.ptr())) {
        return vp::call_method(state_dict, VP_STR("get"), key);
    }
    // A missing key comes back as null and is turned into None here, so the lookup does not raise
    // for it.
    PyObject *value = vp::dict_entry(state_dict, key);
    return py::reinterpret_borrow<py::object>(value ? value : Py_None);
}

// The messenger's emission for this state, to await; a null object when the run has no event emitter.
py::object start_emission(py::handle self, py::handle state, py::handle runtime, bool &) {
    py::object state_dict = vorl::steps::state_view(state);
    py::object context_dict = vorl::steps::context_view(runtime);
    py::object emitter = event_emitter_of(self, state_dict, context_dict);
    // An emitter whose truth value is false is treated like a missing one, and the step then emits
    // nothing.
    if (emitter.is_none() || !vp::truthy(emitter)) {
        return py::object();
    }
    py::object messenger = VP_FIELD(self, "messenger");
    py::dict arguments;
    arguments[emitter_key()] = emitter;
    // Plain messages skip this block, so run gets no state_variables keyword for them.
    if (vp::truthy(VP_FIELD(messenger, "is_template"))) {
        py::dict variables;
        // Variables come from the state alone, never from the context. With variable_keys "user"
        // and "count" and a state of {"user": "Ann"}, the result is {"user": "Ann", "count":
        // None}, so the template finds an entry for each of its keys.
        for (py::handle key : VP_FIELD(messenger, "variable_keys")) {
            variables[key] = value_or_none(state_dict, key);
        }
        arguments[VP_STR("state_variables")] = variables;
    }
    py::object emit_kwargs = VP_FIELD(self, "emit_kwargs");
    // An empty dict is left out altogether, so run falls back on its own handling of an absent
    // emit_kwargs.
    if (vp::truthy(emit_kwargs)) {
        arguments[VP_STR("emit_kwargs")] = emit_kwargs;
    }
    // Covers only finding and calling run, so an error raised before there is anything to await
    // also gets the log step's message. Errors from reading the state, the emitter or the template
    // variables above pass through unwrapped.
    try {
        return vp::call_with_keywords(py::getattr(messenger, VP_STR("run")), arguments);
    } catch (py::error_already_set &e) {
        emission_failed(self, vp::catch_exception(e));
    }
}

// A log step changes no state.
py::object finish_emission(py::handle, py::handle) { return py::none(); }

// Ties together the start, the finish and the failure report of an emission. The execute method
// and the declaration after the class is built both use this object, so the two ways into the step
// cannot drift apart.
const vorl::steps::NativeExecute native_execute{start_emission, finish_emission, emission_failed};

// Runs the emission without the node wrapper: no span, debug lines, cache or error handler.
Coro execute_direct(py::object self, py::object state, py::object runtime, py::object config) {
    // Goes through self.execute, so a subclass's own execute is honoured; whatever it returns is
    // dropped and None is given back.
    py::object emitting = self.attr(VP_STR("execute"))(state, runtime, config);
    co_await emitting;
    co_return py::none();
}

}  // namespace

VP_MODULE("vorl_pipeline.steps.log_step", false) {
    module.doc() = "The step that emits a message through the run's event emitter.";
    py::object base = vp::Module::import("vorl_pipeline.steps.pipeline_step").attr("BasePipelineStep");
    const vp::TypeNames types = vorl::steps::step_types();
    vp::ClassBuilder step(module, "LogStep", py::make_tuple(base));
    step.doc("Emits a plain or templated message through the event emitter found in the runtime context or "
             "the state; does nothing when there is none. Never changes the state.")
        .annotate("messenger", VP_IMPORT("vorl_core", "Messenger"))
        .annotate("emit_kwargs", "dict[str, Any]")
        .def("__init__",
             vorl::steps::constructor_signature("self, name, message, is_template=True, emit_kwargs=None, "
                                                "retry_config=None, error_handler=None, cache=None")
                 .annotate("message", types("str"))
                 .annotate("is_template", types("bool"))
                 .annotate("emit_kwargs", types("dict[str, Any] | None")),
             init)
        .def_property("output_state_keys", output_state_keys)
        .def_async("execute", "self, state, runtime, config=None",
                   [](py::object self, py::object state, py::object runtime, py::object) {
                       return vorl::steps::run_native_execute(native_execute, std::move(self), std::move(state),
                                                              std::move(runtime));
                   })
        .def_async("execute_direct", "self, state, runtime, config=None", execute_direct)
        .def("_get_event_emitter", "self, state, runtime",
             [](py::handle self, py::handle state, py::handle runtime) {
                 // Looks the second method up on self, so replacing _get_event_emitter_from_dicts
                 // in a subclass changes this method as well, as it does for event_emitter_of.
                 return self.attr(VP_STR("_get_event_emitter_from_dicts"))(vorl::steps::state_view(state),
                                                                           vorl::steps::context_view(runtime));
             })
        .def("_get_event_emitter_from_dicts", "self, state_dict, context_dict",
             [](py::handle, py::handle state_dict, py::handle context_dict) {
                 return event_emitter_from_dicts(state_dict, context_dict);
             });
    // build() runs first as the argument, because the declaration needs the finished class and not
    // the builder.
    vorl::steps::declare_native_execute(step.build(), native_execute);
}
