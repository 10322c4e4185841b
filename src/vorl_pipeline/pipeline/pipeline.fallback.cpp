// Pipeline members: the pipeline-level fallback, run by the graph's node error handler for failures that match
// the catch filter, and the log of the nodes it stood in for.
#include "vorl_pipeline/pipeline/pipeline.parts.hpp"

#include <cstdint>
#include <vector>

namespace vorl::pipeline {

constexpr const char *kHandlerNode = "__default_error_handler__";

// The failed nodes whose updates the fallback handler wrote during one invocation, so that step outputs and
// trace lines name the failed step rather than the handler node.
const py::object &fallback_log_var() {
    return VP_CACHED(
        VP_IMPORT("contextvars", "ContextVar")("vorl_pipeline_fallback_nodes", py::arg("default") = py::none()));
}

py::object new_fallback_log(py::handle self) {
    if (VORL_FIELD(self, "_fallback").is_none()) {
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

// After the fallback stands in for `node`, the run goes on where the node's edges lead: plain successors through
// the returned command, joins through the barrier the node would have written.
py::list resume_after_fallback(py::handle self, py::handle node, py::handle config) {
    py::list successors;
    py::object graph = self.attr("_graph");
    if (graph.is_none()) {
        return successors;
    }
    const py::object &end = VP_IMPORT("langgraph.graph", "END");
    for (py::handle edge : graph.attr("edges")) {
        if (equals(edge[py::int_(0)], node) && !equals(edge[py::int_(1)], end)) {
            successors.append(edge[py::int_(1)]);
        }
    }
    py::list barrier_writes;
    for (py::handle edge : graph.attr("waiting_edges")) {
        py::object starts = edge[py::int_(0)];
        if (has_key(starts, node) && !equals(edge[py::int_(1)], end)) {
            std::string channel = "join:" + std::string(py::str(py::str("+").attr("join")(starts))) + ":" +
                                  std::string(py::str(edge[py::int_(1)]));
            barrier_writes.append(VP_IMPORT("langgraph.pregel._write", "ChannelWriteEntry")(channel, node));
        }
    }
    if (py::len(barrier_writes) && !config.is_none()) {
        VP_IMPORT("langgraph.pregel._write", "ChannelWrite").attr("do_write")(config, barrier_writes);
    }
    return successors;
}

// The failed node's exception, once it matches the catch filter; raised again otherwise.
py::object recovered_exception(py::handle self, py::handle error) {
    py::object exception = error.is_none() ? py::object(py::none()) : py::getattr(error, "error", py::none());
    if (!vp::truthy(error) || exception.is_none() || !vp::truthy(exception)) {
        refuse("Pipeline error handler invoked without an explicit error. Pass the error to the handler and retry.");
    }
    if (!vp::truthy(self.attr("_matches_catch_filter")(exception))) {
        vp::raise_instance(exception);
    }
    return exception;
}

// The fallback step's direct run on the failed node's state, while the node's exception is being handled
// (sys.exception() for the fallback, the context of what it raises), as in an except block.
vp::Coro pipeline_error_handler(py::object self, py::object fallback_step, py::object state, py::object error,
                                py::object config, py::dict kwargs) {
    vp::Local update;
    {
        vp::HandlingScope handling(recovered_exception(self, error));
        py::object run = VP_IMPORT("vorl_pipeline.utils.step_execution", "execute_step_direct")(
            fallback_step, state, VP_IMPORT("langgraph.runtime", "Runtime")(), config);
        update = co_await run;
    }
    py::object node = error.attr("node");
    py::object log = fallback_log_var().attr("get")();
    if (!log.is_none()) {
        log.attr("names").attr("append")(node);
    }
    py::list successors = resume_after_fallback(self, node, config);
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
