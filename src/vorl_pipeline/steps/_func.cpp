// Step factories: one call builds one step, naming it when no name is given and handing every
// argument to the step class by keyword. This file holds the naming and the leaf factories; the parts
// (_func.<concern>.cpp) add the control-flow, the condition and the state-operator factories.
#include "vorl_pipeline/steps/_func.parts.hpp"
#include "vorl_pipeline/steps/step_support.hpp"
#include "vorl_pipeline/steps/step_types.hpp"

#include <string>

namespace vorl::steps::factories {
namespace {
using vp::Args;

// The step class `name` of the step module `module`.
py::object step_class(const char *module, const char *name) {
    // A failed import or a missing class raises a Python error; since the module body calls this,
    // such a failure stops the import of the whole module.
    return vp::Module::import((std::string("vorl_pipeline.steps.") + module).c_str()).attr(name);
}

// Uses Python's | operator, so the annotation has to be a type or another object that supports it;
// a plain text would raise a TypeError.
py::object optional(py::object annotation) { return annotation | py::none(); }

}  // namespace

// Parses the text first and then lays the constructor's annotations over the result. Factories
// chain annotate() and def() onto what is returned, so their own settings come last.
vp::Signature Declarations::signature(const char *text, py::handle cls) const {
    vp::Signature result = vorl::steps::step_signature(text, optional(str_type));
    // Read straight from __init__.__signature__, not worked out by inspect.signature, so a step
    // class whose __init__ lacks that attribute raises here, while the module is being imported.
    py::object constructor = cls.attr("__init__").attr("__signature__").attr("parameters");
    py::handle empty = VP_IMPORT("inspect", "Parameter").attr("empty");
    for (const vp::Param &param : result.params) {
        // The name keeps what step_signature gave it. Parameters the constructor doesn't take,
        // such as those a factory turns into something else, are left for the factory to annotate.
        if (param.name == "name" || !constructor.contains(param.name_object)) {
            continue;
        }
        py::object annotation = constructor[param.name_object].attr("annotation");
        // Parameter.empty marks a missing annotation. It is compared by identity, and copying it
        // would make the marker itself look like a type.
        if (!annotation.is(empty)) {
            result.annotate(param.name.c_str(), annotation);
        }
    }
    return result;
}

py::object name_attribute(py::handle value) {
    PyObject *name = nullptr;
    // The call returns a negative number on an error, and 0 with a null name and no exception set
    // when the attribute is missing. Callers must therefore test the result for null before using
    // it.
    if (PyObject_GetOptionalAttr(value.ptr(), VP_STR("__name__").ptr(), &name) < 0) {
        throw py::error_already_set();
    }
    // Takes over the new reference without adding one; a null pointer simply becomes a null
    // object.
    return py::reinterpret_steal<py::object>(name);
}

const py::object &component_class() { return VP_IMPORT("vorl_core", "Component"); }

// Six picks from 36 characters allow 36^6, about 2.18 billion, suffixes, as in Log__x7k2p9.
// Nothing checks that a name is unused, and the picks come from Python's shared random generator,
// so seeding it with the same value makes the names repeat.
py::object generate_name(py::handle prefix) {
    py::object alphabet = VP_IMPORT("string", "ascii_lowercase") + VP_IMPORT("string", "digits");
    py::object suffix = py::str("").attr("join")(VP_IMPORT("random", "choices")(alphabet, py::arg("k") = 6));
    return py::str(prefix) + py::str("__") + suffix;
}

py::object condition_name(py::handle condition) {
    py::object name = name_attribute(condition);
    // A lambda keeps its name here, giving IfElse_<lambda>__a1b2c3, whereas function_name_or swaps
    // it for the fallback.
    return name ? name : py::str("condition");
}

py::object function_name_or(py::handle function, const char *fallback) {
    py::object name = name_attribute(function);
    // The null test has to come first, since a missing name can't be compared.
    if (!name || name.equal(py::str("<lambda>"))) {
        return py::str(fallback);
    }
    return name;
}

py::dict with_name(const Args &a, py::object name) {
    py::dict keywords;
    keywords["name"] = std::move(name);
    // The caller's own name is left out of the update; otherwise a None from the call would
    // overwrite the settled name.
    keywords.attr("update")(a.keywords({"name"}));
    return keywords;
}

py::object settled_name(const Args &a, py::handle prefix) {
    const py::object &name = a["name"];
    // Only None asks for a generated name. Any other value, even an empty text, is passed on for
    // the step class to judge.
    return name.is_none() ? generate_name(prefix) : name;
}

}  // namespace vorl::steps::factories

VP_MODULE("vorl_pipeline.steps._func", false) {
    using namespace vorl::steps::factories;
    module.doc() = "Factories that build one step per call.";
    // Both modules are loaded together with this one, ahead of the first generated name.
    vp::Module::import("random");
    vp::Module::import("string");

    // Each class is looked up once and captured by its factory, so replacing the attribute in a
    // step module later has no effect on these factories. pause is the exception.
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
    vorl::steps::bind_step_list_types(module);
    // The struct stores bare pointers to the two texts, which is fine for literals but not for
    // temporary strings. if_else uses the first for its if branch and the second for its else
    // branch.
    const Declarations declarations{str_type, vorl::steps::step_types(), "BasePipelineStep | list[_Steps]",
                                    "BasePipelineStep | list[_OtherSteps]"};

    vp::def(module, "_generate_name", vp::Signature("prefix").annotate("prefix", str_type).returns(str_type),
            [](py::handle prefix) { return generate_name(prefix); },
            {.doc = "The prefix, two underscores and six random lowercase letters or digits."});

    // Leaf factories.
    vp::def(module, "step",
            declarations
                .signature("component, output_state=None, input_map=None, retry_config=None, error_handler=None, "
                           "name=None, cache=None",
                           component)
                .returns(component),
            vp::Captures{component},
            [](py::handle cls, Args &a) {
                const py::object &name = a["name"];
                // The prefix is the component's class name, so a component of class Summarizer
                // gives a name such as Summarizer__a1b2c3. settled_name isn't used because its
                // prefix would be read even when a name is given.
                return cls(**with_name(
                    a, name.is_none() ? generate_name(a["component"].attr("__class__").attr("__name__")) : name));
            },
            {.doc = "A step that runs a component; named after the component's class when unnamed."});
    vp::def(module, "log",
            declarations
                .signature("message, is_template=True, emit_kwargs=None, retry_config=None, name=None, cache=None",
                           log)
                .returns(log),
            vp::Captures{log},
            [](py::handle cls, Args &a) { return cls(**with_name(a, settled_name(a, VP_STR("Log")))); },
            {.doc = "A step that formats and emits a message."});
    vp::def(module, "interrupt",
            declarations.signature("message='Pipeline interrupted.', resume_value_map=None, name=None", interrupt)
                .returns(interrupt),
            vp::Captures{interrupt},
            [](py::handle cls, Args &a) { return cls(**with_name(a, settled_name(a, VP_STR("Interrupt")))); },
            {.doc = "A step that halts the run with a message and maps the resume value into the state."});
    // This lookup serves the signature alone; the factory does not capture it.
    py::object pause = step_class("pause_step", "PauseStep");
    vp::def(module, "pause", declarations.signature("name=None", pause).returns(pause),
            [](Args &a) {
                // Looked up on each call, so a PauseStep replaced in its module after import is
                // picked up.
                py::object cls = step_class("pause_step", "PauseStep");
                return cls(py::arg("name") = settled_name(a, VP_STR("Pause")));
            },
            {.doc = "A marker step whose name serves as an interrupt point."});
    vp::def(module, "terminate",
            declarations.signature("name=None, retry_config=None, error_handler=None, cache=None", terminator)
                .returns(terminator),
            vp::Captures{terminator},
            [](py::handle cls, Args &a) { return cls(**with_name(a, settled_name(a, VP_STR("Terminator")))); },
            {.doc = "A step that ends its path of the pipeline."});
    vp::def(module, "no_op", declarations.signature("name=None", no_op).returns(no_op), vp::Captures{no_op},
            [](py::handle cls, py::handle name) {
                // The name goes in by position, not by keyword as elsewhere. The given name is
                // only a borrowed handle, so a reference is added to make both sides of the choice
                // an owned object.
                return cls(name.is_none() ? generate_name(VP_STR("NoOp")) : py::reinterpret_borrow<py::object>(name));
            },
            {.doc = "A step that does nothing."});
    // The name and all other arguments go through as given, with no with_name step. Annotating the
    // name as plain str comes after signature() and so takes None out of its type.
    vp::def(module, "goto",
            declarations
                .signature("name, target, input_map=None, output_state=None, allow_end=True, retry_config=None, "
                           "error_handler=None, cache=None",
                           goto_step)
                .annotate("name", str_type)  // required: never generated
                .returns(goto_step),
            vp::Captures{goto_step}, [](py::handle cls, Args &a) { return cls(**a.keywords()); },
            {.doc = "A step that jumps to another step."});
    vp::def(module, "subgraph",
            declarations
                .signature("subgraph, output_state_map=None, input_map=None, retry_config=None, error_handler=None, "
                           "cache=None, name=None",
                           subgraph)
                .returns(subgraph),
            vp::Captures{subgraph},
            [](py::handle cls, Args &a) { return cls(**with_name(a, settled_name(a, VP_STR("Subgraph")))); },
            {.doc = "A step that runs another pipeline as one step."});

    // The parts receive the declarations by reference to a local of this module body, so they may
    // use them while defining factories but must not keep the reference for later calls.
    add_control_flow_factories(module, declarations, try_catch, while_do, parallel, map_reduce);
    add_condition_factories(module, declarations, conditional, guard_step, no_op);
    add_state_operator_factories(module, declarations, state_operator);

    // Each name listed has to exist in the module by now or later, or a star import fails with an
    // AttributeError; a new factory must be added here to be exported that way. _generate_name is
    // left out and stays reachable only by its full name.
    vp::set_all(module,
                {"bundle", "copy", "goto", "guard", "if_else", "interrupt", "log", "map_reduce", "no_op", "parallel",
                 "pause", "step", "subgraph", "switch", "terminate", "toggle", "transform", "try_catch", "while_do"});
}
