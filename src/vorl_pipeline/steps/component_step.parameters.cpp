// ComponentStep's reading of its component's parameters: the required arguments, from the component's data model
// (kept per component class while nothing it depends on changes) or, for a component without one, from its run
// profile; and whether the component takes the run's event emitter.
#include "vorl_pipeline/steps/component_step.parts.hpp"

#include "native/bridge.hpp"
#include "vorl_pipeline/steps/step_support.hpp"

#include <unordered_map>

namespace vorl::steps::components {

namespace {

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

}  // namespace

// The component's `input_params`, or None when it has no such member.
py::object input_params_of(py::handle component) {
    PyObject *value = nullptr;
    int found = PyObject_GetOptionalAttr(component.ptr(), VP_STR("input_params").ptr(), &value);
    if (found < 0) {
        throw py::error_already_set();
    }
    return found ? py::reinterpret_steal<py::object>(value) : py::object(py::none());
}

void keep_required_arguments_by_class() {
    core_input_params = vp::class_entry(reinterpret_cast<PyTypeObject *>(VP_IMPORT("vorl_core", "Component").ptr()),
                                        VP_STR("input_params").ptr());
    Py_XINCREF(core_input_params.ptr());  // kept for the process
    required_by_class().watch_with(
        vp::make_function("_forget_component_class", "_forget_component_class", "vorl_pipeline.steps.component_step",
                          "class_ref", [](py::handle class_ref) { required_by_class().forget(class_ref); }));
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
        if (vorl::steps::contains(params.attr(VP_STR("model_fields")), emitter_key())) {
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

}  // namespace vorl::steps::components
