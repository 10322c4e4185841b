// The path-entry finder of a native package folder, and the path hook that makes it.
#include "native/classes.hpp"
#include "native/module.parts.hpp"
#include "native/support.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace vp::importer {

namespace {

// The registered modules directly inside `package`, by name.
std::vector<std::pair<std::string, bool>> native_children(const std::string &package) {
    std::vector<std::pair<std::string, bool>> children;
    const std::string prefix = package + ".";
    for (const auto &[name, entry] : registry()) {
        // For package `a.b` the prefix is `a.b.`: `a.b.c` is kept as `c`, while `a.b.c.d` has a
        // further dot after the prefix and is left to the listing of `a.b.c`. The package's own
        // name lacks the trailing dot, so it does not match.
        if (name.starts_with(prefix) && name.find('.', prefix.size()) == std::string::npos) {
            children.emplace_back(name.substr(prefix.size()), entry.is_package);
        }
    }
    // Puts the children in name order, whatever order the registry is walked in.
    std::sort(children.begin(), children.end());
    return children;
}

// The path-entry finder of one native package folder: lists the package's native submodules for
// pkgutil (iter_modules) beside what the folder's ordinary finder lists, and answers for them.
py::object make_path_finder_class(Module root) {
    ClassBuilder finder(root, "NativePathFinder");
    finder.doc("Path-entry finder of a native package folder.")
        .def("__init__", "self, package, path, fallback",
             [](py::handle self, py::handle package, py::handle path, py::handle fallback) {
                 self.attr("package") = package;
                 self.attr("path") = path;
                 self.attr("fallback") = fallback;
             })
        .def("find_spec", "self, fullname, target=None",
             [](py::handle self, py::handle fullname, py::handle target) -> py::object {
                 const std::string name = py::str(fullname);
                 // The registry is asked before the fallback, so a native module wins over a file
                 // of the same name in the folder.
                 if (const ModuleEntry *entry = find_entry(name)) {
                     return spec_of(installation().importer, name, *entry);
                 }
                 py::object fallback = self.attr("fallback");
                 // None tells the import system that this finder does not know the module.
                 return fallback.is_none() ? py::none() : fallback.attr("find_spec")(fullname, target);
             })
        .def("invalidate_caches", "self",
             [](py::handle self) {
                 py::object fallback = self.attr("fallback");
                 if (!fallback.is_none()) {
                     fallback.attr("invalidate_caches")();
                 }
             })
        .def("iter_modules", "self, prefix=''", [](py::handle self, py::handle prefix) -> py::object {
            const std::string text = py::str(prefix);
            py::list found;
            // Holds the prefixed names, the form in which the fallback lists its own modules
            // below, since it is given the same prefix. With prefix `a.b.` the child `c` is
            // recorded as `a.b.c`.
            py::set names;
            for (const auto &[name, is_package] : native_children(py::str(self.attr("package")))) {
                py::str full(text + name);
                names.add(full);
                found.append(py::make_tuple(full, is_package));
            }
            py::object fallback = self.attr("fallback");
            if (!fallback.is_none()) {
                // Goes through pkgutil's dispatcher because the standard file finder has no
                // iter_modules method of its own.
                for (py::handle item : VP_IMPORT("pkgutil", "iter_importer_modules")(fallback, prefix)) {
                    // A module present both natively and as a file is listed once, with the native
                    // entry's package flag.
                    if (!names.contains(item[py::int_(0)])) {
                        found.append(item);
                    }
                }
            }
            return found;
        });
    return finder.build(false);
}

// The finder the path hooks after `hook` make for `path` (the folder's ordinary finder), or None.
py::object ordinary_finder(py::handle hook, py::handle path) {
    for (py::handle other : Module::import("sys").attr("path_hooks")) {
        // The hook that is asking must be passed over: called again with the same path, it would
        // come back here without end. The others are tried in list order, wherever `hook` stands
        // among them.
        if (other.is(hook)) {
            continue;
        }
        try {
            return other(path);
        } catch (py::error_already_set &e) {
            // ImportError is how a path hook declines a path, so the search goes on; another error
            // reaches the caller.
            if (!e.matches(PyExc_ImportError)) {
                throw;
            }
        }
    }
    return py::none();
}

}  // namespace

// The finder class is built once and captured by the hook, which then makes a new finder for each
// folder it accepts.
py::object make_path_hook(Module root) {
    py::object finder_class = make_path_finder_class(root);
    return make_function("native_path_hook", "native_path_hook", installation().root_name, "path",
                         Captures{finder_class}, [](py::handle finder_class, py::handle path) -> py::object {
                             const Installation &at = installation();
                             // A path that is not a str, such as bytes, is treated like an unknown
                             // folder instead of being converted.
                             auto it = PyUnicode_Check(path.ptr()) ? at.package_of_dir.find(py::str(path))
                                                                   : at.package_of_dir.end();
                             if (it == at.package_of_dir.end()) {
                                 raise(VP_IMPORT("builtins", "ImportError"), "not a native package folder");
                             }
                             // `at.path_hook` is matched by identity, so it has to be the same
                             // object that sys.path_hooks holds.
                             return finder_class(it->second, path, ordinary_finder(at.path_hook, path));
                         });
}

}  // namespace vp::importer
