// WhileDoStep: a do-while loop in the pipeline's graph: an entry node, the body's nodes, and a
// condition node that jumps back to the entry while the condition holds.
#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/steps/child_steps.hpp"
#include "vorl_pipeline/steps/step_support.hpp"
#include "vorl_pipeline/utils/async_utils.hpp"
#include "vorl_pipeline/utils/mermaid.hpp"

#include <string>

namespace {
namespace py = pybind11;
using vp::Args;
using vp::Coro;

constexpr const char *kModule = "vorl_pipeline.steps.while_do_step";
constexpr const char *kTrue = "true";
constexpr const char *kFalse = "false";
constexpr const char *kConditionSuffix = "__loop_condition";
constexpr const char *kExitSuffix = "__loop_exit";

// The function of the entry node (and of an exit node into a join): takes the state, changes nothing.
py::handle pass_through;
py::handle while_do_class;  // WhileDoStep itself, kept for the life of the process

const py::object &base_step() { return VP_IMPORT("vorl_pipeline.steps.pipeline_step", "BasePipelineStep"); }
const py::object &composite_step() { return VP_IMPORT("vorl_pipeline.steps.composite_step", "BaseCompositeStep"); }
const py::object &inputs_mixin() { return VP_IMPORT("vorl_pipeline.utils.has_inputs_mixin", "HasInputsMixin"); }
const py::object &component_type() { return VP_IMPORT("vorl_core", "Component"); }
const py::object &command_type() { return VP_IMPORT("langgraph.types", "Command"); }
using vorl::errors::type_error;
const py::object &create_edge() { return VP_IMPORT("vorl_pipeline.utils.graph", "create_edge"); }

py::str suffixed(py::handle name, const char *suffix) { return py::str(std::string(py::str(name)) + suffix); }

py::handle emitter_key() { return VP_STR("event_emitter"); }

// ---------------------------------------------------------------- definition

[[noreturn]] void refuse_body() {
    vp::raise(type_error(),
              "WhileDoStep body must contain only pipeline step instances. Pass only pipeline steps and retry.");
}

py::object initialize_body(py::handle body) {
    py::list steps;
    if (PyList_Check(body.ptr())) {
        steps = py::reinterpret_borrow<py::list>(body);
    } else if (vp::isinstance(body, base_step())) {
        steps.append(body);
    } else {
        refuse_body();
    }
    if (steps.empty()) {
        vp::raise(type_error(), "WhileDoStep body cannot be empty. Pass at least one pipeline step and retry.");
    }
    for (py::handle step : steps) {
        if (!vp::isinstance(step, base_step())) {
            refuse_body();
        }
    }
    return steps;
}

py::object validate_condition(const py::object &condition) {
    if (!vp::isinstance(condition, component_type()) && !PyCallable_Check(condition.ptr())) {
        vp::raise(type_error(),
                  "WhileDoStep condition must be a Component or Callable. Pass a Component or a callable and retry.");
    }
    return condition;
}

void init(Args &a) {
    py::handle self = a["self"];
    composite_step().attr("__init__")(self, py::arg("name") = a["name"], py::arg("retry_config") = a["retry_config"],
                                      py::arg("error_handler") = a["error_handler"], py::arg("cache") = a["cache"]);
    inputs_mixin().attr("__init__")(self, py::arg("input_map") = a["input_map"]);
    self.attr(VP_STR("body")) = self.attr(VP_STR("_initialize_body"))(a["body"]);
    self.attr(VP_STR("condition")) = self.attr(VP_STR("_validate_condition"))(a["condition"]);
    self.attr(VP_STR("output_state")) = a["output_state"];
}

// The loop's own key and every key its body may write; None when a body step does not declare them.
py::object output_state_keys(py::handle self) {
    py::set keys = vorl::steps::own_output_state_keys(self);
    return vorl::steps::with_child_output_keys(keys, self.attr(VP_STR("body")));
}

py::object base_diagram(py::handle self) {
    namespace mermaid = vorl::mermaid;
    const std::string name = py::str(self.attr(VP_STR("name")));
    return py::str(std::string(py::str(VP_IMPORT("vorl_pipeline.utils.mermaid", "MERMAID_HEADER"))) + "\n" +
                   mermaid::subgraph_line(self.ptr(), name, name) + "\n    " + mermaid::node(name) + "\n    " +
                   mermaid::node(name + kConditionSuffix) + " -- true --> " + mermaid::node(name) + "\nend");
}

// ---------------------------------------------------------------- wiring

void add_entry_node(py::handle self, py::handle graph, py::handle previous_endpoints) {
    py::object name = self.attr(VP_STR("name"));
    graph.attr(VP_STR("add_node"))(name, pass_through);
    create_edge()(graph, previous_endpoints, name);
}

// The nodes the run leaves the loop for: what the condition node's edges lead to. It routes itself, so
// they stand among its destinations, after the loop's entry, rather than as plain edges.
py::object loop_exits(py::handle graph, py::handle condition_name) {
    py::tuple destinations(graph.attr(VP_STR("nodes"))[condition_name].attr(VP_STR("ends")));
    return destinations[py::slice(1, static_cast<py::ssize_t>(destinations.size()), 1)];
}

// The condition node: the step's node function. A jump back to the entry goes as the step returns it;
// any other result (the loop is over, or the error handler recovered) jumps out of the loop.
Coro run_condition_node(py::object graph, py::object condition_name, py::object self, py::object state,
                        py::object runtime, py::object config) {
    py::object running = vp::call_method(self, VP_STR("_execute_step"), state, runtime, config);
    py::object result = co_await running;
    if (vp::isinstance(result, command_type())) {
        co_return result;
    }
    co_return command_type()(py::arg("goto") = loop_exits(graph, condition_name), py::arg("update") = result);
}

// The body's nodes chained behind the entry (excluded steps left out, nodes already in the graph
// reused) and the condition node behind them, whose only destination so far is the entry.
py::object add_children(py::handle self, py::handle graph, py::handle previous_endpoints, py::handle retry_policy) {
    py::object current = py::reinterpret_borrow<py::object>(previous_endpoints);
    py::object nodes = graph.attr(VP_STR("nodes"));
    for (py::handle step : self.attr(VP_STR("body"))) {
        if (vp::truthy(step.attr(VP_STR("is_excluded")))) {
            continue;
        }
        py::object step_name = step.attr(VP_STR("name"));
        if (vorl::steps::contains(nodes, step_name)) {
            create_edge()(graph, current, step_name);
            py::list reused;
            reused.append(step_name);
            current = reused;
        } else {
            current = step.attr(VP_STR("add_to_graph"))(graph, current, retry_policy);
        }
    }
    py::object name = self.attr(VP_STR("name"));
    py::str condition_name = suffixed(name, kConditionSuffix);
    py::object policy = vp::truthy(retry_policy) ? py::reinterpret_borrow<py::object>(retry_policy)
                                                 : self.attr(VP_STR("retry_policy"));
    py::object node = vp::make_async_function(
        "_execute_step", "WhileDoStep._execute_step", kModule, "self, state, runtime, config=None",
        vp::Captures{py::reinterpret_borrow<py::object>(graph), condition_name}, run_condition_node);
    graph.attr(VP_STR("add_node"))(condition_name, VP_IMPORT("types", "MethodType")(node, self),
                                   py::arg("retry_policy") = policy, py::arg("destinations") = py::make_tuple(name));
    create_edge()(graph, current, condition_name);
    py::list endpoints;
    endpoints.append(condition_name);
    return endpoints;
}

// An edge out of the condition node becomes one of its jumps out of the loop. Into a join of several
// sources, where the node must stand among the sources, it leaves from an exit node the node jumps to.
// Gives the node the edge leaves from, or None when the condition node takes it as a jump.
py::object edge_from(py::handle self, py::handle graph, py::handle node, py::handle target, py::handle joined) {
    const bool into_join = vp::truthy(joined);
    py::object name = self.attr(VP_STR("name"));
    if (!suffixed(name, kConditionSuffix).equal(node)) {
        return py::reinterpret_borrow<py::object>(node);
    }
    py::object spec = graph.attr(VP_STR("nodes"))[node];
    py::object destination = py::reinterpret_borrow<py::object>(target);
    if (into_join) {
        destination = suffixed(name, kExitSuffix);
        if (!vorl::steps::contains(graph.attr(VP_STR("nodes")), destination)) {
            graph.attr(VP_STR("add_node"))(destination, pass_through);
        }
    }
    py::tuple destinations(spec.attr(VP_STR("ends")));
    const int known = PySequence_Contains(destinations.ptr(), destination.ptr());
    if (known < 0) {
        throw py::error_already_set();
    }
    if (!known) {
        spec.attr(VP_STR("ends")) = destinations + py::make_tuple(destination);
    }
    return into_join ? destination : py::object(py::none());
}

// Where the run leaves the loop from its condition node when a result that is no jump stands for the
// node's; None for any other node.
py::object recovery_exit(py::handle self, py::handle graph, py::handle node) {
    if (!suffixed(self.attr(VP_STR("name")), kConditionSuffix).equal(node)) {
        return py::none();
    }
    return loop_exits(graph, node);
}

// ---------------------------------------------------------------- condition evaluation

py::object event_emitter_of(py::handle runtime) {
    if (runtime.is_none() || !vp::truthy(runtime)) {
        return py::none();
    }
    py::object context = py::getattr(runtime, VP_STR("context"), py::none());
    if (!PyDict_Check(context.ptr())) {
        return py::none();
    }
    return context.attr("get")(emitter_key());
}

// (truthy, "true" or "false") of a condition's result: a bool, or the text true or false in any case.
py::tuple normalize(py::handle result, const char *lead) {
    const std::string ending = ". Make the condition return one of these values and retry.";
    if (PyUnicode_Check(result.ptr())) {
        py::str lowered = result.attr("lower")();
        if (PyUnicode_CompareWithASCIIString(lowered.ptr(), kTrue) == 0) {
            return py::make_tuple(py::bool_(true), lowered);
        }
        if (PyUnicode_CompareWithASCIIString(lowered.ptr(), kFalse) == 0) {
            return py::make_tuple(py::bool_(false), lowered);
        }
        vp::raise(vorl::errors::value_error(),
                  std::string(lead) + " 'true' or 'false', got " + std::string(py::repr(result)) + ending);
    }
    if (PyBool_Check(result.ptr())) {
        const bool value = result.ptr() == Py_True;
        return py::make_tuple(py::bool_(value), py::str(value ? kTrue : kFalse));
    }
    vp::raise(vorl::errors::value_error(),
              std::string(lead) + " bool or 'true'/'false' string" + ending);
}

void drop_emitter(py::dict &inputs) {
    if (PyDict_PopString(inputs.ptr(), "event_emitter", nullptr) < 0) {
        throw py::error_already_set();
    }
}

// A new dictionary of the entries of `first`, then of `second`.
py::dict merged(py::handle first, py::handle second) {
    py::dict out;
    for (py::handle part : {first, second}) {
        if (PyDict_Update(out.ptr(), part.ptr()) < 0) {
            throw py::error_already_set();
        }
    }
    return out;
}

// The running call of a Component condition, with its inputs mapped from the state and context.
py::object start_component(py::handle self, py::handle condition, py::handle state_dict, py::handle context_dict,
                           py::handle event_emitter) {
    py::dict inputs = vp::truthy(self.attr(VP_STR("input_map")))
                          ? py::dict(self.attr(VP_STR("_prepare_inputs_from_dicts"))(state_dict, context_dict,
                                                                                     py::arg("safe") = false))
                          : merged(state_dict, context_dict);
    drop_emitter(inputs);
    inputs[emitter_key()] = event_emitter;
    return condition.attr(VP_STR("run"))(**inputs);
}

// The inputs of a callable condition: the whole state and context, mapped inputs over them.
py::dict callable_inputs(py::handle self, py::handle state_dict, py::handle context_dict, py::handle event_emitter) {
    py::dict inputs = merged(state_dict, context_dict);
    if (vp::truthy(self.attr(VP_STR("input_map")))) {
        inputs.attr("update")(
            self.attr(VP_STR("_prepare_inputs_from_dicts"))(state_dict, context_dict, py::arg("safe") = false));
    }
    drop_emitter(inputs);
    if (vp::truthy(event_emitter)) {
        inputs[emitter_key()] = event_emitter;
    }
    return inputs;
}

Coro evaluate_component(py::object self, py::object condition, py::object state_dict, py::object context_dict,
                        py::object event_emitter, py::object runtime) {
    py::object running = start_component(self, condition, state_dict, context_dict, event_emitter);
    py::object result = co_await running;
    co_return normalize(result, "Component condition must return");
}

// A coroutine function's call is awaited on the loop; any other callable runs in a worker thread.
Coro evaluate_callable(py::object self, py::object condition, py::object state_dict, py::object context_dict,
                       py::object event_emitter, py::object runtime) {
    bool in_worker = false;
    vp::Local result = vorl::async_utils::start_callable(
        condition, callable_inputs(self, state_dict, context_dict, event_emitter), in_worker);
    result = co_await result;
    if (in_worker && vorl::async_utils::is_awaitable(result)) {
        result = co_await result;
    }
    co_return normalize(result, "Callable condition must return");
}

// The evaluation members a subclass or an instance may replace; run here while none is replaced.
vp::OwnMembers &evaluation_members() {
    static vp::OwnMembers members{VP_STR("_get_event_emitter"), VP_STR("_evaluate_component"),
                                  VP_STR("_evaluate_callable")};
    return members;
}

// The condition node's work: evaluate once; jump back to the entry while the condition holds.
Coro execute(py::object self, py::object state, py::object runtime, py::object config) {
    const bool own_evaluation = evaluation_members().inherited(self, while_do_class);
    vp::Local state_dict = vorl::steps::state_view(state);
    vp::Local emitter = own_evaluation ? event_emitter_of(runtime) : self.attr(VP_STR("_get_event_emitter"))(runtime);
    vp::Local context_dict = vorl::steps::context_view(runtime);
    vp::Local condition = VP_FIELD(self, "condition");
    const bool component = vp::isinstance(condition, component_type());
    vp::Local outcome;
    if (own_evaluation) {
        Coro evaluating = (component ? evaluate_component : evaluate_callable)(self, condition, state_dict,
                                                                               context_dict, emitter, runtime);
        outcome = co_await std::move(evaluating);
    } else {
        py::object evaluating = self.attr(component ? VP_STR("_evaluate_component") : VP_STR("_evaluate_callable"))(
            condition, state_dict, context_dict, emitter, runtime);
        outcome = co_await evaluating;
    }
    py::tuple evaluated(outcome);
    py::object update = py::none();
    py::object key = VP_FIELD(self, "output_state");
    if (vp::truthy(key)) {
        py::dict payload;
        payload[key] = evaluated[1];
        update = payload;
    }
    if (vp::truthy(evaluated[0])) {
        co_return command_type()(py::arg("goto") = VP_FIELD(self, "name"), py::arg("update") = update);
    }
    co_return update;
}

Coro execute_direct(py::object self, py::object state, py::object runtime, py::object config) {
    vp::raise(vorl::errors::not_implemented_error(),
              "WhileDoStep cannot be executed directly; it requires graph routing. Run it as part of a pipeline.");
    co_return py::none();
}

}  // namespace

VP_MODULE("vorl_pipeline.steps.while_do_step", false) {
    module.doc() = "The do-while loop step.";
    vp::Module typing = vp::Module::import("typing");
    py::object any = typing.attr("Any");
    py::object str_type = VP_IMPORT("builtins", "str");
    py::object loop_callable = typing.attr("Callable")[py::make_tuple(
        py::make_tuple(VP_IMPORT("builtins", "dict")[py::make_tuple(str_type, any)]),
        vp::type_union({VP_IMPORT("builtins", "bool"), str_type}))];
    module.attr("LoopCallableType") = loop_callable;
    module.attr("LoopConditionType") = vp::type_union({component_type(), loop_callable});
    module.attr("_TRUE") = py::str(kTrue);
    module.attr("_FALSE") = py::str(kFalse);

    if (!pass_through) {
        pass_through = vorl::steps::make_pass_through(kModule);
    }

    vp::ClassBuilder step(module, "WhileDoStep", py::make_tuple(composite_step(), inputs_mixin()));
    step.doc("Runs its body at least once, then again while its condition (a Component or a callable of the "
             "state and context) holds; `output_state` receives \"true\" or \"false\" after each pass.")
        .annotate("body", vp::TypeNames{{"BasePipelineStep", base_step()}}("list[BasePipelineStep]"))
        .annotate("condition", module.attr("LoopConditionType"))
        .annotate("output_state", "str | None")
        .def("__init__",
             "self, name, body, condition, input_map=None, output_state=None, retry_config=None, error_handler=None, "
             "cache=None",
             init)
        .def_property("output_state_keys", output_state_keys)
        .def_staticmethod("_initialize_body", "body", initialize_body)
        .def_staticmethod("_validate_condition", "condition", validate_condition)
        .def("_get_child_steps", "self", [](py::handle self) { return self.attr(VP_STR("body")); })
        .def("apply_exclusions", "self, exclusions",
             [](py::handle self, py::handle exclusions) {
                 vorl::steps::apply_exclusions_with_children(self, exclusions, self.attr(VP_STR("body")));
             })
        .def("_add_entry_node_to_graph", "self, graph, previous_endpoints, retry_policy=None",
             [](py::handle self, py::handle graph, py::handle previous_endpoints, py::handle) {
                 add_entry_node(self, graph, previous_endpoints);
             })
        .def("_add_children_to_graph", "self, graph, previous_endpoints, retry_policy", add_children)
        .def("_edge_from", "self, graph, node, target, joined", edge_from,
             {.doc = "The node an edge from the graph's node `node` to `target` leaves from; None when the "
                     "loop's condition node takes it as a jump out of the loop."})
        .def("_recovery_exit", "self, graph, node", recovery_exit,
             {.doc = "The nodes the run leaves the loop for from its condition node, else None."})
        .def_async("execute", "self, state, runtime, config=None", execute,
                   {.doc = "Evaluates the condition once: a Command back to the loop's entry while it holds, "
                           "else the update of the output key."})
        .def("_get_event_emitter", "self, runtime",
             [](py::handle, py::handle runtime) { return event_emitter_of(runtime); })
        .def_async("_evaluate_component", "self, condition, state_dict, context_dict, event_emitter, runtime",
                   evaluate_component)
        .def_async("_evaluate_callable", "self, condition, state_dict, context_dict, event_emitter, runtime",
                   evaluate_callable)
        .def_async("execute_direct", "self, state, runtime, config=None", execute_direct)
        .def("_get_base_diagram", "self", base_diagram);
    while_do_class = step.build().release();
}
