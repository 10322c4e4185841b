// SubgraphStep's task-scoped saver: the checkpoints of a nested pipeline kept in the parent run's saver.
//
// A nested pipeline that asks questions but has no saver of its own keeps its checkpoints in the parent
// run's saver, under the parent's thread and a namespace of the parent task (the task's namespace followed by
// this step's name), as the graph library keeps a subgraph's: a new run of the parent node starts a fresh
// nested run, a resume of the task finds its own, and deleting the parent thread deletes them. The nested
// graph runs as a graph of its own, which always writes to the thread's root namespace, so the saver it is
// handed maps its namespaces into the task's (the root one to the task's own, any other below it) and what it
// hands back the other way: the nested graph sees the configs a saver of its own would give it.
#include "vorl_pipeline/steps/subgraph_step.parts.hpp"

#include <string>

namespace vorl::steps::subgraph {
namespace {

// `config` with its namespace mapped by `map` (the root namespace when it names none).
template <typename Map>
py::object with_namespace(py::handle config, Map map) {
    if (!PyDict_Check(config.ptr())) {
        return py::reinterpret_borrow<py::object>(config);
    }
    py::dict mapped(py::reinterpret_borrow<py::dict>(config).attr("copy")());
    py::object configurable = mapped.attr("get")(VP_STR("configurable"));
    py::dict addressed = PyDict_Check(configurable.ptr()) ? py::dict(configurable.attr("copy")()) : py::dict();
    py::object ns = addressed.attr("get")(VP_STR("checkpoint_ns"));
    addressed[VP_STR("checkpoint_ns")] = py::str(map(PyUnicode_Check(ns.ptr()) ? py::str(ns).cast<std::string>() : ""));
    mapped[VP_STR("configurable")] = addressed;
    return mapped;
}

std::string task_namespace(py::handle self) { return py::str(self.attr(VP_STR("checkpoint_ns"))).cast<std::string>(); }

// What the nested run addresses, in the parent's saver.
py::object scoped_config(py::handle self, py::handle config) {
    std::string scope = task_namespace(self);
    return with_namespace(config, [&](const std::string &ns) { return ns.empty() ? scope : scope + "|" + ns; });
}

py::object scoped_or_none(py::handle self, py::handle config) {
    return config.is_none() ? py::object(py::none()) : scoped_config(self, config);
}

// What the parent's saver hands back, as the nested run addresses it.
py::object unscoped_config(py::handle self, py::handle config) {
    if (config.is_none()) {
        return py::none();
    }
    std::string scope = task_namespace(self);
    return with_namespace(config, [&](const std::string &ns) {
        if (ns == scope) {
            return std::string();
        }
        return ns.compare(0, scope.size() + 1, scope + "|") == 0 ? ns.substr(scope.size() + 1) : ns;
    });
}

Coro aget_tuple(py::object self, py::object config) {
    vp::Local reading = self.attr(VP_STR("saver")).attr("aget_tuple")(scoped_config(self, config));
    vp::Local found = co_await reading;
    co_return unscoped_tuple(self, found);
}

Coro aput(py::object self, py::object config, py::object checkpoint, py::object metadata, py::object new_versions) {
    vp::Local putting = vp::call_method(self.attr(VP_STR("saver")), VP_STR("aput"), scoped_config(self, config),
                                        checkpoint, metadata, new_versions);
    vp::Local stored = co_await putting;
    co_return unscoped_config(self, stored);
}

// The keywords of a listing call: filter, before, limit.
py::handle listing_keywords() { return VP_CACHED(py::make_tuple(VP_STR("filter"), VP_STR("before"), VP_STR("limit"))); }

// The writes call of `method`, with the task path for a saver that takes one.
py::object put_writes_through(py::handle self, const char *method, py::handle config, py::handle writes,
                              py::handle task_id, py::handle task_path) {
    py::object put = self.attr(VP_STR("saver")).attr(method);
    py::object parameters = VP_IMPORT("inspect", "signature")(put).attr("parameters");
    if (parameters.attr("get")(VP_STR("task_path")).is_none()) {
        return vp::call(put, scoped_config(self, config), writes, task_id);
    }
    return vp::call(put, scoped_config(self, config), writes, task_id, task_path);
}

}  // namespace

py::object unscoped_tuple(py::handle self, py::handle tuple) {
    if (tuple.is_none()) {
        return py::none();
    }
    return tuple.attr("_replace")(py::arg("config") = unscoped_config(self, tuple.attr("config")),
                                  py::arg("parent_config") = unscoped_config(self, tuple.attr("parent_config")));
}

void add_task_scoped_saver(vp::Module module) {
    vp::ClassBuilder saver(module, "_TaskScopedSaver",
                           py::make_tuple(VP_IMPORT("langgraph.checkpoint.base", "BaseCheckpointSaver")));
    saver.doc("The parent run's saver as a nested run sees it: the thread's root namespace is the parent task's.")
        .def("__init__", "self, saver, checkpoint_ns",
             [](py::handle self, py::handle inner, py::handle checkpoint_ns) {
                 self.attr(VP_STR("saver")) = inner;
                 self.attr(VP_STR("checkpoint_ns")) = checkpoint_ns;
                 self.attr(VP_STR("serde")) = inner.attr(VP_STR("serde"));
             })
        .def("get_tuple", "self, config",
             [](py::handle self, py::handle config) {
                 return unscoped_tuple(self, self.attr(VP_STR("saver")).attr("get_tuple")(scoped_config(self, config)));
             })
        .def_async("aget_tuple", "self, config", aget_tuple)
        .def("list", "self, config, *, filter=None, before=None, limit=None",
             [](py::handle self, py::handle config, py::handle filter, py::handle before, py::handle limit) {
                 py::list listed;
                 for (py::handle tuple : vp::call_method_with_names(self.attr(VP_STR("saver")), VP_STR("list"),
                                                                    listing_keywords(), scoped_or_none(self, config),
                                                                    filter, scoped_or_none(self, before), limit)) {
                     listed.append(unscoped_tuple(self, tuple));
                 }
                 return py::iter(listed);
             })
        .def("alist", "self, config, *, filter=None, before=None, limit=None",
             [](py::handle self, py::handle config, py::handle filter, py::handle before, py::handle limit) {
                 py::object listing = vp::call_method_with_names(self.attr(VP_STR("saver")), VP_STR("alist"),
                                                                 listing_keywords(), scoped_or_none(self, config),
                                                                 filter, scoped_or_none(self, before), limit);
                 return vp::call(VP_IMPORT(kModule, "_ScopedListing"), self, listing);
             })
        .def("put", "self, config, checkpoint, metadata, new_versions",
             [](py::handle self, py::handle config, py::handle checkpoint, py::handle metadata,
                py::handle new_versions) {
                 return unscoped_config(self, vp::call_method(self.attr(VP_STR("saver")), VP_STR("put"),
                                                              scoped_config(self, config), checkpoint, metadata,
                                                              new_versions));
             })
        .def_async("aput", "self, config, checkpoint, metadata, new_versions", aput)
        .def("put_writes", "self, config, writes, task_id, task_path=''",
             [](py::handle self, py::handle config, py::handle writes, py::handle task_id, py::handle task_path) {
                 return put_writes_through(self, "put_writes", config, writes, task_id, task_path);
             })
        .def("aput_writes", "self, config, writes, task_id, task_path=''",
             [](py::handle self, py::handle config, py::handle writes, py::handle task_id, py::handle task_path) {
                 return put_writes_through(self, "aput_writes", config, writes, task_id, task_path);
             })
        .def("get_delta_channel_history", "self, *, config, channels",
             [](py::handle self, py::handle config, py::handle channels) {
                 return self.attr(VP_STR("saver"))
                     .attr("get_delta_channel_history")(py::arg("config") = scoped_config(self, config),
                                                        py::arg("channels") = channels);
             })
        .def("aget_delta_channel_history", "self, *, config, channels",
             [](py::handle self, py::handle config, py::handle channels) {
                 return self.attr(VP_STR("saver"))
                     .attr("aget_delta_channel_history")(py::arg("config") = scoped_config(self, config),
                                                         py::arg("channels") = channels);
             })
        .def("get_next_version", "self, current, channel",
             [](py::handle self, py::handle current, py::handle channel) {
                 return self.attr(VP_STR("saver")).attr("get_next_version")(current, channel);
             })
        .def("delete_thread", "self, thread_id",
             [](py::handle self, py::handle thread_id) {
                 return self.attr(VP_STR("saver")).attr("delete_thread")(thread_id);
             })
        .def("adelete_thread", "self, thread_id",
             [](py::handle self, py::handle thread_id) {
                 return self.attr(VP_STR("saver")).attr("adelete_thread")(thread_id);
             })
        .def("with_allowlist", "self, extra_allowlist", [](py::handle self, py::handle extra_allowlist) {
            py::object inner = self.attr(VP_STR("saver"));
            py::object restricted = inner.attr("with_allowlist")(extra_allowlist);
            if (restricted.is(inner)) {
                return py::reinterpret_borrow<py::object>(self);
            }
            return vp::call(py::type::handle_of(self), restricted, py::object(self.attr(VP_STR("checkpoint_ns"))));
        });
    saver.build();
}

}  // namespace vorl::steps::subgraph
