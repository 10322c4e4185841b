// ComponentStep: runs a core-library component as a pipeline node.
#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/steps/pipeline_step.hpp"
#include "vorl_pipeline/steps/step_support.hpp"
#include "vorl_pipeline/utils/has_inputs_mixin.hpp"

#include <unordered_map>

namespace {
namespace py = pybind11;
using vp::Args;
using vorl::steps::contains;

const py::object &base_step() { return VP_IMPORT("vorl_pipeline.steps.pipeline_step", "BasePipelineStep"); }
const py::object &inputs_mixin() { return VP_IMPORT("vorl_pipeline.utils.has_inputs_mixin", "HasInputsMixin"); }

py::handle emitter_key() { return VP_STR("event_emitter"); }

void discard(py::set &names, py::handle name) {
    if (PySet_Discard(names.ptr(), name.ptr()) < 0) {
        throw py::error_already_set();
    }
}

// The component's `input_params`, or None when it has no such member.
py::object input_params_of(py::handle component) {
    PyObject *value = nullptr;
    int found = PyObject_GetOptionalAttr(component.ptr(), VP_STR("input_params").ptr(), &value);
    if (found < 0) {
        throw py::error_already_set();
    }
    return found ? py::reinterpret_steal<py::object>(value) : py::object(py::none());
}

// (name, info) pairs of every parameter of every signature in the component's run profile.
template <typename Visit>
bool any_profile_parameter(py::handle component, Visit visit) {
    py::object profile = component.attr(VP_STR("run_profile"));
    for (py::handle signature : profile.attr(VP_STR("method_signatures")).attr("values")()) {
        for (py::handle item : signature.attr(VP_STR("parameters")).attr("items")()) {
            if (visit(item[py::int_(0)], item[py::int_(1)])) {
                return true;
            }
        }
    }
    return false;
}

void init(Args &a) {
    const py::object &self = a["self"];
    const py::object &output_state = a["output_state"];
    py::object output_keys =
        output_state.is_none() ? py::object(py::none()) : py::object(vorl::steps::output_keys(output_state));
    base_step().attr("__init__")(self, py::arg("name") = a["name"], py::arg("retry_config") = a["retry_config"],
                                 py::arg("error_handler") = a["error_handler"], py::arg("cache") = a["cache"]);
    inputs_mixin().attr("__init__")(self, py::arg("input_map") = a["input_map"]);
    self.attr(VP_STR("component")) = a["component"];
    self.attr(VP_STR("output_state")) = output_keys;
}

py::object output_state_keys(py::handle self) {
    py::object keys = self.attr(VP_STR("output_state"));
    return keys.is_none() ? py::set() : py::set(keys);
}

// Whether the step's own validation and preparation serve a run (no subclass or instance replaced them or the
// mixin hooks they call): the run then checks and maps the inputs in one walk.
bool uses_own_input_handling(py::handle self) {
    static vp::OwnMembers own{VP_STR("_validate_input_from_dicts"), VP_STR("_prepare_inputs_from_dicts"),
                              VP_STR("_get_required_arguments"), VP_STR("_legacy_get_required_arguments")};
    return own.inherited(self, VP_IMPORT("vorl_pipeline.steps.component_step", "ComponentStep")) &&
           vorl::inputs::uses_mixin_resolution(self);
}

void check_required_arguments(py::handle self, py::handle required, py::handle state_dict, py::handle context_dict);
py::object required_arguments(py::handle self, bool shared);
py::object add_event_emitter(py::handle self, py::object inputs, py::handle state_dict, py::handle context_dict);

// The inputs of a run through the step's own members: the mapped keys checked and resolved in one walk, then
// the required arguments checked, then the event emitter added.
py::object own_inputs(py::handle self, py::handle state_dict, py::handle context_dict) {
    // One captured pointer: the check fits in the std::function itself, with no allocation per run.
    const py::handle sources[3] = {self, state_dict, context_dict};
    py::dict inputs = vorl::inputs::checked_inputs(self, state_dict, context_dict, [sources = &sources] {
        auto &[step, state, context] = *sources;
        check_required_arguments(step, required_arguments(step, true), state, context);
    });
    return add_event_emitter(self, std::move(inputs), state_dict, context_dict);
}

// The component's run on the inputs checked and mapped from the state and the runtime context.
py::object start_run(py::handle self, py::handle state, py::handle runtime, bool &) {
    py::object state_dict = vorl::steps::state_view(state);
    py::object context_dict = vorl::steps::context_view(runtime);
    py::object inputs;
    if (uses_own_input_handling(self)) {
        inputs = own_inputs(self, state_dict, context_dict);
    } else {
        vp::call_method(self, VP_STR("_validate_input_from_dicts"), state_dict, context_dict);
        inputs = py::dict(vp::call_method(self, VP_STR("_prepare_inputs_from_dicts"), state_dict, context_dict));
    }
    py::object component = VP_FIELD(self, "component");
    return vp::call_with_keywords(py::getattr(component, VP_STR("run")), inputs);
}

// The update made of the component's result: none without output keys.
py::object finish_run(py::handle self, py::handle result) {
    py::object keys = VP_FIELD(self, "output_state");
    return keys.is_none() ? keys : vorl::steps::shape_output(self, keys, result);
}

const vorl::steps::NativeExecute native_execute{start_run, finish_run};

py::object validate_input(py::handle self, py::handle state, py::handle runtime) {
    return self.attr(VP_STR("_validate_input_from_dicts"))(vorl::steps::state_view(state),
                                                           vorl::steps::context_view(runtime));
}

void validate_input_from_dicts(py::handle self, py::handle state_dict, py::handle context_dict) {
    self.attr(VP_STR("_validate_mapped_inputs_from_dicts"))(state_dict, context_dict);
    check_required_arguments(self, self.attr(VP_STR("_get_required_arguments"))(), state_dict, context_dict);
}

// Whether the input map (a dict) names every required argument.
bool all_mapped(py::handle required, py::handle input_map) {
    for (py::handle argument : required) {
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
    if (PyDict_CheckExact(input_map.ptr()) && all_mapped(required, input_map)) {
        return;
    }
    // a new set: the one the step's declaration gives is left as it is
    py::set missing = py::reinterpret_steal<py::set>(PySet_New(required.ptr()));
    if (!missing) {
        throw py::error_already_set();
    }
    for (py::handle argument : input_map) {
        discard(missing, argument);
    }
    if (missing.contains(emitter_key()) &&
        vp::truthy(self.attr(VP_STR("_component_accepts_event_emitter"))) &&
        (contains(state_dict, emitter_key()) || contains(context_dict, emitter_key()))) {
        discard(missing, emitter_key());
    }
    if (!missing.empty()) {
        py::list names = VP_IMPORT("builtins", "sorted")(missing, py::arg("key") = VP_IMPORT("builtins", "str"));
        vp::raise(vorl::errors::key_error(),
                  "Missing required arguments: " + vorl::steps::quoted_list(names) +
                      ". Add these keys to the input map, state or config and retry.");
    }
}

py::object prepare_inputs(py::handle self, py::handle state, py::handle runtime, py::handle safe) {
    return self.attr(VP_STR("_prepare_inputs_from_dicts"))(vorl::steps::state_view(state),
                                                           vorl::steps::context_view(runtime), py::arg("safe") = safe);
}

py::object prepare_inputs_from_dicts(py::handle cls, py::handle self, py::handle state_dict, py::handle context_dict,
                                     py::handle safe) {
    py::object inputs = vp::super_of(cls, self)
                            .attr(VP_STR("_prepare_inputs_from_dicts"))(state_dict, context_dict, py::arg("safe") = safe);
    return add_event_emitter(self, std::move(inputs), state_dict, context_dict);
}

// The prepared inputs with the run's event emitter added last, when the map does not give one, the state or the
// context holds one and the component can take it.
py::object add_event_emitter(py::handle self, py::object inputs, py::handle state_dict, py::handle context_dict) {
    if (contains(inputs, emitter_key())) {
        return inputs;  // a mapped emitter wins
    }
    const bool in_context = contains(context_dict, emitter_key());
    if ((in_context || contains(state_dict, emitter_key())) &&
        vp::truthy(self.attr(VP_STR("_component_accepts_event_emitter")))) {
        py::handle source = in_context ? context_dict : state_dict;
        inputs[emitter_key()] = source[emitter_key()];
    }
    return inputs;
}

// The names of the entries of a data model's `model_fields` whose field answers true to `is_required()`.
py::set required_fields(py::handle params) {
    py::object fields = params.attr(VP_STR("model_fields"));
    py::set required;
    auto add_if_required = [&](py::handle name, py::handle field) {
        if (vp::truthy(vp::call_method(field, VP_STR("is_required")))) {
            required.add(name);
        }
    };
    if (PyDict_CheckExact(fields.ptr())) {
        PyObject *name = nullptr;
        PyObject *field = nullptr;
        for (Py_ssize_t at = 0; PyDict_Next(fields.ptr(), &at, &name, &field);) {
            add_if_required(py::reinterpret_borrow<py::object>(name), py::reinterpret_borrow<py::object>(field));
        }
        return required;
    }
    for (py::handle item : fields.attr("items")()) {
        add_if_required(item[py::int_(0)], item[py::int_(1)]);
    }
    return required;
}

// The core library's own `Component.input_params` as this module found it: a property whose data model depends on
// the component's class alone.
py::handle core_input_params;

// The required arguments of components whose `input_params` is the core library's own, by component class: kept
// while neither the class, the data model it gave nor that model's metaclass takes a new version tag (assigning a
// member on any of them or on their bases gives one; a rebuilt model sets its fields anew). The sets are shared:
// callers only read them. A class's entry goes with the class (a weak reference to it whose callback is `forget`).
class RequiredByClass {
  public:
      // `forget`: called with the weak reference of a class that is gone.
      void watch_with(py::object forget) { forget_ = std::move(forget); }

      void forget(py::handle class_ref) {
          std::erase_if(kept_, [&](const auto &entry) { return entry.second.class_ref.is(class_ref); });
      }

    // The kept set for the component's class, or null.
    PyObject *find(py::handle component) const {
        PyTypeObject *type = Py_TYPE(component.ptr());
        auto found = kept_.find(type);
        if (found == kept_.end()) {
            return nullptr;
        }
        const Kept &kept = found->second;
        auto *params = reinterpret_cast<PyTypeObject *>(kept.params.ptr());
        return kept.version != 0 && kept.version == type->tp_version_tag &&
                       kept.params_version == params->tp_version_tag &&
                       kept.meta_version == Py_TYPE(params)->tp_version_tag
                   ? kept.required.ptr()
                   : nullptr;
    }

    // Keeps `required`, found from `params`, for the component's class when the class takes the core library's
    // property and attribute lookup of its own and the model is a class.
    void keep(py::handle component, py::handle params, py::handle required) {
        PyTypeObject *type = Py_TYPE(component.ptr());
        if (!PyType_Check(params.ptr()) || vp::looks_up_attributes_itself(type) ||
            vp::class_entry(type, VP_STR("input_params").ptr()) != core_input_params.ptr()) {
            return;
        }
        auto *model = reinterpret_cast<PyTypeObject *>(params.ptr());
        // A tag of 0 (none could be given) is never taken for a known version.
        if (!PyUnstable_Type_AssignVersionTag(type) || !PyUnstable_Type_AssignVersionTag(model) ||
            !PyUnstable_Type_AssignVersionTag(Py_TYPE(model))) {
            return;
        }
        auto found = kept_.find(type);
        py::object class_ref = found != kept_.end() ? found->second.class_ref
                                                    : py::reinterpret_steal<py::object>(PyWeakref_NewRef(
                                                          reinterpret_cast<PyObject *>(type), forget_.ptr()));
        if (!class_ref) {  // a class without weak references is not kept
            PyErr_Clear();
            return;
        }
        kept_.insert_or_assign(type, Kept{type->tp_version_tag, py::reinterpret_borrow<py::object>(params),
                                          model->tp_version_tag, Py_TYPE(model)->tp_version_tag,
                                          vp::steal_checked(PyFrozenSet_New(required.ptr())), std::move(class_ref)});
    }

  private:
    struct Kept {
        unsigned int version;
        py::object params;
        unsigned int params_version;
        unsigned int meta_version;
        py::object required;
        py::object class_ref;
    };
    std::unordered_map<PyTypeObject *, Kept> kept_;
    py::object forget_;
};

RequiredByClass &required_by_class() {
    static auto *kept = new RequiredByClass();  // never destroyed: its objects outlive the interpreter's end
    return *kept;
}

// The step's required arguments: for a component whose data model is per class, from the set kept for its class,
// which `shared` hands out itself (to be read only) and otherwise copies.
py::object required_arguments(py::handle self, bool shared) {
    py::object component = VP_FIELD(self, "component");
    if (PyObject *kept = required_by_class().find(component)) {
        py::object found = py::reinterpret_borrow<py::object>(kept);
        return shared ? found : py::set(found);
    }
    py::object params = input_params_of(component);
    if (params.is_none()) {
        return self.attr(VP_STR("_legacy_get_required_arguments"))();
    }
    py::set required = required_fields(params);
    required_by_class().keep(component, params, required);
    return required;
}

py::object get_required_arguments(py::handle self) { return required_arguments(self, false); }

py::object legacy_get_required_arguments(py::handle self) {
    py::object component = self.attr(VP_STR("component"));
    const py::object &kinds = VP_IMPORT("vorl_core", "ParameterKind");
    py::object positional_or_keyword = kinds.attr("POSITIONAL_OR_KEYWORD");
    py::object keyword_only = kinds.attr("KEYWORD_ONLY");
    py::set required;
    any_profile_parameter(component, [&](py::handle name, py::handle info) {
        py::object kind = info.attr(VP_STR("kind"));
        if (info.attr(VP_STR("default")).is_none() && (kind.equal(positional_or_keyword) || kind.equal(keyword_only))) {
            required.add(name);
        }
        return false;
    });
    for (py::handle name : component.attr(VP_STR("run_profile")).attr(VP_STR("arg_usages")).attr(VP_STR("required"))) {
        required.add(name);
    }
    return required;
}

bool component_accepts_event_emitter(py::handle self) {
    py::object component = self.attr(VP_STR("component"));
    py::object params = input_params_of(component);
    if (!params.is_none()) {
        if (contains(params.attr(VP_STR("model_fields")), emitter_key())) {
            return true;
        }
        py::object extra = params.attr(VP_STR("model_config")).attr("get")("extra");
        return extra.equal(VP_STR("allow"));
    }
    py::object var_keyword = VP_IMPORT("vorl_core", "ParameterKind").attr("VAR_KEYWORD");
    return any_profile_parameter(component, [&](py::handle name, py::handle info) {
        return name.equal(emitter_key()) || py::object(info.attr(VP_STR("kind"))).equal(var_keyword);
    });
}

py::object get_error_context(py::handle self, py::handle exception, py::handle state) {
    std::string context = vorl::steps::runner_context("Component", self.attr(VP_STR("component")), [&] {
        py::object runtime = VP_IMPORT("langgraph.runtime", "Runtime")(py::arg("context") = py::dict());
        return self.attr(VP_STR("_prepare_inputs"))(state, runtime);
    });
    return vorl::steps::error_context(self, exception, state, context);
}

}  // namespace

VP_MODULE("vorl_pipeline.steps.component_step", false) {
    module.doc() = "The step that runs a component.";
    py::object base = vp::Module::import("vorl_pipeline.steps.pipeline_step").attr("BasePipelineStep");
    py::object mixin = vp::Module::import("vorl_pipeline.utils.has_inputs_mixin").attr("HasInputsMixin");
    py::object accepts = vp::make_function("_component_accepts_event_emitter",
                                           "ComponentStep._component_accepts_event_emitter",
                                           "vorl_pipeline.steps.component_step", "self", component_accepts_event_emitter);
    core_input_params = vp::class_entry(reinterpret_cast<PyTypeObject *>(VP_IMPORT("vorl_core", "Component").ptr()),
                                        VP_STR("input_params").ptr());
    Py_XINCREF(core_input_params.ptr());  // kept for the process
    required_by_class().watch_with(
        vp::make_function("_forget_component_class", "_forget_component_class", "vorl_pipeline.steps.component_step",
                          "class_ref", [](py::handle class_ref) { required_by_class().forget(class_ref); }));
    vp::ClassBuilder step(module, "ComponentStep", py::make_tuple(base, mixin));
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
    vorl::steps::declare_native_execute(step.build(), native_execute);
}
