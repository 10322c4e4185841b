// Probes of the native layer, used by the package's own tests.
#include "vorl_pipeline/_native_testing.parts.hpp"

#include "native/bridge.hpp"

#include <stdexcept>

namespace py = pybind11;
using vorl::native_testing::add_class_probes;
using vorl::native_testing::add_coroutine_probes;
using vorl::native_testing::fail_natively;
using vp::Coro;

// Lets Python tests drive the native layer from outside: the functions registered here pass their
// arguments to a feature of the bridge and return what comes out. fail_natively throws a C++
// exception that is no Python error, and it serves as the failing body of probes here and among
// the coroutine probes. The module body runs on import and adds the coroutine probes first, then
// those of functions and calls, and the class probes last.
[[noreturn]] void vorl::native_testing::fail_natively() { throw std::runtime_error("native failure"); }

VP_MODULE("vorl_pipeline._native_testing", false) {
    module.doc() = "Probes of the native layer for the package's tests.";
    add_coroutine_probes(module);
    // The signature mixes the kinds of Python parameters: a is positional only, and d, coming
    // after *rest, is a required keyword. describe_args(1, 2, d=4) gives c=3, rest=() and
    // extra={}, while describe_args(1, 2, 5, 6, d=4, z=7) gives c=5, rest=(6,) and extra={'z': 7}.
    vp::def(module, "describe_args", "a, /, b, c=3, *rest, d, e=None, **extra",
            [](py::handle a, py::handle b, py::handle c, py::tuple rest, py::handle d, py::handle e, py::dict extra) {
                py::dict out;
                out["a"] = a;
                out["b"] = b;
                out["c"] = c;
                out["rest"] = rest;
                out["d"] = d;
                out["e"] = e;
                out["extra"] = extra;
                return out;
            });
    vp::def(module, "given_arguments", "first=None, second=None", [](vp::Args &a) {
        py::dict out;
        out["first"] = a.given("first");
        out["second"] = a.given("second");
        return out;
    });
    // The label goes through str() before it is repeated: annotated(3) gives "xxx" and
    // annotated(2, 7) gives "77". A count of zero or less gives an empty string.
    vp::def(module, "annotated", vp::Signature("count, label='x'")
                                     .annotate("count", VP_IMPORT("builtins", "int"))
                                     .annotate("label", VP_IMPORT("builtins", "str"))
                                     .returns(VP_IMPORT("builtins", "str")),
            [](py::handle count, py::handle label) { return py::str(label) * count; });
    // The closure takes no arguments from Python; the captured value reaches its body as the first
    // C++ parameter. That parameter is a handle, which owns nothing, so the result takes a
    // reference of its own.
    vp::def(module, "make_closure", "value", [](py::object value) {
        return vp::make_function("closure", "make_closure.<locals>.closure", "vorl_pipeline._native_testing", "",
                                 vp::Captures{value}, [](py::handle captured) { return py::object(captured, true); });
    });
    // The captured value is taken as an object and not as a handle, because the coroutine can
    // outlive the call that made it and its frame needs its own reference.
    vp::def(module, "make_async_closure", "value", [](py::object value) {
        return vp::make_async_function("closure", "make_async_closure.<locals>.closure", "vorl_pipeline._native_testing",
                                       "", vp::Captures{value}, [](py::object captured) -> Coro { co_return captured; });
    });
    vp::def(module, "returning", "annotation", [](py::object annotation) {
        return vp::make_function("returning", "returning.<locals>.returning", "vorl_pipeline._native_testing",
                                 vp::Signature("").returns(annotation), [] { return py::none(); });
    });
    // Runs a native function's tp_clear, as the GC does on a cycle it breaks.
    vp::def(module, "clear_function", "function", [](py::handle function) {
        // The slot is called straight from the type, so the type must match exactly. An int's
        // type, for one, has no tp_clear, and the call would go through a null pointer.
        if (Py_TYPE(function.ptr()) != vp::function_type()) {
            throw py::type_error("a native function is required");
        }
        Py_TYPE(function.ptr())->tp_clear(function.ptr());
    });
    vp::def(module, "is_instance", "obj, cls", [](py::handle obj, py::handle cls) { return vp::isinstance(obj, cls); });
    vp::def(module, "is_subclass", "cls, base", [](py::handle cls, py::handle base) { return vp::issubclass(cls, base); });
    vp::def(module, "overrides", "obj, base, name",
            [](py::handle obj, py::handle base, py::handle name) { return vp::overrides(obj, base, name); });
    vp::def(module, "class_if_loaded", "module, name", [](py::handle module, py::handle name) -> py::object {
        // The temporary strings live until the end of this statement, so both pointers stay valid
        // during the call.
        py::object found = vp::class_if_loaded(std::string(py::str(module)).c_str(), std::string(py::str(name)).c_str());
        return found ? found : py::none();
    });
    // What `except Exception` around func() catches (None when it returns).
    vp::def(module, "catch_exception", "func", [](py::handle func) -> py::object {
        try {
            func();
        } catch (py::error_already_set &e) {
            return vp::catch_exception(e);
        }
        // The result of func() is dropped, so None comes back whatever it returned.
        return py::none();
    });
    // A borrowed handle to the body is enough, since the block is over before this call returns
    // and the caller holds the arguments until then.
    vp::def(module, "with_block", "cm, body", [](py::handle cm, py::handle body) {
        return vp::with(cm, [body](py::object value) { return body(value); });
    });
    vp::def(module, "fail_natively", "", []() -> py::object { fail_natively(); });
    vp::def(module, "with_native_failure", "cm", [](py::handle cm) {
        return vp::with(cm, [](py::object) -> py::object { fail_natively(); });
    });
    add_class_probes(module);
}
