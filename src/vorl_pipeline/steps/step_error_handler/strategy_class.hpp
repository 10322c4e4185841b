// The class every error-handler strategy module builds: a BaseStepErrorHandler subclass whose __init__
// sets the strategy's log level, then its own fields, and whose _handle is the strategy.
#pragma once

#include "native/bridge.hpp"

#include <memory>

namespace vorl::steps {

struct StrategyClass {
    const char *name;
    const char *doc;
    const char *init_signature;  // "self" and the strategy's own parameters
    int log_level;
    vp::SyncImpl handle;          // _handle(self, error, state, runtime, context)
    vp::SyncImpl set_fields = {};  // stores the strategy's own parameters after the base __init__
};

inline void build_strategy_class(pybind11::module_ module, StrategyClass strategy) {
    namespace py = pybind11;
    py::object base = py::module_::import("vorl_pipeline.steps.step_error_handler.step_error_handler")
                          .attr("BaseStepErrorHandler");
    auto defined = std::make_shared<py::handle>();  // the class, for super() in __init__; lives as long as the module
    vp::ClassBuilder cls(module, strategy.name, py::make_tuple(base));
    cls.doc(strategy.doc)
        .def("__init__", strategy.init_signature,
             [defined, level = strategy.log_level, set_fields = strategy.set_fields](vp::Args &a) {
                 vp::super_of(*defined, a[0]).attr("__init__")(py::arg("log_level") = level);
                 if (set_fields) {
                     set_fields(a);
                 }
                 return py::object(py::none());
             })
        .def("_handle", "self, error, state, runtime, context", std::move(strategy.handle));
    *defined = cls.build().release();
}

}  // namespace vorl::steps
