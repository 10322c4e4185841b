// The coded errors of the package: an abstract root over the core library's BaseError and one
// concrete class per kind, each also deriving from the built-in exception of the same meaning.
#include "native/bridge.hpp"

namespace {
namespace py = pybind11;

// Makes the package's error classes from a table: each CodedError row becomes a class that derives
// from both BasePipelineError and a built-in exception, so PipelineKeyError is caught by handlers
// for either. The abstract root is built first, since the rows' classes need it as their base, and
// it derives in turn from the core library's BaseError. A row's builtin pointer is borrowed from
// the interpreter.
struct CodedError {
    const char *name;
    PyObject *builtin;
    const char *code;
    const char *default_message;
    const char *doc;
};

}  // namespace

VP_MODULE("vorl_pipeline.exceptions", false) {
    module.doc() = "Coded errors raised by the pipeline package.";
    py::object base_error = vp::Module::import("vorl_core.exceptions").attr("BaseError");
    module.attr("BaseError") = base_error;

    // The abstract flag goes to the root alone, as a class keyword; the concrete classes set a
    // code and a default message instead.
    py::dict abstract;
    abstract["abstract"] = py::bool_(true);
    vp::ClassBuilder root(module, "BasePipelineError", py::make_tuple(base_error), abstract);
    root.doc("Base class of every error raised by the pipeline package.");
    py::object root_class = root.build();

    // The built-in exception pointers are read while the module body runs, when the interpreter
    // has already set them. Two rows share RuntimeError, so a handler for it catches both, and
    // their codes tell them apart.
    const CodedError errors[] = {
        {"PipelineKeyError", PyExc_KeyError, "VORL-PIPE-KEY",
         "A required key is missing. Add the key to the state, config or input map and try again.",
         "A required key is missing from the state, the run configuration or an input map."},
        {"PipelineNotImplementedError", PyExc_NotImplementedError, "VORL-PIPE-NOT-IMPLEMENTED",
         "This functionality is not implemented. Please override it in a subclass.",
         "A method that a subclass must override was not overridden."},
        {"PipelineRuntimeError", PyExc_RuntimeError, "VORL-PIPE-RUNTIME",
         "The pipeline failed during building or execution. Please check the pipeline configuration and "
         "inputs, then try again.",
         "A pipeline or step failed while building or executing."},
        {"PipelineTypeError", PyExc_TypeError, "VORL-PIPE-TYPE",
         "A value of an unexpected type was provided. Please check the argument types.",
         "A pipeline, step or component received a value of an unexpected type."},
        {"PipelineValueError", PyExc_ValueError, "VORL-PIPE-VALIDATION",
         "Pipeline validation failed. Check the provided values, the step inputs and the pipeline state.",
         "A pipeline, step, component or the state has an invalid value."},
        {"RouterProviderError", PyExc_RuntimeError, "VORL-PIPE-ROUTER-PROVIDER",
         "A router provider call failed. Please check the configuration or try again.",
         "A router's model or search provider failed while routing."},
    };
    for (const CodedError &error : errors) {
        // The root comes first among the bases, so what it or BaseError defines is found before
        // the built-in's version, such as KeyError's __str__, which shows its message in quotes.
        vp::ClassBuilder cls(module, error.name, py::make_tuple(root_class, py::handle(error.builtin)));
        cls.doc(error.doc).attr("code", py::str(error.code)).attr("default_message", py::str(error.default_message));
        cls.build();
    }
}
