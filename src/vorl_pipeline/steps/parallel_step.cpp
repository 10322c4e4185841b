// ParallelStep: runs branches of steps at once, inside one node on isolated copies of the state
// (squashed) or as graph nodes of their own joined by a merger node (expanded).
#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/steps/asking_turn.hpp"
#include "vorl_pipeline/steps/fan_out.hpp"
#include "vorl_pipeline/steps/step_support.hpp"
#include "vorl_pipeline/utils/mermaid.hpp"
#include "vorl_pipeline/utils/step_execution.hpp"

#include <string>

namespace {
namespace py = pybind11;
using vp::Coro;

const py::object &step_base() { return VP_IMPORT("vorl_pipeline.steps.pipeline_step", "BasePipelineStep"); }
const py::object &create_edge() { return VP_IMPORT("vorl_pipeline.utils.graph", "create_edge"); }

bool is_step(py::handle value) { return vp::isinstance(value, step_base()); }
bool is_step_list(py::handle value) {
    return vp::truthy(VP_IMPORT("vorl_pipeline.utils.step_execution", "is_step_list")(value));
}
bool is_excluded(py::handle step) { return vp::truthy(step.attr(VP_STR("is_excluded"))); }
py::object name_of(py::handle step) { return step.attr(VP_STR("name")); }

py::object merger_name(py::handle self) { return py::str(vp::str_text(name_of(self)) + "_merger"); }

[[noreturn]] void raise_type_error(const std::string &message) {
    vp::raise(vorl::errors::type_error(), message);
}

// The steps of a branch: its items when it is a list of steps, else the branch itself as one item.
py::list branch_items(py::handle branch) {
    if (is_step_list(branch)) {
        return py::list(py::reinterpret_borrow<py::object>(branch));
    }
    py::list items;
    items.append(branch);
    return items;
}

// The steps of a branch that run: pipeline steps that are not excluded, in order.
py::list counted_steps(py::handle branch) {
    py::list counted;
    for (py::handle item : branch_items(branch)) {
        if (is_step(item) && !is_excluded(item)) {
            counted.append(item);
        }
    }
    return counted;
}

py::object frozen(py::handle keys) { return py::frozenset(py::reinterpret_borrow<py::object>(keys)); }

// A new dict with the entries of `mapping`, in its order.
py::object copied(py::handle mapping) { return VP_IMPORT("builtins", "dict")(mapping); }

// ---- construction ------------------------------------------------------------------------------

py::object checked_copy_keys(py::handle copy_keys) {
    if (copy_keys.is_none()) {
        return py::none();
    }
    if (PyUnicode_Check(copy_keys.ptr()) || PyBytes_Check(copy_keys.ptr())) {
        raise_type_error("copy_keys must be a collection of strings, not a single string or bytes. Use a list, tuple, "
                         "or set of strings instead.");
    }
    py::list keys;
    try {
        keys = py::list(py::reinterpret_borrow<py::object>(copy_keys));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError)) {
            throw;
        }
        vorl::arguments::refuse(vorl::errors::type_error(), "copy_keys", "a collection of strings or None", copy_keys);
    }
    for (py::handle key : keys) {
        vorl::arguments::check_string_item("copy_keys items", key);
    }
    return frozen(keys);
}

py::object normalized_branches(py::handle branches) {
    if (PyDict_Check(branches.ptr())) {
        return copied(branches);
    }
    if (PyList_Check(branches.ptr())) {
        py::dict named;
        size_t position = 0;
        for (py::handle branch : branches) {
            named[py::str(std::to_string(position++))] = branch;
        }
        return named;
    }
    raise_type_error("branches must be either list or dict, got a different type. Pass a list or a dict and retry.");
}

void init(vp::Args &a) {
    py::object self = a["self"];
    VP_IMPORT("vorl_pipeline.steps.branching_step", "BranchingStep")
        .attr("__init__")(self, py::arg("name") = a["name"], py::arg("retry_config") = a["retry_config"],
                          py::arg("error_handler") = a["error_handler"], py::arg("cache") = a["cache"]);
    py::object input_map = a["input_map"].is_none() ? vorl::steps::identity_input_map(a["input_states"]) : a["input_map"];
    VP_IMPORT("vorl_pipeline.utils.has_inputs_mixin", "HasInputsMixin").attr("__init__")(self, input_map);
    self.attr(VP_STR("squash")) = a["squash"];
    self.attr(VP_STR("copy_keys")) = checked_copy_keys(a["copy_keys"]);
    self.attr(VP_STR("_max_concurrency")) = vorl::steps::checked_max_concurrency(a["max_concurrency"]);
    py::object branches = normalized_branches(a["branches"]);
    self.attr(VP_STR("branches")) = branches;
    self.attr(VP_STR("_original_branches")) = copied(branches);
    self.attr(VP_STR("_validate_no_non_parallelizable_steps"))();
}

py::object output_state_keys(py::handle self) {
    py::set keys;
    for (py::handle branch : self.attr(VP_STR("branches")).attr("values")()) {
        for (py::handle step : counted_steps(branch)) {
            py::object written = step.attr(VP_STR("output_state_keys"));
            if (written.is_none()) {
                return py::none();
            }
            keys.attr("update")(written);
        }
    }
    return keys;
}

void validate_no_non_parallelizable_steps(py::handle self) {
    py::object refused_types = VP_MODULE_OBJ("vorl_pipeline.steps.parallel_step").attr("NON_PARALLELIZABLE_STEPS");
    py::list found = VP_IMPORT("vorl_pipeline.utils.graph", "check_non_parallelizable_steps")(
        self.attr(VP_STR("branches")), refused_types);
    if (found.empty()) {
        return;
    }
    py::list type_names;
    for (py::handle refused : refused_types) {
        type_names.append(refused.attr("__name__"));
    }
    vp::raise(VP_IMPORT("vorl_pipeline.utils.error_handling", "ValidationError"),
              "Non-parallelizable step(s) " + vp::str_text(py::str(", ").attr("join")(found)) +
                  " are not allowed in parallel branches. Steps of type " +
                  vp::str_text(py::str(", ").attr("join")(type_names)) +
                  " perform operations that cannot be safely executed in parallel. Consider using conditional steps "
                  "(if_else, switch, toggle) or restructuring your pipeline.");
}

py::object exclude_branch(py::handle branches, py::handle branch_name) {
    py::object remaining = copied(branches);
    remaining.attr("pop")(branch_name, py::none());
    return remaining;
}

// ---- graph wiring ------------------------------------------------------------------------------

py::object effective_policy(py::handle self, py::handle retry_policy) {
    return vp::truthy(retry_policy) ? py::reinterpret_borrow<py::object>(retry_policy) : self.attr(VP_STR("retry_policy"));
}

bool has_node(py::handle graph, py::handle name) { return vorl::steps::contains(graph.attr(VP_STR("nodes")), name); }

py::object one_endpoint(py::handle name) {
    py::list endpoints;
    endpoints.append(name);
    return endpoints;
}

py::object add_to_graph(py::handle self, py::handle graph, py::handle previous_endpoints, py::handle retry_policy) {
    return self.attr(VP_STR("_add_children_to_graph"))(graph, previous_endpoints, effective_policy(self, retry_policy));
}

py::object add_children_to_graph(py::handle self, py::handle graph, py::handle previous_endpoints,
                                 py::handle retry_policy) {
    const char *mode = vp::truthy(self.attr(VP_STR("squash"))) ? "_add_to_graph_squashed" : "_add_to_graph_expanded";
    return self.attr(mode)(graph, previous_endpoints, retry_policy);
}

py::object add_to_graph_squashed(py::handle self, py::handle graph, py::handle previous_endpoints,
                                 py::handle retry_policy) {
    return self.attr(VP_STR("_add_entry_node_to_graph"))(graph, previous_endpoints, effective_policy(self, retry_policy));
}

py::object process_sequential_branch(py::handle graph, py::handle branch, py::handle retry_policy) {
    py::object endpoints = py::list();
    for (py::handle step : branch) {
        py::object name = name_of(step);
        if (has_node(graph, name)) {
            create_edge()(graph, endpoints, name);
            endpoints = one_endpoint(name);
        } else {
            endpoints = step.attr(VP_STR("add_to_graph"))(graph, endpoints, retry_policy);
        }
    }
    return endpoints;
}

// The nodes that open `step` in the graph: its own node, or, for an expanded parallel step (which
// has none), the entries of its branches, or its merger when no branch is wired.
py::list entries_of(py::handle step) {
    py::handle parallel = VP_IMPORT("vorl_pipeline.steps.parallel_step", "ParallelStep");
    if (!vp::isinstance(step, parallel) || vp::truthy(step.attr(VP_STR("squash")))) {
        return one_endpoint(name_of(step));
    }
    py::list entries(step.attr(VP_STR("_get_branch_entry_points"))());
    return entries.empty() ? py::list(one_endpoint(merger_name(step))) : entries;
}

py::object get_branch_entry_points(py::handle self) {
    py::list entries;
    for (py::handle branch : self.attr(VP_STR("branches")).attr("values")()) {
        py::object first;
        if (is_step_list(branch)) {
            for (py::handle step : branch) {
                if (!is_excluded(step)) {
                    first = py::reinterpret_borrow<py::object>(step);
                    break;
                }
            }
        } else if (is_step(branch) && !is_excluded(branch)) {
            first = py::reinterpret_borrow<py::object>(branch);
        }
        if (first) {
            for (py::handle entry : entries_of(first)) {
                entries.append(entry);
            }
        }
    }
    return entries;
}

Coro pass_state_through(py::object state) { co_return py::none(); }

py::object add_to_graph_expanded(py::handle self, py::handle graph, py::handle previous_endpoints,
                                 py::handle retry_policy, py::handle merge_action) {
    py::list branch_endpoints;
    for (py::handle branch : self.attr(VP_STR("branches")).attr("values")()) {
        py::object endpoints;
        if (is_step_list(branch)) {
            py::list included = counted_steps(branch);
            if (included.empty()) {
                continue;
            }
            endpoints = self.attr(VP_STR("_process_sequential_branch"))(graph, included, retry_policy);
        } else if (is_step(branch) && !is_excluded(branch)) {
            py::object name = name_of(branch);
            endpoints = has_node(graph, name) ? one_endpoint(name)
                                              : branch.attr(VP_STR("add_to_graph"))(graph, py::list(), retry_policy);
        } else {
            continue;
        }
        for (py::handle endpoint : endpoints) {
            branch_endpoints.append(endpoint);
        }
    }
    py::object merger = merger_name(self);
    graph.attr(VP_STR("add_node"))(merger, VP_IMPORT("langchain_core.runnables", "RunnableLambda")(merge_action));
    py::list entries(self.attr(VP_STR("_get_branch_entry_points"))());
    for (py::handle entry : entries) {
        create_edge()(graph, previous_endpoints, entry);
    }
    if (entries.empty()) {
        create_edge()(graph, previous_endpoints, merger);  // nothing wired: pass through to what follows
    }
    create_edge()(graph, branch_endpoints, merger);
    return one_endpoint(merger);
}

// ---- copy plan and branch states ---------------------------------------------------------------

py::object resolve_copy_plan(py::handle self, py::handle state) {
    py::object copy_keys = self.attr(VP_STR("copy_keys"));
    if (copy_keys.is_none()) {
        return self.attr(VP_STR("_infer_copy_keys_from_branches"))(state);
    }
    py::dict plan;
    for (py::handle branch_name : self.attr(VP_STR("branches"))) {
        plan[branch_name] = copy_keys;
    }
    return plan;
}

py::object resolve_copy_keys(py::handle self, py::handle state) {
    py::object copy_keys = self.attr(VP_STR("copy_keys"));
    if (!copy_keys.is_none()) {
        return copy_keys;
    }
    py::set resolved;
    for (py::handle keys : self.attr(VP_STR("_infer_copy_keys_from_branches"))(state).attr("values")()) {
        if (keys.is_none()) {
            return py::none();
        }
        resolved.attr("update")(keys);
    }
    return frozen(resolved);
}

// (keys read, keys written) by the counted steps of a branch. A step that declares no inputs may
// read any key: the branch's reads are then None. A step with opaque writes makes both None.
py::object collect_branch_state_keys(py::handle branch) {
    py::set reads, writes;
    bool reads_any = false;
    for (py::handle step : counted_steps(branch)) {
        py::object step_reads = step.attr(VP_STR("input_state_keys"));
        py::object step_writes = step.attr(VP_STR("output_state_keys"));
        if (step_writes.is_none()) {
            return py::make_tuple(py::none(), py::none());
        }
        if (step_reads.is_none()) {
            reads_any = true;
        } else {
            reads.attr("update")(step_reads);
        }
        writes.attr("update")(step_writes);
    }
    return py::make_tuple(reads_any ? py::object(py::none()) : py::object(reads), writes);
}

// A key is copied in every branch that reads it when any branch may write it; a branch that declares no
// inputs reads every key, and a branch whose writes are opaque copies every key. Keys no branch may
// write are shared.
py::object infer_copy_keys_from_branches(py::handle self, py::handle state) {
    py::set state_keys(py::reinterpret_borrow<py::object>(state));
    py::list collected;
    py::set possible_writes;
    bool opaque_writes = false;
    for (py::handle item : self.attr(VP_STR("branches")).attr("items")()) {
        py::tuple keys = self.attr(VP_STR("_collect_branch_state_keys"))(item[py::int_(1)]);
        if (keys[1].is_none()) {
            opaque_writes = true;
        } else {
            possible_writes.attr("update")(keys[1]);
        }
        collected.append(py::make_tuple(item[py::int_(0)], keys[0], keys[1]));
    }
    py::dict plan;
    for (py::handle entry : collected) {
        py::object reads = entry[py::int_(1)];
        if (entry[py::int_(2)].is_none()) {
            plan[entry[py::int_(0)]] = py::none();
            continue;
        }
        if (reads.is_none()) {
            reads = state_keys;
        }
        py::object candidates = opaque_writes ? reads : reads.attr("intersection")(possible_writes);
        plan[entry[py::int_(0)]] = frozen(state_keys.attr("intersection")(candidates));
    }
    return plan;
}

py::object get_branch_input_keys(py::handle branch) {
    py::set keys;
    for (py::handle step : counted_steps(branch)) {
        py::object reads = step.attr(VP_STR("input_state_keys"));
        if (reads.is_none()) {
            return py::none();
        }
        keys.attr("update")(reads);
    }
    return keys;
}

py::object project_state_for_branch(py::handle state, py::handle branch_input_keys) {
    if (branch_input_keys.is_none()) {
        return py::reinterpret_borrow<py::object>(state);
    }
    py::dict projected;
    for (py::handle item : state.attr("items")()) {
        if (vorl::steps::contains(branch_input_keys, item[py::int_(0)])) {
            projected[item[py::int_(0)]] = item[py::int_(1)];
        }
    }
    return projected;
}

py::object safe_deepcopy_state(py::handle state, py::handle copy_keys) {
    py::handle deepcopy = VP_IMPORT("vorl_pipeline.utils.copy", "safe_deepcopy");
    py::dict branch_state;
    for (py::handle item : state.attr("items")()) {
        py::object key = item[py::int_(0)];
        const bool copied = copy_keys.is_none() || vorl::steps::contains(copy_keys, key);
        branch_state[key] = copied ? deepcopy(item[py::int_(1)]) : py::object(item[py::int_(1)]);
    }
    return branch_state;
}

// ---- squashed execution ------------------------------------------------------------------------

void validate_inputs(py::handle self, py::handle state, py::handle runtime) {
    try {
        self.attr(VP_STR("_validate_mapped_inputs"))(state, runtime);
    } catch (py::error_already_set &e) {
        if (vp::is_control_flow(e.value())) {
            throw;
        }
        py::object context = VP_IMPORT("vorl_pipeline.utils.error_handling", "create_error_context")(
            e.value(), name_of(self), py::str(vp::type_name(self)), state, "state validation",
            py::arg("branches_count") = py::len(self.attr(VP_STR("branches"))),
            py::arg("squashed") = self.attr(VP_STR("squash")));
        vp::raise_from(VP_IMPORT("vorl_pipeline.utils.error_handling", "ValidationError"), vp::str_text(context), e.value());
    }
}

// The coroutine that runs one branch on its own state, or None for a branch that does not run.
py::object branch_run(py::handle self, py::handle branch, py::handle projected, py::handle copy_plan,
                      py::handle branch_name, py::handle runtime, py::handle config) {
    py::object steps;
    if (is_step_list(branch)) {
        steps = counted_steps(branch);
        if (py::len(steps) == 0) {
            return py::none();
        }
    } else if (!is_step(branch) || is_excluded(branch)) {
        return py::none();
    }
    py::object input_keys = self.attr(VP_STR("_get_branch_input_keys"))(branch);
    py::object branch_state = self.attr(VP_STR("_safe_deepcopy_state"))(
        self.attr(VP_STR("_project_state_for_branch"))(projected, input_keys), copy_plan[branch_name]);
    if (!steps) {
        steps = py::list();
        steps.attr("append")(branch);
    }
    return self.attr(VP_STR("_run_branch"))(steps, branch_state, runtime, config);
}

// A branch run again from its start (it asked out of turn, asking_turn.hpp): a new state.
py::object branch_run_anew(vp::Args &a) {
    return branch_run(a["self"], a["branch"], a["projected"], a["copy_plan"], a["branch_name"], a["runtime"],
                      a["config"]);
}

// One branch's steps in order on its own state, stopping where a terminator ends the path: (the merged
// updates or None, whether the path ended).
Coro run_branch(py::object self, py::object steps, py::object state, py::object runtime, py::object config) {
    Coro running = vorl::direct_run::run_steps(steps, state, runtime, config);
    co_return co_await std::move(running);
}

// Every branch state is made before the first branch starts; a failure on the way closes the branch
// coroutines already made. Each branch runs in its turn to ask (asking_turn.hpp), from its start again when
// it asked out of turn (`run_anew`, _branch_run_anew), unless a branch before it stopped at a question.
py::list branch_runs(py::handle self, py::handle run_anew, py::handle projected, py::handle runtime,
                     py::handle config, py::handle asking_config, py::list &runs) {
    py::object copy_plan = self.attr(VP_STR("_resolve_copy_plan"))(projected);
    py::object semaphore = vorl::steps::run_semaphore(self.attr(VP_STR("_max_concurrency")));
    py::object wrap = self.attr(VP_STR("_wrap_with_semaphore"));
    py::list wrapped;
    // the branches that run, in branch order
    py::object gathering = vorl::steps::new_gathering(asking_config, self.attr(VP_STR("name")));
    try {
        for (py::handle item : self.attr(VP_STR("branches")).attr("items")()) {
            py::object run = branch_run(self, item[py::int_(1)], projected, copy_plan, item[py::int_(0)], runtime, config);
            if (run.is_none()) {
                continue;
            }
            runs.append(run);
            py::object turn = vorl::steps::next_member_turn(gathering, item[py::int_(0)]);
            py::object again_args =
                py::make_tuple(self, item[py::int_(1)], projected, copy_plan, item[py::int_(0)], runtime, config);
            wrapped.append(wrap(vorl::steps::run_in_turn(turn, py::none(), run, py::reinterpret_borrow<py::object>(run_anew), again_args).into_python(), semaphore));
        }
    } catch (py::error_already_set &e) {
        vp::HandlingScope handling(e.value());
        vorl::steps::close_coroutines(wrapped);
        vorl::steps::close_coroutines(runs);
        throw;
    }
    return wrapped;
}

// The branches' updates as one, in branch order: a key with a reducer folds them all, any other key takes
// the later branch's value. A branch that a terminator ended ends the step's path, as its own node would.
py::object merged_updates(py::handle self, py::handle outcomes) {
    py::dict merged;
    bool ended = false;
    for (py::handle outcome : outcomes) {
        py::object result = outcome[py::int_(0)];
        if (!result.is_none()) {
            vorl::direct_run::merge_update(merged, result);
        }
        ended = ended || vp::truthy(outcome[py::int_(1)]);
    }
    if (ended) {
        vorl::direct_run::end_path(self);
    }
    return merged.empty() ? py::object(py::none()) : py::object(merged);
}

// What the branches start from: the step's mapped inputs when it has an input map, else the state.
py::object branch_input(py::handle self, py::handle state, py::handle runtime) {
    return vp::truthy(self.attr(VP_STR("input_map"))) ? self.attr(VP_STR("_prepare_inputs"))(state, runtime)
                                                       : vorl::steps::state_view(state);
}

// Runs every branch at once, each on its own state, and merges their updates in branch order (a later
// branch wins on a shared key). An expanded step only runs here when it is run directly, not as nodes.
Coro execute(py::object run_anew, py::object self, py::object state, py::object runtime, py::object config) {
    validate_inputs(self, state, runtime);
    vp::LocalList runs;
    vp::Local asking_config = vorl::steps::turn_keeping_config();
    vp::Coro gathering = vorl::steps::gather_members(
        asking_config, branch_runs(self, run_anew, branch_input(self, state, runtime), runtime, config, asking_config, runs));
    vp::Local results;
    try {
        results = co_await std::move(gathering);
    } catch (py::error_already_set &) {
        vorl::steps::close_coroutines(runs);  // branches that never got their turn
        throw;
    }
    co_return merged_updates(self, results);
}

Coro wrap_with_semaphore(py::object self, py::object coro, py::object sem) {
    Coro bounded = vorl::steps::holding_permit(sem, coro);
    co_return co_await std::move(bounded);
}

// ---- diagram -----------------------------------------------------------------------------------

std::string node_line(const std::string &id, const std::string &name) {
    return "    " + id + "[" + vorl::mermaid::quoted(name) + "]";
}

// The merger node the step draws for itself.
std::string merger_id(py::handle self, py::handle merger) {
    return vorl::mermaid::made_node_id(self.ptr(), vp::str_text(merger));
}

void add_node_line(py::handle lines, py::handle added_steps, py::handle name) {
    if (!vorl::steps::contains(added_steps, name)) {
        const std::string text = vp::str_text(name);
        lines.attr("append")(py::str(node_line(vorl::mermaid::node_id(text), text)));
        added_steps.attr("add")(name);
    }
}

// The edge from the step `source` to `target`, drawn as `target_text`.
void add_edge_line(py::handle lines, py::handle added_edges, py::handle source, py::handle target,
                   const std::string &target_text) {
    py::str key(vp::str_text(source) + "-->" + vp::str_text(target));
    if (!vorl::steps::contains(added_edges, key)) {
        lines.attr("append")(py::str("    " + vorl::mermaid::node(vp::str_text(source)) + " --> " + target_text));
        added_edges.attr("add")(key);
    }
}

void add_step_edge_line(py::handle lines, py::handle added_edges, py::handle source, py::handle target) {
    add_edge_line(lines, added_edges, source, target, vorl::mermaid::node(vp::str_text(target)));
}

void add_merger_edge_line(py::handle self, py::handle lines, py::handle added_edges, py::handle source,
                          py::handle merger) {
    add_edge_line(lines, added_edges, source, merger,
                  vorl::mermaid::labelled(merger_id(self, merger), vp::str_text(merger)));
}

py::object get_base_diagram(py::handle self) {
    if (!vp::truthy(self.attr(VP_STR("squash")))) {
        return py::str("");
    }
    // The branches run inside the step's node: their steps are drawn in a namespace of their own.
    vorl::mermaid::Apart apart(self.ptr(), vp::str_text(name_of(self)));
    py::list lines(self.attr(VP_STR("_create_diagram_structure"))());
    py::set added_steps, added_edges;
    py::object add_branch = self.attr(VP_STR("_add_branch_to_diagram"));
    for (py::handle branch : self.attr(VP_STR("branches")).attr("values")()) {
        add_branch(branch, lines, added_steps, added_edges);
    }
    lines.append(py::str("end"));
    return py::str("\n").attr("join")(lines);
}

py::object create_diagram_structure(py::handle self) {
    py::list lines;
    lines.append(VP_IMPORT("vorl_pipeline.utils.mermaid", "MERMAID_HEADER"));
    const std::string name = vp::str_text(name_of(self));
    lines.append(py::str(vorl::mermaid::subgraph_line(self.ptr(), name, name)));
    py::object merger = merger_name(self);
    lines.append(py::str(node_line(merger_id(self, merger), vp::str_text(merger))));
    return lines;
}

void add_branch_to_diagram(py::handle self, py::handle branch, py::handle lines, py::handle added_steps,
                           py::handle added_edges) {
    py::object merger = merger_name(self);
    if (is_step_list(branch) && py::len(branch) > 0) {
        self.attr(VP_STR("_add_sequential_branch_to_diagram"))(branch, lines, added_steps, added_edges, merger);
    } else if (is_step(branch)) {
        self.attr(VP_STR("_add_single_step_branch_to_diagram"))(branch, lines, added_steps, added_edges, merger);
    }
}

void add_sequential_branch_to_diagram(py::handle self, py::handle branch, py::handle lines, py::handle added_steps,
                                      py::handle added_edges, py::handle merger) {
    py::object previous = py::none();
    for (py::handle step : branch) {
        py::object name = name_of(step);
        add_node_line(lines, added_steps, name);
        if (vp::truthy(previous)) {
            add_step_edge_line(lines, added_edges, previous, name);
        }
        previous = name;
    }
    if (vp::truthy(previous)) {
        add_merger_edge_line(self, lines, added_edges, previous, merger);
    }
}

void add_single_step_branch_to_diagram(py::handle self, py::handle step, py::handle lines, py::handle added_steps,
                                       py::handle added_edges, py::handle merger) {
    py::object name = name_of(step);
    add_node_line(lines, added_steps, name);
    add_merger_edge_line(self, lines, added_edges, name, merger);
}

}  // namespace

VP_MODULE("vorl_pipeline.steps.parallel_step", false) {
    module.doc() = "The step that runs branches of steps at once.";
    py::list refused;
    py::object goto_step = vp::import_if_built("vorl_pipeline.steps.goto_step", "GoToStep");
    if (!goto_step.is_none()) {
        refused.append(goto_step);
    }
    module.attr("NON_PARALLELIZABLE_STEPS") = py::tuple(refused);

    py::object merge_action = vp::def_async(
        module, "_merge_branches", "state", pass_state_through,
        {.doc = "The merger node of an expanded parallel step: the branches have written their updates, so it adds "
                "none."});

    py::object run_anew =
        vp::def(module, "_branch_run_anew",
                "self, branch, projected, copy_plan, branch_name, runtime, config", branch_run_anew,
                {.doc = "A squashed branch's run from its start again, after it asked out of turn."});

    vp::ClassBuilder step(module, "ParallelStep",
                          py::make_tuple(VP_IMPORT("vorl_pipeline.steps.branching_step", "BranchingStep"),
                                         VP_IMPORT("vorl_pipeline.utils.has_inputs_mixin", "HasInputsMixin")));
    step.doc("Runs its branches (each one step or a list of steps) at once. Squashed, one node runs them all on "
             "their own copies of the state, at most `max_concurrency` at a time, and merges their updates in branch "
             "order; expanded, every branch step is a graph node and the branches meet in a merger node.")
        .annotate("squash", "bool")
        .annotate("copy_keys", "frozenset[str] | None")
        .def("__init__",
             "self, name, branches, input_states=None, squash=True, input_map=None, retry_config=None, "
             "error_handler=None, cache=None, copy_keys=None, max_concurrency=None",
             init)
        .def_property("output_state_keys", output_state_keys,
                      {.doc = "The keys the included branch steps write; None when one of them is opaque."})
        .def("_validate_no_non_parallelizable_steps", "self", validate_no_non_parallelizable_steps)
        .def("add_to_graph", "self, graph, previous_endpoints, retry_policy=None", add_to_graph,
             {.doc = "Adds the step as one node (squashed) or as its branch steps and a merger node (expanded); "
                     "returns the new endpoints."})
        .def_async("execute", "self, state, runtime, config=None", vp::Captures{run_anew}, execute,
                   {.doc = "Runs the branches at once on their own states and returns their merged updates, or None."})
        .def("_add_children_to_graph", "self, graph, previous_endpoints, retry_policy", add_children_to_graph)
        .def("_add_to_graph_squashed", "self, graph, previous_endpoints, retry_policy=None", add_to_graph_squashed)
        .def("_add_to_graph_expanded", "self, graph, previous_endpoints, retry_policy=None", vp::Captures{merge_action},
             [](py::handle action, py::handle self, py::handle graph, py::handle previous_endpoints,
                py::handle retry_policy) { return add_to_graph_expanded(self, graph, previous_endpoints, retry_policy, action); })
        .def("_process_sequential_branch", "self, graph, branch, retry_policy=None",
             [](py::handle self, py::handle graph, py::handle branch, py::handle retry_policy) {
                 return process_sequential_branch(graph, branch, retry_policy);
             })
        .def_async("_run_branch", "self, steps, state, runtime, config", run_branch)
        .def("_get_branch_entry_points", "self", get_branch_entry_points)
        .def("_get_entry_nodes", "self", [](py::handle self) { return entries_of(self); },
             {.doc = "The nodes that open the step in the graph: its own node, or an expanded step's branch "
                     "entries (its merger when no branch is wired)."})
        .def("_exclude_branch", "self, branches, branch_name",
             [](py::handle self, py::handle branches, py::handle branch_name) {
                 return exclude_branch(branches, branch_name);
             })
        .def("_resolve_copy_plan", "self, state", resolve_copy_plan)
        .def("_resolve_copy_keys", "self, state", resolve_copy_keys)
        .def("_infer_copy_keys_from_branches", "self, state", infer_copy_keys_from_branches)
        .def("_collect_branch_state_keys", "self, branch",
             [](py::handle self, py::handle branch) { return collect_branch_state_keys(branch); })
        .def("_safe_deepcopy_state", "self, state, copy_keys",
             [](py::handle self, py::handle state, py::handle copy_keys) { return safe_deepcopy_state(state, copy_keys); })
        .def("_get_branch_input_keys", "self, branch",
             [](py::handle self, py::handle branch) { return get_branch_input_keys(branch); })
        .def("_project_state_for_branch", "self, state, branch_input_keys",
             [](py::handle self, py::handle state, py::handle keys) { return project_state_for_branch(state, keys); })
        .def_async("_wrap_with_semaphore", "self, coro, sem=None", wrap_with_semaphore)
        .def("_get_base_diagram", "self", get_base_diagram)
        .def("_create_diagram_structure", "self", create_diagram_structure)
        .def("_add_branch_to_diagram", "self, branch, lines, added_steps, added_edges", add_branch_to_diagram)
        .def("_add_sequential_branch_to_diagram", "self, branch, lines, added_steps, added_edges, merger_name",
             [](py::handle self, py::handle branch, py::handle lines, py::handle added_steps, py::handle added_edges,
                py::handle merger) { add_sequential_branch_to_diagram(self, branch, lines, added_steps, added_edges, merger); })
        .def("_add_single_step_branch_to_diagram", "self, branch, lines, added_steps, added_edges, merger_name",
             [](py::handle self, py::handle branch, py::handle lines, py::handle added_steps, py::handle added_edges,
                py::handle merger) { add_single_step_branch_to_diagram(self, branch, lines, added_steps, added_edges, merger); });
    step.build();
}
