// Probes of the native layer's classes and record factories.
#include "vorl_pipeline/_native_testing.parts.hpp"

#include "native/bridge.hpp"

namespace {
namespace py = pybind11;

// Builds example classes with ClassBuilder and the record factories and returns them in a dict
// keyed by class name, so that a test can use them as it would classes written in Python.
// LoudGreeter reads its base, Greeter, back from that dict, so Greeter has to be built before it.
// The caller's base and keywords shape Keyed alone. add_class_probes puts the builder on the test
// module and fills in the defaults for both arguments.
py::object build_classes(vp::Module m, py::object base, py::dict keywords) {
    py::dict out;

    // greet looks name up on self, so a subclass that defines name changes the greeting. With the
    // defaults greet() gives "Hello world" and shout "HELLO WORLD". create calls cls(), so a
    // subclass gets an instance of its own, and plain(3) gives 5.
    vp::ClassBuilder greeter(m, "Greeter");
    greeter.doc("Greets by the name its subclass gives.")
        .def("__init__", "self, prefix='Hello'",
             [](py::object self, py::object prefix) { self.attr("prefix") = prefix; })
        .def("name", "self", [](py::handle) { return py::str("world"); })
        .def("greet", "self",
             [](py::object self) { return py::str("{} {}").format(self.attr("prefix"), self.attr("name")()); })
        .def_property("shout", [](py::object self) { return self.attr("greet")().attr("upper")(); })
        .def_classmethod("create", "cls", [](py::object cls) { return cls(); })
        .def_staticmethod("plain", "x, y=2", [](py::object x, py::object y) { return x + y; });
    out["Greeter"] = greeter.build(false);

    // Reaches Greeter.greet through its own class, as super() does.
    vp::ClassBuilder loud(m, "LoudGreeter", py::make_tuple(out["Greeter"]));
    // The captured class arrives ahead of self. Looking up from the type of self instead would
    // make a further subclass find this same method again without end. With the defaults the
    // result is "HELLO WORLD".
    loud.def("greet", "self", vp::Captures{vp::defining_class()},
             [](py::handle cls, py::handle self) { return vp::super_of(cls, self).attr("greet")().attr("upper")(); });
    out["LoudGreeter"] = loud.build(false);

    // ABC brings the metaclass that refuses instances while area is still abstract. describe calls
    // area through self, so a subclass whose area returns 4 gives "area 4".
    vp::ClassBuilder shape(m, "Shape", py::make_tuple(VP_IMPORT("abc", "ABC")));
    shape.def("area", "self", [](py::handle) -> py::object { return py::none(); }, {.abstract = true})
        .def("describe", "self", [](py::object self) { return py::str("area {}").format(self.attr("area")()); });
    out["Shape"] = shape.build(false);

    vp::ClassBuilder keyed(m, "Keyed", py::make_tuple(base), keywords);
    keyed.def("value", "self", [](py::handle) { return py::int_(1); });
    out["Keyed"] = keyed.build(false);

    // Pydantic rejects a class attribute that has no annotation unless its type is ignored. Native
    // functions are not Python functions, so their type is listed here for label to be accepted as
    // a method.
    py::dict config;
    config["ignored_types"] = py::make_tuple(py::handle(reinterpret_cast<PyObject *>(vp::function_type())));
    // The first parameter is called cls because pydantic goes by that name to treat the function
    // as a class method. Person(name="ada") then stores "ADA", and label() gives "ADA:0".
    py::object validator =
        vp::make_function("upper_name", "Person.upper_name", "vorl_pipeline._native_testing", "cls, value",
                          [](py::handle, py::object value) { return value.attr("upper")(); });
    vp::ClassBuilder person(m, "Person", py::make_tuple(VP_IMPORT("pydantic", "BaseModel")));
    person.annotate("name", py::type::of(py::str()))
        .annotate("age", py::type::of(py::int_()))
        .attr("age", py::int_(0))
        .attr("model_config", VP_IMPORT("pydantic", "ConfigDict")(**config))
        .attr("upper_name", VP_IMPORT("pydantic", "field_validator")("name")(validator))
        .def("label", "self",
             [](py::object self) { return py::str("{}:{}").format(self.attr("name"), self.attr("age")); });
    out["Person"] = person.build(false);

    py::dict fields;
    fields["a"] = py::type::of(py::int_());
    out["Record"] = vp::make_typeddict(m, "Record", fields, false, false);
    py::list dc_fields;
    dc_fields.append(py::make_tuple("value", py::type::of(py::int_())));
    out["Frozen"] = vp::make_frozen_dataclass(m, "Frozen", dc_fields, py::dict(), false);
    py::list members;
    members.append(py::make_tuple("RED", "red"));
    out["Color"] = vp::make_str_enum(m, "Color", members, false);
    return out;
}

}  // namespace

void vorl::native_testing::add_class_probes(vp::Module module) {
    vp::def(module, "build_classes", "base=None, keywords=None", [](py::object base, py::object keywords) {
        vp::Module m = vp::Module::import("vorl_pipeline._native_testing");
        // None stands for object as the base and for no class keywords.
        return build_classes(m, base.is_none() ? VP_IMPORT("builtins", "object") : base,
                             keywords.is_none() ? py::dict() : py::dict(keywords));
    });
}
