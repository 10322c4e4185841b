// Native modules of the package: each module file registers its dotted name and body; the importer
// creates the module object the first time it is imported, through the normal import machinery.
#pragma once

#include "native/python.hpp"

#include <initializer_list>
#include <utility>

namespace vp {
namespace py = pybind11;

using ModuleBody = void (*)(Module module);

struct RegisterModule {
    RegisterModule(const char *dotted_name, bool is_package, ModuleBody body);
};

// Installs the package's finder/loader in sys.meta_path (called by the root module).
void install_importer(Module root);

// Whether a lazy package's __dir__ lists its lazily exported names (`listed`), or the package has no
// __dir__ and a listing shows only what its namespace holds (`unlisted`).
enum class LazyListing { listed, unlisted };

// Lazy package exports: the table `_LAZY_IMPORTS` (exported name to the module that defines it), a
// module __getattr__ that imports the defining module and answers its attribute on every request
// (nothing is cached in the package; the import system caches the module), and, when `listed`, a
// __dir__ that lists the table too. An unknown name raises AttributeError.
void lazy_exports(Module module, std::initializer_list<std::pair<const char *, const char *>> name_to_module,
                  LazyListing listing = LazyListing::listed);

// Sets __all__ from a list of names.
void set_all(Module module, std::initializer_list<const char *> names);

}  // namespace vp

// Declares the body of the module `dotted_name` (one per source file). Its names are numbered, so
// that no two bodies clash wherever the files are compiled.
#define VP_MODULE(dotted_name, is_package) VP_MODULE_NUMBERED_(dotted_name, is_package, __COUNTER__)
#define VP_MODULE_NUMBERED_(dotted_name, is_package, number)                                        \
    static void VP_MODULE_JOIN_(vp_module_body_, number)(::vp::Module module);                      \
    static const ::vp::RegisterModule VP_MODULE_JOIN_(vp_module_registration_, number)(            \
        dotted_name, is_package, &VP_MODULE_JOIN_(vp_module_body_, number));                        \
    static void VP_MODULE_JOIN_(vp_module_body_, number)(::vp::Module module)
#define VP_MODULE_JOIN_(prefix, number) VP_MODULE_JOIN_TOKENS_(prefix, number)
#define VP_MODULE_JOIN_TOKENS_(prefix, number) prefix##number
