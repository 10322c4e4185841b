// Direct runs' declared state keys and reducers: the reducers a state type or a graph declares, and the with
// block that sets them for the runs inside it.
#include "vorl_pipeline/utils/step_execution.hpp"
#include "vorl_pipeline/utils/step_execution.parts.hpp"

namespace vorl::direct_run {

// The reducers a state type declares: key -> the last callable of its Annotated metadata, when that
// callable takes two positional arguments (the rule the graph applies to its channels).
py::object state_reducers(py::handle state_type) {
    py::dict reducers;
    // Without include_extras, get_type_hints strips Annotated, and the reducers in it would be
    // lost.
    py::dict hints = VP_IMPORT("typing", "get_type_hints")(state_type, py::arg("include_extras") = true);
    py::handle required = VP_IMPORT("typing", "Required");
    py::handle not_required = VP_IMPORT("typing", "NotRequired");
    py::handle parameter = VP_IMPORT("inspect", "Parameter");
    py::object positional_kinds =
        py::make_tuple(parameter.attr("POSITIONAL_ONLY"), parameter.attr("POSITIONAL_OR_KEYWORD"));
    for (auto [key, hint] : hints) {
        py::object annotation = py::reinterpret_borrow<py::object>(hint);
        py::object origin = py::getattr(annotation, "__origin__", py::none());
        // Required[Annotated[list, add]] is unwrapped to the inner Annotated, because the metadata
        // sits there and not on the wrapper.
        if (origin.is(required) || origin.is(not_required)) {
            annotation = annotation.attr("__args__")[py::int_(0)];
        }
        py::object metadata = py::getattr(annotation, "__metadata__", py::none());
        if (metadata.is_none() || !py::len(metadata)) {
            continue;
        }
        py::object reducer = metadata[py::int_(-1)];
        if (!PyCallable_Check(reducer.ptr())) {
            continue;
        }
        size_t positional = 0;
        for (py::handle param : VP_IMPORT("inspect", "signature")(reducer).attr("parameters").attr("values")()) {
            // Keyword-only and starred parameters do not count. operator.add(a, b, /) gives 2 and
            // is kept; f(a, b, c=0) gives 3 and f(*args) gives 0, so both are passed over.
            positional += positional_kinds.contains(param.attr("kind")) ? 1 : 0;
        }
        if (positional == 2) {
            reducers[key] = reducer;
        }
    }
    return reducers;
}

// Each entry pushes the tokens it got from set_state_keys and each exit pops the latest pair, so
// one context object can be entered again inside its own block and every exit undoes its own
// entry.
py::object build_state_keys_context(vp::Module module) {
    vp::ClassBuilder context(module, "_StateKeysContext");
    context.doc("Sets the declared state keys (and reducers) of direct runs inside a with block.")
        .def("__init__", "self, keys, reducers=None",
             [](py::handle self, py::handle keys, const py::object &reducers) {
                 self.attr(VP_STR("keys")) = keys;
                 // merge_value looks reducers up with PyDict_GetItemRef, which needs a real dict,
                 // so another mapping is converted first; None stays None and means that nothing
                 // is folded.
                 self.attr(VP_STR("reducers")) = reducers.is_none() ? reducers : py::dict(reducers);
                 self.attr(VP_STR("_tokens")) = py::list();
             })
        .def("__enter__", "self",
             [](py::handle self) {
                 auto tokens =
                     vorl::direct_run::set_state_keys(self.attr(VP_STR("keys")), self.attr(VP_STR("reducers")));
                 self.attr(VP_STR("_tokens")).attr("append")(py::make_tuple(tokens.first, tokens.second));
             })
        .def("__exit__", "self, exc_type, exc, traceback", [](py::handle self, py::handle, py::handle, py::handle) {
            py::tuple tokens = self.attr(VP_STR("_tokens")).attr("pop")();
            vorl::direct_run::reset_state_keys(tokens[0], tokens[1]);
            // A false result lets an exception raised in the block go on.
            return false;
        });
    return context.build(false);
}

py::dict channel_reducers(py::handle graph) {
    py::dict reducers;
    py::handle aggregate = VP_IMPORT("langgraph.channels.binop", "BinaryOperatorAggregate");
    for (auto [key, channel] : py::reinterpret_borrow<py::dict>(graph.attr(VP_STR("channels")))) {
        // Other kinds of channel get no entry, so merge_value overwrites their keys instead of
        // folding. An aggregate channel's operator is the function it folds its own updates with,
        // called with the current value first and the new one second.
        if (vp::isinstance(channel, aggregate)) {
            reducers[key] = channel.attr(VP_STR("operator"));
        }
    }
    return reducers;
}

}  // namespace vorl::direct_run
