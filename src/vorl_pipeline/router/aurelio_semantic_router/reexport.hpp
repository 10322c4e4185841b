// What the deprecated re-export modules share: each binds the moved classes under the old path and
// logs its deprecation line the first time that path loads in the process.
#pragma once

#include "native/bridge.hpp"

#include <initializer_list>
#include <string>
#include <unordered_set>

namespace vorl::legacy {
namespace py = pybind11;

// Binds `names` of `new_module` on the old path `module` (also as its __all__); the deprecation line
// names both paths.
inline void reexport(vp::Module module, const char *new_module, std::initializer_list<const char *> names) {
    const std::string old_path = py::str(module.attr("__name__"));
    std::string listed;
    for (const char *name : names) {
        listed += (listed.empty() ? "" : ", ") + std::string(name);
    }
    module.doc() = "Deprecated import path of " + listed +
                   ": kept for backward compatibility with code that imports from the old location. Use " +
                   new_module + " instead.";
    py::object logger_manager = vp::Module::import("vorl_core.utils.logger_manager").attr("LoggerManager");
    module.attr("LoggerManager") = logger_manager;
    vp::Module moved = vp::Module::import(new_module);
    for (const char *name : names) {
        module.attr(name) = moved.attr(name);
    }
    py::object logger = logger_manager().attr("get_logger")(old_path);
    module.attr("logger") = logger;
    // A path removed from sys.modules and imported again does not log a second time.
    static std::unordered_set<std::string> logged;
    if (!logged.contains(old_path)) {
        logger.attr("warning")("Importing from " + old_path + " is deprecated and will be removed in v0.6. Use " +
                               new_module + " instead.");
        logged.insert(old_path);
    }
    vp::set_all(module, names);
}

}  // namespace vorl::legacy
