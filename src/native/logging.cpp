/*
 * Answers from the logger's own instance dict when nothing can have changed what the standard
 * method would say, and falls through to a real method call as soon as one check fails.
 */
#include "native/logging.hpp"

#include "native/members.hpp"

namespace vp {

bool logger_enabled_for(py::handle logger, py::handle level) {
    const py::object &standard_class = VP_IMPORT("logging", "Logger");
    const py::object &standard_method = VP_CACHED(standard_class.attr("__dict__")["isEnabledFor"]);
    PyTypeObject *type = Py_TYPE(logger.ptr());
    if (type == reinterpret_cast<PyTypeObject *>(standard_class.ptr()) &&
        class_entry(type, VP_STR("isEnabledFor").ptr()) == standard_method.ptr()) {
        PyObject *own = instance_dict(logger);
        if (own && !dict_entry(own, VP_STR("isEnabledFor"))) {
            PyObject *disabled = dict_entry(own, VP_STR("disabled"));
            PyObject *cache = dict_entry(own, VP_STR("_cache"));
            if (disabled && cache && PyDict_CheckExact(cache)) {
                // This comes before the cache, as in the standard method: a disabled logger may
                // still hold a cached True for the level.
                if (truthy(disabled)) {
                    return false;
                }
                if (PyObject *known = dict_entry(cache, level)) {
                    return truthy(known);
                }
            }
        }
    }
    // The standard method stores its answer in `_cache`, so the next query for that level can take
    // the short path.
    PyObject *answer = PyObject_CallMethodOneArg(logger.ptr(), VP_STR("isEnabledFor").ptr(), level.ptr());
    if (!answer) {
        throw py::error_already_set();
    }
    return truthy(py::reinterpret_steal<py::object>(answer));
}

}  // namespace vp
