// Native modules of the package: each module file registers its dotted name and body; the importer
// creates the module object the first time it is imported, through the normal import machinery.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <utility>

namespace vp {
namespace py = pybind11;

using ModuleBody = void (*)(py::module_ module);

struct RegisterModule {
    RegisterModule(const char *dotted_name, bool is_package, ModuleBody body);
};

// Installs the package's finder/loader in sys.meta_path (called by the root module).
void install_importer(py::module_ root);

// Whether a lazy package's __dir__ lists its lazily exported names (`listed`), or the package has no
// __dir__ and a listing shows only what its namespace holds (`unlisted`).
enum class LazyListing { listed, unlisted };

// Lazy package exports: the table `_LAZY_IMPORTS` (exported name to the module that defines it), a
// module __getattr__ that imports the defining module and answers its attribute on every request
// (nothing is cached in the package; the import system caches the module), and, when `listed`, a
// __dir__ that lists the table too. An unknown name raises AttributeError.
void lazy_exports(py::module_ module, std::initializer_list<std::pair<const char *, const char *>> name_to_module,
                  LazyListing listing = LazyListing::listed);

// Sets __all__ from a list of names.
void set_all(py::module_ module, std::initializer_list<const char *> names);

}  // namespace vp

// Declares the body of the module `dotted_name` (one per source file).
#define VP_MODULE(dotted_name, is_package)                                                          \
    static void vp_module_body_(::pybind11::module_ module);                                        \
    static const ::vp::RegisterModule vp_module_registration_(dotted_name, is_package, &vp_module_body_); \
    static void vp_module_body_(::pybind11::module_ module)
