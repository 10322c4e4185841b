// Control-flow factories: steps that catch a body's failure, loop, run branches side by side, or map a
// function over fanned-out inputs.
#include "vorl_pipeline/steps/_func.parts.hpp"

namespace vorl::steps::factories {
namespace {
using vp::Args;

// Adds the factories try_catch, while_do, parallel and map_reduce, each of which settles a name
// and passes its arguments by keyword to the step class it captured. They differ mainly in how an
// unnamed step gets its prefix: a fixed word, the condition's name or the mapped function's name.
// The reducer defined first is map_reduce's default; it hands the results back unchanged and is
// one cached function object shared by all uses.
py::object identity_reducer() {
    return VP_CACHED(
        vp::make_function("<lambda>", "<lambda>", kModule, "results", [](py::object results) { return results; }));
}

}  // namespace

void add_control_flow_factories(vp::Module module, const Declarations &declarations, const py::object &try_catch,
                                const py::object &while_do, const py::object &parallel, const py::object &map_reduce) {
    // The "..." in the signature text only marks catch as optional; def() supplies the real
    // default. That tuple holds Exception alone, so KeyboardInterrupt and asyncio's CancelledError
    // are not caught by default.
    vp::def(module, "try_catch",
            declarations
                .signature("body, fallback=None, catch=..., caught_exception_state=None, retry_config=None, "
                           "error_handler=None, cache=None, name=None",
                           try_catch)
                .def("catch", py::make_tuple(py::handle(PyExc_Exception)))
                .returns(try_catch),
            vp::Captures{try_catch},
            [](py::handle cls, Args &a) { return cls(**with_name(a, settled_name(a, VP_STR("TryCatch")))); },
            {.doc = "A step that runs a body and, when it fails with a caught error, a fallback."});
    vp::def(module, "while_do",
            declarations
                .signature("body, condition, input_map=None, output_state=None, retry_config=None, "
                           "error_handler=None, cache=None, name=None",
                           while_do)
                .returns(while_do),
            vp::Captures{while_do},
            [](py::handle cls, Args &a) {
                const py::object &name = a["name"];
                // The condition serves here only for the name and goes to the class unwrapped and
                // unchecked, unlike the one given to guard.
                py::object settled =
                    name.is_none() ? generate_name(py::str("WhileDo_") + condition_name(a["condition"])) : name;
                return cls(**with_name(a, settled));
            },
            {.doc = "A do-while loop: the body runs, then again while the condition holds."});
    vp::def(module, "parallel",
            declarations
                .signature("branches, input_states=None, squash=True, input_map=None, error_handler=None, "
                           "cache=None, retry_config=None, name=None, copy_keys=None, max_concurrency=None",
                           parallel)
                .returns(parallel),
            vp::Captures{parallel},
            [](py::handle cls, Args &a) {
                const py::object &name = a["name"];
                // Tests truthiness, where the other factories here test for None: an empty name is
                // replaced by a generated one as well.
                py::object settled = vp::truthy(name) ? name : generate_name(VP_STR("Parallel"));
                return cls(**with_name(a, settled));
            },
            {.doc = "A step that runs branches side by side."});
    vp::def(module, "map_reduce",
            declarations
                .signature("output_state, map_func, reduce_func=..., input_map=None, retry_config=None, "
                           "error_handler=None, cache=None, name=None, max_concurrency=None",
                           map_reduce)
                .def("reduce_func", identity_reducer())
                .returns(map_reduce),
            vp::Captures{map_reduce},
            [](py::handle cls, Args &a) {
                const py::object &name = a["name"];
                py::object settled = name;
                if (name.is_none()) {
                    // Null when the function has no __name__, as with a functools.partial object,
                    // so it must be tested before the comparison on the next line.
                    py::object function = name_attribute(a["map_func"]);
                    bool named = function && !function.equal(py::str("<lambda>"));
                    // A function square gives a name such as MapReduce_square__a1b2c3. A lambda or
                    // a nameless callable gives MapReduce__a1b2c3, with no function part.
                    settled = generate_name(named ? py::object(py::str("MapReduce_") + function)
                                                  : py::object(py::str("MapReduce")));
                }
                return cls(**with_name(a, settled));
            },
            {.doc = "A step that maps a function over fanned-out inputs and reduces the ordered results."});
}

}  // namespace vorl::steps::factories
