// Pipeline members: the checkpointer (the saver made for a pipeline, a subclass's own property, a data store
// wrapped as a saver).
#include "vorl_pipeline/pipeline/pipeline.parts.hpp"
#include "vorl_pipeline/utils/argument_checks.hpp"
#include "vorl_pipeline/utils/optional_extras.hpp"

namespace vorl::pipeline {
namespace {

// ---- the checkpointer ----------------------------------------------------------------------------------
//
// A pipeline whose interrupts need a saver and that was given none gets an InMemorySaver made for it, kept
// aside (`_provisioned_checkpointer`, never one of the caller's). It becomes the pipeline's checkpointer, with
// the warning, once the pipeline is used on its own: its saver read, or its graph built or run, outside a run
// that lends it the parent's saver. A nested pipeline keeps its checkpoints in the saver lent to it, and reports
// that one while it runs.

py::object checkpointer_property(py::handle self) {
    if (py::object lent = lent_checkpointer(self)) {
        return lent;
    }
    adopt_provisioned_checkpointer(self);
    return VP_FIELD(self, "_checkpointer");
}

void set_checkpointer(py::handle self, py::handle value) {
    self.attr("_checkpointer") = normalize_checkpointer(value);
    if (!self.attr("_checkpointer").is(self.attr("_provisioned_checkpointer"))) {
        self.attr("_provisioned_checkpointer") = py::none();
    }
    self.attr(VP_STR("_invalidate_graph"))();
}

// ---- a subclass's own `checkpointer` property ---------------------------------------------------------
//
// Its value may change between runs (a saver per tenant, per test). A build notes what the property gave and the
// saver made of it in `_property_saver`; each use of the compiled graph that finds the property giving another
// object builds again. A data store is wrapped as the constructor wraps one, once while the property gives it.

// The saver noted for the last build, while the property still gives `given`; null otherwise.
py::object noted_property_saver(py::handle self, py::handle given) {
    py::object noted = py::getattr(self, VP_STR("_property_saver"), py::none());  // set by the first build
    if (PyTuple_Check(noted.ptr()) && PyTuple_GET_ITEM(noted.ptr(), 0) == given.ptr()) {
        return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(noted.ptr(), 1));
    }
    return py::object();
}

// What the property gives, as a saver: the noted one, else it normalised as the constructor's argument.
py::object property_saver(py::handle self, py::handle given) {
    py::object noted = noted_property_saver(self, given);
    return noted ? noted : normalize_checkpointer(given);
}

void auto_provision_checkpointer(py::handle self) {
    if (!self.attr("_checkpointer").is_none() || !self.attr("_provisioned_checkpointer").is_none()) {
        return;
    }
    if (vp::truthy(self.attr("interrupt_before")) || vp::truthy(self.attr("interrupt_after")) ||
        has_interrupt_step(self)) {
        self.attr("_provisioned_checkpointer") = VP_IMPORT("langgraph.checkpoint.memory", "InMemorySaver")();
    }
}

}  // namespace

py::object normalize_checkpointer(py::handle checkpointer) {
    if (checkpointer.is_none()) {
        return py::none();
    }
    // Graph-library savers need no optional installation; only a data store does.
    if (vp::isinstance(checkpointer, VP_IMPORT("langgraph.checkpoint.base", "BaseCheckpointSaver"))) {
        return py::reinterpret_borrow<py::object>(checkpointer);
    }
    vorl::extras::with_extra("datastore", [] {
        VP_IMPORT("vorl_core.utils.imports", "check_optional_packages")("vorl_datastore",
                                                                        py::arg("extras") = "datastore");
    });
    if (vp::isinstance(checkpointer, VP_IMPORT("vorl_datastore.data_store.base", "BaseDataStore"))) {
        return VP_IMPORT("vorl_pipeline.pipeline.checkpoint", "DataStoreSaver")(py::arg("data_store") = checkpointer);
    }
    arguments::refuse(type_error(), "checkpointer", "a LangGraph checkpoint saver, a data store or None", checkpointer);
}

void adopt_provisioned_checkpointer(py::handle self) {
    if (!VP_FIELD(self, "_checkpointer").is_none()) {
        return;
    }
    py::object provisioned = VP_FIELD(self, "_provisioned_checkpointer");
    if (provisioned.is_none() || lent_checkpointer(self) || !subclass_checkpointer(self).is_none()) {
        return;
    }
    self.attr(VP_STR("_checkpointer")) = provisioned;
    warn(self, "No checkpointer provided but interrupt features are in use. Auto-created an InMemorySaver for "
               "development convenience. For production, provide your own persistent checkpointer.");
}

// The saver the graph is compiled with: the one a subclass's `checkpointer` property gives, else the pipeline's
// own, else the one made for it (a saver lent to a run takes its place in that run).
py::object own_checkpointer(py::handle self) {
    py::object replaced = note_property_saver(self);
    if (!replaced.is_none()) {
        return replaced;
    }
    adopt_provisioned_checkpointer(self);
    py::object own = self.attr(VP_STR("_checkpointer"));
    return own.is_none() ? self.attr(VP_STR("_provisioned_checkpointer")) : own;
}

py::object subclass_checkpointer(py::handle self) {
    return resolves_to_base(self, Member::checkpointer) ? py::object(py::none()) : self.attr(VP_STR("checkpointer"));
}

py::object checkpointer_of(py::handle self) {
    if (resolves_to_base(self, Member::checkpointer)) {
        return checkpointer_property(self);
    }
    py::object given = self.attr(VP_STR("checkpointer"));
    py::object lent = given.is_none() ? lent_checkpointer(self) : py::object();
    return lent ? lent : given;
}

py::object note_property_saver(py::handle self) {
    if (resolves_to_base(self, Member::checkpointer)) {
        return py::none();
    }
    py::object given = self.attr(VP_STR("checkpointer"));
    py::object saver = property_saver(self, given);
    self.attr(VP_STR("_property_saver")) = py::make_tuple(given, saver);
    return saver;
}

void drop_build_if_property_saver_changed(py::handle self) {
    if (!resolves_to_base(self, Member::checkpointer) &&
        !noted_property_saver(self, self.attr(VP_STR("checkpointer")))) {
        drop_build(self);
    }
}

py::object checkpointer_as_saver(py::handle self) {
    py::object given = checkpointer_of(self);
    return resolves_to_base(self, Member::checkpointer) ? given : property_saver(self, given);
}

void add_checkpointer_members(vp::ClassBuilder &pipeline) {
    const vp::TypeNames types = member_types();
    pipeline
        .def_property("checkpointer",
                      {.get = types("BaseCheckpointSaver | None"),
                       .set = types("BaseCheckpointSaver | BaseDataStore | None")},
                      checkpointer_property, set_checkpointer,
                      {.doc = "The saver the pipeline keeps its checkpoints in; inside a nested run, the one its "
                              "parent lends it."})
        .def_staticmethod("_normalize_checkpointer", "checkpointer", normalize_checkpointer)
        .def("_auto_provision_checkpointer", "self", auto_provision_checkpointer);
}

}  // namespace vorl::pipeline
