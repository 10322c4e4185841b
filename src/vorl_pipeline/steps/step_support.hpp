// Helpers shared by the step modules: state and context views, name lists in messages, and the
// shaping of a result into a state update under the step's output keys.
#pragma once

#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/utils/argument_checks.hpp"
#include "vorl_pipeline/utils/input_map.hpp"

#include <initializer_list>
#include <string>
#include <utility>

namespace vorl::steps {
namespace py = pybind11;

// `text` with the settings every step takes annotated where it has them: `retry_config`, `error_handler`,
// `cache`, `input_map`, and a `name` of `name_type`.
vp::Signature step_signature(const char *text, py::object name_type);

// The dictionary view of a state (a model's fields; anything else unchanged).
inline py::object state_view(py::handle state) { return vorl::input_map::shallow_dump(state); }

// The dictionary view of a runtime's context; an empty dict when there is no runtime or no context.
inline py::object context_view(py::handle runtime) {
    return runtime.is_none() ? py::dict() : vorl::input_map::context_dump(runtime.attr(VP_STR("context")));
}

// "['a', 'b']": each name in single quotes, separated by ", ".
std::string quoted_list(py::handle names);

// The keys a step writes under its own `output_state`: that key, or none while it is unset or empty.
py::set own_output_state_keys(py::handle step);

// Refuses a node name that two different steps, or a step and another node, of one graph would share.
[[noreturn]] void refuse_shared_node_name(const std::string &name);

// The additional error context of a step that runs `runner` (its component, its operation) on the inputs
// `prepare()` gives: "<label> type: <runner's class>. Input keys: <the inputs' keys as a quoted list>", the keys
// "<undetermined>" when preparing fails with an ordinary error.
template <typename Prepare>
std::string runner_context(const char *label, py::handle runner, Prepare &&prepare) {
    std::string input_keys;
    try {
        input_keys = quoted_list(prepare());
    } catch (py::error_already_set &e) {
        vp::catch_exception(e);
        input_keys = "<undetermined>";
    }
    return std::string(label) + " type: " + vp::type_name(runner) + ". Input keys: " + input_keys;
}

// The error context of a failed step, with the step's own additional context.
py::object error_context(py::handle step, py::handle exception, py::handle state, const std::string &additional,
                         const char *operation = "execution");

// A node function that changes no state key, for the helper nodes a step adds (exits, loop entries); made
// once by the module `module_name` and kept for the process.
inline py::handle make_pass_through(const char *module_name) {
    return vp::make_function("_pass_through", "_pass_through", module_name, "state",
                             [](py::handle) { return py::dict(); })
        .release();
}

// The step whose method runs the graph's node `name`, or None for a node of a plain function.
py::object node_owner(py::handle graph, py::handle name);

// The body of an abstract method taking `Params` (self first): raises PipelineNotImplementedError.
template <typename... Params>
[[noreturn]] py::object not_implemented(Params...) {
    vp::raise_instance(vorl::errors::not_implemented_error()());
}

// `mapping.get(key)`; a dict is read directly.
inline py::object entry_or_none(py::handle mapping, py::handle key) {
    if (!PyDict_Check(mapping.ptr())) {
        return mapping.attr("get")(key);
    }
    PyObject *value = vp::dict_entry(mapping, key);
    return value ? py::reinterpret_borrow<py::object>(value) : py::object(py::none());
}

// `answer` to the one pending question `question`, under that question's id: the graph library keeps a plain resume
// value among the thread's writes, and hands it again to the next question of a run that goes on after a failure.
inline py::dict answer_by_id(py::handle question, py::handle answer) {
    py::dict answers;
    answers[question.attr(VP_STR("id"))] = answer;
    return answers;
}

// The `configurable` of a run configuration, or None without one.
inline py::object run_configurable(py::handle config) {
    return vp::truthy(config) ? entry_or_none(config, VP_STR("configurable")) : py::object(py::none());
}

inline bool contains(py::handle container, py::handle key) {
    int found = PySequence_Contains(container.ptr(), key.ptr());
    if (found < 0) {
        throw py::error_already_set();
    }
    return found == 1;
}

// Runs the step base constructor for a step that cannot be cached: a `cache` keyword other than None is
// refused with `refusal` before anything is set. The other keywords reach the base as given: one the step's own
// binding did not take (a str subclass unequal to its text) is the base's to bind or refuse.
void init_uncached_step(py::handle self, py::handle name, const py::dict &kwargs, const char *refusal);

// Output keys as a list: a list stays the same list, a tuple becomes a list of its keys, a one-key set
// its one key, and a single key string a list of it. Results are assigned to several keys in their
// order, so a set of several keys (which has none) is refused, as is anything but string keys.
py::list output_keys(py::handle value, const char *argument = "output_state");

// The identity input map of an `input_states` list: each key read under its own name; empty for None.
py::dict identity_input_map(py::handle input_states);

// A condition a step can evaluate: a core-library Component or any callable; PipelineTypeError otherwise.
void check_condition(py::handle condition);

// A branch as the branching steps take it: one pipeline step or a list of them. PipelineTypeError otherwise,
// saying "<owner> branch <name> ...", where `owner` names the step or builder ("ConditionalStep 'route'").
void check_branch(const std::string &owner, py::handle branch_name, py::handle branch);

// The owner text of check_branch for a step: its class and its name.
std::string branch_owner(py::handle step);

// The state update that `step` makes of `result` under `keys`: one key takes the whole result; several keys
// take one item each of a sequence of the same length; no keys write nothing. A list is the key list that
// output_keys made when the step was built, used as it is. The step's name is read for a refusal only.
py::object shape_output(py::handle step, py::handle keys_value, py::handle result);

}  // namespace vorl::steps
