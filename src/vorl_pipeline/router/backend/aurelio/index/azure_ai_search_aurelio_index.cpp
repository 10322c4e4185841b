// AzureAISearchAurelioIndex: a read-only route index over an Azure AI Search index holding one document
// per example utterance (route field, "content", "content_vector").
#include "vorl_pipeline/router/backend/aurelio/index/index_support.hpp"
#include "vorl_pipeline/utils/optional_extras.hpp"

#include <string>

namespace {
namespace py = pybind11;

// Must equal the name given to `VP_MODULE` below, because the constants class and the logger are
// looked up through it at run time.
const char *const kModule = "vorl_pipeline.router.backend.aurelio.index.azure_ai_search_aurelio_index";

// Fetched from the module when used, so it works only after the module body has defined the class.
const py::object &constants() { return VP_IMPORT(kModule, "AzureAISearchAurelioIndexConstants"); }

void init(vp::Args &a) {
    py::object self = a["self"];
    // The base initialiser runs first, because the pydantic model has to exist before the fields
    // below are assigned.
    VP_IMPORT("vorl_pipeline.router.backend.aurelio.index.aurelio_index", "BaseAurelioIndex").attr("__init__")(self);
    vorl::extras::require("semantic_router", "aurelio-azure");
    // The Azure package is imported when an index is constructed, not when this module loads, so
    // the module can be imported without it. The wrapper ties a failed import to the
    // `aurelio-azure` extra.
    py::object search_client = vorl::extras::with_extra("aurelio-azure", [] {
        return vp::Module::import("azure.search.documents").attr("SearchClient");
    });
    py::object credential = vp::Module::import("azure.core.credentials").attr("AzureKeyCredential")(a["api_key"]);
    // The key lives only inside the client's credential.
    self.attr(VP_STR("client")) = search_client(py::arg("endpoint") = a["endpoint"], py::arg("index_name") = a["index_name"],
                                                py::arg("credential") = credential);
    // These assignments replace the class-level placeholders, an empty text or -1, which are not
    // usable settings.
    self.attr(VP_STR("route_field_name")) = a["route_field_name"];
    self.attr(VP_STR("max_top_k")) = a["max_top_k"];
    self.attr(VP_STR("max_search_iterations")) = a["max_search_iterations"];
    self.attr(VP_STR("key_field_name")) = a["key_field_name"];
}

// Every route with its utterances, read page by page in key order (so pages neither overlap nor skip
// documents); warns when the page cap ends the listing on a full page.
py::object get_routes(py::object self) {
    py::object route_field = self.attr(VP_STR("route_field_name"));
    py::object content_field = constants().attr("CONTENT_FIELD");
    py::object page_size = self.attr(VP_STR("max_top_k"));
    const long max_top_k = page_size.cast<long>();
    const long iterations = self.attr(VP_STR("max_search_iterations")).cast<long>();
    // Only the two fields needed for the listing are requested, which keeps the vectors out of the
    // reply.
    py::list select;
    select.append(route_field);
    select.append(content_field);
    py::list order_by;
    // Paging by `skip` needs a fixed total order. The document key is unique and gives one, but
    // the field must be marked sortable in the search index or the service rejects the query.
    order_by.append(self.attr(VP_STR("key_field_name")));
    py::dict routes;
    long skip = 0;
    bool last_page_full = false;
    // With a page size of 1000 and 2300 documents the passes read 1000, 1000 and 300, and the
    // short third page ends the loop. The defaults allow 5 x 1000 = 5000 documents. A cap of zero
    // or less reads nothing and returns an empty dict without a warning.
    for (long pass = 0; pass < iterations; ++pass) {
        // Building a list drains the result iterator, so the page can be counted before its
        // documents are looked at.
        py::list hits(self.attr(VP_STR("client")).attr("search")(
            py::arg("search_text") = "*", py::arg("select") = select, py::arg("order_by") = order_by,
            py::arg("top") = page_size, py::arg("skip") = skip));
        const long count = static_cast<long>(hits.size());
        // Advances by the documents read, including those passed over below. Counting only the
        // accepted ones would make the next page overlap this one.
        skip += count;
        for (py::handle hit : hits) {
            // A document without a route or content field cannot serve as an example and is passed
            // over.
            if (!hit.contains(route_field) || !hit.contains(content_field)) {
                continue;
            }
            vorl::aurelio::index::append_to_route(routes, hit[route_field], hit[content_field]);
        }
        // A short page proves that the end was reached; a full one does not, as more documents may
        // follow.
        last_page_full = count >= max_top_k;
        if (!last_page_full) {
            break;
        }
    }
    // Still true only when the loop used up its passes on full pages. Exactly 5000 documents under
    // the defaults also trigger the warning although nothing is missing, which is why the text
    // says "may".
    if (last_page_full) {
        VP_IMPORT(kModule, "logger")
            .attr("warning")("The route listing stopped at its cap of " + std::to_string(iterations) + " pages of " +
                             std::to_string(max_top_k) + " documents (" + std::to_string(skip) +
                             " read) and the last page was full, so routes of further documents may be missing. "
                             "Raise max_search_iterations or max_top_k to list them all.");
    }
    return routes;
}

// The OData filter admitting the given routes (names as string literals, quotes doubled), or None.
py::object construct_filter_query(py::object self, py::object route_filter) {
    // An empty filter means the same as None, no restriction at all; it does not mean "match no
    // route".
    if (route_filter.is_none() || py::len(route_filter) == 0) {
        return py::none();
    }
    const std::string field = py::str(self.attr(VP_STR("route_field_name")));
    std::string disjunction;
    for (py::handle name : route_filter) {
        std::string literal = py::str(name);
        std::string quoted;
        // Doubling the quote is OData's escape and keeps a name from ending its literal early.
        // Going byte by byte is fine for UTF-8, since a quote byte cannot occur inside a longer
        // character.
        for (char c : literal) {
            quoted += c == '\'' ? std::string("''") : std::string(1, c);
        }
        // For the field `route` and the names a and b's, the finished filter is (route eq 'a' or
        // route eq 'b''s').
        disjunction += (disjunction.empty() ? "" : " or ") + field + " eq '" + quoted + "'";
    }
    return py::str("(" + disjunction + ")");
}

py::tuple query(py::object self, py::object vector, py::object top_k, py::object route_filter) {
    // Accepts lists and arrays alike; `tolist` then yields plain Python floats, which can be
    // serialised to JSON where numpy scalars cannot.
    py::object as_floats = VP_IMPORT("numpy", "asarray")(vector, py::arg("dtype") = VP_IMPORT("numpy", "float64"));
    py::object vector_query = vp::Module::import("azure.search.documents.models").attr("VectorizedQuery")(
        py::arg("vector") = as_floats.attr("tolist")(), py::arg("k_nearest_neighbors") = top_k,
        py::arg("fields") = constants().attr("VECTOR_FIELD"), py::arg("kind") = constants().attr("VECTOR_SEARCH_TYPE"));
    py::list vector_queries;
    vector_queries.append(vector_query);
    // No search text is given, so the ranking comes from the vector alone. `top_k` is used twice:
    // as the number of neighbours to find and as the cap on returned documents.
    py::object hits = self.attr(VP_STR("client")).attr("search")(
        py::arg("top") = top_k, py::arg("vector_queries") = vector_queries,
        py::arg("filter") = self.attr("_construct_filter_query")(route_filter));
    py::object score_field = constants().attr("SCORE_FIELD");
    py::object route_field = self.attr(VP_STR("route_field_name"));
    py::list scores;
    py::list route_names;
    // The Azure client fetches results lazily, so a service error can surface in this loop and not
    // at the `search` call. Scores and names are appended together and stay aligned; a route
    // appears once per matching document, so names can repeat.
    for (py::handle hit : hits) {
        scores.append(hit[score_field]);
        // Unlike the listing, a hit without the route field raises here, because a score without a
        // route would be of no use to the caller.
        route_names.append(hit[route_field]);
    }
    // No hits give an empty array and an empty list, not None.
    return py::make_tuple(VP_IMPORT("numpy", "array")(scores), route_names);
}

// Builds a class that holds only constants. The parameter `constants` hides the function of the
// same name inside this body.
py::object plain_class(vp::Module module, const char *name, const char *doc,
                       std::initializer_list<std::pair<const char *, py::object>> constants) {
    vp::ClassBuilder holder(module, name);
    holder.doc(doc);
    for (const auto &[constant, value] : constants) {
        holder.attr(constant, value);
    }
    return holder.build();
}

}  // namespace

VP_MODULE("vorl_pipeline.router.backend.aurelio.index.azure_ai_search_aurelio_index", false) {
    module.doc() = "A read-only route index over an Azure AI Search index.";
    module.attr("np") = vp::Module::import("numpy");
    py::object base = vp::Module::import("vorl_pipeline.router.backend.aurelio.index.aurelio_index").attr("BaseAurelioIndex");
    module.attr("BaseAurelioIndex") = base;
    // Stored on the module because `get_routes` fetches the logger from there when it has to warn.
    module.attr("logger") = VP_IMPORT("vorl_core.utils", "LoggerManager")().attr("get_logger")(kModule);

    plain_class(module, "AzureAISearchAurelioIndexConstants", "Field names and the vector query kind of the search index.",
                {{"CONTENT_FIELD", py::str("content")},
                 {"SCORE_FIELD", py::str("@search.score")},
                 {"VECTOR_FIELD", py::str("content_vector")},
                 {"VECTOR_SEARCH_TYPE", py::str("vector")}});
    // Kept in a variable so that the `__init__` signature below takes its defaults from this
    // class; changing a value here changes the signature with it.
    py::object defaults = plain_class(
        module, "AzureAISearchAurelioIndexDefaults",
        "Defaults of the index: route field, document key field, page size and page count of the route listing.",
        {{"ROUTE_FIELD_NAME", py::str("route")},
         {"KEY_FIELD_NAME", py::str("id")},
         {"MAX_TOP_K", py::int_(1000)},
         {"MAX_SEARCH_ITERATIONS", py::int_(5)}});

    // Plain handles are enough, as the built-in type objects live as long as the interpreter; each
    // `annotate` call below takes its own reference.
    py::handle str_type = reinterpret_cast<PyObject *>(&PyUnicode_Type);
    py::handle int_type = reinterpret_cast<PyObject *>(&PyLong_Type);
    vp::ClassBuilder index(module, "AzureAISearchAurelioIndex", py::make_tuple(base));
    index
        .doc("Route examples read from an Azure AI Search index, one document per utterance: `get_routes` lists "
             "them page by page in document-key order, `query` runs a vector query on \"content_vector\", "
             "restricted to the given routes by an OData filter. The index is never written.")
        .attr("model_config", vorl::aurelio::native_model_config())
        .annotate("client", VP_IMPORT("typing", "Any"))
        .attr("client", py::none())
        .annotate("route_field_name", py::reinterpret_borrow<py::object>(str_type))
        .attr("route_field_name", py::str(""))
        .annotate("max_top_k", py::reinterpret_borrow<py::object>(int_type))
        .attr("max_top_k", py::int_(-1))
        .annotate("max_search_iterations", py::reinterpret_borrow<py::object>(int_type))
        .attr("max_search_iterations", py::int_(-1))
        .annotate("key_field_name", py::reinterpret_borrow<py::object>(str_type))
        .attr("key_field_name", py::str(""))
        .def("__init__",
             vp::Signature("self, endpoint, index_name, api_key, route_field_name=_ROUTE, max_top_k=_TOP_K, "
                           "max_search_iterations=_ITERATIONS, key_field_name=_KEY")
                 .def("route_field_name", defaults.attr("ROUTE_FIELD_NAME"))
                 .def("max_top_k", defaults.attr("MAX_TOP_K"))
                 .def("max_search_iterations", defaults.attr("MAX_SEARCH_ITERATIONS"))
                 .def("key_field_name", defaults.attr("KEY_FIELD_NAME")),
             init)
        .def("get_routes", "self", get_routes,
             {.doc = "Route name to its utterances, from at most max_search_iterations pages of max_top_k documents."})
        .def("query", "self, vector, top_k=5, route_filter=None", query,
             {.doc = "The scores and route names of at most `top_k` nearest documents, within `route_filter`."})
        .def("_construct_filter_query", "self, route_filter", construct_filter_query,
             {.doc = "The OData filter admitting the routes of `route_filter`, or None for no restriction."})
        .def("__len__", "self", [](py::object self) -> py::object {
            // Replaces the base class's count, which would page through the whole listing. The
            // inherited `is_ready` uses it as well. It counts all documents, including ones
            // `get_routes` passes over or does not reach under its page cap, so it can exceed the
            // number of listed utterances.
            return self.attr(VP_STR("client")).attr("get_document_count")();
        }, {.doc = "The number of documents in the search index."});
    index.build();
}
