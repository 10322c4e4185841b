// ParallelComposer: the builder Composer.parallel opens without branches; fork adds one.
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/pipeline/composer/builder_class.hpp"

namespace {
namespace py = pybind11;
using namespace vorl::composer;

// Turns the collected forks into one parallel step. An empty fork list is refused before the
// factory is looked up, and the step is appended after the factory has accepted the keywords, so a
// refused setting adds nothing to the composer.
py::object end(py::handle module, py::handle factory, py::object self) {
    ensure_open(self);
    py::list forks = self.attr(VP_STR("_forks"));
    if (forks.empty()) {
        vp::raise(vorl::errors::value_error(),
                  "ParallelComposer requires at least one 'fork' before calling end(). Add a fork first and retry.");
    }
    // Built on the first call and shared by later ones, as the table does not depend on the
    // instance. The forks are absent from it because they are handed over separately below.
    static const FieldMap fields = with_settings({}, {"squash", "input_states", "input_map", "copy_keys", "error_handler",
                                                      "cache", "retry_config", "name", "max_concurrency"});
    py::dict keywords = keywords_from_fields(self, fields);
    keywords["branches"] = VP_IMPORT("builtins", "list")(forks);  // the step owns its own list
    py::object step = bound_factory(module, factory)(**keywords);
    return append_and_close(self, step);
}

}  // namespace

VP_MODULE("vorl_pipeline.pipeline.composer.parallel_composer", false) {
    module.doc() = "The builder of parallel steps for the composer.";
    // Captured by `end` below, which turns it into the callable when a step is built and not at
    // import.
    py::str factory = bind_factory(module, "parallel");
    vp::ClassBuilder cls(module, "ParallelComposer");
    cls.doc("Collects the branches of a parallel step; end() appends the step.")
        .def("__init__",
             "self, parent, *, squash=True, input_states=None, input_map=None, copy_keys=None, retry_config=None, "
             "error_handler=None, cache=None, name=None, max_concurrency=None",
             [](vp::Args &a) {
                 py::handle self = a["self"];
                 store_settings(self, a);
                 // A fresh list for each instance, so two open builders do not collect into one
                 // another.
                 py::setattr(self, VP_STR("_forks"), py::list());
             })
        .def("fork", branch_signature("self, branch"),
             [](py::object self, py::object branch) {
                 ensure_open(self);
                 py::list forks = self.attr(VP_STR("_forks"));
                 // named by its place, as the step names the branches of a list
                 check_branch(self, py::str(std::to_string(forks.size())), branch);
                 // Reached after the check, so a refused branch leaves the list and the numbering
                 // alone: with two forks stored, the next one is checked under the name "2".
                 forks.append(branch);
                 return self;
             },
             {.doc = "Adds one branch; branches run in the order they were added."})
        .def("end", vp::Signature("self").returns(composer_type()), vp::Captures{module, factory}, end,
             {.doc = "Builds the parallel step, appends it to the composer's pipeline and returns the composer."});
    cls.build();
}
