// What the constructor, invoke and the state operations accept: arguments checked up front and refused with
// coded errors that name the argument, what it must be and what was given.
#include "vorl_pipeline/pipeline/pipeline.parts.hpp"
#include "vorl_pipeline/utils/argument_checks.hpp"

#include <unordered_set>

namespace vorl::pipeline {
namespace {

// Node names the graph library keeps for itself, and the characters it keeps out of node names.
const char *const kReservedNodeNames[] = {"__start__", "__end__", "__interrupt__", "__default_error_handler__"};
const char *const kReservedNodeCharacters[] = {":", "|"};

// Dict subclasses count as dictionaries and an empty one passes. Only the keys are looked at, so
// {"a": 1} passes whatever its values, while {"a": 1, 2: 3} fails at the key 2.
bool is_str_keyed_dict(py::handle value) {
    if (!PyDict_Check(value.ptr())) {
        return false;
    }
    for (auto item : py::reinterpret_borrow<py::dict>(value)) {
        if (!PyUnicode_Check(item.first.ptr())) {
            return false;
        }
    }
    return true;
}

// The exact C check comes first, so a plain dict skips the import and the slower abstract-class
// test, which lets in mappings that are not dicts.
bool is_mapping(py::handle value) {
    return PyDict_Check(value.ptr()) || vp::isinstance(value, VP_IMPORT("collections.abc", "Mapping"));
}

// Asks for an iterator and drops it without taking an item, so a generator still has all its items
// for the caller that reads it later.
bool is_iterable(py::handle value) {
    PyObject *iterator = PyObject_GetIter(value.ptr());
    if (!iterator) {
        // Only a TypeError means "not iterable". It must be cleared before returning, or the
        // pending error would surface in a later, unrelated Python call. Whatever else an object's
        // own __iter__ raises goes on to the caller.
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            return false;
        }
        throw py::error_already_set();
    }
    Py_DECREF(iterator);
    return true;
}

// The type test guards the helper, so an instance of a model is turned down without reaching it.
bool is_schema_class(py::handle value) {
    return PyType_Check(value.ptr()) &&
           vp::truthy(VP_IMPORT("vorl_pipeline.utils.schema", "is_typeddict_or_basemodel")(value));
}

void check_schema(const char *argument, py::handle value) {
    if (!value.is_none() && !is_schema_class(value)) {
        arguments::refuse(value_error(), argument, "a TypedDict or Pydantic model class", value);
    }
}

// A node name the graph library accepts, or the reason it does not.
void check_node_name(py::handle name) {
    // A reserved name must match in full, so "__start__2" gets past this loop. The characters
    // below are refused wherever they stand in the name, as in "load|merge".
    for (const char *reserved : kReservedNodeNames) {
        if (equals(name, py::str(reserved))) {
            refuse("Step name " + vp::repr_text(name) + " is reserved by the graph. Rename the step and retry.");
        }
    }
    for (const char *character : kReservedNodeCharacters) {
        if (has_key(name, py::str(character))) {
            refuse("Step name " + vp::repr_text(name) + " holds the reserved character '" + character +
                   "'. Rename the step and retry.");
        }
    }
}

// Wrong type and wrong value raise different errors: "5" and True give the type error, 0 and -3
// the value error. True needs its own test because bool is a subclass of int in Python.
void check_positive_integer(const char *argument, py::handle value) {
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) {
        arguments::refuse(type_error(), argument, "a positive integer", value);
    }
    // Compared as Python integers, so a value too large for a C integer does not overflow.
    if (PyObject_RichCompareBool(value.ptr(), py::int_(0).ptr(), Py_GT) != 1) {
        arguments::refuse(value_error(), argument, "a positive integer", value);
    }
}

// A bare string is refused, or "abc" would be read as the three names a, b and c. An empty set,
// list or tuple passes, and one item that is not a string fails the whole argument.
void check_node_name_set(const char *argument, py::handle value) {
    bool valid = PyAnySet_Check(value.ptr()) || PyList_Check(value.ptr()) || PyTuple_Check(value.ptr());
    if (valid) {
        for (py::handle name : value) {
            valid = valid && PyUnicode_Check(name.ptr());
        }
    }
    if (!valid) {
        arguments::refuse(type_error(), argument, "a set of node names", value);
    }
}

void check_initial_state(py::handle state) {
    if (state.is_none() || PyDict_Check(state.ptr()) ||
        vp::isinstance(state, VP_IMPORT("pydantic", "BaseModel"))) {
        return;
    }
    if (!vp::isinstance(state, command_type())) {
        arguments::refuse(type_error(), "initial_state", "a dictionary, a Pydantic model, a LangGraph Command or None",
                          state);
    }
    // The graph library fails on a command that carries nothing to do.
    if (state.attr("resume").is_none() && !vp::truthy(state.attr("update")) && !vp::truthy(state.attr("goto"))) {
        // The resume value is compared with None, not tested for truth, so resuming with False or
        // 0 is a valid command. An empty update or goto counts as absent.
        refuse("A Command passed as initial_state needs a resume value, an update or a goto. To continue a stopped "
               "run, pass None as initial_state with its thread_id and retry.");
    }
}

}  // namespace

// Returns a Python list in which each item is a step and no two string names are equal. None gives
// a new empty list.
py::object checked_step_list(const char *argument, py::handle steps) {
    if (steps.is_none()) {
        return py::list();
    }
    // Strings and dictionaries are iterable too, so they are ruled out by type before the general
    // test.
    if (PyUnicode_Check(steps.ptr()) || PyDict_Check(steps.ptr()) || !is_iterable(steps)) {
        arguments::refuse(type_error(), argument, "a list of pipeline steps", steps);
    }
    py::object kept;
    if (PyList_Check(steps.ptr())) {
        // A non-empty list is returned as the same object, so later changes to it are shared with
        // the caller and are not checked again. An empty one is swapped for a new list.
        kept = PyList_GET_SIZE(steps.ptr()) ? py::reinterpret_borrow<py::object>(steps) : py::list();
    } else {
        // This uses up a one-shot iterable such as a generator, so everything below must read the
        // copy and not the argument.
        PyObject *copy = PySequence_List(steps.ptr());
        if (!copy) {
            throw py::error_already_set();
        }
        kept = py::reinterpret_steal<py::object>(copy);
    }
    py::set names;
    Py_ssize_t index = 0;
    for (py::handle step : kept) {
        // The index in the message counts from zero: "item 2" is the third step.
        if (!is_step(step)) {
            arguments::refuse(type_error(), std::string(argument) + " item " + std::to_string(index),
                              "a pipeline step", step);
        }
        py::object name = step.attr("name");
        if (PyUnicode_Check(name.ptr())) {
            check_node_name(name);
            if (names.contains(name)) {
                refuse(std::string(argument) + " holds two steps named " + vp::repr_text(name) +
                       ". Give each step its own name and retry.");
            }
            names.add(name);
        }
        ++index;
    }
    return kept;
}

// Checks the form only, as no graph is at hand to look names up in. Any string passes, and the
// items of a list are left to check_interrupt_points.
void check_interrupt_points_shape(const char *argument, py::handle points) {
    if (points.is_none() || PyUnicode_Check(points.ptr())) {
        return;
    }
    if (PyDict_Check(points.ptr()) || !is_iterable(points)) {
        arguments::refuse(type_error(), argument, "'*', a node name or a list of node names", points);
    }
}

// Needs points already normalised and a graph that has its nodes. Unknown names are gathered first
// so that one error lists them all: with nodes a and b, the points a, c and d report c and d.
void check_interrupt_points(const char *argument, py::handle points, py::handle graph) {
    if (points.is_none() || PyUnicode_Check(points.ptr())) {
        return;  // None or "*" once normalised
    }
    py::object nodes = graph.attr("nodes");
    py::list unknown;
    for (py::handle name : points) {
        // The string test comes first, so an unhashable item such as a list is reported as unknown
        // and never looked up.
        if (!PyUnicode_Check(name.ptr()) || !has_key(nodes, name)) {
            unknown.append(name);
        }
    }
    if (py::len(unknown)) {
        py::list valid = VP_IMPORT("builtins", "sorted")(nodes);
        refuse(std::string(argument) + " names no node of the pipeline: " + vp::repr_text(unknown) +
               ". Use '*' or node names among " + vp::repr_text(valid) + " and retry.");
    }
}

void check_pipeline_settings(vp::Args &a, py::handle unset) {
    // The unset marker is neither None nor a class, so check_schema would refuse it. An explicit
    // None passes.
    if (!a["state_type"].is(unset)) {
        check_schema("state_type", a["state_type"]);
    }
    check_schema("input_type", a["input_type"]);
    check_schema("output_type", a["output_type"]);
    check_schema("context_schema", a["context_schema"]);
    check_positive_integer("recursion_limit", a["recursion_limit"]);
    const py::object &name = a["name"];
    // Must run before the cache check, which calls strip on the name and so relies on it being a
    // string or None.
    if (!name.is_none()) {
        if (!PyUnicode_Check(name.ptr())) {
            arguments::refuse(type_error(), "name", "a string or None", name);
        }
        arguments::check_text("name", name);
    }
    const py::object &cache = a["cache"];
    if (!cache.is_none()) {
        if (!vp::isinstance(cache, VP_IMPORT("vorl_pipeline.types", "CacheConfig"))) {
            arguments::refuse(type_error(), "cache", "a CacheConfig or None", cache);
        }
        // The cache is named after the pipeline: unnamed pipelines would answer each other's calls.
        if (name.is_none() || !vp::truthy(name.attr("strip")())) {
            refuse("A cached pipeline needs a name, which names its cache. Pass a non-empty name to the Pipeline "
                   "and retry.");
        }
    }
    check_interrupt_points_shape("interrupt_before", a["interrupt_before"]);
    check_interrupt_points_shape("interrupt_after", a["interrupt_after"]);
}

// An empty list passes, while a tuple of steps is refused. Step names are not compared here,
// unlike in checked_step_list.
void check_fallback(py::handle fallback) {
    if (fallback.is_none() || is_step(fallback)) {
        return;
    }
    bool steps = PyList_Check(fallback.ptr());
    // Anything but a list is replaced by an empty one, so the loop never iterates an arbitrary
    // object and the flag stays false.
    for (py::handle step : steps ? py::reinterpret_borrow<py::object>(fallback) : py::list()) {
        steps = steps && is_step(step);
    }
    if (!steps) {
        arguments::refuse(type_error(), "fallback", "a pipeline step or a list of pipeline steps", fallback);
    }
}

void check_invoke_arguments(vp::Args &a) {
    check_initial_state(a["initial_state"]);
    for (const char *argument : {"config", "context"}) {
        const py::object &value = a[argument];
        if (!value.is_none() && !is_str_keyed_dict(value)) {
            arguments::refuse(type_error(), argument, "a dictionary with string keys or None", value);
        }
    }
    // Called only for its refusal; the result is dropped.
    checked_thread_id(a["thread_id"]);
    check_interrupt_points_shape("interrupt_before", a["interrupt_before"]);
    check_interrupt_points_shape("interrupt_after", a["interrupt_after"]);
    if (!a["include_outputs_from"].is_none()) {
        check_node_name_set("include_outputs_from", a["include_outputs_from"]);
    }
    const py::object &trace_attributes = a["trace_attributes"];
    if (!trace_attributes.is_none() && !is_mapping(trace_attributes)) {
        arguments::refuse(type_error(), "trace_attributes", "a mapping of span attributes or None", trace_attributes);
    }
    const py::object &trace_config = a["trace_config"];
    if (!trace_config.is_none() && !is_str_keyed_dict(trace_config)) {
        arguments::refuse(type_error(), "trace_config", "a dictionary of content-capture settings by domain or None",
                          trace_config);
    }
}

void check_optional_text(const char *argument, py::handle value) {
    if (!value.is_none() && !PyUnicode_Check(value.ptr())) {
        arguments::refuse(type_error(), argument, "a string or None", value);
    }
}

// Unlike initial_state, a Command is not accepted here.
void check_state_values(py::handle values) {
    if (!values.is_none() && !PyDict_Check(values.ptr()) && !vp::isinstance(values, VP_IMPORT("pydantic", "BaseModel"))) {
        arguments::refuse(type_error(), "values", "a dictionary of state values, a Pydantic model or None", values);
    }
}

// Keys are not checked, so {1: 2} passes here though config and context would refuse it.
void check_optional_dict(const char *argument, py::handle value) {
    if (!value.is_none() && !PyDict_Check(value.ptr())) {
        arguments::refuse(type_error(), argument, "a dictionary or None", value);
    }
}

}  // namespace vorl::pipeline
