// ComponentStep: runs a core-library component as a pipeline node.
#include "vorl_pipeline/steps/component_step.parts.hpp"

#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/steps/pipeline_step.hpp"
#include "vorl_pipeline/steps/step_support.hpp"
#include "vorl_pipeline/utils/has_inputs_mixin.hpp"

namespace {
namespace py = pybind11;
using vorl::steps::contains;
using vp::Args;
using namespace vorl::steps::components;

const py::object &base_step() { return VP_IMPORT("vorl_pipeline.steps.pipeline_step", "BasePipelineStep"); }
const py::object &inputs_mixin() { return VP_IMPORT("vorl_pipeline.utils.has_inputs_mixin", "HasInputsMixin"); }

// The keyword names of a call passing `safe` by name.
const py::object &safe_keyword() { return VP_CACHED(py::make_tuple(VP_STR("safe"))); }

// Removing a name that is not in the set is fine and does nothing. Only a negative result, such as
// for an unhashable name, is an error, and the Python exception already set is then thrown.
void discard(py::set &names, py::handle name) {
    if (PySet_Discard(names.ptr(), name.ptr()) < 0) {
        throw py::error_already_set();
    }
}

// Each base initializer is called by name with just the keywords it takes, since the two bases
// accept different arguments.
void init(Args &a) {
    const py::object &self = a["self"];
    const py::object &output_state = a["output_state"];
    // None is kept as None and not turned into an empty list, because finish_run reads it as
    // "write nothing". The keys are worked out before the initializers run, so a failure here
    // leaves the step untouched.
    py::object output_keys =
        output_state.is_none() ? py::object(py::none()) : py::object(vorl::steps::output_keys(output_state));
    vp::call_method_with_names(
        base_step(), VP_STR("__init__"),
        VP_CACHED(py::make_tuple(VP_STR("name"), VP_STR("retry_config"), VP_STR("error_handler"), VP_STR("cache"))),
        self, a["name"], a["retry_config"], a["error_handler"], a["cache"]);
    vp::call_method_with_names(inputs_mixin(), VP_STR("__init__"), VP_CACHED(py::make_tuple(VP_STR("input_map"))), self,
                               a["input_map"]);
    self.attr(VP_STR("component")) = a["component"];
    self.attr(VP_STR("output_state")) = output_keys;
}

// Returns a new set, so a caller may add to it without changing the step. Without output keys the
// set is empty and not None: with_child_output_keys takes None to mean that a child does not
// declare its keys, which would make the whole result unknown.
py::object output_state_keys(py::handle self) {
    py::object keys = self.attr(VP_STR("output_state"));
    return keys.is_none() ? py::set() : py::set(keys);
}

// Whether the step's own validation and preparation serve a run (no subclass or instance replaced them or the
// mixin hooks they call): the run then checks and maps the inputs in one walk.
bool uses_own_input_handling(py::handle self) {
    // These are the members that own_inputs bypasses by calling the C++ functions directly. A hook
    // added to that path must be listed here too, or a subclass's override of it would be ignored.
    // `_component_accepts_event_emitter` need not be, as it is still read through the step.
    static vp::OwnMembers own{VP_STR("_validate_input_from_dicts"), VP_STR("_prepare_inputs_from_dicts"),
                              VP_STR("_get_required_arguments"), VP_STR("_legacy_get_required_arguments")};
    return own.inherited(self, VP_IMPORT("vorl_pipeline.steps.component_step", "ComponentStep")) &&
           vorl::inputs::uses_mixin_resolution(self);
}

void check_required_arguments(py::handle self, py::handle required, py::handle state_dict, py::handle context_dict);
py::object add_event_emitter(py::handle self, py::object inputs, py::handle state_dict, py::handle context_dict);

// The inputs of a run through the step's own members: the mapped keys checked and resolved in one walk, then
// the required arguments checked, then the event emitter added.
py::object own_inputs(py::handle self, py::handle state_dict, py::handle context_dict) {
    // Valid only after uses_own_input_handling has said yes, since the required arguments are
    // fetched here without going through the step's attributes. The check looks for the emitter in
    // the state and context itself, so it can run before the emitter is added.
    py::dict inputs = vorl::inputs::checked_inputs(
        self, state_dict, context_dict, [](py::handle step, py::handle state, py::handle context) {
            check_required_arguments(step, required_arguments(step, true), state, context);
        });
    return add_event_emitter(self, std::move(inputs), state_dict, context_dict);
}

// The component's run on the inputs checked and mapped from the state and the runtime context.
py::object start_run(py::handle self, py::handle state, py::handle runtime, bool &) {
    // Prepares the keyword arguments and starts the component's `run`. The two ways of getting the
    // inputs must agree in what they check and produce; the shorter one only saves a second walk
    // over the input map.
    py::object state_dict = vorl::steps::state_view(state);
    py::object context_dict = vorl::steps::context_view(runtime);
    py::object inputs;
    if (uses_own_input_handling(self)) {
        inputs = own_inputs(self, state_dict, context_dict);
    } else {
        // Validation comes first, so a missing input is reported before preparation tries to read
        // it. Both calls go through the step, which is what lets overrides take part.
        vp::call_method(self, VP_STR("_validate_input_from_dicts"), state_dict, context_dict);
        // A replaced method may return some other mapping, and the keyword call below is given a
        // dict. A result that is a dict already is used without copying.
        inputs = py::dict(vp::call_method(self, VP_STR("_prepare_inputs_from_dicts"), state_dict, context_dict));
    }
    py::object component = VP_FIELD(self, "component");
    // Each input becomes a keyword argument: inputs {"text": "hi"} call run(text="hi"). An input
    // name that `run` does not accept therefore fails in this call.
    return vp::call_with_keywords(py::getattr(component, VP_STR("run")), inputs);
}

// The update made of the component's result: none without output keys.
py::object finish_run(py::handle self, py::handle result) {
    // With no output keys the None itself is returned as the update, and the component's result is
    // dropped.
    py::object keys = VP_FIELD(self, "output_state");
    return keys.is_none() ? keys : vorl::steps::shape_output(self, keys, result);
}

// One object serves both the Python-visible `execute` and the native declaration made for the
// class, so the two cannot drift apart. It lives as long as the module's code, so references to it
// stay valid.
const vorl::steps::NativeExecute native_execute{start_run, finish_run};

// Only unwraps the state and runtime into their views. The checks sit in
// `_validate_input_from_dicts`, reached through the step, so overriding that one method covers
// both entry points.
py::object validate_input(py::handle self, py::handle state, py::handle runtime) {
    return self.attr(VP_STR("_validate_input_from_dicts"))(vorl::steps::state_view(state),
                                                           vorl::steps::context_view(runtime));
}

// Mapped inputs are checked before required arguments, so when both are wrong the error about the
// mapping is the one raised. The required set is asked of the step, so an override can change it.
void validate_input_from_dicts(py::handle self, py::handle state_dict, py::handle context_dict) {
    self.attr(VP_STR("_validate_mapped_inputs_from_dicts"))(state_dict, context_dict);
    check_required_arguments(self, self.attr(VP_STR("_get_required_arguments"))(), state_dict, context_dict);
}

// Whether the input map (a dict) names every required argument.
bool all_mapped(py::handle required, py::handle input_map) {
    for (py::handle argument : required) {
        // The result has three cases: 1 for present, 0 for absent and a negative value for a
        // failed lookup, which must be thrown on and not read as present. With no required
        // arguments the loop does not run and the answer is true.
        int mapped = PyDict_Contains(input_map.ptr(), argument.ptr());
        if (mapped < 0) {
            throw py::error_already_set();
        }
        if (!mapped) {
            return false;
        }
    }
    return true;
}

// Refuses a run when a required argument is neither mapped nor (the event emitter) in the state or context.
void check_required_arguments(py::handle self, py::handle required, py::handle state_dict, py::handle context_dict) {
    py::object input_map = VP_FIELD(self, "input_map");
    // The common case ends here without building a set. The exact type is asked for because a dict
    // subclass may define its own iteration, which this C-level lookup would bypass; such a map
    // takes the longer way below.
    if (PyDict_CheckExact(input_map.ptr()) && all_mapped(required, input_map)) {
        return;
    }
    // a new set: the one the step's declaration gives is left as it is
    py::set missing = py::reinterpret_steal<py::set>(PySet_New(required.ptr()));
    // PySet_New gives null on failure, for instance when `required` cannot be iterated, with the
    // Python exception already set.
    if (!missing) {
        throw py::error_already_set();
    }
    // The map's keys are argument names. Required {"text", "limit"} with only "text" mapped leaves
    // {"limit"}, and mapped names that are not required are simply skipped.
    for (py::handle argument : input_map) {
        discard(missing, argument);
    }
    // The emitter is the one argument that may go unmapped, as add_event_emitter supplies it under
    // the same conditions. Keep the two in step: if this test were looser, `run` could start
    // without an argument it requires. The set is looked at first, so the component is asked only
    // when the emitter is really missing.
    if (missing.contains(emitter_key()) && vp::truthy(self.attr(VP_STR("_component_accepts_event_emitter"))) &&
        (contains(state_dict, emitter_key()) || contains(context_dict, emitter_key()))) {
        discard(missing, emitter_key());
    }
    if (!missing.empty()) {
        // Sorting gives the same message on every run, since set order can vary. Using `str` as
        // the key lets names of mixed types be compared.
        py::list names = vp::call_with_names(VP_IMPORT("builtins", "sorted"), VP_CACHED(py::make_tuple(VP_STR("key"))),
                                             missing, VP_IMPORT("builtins", "str"));
        vp::raise(vorl::errors::key_error(), "Missing required arguments: " + vorl::steps::quoted_list(names) +
                                                 ". Add these keys to the input map, state or config and retry.");
    }
}

// The dict-based method does the work and adds the emitter, so an override there holds for callers
// of this one as well.
py::object prepare_inputs(py::handle self, py::handle state, py::handle runtime, py::handle safe) {
    return vp::call_method_with_names(self, VP_STR("_prepare_inputs_from_dicts"), safe_keyword(),
                                      vorl::steps::state_view(state), vorl::steps::context_view(runtime), safe);
}

// `cls` is the class that defines this method, captured when the class was made. Looking up the
// parent from it, and not from the type of `self`, keeps a subclass instance from finding this
// same method again and recursing without end.
py::object prepare_inputs_from_dicts(py::handle cls, py::handle self, py::handle state_dict, py::handle context_dict,
                                     py::handle safe) {
    py::object inputs = vp::call_method_with_names(vp::super_of(cls, self), VP_STR("_prepare_inputs_from_dicts"),
                                                   safe_keyword(), state_dict, context_dict, safe);
    return add_event_emitter(self, std::move(inputs), state_dict, context_dict);
}

// The prepared inputs with the run's event emitter added last, when the map does not give one, the state or the
// context holds one and the component can take it.
py::object add_event_emitter(py::handle self, py::object inputs, py::handle state_dict, py::handle context_dict) {
    // Presence alone counts: a mapped emitter whose value is None is still kept and not replaced
    // from the context or state.
    if (contains(inputs, emitter_key())) {
        return inputs;  // a mapped emitter wins
    }
    const bool in_context = contains(context_dict, emitter_key());
    // The cheap lookups come first, so the component is asked whether it takes an emitter only
    // when there is one to give.
    if ((in_context || contains(state_dict, emitter_key())) &&
        vp::truthy(self.attr(VP_STR("_component_accepts_event_emitter")))) {
        // The context goes before the state, so when both hold an emitter the context's is used.
        py::handle source = in_context ? context_dict : state_dict;
        // The emitter is added to the inputs object in place, so the caller's mapping and the
        // returned one are the same object.
        inputs[emitter_key()] = source[emitter_key()];
    }
    return inputs;
}

// Builds the error text from the component and the inputs it would get. The inputs are prepared in
// a callback, leaving it to runner_context when to do so.
py::object get_error_context(py::handle self, py::handle exception, py::handle state) {
    std::string context = vorl::steps::runner_context("Component", self.attr(VP_STR("component")), [&] {
        // Only the exception and the state are at hand here, so an empty context takes the place
        // of the run's own. Values that the run took from its context are therefore not available
        // to this preparation.
        py::object runtime = vp::call_with_names(VP_IMPORT("langgraph.runtime", "Runtime"),
                                                 VP_CACHED(py::make_tuple(VP_STR("context"))), py::dict());
        return self.attr(VP_STR("_prepare_inputs"))(state, runtime);
    });
    return vorl::steps::error_context(self, exception, state, context);
}

}  // namespace

VP_MODULE("vorl_pipeline.steps.component_step", false) {
    module.doc() = "The step that runs a component.";
    py::object base = vp::Module::import("vorl_pipeline.steps.pipeline_step").attr("BasePipelineStep");
    py::object mixin = vp::Module::import("vorl_pipeline.utils.has_inputs_mixin").attr("HasInputsMixin");
    // The plain function is made first because functools.cached_property wraps it below. The
    // answer is worked out at the first read and then kept on the instance, so `component` must be
    // set before anything reads it.
    py::object accepts =
        vp::make_function("_component_accepts_event_emitter", "ComponentStep._component_accepts_event_emitter",
                          "vorl_pipeline.steps.component_step", "self", component_accepts_event_emitter);
    keep_required_arguments_by_class();
    vp::ClassBuilder step(module, "ComponentStep", py::make_tuple(base, mixin));
    // `_prepare_inputs_from_dicts` is defined with the defining class as a capture, which is where
    // its `cls` parameter comes from. Members looked up through the step must keep these names,
    // since uses_own_input_handling and the calls above find them by string.
    step.doc("Runs a component on named inputs mapped from the state and the runtime context, handing it the "
             "run's event emitter when it can take one, and writes its result under the output keys.")
        .annotate("component", VP_IMPORT("vorl_core", "Component"))
        .annotate("output_state", "list[str] | None")
        .def("__init__",
             vorl::steps::step_signature("self, name, component, output_state=None, input_map=None, "
                                         "retry_config=None, error_handler=None, cache=None",
                                         py::type::of(py::str()))
                 .annotate("component", VP_IMPORT("vorl_core", "Component"))
                 .annotate("output_state", vp::TypeNames{}("str | list[str] | None")),
             init)
        .def_property("output_state_keys", output_state_keys)
        .def_async("execute", "self, state, runtime, config=None",
                   [](py::object self, py::object state, py::object runtime, py::object) {
                       // The step, state and runtime are taken by value and moved in, so the run
                       // owns its references. The config is accepted for the signature's sake and
                       // not used.
                       return vorl::steps::run_native_execute(native_execute, std::move(self), std::move(state),
                                                              std::move(runtime));
                   })
        .def("_validate_input", "self, state, runtime", validate_input)
        .def("_validate_input_from_dicts", "self, state_dict, context_dict", validate_input_from_dicts)
        .def("_prepare_inputs", "self, state, runtime, safe=False", prepare_inputs)
        .def("_prepare_inputs_from_dicts", "self, state_dict, context_dict, safe=False",
             vp::Captures{vp::defining_class()}, prepare_inputs_from_dicts)
        .def("_get_required_arguments", "self", get_required_arguments)
        .def("_legacy_get_required_arguments", "self", legacy_get_required_arguments)
        .attr("_component_accepts_event_emitter", VP_IMPORT("functools", "cached_property")(accepts))
        .def("_get_error_context", "self, exception, state", get_error_context);
    // The declaration needs the finished class, so it comes after build(). It registers the same
    // start and finish pair that `execute` runs.
    vorl::steps::declare_native_execute(step.build(), native_execute);
}
