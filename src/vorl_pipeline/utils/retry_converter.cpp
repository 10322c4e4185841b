// Converting the core library's retry settings into LangGraph's retry policy.
#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

namespace {
namespace py = pybind11;

// Turns a retry configuration into a LangGraph retry policy. Module initialisation fetches the
// settings, builds the matcher class and binds it to the conversion function. A conversion copies
// the delays and the jitter, works out the attempt count and wraps the exception classes in a
// matcher, which serves as the policy's test of whether an error is retried. The backoff factor is
// read through this pointer during each conversion, so initialisation has to set it before a
// conversion can run.
PyObject *converter_module = nullptr;  // this module, for its BASE_EXPONENTIAL_BACKOFF global

// The type check comes first because PyType_IsSubtype needs a real type object: an instance such
// as ValueError("x") stops there and gives false.
bool is_exception_class(py::handle value) {
    return PyType_Check(value.ptr()) && PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(value.ptr()),
                                                         reinterpret_cast<PyTypeObject *>(PyExc_BaseException));
}

// `retry_on_exceptions` as a tuple of exception classes.
py::tuple exception_classes(py::handle value) {
    // A lone class becomes a tuple of one, so ValueError and (ValueError,) give matchers that
    // compare equal.
    if (is_exception_class(value)) {
        return py::make_tuple(value);
    }
    // A list or set is copied into a new tuple, so later changes to it do not reach the matcher.
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()) || PyAnySet_Check(value.ptr())) {
        py::tuple classes = py::tuple(py::reinterpret_borrow<py::object>(value));
        // An empty collection passes this check and gives an empty tuple, which no error matches.
        bool all_classes = true;
        for (py::handle item : classes) {
            all_classes = all_classes && is_exception_class(item);
        }
        if (all_classes) {
            return classes;
        }
    }
    vp::raise(vorl::errors::type_error(),
              "retry_on_exceptions must be an exception class or a tuple of exception classes, got " +
                  vp::safe_repr(value) + ". Pass exception classes and retry.");
}

// True when `error` or an error in its cause chain (__cause__, original_error) is one of `classes`.
bool chain_matches(py::handle error, py::handle classes) {
    // An explicit stack walks the chain depth first. For an error A with cause B and
    // original_error C the order is A, C, B, since the link pushed last is popped first.
    std::vector<PyObject *> pending{error.ptr()};
    std::vector<PyObject *> seen;
    // Both lookups below hand over new references, while the two vectors above hold bare pointers.
    // Without these owners a link made on the fly could be freed while pending, or its address
    // reused and taken for one already seen.
    std::vector<py::object> keep;  // holds the chain links read on the way
    while (!pending.empty()) {
        PyObject *current = pending.back();
        pending.pop_back();
        // original_error may hold None or some other value that is no exception, and links may
        // form a cycle; skipping both keeps the walk finite.
        if (!PyExceptionInstance_Check(current) || std::find(seen.begin(), seen.end(), current) != seen.end()) {
            continue;
        }
        seen.push_back(current);
        if (vp::isinstance(current, classes)) {
            return true;
        }
        // Only the explicit cause is followed, not __context__: an error raised with `from
        // KeyError()` matches KeyError, one merely raised while a KeyError was being handled does
        // not.
        if (PyObject *cause = PyException_GetCause(current)) {
            keep.push_back(py::reinterpret_steal<py::object>(cause));
            pending.push_back(cause);
        }
        PyObject *original = nullptr;
        // A missing attribute gives 0 and leaves the pointer null; a negative result means that
        // reading it raised, and that error goes to the caller.
        if (PyObject_GetOptionalAttr(current, VP_STR("original_error").ptr(), &original) < 0) {
            throw py::error_already_set();
        }
        if (original) {
            keep.push_back(py::reinterpret_steal<py::object>(original));
            pending.push_back(original);
        }
    }
    return false;
}

py::object build_matcher_class(vp::Module module) {
    vp::ClassBuilder matcher(module, "_CauseChainMatcher");
    matcher.doc("Retry filter: matches an error when it, or an error in its cause chain (__cause__, "
                "original_error), is an instance of one of `exceptions`.")
        .def("__init__", "self, exceptions",
             [](py::handle self, py::handle exceptions) {
                 // Normalising here makes a bad value fail when the policy is built, not when the
                 // first error arrives.
                 self.attr(VP_STR("exceptions")) = exception_classes(exceptions);
             })
        .def("__call__", "self, error",
             [](py::handle self, py::handle error) { return chain_matches(error, self.attr(VP_STR("exceptions"))); })
        .def("__eq__", "self, other",
             [](py::handle self, py::handle other) -> py::object {
                 // The types must be identical; for anything else NotImplemented lets Python try
                 // the other operand's comparison.
                 if (!py::type::handle_of(other).is(py::type::handle_of(self))) {
                     return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                 }
                 // The same tuple feeds __hash__, so equal matchers also hash alike.
                 return py::bool_(self.attr(VP_STR("exceptions")).equal(other.attr(VP_STR("exceptions"))));
             })
        .def("__hash__", "self", [](py::handle self) { return py::int_(py::hash(self.attr(VP_STR("exceptions")))); })
        .def("__repr__", "self", [](py::handle self) {
            return py::str("_CauseChainMatcher({!r})").format(self.attr(VP_STR("exceptions")));
        });
    return matcher.build();
}

py::object retry_config_to_langgraph_policy(py::handle matcher_class, py::handle config) {
    if (config.is_none()) {
        return py::none();
    }
    py::object max_attempts = py::int_(1);
    // The policy counts the first run as an attempt: max_retries of 3 gives 4 attempts, while 0 or
    // a negative number leaves the single attempt set above.
    if (py::object(config.attr(VP_STR("max_retries"))) > py::int_(0)) {
        max_attempts = py::object(config.attr(VP_STR("max_retries"))) + py::int_(1);
    }
    py::dict kwargs;
    kwargs["initial_interval"] = config.attr(VP_STR("base_delay"));
    // Read from the module at each call, so a value assigned to the module attribute later applies
    // to the policies converted after that.
    kwargs["backoff_factor"] = py::handle(converter_module).attr(VP_STR("BASE_EXPONENTIAL_BACKOFF"));
    kwargs["max_interval"] = config.attr(VP_STR("max_delay"));
    kwargs["max_attempts"] = max_attempts;
    kwargs["jitter"] = config.attr(VP_STR("jitter"));
    kwargs["retry_on"] = matcher_class(config.attr(VP_STR("retry_on_exceptions")));
    return VP_IMPORT("langgraph.types", "RetryPolicy")(**kwargs);
}

// (BASE_EXPONENTIAL_BACKOFF, RetryConfig) from the core library's current module, else its older one.
std::pair<py::object, py::object> retry_settings() {
    // Both names come from the same module, so a backoff value is never paired with a class from
    // the other location.
    for (const char *location : {"vorl_core.retry", "vorl_core.utils.retry"}) {
        try {
            vp::Module source = vp::Module::import(location);
            return {source.attr("BASE_EXPONENTIAL_BACKOFF"), source.attr("RetryConfig")};
        } catch (py::error_already_set &e) {
            // An AttributeError counts as well: the module may exist without one of the two names.
            // Other errors, and any failure at the last location, are passed on.
            bool import_failed = e.matches(PyExc_ImportError) || e.matches(PyExc_AttributeError);
            if (!import_failed || std::string_view(location) == "vorl_core.utils.retry") {
                throw;
            }
        }
    }
    return {};
}

}  // namespace

VP_MODULE("vorl_pipeline.utils.retry_converter", false) {
    module.doc() = "Converts retry settings into LangGraph retry policies.";
    auto [backoff, retry_config] = retry_settings();
    module.attr("BASE_EXPONENTIAL_BACKOFF") = backoff;
    module.attr("RetryConfig") = retry_config;
    py::object retry_policy = vp::Module::import("langgraph.types").attr("RetryPolicy");
    module.attr("RetryPolicy") = retry_policy;
    // The pointer owns a strong reference; if initialisation runs again, the macro stores the new
    // module before dropping the old one.
    Py_XSETREF(converter_module, py::object(module).release().ptr());
    py::object matcher_class = build_matcher_class(module);

    auto optional = [](py::handle type) { return vp::type_union({type, py::none()}); };
    // The matcher class is bound as the leading argument, so Python callers pass only
    // retry_config.
    vp::def(module, "retry_config_to_langgraph_policy",
            vp::Signature("retry_config").annotate("retry_config", optional(retry_config)).returns(optional(retry_policy)),
            {matcher_class}, retry_config_to_langgraph_policy,
            {.doc = "The retry policy of `retry_config` (None for None): max_retries + 1 attempts, base_delay "
                    "growing by BASE_EXPONENTIAL_BACKOFF up to max_delay, retrying errors whose cause chain "
                    "holds one of retry_on_exceptions."});
}
