// The class every error-handler strategy module builds: a BaseStepErrorHandler subclass whose __init__
// sets the strategy's log level, then stores the strategy's own parameter, and whose _handle is the strategy.
#pragma once

#include "native/bridge.hpp"

namespace vorl::steps {

// _handle(self, error, state, runtime, context): the update that replaces the step's result, or raises.
using StrategyHandle = pybind11::object (*)(pybind11::handle self, pybind11::handle error, pybind11::handle state,
                                            pybind11::handle runtime, pybind11::handle context);
// What the strategy stores for its own parameter, given the value passed to __init__.
using StrategyField = pybind11::object (*)(pybind11::handle value);

struct StrategyClass {
    const char *name;
    const char *doc;
    int log_level;
    StrategyHandle handle;
    const char *field = nullptr;       // the strategy's own __init__ parameter, stored under the same name
    const char *field_type = nullptr;  // the stored attribute's type, as Python source
    StrategyField store = nullptr;     // what is stored for it (the value itself when unset); refuses a wrong value
};

inline void build_strategy_class(vp::Module module, const StrategyClass &strategy) {
    namespace py = pybind11;
    py::object base = vp::Module::import("vorl_pipeline.steps.step_error_handler.step_error_handler")
                          .attr("BaseStepErrorHandler");
    vp::ClassBuilder builder(module, strategy.name, py::make_tuple(base));
    builder.doc(strategy.doc).def("_handle", "self, error, state, runtime, context", strategy.handle);
    if (strategy.field_type) {
        builder.annotate(strategy.field, strategy.field_type);
    }
    py::object cls = builder.build();

    // __init__ is made once the class exists: it calls super() through the class it is given as a capture.
    const std::string qualname = std::string(strategy.name) + ".__init__";
    const std::string module_name = py::str(module.attr("__name__"));
    py::object level = py::int_(strategy.log_level);
    auto init_base = [](py::handle cls, py::handle level, py::handle self) {
        vp::super_of(cls, self).attr("__init__")(py::arg("log_level") = level);
    };
    if (!strategy.field) {
        cls.attr("__init__") = vp::make_function("__init__", qualname, module_name, "self", vp::Captures{cls, level},
                                                 init_base);
        return;
    }
    py::object field = py::str(strategy.field);
    cls.attr("__init__") = vp::make_function(
        "__init__", qualname, module_name, vp::Signature(("self, " + std::string(strategy.field)).c_str()),
        vp::Captures{cls, level, field},
        [init_base, store = strategy.store](py::handle cls, py::handle level, py::handle field, py::handle self,
                                            py::handle value) {
            py::object stored = store ? store(value) : py::reinterpret_borrow<py::object>(value);
            init_base(cls, level, self);
            py::setattr(self, field, stored);
        });
}

}  // namespace vorl::steps
