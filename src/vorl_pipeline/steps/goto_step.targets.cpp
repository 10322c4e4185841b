// GoToStep members: the jump's target, resolved from a literal, a state or context key, or a callable,
// and checked against the nodes the run can reach.
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/steps/goto_step.parts.hpp"
#include "vorl_pipeline/steps/step_support.hpp"

#include <string>

namespace vorl::steps::go_to {
namespace {
using vorl::errors::type_error;
using vorl::errors::value_error;
using vp::Coro;

void validate_target(py::handle self, py::handle target) {
    if (target.is_none()) {
        vp::raise(value_error(), "Target cannot be None. Make the target resolve to a string and retry.");
    }
    if (!PyUnicode_Check(target.ptr())) {
        vp::raise(value_error(), "Target must resolve to a string. Make the target resolve to a string and retry.");
    }
    if (PyUnicode_GET_LENGTH(target.ptr()) == 0) {
        vp::raise(value_error(), "Target cannot be empty. Pass a non-empty target and retry.");
    }
    if (is_end(target) && !vp::truthy(self.attr(VP_STR("allow_end")))) {
        vp::raise(value_error(),
                  "Target 'END' is not allowed when allow_end=False. Set allow_end=True or use another target.");
    }
}

py::object resolve_val_target(py::handle self) {
    py::object target = self.attr(VP_STR("target")).attr(VP_STR("value"));
    self.attr(VP_STR("_validate_target"))(target);
    return target;
}

// Context entries first, then the state's: the state wins on a shared key.
py::object merged_state_and_context(py::handle state, py::handle runtime) {
    py::dict merged;
    merged.attr("update")(vorl::steps::context_view(runtime));
    merged.attr("update")(vorl::steps::state_view(state));
    return merged;
}

Coro resolve_string_target(py::object self, py::object state, py::object runtime) {
    py::object merged = self.attr(VP_STR("_get_merged_state_and_context"))(state, runtime);
    py::object key = self.attr(VP_STR("target"));
    if (!vorl::steps::contains(merged, key)) {
        vp::raise(vorl::errors::key_error(),
                  "Missing required keys in state/config: " + vorl::steps::quoted_list(py::make_tuple(key)) +
                      ". Available keys: " + vorl::steps::quoted_list(merged) +
                      ". Add the key to the state or config and retry.");
    }
    py::object target = merged[key];
    self.attr(VP_STR("_validate_target"))(target);
    co_return target;
}

// The callable's inputs: its mapped arguments, or the merged state and context without an input map.
py::object callable_inputs(py::handle self, py::handle state, py::handle runtime) {
    if (vp::truthy(self.attr(VP_STR("input_map")))) {
        return self.attr(VP_STR("_prepare_inputs_from_dicts"))(
            vorl::steps::state_view(state), vorl::steps::context_view(runtime), py::arg("safe") = false);
    }
    return self.attr(VP_STR("_get_merged_state_and_context"))(state, runtime);
}

Coro resolve_callable_target(py::object self, py::object state, py::object runtime) {
    py::object computing = VP_IMPORT("vorl_pipeline.utils.async_utils", "execute_callable")(
        self.attr(VP_STR("target")), callable_inputs(self, state, runtime));
    py::object target = co_await computing;
    if (!PyUnicode_Check(target.ptr())) {
        vp::raise(value_error(),
                  "Target resolution must result in a string. Make the target resolve to a string and retry.");
    }
    self.attr(VP_STR("_validate_target"))(target);
    co_return target;
}

// The runnable's function behind a node: the step whose method it is, or None.
py::object node_owner(py::handle node_spec) {
    py::object runnable = node_spec.attr(VP_STR("runnable"));
    py::object function = py::getattr(runnable, VP_STR("func"), py::none());
    if (function.is_none()) {
        function = py::getattr(runnable, VP_STR("afunc"), py::none());
    }
    py::object owner = py::getattr(function, VP_STR("__self__"), py::none());
    return vp::isinstance(owner, base_step()) ? owner : py::object(py::none());
}

bool is_exit_node(py::handle node_spec) {
    py::object runnable = py::getattr(node_spec, VP_STR("runnable"), py::none());
    return py::getattr(runnable, VP_STR("func"), py::none()).is(pass_through);
}

// Whether a jump may reach the node `name` of `nodes`: any node but the graph's error handlers and go-to
// exits; with `steps_only`, only a node named after a step (a step's entry, never one of its helper nodes).
bool is_jump_target(py::dict nodes, py::handle name, bool steps_only) {
    PyObject *found = PyDict_GetItemWithError(nodes.ptr(), name.ptr());
    if (!found) {
        if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
        return false;
    }
    py::handle spec(found);
    if (vp::truthy(py::getattr(spec, VP_STR("is_error_handler"), py::bool_(false))) || is_exit_node(spec)) {
        return false;
    }
    if (!steps_only) {
        return true;
    }
    auto owned_by_step_named = [&](py::handle node_spec) {
        py::object owner = node_owner(node_spec);
        if (owner.is_none()) {
            return false;
        }
        py::object owner_name = owner.attr(VP_STR("name"));
        return owner_name.equal(name);
    };
    if (owned_by_step_named(spec)) {
        return true;
    }
    // A step whose own node runs something else (a loop's entry) is known by its other nodes.
    for (auto [node_name, node_spec] : nodes) {
        if (owned_by_step_named(node_spec)) {
            return true;
        }
    }
    return false;
}

// Refuses a target that names no node the running graph lets this jump reach. Targets read from the
// state or context (`from_data`) may only name the pipeline's steps.
void check_reachable(py::handle self, py::handle target, bool from_data) {
    PyObject *running = nullptr;
    if (PyContextVar_Get(running_node, nullptr, &running) < 0) {
        throw py::error_already_set();
    }
    py::object node = py::reinterpret_steal<py::object>(running);
    // A direct run makes no jump; nor does a go-to run directly by code that this node calls.
    if (!node || PyTuple_GET_ITEM(node.ptr(), 0) != self.ptr() || is_end(target)) {
        return;
    }
    py::dict nodes = py::handle(PyTuple_GET_ITEM(node.ptr(), 1)).attr(VP_STR("nodes"));
    if (is_jump_target(nodes, target, from_data)) {
        return;
    }
    py::list targets;
    for (auto [node_name, spec] : nodes) {
        if (is_jump_target(nodes, node_name, from_data)) {
            targets.append(node_name);
        }
    }
    if (vp::truthy(self.attr(VP_STR("allow_end")))) {
        targets.append(py::str(kEnd));
    }
    vp::raise(value_error(), "Target " + std::string(py::repr(target)) +
                                 (from_data ? " read from the state or context names no step of the pipeline."
                                            : " names no node of the pipeline.") +
                                 " Valid targets: " + vorl::steps::quoted_list(targets) +
                                 ". Use one of these and retry.");
}

Coro resolve_target(py::object self, py::object state, py::object runtime) {
    vp::Local target = self.attr(VP_STR("target"));
    vp::Local resolved;
    bool from_data = false;
    if (vp::isinstance(target, val_type())) {
        resolved = self.attr(VP_STR("_resolve_val_target"))();
    } else if (PyUnicode_Check(target.ptr())) {
        py::object resolving = self.attr(VP_STR("_resolve_string_target"))(state, runtime);
        resolved = co_await resolving;
        from_data = true;
    } else if (PyCallable_Check(target.ptr())) {
        py::object resolving = self.attr(VP_STR("_resolve_callable_target"))(state, runtime);
        resolved = co_await resolving;
    } else {
        vp::raise(type_error(), "Invalid target type. Pass a Val, a string, or a callable and retry.");
    }
    check_reachable(self, resolved, from_data);
    co_return resolved;
}

}  // namespace

void add_target_members(vp::ClassBuilder &step) {
    step.def_async("_resolve_target", "self, state, runtime", resolve_target,
                   {.doc = "The name of the node to jump to, checked."})
        .def("_resolve_val_target", "self", resolve_val_target)
        .def("_get_merged_state_and_context", "self, state, runtime",
             [](py::handle, py::handle state, py::handle runtime) { return merged_state_and_context(state, runtime); })
        .def_async("_resolve_string_target", "self, state, runtime", resolve_string_target)
        .def_async("_resolve_callable_target", "self, state, runtime", resolve_callable_target)
        .def("_validate_target", "self, target", validate_target);
}

}  // namespace vorl::steps::go_to
