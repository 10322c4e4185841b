// What step_support.hpp declares out of line: the step signatures, name lists in messages, error contexts, the
// checks of output keys, input states and conditions, and the shaping of a result into a state update.
#include "vorl_pipeline/steps/step_support.hpp"

#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/utils/argument_checks.hpp"

#include <initializer_list>
#include <string>
#include <utility>

namespace vorl::steps {

// Holds the helpers that steps share for checking their arguments and turning results into state
// updates. The argument checks raise a type or value error whose message tells the user what to
// pass instead. `output_keys` normalises the declared keys to a list, and `shape_output` pairs
// that list with a step's result, calling `output_keys` itself when it is given anything but a
// list. The functions keep no state of their own and work only on the Python objects they are
// given.
vp::Signature step_signature(const char *text, py::object name_type) {
    auto optional = [](py::object type) { return vp::type_union({type, py::none()}); };
    vp::Signature result(text);
    // The whole table is built on each call, so the imported types must be available even when the
    // signature lacks their parameters. `name_type` is used as given, without adding None.
    for (const auto &[param, type] : std::initializer_list<std::pair<const char *, py::object>>{
             {"retry_config", optional(VP_IMPORT("vorl_core", "RetryConfig"))},
             {"error_handler",
              optional(VP_IMPORT("vorl_pipeline.steps.step_error_handler.step_error_handler", "BaseStepErrorHandler"))},
             {"cache", optional(VP_IMPORT("vorl_pipeline.types", "CacheConfig"))},
             {"input_map", optional(VP_IMPORT("vorl_pipeline.alias", "InputMapSpec"))},
             {"name", name_type}}) {
        for (const auto &given : result.params) {
            // Only parameters present in the text are annotated: for "self, name, cache=None",
            // just `name` and `cache` get a type.
            if (given.name == param) {
                result.annotate(param, type);
            }
        }
    }
    return result;
}

// Two names a and b give ['a', 'b'], and no names give []. Quotes inside a name are not escaped,
// so the text is for messages, not for parsing.
std::string quoted_list(py::handle names) {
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

py::set own_output_state_keys(py::handle step) {
    py::set keys;
    py::object key = step.attr(VP_STR("output_state"));
    // None or an empty value means the step writes no key of its own; anything else is added
    // whole, as a single key.
    if (vp::truthy(key)) {
        keys.add(key);
    }
    return keys;
}

void refuse_shared_node_name(const std::string &name) {
    vp::raise(vorl::errors::value_error(),
              "Step name '" + name +
                  "' is used by two different steps or nodes of the graph. Give each step its "
                  "own name and retry.");
}

py::object error_context(py::handle step, py::handle exception, py::handle state, const std::string &additional,
                         const char *operation) {
    return VP_IMPORT("vorl_pipeline.utils.error_handling",
                     "ErrorContext")(py::arg("exception") = exception, py::arg("step_name") = step.attr(VP_STR("name")),
                                     py::arg("step_type") = vp::type_name(step), py::arg("state") = state,
                                     py::arg("operation") = operation, py::arg("additional_context") = additional);
}

py::object node_owner(py::handle graph, py::handle name) {
    py::object spec = graph.attr("nodes")[name];
    py::object runnable = py::getattr(spec, "runnable", py::none());
    // The first of the two that is not None decides. A bound method yields the object it is bound
    // to, while a plain function yields None without trying the other attribute.
    for (const char *attribute : {"func", "afunc"}) {
        py::object function = py::getattr(runnable, attribute, py::none());
        if (!function.is_none()) {
            return py::getattr(function, "__self__", py::none());
        }
    }
    return py::none();
}

void init_uncached_step(py::handle self, py::handle name, const py::dict &kwargs, const char *refusal) {
    // An explicit `cache=None` is accepted. The presence test comes first because reading a
    // missing key from the dict would raise.
    if (contains(kwargs, VP_STR("cache")) && !py::object(kwargs[VP_STR("cache")]).is_none()) {
        vp::raise(vorl::errors::value_error(), refusal);
    }
    // The base class's `__init__` is looked up on the class and given `self`, so a subclass
    // override is not re-entered. `name` goes by position and must not also be in `kwargs`.
    vp::call_with_keywords(
        py::getattr(VP_IMPORT("vorl_pipeline.steps.pipeline_step", "BasePipelineStep"), VP_STR("__init__")), kwargs,
        self, name);
}

py::list output_keys(py::handle value, const char *argument) {
    constexpr const char *kExpected = "a state key or a list of state keys";
    PyObject *v = value.ptr();
    if (PyUnicode_Check(v)) {
        py::list keys;
        keys.append(value);
        return keys;
    }
    // A set with one key has only one possible order, so it passes: {"a"} becomes ["a"], while
    // {"a", "b"} is refused.
    if (PyAnySet_Check(v) && PySet_GET_SIZE(v) > 1) {
        vp::raise(vorl::errors::type_error(),
                  std::string(argument) + " is a set of " + std::to_string(PySet_GET_SIZE(v)) +
                      " keys, which has no order to assign results by. Pass the keys as a list or tuple, in "
                      "the order of the result's items, and retry.");
    }
    if (!PyList_Check(v) && !PyTuple_Check(v) && !PyAnySet_Check(v)) {
        vorl::arguments::refuse(vorl::errors::type_error(), argument, kExpected, value);
    }
    // A list comes back as the same object, not a copy, so later changes to it show on both sides;
    // a tuple or set becomes a new list. An empty one passes.
    py::list keys =
        PyList_Check(v) ? py::reinterpret_borrow<py::list>(value) : py::list(py::reinterpret_borrow<py::object>(value));
    for (py::handle key : keys) {
        vorl::arguments::check_string_item(std::string(argument) + " keys", key);
    }
    return keys;
}

py::dict identity_input_map(py::handle input_states) {
    py::dict map;
    if (input_states.is_none()) {
        return map;
    }
    // Tested before the general type check so that a lone string gets the message suggesting a
    // list around it.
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
        // ["a", "b"] becomes {"a": "a", "b": "b"}; a repeated key leaves one entry.
        map[key] = key;
    }
    return map;
}

void check_condition(py::handle condition) {
    // Only callability is tested; the arguments a callable accepts are not examined here.
    if (!vp::isinstance(condition, VP_IMPORT("vorl_core", "Component")) && !PyCallable_Check(condition.ptr())) {
        vp::raise(vorl::errors::type_error(),
                  "All conditions must be either Component or Callable. Pass a Component or a callable and retry.");
    }
}

void check_branch(const std::string &owner, py::handle branch_name, py::handle branch) {
    const std::string argument = owner + " branch " + vp::repr_text(branch_name);
    // Only a list counts as several steps; a tuple is refused as a whole. An empty list passes,
    // and a wrong second entry is reported as "item 1", since the index starts at 0.
    if (PyList_Check(branch.ptr())) {
        Py_ssize_t index = 0;
        for (py::handle item : branch) {
            if (!vp::isinstance(item, VP_IMPORT("vorl_pipeline.steps.pipeline_step", "BasePipelineStep"))) {
                vorl::arguments::refuse(vorl::errors::type_error(), argument + " item " + std::to_string(index),
                                        "a pipeline step", item);
            }
            ++index;
        }
    } else if (!vp::isinstance(branch, VP_IMPORT("vorl_pipeline.steps.pipeline_step", "BasePipelineStep"))) {
        vorl::arguments::refuse(vorl::errors::type_error(), argument, "a pipeline step or a list of pipeline steps",
                                branch);
    }
}

std::string branch_owner(py::handle step) {
    return vp::type_name(step) + " " + vp::repr_text(step.attr(VP_STR("name")));
}

py::object shape_output(py::handle step, py::handle keys_value, py::handle result) {
    // A list is taken as already checked, so its items are not tested again for each result.
    py::list keys =
        PyList_Check(keys_value.ptr()) ? py::reinterpret_borrow<py::list>(keys_value) : output_keys(keys_value);
    py::dict update;
    const size_t count = keys.size();
    // A single key takes the result whole, even a sequence or None: key "a" with [1, 2] gives
    // {"a": [1, 2]}.
    if (count == 1) {
        update[keys[0]] = result;
        return update;
    }
    // Without output keys the result is dropped and the update is empty.
    if (count == 0) {
        return update;
    }
    auto head = [&] {  // built only for a refusal
        return "Step '" + py::str(VP_FIELD(step, "name")).cast<std::string>() + "' writes " + std::to_string(count) +
               " output keys " + quoted_list(keys);
    };
    // Text and bytes are sequences too; without this test "xy" for two keys would be split into
    // "x" and "y".
    const bool is_text =
        PyUnicode_Check(result.ptr()) || PyBytes_Check(result.ptr()) || PyByteArray_Check(result.ptr());
    if (is_text || !vp::isinstance(result, VP_IMPORT("collections.abc", "Sequence"))) {
        vp::raise(vorl::errors::type_error(),
                  head() + " but returned a value of type " + vp::type_name(result) +
                      ", not a sequence. Return a list or tuple with one value per output key and retry.");
    }
    const size_t length = py::len(result);
    if (length != count) {
        vp::raise(vorl::errors::value_error(), head() + " but returned " + std::to_string(length) +
                                                   " values. Return exactly one value per output key and retry.");
    }
    size_t i = 0;
    for (py::handle item : result) {
        // Iteration may yield more items than the reported length, so this stops before `keys` is
        // read past its end.
        if (i == count) {
            break;
        }
        // Values pair with keys by position: ["a", "b"] with (1, 2) gives {"a": 1, "b": 2}. For a
        // repeated key the later value stays.
        update[keys[i++]] = item;
    }
    return update;
}

}  // namespace vorl::steps
