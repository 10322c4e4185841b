// State-operator factories: steps that run an operation on state values, gather them or copy them.
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/steps/_func.parts.hpp"
#include "vorl_pipeline/steps/step_support.hpp"

namespace vorl::steps::factories {
namespace {
using vp::Args;

// Both operations hand on the very objects they read: outputs fed from one input share it.
py::object remap_inputs(py::object mapping) {
    // The mapping is captured once and read at each call. With {"q": "question"} and inputs
    // {"question": "hi"} the result is {"q": "hi"}.
    return vp::make_function("remap_inputs", "bundle.<locals>.remap_inputs", kModule, "inputs",
                             vp::Captures{std::move(mapping)}, [](py::handle mapping, py::handle inputs) {
                                 // A new dict is built on each call, so neither the captured
                                 // mapping nor the inputs are changed.
                                 py::dict gathered;
                                 for (auto [field, source] : py::reinterpret_borrow<py::dict>(mapping)) {
                                     // Several fields may name one source. The lookup has no
                                     // default, so with plain dict inputs a source that is absent
                                     // raises KeyError instead of leaving the field out.
                                     gathered[field] = py::object(inputs[source]);
                                 }
                                 return gathered;
                             });
}

// The shape of the result follows the arguments as the caller gave them. Where "a" holds 1 and "b"
// holds 2, copying "a" to "x" gives 1, "a" to ["x", "y"] gives [1, 1], and ["a", "b"] to ["x",
// "y"] gives [1, 2].
py::object copy_operation(py::object input_state, py::object output_state, py::object input_keys) {
    return vp::make_function(
        "copy_operation", "copy.<locals>.copy_operation", kModule, "inputs",
        vp::Captures{std::move(input_state), std::move(output_state), std::move(input_keys)},
        [](py::handle input_state, py::handle output_state, py::handle input_keys, py::handle inputs) -> py::object {
            // The test reads input_state and not input_keys, because input_keys is a list even for
            // a single string. A one-item list such as ["a"] therefore gives a one-item list, not
            // the bare value.
            const bool many_inputs = PyList_Check(input_state.ptr());
            if (many_inputs) {
                py::list values;
                // Values are gathered in the order of the input keys, so the first value belongs
                // to the first output key, and so on.
                for (py::handle key : input_keys) {
                    values.append(py::object(inputs[key]));
                }
                return values;
            }
            // A single input key was wrapped by as_key_list, so index 0 exists and is the only
            // entry.
            py::object value = inputs[py::reinterpret_borrow<py::list>(input_keys)[0]];
            // This again looks at what the caller passed: a bare string as output asks for the
            // value itself, not for a list around it.
            if (!PyList_Check(output_state.ptr())) {
                return value;
            }
            py::list repeated;
            // One entry per output key, each a reference to the same object. Changing a mutable
            // value through one output key in place would show under the others.
            for (size_t i = 0, n = py::len(output_state); i < n; ++i) {
                repeated.append(value);
            }
            return repeated;
        });
}

// Lets the copy factory treat one key and several alike. The string "a" becomes ["a"], and a list
// comes back as it is.
py::list as_key_list(py::handle value) {
    if (PyList_Check(value.ptr())) {
        // This is the caller's own list and not a copy, so code that uses the result must not
        // modify it.
        return py::reinterpret_borrow<py::list>(value);
    }
    py::list keys;
    keys.append(value);
    return keys;
}

}  // namespace

// The three factories share one scheme: the step class is captured and arrives as `cls` ahead of
// the call's arguments, the arguments are turned into keywords, and the class is called with them.
// Bundle and copy supply their own operation, while transform passes on the one it is given.
void add_state_operator_factories(vp::Module module, const Declarations &declarations,
                                  const py::object &state_operator) {
    const vp::TypeNames &type_of = declarations.type_of;
    vp::def(module, "transform",
            declarations
                .signature("operation, input_states=None, *, output_state, input_map=None, retry_config=None, "
                           "error_handler=None, cache=None, name=None",
                           state_operator)
                .annotate("operation", type_of("Callable[[dict[str, Any]], Any]"))
                .annotate("output_state", type_of("OutputKeys"))
                .returns(state_operator),
            vp::Captures{state_operator},
            [](py::handle cls, Args &a) {
                const py::object &name = a["name"];
                // Only None leads to a generated name, based on the operation's function name with
                // "Transform" as the fallback. Any other value, an empty string included, is
                // passed on as given.
                py::object settled =
                    name.is_none() ? generate_name(function_name_or(a["operation"], "Transform")) : name;
                return cls(**with_name(a, settled));
            },
            {.doc = "A step that runs an operation on state values and writes its result."});
    // The new step reads each distinct state key once, and its operation then spreads the values
    // over the fields. The two parts must come from the same mapping, or the operation would look
    // up a key that the step does not read.
    vp::def(module, "bundle",
            declarations
                .signature("input_states, output_state, retry_config=None, error_handler=None, cache=None, name=None",
                           state_operator)
                .annotate("input_states", type_of("InputKeys | dict[str, str]"))  // fields by state key
                .annotate("output_state", type_of("OutputKeys"))
                .returns(state_operator),
            vp::Captures{state_operator},
            [](py::handle cls, Args &a) {
                py::handle input_states = a["input_states"];
                // This dict is filled from the caller's argument and is what the operation
                // captures, so a dict that the caller changes later does not alter the step.
                py::dict mapping;
                if (PyDict_Check(input_states.ptr())) {
                    for (auto [field, source] : py::reinterpret_borrow<py::dict>(input_states)) {
                        // Both sides of each entry are checked while the step is being made, so a
                        // wrong type shows up here and not in the middle of a run.
                        vorl::arguments::check_string_item("input_states fields and keys", field);
                        vorl::arguments::check_string_item("input_states fields and keys", source);
                        mapping[field] = source;
                    }
                } else if (PyList_Check(input_states.ptr()) || PyTuple_Check(input_states.ptr()) ||
                           PyUnicode_Check(input_states.ptr())) {
                    // Plain keys carry no field names of their own, so each key serves as both
                    // field and source.
                    mapping = vorl::steps::identity_input_map(input_states);
                } else {
                    vorl::arguments::refuse(vorl::errors::type_error(), "input_states",
                                            "a list of state keys or a dict of fields to state keys", input_states);
                }
                // Sources are kept once each, in order of first use. {"a": "x", "b": "x", "c":
                // "y"} gives ["x", "y"], while the mapping still fills all three fields.
                py::list sources;
                for (auto [field, source] : mapping) {
                    if (!sources.contains(source)) {
                        sources.append(source);
                    }
                }
                py::dict keywords = with_name(a, settled_name(a, VP_STR("Bundle")));
                // This replaces the caller's input_states, which may be a dict of fields, with the
                // plain list of keys to read.
                keywords["input_states"] = sources;
                keywords["operation"] = remap_inputs(mapping);
                return cls(**keywords);
            },
            {.doc = "A step that gathers state values into one dictionary, optionally under new field names."});
    vp::def(module, "copy",
            declarations
                .signature("input_state, output_state, retry_config=None, error_handler=None, name=None, cache=None",
                           state_operator)
                .annotate("input_state", type_of("str | list[str]"))
                .annotate("output_state", type_of("str | list[str]"))
                .returns(state_operator),
            vp::Captures{state_operator},
            [](py::handle cls, Args &a) {
                // The arguments are kept in their original form beside the key lists, because
                // copy_operation needs to know whether each was a list.
                py::object input_state = a["input_state"];
                py::object output_state = a["output_state"];
                py::list input_keys = as_key_list(input_state);
                py::list output_keys = as_key_list(output_state);
                // Lengths matter only when both sides are lists, since only then are keys paired
                // by position. "a" to ["x", "y"] passes and repeats the value, while ["a", "b"] to
                // ["x"] is refused.
                if (PyList_Check(input_state.ptr()) && PyList_Check(output_state.ptr()) &&
                    py::len(input_keys) != py::len(output_keys)) {
                    vp::raise(vorl::errors::value_error(),
                              "Input and output lists must have the same length. Pass input "
                              "and output lists of equal length and retry.");
                }
                py::dict keywords = with_name(a, settled_name(a, VP_STR("Copy")));
                // The factory's parameter is the singular input_state, but the class is given
                // input_states. The old keyword has to go, or it would reach the class as an extra
                // argument.
                keywords.attr("pop")("input_state");
                keywords["input_states"] = input_keys;
                keywords["output_state"] = output_keys;
                // The original arguments go in together with the key list: the first two decide
                // the shape of the result, the list says what to look up.
                keywords["operation"] = copy_operation(input_state, output_state, input_keys);
                return cls(**keywords);
            },
            {.doc = "A step that copies state values to other keys."});
}

}  // namespace vorl::steps::factories
