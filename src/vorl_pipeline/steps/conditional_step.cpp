// ConditionalStep: picks one of several named branches from the route its conditions give.
#include "native/bridge.hpp"
#include "vorl_pipeline/steps/step_failure.hpp"
#include "vorl_pipeline/steps/step_support.hpp"
#include "vorl_pipeline/utils/step_execution.hpp"

#include <optional>
#include <string>

namespace {
namespace py = pybind11;
using vp::Args;
using vp::Coro;
using vorl::steps::contains;

constexpr const char *kModule = "vorl_pipeline.steps.conditional_step";
constexpr const char *kDefaultBranch = "__default__";

py::handle conditional_class;  // set once the class is built

py::handle default_branch() { return VP_STR(kDefaultBranch); }
py::handle emitter_key() { return VP_STR("event_emitter"); }
const py::object &step_class() { return VP_IMPORT("vorl_pipeline.steps.pipeline_step", "BasePipelineStep"); }
const py::object &terminator_class() { return VP_IMPORT("vorl_pipeline.steps.terminator_step", "TerminatorStep"); }
const py::object &component_class() { return VP_IMPORT("vorl_core", "Component"); }
const py::object &inputs_mixin() { return VP_IMPORT("vorl_pipeline.utils.has_inputs_mixin", "HasInputsMixin"); }
const py::object &create_edge() { return VP_IMPORT("vorl_pipeline.utils.graph", "create_edge"); }
const py::object &is_step_list() { return VP_IMPORT("vorl_pipeline.utils.step_execution", "is_step_list"); }

bool is_step(py::handle obj) { return py::isinstance(obj, step_class()); }
bool is_terminator(py::handle obj) { return py::isinstance(obj, terminator_class()); }
bool is_conditional(py::handle obj) { return py::isinstance(obj, conditional_class); }
bool is_component(py::handle obj) { return py::isinstance(obj, component_class()); }
bool is_excluded_step(py::handle obj) { return is_step(obj) && vp::truthy(obj.attr(VP_STR("is_excluded"))); }

std::string text(py::handle value) { return vp::safe_str(value); }
std::string quoted(py::handle value) { return "'" + text(value) + "'"; }

void warn(py::handle self, const std::string &message) {
    // Native frames are not Python frames: level 1 is already the caller of the step's method.
    self.attr(VP_STR("_logger")).attr("warning")(message, py::arg("stacklevel") = 1);
}

[[noreturn]] void value_error(const std::string &message) {
    vp::raise(VP_IMPORT("vorl_pipeline.exceptions", "PipelineValueError"), message);
}

// A new dict with the entries of `mapping` in order (an empty one for None).
py::dict copy_of(py::handle mapping) {
    return mapping.is_none() ? py::dict() : py::dict(VP_IMPORT("builtins", "dict")(mapping));
}

// A new list of the items of `items`.
py::list copy_list(py::handle items) {
    PyObject *copy = PySequence_List(items.ptr());
    if (!copy) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::list>(copy);
}

py::list list_of(std::initializer_list<py::handle> items) {
    py::list out;
    for (py::handle item : items) {
        out.append(item);
    }
    return out;
}

// ---------------------------------------------------------------- construction

py::object initialize_condition(py::handle condition) {
    if (condition.is_none()) {
        return py::none();
    }
    py::list conditions = PyList_Check(condition.ptr()) ? py::reinterpret_borrow<py::list>(condition)
                                                        : list_of({condition});
    for (py::handle item : conditions) {
        vorl::steps::check_condition(item);
    }
    return conditions;
}

void init(Args &a) {
    py::object self = a["self"];
    VP_IMPORT("vorl_pipeline.steps.branching_step", "BranchingStep")
        .attr("__init__")(self, py::arg("name") = a["name"], py::arg("retry_config") = a["retry_config"],
                          py::arg("error_handler") = a["error_handler"], py::arg("cache") = a["cache"]);
    inputs_mixin().attr("__init__")(self, py::arg("input_map") = a["input_map"]);
    if (!py::isinstance(a["branches"], VP_IMPORT("collections.abc", "Mapping"))) {
        vp::raise(VP_IMPORT("vorl_pipeline.exceptions", "PipelineTypeError"),
                  "branches must be a dict from route key to a step or a list of steps. Pass such a dict and retry.");
    }
    // One copy serves as the branches in effect and as the original that exclusions start from.
    py::dict branches = copy_of(a["branches"]);
    self.attr(VP_STR("branches")) = branches;
    self.attr(VP_STR("condition")) = self.attr(VP_STR("_initialize_condition"))(a["condition"]);
    self.attr(VP_STR("output_state")) = a["output_state"];
    self.attr(VP_STR("condition_aggregator")) = a["condition_aggregator"];
    self.attr(VP_STR("_original_branches")) = branches;
    self.attr(VP_STR("evaluate_concurrently")) = a["evaluate_concurrently"];
    if (!contains(branches, default_branch())) {
        warn(self, std::string("No default branch (") + kDefaultBranch + ") defined in ConditionalStep '" +
                       text(a["name"]) + "'. This may lead to runtime errors if conditions return unexpected values.");
    }
}

py::object join_results(py::handle results) {
    py::list texts;
    for (py::handle result : results) {
        texts.append(py::str(result));
    }
    return py::str(";").attr("join")(texts);
}

// ---------------------------------------------------------------- condition inputs

py::object unwrap(py::handle self, py::handle spec) { return self.attr(VP_STR("_unwrap_input_spec"))(spec); }
bool is_val(py::handle value) { return py::isinstance(value, VP_IMPORT("vorl_pipeline.types", "Val")); }

py::object literal_input_overrides(py::handle self) {
    py::dict overrides;
    for (auto [argument, spec] : py::dict(self.attr(VP_STR("input_map")))) {
        py::object unwrapped = unwrap(self, spec);
        if (is_val(unwrapped)) {
            overrides[argument] = unwrapped.attr(VP_STR("value"));
        }
    }
    return overrides;
}

bool has_mapped_specs(py::handle self) {
    for (auto [argument, spec] : py::dict(self.attr(VP_STR("input_map")))) {
        if (PyUnicode_Check(unwrap(self, spec).ptr())) {
            return true;
        }
    }
    return false;
}

py::tuple needs_condition_inputs(py::handle self, py::handle mapped_specs) {
    py::object conditions = self.attr(VP_STR("condition"));
    if (conditions.is_none()) {
        bool mapped = vp::truthy(mapped_specs);
        return py::make_tuple(py::bool_(mapped), py::bool_(!mapped));
    }
    bool has_map = vp::truthy(self.attr(VP_STR("input_map")));
    bool mapped = false;
    bool merged = false;
    for (py::handle condition : conditions) {
        if (is_component(condition)) {
            (has_map ? mapped : merged) = true;
        } else if (PyCallable_Check(condition.ptr())) {
            merged = true;
        }
    }
    return py::make_tuple(py::bool_(mapped), py::bool_(merged));
}

// A literal argument, then the runtime context, then the state; a present key counts even when None.
py::object event_emitter(py::handle state, py::handle literal_overrides, py::handle merged_data, py::handle context) {
    if (!merged_data.is_none()) {
        return merged_data.attr("get")(emitter_key());
    }
    for (py::handle source : {literal_overrides, context}) {
        if (contains(source, emitter_key())) {
            return source[emitter_key()];
        }
    }
    if (state.is_none() || !vp::truthy(state)) {
        return py::none();
    }
    return state.attr("get")(emitter_key());
}

py::object prepare_input_data_from_dicts(py::handle self, py::handle state_dict, py::handle context_dict) {
    py::object overrides = self.attr(VP_STR("_get_literal_input_overrides"))();
    py::object mapped_specs = self.attr(VP_STR("condition")).is_none() ? self.attr(VP_STR("_has_mapped_specs"))()
                                                                        : py::object(py::bool_(false));
    py::tuple needs = self.attr(VP_STR("_needs_condition_inputs"))(mapped_specs);
    py::object mapped = py::none();
    py::object merged = py::none();
    if (vp::truthy(needs[0])) {
        py::dict resolved = inputs_mixin().attr("_prepare_inputs_from_dicts")(self, state_dict, context_dict);
        if (contains(resolved, emitter_key())) {
            PyDict_DelItem(resolved.ptr(), emitter_key().ptr());
        }
        mapped = resolved;
    }
    if (vp::truthy(needs[1])) {
        py::dict combined = vp::truthy(state_dict) ? copy_of(state_dict) : py::dict();
        combined.attr("update")(context_dict);
        combined.attr("update")(overrides);
        merged = combined;
    }
    py::object emitter = self.attr(VP_STR("_get_event_emitter"))(state_dict, overrides, merged, context_dict);
    return VP_IMPORT(kModule, "ConditionInputs")(merged, mapped, emitter, py::bool_(vp::truthy(mapped_specs)));
}

// ---------------------------------------------------------------- evaluation and route selection

Coro select_path(py::object self, py::object state, py::object runtime) {
    py::object state_dict = vorl::steps::state_view(state);
    py::object context_dict = vorl::steps::context_view(runtime);
    self.attr(VP_STR("_validate_mapped_inputs_from_dicts"))(state_dict, context_dict);
    py::object inputs = self.attr(VP_STR("_prepare_input_data_from_dicts"))(state_dict, context_dict, runtime);
    py::object evaluating = self.attr(VP_STR("_evaluate_conditions"))(inputs);
    py::object results = co_await evaluating;
    py::object route = self.attr(VP_STR("condition_aggregator"))(results);
    co_return self.attr(VP_STR("_validate_and_return_route"))(route);
}

Coro evaluate_conditions(py::object self, py::object inputs) {
    if (self.attr(VP_STR("condition")).is_none()) {
        co_return self.attr(VP_STR("_evaluate_no_condition"))(inputs);
    }
    py::object evaluating = self.attr(VP_STR("_evaluate_condition_list"))(inputs);
    co_return co_await evaluating;
}

py::object evaluate_no_condition(py::handle inputs) {
    py::object chosen = vp::truthy(inputs.attr(VP_STR("has_mapped_specs"))) ? inputs.attr(VP_STR("mapped"))
                                                                            : inputs.attr(VP_STR("merged"));
    if (chosen.is_none() || !vp::truthy(chosen)) {
        return py::list();
    }
    return py::list(chosen.attr("values")());
}

// The inputs one callable sees when conditions run concurrently: its own shallow copy of `merged`.
py::object own_inputs(py::handle condition, py::handle inputs) {
    if (is_component(condition) || !PyCallable_Check(condition.ptr())) {
        return py::reinterpret_borrow<py::object>(inputs);
    }
    return VP_IMPORT("dataclasses", "replace")(inputs, py::arg("merged") = copy_of(inputs.attr(VP_STR("merged"))));
}

Coro evaluate_condition_list(py::object self, py::object inputs) {
    py::list conditions = copy_list(self.attr(VP_STR("condition")));
    py::object execute_condition = self.attr(VP_STR("_execute_condition"));
    if (vp::truthy(self.attr(VP_STR("evaluate_concurrently")))) {
        py::list pending;
        try {
            for (py::handle condition : conditions) {
                pending.append(execute_condition(condition, own_inputs(condition, inputs)));
            }
        } catch (py::error_already_set &) {
            for (py::handle evaluation : pending) {
                if (py::hasattr(evaluation, "close")) {
                    evaluation.attr("close")();
                }
            }
            throw;
        }
        py::object gathering = VP_IMPORT("vorl_core", "parallel_gather")(*py::tuple(pending));
        py::object results = co_await gathering;
        co_return py::list(results);
    }
    py::list results;
    for (py::handle condition : conditions) {
        py::object evaluating = execute_condition(condition, inputs);
        py::object result = co_await evaluating;
        results.append(result);
    }
    co_return results;
}

Coro execute_condition(py::object self, py::object condition, py::object inputs) {
    if (is_component(condition)) {
        py::dict payload;
        if (vp::truthy(self.attr(VP_STR("input_map")))) {
            payload = copy_of(inputs.attr(VP_STR("mapped")));
        } else {
            payload = copy_of(inputs.attr(VP_STR("merged")));
            if (contains(payload, emitter_key())) {
                PyDict_DelItem(payload.ptr(), emitter_key().ptr());
            }
        }
        payload[emitter_key()] = inputs.attr(VP_STR("event_emitter"));
        py::object running = condition.attr(VP_STR("run"))(**payload);
        co_return co_await running;
    }
    if (PyCallable_Check(condition.ptr())) {
        py::object merged = inputs.attr(VP_STR("merged"));
        if (merged.is_none()) {
            merged = py::dict();
        }
        py::object running = VP_IMPORT("vorl_pipeline.utils.async_utils", "execute_callable")(condition, merged);
        co_return co_await running;
    }
    vp::raise(VP_IMPORT("vorl_pipeline.exceptions", "PipelineTypeError"),
              "Invalid condition type: " + text(py::type::handle_of(condition)) +
                  ". Expected Component or Callable. Pass a Component or a callable and retry.");
    co_return py::none();
}

py::object validate_and_return_route(py::handle self, py::handle route) {
    if (contains(self.attr(VP_STR("branches")), route)) {
        return py::reinterpret_borrow<py::object>(route);
    }
    warn(self, "Condition aggregator returned logical route " + quoted(route) + " which is not a valid branch key in "
               "step " + quoted(self.attr(VP_STR("name"))) + ". Returning " + quoted(default_branch()) + ".");
    return py::reinterpret_borrow<py::object>(default_branch());
}

// ---------------------------------------------------------------- execution

// select_path under the step's condition-evaluation span; an evaluation failure gives the default
// route, while cancellations and the graph's interrupts leave the step.
Coro evaluate_route(py::object self, py::object state, py::object runtime) {
    py::object name = self.attr(VP_STR("name"));
    py::str span_name("pipeline.step." + text(name) + ".condition_evaluation");
    py::object scope =
        VP_IMPORT("vorl_pipeline.observability.tracing", "get_tracer")().attr("start_as_current_span")(span_name);
    py::object scope_type = py::reinterpret_borrow<py::object>(py::type::handle_of(scope));
    py::object span = scope_type.attr("__enter__")(scope);
    py::object route;
    std::optional<py::error_already_set> failure;
    try {
        py::object selecting = self.attr(VP_STR("select_path"))(state, runtime);
        route = co_await selecting;
        py::list keys;
        for (py::handle key : self.attr(VP_STR("branches"))) {
            keys.append(py::str(key));
        }
        span.attr("set_attribute")("vorl.condition.branches", py::str(",").attr("join")(keys));
        py::dict attributes;
        attributes["result"] = py::str(route);
        span.attr("add_event")(VP_IMPORT("vorl_pipeline.observability.tracing", "SpanEvents").attr("CONDITION_EVALUATED"),
                               py::arg("attributes") = attributes);
        span.attr("set_status")(
            VP_IMPORT("opentelemetry.trace", "Status")(VP_IMPORT("opentelemetry.trace", "StatusCode").attr("OK")));
    } catch (py::error_already_set &e) {
        failure = e;
    }
    py::object exit = scope_type.attr("__exit__");
    if (failure) {
        py::object error = failure->value();
        if (vorl::steps::is_cancellation(error)) {
            exit(scope, py::type::handle_of(error), error, error.attr("__traceback__"));
            throw *failure;
        }
        if (vp::is_control_flow(error)) {
            exit(scope, py::none(), py::none(), py::none());
            throw *failure;
        }
        warn(self, "Error during condition evaluation for step " + quoted(name) + ": " + text(error) + ". Returning " +
                       quoted(default_branch()) + " as logical route.");
        VP_IMPORT("vorl_pipeline.observability.tracing", "set_span_error")(
            span, error, VP_IMPORT("vorl_pipeline.observability.tracing", "ErrorCategory").attr("GENERIC"));
        route = py::reinterpret_borrow<py::object>(default_branch());
    }
    exit(scope, py::none(), py::none(), py::none());
    co_return route;
}

struct Choice {
    py::object branch;  // null: no branch under the route nor under the default key
    py::object effective_route;
};

Choice choose_branch(py::handle self, py::handle route) {
    py::object branches = self.attr(VP_STR("branches"));
    py::object branch = branches.attr("get")(route);
    if (!branch.is_none()) {
        return {branch, py::reinterpret_borrow<py::object>(route)};
    }
    if (contains(branches, default_branch())) {
        py::object fallback = branches[default_branch()];
        if (!fallback.is_none()) {
            return {fallback, py::reinterpret_borrow<py::object>(default_branch())};
        }
    }
    py::list valid;
    for (py::handle key : branches) {
        valid.append(py::str(key));
    }
    value_error("Route " + quoted(route) + " of step " + quoted(self.attr(VP_STR("name"))) +
                " has no branch and the step has no default branch. Valid routes: " + vorl::steps::quoted_list(valid) +
                ". Add a branch for this route or a " + quoted(default_branch()) + " branch and retry.");
}

Coro execute(py::object self, py::object state, py::object runtime, py::object config) {
    py::object state_dict = vorl::steps::state_view(state);
    Coro evaluation = evaluate_route(self, state_dict, runtime);
    py::object route = co_await std::move(evaluation);
    Choice choice = choose_branch(self, route);
    py::object target = vp::truthy(choice.branch) ? self.attr(VP_STR("_get_branch_entry_point"))(choice.branch)
                                                  : py::object(py::none());
    if (target.is_none()) {
        warn(self, "No valid branch entry point found for logical route " + quoted(choice.effective_route) +
                       " in step " + quoted(self.attr(VP_STR("name"))) + ". Routing to END.");
        target = VP_IMPORT("langgraph.graph", "END");
    }
    py::object output_state = self.attr(VP_STR("output_state"));
    py::object update = py::none();
    if (vp::truthy(output_state)) {
        py::dict written;
        written[output_state] = choice.effective_route;
        update = written;
    }
    co_return VP_IMPORT("langgraph.types", "Command")(py::arg("update") = update, py::arg("goto") = target);
}

// The branch's steps that take part in a run: excluded steps left out, any other item kept.
py::list live_items(py::handle branch) {
    py::list live;
    for (py::handle item : branch) {
        if (!is_excluded_step(item)) {
            live.append(item);
        }
    }
    return live;
}

// Runs the chosen branch inline; a terminator that ends it ends this step's path as well.
Coro execute_direct(py::object self, py::object state, py::object runtime, py::object config) {
    Coro evaluation = evaluate_route(self, state, runtime);
    py::object route = co_await std::move(evaluation);
    Choice choice = choose_branch(self, route);
    py::object output_state = self.attr(VP_STR("output_state"));
    const bool writes_route = vp::truthy(output_state);
    if (writes_route) {
        py::dict routed = copy_of(vorl::steps::state_view(state));
        routed[output_state] = choice.effective_route;
        state = routed;
    }
    py::object result = py::none();
    bool ended = false;
    if (is_step(choice.branch)) {
        if (!is_excluded_step(choice.branch)) {
            Coro running = vorl::direct_run::run_step(choice.branch, state, runtime, config);
            py::object done = co_await std::move(running);
            py::tuple outcome(done);
            result = outcome[0];
            ended = vp::truthy(outcome[1]);
        }
    } else {
        Coro running =
            vorl::direct_run::run_steps(live_items(choice.branch), copy_of(vorl::steps::state_view(state)), runtime, config);
        py::object done = co_await std::move(running);
        py::tuple outcome(done);
        result = outcome[0];
        ended = vp::truthy(outcome[1]);
    }
    if (ended) {
        vorl::direct_run::end_path(self);
    }
    if (!writes_route) {
        co_return result;
    }
    py::dict combined;
    combined[output_state] = choice.effective_route;
    if (!result.is_none()) {
        combined.attr("update")(result);
    }
    co_return combined;
}

// The steps of a branch value: a single step as a one-step list, a list as itself, else nothing.
py::list branch_steps(py::handle branch) {
    if (is_step(branch)) {
        return list_of({branch});
    }
    return PyList_Check(branch.ptr()) ? py::reinterpret_borrow<py::list>(branch) : py::list();
}

py::object output_state_keys(py::handle self) {
    py::set keys;
    py::object output_state = self.attr(VP_STR("output_state"));
    if (vp::truthy(output_state)) {
        keys.add(output_state);
    }
    for (py::handle branch : self.attr(VP_STR("branches")).attr("values")()) {
        for (py::handle step : branch_steps(branch)) {
            if (!is_step(step) || vp::truthy(step.attr(VP_STR("is_excluded")))) {
                continue;
            }
            py::object written = step.attr(VP_STR("output_state_keys"));
            if (written.is_none()) {
                return py::none();
            }
            for (py::handle key : written) {
                keys.add(key);
            }
        }
    }
    return keys;
}

py::object branch_entry_point(py::handle branch) {
    if (is_step(branch)) {
        return vp::truthy(branch.attr(VP_STR("is_excluded"))) ? py::object(py::none()) : branch.attr(VP_STR("name"));
    }
    if (!vp::truthy(is_step_list()(branch))) {
        return py::none();
    }
    for (py::handle step : branch) {
        if (!vp::truthy(step.attr(VP_STR("is_excluded")))) {
            return step.attr(VP_STR("name"));
        }
    }
    return py::none();
}

py::object step_by_name(py::handle self, py::handle name) {
    for (py::handle branch : self.attr(VP_STR("branches")).attr("values")()) {
        if (is_step(branch)) {
            if (py::object(branch.attr(VP_STR("name"))).equal(name)) {
                return py::reinterpret_borrow<py::object>(branch);
            }
        } else if (vp::truthy(is_step_list()(branch))) {
            for (py::handle step : branch) {
                if (py::object(step.attr(VP_STR("name"))).equal(name)) {
                    return py::reinterpret_borrow<py::object>(step);
                }
            }
        }
    }
    return py::none();
}

// ---------------------------------------------------------------- graph wiring

// The step whose method runs the graph's node `name`, or None for a node of a plain function.
py::object node_owner(py::handle graph, py::handle name) {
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

// A node name already in the graph may be reused only by what made it (`owner`, None for a join node).
void require_own_node(py::handle graph, py::handle name, py::handle owner) {
    if (!node_owner(graph, name).is(owner)) {
        value_error("Step name " + quoted(name) + " is used by two different steps or nodes of the graph. Give each "
                    "step its own name and retry.");
    }
}

py::object last_step(py::handle branch) {
    if (is_step(branch)) {
        return vp::truthy(branch.attr(VP_STR("is_excluded"))) ? py::object(py::none())
                                                               : py::reinterpret_borrow<py::object>(branch);
    }
    if (!PyList_Check(branch.ptr())) {
        return py::none();
    }
    py::list live = live_items(branch);
    return live.empty() ? py::object(py::none()) : py::object(live[live.size() - 1]);
}

// The ends of a nested conditional step: the last step of each of its branches, terminators left out and
// nested conditional steps expanded in turn. With the graph, a step that joined its ends gives its join node.
void collect_tails(py::handle self, py::handle conditional, py::handle graph, py::set &visiting, py::list &tails) {
    if (!graph.is_none()) {
        py::str join = py::str(conditional.attr(VP_STR("name"))) + py::str("__merge");
        if (contains(graph.attr("nodes"), join)) {
            tails.append(join);
            return;
        }
    }
    visiting.add(py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(conditional.ptr())));
    py::object last_of = self.attr(VP_STR("_get_branch_last_step"));
    for (py::handle branch : conditional.attr(VP_STR("branches")).attr("values")()) {
        py::object last = last_of(branch);
        if (last.is_none() || is_terminator(last)) {
            continue;
        }
        if (is_conditional(last)) {
            if (!visiting.contains(py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(last.ptr())))) {
                collect_tails(self, last, graph, visiting, tails);
            }
            continue;
        }
        tails.append(last.attr(VP_STR("name")));
    }
}

py::list conditional_tails(py::handle self, py::handle conditional, py::handle graph) {
    py::set visiting;
    py::list tails;
    collect_tails(self, conditional, graph, visiting, tails);
    return tails;
}

py::object add_branch_to_graph(py::handle self, py::handle branch, py::handle graph, py::handle previous,
                               py::handle retry_policy) {
    py::object current = py::reinterpret_borrow<py::object>(previous);
    py::object nodes = graph.attr("nodes");
    for (py::handle step : branch_steps(branch)) {
        if (is_excluded_step(step)) {
            continue;
        }
        py::object name = step.attr(VP_STR("name"));
        if (contains(nodes, name)) {
            require_own_node(graph, name, step);
            create_edge()(graph, current, name);
            // A conditional step routes by jumps: what follows it starts from its ends, never from it.
            current = is_conditional(step) ? py::object(conditional_tails(self, step, graph)) : py::object(list_of({name}));
        } else {
            current = step.attr(VP_STR("add_to_graph"))(graph, current, retry_policy);
        }
        if (is_terminator(step)) {
            break;
        }
    }
    return current;
}

py::object flatten_endpoints(py::handle branch_endpoints) {
    py::list flat;
    for (py::handle endpoints : branch_endpoints.attr("values")()) {
        for (py::handle endpoint : endpoints) {
            flat.append(endpoint);
        }
    }
    return flat;
}

py::object active_endpoints(py::handle self, py::handle branch_endpoints) {
    py::list active;
    py::set seen;
    auto keep = [&](py::handle endpoint) {
        if (!seen.contains(endpoint)) {
            seen.add(endpoint);
            active.append(endpoint);
        }
    };
    for (py::handle endpoint : self.attr(VP_STR("_flatten_endpoints"))(branch_endpoints)) {
        py::object step = self.attr(VP_STR("_get_step_by_name"))(endpoint);
        if (is_conditional(step)) {
            for (py::handle tail : self.attr(VP_STR("_get_nested_conditional_endpoints"))(step)) {
                keep(tail);
            }
        } else if (!is_terminator(step)) {
            keep(endpoint);
        }
    }
    return active;
}

py::object add_children_to_graph(py::handle self, py::handle graph, py::handle retry_policy,
                                 py::handle join_function) {
    py::dict by_route;
    py::dict by_identity;
    py::list items(self.attr(VP_STR("branches")).attr("items")());
    for (py::handle item : items) {
        py::object route = item[py::int_(0)];
        py::object branch = item[py::int_(1)];
        py::object identity = py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(branch.ptr()));
        if (contains(by_identity, identity)) {
            by_route[route] = copy_list(by_identity[identity]);
            continue;
        }
        py::object entry = self.attr(VP_STR("_get_branch_entry_point"))(branch);
        if (entry.is_none() || !vp::truthy(entry)) {
            continue;
        }
        py::list exits(self.attr(VP_STR("_add_branch_to_graph"))(branch, graph, py::list(), retry_policy));
        by_route[route] = exits;
        by_identity[identity] = copy_list(exits);
    }
    py::list active(self.attr(VP_STR("_get_active_endpoints"))(by_route));
    if (active.size() <= 1) {
        return active;
    }
    py::str join = py::str(self.attr(VP_STR("name"))) + py::str("__merge");
    if (contains(graph.attr("nodes"), join)) {
        require_own_node(graph, join, py::none());
    } else {
        graph.attr("add_node")(join, join_function);
    }
    for (py::handle endpoint : active) {
        create_edge()(graph, endpoint, join);
    }
    return list_of({join});
}

py::object exclude_branch(py::handle branches, py::handle branch_name) {
    py::object no_op = py::module_::import("vorl_pipeline.steps._func").attr("no_op");
    py::dict replaced = copy_of(branches);
    if (contains(replaced, branch_name)) {
        replaced[branch_name] = no_op(py::str("NoOp_") + py::str(branch_name));
    }
    return replaced;
}

// A branch whose every step is excluded counts as excluded as a whole, so a route to it still goes on.
void apply_exclusions(py::handle self, py::handle exclusions) {
    vp::super_of(conditional_class, self).attr("apply_exclusions")(exclusions);
    py::object branches = self.attr(VP_STR("branches"));
    py::object updated = branches;
    py::list items(branches.attr("items")());
    for (py::handle item : items) {
        py::object branch = item[py::int_(1)];
        py::list steps = branch_steps(branch);
        bool all_excluded = !steps.empty() && (is_step(branch) || vp::truthy(is_step_list()(branch)));
        for (py::handle step : steps) {
            all_excluded = all_excluded && vp::truthy(step.attr(VP_STR("is_excluded")));
        }
        if (all_excluded) {
            updated = self.attr(VP_STR("_exclude_branch"))(updated, item[py::int_(0)]);
        }
    }
    if (!updated.is(branches)) {
        self.attr(VP_STR("branches")) = updated;
    }
}

// ---------------------------------------------------------------- diagram

std::string condition_node(py::handle self) { return text(self.attr(VP_STR("name"))) + "_condition"; }

// Appends `line` once: `key` (defaults to the line itself) is remembered in `drawn`.
void draw_once(py::handle lines, py::handle drawn, const std::string &key, const std::string &line) {
    py::str key_text(key);
    if (contains(drawn, key_text)) {
        return;
    }
    drawn.attr("add")(key_text);
    lines.attr("append")(py::str(line));
}

void draw_step(py::handle lines, py::handle added_steps, py::handle step) {
    std::string name = text(step.attr(VP_STR("name")));
    draw_once(lines, added_steps, name, "    " + name);
}

void draw_labelled_edge(py::handle lines, py::handle added_edges, const std::string &condition, py::handle branch_name,
                        py::handle step) {
    std::string label = text(branch_name);
    std::string name = text(step.attr(VP_STR("name")));
    draw_once(lines, added_edges, condition + "--" + label + "-->" + name,
              "    " + condition + " -- " + label + " --> " + name);
}

py::object create_diagram_structure(py::handle self) {
    std::string name = text(self.attr(VP_STR("name")));
    return list_of({py::str(VP_IMPORT("vorl_pipeline.utils.mermaid", "MERMAID_HEADER")), py::str("subgraph " + name),
                    py::str("    " + name + "_condition")});
}

void add_single_step_branch(Args &a) {
    draw_step(a["lines"], a["added_steps"], a["branch"]);
    draw_labelled_edge(a["lines"], a["added_edges"], text(a["condition_node"]), a["branch_name"], a["branch"]);
}

void add_sequential_branch(Args &a) {
    py::handle branch = a["branch"], lines = a["lines"], added_steps = a["added_steps"];
    py::object first = branch[py::int_(0)];
    draw_step(lines, added_steps, first);
    draw_labelled_edge(lines, a["added_edges"], text(a["condition_node"]), a["branch_name"], first);
    const Py_ssize_t length = py::len(branch);
    for (Py_ssize_t i = 0; i + 1 < length; ++i) {
        py::object current = branch[py::int_(i)];
        py::object next = branch[py::int_(i + 1)];
        draw_step(lines, added_steps, next);
        std::string from = text(current.attr(VP_STR("name")));
        std::string to = text(next.attr(VP_STR("name")));
        draw_once(lines, a["added_edges"], from + "-->" + to, "    " + from + " --> " + to);
    }
}

void add_branch_to_diagram(py::handle self, py::handle branch_name, py::handle branch, py::handle lines,
                           py::handle added_steps, py::handle added_edges) {
    py::str condition(condition_node(self));
    if (is_step(branch)) {
        self.attr(VP_STR("_add_single_step_branch_to_diagram"))(branch_name, branch, lines, added_steps, added_edges,
                                                                condition);
    } else if (vp::truthy(branch)) {
        self.attr(VP_STR("_add_sequential_branch_to_diagram"))(branch_name, branch, lines, added_steps, added_edges,
                                                               condition);
    }
}

py::object base_diagram(py::handle self) {
    py::list lines(self.attr(VP_STR("_create_diagram_structure"))());
    py::set added_steps;
    py::set added_edges;
    py::object add_branch = self.attr(VP_STR("_add_branch_to_diagram"));
    py::list items(self.attr(VP_STR("branches")).attr("items")());
    for (py::handle item : items) {
        add_branch(item[py::int_(0)], item[py::int_(1)], lines, added_steps, added_edges);
    }
    lines.append(py::str("end"));
    return py::str("\n").attr("join")(lines);
}

// ---------------------------------------------------------------- module

void define_records(py::module_ module) {
    py::object any = VP_IMPORT("typing", "Any");
    py::object str_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyUnicode_Type));
    py::object dict_type = VP_IMPORT("builtins", "dict");
    py::object inputs_dict = dict_type[py::make_tuple(str_type, any)];
    py::object callable = VP_IMPORT("typing", "Callable")[py::make_tuple(list_of({inputs_dict}), str_type)];
    module.attr("ConditionType") = vp::type_union({component_class(), callable});

    py::object optional_dict = vp::type_union({inputs_dict, py::none()});
    py::list fields;
    fields.append(py::make_tuple("merged", optional_dict));
    fields.append(py::make_tuple("mapped", optional_dict));
    fields.append(py::make_tuple("event_emitter", vp::type_union({VP_IMPORT("vorl_core", "EventEmitter"), py::none()})));
    fields.append(py::make_tuple("has_mapped_specs", py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyBool_Type))));
    py::object record = VP_IMPORT("dataclasses", "make_dataclass")("ConditionInputs", fields, py::arg("module") = kModule);
    record.attr("__doc__") = "The inputs one evaluation hands to every condition of a conditional step.";
    module.attr("ConditionInputs") = record;
}

}  // namespace

VP_MODULE("vorl_pipeline.steps.conditional_step", false) {
    module.doc() = "The step that runs one of several named branches, chosen by its conditions.";
    module.attr("DEFAULT_BRANCH") = py::str(kDefaultBranch);
    define_records(module);

    py::object aggregator =
        vp::make_function("join_condition_results", "join_condition_results", kModule, "results",
                          [](py::handle results) { return join_results(results); },
                          {.doc = "The text forms of the condition results joined with ';'."});
    py::object join_function = vp::make_async_function(
        "join_branches", "join_branches", kModule, "state",
        [](py::object) -> Coro { co_return py::none(); }, {.doc = "The node where branch ends meet; changes nothing."});

    py::object branching = py::module_::import("vorl_pipeline.steps.branching_step").attr("BranchingStep");
    vp::ClassBuilder step(module, "ConditionalStep", py::make_tuple(branching, inputs_mixin()));
    step.doc("Evaluates its conditions on the state, aggregates their results into a route key and runs the branch "
             "stored under it (the '__default__' branch when the route has none): in the graph by a jump to the "
             "branch's first node, in a direct run inline.")
        .def("__init__",
             vp::Signature("self, name, branches, condition=None, output_state=None, condition_aggregator=AGGREGATOR, "
                           "input_map=None, retry_config=None, error_handler=None, cache=None, "
                           "evaluate_concurrently=False")
                 .def("condition_aggregator", aggregator),
             init)
        .def_property("output_state_keys", [](py::handle self) { return output_state_keys(self); },
                      {.doc = "The route key's state key and the keys the branch steps write; None when one of them "
                              "is opaque."})
        .def_staticmethod("_initialize_condition", "condition",
                          [](py::handle condition) { return initialize_condition(condition); },
                          {.doc = "The conditions as a list (None stays None); refuses what is neither a Component "
                                  "nor callable."})
        .def_async("execute", "self, state, runtime, config=None", execute,
                   {.doc = "Evaluates the conditions and returns the Command that writes the route and jumps to "
                           "the chosen branch."})
        .def_async("execute_direct", "self, state, runtime, config=None", execute_direct,
                   {.doc = "Evaluates the conditions and runs the chosen branch inline; returns the route and the "
                           "branch's updates."})
        .def("apply_exclusions", "self, exclusions",
             [](py::handle self, py::handle exclusions) { apply_exclusions(self, exclusions); },
             {.doc = "Applies the exclusions; a branch left without steps runs as a no-op step."})
        .def_async("select_path", "self, state, runtime", select_path,
                   {.doc = "The route key: the aggregated condition results when they name a branch, else "
                           "'__default__'."})
        .def_async("_evaluate_conditions", "self, inputs", evaluate_conditions)
        .def("_evaluate_no_condition", "self, inputs",
             [](py::handle, py::handle inputs) { return evaluate_no_condition(inputs); })
        .def_async("_evaluate_condition_list", "self, inputs", evaluate_condition_list)
        .def_async("_execute_condition", "self, cond, inputs", execute_condition)
        .def("_validate_and_return_route", "self, route",
             [](py::handle self, py::handle route) { return validate_and_return_route(self, route); })
        .def("_add_children_to_graph", "self, graph, previous_endpoints, retry_policy", vp::Captures{join_function},
             [](py::handle join, py::handle self, py::handle graph, py::handle, py::handle retry_policy) {
                 return add_children_to_graph(self, graph, retry_policy, join);
             })
        .def("_add_branch_to_graph", "self, branch, graph, previous_endpoints, retry_policy",
             [](py::handle self, py::handle branch, py::handle graph, py::handle previous, py::handle retry_policy) {
                 return add_branch_to_graph(self, branch, graph, previous, retry_policy);
             })
        .def("_get_active_endpoints", "self, branch_endpoints",
             [](py::handle self, py::handle endpoints) { return active_endpoints(self, endpoints); })
        .def("_flatten_endpoints", "self, branch_endpoints",
             [](py::handle, py::handle endpoints) { return flatten_endpoints(endpoints); })
        .def("_get_nested_conditional_endpoints", "self, conditional_step",
             [](py::handle self, py::handle conditional) {
                 return conditional_tails(self, conditional, py::none());
             })
        .def("_get_branch_last_step", "self, branch", [](py::handle, py::handle branch) { return last_step(branch); })
        .def("_get_step_by_name", "self, name",
             [](py::handle self, py::handle name) { return step_by_name(self, name); })
        .def("_prepare_input_data", "self, state, runtime",
             [](py::handle self, py::handle state, py::handle runtime) {
                 return self.attr(VP_STR("_prepare_input_data_from_dicts"))(
                     vorl::steps::state_view(state), vorl::steps::context_view(runtime), runtime);
             })
        .def("_prepare_input_data_from_dicts", "self, state_dict, context_dict, runtime",
             [](py::handle self, py::handle state_dict, py::handle context_dict, py::handle) {
                 return prepare_input_data_from_dicts(self, state_dict, context_dict);
             })
        .def("_has_mapped_specs", "self", [](py::handle self) { return has_mapped_specs(self); })
        .def("_needs_condition_inputs", "self, has_mapped_specs",
             [](py::handle self, py::handle mapped_specs) { return needs_condition_inputs(self, mapped_specs); })
        .def("_get_event_emitter", "self, state, literal_overrides, merged_data, context_dict",
             [](py::handle, py::handle state, py::handle overrides, py::handle merged, py::handle context) {
                 return event_emitter(state, overrides, merged, context);
             })
        .def("_get_literal_input_overrides", "self", [](py::handle self) { return literal_input_overrides(self); })
        .def("_get_branch_entry_point", "self, branch",
             [](py::handle, py::handle branch) { return branch_entry_point(branch); })
        .def("_exclude_branch", "self, branches, branch_name",
             [](py::handle, py::handle branches, py::handle name) { return exclude_branch(branches, name); })
        .def("_get_base_diagram", "self", [](py::handle self) { return base_diagram(self); })
        .def("_create_diagram_structure", "self", [](py::handle self) { return create_diagram_structure(self); })
        .def("_add_branch_to_diagram", "self, branch_name, branch, lines, added_steps, added_edges",
             [](py::handle self, py::handle branch_name, py::handle branch, py::handle lines, py::handle added_steps,
                py::handle added_edges) {
                 add_branch_to_diagram(self, branch_name, branch, lines, added_steps, added_edges);
             })
        .def("_add_sequential_branch_to_diagram",
             "self, branch_name, branch, lines, added_steps, added_edges, condition_node", add_sequential_branch)
        .def("_add_single_step_branch_to_diagram",
             "self, branch_name, branch, lines, added_steps, added_edges, condition_node", add_single_step_branch);
    conditional_class = step.build().release();
}
