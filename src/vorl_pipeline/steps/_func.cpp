// Step factories: one call builds one step, naming it when no name is given and handing every
// argument to the step class by keyword.
#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/steps/step_support.hpp"

#include <string>

namespace {
namespace py = pybind11;
using vp::Args;
using vp::Coro;

constexpr const char *kModule = "vorl_pipeline.steps._func";

const py::object &component_class() { return VP_IMPORT("vorl_core", "Component"); }

py::object generate_name(py::handle prefix) {
    py::object alphabet = VP_IMPORT("string", "ascii_lowercase") + VP_IMPORT("string", "digits");
    py::object suffix = py::str("").attr("join")(VP_IMPORT("random", "choices")(alphabet, py::arg("k") = 6));
    return py::str(prefix) + py::str("__") + suffix;
}

// The `__name__` of `value`, or null when it has none (any other failure of the lookup propagates).
py::object name_attribute(py::handle value) {
    PyObject *name = nullptr;
    if (PyObject_GetOptionalAttr(value.ptr(), VP_STR("__name__").ptr(), &name) < 0) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(name);
}

// The condition's `__name__`, or "condition" when it has none.
py::object condition_name(py::handle condition) {
    py::object name = name_attribute(condition);
    return name ? name : py::str("condition");
}

// A function's `__name__`, or `fallback` when it has none or is a lambda.
py::object function_name_or(py::handle function, const char *fallback) {
    py::object name = name_attribute(function);
    if (!name || name.equal(py::str("<lambda>"))) {
        return py::str(fallback);
    }
    return name;
}

// The keyword arguments of a factory call for its step class, `name` settled.
py::dict with_name(const Args &a, py::object name) {
    py::dict keywords;
    keywords["name"] = std::move(name);
    keywords.attr("update")(a.keywords({"name"}));
    return keywords;
}

// The given name, or one generated from `prefix` when it is None.
py::object settled_name(const Args &a, py::handle prefix) {
    const py::object &name = a["name"];
    return name.is_none() ? generate_name(prefix) : name;
}

// ---------------------------------------------------------------- condition adapters

// The wrapped condition's result for `state`, awaited when the condition is async or returns an awaitable.
Coro evaluate(py::object condition, py::object state) {
    py::object running = VP_IMPORT("vorl_pipeline.utils.async_utils", "execute_callable")(condition, state);
    co_return co_await running;
}

// The lower-cased text form: booleans and their texts in any letter case read "true" or "false".
py::object route_text(py::handle result) {
    return py::str(result).attr("lower")();
}

py::object string_condition(py::object condition) {
    return vp::make_async_function("string_condition", "if_else.<locals>.string_condition", kModule, "state",
                                   vp::Captures{std::move(condition)},
                                   [](py::object condition, py::object state) -> Coro {
                                       Coro evaluating = evaluate(std::move(condition), std::move(state));
                                       py::object result = co_await std::move(evaluating);
                                       co_return route_text(result);
                                   });
}

py::object bool_condition(py::object condition) {
    return vp::make_async_function("bool_condition", "guard.<locals>.bool_condition", kModule, "state",
                                   vp::Captures{std::move(condition)},
                                   [](py::object condition, py::object state) -> Coro {
                                       // The guard step judges the result, texts "true"/"false" included.
                                       Coro evaluating = evaluate(std::move(condition), std::move(state));
                                       co_return co_await std::move(evaluating);
                                   });
}

py::object string_key_condition(py::object key) {
    return vp::make_function("string_key_condition", "toggle.<locals>.string_key_condition", kModule, "state",
                             vp::Captures{std::move(key)}, [](py::handle key, py::object state) {
                                 return py::bool_(vp::truthy(state.attr("get")(key)));
                             });
}

// Route texts of component conditions, read like those of callables: one lower-cased text per result.
py::object lower_case_aggregator() {
    return VP_CACHED(vp::make_function("lower_case_routes", "if_else.<locals>.lower_case_routes", kModule, "results",
                                       [](py::handle results) {
                                           py::list texts;
                                           for (py::handle result : results) {
                                               texts.append(route_text(result));
                                           }
                                           return py::str(";").attr("join")(texts);
                                       }));
}

// ---------------------------------------------------------------- state-operator operations

// Both operations hand on the very objects they read: outputs fed from one input share it.
py::object remap_inputs(py::object mapping) {
    return vp::make_function("remap_inputs", "bundle.<locals>.remap_inputs", kModule, "inputs",
                             vp::Captures{std::move(mapping)}, [](py::handle mapping, py::handle inputs) {
                                 py::dict gathered;
                                 for (auto [field, source] : py::reinterpret_borrow<py::dict>(mapping)) {
                                     gathered[field] = py::object(inputs[source]);
                                 }
                                 return gathered;
                             });
}

py::object copy_operation(py::object input_state, py::object output_state, py::object input_keys) {
    return vp::make_function(
        "copy_operation", "copy.<locals>.copy_operation", kModule, "inputs",
        vp::Captures{std::move(input_state), std::move(output_state), std::move(input_keys)},
        [](py::handle input_state, py::handle output_state, py::handle input_keys, py::handle inputs) -> py::object {
            const bool many_inputs = PyList_Check(input_state.ptr());
            if (many_inputs) {
                py::list values;
                for (py::handle key : input_keys) {
                    values.append(py::object(inputs[key]));
                }
                return values;
            }
            py::object value = inputs[py::reinterpret_borrow<py::list>(input_keys)[0]];
            if (!PyList_Check(output_state.ptr())) {
                return value;
            }
            py::list repeated;
            for (size_t i = 0, n = py::len(output_state); i < n; ++i) {
                repeated.append(value);
            }
            return repeated;
        });
}

py::list as_key_list(py::handle value) {
    if (PyList_Check(value.ptr())) {
        return py::reinterpret_borrow<py::list>(value);
    }
    py::list keys;
    keys.append(value);
    return keys;
}

// ---------------------------------------------------------------- the factories

// The step class `name` of the step module `module`.
py::object step_class(const char *module, const char *name) {
    return vp::Module::import((std::string("vorl_pipeline.steps.") + module).c_str()).attr(name);
}

py::object identity_reducer() {
    return VP_CACHED(vp::make_function("<lambda>", "<lambda>", kModule, "results",
                                       [](py::object results) { return results; }));
}

py::object optional(py::object annotation) { return annotation | py::none(); }

}  // namespace

VP_MODULE("vorl_pipeline.steps._func", false) {
    module.doc() = "Factories that build one step per call.";
    vp::Module::import("random");
    vp::Module::import("string");

    py::object component = step_class("component_step", "ComponentStep");
    py::object log = step_class("log_step", "LogStep");
    py::object no_op = step_class("no_op_step", "NoOpStep");
    py::object terminator = step_class("terminator_step", "TerminatorStep");
    py::object subgraph = step_class("subgraph_step", "SubgraphStep");
    py::object state_operator = step_class("state_operator_step", "StateOperatorStep");
    py::object interrupt = step_class("interrupt_step", "InterruptStep");
    py::object goto_step = step_class("goto_step", "GoToStep");
    py::object try_catch = step_class("try_catch_step", "TryCatchStep");
    py::object while_do = step_class("while_do_step", "WhileDoStep");
    py::object parallel = step_class("parallel_step", "ParallelStep");
    py::object map_reduce = step_class("map_reduce_step", "MapReduceStep");
    py::object conditional = step_class("conditional_step", "ConditionalStep");
    py::object guard_step = step_class("guard_step", "GuardStep");

    py::object str_type = py::type::of(py::str());
    // Annotations written as in the factories' documentation, evaluated over the names they use.
    const py::object &base_step = VP_IMPORT("vorl_pipeline.steps.pipeline_step", "BasePipelineStep");
    // One step or a sequence of steps: a list of a step subclass is a sequence of steps, not a list of them.
    py::object steps = vp::TypeNames{{"BasePipelineStep", base_step}}("BasePipelineStep | Sequence[BasePipelineStep]");
    // One step or a list of steps of one class each: `list[MyStep]` is taken, a tuple is not.
    module.attr("_Steps") = VP_IMPORT("typing", "TypeVar")("_Steps", py::arg("bound") = base_step);
    module.attr("_OtherSteps") = VP_IMPORT("typing", "TypeVar")("_OtherSteps", py::arg("bound") = base_step);
    vp::TypeNames type_of{
        {"Component", VP_IMPORT("vorl_core", "Component")},
        {"Val", VP_IMPORT("vorl_pipeline.types", "Val")},
        {"BasePipelineStep", base_step},
        {"PipelineSteps", steps},
        {"_Steps", module.attr("_Steps")},
        {"_OtherSteps", module.attr("_OtherSteps")},
        {"LoopConditionType", VP_IMPORT("vorl_pipeline.steps.while_do_step", "LoopConditionType")}};
    const char *steps_type = "BasePipelineStep | list[_Steps]";
    const char *other_steps_type = "BasePipelineStep | list[_OtherSteps]";
    // The settings every factory shares, annotated where it has them.
    auto signature = [&](const char *text) { return vorl::steps::step_signature(text, optional(str_type)); };

    vp::def(module, "_generate_name", vp::Signature("prefix").annotate("prefix", str_type).returns(str_type),
            [](py::handle prefix) { return generate_name(prefix); },
            {.doc = "The prefix, two underscores and six random lowercase letters or digits."});

    // Leaf factories.
    vp::def(module, "step",
            signature("component, output_state=None, input_map=None, retry_config=None, error_handler=None, "
                      "name=None, cache=None")
                .annotate("component", VP_IMPORT("vorl_core", "Component"))
                .annotate("output_state", type_of("str | list[str] | None"))
                .returns(component),
            vp::Captures{component},
            [](py::handle cls, Args &a) {
                const py::object &name = a["name"];
                return cls(**with_name(a, name.is_none() ? generate_name(a["component"].attr("__class__").attr(
                                                               "__name__"))
                                                         : name));
            },
            {.doc = "A step that runs a component; named after the component's class when unnamed."});
    vp::def(module, "log",
            signature("message, is_template=True, emit_kwargs=None, retry_config=None, name=None, cache=None")
                .annotate("message", str_type)
                .annotate("is_template", type_of("bool"))
                .annotate("emit_kwargs", type_of("dict[str, Any] | None"))
                .returns(log),
            vp::Captures{log},
            [](py::handle cls, Args &a) { return cls(**with_name(a, settled_name(a, VP_STR("Log")))); },
            {.doc = "A step that formats and emits a message."});
    vp::def(module, "interrupt",
            signature("message='Pipeline interrupted.', resume_value_map=None, name=None")
                .annotate("message", type_of("str | dict[str, Any]"))
                .annotate("resume_value_map", type_of("str | list[str] | None"))
                .returns(interrupt),
            vp::Captures{interrupt},
            [](py::handle cls, Args &a) { return cls(**with_name(a, settled_name(a, VP_STR("Interrupt")))); },
            {.doc = "A step that halts the run with a message and maps the resume value into the state."});
    vp::def(module, "pause", signature("name=None").returns(step_class("pause_step", "PauseStep")),
            [](Args &a) {
                py::object cls = step_class("pause_step", "PauseStep");
                return cls(py::arg("name") = settled_name(a, VP_STR("Pause")));
            },
            {.doc = "A marker step whose name serves as an interrupt point."});
    vp::def(module, "terminate",
            signature("name=None, retry_config=None, error_handler=None, cache=None").returns(terminator),
            vp::Captures{terminator},
            [](py::handle cls, Args &a) { return cls(**with_name(a, settled_name(a, VP_STR("Terminator")))); },
            {.doc = "A step that ends its path of the pipeline."});
    vp::def(module, "no_op", signature("name=None").returns(no_op), vp::Captures{no_op},
            [](py::handle cls, py::handle name) {
                return cls(name.is_none() ? generate_name(VP_STR("NoOp")) : py::reinterpret_borrow<py::object>(name));
            },
            {.doc = "A step that does nothing."});
    vp::def(module, "goto",
            signature("name, target, input_map=None, output_state=None, allow_end=True, retry_config=None, "
                      "error_handler=None, cache=None")
                .annotate("name", str_type)  // required: never generated
                .annotate("target", type_of("Val | str | Callable"))
                .annotate("output_state", type_of("str | None"))
                .annotate("allow_end", type_of("bool"))
                .returns(goto_step),
            vp::Captures{goto_step}, [](py::handle cls, Args &a) { return cls(**a.keywords()); },
            {.doc = "A step that jumps to another step."});
    vp::def(module, "subgraph",
            signature("subgraph, output_state_map=None, input_map=None, retry_config=None, error_handler=None, "
                      "cache=None, name=None")
                .annotate("subgraph", vp::forward_ref("Pipeline", "vorl_pipeline.pipeline.pipeline"))
                .annotate("output_state_map", type_of("dict[str, str] | None"))
                .returns(subgraph),
            vp::Captures{subgraph},
            [](py::handle cls, Args &a) { return cls(**with_name(a, settled_name(a, VP_STR("Subgraph")))); },
            {.doc = "A step that runs another pipeline as one step."});

    // Control-flow factories.
    vp::def(module, "try_catch",
            signature("body, fallback=None, catch=..., caught_exception_state=None, retry_config=None, "
                      "error_handler=None, cache=None, name=None")
                .def("catch", py::make_tuple(py::handle(PyExc_Exception)))
                .annotate("body", type_of(steps_type))
                .annotate("fallback", type_of("BasePipelineStep | list[_OtherSteps] | None"))
                .annotate("catch", type_of("tuple[type[BaseException], ...]"))
                .annotate("caught_exception_state", type_of("str | None"))
                .returns(try_catch),
            vp::Captures{try_catch},
            [](py::handle cls, Args &a) { return cls(**with_name(a, settled_name(a, VP_STR("TryCatch")))); },
            {.doc = "A step that runs a body and, when it fails with a caught error, a fallback."});
    vp::def(module, "while_do",
            signature("body, condition, input_map=None, output_state=None, retry_config=None, error_handler=None, "
                      "cache=None, name=None")
                .annotate("body", type_of(steps_type))
                .annotate("condition", type_of("LoopConditionType"))
                .annotate("output_state", type_of("str | None"))
                .returns(while_do),
            vp::Captures{while_do}, [](py::handle cls, Args &a) {
                const py::object &name = a["name"];
                py::object settled =
                    name.is_none() ? generate_name(py::str("WhileDo_") + condition_name(a["condition"])) : name;
                return cls(**with_name(a, settled));
            },
            {.doc = "A do-while loop: the body runs, then again while the condition holds."});
    vp::def(module, "parallel",
            signature("branches, input_states=None, squash=True, input_map=None, error_handler=None, cache=None, "
                      "retry_config=None, name=None, copy_keys=None, max_concurrency=None")
                .annotate("branches", type_of("Sequence[PipelineSteps] | Mapping[str, PipelineSteps]"))
                .annotate("input_states", type_of("list[str] | None"))
                .annotate("squash", type_of("bool"))
                .annotate("copy_keys", type_of("Iterable[str] | None"))
                .annotate("max_concurrency", type_of("int | None"))
                .returns(parallel),
            vp::Captures{parallel}, [](py::handle cls, Args &a) {
                const py::object &name = a["name"];
                py::object settled = vp::truthy(name) ? name : generate_name(VP_STR("Parallel"));
                return cls(**with_name(a, settled));
            },
            {.doc = "A step that runs branches side by side."});
    vp::def(module, "map_reduce",
            signature("output_state, map_func, reduce_func=..., input_map=None, retry_config=None, "
                      "error_handler=None, cache=None, name=None, max_concurrency=None")
                .def("reduce_func", identity_reducer())
                .annotate("output_state", str_type)
                .annotate("map_func", type_of("Component | Callable[[dict[str, Any]], Any]"))
                .annotate("reduce_func", type_of("Callable[[list[Any]], Any]"))
                .annotate("max_concurrency", type_of("int | None"))
                .returns(map_reduce),
            vp::Captures{map_reduce}, [](py::handle cls, Args &a) {
                const py::object &name = a["name"];
                py::object settled = name;
                if (name.is_none()) {
                    py::object function = name_attribute(a["map_func"]);
                    bool named = function && !function.equal(py::str("<lambda>"));
                    settled = generate_name(named ? py::object(py::str("MapReduce_") + function)
                                                  : py::object(py::str("MapReduce")));
                }
                return cls(**with_name(a, settled));
            },
            {.doc = "A step that maps a function over fanned-out inputs and reduces the ordered results."});

    // Condition factories.
    vp::def(module, "if_else",
            signature("condition, if_branch, else_branch, output_state=None, input_map=None, retry_config=None, "
                      "error_handler=None, cache=None, name=None")
                .annotate("if_branch", type_of(steps_type))
                .annotate("else_branch", type_of(other_steps_type))
                .returns(conditional),
            vp::Captures{conditional}, [](py::handle cls, Args &a) {
                py::object condition = a["condition"];
                vorl::steps::check_condition(condition);  // refused before a name is made of it
                const py::object &name = a["name"];
                py::object settled =
                    name.is_none() ? generate_name(py::str("IfElse_") + condition_name(condition)) : name;
                py::dict branches;
                branches["true"] = a["if_branch"];
                branches["false"] = a["else_branch"];
                branches[VP_IMPORT("vorl_pipeline.steps.conditional_step", "DEFAULT_BRANCH")] = a["else_branch"];
                py::dict keywords = a.keywords({"condition", "if_branch", "else_branch", "name"});
                keywords["name"] = settled;
                keywords["branches"] = branches;
                if (vp::isinstance(condition, component_class())) {
                    keywords["condition"] = condition;
                    keywords["condition_aggregator"] = lower_case_aggregator();
                } else {
                    keywords["condition"] = string_condition(condition);
                }
                return cls(**keywords);
            },
            {.doc = "A step that runs one of two branches by a true-or-false condition."});
    vp::def(module, "switch",
            signature("condition, branches, output_state=None, default=None, input_map=None, retry_config=None, "
                      "error_handler=None, cache=None, name=None")
                .annotate("branches", type_of("Mapping[str, PipelineSteps]"))
                .annotate("default", type_of("BasePipelineStep | list[_Steps] | None"))
                .returns(conditional),
            vp::Captures{conditional}, [](py::handle cls, Args &a) {
                const py::object &name = a["name"];
                py::object settled =
                    name.is_none() ? generate_name(py::str("Switch_") + condition_name(a["condition"])) : name;
                if (!vp::isinstance(a["branches"], VP_IMPORT("collections.abc", "Mapping"))) {
                    vorl::arguments::refuse(vorl::errors::type_error(), "branches",
                                            "a dict of branches by route key", a["branches"]);
                }
                // The step gets its own table: the caller's dictionary is left as it was.
                py::dict branches = VP_IMPORT("builtins", "dict")(a["branches"]);
                if (!a["default"].is_none()) {
                    branches[VP_IMPORT("vorl_pipeline.steps.conditional_step", "DEFAULT_BRANCH")] = a["default"];
                }
                py::dict keywords = a.keywords({"branches", "default", "name"});
                keywords["name"] = settled;
                keywords["branches"] = branches;
                return cls(**keywords);
            },
            {.doc = "A step that runs the branch whose key the condition gives, or the default branch."});
    vp::def(module, "guard",
            signature("condition, success_branch, failure_branch=None, output_state=None, input_map=None, "
                      "retry_config=None, error_handler=None, cache=None, name=None")
                .annotate("success_branch", type_of(steps_type))
                .annotate("failure_branch", type_of("BasePipelineStep | list[_OtherSteps] | None"))
                .returns(guard_step),
            vp::Captures{guard_step}, [](py::handle cls, Args &a) {
                py::object condition = a["condition"];
                vorl::steps::check_condition(condition);  // refused before a name is made of it
                const py::object &name = a["name"];
                py::object settled =
                    name.is_none() ? generate_name(py::str("Guard_") + condition_name(condition)) : name;
                py::dict keywords = with_name(a, settled);
                if (!vp::isinstance(condition, component_class())) {
                    keywords["condition"] = bool_condition(condition);
                }
                return cls(**keywords);
            },
            {.doc = "A step that runs the success branch, or the failure branch and then stops the pipeline."});
    py::object if_else = module.attr("if_else");
    vp::def(module, "toggle",
            signature("condition, if_branch, output_state=None, input_map=None, retry_config=None, "
                      "error_handler=None, cache=None, name=None")
                .annotate("if_branch", type_of(steps_type))
                .returns(conditional),
            vp::Captures{if_else, no_op},
            [](py::handle if_else, py::handle no_op, Args &a) {
                py::object condition = a["condition"];
                if (PyUnicode_Check(condition.ptr())) {
                    condition = string_key_condition(condition);
                }
                const py::object &name = a["name"];
                if (!name.is_none()) {
                    vorl::arguments::check_name("name", name);  // the else branch is named after it
                }
                py::object settled = name.is_none() ? generate_name(VP_STR("Toggle")) : name;
                py::dict keywords = a.keywords({"condition", "name"});
                keywords["condition"] = condition;
                keywords["name"] = settled;
                keywords["else_branch"] = no_op(py::str("NoOp_") + py::str(settled));
                return if_else(**keywords);
            },
            {.doc = "A step that runs its branch when the condition holds, and nothing otherwise."});

    // State-operator factories.
    vp::def(module, "transform",
            signature("operation, input_states=None, *, output_state, input_map=None, retry_config=None, "
                      "error_handler=None, cache=None, name=None")
                .returns(state_operator),
            vp::Captures{state_operator},
            [](py::handle cls, Args &a) {
                const py::object &name = a["name"];
                py::object settled = name.is_none() ? generate_name(function_name_or(a["operation"], "Transform")) : name;
                return cls(**with_name(a, settled));
            },
            {.doc = "A step that runs an operation on state values and writes its result."});
    vp::def(module, "bundle",
            signature("input_states, output_state, retry_config=None, error_handler=None, cache=None, name=None")
                .returns(state_operator),
            vp::Captures{state_operator},
            [](py::handle cls, Args &a) {
                py::handle input_states = a["input_states"];
                py::dict mapping;
                if (PyDict_Check(input_states.ptr())) {
                    for (auto [field, source] : py::reinterpret_borrow<py::dict>(input_states)) {
                        vorl::arguments::check_string_item("input_states fields and keys", field);
                        vorl::arguments::check_string_item("input_states fields and keys", source);
                        mapping[field] = source;
                    }
                } else if (PyList_Check(input_states.ptr()) || PyTuple_Check(input_states.ptr()) ||
                           PyUnicode_Check(input_states.ptr())) {
                    mapping = vorl::steps::identity_input_map(input_states);
                } else {
                    vorl::arguments::refuse(vorl::errors::type_error(), "input_states",
                                            "a list of state keys or a dict of fields to state keys", input_states);
                }
                py::list sources;
                for (auto [field, source] : mapping) {
                    if (!sources.contains(source)) {
                        sources.append(source);
                    }
                }
                py::dict keywords = with_name(a, settled_name(a, VP_STR("Bundle")));
                keywords["input_states"] = sources;
                keywords["operation"] = remap_inputs(mapping);
                return cls(**keywords);
            },
            {.doc = "A step that gathers state values into one dictionary, optionally under new field names."});
    vp::def(module, "copy", signature("input_state, output_state, retry_config=None, error_handler=None, name=None, cache=None")
                .returns(state_operator),
            vp::Captures{state_operator},
            [](py::handle cls, Args &a) {
                py::object input_state = a["input_state"];
                py::object output_state = a["output_state"];
                py::list input_keys = as_key_list(input_state);
                py::list output_keys = as_key_list(output_state);
                if (PyList_Check(input_state.ptr()) && PyList_Check(output_state.ptr()) &&
                    py::len(input_keys) != py::len(output_keys)) {
                    vp::raise(vorl::errors::value_error(), "Input and output lists must have the same length. Pass input "
                                                      "and output lists of equal length and retry.");
                }
                py::dict keywords = with_name(a, settled_name(a, VP_STR("Copy")));
                keywords.attr("pop")("input_state");
                keywords["input_states"] = input_keys;
                keywords["output_state"] = output_keys;
                keywords["operation"] = copy_operation(input_state, output_state, input_keys);
                return cls(**keywords);
            },
            {.doc = "A step that copies state values to other keys."});

    vp::set_all(module, {"bundle", "copy", "goto", "guard", "if_else", "interrupt", "log", "map_reduce", "no_op",
                         "parallel", "pause", "step", "subgraph", "switch", "terminate", "toggle", "transform",
                         "try_catch", "while_do"});
}
