// Probes of the native layer, used by the package's own tests.
#include "native/bridge.hpp"

#include <stdexcept>

namespace {
namespace py = pybind11;
using vp::Coro;

// Appends `text` to a Python list when it goes out of scope.
struct ScopeLog {
    vp::Local log;
    const char *text;
    ~ScopeLog() { log.attr("append")(text); }
};

Coro await_value(py::object awaitable) { co_return co_await awaitable; }

Coro return_value(py::object value) { co_return value; }

Coro await_logged(py::object awaitable, py::object log) {
    ScopeLog guard{log, "cleanup"};
    try {
        py::object result = co_await awaitable;
        co_return result;
    } catch (py::error_already_set &e) {
        log.attr("append")(py::make_tuple("caught", e.value()));
        throw;
    }
}

Coro await_and_wrap(py::object awaitable, py::object error_type) {
    try {
        co_return co_await awaitable;
    } catch (py::error_already_set &e) {
        if (vp::is_control_flow(e.value())) {
            throw;
        }
        vp::raise_from(error_type, "wrapped", e.value());
    }
}

// Returns `value` when closed while awaiting.
Coro return_on_close(py::object awaitable, py::object value) {
    bool closed = false;
    try {
        co_await awaitable;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_GeneratorExit)) {
            throw;
        }
        closed = true;
    }
    co_return closed ? value : py::none();
}

Coro raise_stop_iteration() {
    vp::raise(PyExc_StopIteration, "escaped");
    co_return py::none();
}

Coro sum_awaits(py::object factory, py::object count) {
    long total = 0;
    for (long i = 0, n = count.cast<long>(); i < n; ++i) {
        py::object step = factory();
        py::object value = co_await step;
        total += value.cast<long>();
    }
    co_return py::int_(total);
}

Coro ignore_exit(py::object awaitable) {
    for (;;) {
        try {
            py::object again = awaitable;
            co_await again;
        } catch (py::error_already_set &) {
        }
    }
}

Coro collect_async(py::object iterable) {
    vp::LocalList items;
    vp::Local it = vp::aiter(iterable);
    for (;;) {
        py::object next = vp::anext(it);
        py::object item = co_await next;
        if (item.is(vp::end_of_iteration())) {
            break;
        }
        items.append(item);
    }
    co_return items;
}

// Awaits `body(value)` inside the block `open` makes of `cm`.
Coro in_block(Coro (*open)(py::object, vp::AsyncBlock), py::object cm, py::object body) {
    Coro block = open(cm, [&body](py::object value) -> Coro {
        py::object awaited = body(value);
        co_return co_await awaited;
    });
    co_return co_await std::move(block);
}

Coro raise_error(py::object error) {
    vp::raise_instance(error);
    co_return py::none();
}

// Keeps what `factory()` makes in a Local while it awaits.
Coro keep_across_await(py::object factory, py::object awaitable) {
    vp::Local made = factory();
    co_await awaitable;
    co_return made;
}

// Keeps a list of what `factory()` makes in a LocalList while it awaits.
Coro keep_in_list_across_await(py::object factory, py::object awaitable) {
    vp::LocalList made;
    made.append(factory());
    co_await awaitable;
    co_return made;
}

Coro inner_await(py::object awaitable) { co_return co_await awaitable; }

// Awaits `awaitable` through a nested native coroutine (named after its function).
Coro await_through_inner(py::object awaitable) {
    Coro inner = inner_await(std::move(awaitable));
    co_return co_await std::move(inner);
}

[[noreturn]] void fail_natively() { throw std::runtime_error("native failure"); }

Coro async_with_native_failure(py::object cm) {
    // The body fails while making its coroutine, before any of it runs.
    Coro block = vp::async_with(cm, [](py::object) -> Coro { fail_natively(); });
    co_return co_await std::move(block);
}

Coro run_in_thread(py::object func) {
    py::object running = vp::to_thread(func);
    co_return co_await running;
}

Coro gather_all(py::object awaitables) {
    py::object gathered = vp::gather(awaitables);
    co_return co_await gathered;
}

Coro node(py::object state, py::object runtime, py::object config) {
    py::dict update;
    update["thread"] = VP_IMPORT("threading", "get_ident")();
    update["runtime"] = runtime;
    update["config"] = config;
    co_return update;
}

py::object build_classes(vp::Module m, py::object base, py::dict keywords) {
    py::dict out;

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
    loud.def("greet", "self", vp::Captures{vp::defining_class()}, [](py::handle cls, py::handle self) {
        return vp::super_of(cls, self).attr("greet")().attr("upper")();
    });
    out["LoudGreeter"] = loud.build(false);

    vp::ClassBuilder shape(m, "Shape", py::make_tuple(VP_IMPORT("abc", "ABC")));
    shape.def("area", "self", [](py::handle) -> py::object { return py::none(); }, {.abstract = true})
        .def("describe", "self", [](py::object self) { return py::str("area {}").format(self.attr("area")()); });
    out["Shape"] = shape.build(false);

    vp::ClassBuilder keyed(m, "Keyed", py::make_tuple(base), keywords);
    keyed.def("value", "self", [](py::handle) { return py::int_(1); });
    out["Keyed"] = keyed.build(false);

    py::dict config;
    config["ignored_types"] = py::make_tuple(py::handle(reinterpret_cast<PyObject *>(vp::function_type())));
    py::object validator = vp::make_function("upper_name", "Person.upper_name", "vorl_pipeline._native_testing",
                                             "cls, value", [](py::handle, py::object value) { return value.attr("upper")(); });
    vp::ClassBuilder person(m, "Person", py::make_tuple(VP_IMPORT("pydantic", "BaseModel")));
    person.annotate("name", py::type::of(py::str()))
        .annotate("age", py::type::of(py::int_()))
        .attr("age", py::int_(0))
        .attr("model_config", VP_IMPORT("pydantic", "ConfigDict")(**config))
        .attr("upper_name", VP_IMPORT("pydantic", "field_validator")("name")(validator))
        .def("label", "self", [](py::object self) { return py::str("{}:{}").format(self.attr("name"), self.attr("age")); });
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

VP_MODULE("vorl_pipeline._native_testing", false) {
    module.doc() = "Probes of the native layer for the package's tests.";
    vp::def_async(module, "await_value", "awaitable", await_value);
    vp::def_async(module, "return_value", "value", return_value);
    vp::def_async(module, "await_logged", "awaitable, log", await_logged);
    vp::def_async(module, "await_and_wrap", "awaitable, error_type", await_and_wrap);
    vp::def_async(module, "return_on_close", "awaitable, value", return_on_close);
    vp::def_async(module, "raise_stop_iteration", "", raise_stop_iteration);
    vp::def_async(module, "sum_awaits", "factory, count", sum_awaits);
    vp::def_async(module, "ignore_exit", "awaitable", ignore_exit);
    vp::def_async(module, "collect_async", "iterable", collect_async);
    vp::def_async(module, "in_async_with", "cm, body",
                  [](py::object cm, py::object body) { return in_block(vp::async_with, cm, body); });
    vp::def_async(module, "in_with_async", "cm, body",
                  [](py::object cm, py::object body) { return in_block(vp::with_async, cm, body); });
    vp::def_async(module, "raise_error", "error", raise_error);
    vp::def_async(module, "keep_across_await", "factory, awaitable", keep_across_await);
    vp::def_async(module, "keep_in_list_across_await", "factory, awaitable", keep_in_list_across_await);
    vp::def_async(module, "await_through_inner", "awaitable", await_through_inner);
    vp::def_async(module, "async_with_native_failure", "cm", async_with_native_failure);
    vp::def_async(module, "run_in_thread", "func", run_in_thread);
    vp::def_async(module, "gather_all", "awaitables", gather_all);
    vp::def_async(module, "node", "state, runtime, config=None", node);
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
    vp::def(module, "annotated", vp::Signature("count, label='x'")
                                     .annotate("count", VP_IMPORT("builtins", "int"))
                                     .annotate("label", VP_IMPORT("builtins", "str"))
                                     .returns(VP_IMPORT("builtins", "str")),
            [](py::handle count, py::handle label) { return py::str(label) * count; });
    vp::def(module, "make_closure", "value", [](py::object value) {
        return vp::make_function("closure", "make_closure.<locals>.closure", "vorl_pipeline._native_testing", "",
                                 vp::Captures{value}, [](py::handle captured) { return py::object(captured, true); });
    });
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
        return py::none();
    });
    vp::def(module, "with_block", "cm, body", [](py::handle cm, py::handle body) {
        return vp::with(cm, [body](py::object value) { return body(value); });
    });
    vp::def(module, "fail_natively", "", []() -> py::object { fail_natively(); });
    vp::def(module, "with_native_failure", "cm", [](py::handle cm) {
        return vp::with(cm, [](py::object) -> py::object { fail_natively(); });
    });
    vp::def(module, "build_classes", "base=None, keywords=None", [](py::object base, py::object keywords) {
        vp::Module m = vp::Module::import("vorl_pipeline._native_testing");
        return build_classes(m, base.is_none() ? VP_IMPORT("builtins", "object") : base,
                             keywords.is_none() ? py::dict() : py::dict(keywords));
    });
}
