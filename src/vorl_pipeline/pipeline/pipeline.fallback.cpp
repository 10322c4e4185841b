// Pipeline members: the pipeline-level fallback, run by the graph's node error handler for failures that match
// the catch filter, and the log of the nodes it stood in for.
#include "vorl_pipeline/pipeline/pipeline.parts.hpp"
#include "vorl_pipeline/steps/earlier_task_run.hpp"
#include "vorl_pipeline/steps/step_support.hpp"
#include "vorl_pipeline/utils/langgraph_internals.hpp"
#include "vorl_pipeline/utils/redaction.hpp"
#include "vorl_pipeline/utils/step_execution.hpp"

#include <cstdint>
#include <utility>
#include <vector>

namespace vorl::pipeline {

constexpr const char *kHandlerNode = "__default_error_handler__";

// The failed nodes whose updates the fallback handler wrote during one invocation, so that step outputs and
// trace lines name the failed step rather than the handler node.
const py::object &fallback_log_var() {
    return VP_CACHED(vp::call_with_names(VP_IMPORT("contextvars", "ContextVar"), py::make_tuple(VP_STR("default")),
                                         py::str("vorl_pipeline_fallback_nodes"), py::none()));
}

py::object new_fallback_log(py::handle self) {
    if (VP_FIELD(self, "_fallback").is_none()) {
        return py::none();  // no handler node stands in for a failed one
    }
    return VP_IMPORT("types", "SimpleNamespace")(py::arg("names") = py::list(), py::arg("traced") = 0);
}

py::object reported_node(py::handle node, py::handle log, size_t &cursor) {
    if (log.is_none() || !equals(node, py::str(kHandlerNode))) {
        return py::reinterpret_borrow<py::object>(node);
    }
    py::list names = log.attr("names");
    if (cursor < py::len(names)) {
        return names[cursor++];
    }
    return py::reinterpret_borrow<py::object>(node);
}

namespace {

// Raised by the handler in a graph task in place of a failure the catch filter leaves, with that failure as its
// cause. The graph takes the node's own exception, raised again by its handler, for one the handler dealt with:
// it would finish the superstep as if the node had written nothing, and a continue of the thread would find
// nothing left to run. This one fails the superstep, and its saved form tells a continue that the handler passed
// the failure on.
const py::object &failure_passed_on_type() {
    return VP_CACHED(vp::steal_checked(
        PyErr_NewException("vorl_pipeline.pipeline.pipeline.FailurePassedOn", PyExc_Exception, nullptr)));
}

// What the handler raises in a graph task for `node`'s failure that it passes on; the same text for every run.
py::object failure_passed_on(py::handle node) {
    return vp::call(
        failure_passed_on_type(),
        py::str("Node '" + vp::safe_str(node) + "' failed with an error the pipeline's fallback does not catch."));
}

}  // namespace

py::object failure_behind(const py::object &error) {
    if (!vp::isinstance(error, failure_passed_on_type()) || !PyException_GetCause(error.ptr())) {
        return error;
    }
    return error.attr("__cause__");
}

namespace {

// The exceptions reached from `exception` through explicit causes, each once, in order.
std::vector<py::object> cause_chain(py::handle exception) {
    std::vector<py::object> chain;
    py::set seen;
    py::object current = py::reinterpret_borrow<py::object>(exception);
    while (!current.is_none()) {
        py::int_ identity(reinterpret_cast<std::uintptr_t>(current.ptr()));
        if (seen.contains(identity)) {
            break;
        }
        seen.add(identity);
        chain.push_back(current);
        current = py::getattr(current, "__cause__", py::none());
    }
    return chain;
}

bool matches_catch_filter(py::handle self, py::handle exception) {
    std::vector<py::object> chain = cause_chain(exception);
    for (const py::object &link : chain) {
        if (vp::isinstance(link, cancelled_error()) || vp::isinstance(link, node_cancelled_error())) {
            return false;  // a cancellation is never recovered from
        }
    }
    py::object catch_classes = self.attr("catch");
    for (const py::object &link : chain) {
        if (vp::isinstance(link, catch_classes)) {
            return true;
        }
    }
    return false;
}

// Where the run goes on once the fallback stood in for a node: the nodes it goes on to, and the barrier writes
// of the joins the node takes part in.
struct Continuation {
    py::list successors;
    py::list barrier_writes;
};

// A node with neither plain edges nor joins routes the run itself: a result that is no jump goes on through the
// exit its step names. A node whose step names none leaves the run no route.
py::object recovery_exit(py::handle graph, py::handle node, py::handle exception) {
    py::object owner = vorl::steps::node_owner(graph, node);
    py::object step_exit = owner.is_none() ? owner : py::getattr(owner, VP_STR("_recovery_exit"), py::none());
    py::object exit_name = step_exit.is_none() ? step_exit : step_exit(graph, node);
    if (exit_name.is_none()) {
        std::string message = "Node '" + vp::safe_str(node) +
                              "' failed and chooses the next node itself, so the pipeline's fallback cannot stand "
                              "in for it: no route follows from its failure. Give the step a route for this case "
                              "(a default branch) and retry.";
        if (PyExceptionInstance_Check(exception.ptr())) {
            vp::raise_from(runtime_error(), message, exception);
        }
        vp::raise(runtime_error(), message);
    }
    return exit_name;
}

// The way on from the failed `node`, settled before the fallback runs.
Continuation way_on_after(py::handle self, py::handle node, py::handle exception) {
    Continuation way_on;
    py::object graph = self.attr("_graph");
    if (graph.is_none()) {
        return way_on;
    }
    const py::object &end = VP_IMPORT("langgraph.graph", "END");
    bool has_edge = false;
    for (py::handle edge : graph.attr("edges")) {
        if (equals(edge[py::int_(0)], node)) {
            has_edge = true;
            if (!equals(edge[py::int_(1)], end)) {
                way_on.successors.append(edge[py::int_(1)]);
            }
        }
    }
    for (py::handle edge : graph.attr("waiting_edges")) {
        py::object starts = edge[py::int_(0)];
        if (has_key(starts, node)) {
            has_edge = true;
            if (!equals(edge[py::int_(1)], end)) {
                std::string channel = "join:" + std::string(py::str(py::str("+").attr("join")(starts))) + ":" +
                                      std::string(py::str(edge[py::int_(1)]));
                way_on.barrier_writes.append(
                    vp::call(vorl::langgraph::imported<vorl::langgraph::kChannelWriteEntry>(), py::str(channel), node));
            }
        }
    }
    if (!has_edge) {
        py::object exits = recovery_exit(graph, node, exception);
        if (PyTuple_Check(exits.ptr())) {  // a node that jumps on to several
            for (py::handle exit_name : exits) {
                way_on.successors.append(exit_name);
            }
        } else {
            way_on.successors.append(exits);
        }
    }
    return way_on;
}

// The fallback's update stands for the failed node's in the joins it takes part in.
void write_join_barriers(py::handle barrier_writes, py::handle config) {
    if (py::len(barrier_writes) && !config.is_none()) {
        vorl::langgraph::imported<vorl::langgraph::kChannelWrite>().attr("do_write")(config, barrier_writes);
    }
}

// A handler call without an explicit error is refused.
void check_error_given(py::handle error) {
    py::object exception = error.is_none() ? py::object(py::none()) : py::getattr(error, "error", py::none());
    if (!vp::truthy(error) || exception.is_none() || !vp::truthy(exception)) {
        refuse("Pipeline error handler invoked without an explicit error. Pass the error to the handler and retry.");
    }
}

// The `configurable` entry of a run configuration, or None.
py::object configurable_of(py::handle config) {
    return config.is_none() ? py::object(py::none()) : get_item(config, VP_STR("configurable"));
}

// A configuration the graph made for one of its tasks.
bool is_graph_task_config(py::handle config) {
    py::object configurable = configurable_of(config);
    return !configurable.is_none() && !get_item(configurable, VP_STR(vorl::langgraph::kTaskIdKey)).is_none();
}

// The failed node's exception is raised again unless it matches the catch filter; in a graph task it leaves as the
// cause of the handler's passed-on error.
void raise_unless_caught(py::handle self, py::handle node, py::handle exception, py::handle config) {
    if (vp::truthy(self.attr("_matches_catch_filter")(exception))) {
        return;
    }
    if (is_graph_task_config(config)) {
        vp::raise_instance(failure_passed_on(node), exception);
    }
    vp::raise_instance(exception);
}

// The namespace of an error handler's task follows its graph's with the failed task's and its own.
constexpr int kHandlerTaskLevels = 2;

// The refusal to go on past `node`, whose failure (saved as `failure_text`) an earlier run passed on.
py::object failure_passed_on_refusal(py::handle node, py::handle failure_text) {
    return vp::call(runtime_error(),
                    py::str("Node '" + vp::safe_str(node) +
                            "' failed in an earlier run of this thread with an error the pipeline's fallback "
                            "does not catch: " +
                            vorl::redaction::redact_secrets(vp::safe_str(failure_text)) +
                            ". Fix the failure and run the pipeline on a new thread."));
}

// `value` as `saver` hands it back once it has saved it.
py::object as_saved(py::handle saver, py::handle value) {
    py::object serde = saver.attr("serde");
    return serde.attr("loads_typed")(serde.attr("dumps_typed")(value));
}

// On a resume the graph runs the handler task again for a node that failed in an earlier run, and hands it the
// failure's saved text in place of the exception. The catch filter was applied in that run: the task's saved
// failure is the handler's passed-on error when it passed the failure on, or the refusal below when a later run
// refused to go on; else the fallback ran (its writes, question or failure are saved) and runs again as any
// interrupted task does.
vp::Coro refuse_failure_passed_on(py::object node, py::object failure_text, py::object config) {
    vp::Local saver = vorl::steps::run_saver(config);
    if (saver.is_none()) {
        co_return py::none();
    }
    vp::Coro reading = vorl::steps::earlier_task_writes(saver, config, kHandlerTaskLevels);
    py::object writes = co_await std::move(reading);
    py::object refusal = failure_passed_on_refusal(node, failure_text);
    py::object saved_refusal = as_saved(saver, refusal);
    py::object saved_passed_on = as_saved(saver, failure_passed_on(node));
    for (py::handle write : writes) {
        if (equals(write[py::int_(0)], VP_STR(vorl::langgraph::kErrorChannel)) &&
            (equals(write[py::int_(1)], saved_passed_on) || equals(write[py::int_(1)], saved_refusal))) {
            vp::raise_instance(refusal);
        }
    }
    co_return py::none();
}

// The fallback step's direct run on the failed node's state, with the graph's reducers current for the steps it
// runs inline, so that their updates fold as in a node of the graph.
vp::Coro run_fallback(py::object self, py::object fallback_step, py::object state, py::object config) {
    vp::Local keys_token, reducers_token;
    {
        py::object graph = self.attr("_graph");
        auto tokens = vorl::direct_run::set_state_keys(
            py::none(), graph.is_none() ? py::object(py::none()) : vorl::direct_run::channel_reducers(graph));
        keys_token = std::move(tokens.first);
        reducers_token = std::move(tokens.second);
    }
    vp::Local update;
    try {
        py::object run = vp::call(VP_IMPORT("vorl_pipeline.utils.step_execution", "execute_step_direct"), fallback_step,
                                  state, VP_IMPORT("langgraph.runtime", "Runtime")(), config);
        update = co_await run;
    } VP_CATCH_ALL {
        vorl::direct_run::reset_state_keys(keys_token, reducers_token);
        throw;
    }
    vorl::direct_run::reset_state_keys(keys_token, reducers_token);
    co_return update;
}

vp::Coro pipeline_error_handler(py::object self, py::object fallback_step, py::object state, py::object error,
                                py::object config, py::dict kwargs) {
    check_error_given(error);
    vp::Local exception = error.attr("error");
    if (PyExceptionInstance_Check(exception.ptr())) {
        raise_unless_caught(self, error.attr("node"), exception, config);
    } else {
        vp::Coro checking = refuse_failure_passed_on(error.attr("node"), exception, config);
        co_await std::move(checking);
        exception = py::none();
    }
    vp::LocalList successors, barrier_writes;
    {
        Continuation way_on = way_on_after(self, error.attr("node"), error.attr("error"));
        successors = std::move(way_on.successors);
        barrier_writes = std::move(way_on.barrier_writes);
    }
    vp::Coro running = run_fallback(self, fallback_step, state, config);
    vp::Local update;
    if (exception.is_none()) {
        update = co_await std::move(running);
    } else {
        // The node's exception is being handled while the fallback runs (sys.exception() for the fallback, the
        // context of what it raises), as in an except block.
        vp::HandlingScope handling(exception);
        update = co_await std::move(running);
    }
    py::object node = error.attr("node");
    py::object log = fallback_log_var().attr("get")();
    if (!log.is_none()) {
        log.attr("names").attr("append")(node);
    }
    write_join_barriers(barrier_writes, config);
    co_return command_type()(py::arg("update") = update, py::arg("goto") = successors);
}

}  // namespace

void add_fallback_members(vp::ClassBuilder &pipeline) {
    pipeline
        .def_async("_pipeline_error_handler",
                   vp::Signature("self, fallback_step, state, error, config=None, **kwargs")
                       .annotate("error", py::str("NodeError")),
                   pipeline_error_handler)
        .def("_matches_catch_filter", "self, exception", matches_catch_filter);
}

}  // namespace vorl::pipeline
