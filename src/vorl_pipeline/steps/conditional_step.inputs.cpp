// ConditionalStep members: the inputs its conditions see, made from the state, the runtime context and the
// literal arguments of its input map.
#include "vorl_pipeline/steps/conditional_step.parts.hpp"

namespace vorl::steps::conditional {
namespace {

// Works out what a conditional step's conditions are given to look at. One path resolves the input
// map through the inputs mixin; the other merges state, runtime context and literal arguments into
// one dict. Which of them is built depends on the step's condition list or, without one, on its
// input map. The event emitter is looked up separately, and everything is handed on in one
// ConditionInputs record. The helpers call one another through Python attributes of the step, so a
// subclass that overrides one changes the whole path.
py::object unwrap(py::handle self, py::handle spec) { return self.attr(VP_STR("_unwrap_input_spec"))(spec); }
bool is_val(py::handle value) { return vp::isinstance(value, VP_IMPORT("vorl_pipeline.types", "Val")); }

py::object literal_input_overrides(py::handle self) {
    py::dict overrides;
    for (auto [argument, spec] : py::dict(self.attr(VP_STR("input_map")))) {
        py::object unwrapped = unwrap(self, spec);
        if (is_val(unwrapped)) {
            overrides[argument] = unwrapped.attr(VP_STR("value"));
        }
    }
    return overrides;
}

// A spec that is still a string after unwrapping counts as mapped; literals alone, or an empty
// map, give false.
bool has_mapped_specs(py::handle self) {
    for (auto [argument, spec] : py::dict(self.attr(VP_STR("input_map")))) {
        if (PyUnicode_Check(unwrap(self, spec).ptr())) {
            return true;
        }
    }
    return false;
}

// Returns the pair (mapped, merged). Without conditions exactly one is true, decided by
// `mapped_specs`; with conditions that argument is ignored and both may be true. With a non-empty
// input map, a component and a plain function together give (True, True).
py::tuple needs_condition_inputs(py::handle self, py::handle mapped_specs) {
    py::object conditions = self.attr(VP_STR("condition"));
    if (conditions.is_none()) {
        bool mapped = vp::truthy(mapped_specs);
        return py::make_tuple(py::bool_(mapped), py::bool_(!mapped));
    }
    bool has_map = vp::truthy(self.attr(VP_STR("input_map")));
    bool mapped = false;
    bool merged = false;
    for (py::handle condition : conditions) {
        // Tested before callability, so a component that is also callable follows the input map
        // rather than always asking for merged data.
        if (is_component(condition)) {
            (has_map ? mapped : merged) = true;
        } else if (PyCallable_Check(condition.ptr())) {
            merged = true;
        }
    }
    return py::make_tuple(py::bool_(mapped), py::bool_(merged));
}

// A literal argument, then the runtime context, then the state; a present key counts even when None.
py::object event_emitter(py::handle state, py::handle literal_overrides, py::handle merged_data, py::handle context) {
    // Merged data already holds all three sources in the same precedence, so one lookup is enough;
    // an absent key gives None.
    if (!merged_data.is_none()) {
        return merged_data.attr("get")(emitter_key());
    }
    for (py::handle source : {literal_overrides, context}) {
        if (contains(source, emitter_key())) {
            return source[emitter_key()];
        }
    }
    if (state.is_none() || !vp::truthy(state)) {
        return py::none();
    }
    return state.attr("get")(emitter_key());
}

py::object prepare_input_data_from_dicts(py::handle self, py::handle state_dict, py::handle context_dict) {
    py::object overrides = self.attr(VP_STR("_get_literal_input_overrides"))();
    // With conditions present this stays false without looking at the map, so the flag stored in
    // the result describes the map only for a step without conditions.
    py::object mapped_specs = self.attr(VP_STR("condition")).is_none() ? self.attr(VP_STR("_has_mapped_specs"))()
                                                                        : py::object(py::bool_(false));
    py::tuple needs = self.attr(VP_STR("_needs_condition_inputs"))(mapped_specs);
    py::object mapped = py::none();
    py::object merged = py::none();
    if (vp::truthy(needs[0])) {
        py::dict resolved = inputs_mixin().attr("_prepare_inputs_from_dicts")(self, state_dict, context_dict);
        // The emitter travels in its own field, so it is taken out of the mapped inputs. The check
        // comes first because deleting an absent key would leave a Python error set.
        if (contains(resolved, emitter_key())) {
            PyDict_DelItem(resolved.ptr(), emitter_key().ptr());
        }
        mapped = resolved;
    }
    if (vp::truthy(needs[1])) {
        // State is copied so that the updates below don't write into the caller's dict.
        py::dict combined = vp::truthy(state_dict) ? copy_of(state_dict) : py::dict();
        combined.attr("update")(context_dict);
        // Later updates win: state a=1, context a=2 and literal a=3 leave a=3.
        combined.attr("update")(overrides);
        merged = combined;
    }
    py::object emitter = self.attr(VP_STR("_get_event_emitter"))(state_dict, overrides, merged, context_dict);
    return VP_IMPORT(kModule, "ConditionInputs")(merged, mapped, emitter, py::bool_(vp::truthy(mapped_specs)));
}

}  // namespace

void add_input_members(vp::ClassBuilder &step) {
    step.def("_prepare_input_data", "self, state, runtime",
             [](py::handle self, py::handle state, py::handle runtime) {
                 // Both sources are turned into views here, so the rest of the path works on key
                 // lookups alone.
                 return self.attr(VP_STR("_prepare_input_data_from_dicts"))(
                     vorl::steps::state_view(state), vorl::steps::context_view(runtime), runtime);
             })
        .def("_prepare_input_data_from_dicts", "self, state_dict, context_dict, runtime",
             [](py::handle self, py::handle state_dict, py::handle context_dict, py::handle) {
                 return prepare_input_data_from_dicts(self, state_dict, context_dict);
             })
        .def("_has_mapped_specs", "self", [](py::handle self) { return has_mapped_specs(self); })
        .def("_needs_condition_inputs", "self, has_mapped_specs",
             [](py::handle self, py::handle mapped_specs) { return needs_condition_inputs(self, mapped_specs); })
        .def("_get_event_emitter", "self, state, literal_overrides, merged_data, context_dict",
             [](py::handle, py::handle state, py::handle overrides, py::handle merged, py::handle context) {
                 return event_emitter(state, overrides, merged, context);
             })
        .def("_get_literal_input_overrides", "self", [](py::handle self) { return literal_input_overrides(self); });
}

}  // namespace vorl::steps::conditional
