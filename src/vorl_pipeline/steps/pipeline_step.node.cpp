// Part of vorl_pipeline.steps.pipeline_step: the step's graph node, which runs `execute` inside its span
// with its debug lines and hands failures to the error handler (its members: pipeline_step.node_members.cpp).
#include "vorl_pipeline/observability/tracing.hpp"
#include "vorl_pipeline/steps/pipeline_step.hpp"
#include "vorl_pipeline/steps/pipeline_step.parts.hpp"
#include "vorl_pipeline/steps/step_failure.hpp"
#include "vorl_pipeline/utils/async_utils.hpp"
#include "vorl_pipeline/utils/langgraph_internals.hpp"

#include <optional>
#include <string>

namespace vorl::steps {
namespace {
using vp::Coro;

constexpr const char *kTracing = "vorl_pipeline.observability.tracing";

#define ERROR_CATEGORY(name) VP_CACHED(VP_IMPORT(kTracing, "ErrorCategory").attr(name))

// Calls a tracing or logging helper whose ordinary failures must not change the step's outcome.
template <typename F>
void quietly(F &&call) {
    try {
        call();
    } catch (py::error_already_set &e) {
        vp::catch_exception(e);
    }
}

py::object thread_id_of(py::handle config) {
    if (config.is_none() || !is_present(config)) {
        return py::none();
    }
    py::object configurable;
    if (PyDict_Check(config.ptr())) {
        PyObject *found = vp::dict_entry(config.ptr(), VP_STR("configurable"));
        if (!found) {
            return py::none();
        }
        configurable = py::reinterpret_borrow<py::object>(found);
    } else {
        configurable = config.attr(VP_STR("get"))(VP_STR("configurable"), py::dict());
    }
    if (PyDict_Check(configurable.ptr())) {
        PyObject *found = vp::dict_entry(configurable.ptr(), VP_STR("thread_id"));
        return found ? py::reinterpret_borrow<py::object>(found) : py::object(py::none());
    }
    return configurable.attr(VP_STR("get"))(VP_STR("thread_id"));
}

// The native parts of the `execute` that `self.execute` finds, by the class entries declared with them. Null for any
// other execute, which may read its configuration.
vp::NativeBodies<const NativeExecute *> &native_executes() {
    static auto *executes = new vp::NativeBodies<const NativeExecute *>();  // never destroyed: outlives the interpreter
    return *executes;
}

const NativeExecute *native_execute_of(py::handle self) {
    const auto *found = native_executes().find(self);
    return found ? found->body : nullptr;
}

// Inside the catch of a failure of a native execute's awaited work: what the step raises in its place, or the
// failure itself.
[[noreturn]] void fail_native(const NativeExecute &parts, py::handle self, const py::error_already_set &e) {
    if (parts.fail) {
        parts.fail(self, vp::catch_exception(e));
    }
    throw;
}

// The generated thread id a step should see when `config` (a mapping whose "configurable" entry, if any, is one
// too) shows none; None when it shows one, or when the invocation handed its own to the graph library.
py::object missing_thread_id(py::handle config, py::handle shown) {
    if (!PyDict_Check(config.ptr()) || !shown.is_none()) {
        return py::none();
    }
    PyObject *configurable = vp::dict_entry(config.ptr(), VP_STR("configurable"));
    if (configurable && !PyDict_Check(configurable)) {
        return py::none();
    }
    return vorl::tracing::invocation_thread_id();
}

// The "configurable" of the graph library's configuration of one task (made afresh for the task, so it may show
// a generated thread id in place); nullptr for any other configuration.
PyObject *task_configurable(py::handle config) {
    PyObject *configurable = PyDict_Check(config.ptr()) ? vp::dict_entry(config.ptr(), VP_STR("configurable")) : nullptr;
    return configurable && PyDict_CheckExact(configurable) && vp::dict_entry(configurable, VP_STR(vorl::langgraph::kTaskIdKey))
               ? configurable
               : nullptr;
}

void show_thread_id(PyObject *configurable, py::handle generated) {
    if (PyDict_SetItem(configurable, VP_STR("thread_id").ptr(), generated.ptr()) < 0) {
        throw py::error_already_set();
    }
}

// `config` showing `generated` under "configurable": a task's own in place; any other is copied, and stays as it is.
py::object config_showing(py::handle config, py::handle generated) {
    if (PyObject *own = task_configurable(config)) {
        show_thread_id(own, generated);
        return py::reinterpret_borrow<py::object>(config);
    }
    PyObject *configurable = vp::dict_entry(config.ptr(), VP_STR("configurable"));
    auto copy = [](PyObject *dict) {
        PyObject *copied = dict ? PyDict_Copy(dict) : PyDict_New();
        if (!copied) {
            throw py::error_already_set();
        }
        return py::reinterpret_steal<py::dict>(copied);
    };
    py::dict result = copy(config.ptr());
    py::dict shown = copy(configurable);
    shown[VP_STR("thread_id")] = generated;
    result[VP_STR("configurable")] = shown;
    return result;
}

// Raises `error` again as it was raised (its traceback kept, no new context).
[[noreturn]] void raise_again(py::handle error) {
    PyErr_SetRaisedException(Py_NewRef(error.ptr()));
    throw py::error_already_set();
}

bool debug_enabled_for(py::handle logger) {
    return vp::logger_enabled_for(logger, VP_CACHED(py::int_(kDebugLevel)));
}

std::string log_prefix(py::handle self, py::handle thread_id) {
    std::string prefix = is_present(thread_id) ? "|thread: " + utf8(text_of(thread_id)) + "|" : "|thread: N/A|";
    return prefix + "|step: " + utf8(text_of(self.attr(VP_STR("name")))) + "|";
}

// The summary in a debug line, through the step so that a replaced `_summarize_log_value` is used.
std::string log_summary(py::handle self, py::handle value) {
    return utf8(text_of(self.attr(VP_STR("_summarize_log_value"))(value)));
}

bool is_awaitable(py::handle value) {
    PyTypeObject *type = Py_TYPE(value.ptr());
    return !value.is_none() && !PyDict_Check(value.ptr()) && type->tp_as_async && type->tp_as_async->am_await;
}

}  // namespace

// The node configuration the step sees: with the thread id of its invocation when that was generated and not
// handed to the graph library.
py::object config_for_step(py::object config) {
    py::object generated = missing_thread_id(config, thread_id_of(config));
    return generated.is_none() ? config : config_showing(config, generated);
}

Coro run_node(py::object self, py::object state, py::object runtime, py::object config, bool for_cache) {
    const NativeExecute *native_execute = native_execute_of(self);
    vp::Local logger = VP_FIELD(self, "_logger");
    bool debug_enabled = debug_enabled_for(logger);
    // Without a tracer provider every span would be a non-recording one: open none.
    const bool traced = vorl::tracing::spans_may_record();

    // The thread id shows in the debug lines and on the span, and in the configuration an execute other than a
    // native one may read; a native execute is handed the graph's configuration as it is. A task's own shows the
    // generated id whatever step runs first in its node, so that all the node runs reads the same configuration.
    vp::Local thread_id = py::none();
    if (debug_enabled || traced || !native_execute) {
        thread_id = thread_id_of(config);
        py::object generated = missing_thread_id(config, thread_id);
        if (!generated.is_none()) {
            if (native_execute) {
                if (PyObject *own = task_configurable(config)) {
                    show_thread_id(own, generated);
                }
            } else {
                config = config_showing(config, generated);
            }
            thread_id = std::move(generated);
        }
    } else if (PyObject *own = task_configurable(config); own && !vp::dict_entry(own, VP_STR("thread_id"))) {
        py::object generated = vorl::tracing::invocation_thread_id();
        if (!generated.is_none()) {
            show_thread_id(own, generated);
        }
    }
    std::string prefix = debug_enabled ? log_prefix(self, thread_id) : std::string();
    vorl::tracing::CurrentSpan current;
    vp::Local span = py::none();
    if (traced) {
        py::str span_name = py::reinterpret_steal<py::str>(
            PyUnicode_Concat(VP_STR("pipeline.step.").ptr(), text_of(VP_FIELD(self, "name")).ptr()));
        span = current.enter(span_name);
    }

    vp::Local outcome = py::none();
    std::optional<py::error_already_set> failure;  // what leaves the node
    bool exception_occurred = false;
    bool handled = false;
    bool passes_through = false;  // control flow leaves the span as if nothing happened
    try {
        if (traced) {
            quietly([&] {
                static vp::OwnMembers own{VP_STR("_set_step_span_attributes")};
                if (own.inherited(self, step_class)) {
                    set_span_attributes(self, span, state, thread_id);
                } else {
                    self.attr(VP_STR("_set_step_span_attributes"))(span, state, thread_id);
                }
            });
        }
        if (debug_enabled) {
            debug_line(logger, prefix + "ENTRY| Input: " + log_summary(self, state));
        }
        vp::Local error;  // what execute raised
        try {
            if (native_execute) {
                // The step's own parts, awaited in this frame.
                bool awaits_result = false;
                outcome = native_execute->start(self, state, runtime, awaits_result);
                if (!outcome) {
                    outcome = py::none();
                } else {
                    try {
                        outcome = co_await outcome;
                        if (awaits_result && vorl::async_utils::is_awaitable(outcome)) {
                            outcome = co_await outcome;
                        }
                    } catch (py::error_already_set &e) {
                        fail_native(*native_execute, self, e);
                    }
                    outcome = native_execute->finish(self, outcome);
                }
            } else {
                py::object executing = vp::call_method(self, VP_STR("execute"), state, runtime, config);
                outcome = co_await executing;
            }
        } catch (py::error_already_set &e) {
            error = e.value();
        }
        if (!error) {
            if (traced) {
                quietly([&] { vorl::tracing::mark_span_success(span, outcome); });
            }
        } else {
            bool cancelled = vorl::steps::is_cancellation(error);
            if (!cancelled && vp::is_control_flow(error)) {
                passes_through = true;
                raise_again(error);
            }
            exception_occurred = true;
            if (cancelled) {
                quietly([&] {
                    py::object context = self.attr(VP_STR("_get_error_context"))(error, state);
                    vorl::steps::prefix_message_once(error, py::str(context), ": ");
                });
            }
            if (traced) {
                quietly([&] {
                    vorl::tracing::mark_span_error(span, error,
                                                   cancelled ? ERROR_CATEGORY("CANCELLED") : ERROR_CATEGORY("GENERIC"));
                });
            }
            if (cancelled) {
                // The handler logs it (and may prefix it); the node stays cancelled whatever it returns.
                try {
                    self.attr(VP_STR("_handle_execution_error"))(error, state, runtime);
                } catch (py::error_already_set &e) {
                    if (!vorl::steps::is_cancellation(e.value()) && vp::is_control_flow(e.value())) {
                        throw;
                    }
                    if (!e.value().is(error)) {
                        PyException_SetContext(error.ptr(), py::object(e.value()).release().ptr());
                    }
                }
                raise_again(error);
            }
            // The handler's outcome takes the failure's place. It runs as an except block would: the failure
            // is sys.exception() for it and the context of what it raises.
            vp::HandlingScope handling(error);
            outcome = self.attr(VP_STR("_handle_execution_error"))(error, state, runtime);
            if (is_awaitable(outcome)) {
                outcome = co_await outcome;
            }
            handled = true;
        }
    } catch (py::error_already_set &e) {
        failure = e;
    }

    if (debug_enabled) {
        try {
            std::string suffix;
            if (exception_occurred) {
                suffix = " Error occurred during execution";
            } else if (!failure && !outcome.is_none()) {
                suffix = " Output: " + log_summary(self, outcome);
            }
            debug_line(logger, prefix + "EXIT|" + suffix);
        } catch (py::error_already_set &e) {
            failure = e;
        }
    }

    if (traced) {
        current.exit(failure && !passes_through ? failure->value() : py::object());
    }
    if (failure) {
        if (!passes_through) {
            vorl::steps::record_failed_step(failure->value(), self);
        }
        throw *failure;
    }
    if (for_cache && handled) {
        vp::raise_instance(py::reinterpret_borrow<py::object>(handled_failure)(outcome));
    }
    co_return outcome;
}

Coro run_native_execute(const NativeExecute &parts, py::object self, py::object state, py::object runtime) {
    bool awaits_result = false;
    vp::Local result = parts.start(self, state, runtime, awaits_result);
    if (!result) {
        co_return py::none();
    }
    try {
        result = co_await result;
        if (awaits_result && vorl::async_utils::is_awaitable(result)) {
            result = co_await result;
        }
    } catch (py::error_already_set &e) {
        fail_native(parts, self, e);
    }
    co_return parts.finish(self, result);
}

void declare_native_execute(py::handle cls, const NativeExecute &parts) {
    native_executes().add(cls, VP_STR("execute"), &parts);
}

}  // namespace vorl::steps
