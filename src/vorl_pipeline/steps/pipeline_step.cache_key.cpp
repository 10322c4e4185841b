// Part of vorl_pipeline.steps.pipeline_step: the default cache key of a step call, built from what the
// step reads, rendered so that equal values of the same types give the same key.
#include "vorl_pipeline/steps/pipeline_step.parts.hpp"
#include "vorl_pipeline/steps/step_support.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace vorl::steps {
namespace {

// A value without a stable rendering (any object that is not plain data).
struct Unkeyable {};

// Writes a value as a type tag followed by length-prefixed content, so that neighbouring values
// cannot run together and values of different types stay apart. The list ["a", 1] becomes
// `l2[4:s1:a4:i1:1]`: two parts of four bytes each, `s1:a` and `i1:1`.
class Renderer {
public:
    std::string render(py::handle value) {
        std::string out;
        add(value, out);
        return out;
    }

private:
    void add(py::handle value, std::string &out) {
        // A failed entry has set a Python error, which must be cleared before the C++ exception
        // replaces it. It also needs no matching leave, whereas a successful entry is paired with
        // one on both the normal and the throwing path.
        if (Py_EnterRecursiveCall(" while building a cache key")) {
            PyErr_Clear();
            throw Unkeyable{};  // too deep, or a cycle
        }
        try {
            add_value(value, out);
        } VP_CATCH_ALL {
            Py_LeaveRecursiveCall();
            throw;
        }
        Py_LeaveRecursiveCall();
    }

    static void add_text(py::handle text, std::string &out) {
        Py_ssize_t size = 0;
        const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
        if (!data) {
            PyErr_Clear();
            throw Unkeyable{};  // a lone surrogate
        }
        // The length counts UTF-8 bytes, not characters, so "é" is written with the length 2.
        out += std::to_string(size) + ":";
        out.append(data, static_cast<size_t>(size));
    }

    // Module and qualified name together keep apart classes that share a name but live in
    // different modules.
    static void add_type(py::handle value, std::string &out) {
        py::handle type = py::type::handle_of(value);
        add_text(py::str(type.attr("__module__")), out);
        add_text(py::str(type.attr("__qualname__")), out);
    }

    void add_items(py::handle items, char tag, bool sorted, std::string &out) {
        std::vector<std::string> parts;
        for (py::handle item : items) {
            parts.push_back(render(item));
        }
        // Sorts the rendered texts rather than the items, because a set has no dependable
        // iteration order and its members may not be comparable with each other. Both {1, 2} and
        // {2, 1} give `S2[4:i1:14:i1:2]`.
        if (sorted) {
            std::sort(parts.begin(), parts.end());
        }
        out += tag;
        out += std::to_string(parts.size()) + "[";
        for (const std::string &part : parts) {
            out += std::to_string(part.size()) + ":" + part;
        }
        out += "]";
    }

    // Sorting the finished entries makes insertion order irrelevant. {"a": 1} gives the entry
    // `4:s1:ai1:1`, ten bytes long, and so `m1{10:4:s1:ai1:1}`.
    void add_mapping(py::handle mapping, std::string &out) {
        std::vector<std::string> entries;
        for (py::handle item : mapping.attr("items")()) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            std::string key = render(pair[0]);
            entries.push_back(std::to_string(key.size()) + ":" + key + render(pair[1]));
        }
        std::sort(entries.begin(), entries.end());
        out += "m" + std::to_string(entries.size()) + "{";
        for (const std::string &entry : entries) {
            out += std::to_string(entry.size()) + ":" + entry;
        }
        out += "}";
    }

    // The order of the tests matters: bool is a subclass of int, and an enum member can also be a
    // str or an int, so both are tested before those types. As a result True gives `T`, 1 gives
    // `i1:1` and 1.0 gives `f3:1.0`.
    void add_value(py::handle value, std::string &out) {
        PyObject *v = value.ptr();
        if (value.is_none()) {
            out += "N";
        } else if (PyBool_Check(v)) {
            out += v == Py_True ? "T" : "F";
        } else if (vp::isinstance(value, VP_IMPORT("enum", "Enum"))) {
            out += "e";
            add_type(value, out);
            add(value.attr("value"), out);
        } else if (PyUnicode_Check(v)) {
            out += "s";
            add_text(value, out);
        } else if (PyLong_Check(v) || PyFloat_Check(v) || PyComplex_Check(v)) {
            // the builtin text of the number, whatever a subclass's repr says
            PyTypeObject *kind = PyLong_Check(v) ? &PyLong_Type : PyFloat_Check(v) ? &PyFloat_Type : &PyComplex_Type;
            out += PyLong_Check(v) ? "i" : PyFloat_Check(v) ? "f" : "c";
            PyObject *text = kind->tp_repr(v);
            if (!text) {
                PyErr_Clear();
                throw Unkeyable{};  // an integer past the digit limit
            }
            add_text(py::reinterpret_steal<py::object>(text), out);
        } else if (PyBytes_Check(v) || PyByteArray_Check(v)) {
            out += "b";
            add_text(py::bytes(py::reinterpret_borrow<py::object>(value)).attr("hex")(), out);
        } else if (PyDict_Check(v) || vp::isinstance(value, VP_IMPORT("collections.abc", "Mapping"))) {
            // Mappings share one tag without their type, so a dict and another Mapping with equal
            // items render alike.
            add_mapping(value, out);
        } else if (PyList_Check(v)) {
            add_items(value, 'l', false, out);
        } else if (PyTuple_Check(v)) {
            add_items(value, 't', false, out);
        } else if (PyAnySet_Check(v)) {
            add_items(value, 'S', true, out);
        } else if (vp::isinstance(value, VP_IMPORT("pydantic", "BaseModel"))) {
            out += "M";
            add_type(value, out);
            // `dict(model)` leaves nested models as they are, so each one is rendered with its own
            // type.
            add_mapping(VP_IMPORT("builtins", "dict")(value), out);
        } else if (vp::truthy(VP_IMPORT("dataclasses", "is_dataclass")(value)) && !PyType_Check(v)) {
            // `is_dataclass` is also true for the class itself, which has no field values to read
            // and is therefore left to the refusal below.
            out += "D";
            add_type(value, out);
            py::dict fields;
            for (py::handle field : VP_IMPORT("dataclasses", "fields")(value)) {
                py::object name = field.attr("name");
                fields[name] = value.attr(name);
            }
            add_mapping(fields, out);
        } else {
            // Refused rather than rendered through repr, whose default text contains the object's
            // address and would change from run to run.
            throw Unkeyable{};
        }
    }
};

// What the step reads for this call, as one mapping.
py::object read_values(py::handle step, py::handle state, py::handle runtime) {
    py::handle mixin = VP_IMPORT("vorl_pipeline.utils.has_inputs_mixin", "HasInputsMixin");
    if (vp::isinstance(step, mixin) && vp::truthy(step.attr(VP_STR("input_map")))) {
        py::dict read;
        for (auto [argument, value] : py::dict(step.attr(VP_STR("_prepare_inputs"))(state, runtime))) {
            if (!py::str(VP_STR("event_emitter")).equal(argument)) {  // the run's side channel, not an input
                read[argument] = value;
            }
        }
        return read;
    }
    py::object state_dict = state_view(state);
    py::object keys = step.attr(VP_STR("input_state_keys"));
    if (!keys.is_none() && PyDict_Check(state_dict.ptr())) {
        py::dict read;
        for (py::handle key : keys) {
            // `get` yields None for a key the state lacks, so an absent key and a key set to None
            // render the same.
            read[key] = state_dict.attr("get")(key);
        }
        return read;
    }
    // Reached when no input keys are declared or the state view is not a dict; the key then
    // depends on the whole state and the context.
    py::dict whole;
    whole["state"] = state_dict;
    whole["context"] = context_view(runtime);
    return whole;
}

}  // namespace

// Returns the SHA-256 hex digest of the rendering, 64 characters whatever the size of the inputs.
// A null object means there is no stable key, and the caller must test for it before use, as
// cache_key_of_call does.
py::object default_cache_key(py::handle step, py::handle state, py::handle runtime) {
    std::string rendering;
    try {
        rendering = Renderer().render(read_values(step, state, runtime));
    } catch (const Unkeyable &) {
        return py::object();
    } catch (py::error_already_set &e) {
        vp::catch_exception(e);  // inputs that cannot be read now fail in the step itself
        return py::object();
    }
    py::object digest = VP_IMPORT("hashlib", "sha256")(py::bytes(rendering));
    return digest.attr("hexdigest")();
}

}  // namespace vorl::steps
