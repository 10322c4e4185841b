// SubgraphStep's task-scoped saver, its asynchronous listing: the checkpoints the parent run's saver lists, as
// the nested run addresses them.
#include "vorl_pipeline/steps/subgraph_step.parts.hpp"

namespace vorl::steps::subgraph {
namespace {

// One listed checkpoint of the parent's saver, as the nested run addresses it.
Coro next_listed(py::object self) {
    vp::Local advancing = self.attr(VP_STR("_listing")).attr("__anext__")();
    vp::Local listed = co_await advancing;
    co_return unscoped_tuple(self.attr(VP_STR("_saver")), listed);
}

}  // namespace

void add_scoped_listing(vp::Module module) {
    vp::ClassBuilder listing(module, "_ScopedListing");
    listing.doc("The checkpoints the parent's saver lists, as the nested run addresses them.")
        .def("__init__", "self, saver, listing",
             [](py::handle self, py::handle saver, py::handle inner) {
                 self.attr(VP_STR("_saver")) = saver;
                 self.attr(VP_STR("_listing")) = inner;
             })
        .def("__aiter__", "self", [](py::object self) { return self; })
        .def_async("__anext__", "self", next_listed)
        .def_async("aclose", "self", [](py::object self) -> Coro {
            vp::Local closing = py::getattr(self.attr(VP_STR("_listing")), "aclose", py::none());
            if (!closing.is_none()) {
                closing = closing();
                co_await closing;
            }
            co_return py::none();
        });
    listing.build();
}

}  // namespace vorl::steps::subgraph
