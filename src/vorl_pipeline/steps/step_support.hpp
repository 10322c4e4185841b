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
inline vp::Signature step_signature(const char *text, py::object name_type) {
    auto optional = [](py::object type) { return vp::type_union({type, py::none()}); };
    vp::Signature result(text);
    for (const auto &[param, type] : std::initializer_list<std::pair<const char *, py::object>>{
             {"retry_config", optional(VP_IMPORT("vorl_core", "RetryConfig"))},
             {"error_handler", optional(VP_IMPORT("vorl_pipeline.steps.step_error_handler.step_error_handler",
                                                  "BaseStepErrorHandler"))},
             {"cache", optional(VP_IMPORT("vorl_pipeline.types", "CacheConfig"))},
             {"input_map", optional(VP_IMPORT("vorl_pipeline.alias", "InputMapSpec"))},
             {"name", name_type}}) {
        for (const auto &given : result.params) {
            if (given.name == param) {
                result.annotate(param, type);
            }
        }
    }
    return result;
}

// The dictionary view of a state (a model's fields; anything else unchanged).
inline py::object state_view(py::handle state) { return vorl::input_map::shallow_dump(state); }

// The dictionary view of a runtime's context; an empty dict when there is no runtime or no context.
inline py::object context_view(py::handle runtime) {
    return runtime.is_none() ? py::dict() : vorl::input_map::context_dump(runtime.attr(VP_STR("context")));
}

// "['a', 'b']": each name in single quotes, separated by ", ".
inline std::string quoted_list(py::handle names) {
    std::string text = "[";
    bool first = true;
    for (py::handle name : names) {
        if (!first) {
            text += ", ";
        }
        first = false;
        text += "'" + py::str(name).cast<std::string>() + "'";
    }
    return text + "]";
}

// The keys a step writes under its own `output_state`: that key, or none while it is unset or empty.
inline py::set own_output_state_keys(py::handle step) {
    py::set keys;
    py::object key = step.attr(VP_STR("output_state"));
    if (vp::truthy(key)) {
        keys.add(key);
    }
    return keys;
}

// Refuses a node name that two different steps, or a step and another node, of one graph would share.
[[noreturn]] inline void refuse_shared_node_name(const std::string &name) {
    vp::raise(vorl::errors::value_error(), "Step name '" + name +
                                         "' is used by two different steps or nodes of the graph. Give each step its "
                                         "own name and retry.");
}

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
inline py::object error_context(py::handle step, py::handle exception, py::handle state, const std::string &additional,
                                const char *operation = "execution") {
    return VP_IMPORT("vorl_pipeline.utils.error_handling", "ErrorContext")(
        py::arg("exception") = exception, py::arg("step_name") = step.attr(VP_STR("name")),
        py::arg("step_type") = vp::type_name(step), py::arg("state") = state,
        py::arg("operation") = operation, py::arg("additional_context") = additional);
}

// A node function that changes no state key, for the helper nodes a step adds (exits, loop entries); made
// once by the module `module_name` and kept for the process.
inline py::handle make_pass_through(const char *module_name) {
    return vp::make_function("_pass_through", "_pass_through", module_name, "state", [](py::handle) { return py::dict(); })
        .release();
}

// The step whose method runs the graph's node `name`, or None for a node of a plain function.
inline py::object node_owner(py::handle graph, py::handle name) {
    py::object spec = graph.attr("nodes")[name];
    py::object runnable = py::getattr(spec, "runnable", py::none());
    for (const char *attribute : {"func", "afunc"}) {
        py::object function = py::getattr(runnable, attribute, py::none());
        if (!function.is_none()) {
            return py::getattr(function, "__self__", py::none());
        }
    }
    return py::none();
}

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
inline void init_uncached_step(py::handle self, py::handle name, const py::dict &kwargs, const char *refusal) {
    if (contains(kwargs, VP_STR("cache")) && !py::object(kwargs[VP_STR("cache")]).is_none()) {
        vp::raise(vorl::errors::value_error(), refusal);
    }
    vp::call_with_keywords(
        py::getattr(VP_IMPORT("vorl_pipeline.steps.pipeline_step", "BasePipelineStep"), VP_STR("__init__")),
        kwargs, self, name);
}

// Output keys as a list: a list stays the same list, a tuple becomes a list of its keys, a one-key set
// its one key, and a single key string a list of it. Results are assigned to several keys in their
// order, so a set of several keys (which has none) is refused, as is anything but string keys.
inline py::list output_keys(py::handle value, const char *argument = "output_state") {
    constexpr const char *kExpected = "a state key or a list of state keys";
    PyObject *v = value.ptr();
    if (PyUnicode_Check(v)) {
        py::list keys;
        keys.append(value);
        return keys;
    }
    if (PyAnySet_Check(v) && PySet_GET_SIZE(v) > 1) {
        vp::raise(vorl::errors::type_error(),
                  std::string(argument) + " is a set of " + std::to_string(PySet_GET_SIZE(v)) +
                      " keys, which has no order to assign results by. Pass the keys as a list or tuple, in "
                      "the order of the result's items, and retry.");
    }
    if (!PyList_Check(v) && !PyTuple_Check(v) && !PyAnySet_Check(v)) {
        vorl::arguments::refuse(vorl::errors::type_error(), argument, kExpected, value);
    }
    py::list keys = PyList_Check(v) ? py::reinterpret_borrow<py::list>(value)
                                    : py::list(py::reinterpret_borrow<py::object>(value));
    for (py::handle key : keys) {
        vorl::arguments::check_string_item(std::string(argument) + " keys", key);
    }
    return keys;
}

// The identity input map of an `input_states` list: each key read under its own name; empty for None.
inline py::dict identity_input_map(py::handle input_states) {
    py::dict map;
    if (input_states.is_none()) {
        return map;
    }
    if (PyUnicode_Check(input_states.ptr())) {
        vp::raise(vorl::errors::type_error(),
                  "input_states must be a list of state keys, not a single string. Pass a list such as [" +
                      vorl::arguments::describe(input_states) + "] and retry.");
    }
    if (!PyList_Check(input_states.ptr()) && !PyTuple_Check(input_states.ptr())) {
        vorl::arguments::refuse(vorl::errors::type_error(), "input_states", "a list of state keys", input_states);
    }
    for (py::handle key : input_states) {
        vorl::arguments::check_string_item("input_states keys", key);
        map[key] = key;
    }
    return map;
}

// A condition a step can evaluate: a core-library Component or any callable; PipelineTypeError otherwise.
inline void check_condition(py::handle condition) {
    if (!vp::isinstance(condition, VP_IMPORT("vorl_core", "Component")) && !PyCallable_Check(condition.ptr())) {
        vp::raise(vorl::errors::type_error(),
                  "All conditions must be either Component or Callable. Pass a Component or a callable and retry.");
    }
}

// The state update that `step` makes of `result` under `keys`: one key takes the whole result; several keys
// take one item each of a sequence of the same length; no keys write nothing. A list is the key list that
// output_keys made when the step was built, used as it is. The step's name is read for a refusal only.
inline py::object shape_output(py::handle step, py::handle keys_value, py::handle result) {
    py::list keys =
        PyList_Check(keys_value.ptr()) ? py::reinterpret_borrow<py::list>(keys_value) : output_keys(keys_value);
    py::dict update;
    const size_t count = keys.size();
    if (count == 1) {
        update[keys[0]] = result;
        return update;
    }
    if (count == 0) {
        return update;
    }
    auto head = [&] {  // built only for a refusal
        return "Step '" + py::str(VP_FIELD(step, "name")).cast<std::string>() + "' writes " + std::to_string(count) +
               " output keys " + quoted_list(keys);
    };
    const bool is_text = PyUnicode_Check(result.ptr()) || PyBytes_Check(result.ptr()) ||
                         PyByteArray_Check(result.ptr());
    if (is_text || !vp::isinstance(result, VP_IMPORT("collections.abc", "Sequence"))) {
        vp::raise(vorl::errors::type_error(),
                  head() + " but returned a value of type " + vp::type_name(result) +
                      ", not a sequence. Return a list or tuple with one value per output key and retry.");
    }
    const size_t length = py::len(result);
    if (length != count) {
        vp::raise(vorl::errors::value_error(),
                  head() + " but returned " + std::to_string(length) +
                      " values. Return exactly one value per output key and retry.");
    }
    size_t i = 0;
    for (py::handle item : result) {
        if (i == count) {
            break;
        }
        update[keys[i++]] = item;
    }
    return update;
}

}  // namespace vorl::steps
