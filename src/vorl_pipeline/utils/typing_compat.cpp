// The typed-dictionary factory and test, from the module pydantic accepts on this Python version.
#include "native/bridge.hpp"

// Chooses the source module once, at import, and takes both names from it, so the factory and its
// test belong together. The version compares as a tuple: 3.11.9 is below (3, 12) and gives
// typing_extensions, while 3.12.0 gives typing.
VP_MODULE("vorl_pipeline.utils.typing_compat", false) {
    namespace py = pybind11;
    module.doc() =
        "Conditional imports across Python versions for TypedDict: pydantic requires the TypedDict "
        "implementation of Python 3.12 and later.";
    vp::Module sys = vp::Module::import("sys");
    module.attr("sys") = sys;
    bool modern = py::object(sys.attr("version_info")) >= py::object(py::make_tuple(3, 12));
    vp::Module source = vp::Module::import(modern ? "typing" : "typing_extensions");
    module.attr("TypedDict") = source.attr("TypedDict");
    module.attr("is_typeddict") = source.attr("is_typeddict");
    vp::set_all(module, {"TypedDict", "is_typeddict"});
}
