// A module's lazy exports (its `__getattr__` and `__dir__` over `_LAZY_IMPORTS`) and its `__all__`.
#include "native/module.hpp"

#include "native/function.hpp"
#include "native/support.hpp"

#include <string>

namespace vp {

// Python calls a module's `__getattr__` only after the normal lookup fails, so a name already in
// the namespace wins over the table. If an export name is listed twice, the later source is kept.
void lazy_exports(Module module, std::initializer_list<std::pair<const char *, const char *>> name_to_module,
                  LazyListing listing) {
    py::dict table;
    for (const auto &[export_name, source] : name_to_module) {
        table[export_name] = source;
    }
    module.attr("_LAZY_IMPORTS") = table;
    py::object str_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyUnicode_Type));
    py::object annotations = py::getattr(module, "__annotations__", py::dict());
    annotations["_LAZY_IMPORTS"] = py::reinterpret_borrow<py::object>(
        reinterpret_cast<PyObject *>(&PyDict_Type))[py::make_tuple(str_type, str_type)];
    // Assigned back because the dict may be the fresh default, which the module does not hold yet.
    module.attr("__annotations__") = annotations;

    const std::string module_name = py::str(module.attr("__name__"));
    // Captures the name instead of the module, so the functions stored in the module hold no
    // reference back to it. The module must be in `sys.modules` when they run.
    auto namespace_of = [module_name]() -> py::object {
        return Module::import("sys").attr("modules")[module_name.c_str()].attr("__dict__");
    };
    def(module, "__getattr__", "name", [namespace_of, module_name](py::handle name) -> py::object {
        // The table is read from the namespace dict: as a module attribute, a missing table would
        // call this `__getattr__` again.
        py::object source = namespace_of()[VP_STR("_LAZY_IMPORTS")].attr("get")(name);
        if (source.is_none()) {
            // `name` and `obj` set, as Python sets them, for its suggestions.
            py::object error = VP_IMPORT("builtins", "AttributeError")(
                "The module has no attribute " + safe_repr(name) + ". Use an attribute that the module exports.",
                py::arg("name") = name, py::arg("obj") = Module::import("sys").attr("modules")[module_name.c_str()]);
            raise_instance(error);
        }
        return VP_IMPORT("importlib", "import_module")(source).attr(name);
    });
    if (listing == LazyListing::unlisted) {
        return;
    }
    def(module, "__dir__", "", [namespace_of]() -> py::object {
        py::object names = VP_IMPORT("builtins", "set")(namespace_of().attr("keys")());
        // Updating a set from a dict adds its keys only, so exported names are merged without
        // their sources, and duplicates collapse.
        names.attr("update")(namespace_of()[VP_STR("_LAZY_IMPORTS")]);
        return VP_IMPORT("builtins", "sorted")(names);
    });
}

// Replaces any earlier `__all__`, keeping the given order. An empty list makes a star import bring
// in nothing.
void set_all(Module module, std::initializer_list<const char *> names) {
    py::list all;
    for (const char *name : names) {
        all.append(name);
    }
    module.attr("__all__") = all;
}

}  // namespace vp
