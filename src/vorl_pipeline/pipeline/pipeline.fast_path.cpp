// Pipeline members: a pipeline nested in another one, run directly (its steps in sequence, without a graph)
// when it qualifies (pipeline.eligibility.cpp), and through its own invocation otherwise.
#include "vorl_pipeline/pipeline/pipeline.parts.hpp"
#include "vorl_pipeline/utils/langgraph_internals.hpp"
#include "vorl_pipeline/steps/lent_checkpointer.hpp"

#include <string>
#include <utility>
#include <vector>

namespace vorl::pipeline {
namespace {

// ---- the nested run -------------------------------------------------------------------------------------

// (nested pipeline, the saver lent to it) while a subgraph step runs a nested pipeline that has no saver of its
// own.
const py::object &lent_checkpointer_var() { return VP_CACHED(module_attr("_LENT_CHECKPOINTER")); }

// Set by a subgraph step to its own name while the nested run it starts begins.
const py::object &nesting_step_var() { return VP_CACHED(module_attr("_NESTING_STEP")); }
// The direct run in progress (an enclosing-run record), which its nested runs extend.
const py::object &nesting_path_var() { return VP_CACHED(module_attr("_NESTING_PATH")); }

// The enclosing-run record: (visible thread id, derived path).
py::object enclosing_run(py::handle thread_id, py::handle path) { return py::make_tuple(thread_id, path); }
py::object enclosing_thread_id(py::handle run) { return run[py::int_(0)]; }
py::object enclosing_path(py::handle run) { return run[py::int_(1)]; }

// The nesting variables as a nested run sets them for what it runs, and puts them back after it. A variable that
// already holds the value is left alone.
class NestingValues {
public:
    // No subgraph step is starting a run, and the direct run in progress is `enclosing` (None: none).
    void enter(py::handle enclosing) {
        step_token_ = set(nesting_step_var(), py::none());
        path_token_ = set(nesting_path_var(), enclosing);
    }
    void restore() {
        if (path_token_) {
            vp::reset_context_var(nesting_path_var(), path_token_);
            path_token_ = py::object();
        }
        if (step_token_) {
            vp::reset_context_var(nesting_step_var(), step_token_);
            step_token_ = py::object();
        }
    }

private:
    // The token that resets `var`, or null when it holds `value` already.
    static py::object set(py::handle var, py::handle value) {
        if (vp::context_value(var).is(value)) {
            return py::object();
        }
        PyObject *token = PyContextVar_Set(var.ptr(), value.ptr());
        if (!token) {
            throw py::error_already_set();
        }
        return py::reinterpret_steal<py::object>(token);
    }

    vp::Local step_token_, path_token_;
};

// The node of the graph run in progress, or None outside one (read where the graph library's get_config
// reads it, without the error it raises outside a run).
py::object current_graph_node() {
    py::object config = vp::context_value(vorl::langgraph::imported<vorl::langgraph::kChildRunnableConfig>());
    if (!vp::truthy(config)) {
        return py::none();
    }
    py::object metadata = get_item(config, VP_STR("metadata"));
    return metadata.is_none() ? py::object(py::none()) : get_item(metadata, VP_STR("langgraph_node"));
}

// The thread of this nesting: the parent's thread id followed by the graph node and the subgraph step that
// lead here, or the path of the enclosing direct run followed by the step; unique per nesting, so no two
// nested pipelines share checkpoints.
std::string nesting_path(py::handle self, py::handle parent_thread_id, py::handle step) {
    std::string path;
    std::vector<std::string> components;
    py::object enclosing = vp::context_value(nesting_path_var());
    if (!enclosing.is_none() && equals(enclosing_thread_id(enclosing), parent_thread_id)) {
        path = py::str(enclosing_path(enclosing));
    } else {
        path = py::str(parent_thread_id);
        py::object node = current_graph_node();
        if (vp::truthy(node)) {
            components.push_back(py::str(node));
        }
    }
    if (vp::truthy(step)) {
        std::string name = py::str(step);
        if (components.empty() || components.back() != name) {
            components.push_back(name);
        }
    }
    if (components.empty()) {
        components.push_back(pipeline_name(self));
    }
    for (const std::string &component : components) {
        path += ":" + component;
    }
    return path;
}

// The entries of `final_state` the nested run wrote or changed: missing from `before`, or bound there to
// another object. Unchanged keys do not come back, so the parent keeps what the nested run did not touch.
py::dict written_entries(py::handle before, py::handle final_state) {
    py::dict written;
    for (auto item : as_dict(final_state)) {
        PyObject *previous = PyDict_Check(before.ptr()) ? PyDict_GetItemWithError(before.ptr(), item.first.ptr())
                                                         : nullptr;
        if (!previous && PyErr_Occurred()) {
            throw py::error_already_set();
        }
        if (previous != item.second.ptr()) {
            written[item.first] = item.second;
        }
    }
    return written;
}

// The thread a nested run through the pipeline's own invocation checkpoints under, for the parent's thread id
// (None without one); the subgraph step running it reads the same to find a pending nested interrupt. In a saver
// the parent lends, the parent's own thread: the lent saver puts the run in the parent task's namespace.
py::object subgraph_thread_id(py::handle self, py::handle parent_thread_id) {
    py::object parent = checked_thread_id(parent_thread_id);
    if (parent.is_none() || lent_checkpointer(self)) {
        return parent;
    }
    return py::str(nesting_path(self, parent, vp::context_value(nesting_step_var())));
}

// The nested run through the pipeline's own invocation, on a thread of its own, with the nesting variables
// cleared for its graph. A stop at an interrupt comes back under "__interrupt__" for the subgraph step to hand
// to the parent run.
vp::Coro run_on_own_thread(py::object self, py::object initial_state, py::object context, py::object thread_id,
                           py::object attributes) {
    vp::Local before = is_state_less(initial_state) ? py::object(py::dict()) : shallow_dump()(initial_state);
    NestingValues scoped;
    scoped.enter(py::none());
    vp::Local result;
    try {
        py::object run = vp::call_method_with_names(
            self, VP_STR("invoke"),
            VP_CACHED(py::make_tuple(VP_STR("context"), VP_STR("thread_id"), VP_STR("trace_attributes"))),
            initial_state, context, thread_id, attributes);
        result = co_await run;
    } catch (py::error_already_set &) {
        scoped.restore();
        throw;
    }
    scoped.restore();
    co_return written_entries(before, result);
}

py::list included_steps(py::handle steps) {
    py::list included;
    for (py::handle step : steps) {
        if (!vp::truthy(step.attr(VP_STR("is_excluded")))) {
            included.append(step);
        }
    }
    return included;
}

vp::Coro invoke_as_subgraph(py::object self, py::object initial_state, py::object context, py::object thread_id) {
    vp::Local steps = self.attr(VP_STR("steps"));
    drop_caches_if_steps_changed(self, steps);
    drop_build_if_property_saver_changed(self);
    vp::Local record = VP_FIELD(self, "_subgraph_eligibility");
    if (record.is_none()) {
        self.attr(VP_STR("_build_subgraph_eligibility"))();
        record = self.attr(VP_STR("_subgraph_eligibility"));
    }
    vp::Local attributes = vorl::tracing::trace_attributes();
    vp::Local effective_thread_id = checked_thread_id(thread_id);
    if (effective_thread_id.is_none()) {
        effective_thread_id = new_uuid_text();
    }
    if (record.is_none() || !vp::truthy(record.attr(VP_STR("eligible"))) || record.attr(VP_STR("state_keys")).is_none()) {
        vp::Coro running = run_on_own_thread(self, initial_state, context, subgraph_thread_id(self, effective_thread_id),
                                             attributes);
        co_return co_await std::move(running);
    }

    // The direct run: the steps in sequence on a state restricted to the state keys, inside one span.
    std::string name = pipeline_name(self);
    vp::Local config = call_member(self, Member::create_runnable_config, create_runnable_config, py::dict(),
                                   effective_thread_id, py::none());
    vp::Local runtime = VP_IMPORT("langgraph.runtime", "Runtime")(
        py::arg("context") = (!context.is_none() && vp::truthy(context)) ? context : py::object(py::dict()));

    InvocationScope scope;
    scope.open(name, py::object());
    NestingValues scoped;  // the path the steps' own nested runs extend
    vp::Local state = py::dict(), before, error;
    try {
        if (nests_pipelines(self, steps)) {
            py::str path(nesting_path(self, effective_thread_id, vp::context_value(nesting_step_var())));
            scoped.enter(enclosing_run(effective_thread_id, path));
        }
        set_invocation_span_attributes(self, scope, name, initial_state, effective_thread_id, attributes);
        vp::Local run_error;
        try {
            vp::Local keys = py::set(record.attr(VP_STR("state_keys")));
            before = shallow_dump()(initial_state);  // the run changes `state`, never this view
            for (auto item : as_dict(before)) {
                if (has_key(keys, item.first)) {
                    state[item.first] = item.second;
                }
            }
            vp::EnteredContext keys_scope;
            keys_scope.enter(VP_IMPORT("vorl_pipeline.utils.step_execution", "state_keys_context")(keys));
            vp::Local step_error;
            try {
                // merges each update into `state` as a graph run would, keeping only the declared keys
                py::object run = VP_IMPORT("vorl_pipeline.utils.step_execution", "execute_sequential_steps")(
                    included_steps(steps), state, runtime, config);
                co_await run;
            } catch (py::error_already_set &e) {
                step_error = e.value();
            }
            if (keys_scope.exit(step_error)) {
                step_error = py::object();
            }
            if (step_error) {
                vp::raise_instance(step_error);
            }
            mark_span_success(self, scope, state, true);
        } catch (py::error_already_set &e) {
            run_error = e.value();
        }
        if (run_error) {
            raise_run_failure(self, scope.span(), run_error);
        }
    } catch (py::error_already_set &e) {
        error = e.value();
    }
    try {
        scoped.restore();
    } catch (py::error_already_set &e) {
        error = e.value();
    }
    scope.close(error);
    co_return written_entries(as_dict(before), state);
}

}  // namespace

py::object lent_checkpointer(py::handle self) {
    return vorl::steps::saver_lent_to(vp::context_value(lent_checkpointer_var()), self);
}

void add_lent_checkpointer(py::handle self, py::dict config) {
    py::object saver = lent_checkpointer(self);
    if (!saver) {
        return;
    }
    py::object configurable = get_item(config, VP_STR("configurable"));
    py::dict lent = PyDict_Check(configurable.ptr()) ? dict_copy(configurable) : py::dict();
    lent[VP_STR(vorl::langgraph::kCheckpointerKey)] = saver;
    config[VP_STR("configurable")] = lent;
}

void add_fast_path_members(vp::Module module, vp::ClassBuilder &pipeline) {
    const py::object &context_var = VP_IMPORT("contextvars", "ContextVar");
    py::object default_keyword = py::make_tuple(VP_STR("default"));
    for (auto [attribute, name] : {std::pair{"_NESTING_STEP", "vorl_pipeline_nesting_step"},
                                   std::pair{"_NESTING_PATH", "vorl_pipeline_nesting_path"},
                                   std::pair{"_LENT_CHECKPOINTER", "vorl_pipeline_lent_checkpointer"}}) {
        module.attr(attribute) = vp::call_with_names(context_var, default_keyword, py::str(name), py::none());
    }
    pipeline
        .def_async("_invoke_as_subgraph", "self, initial_state, *, context=None, thread_id=None", invoke_as_subgraph)
        .def("_subgraph_thread_id", "self, thread_id", subgraph_thread_id,
             {.doc = "The thread a run as a nested pipeline checkpoints under, for the parent's thread id."});
}

}  // namespace vorl::pipeline
