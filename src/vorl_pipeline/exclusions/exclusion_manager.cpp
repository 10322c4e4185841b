// Switches a pipeline's steps off and on by dotted paths: each change applies a new exclusion set
// to the steps, stores it on the pipeline and rebuilds the graph, or leaves everything as it was.
#include "native/bridge.hpp"
#include "vorl_pipeline/utils/redaction.hpp"

#include <array>

namespace {
namespace py = pybind11;

// What building the graph replaces on the pipeline.
constexpr std::array<const char *, 3> kGraphFields = {"_graph", "_app", "_subgraph_eligibility"};

const py::object &exclusion_set_class() {
    return VP_IMPORT("vorl_pipeline.exclusions.exclusion_set", "ExclusionSet");
}

// Stands for an attribute that is not there, which None cannot do, since the pipeline may store
// None. The one cached object is used throughout, so comparing by identity works.
const py::object &absent() { return VP_CACHED(vp::Module::import("builtins").attr("object")()); }

// The pipeline's exclusion set and graph before a change, put back when the change fails.
class PipelineSnapshot {
public:
    // Has to run before the change begins. It keeps references and not copies, so it can bring
    // back objects that were replaced but not undo changes made inside them.
    explicit PipelineSnapshot(py::handle pipeline) : pipeline_(py::reinterpret_borrow<py::object>(pipeline)) {
        exclusions_ = field(VP_STR("_exclusions"));
        for (size_t i = 0; i < kGraphFields.size(); ++i) {
            graph_[i] = field(py::str(kGraphFields[i]));
        }
    }

    // Stored set, step flags and graph as they were; a failure here is logged, never raised.
    void restore() const {
        try {
            put_back(VP_STR("_exclusions"), exclusions_);
            // With no earlier set, the steps are given an empty one, while the pipeline's own
            // attribute stays missing or None as it was.
            py::object previous = exclusions_.is(absent()) || exclusions_.is_none()
                                      ? exclusion_set_class().attr("from_list")(py::list())
                                      : exclusions_;
            pipeline_.attr("_apply_exclusions_to_steps")(previous);
            // The graph fields come after the steps, so anything that applying the exclusions did
            // to them is overwritten.
            for (size_t i = 0; i < kGraphFields.size(); ++i) {
                put_back(py::str(kGraphFields[i]), graph_[i]);
            }
        } catch (py::error_already_set &e) {
            py::object error = vp::catch_exception(e);
            pipeline_.attr("_logger").attr("warning")("Failed to restore the previous exclusions: %s",
                                                      vorl::redaction::redacted_text(error));
        }
    }

private:
    // Tells three cases apart: a failing lookup throws, a missing attribute gives absent(), and a
    // found one comes back as a new reference that the returned object takes over.
    py::object field(py::handle name) const {
        PyObject *value = nullptr;
        if (PyObject_GetOptionalAttr(pipeline_.ptr(), name.ptr(), &value) < 0) {
            throw py::error_already_set();
        }
        return value ? py::reinterpret_steal<py::object>(value) : absent();
    }

    void put_back(py::handle name, const py::object &value) const {
        py::object current = field(name);
        // Leaves an attribute alone when it still holds the saved object. This also covers one
        // that was missing and still is, where a delete would raise.
        if (current.is(value)) {
            return;
        }
        if (value.is(absent())) {
            py::delattr(pipeline_, name);
        } else {
            py::setattr(pipeline_, name, value);
        }
    }

    py::object pipeline_;
    py::object exclusions_;
    std::array<py::object, kGraphFields.size()> graph_;
};

// Replaces the exclusions instead of adding to them: no paths at all means that nothing is
// excluded. Whatever step fails, the Python error reaches the caller, after the snapshot has been
// put back if the change had begun.
void exclude(py::handle self, const py::tuple &paths) {
    py::object pipeline = self.attr(VP_STR("pipeline"));
    PipelineSnapshot snapshot(pipeline);
    bool changing = false;
    try {
        py::object exclusions = exclusion_set_class().attr("from_list")(
            py::list(paths));
        // Set before the first call that touches the pipeline, so that a failure halfway through
        // the steps is undone too. When from_list rejects a path the flag is still false, and
        // there is nothing to restore.
        changing = true;
        pipeline.attr("_apply_exclusions_to_steps")(exclusions);
        pipeline.attr("_exclusions") = exclusions;
        pipeline.attr("build_graph")();
    } catch (py::error_already_set &e) {
        py::object error = e.value();
        // Errors that is_exception turns down are not logged here, but they are still undone and
        // thrown on.
        if (vp::is_exception(error)) {
            pipeline.attr("_logger").attr("error")("Failed to configure exclusions: %s",
                                                   vorl::redaction::redacted_text(error));
        }
        if (changing) {
            snapshot.restore();
        }
        // Rethrows the original error; one raised while restoring has been handled inside restore
        // and does not replace it.
        throw;
    }
}

py::list current_exclusions(py::handle self) {
    py::object pipeline = self.attr(VP_STR("pipeline"));
    PyObject *stored = nullptr;
    if (PyObject_GetOptionalAttr(pipeline.ptr(), VP_STR("_exclusions").ptr(), &stored) < 0) {
        throw py::error_already_set();
    }
    // A missing attribute leaves the pointer null and so gives an empty object, which has to be
    // tested before is_none is asked.
    py::object exclusions = py::reinterpret_steal<py::object>(stored);
    if (!exclusions || exclusions.is_none()) {
        return py::list();
    }
    return py::list(exclusions.attr(VP_STR("excluded_paths")));
}

}  // namespace

VP_MODULE("vorl_pipeline.exclusions.exclusion_manager", false) {
    module.doc() = "Management of a pipeline's step exclusions.";
    module.attr("ExclusionSet") = exclusion_set_class();

    // The Pipeline class is referred to by name, so this module does not import the pipeline's
    // module for the annotation.
    py::object pipeline_type = vp::forward_ref("Pipeline", "vorl_pipeline.pipeline.pipeline");
    vp::ClassBuilder manager(module, "ExclusionManager");
    manager.doc("Excludes and includes a pipeline's steps by dotted paths and rebuilds its graph.")
        .annotate("pipeline", pipeline_type)
        .def("__init__", vp::Signature("self, pipeline").annotate("pipeline", pipeline_type),
             [](py::handle self, py::handle pipeline) { self.attr(VP_STR("pipeline")) = pipeline; })
        .def("exclude", vp::Signature("self, *paths").annotate("paths", py::str("str")).returns(py::str("None")),
             [](py::handle self, py::tuple paths) { exclude(self, paths); },
             {.doc = "Replaces the pipeline's exclusions with exactly these paths and rebuilds its graph."})
        .def("include", vp::Signature("self, *paths").annotate("paths", py::str("str")).returns(py::str("None")),
             [](py::handle self, py::tuple paths) {
                 // Paths are compared whole. With "a" and "b.c" excluded, include("a") leaves
                 // "b.c", whereas include("b") changes nothing in the list, as "b" is not one of
                 // the stored paths.
                 py::list kept;
                 for (py::handle path : self.attr(VP_STR("get_current_exclusions"))()) {
                     if (!paths.contains(path)) {
                         kept.append(path);
                     }
                 }
                 // Called through self, so a subclass's exclude is used. It runs even when no path
                 // was dropped, so the graph is rebuilt in that case too.
                 self.attr(VP_STR("exclude"))(*kept);
             },
             {.doc = "Includes these paths again: excludes the current paths without them."})
        .def("clear", vp::Signature("self").returns(py::str("None")),
             [](py::handle self) { self.attr(VP_STR("exclude"))(); },
             {.doc = "Includes every step again."})
        .def("list_excluded", vp::Signature("self").returns(py::str("list[str]")),
             [](py::handle self) {
                 // Reads the flags on the steps and not the stored paths, so a path to a nested
                 // step shows up in get_current_exclusions but adds no nested name here.
                 py::list names;
                 for (py::handle step : self.attr(VP_STR("pipeline")).attr(VP_STR("steps"))) {
                     if (vp::truthy(step.attr(VP_STR("is_excluded")))) {
                         names.append(step.attr(VP_STR("name")));
                     }
                 }
                 return names;
             },
             {.doc = "Names of the excluded top-level steps, in step order."})
        .def("get_current_exclusions", vp::Signature("self").returns(py::str("list[str]")),
             [](py::handle self) { return current_exclusions(self); },
             {.doc = "The paths of the stored exclusion set."});
    manager.build();
}
