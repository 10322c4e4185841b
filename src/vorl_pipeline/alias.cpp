// Type aliases of step lists, states and input maps, used in annotations across the package.
#include "native/bridge.hpp"

namespace {
namespace py = pybind11;

// Builds the package's type aliases as runtime objects when the module is imported. parametrised
// subscripts the built-in generics, type_union joins the results, and the finished aliases are set
// on the module beside the names they are made of. Group and Val come from vorl_pipeline.types,
// which therefore loads first.
py::object parametrised(PyTypeObject *generic, py::handle key, py::handle value) {
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(generic));
    // A null handle means one parameter, as in list[X]. Python's None is not null and would count
    // as a second one.
    return value ? type[py::make_tuple(key, value)] : type[key];
}

}  // namespace

VP_MODULE("vorl_pipeline.alias", false) {
    module.doc() = "Schema for the pipeline.";
    py::object type_checking = VP_IMPORT("typing", "TYPE_CHECKING");
    py::object any = VP_IMPORT("typing", "Any");
    py::object type_alias = VP_IMPORT("typing", "TypeAlias");
    py::object command = VP_IMPORT("langgraph.types", "Command");
    py::object base_model = VP_IMPORT("pydantic", "BaseModel");
    vp::Module types = vp::Module::import("vorl_pipeline.types");
    py::object group = types.attr("Group");
    py::object val = types.attr("Val");
    module.attr("TYPE_CHECKING") = type_checking;
    module.attr("Any") = any;
    module.attr("TypeAlias") = type_alias;
    module.attr("Command") = command;
    module.attr("BaseModel") = base_model;
    module.attr("Group") = group;
    module.attr("Val") = val;

    py::handle str_type = reinterpret_cast<PyObject *>(&PyUnicode_Type);
    // The handle is borrowed, which is enough for str, a static type.
    auto str_dict_of = [str_type](py::handle value) { return parametrised(&PyDict_Type, str_type, value); };

    // This alias stays a string, so BasePipelineStep need not be imported here.
    py::object steps = py::str("BasePipelineStep | list[BasePipelineStep]");
    // Reads as dict[str, Any] | BaseModel | Command | None.
    py::object state = vp::type_union({str_dict_of(any), base_model, command, py::none()});
    // Either a dict from str to str, Val or Group, or a list whose items are strings or dicts from
    // str to one of those three.
    py::object input_map = vp::type_union({
        str_dict_of(vp::type_union({str_type, val, group})),
        parametrised(&PyList_Type,
                     vp::type_union({str_type, str_dict_of(str_type), str_dict_of(val), str_dict_of(group)}),
                     py::handle()),
    });

    py::dict annotations;
    annotations["PipelineSteps"] = type_alias;
    annotations["PipelineState"] = type_alias;
    annotations["InputMapSpec"] = type_alias;
    module.attr("__annotations__") = annotations;
    module.attr("PipelineSteps") = steps;
    module.attr("PipelineState") = state;
    module.attr("InputMapSpec") = input_map;
}
