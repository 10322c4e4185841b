// The Aurelio image multimodal preset: example images of each route, downloaded from allow-listed
// URLs and embedded with the caller's encoder into a local index or the caller's data store.
#include "native/bridge.hpp"
#include "vorl_pipeline/router/backend/native/adapter_support.hpp"
#include "vorl_pipeline/router/preset/image_examples.hpp"

#include <string>

namespace {
namespace py = pybind11;
namespace preset = vorl::router::preset;

// Reads the packaged table of example-image URLs once, while the module is set up, and turns it
// into a router configuration on each call of the preset function. That function gathers keywords,
// picks one of two router builders and hands over the table together with `_download_image` as the
// step that prepares each URL. Setup and calls meet in the module's attributes, so DEFAULT_ROUTES,
// `_download_image` and `logger` must be bound before the first call.
constexpr const char *module_name = "vorl_pipeline.router.preset.aurelio.router_image_multimodal";

py::object get_router_image_multimodal(py::object encoder, py::object data_store, py::object batch_size,
                                       py::object allowed_url_schemes, py::object allowed_hostname_suffixes,
                                       py::dict kwargs) {
    // the routes and the download step are read on each call, as module globals are
    vp::Module module = vp::Module::import(module_name);
    py::dict keywords;
    keywords["encoder"] = encoder;
    const bool local = data_store.is_none();
    // The key is added just for a given store, so the local-index builder never sees a
    // `data_store=None`.
    if (!local) {
        keywords["data_store"] = data_store;
    }
    keywords["routes_dict"] = module.attr("DEFAULT_ROUTES");
    keywords["batch_size"] = batch_size;
    // Preparations of one batch run concurrently, so a function bound here in place of
    // `_download_image` must tolerate calls from several threads.
    keywords["prepare_fn"] = module.attr("_download_image");
    // Both lists keep the names `_download_image` uses for them; if they were dropped here, a
    // caller's own lists would be lost and the download would fall back to its defaults.
    keywords["allowed_url_schemes"] = allowed_url_schemes;
    keywords["allowed_hostname_suffixes"] = allowed_hostname_suffixes;
    const char *builder = local ? "build_router_with_local_index" : "build_router_with_data_store";
    if (local) {
        module.attr("logger").attr("warning")("No datastore provided, using local index (not recommended for production).");
    }
    keywords = vorl::router::with_keywords(keywords, kwargs, builder);
    return vp::Module::import("vorl_pipeline.router.preset.aurelio.router_builder").attr(builder)(**keywords);
}

}  // namespace

VP_MODULE(module_name, false) {
    module.doc() = "The Aurelio router preset that sorts images by their similarity to downloaded example images.";
    vp::Module::import("vorl_datastore.vector_data_store");
    vp::Module::import("vorl_inference.schema");
    vp::Module::import("semantic_router.encoders.base");
    vp::Module::import("vorl_pipeline.router.preset.aurelio.router_builder");
    vp::Module::import("vorl_pipeline.utils.url_validation");

    const std::string name = py::str(module.attr("__name__"));
    // Cuts at the first dot: "vorl_pipeline.router.preset" gives "vorl_pipeline". A name without a
    // dot stays whole, because `find` then returns npos.
    const std::string package_root = name.substr(0, name.find('.'));
    module.attr("PACKAGE_ROOT") = package_root;
    module.attr("UTTERANCES_FILE_PATH") = preset::multimodal_routes_file;
    py::object routes_path = preset::multimodal_routes_path(name);
    module.attr("ROUTES_PATH") = routes_path;
    // Parsed during setup, so a missing or malformed route file makes the import fail instead of
    // the first call.
    module.attr("DEFAULT_ROUTES") = preset::read_multimodal_routes(routes_path);
    module.attr("DEFAULT_BATCH_SIZE") = 10;
    py::object logger = VP_IMPORT("vorl_core.utils", "LoggerManager")().attr("get_logger")(name);
    module.attr("logger") = logger;

    // The download captures this logger object, so rebinding the module's `logger` later changes
    // the local-index warning but not the download's warnings. The returned sets are the ones
    // bound as the module's default allow-lists, and they serve again below as the preset's
    // defaults.
    preset::ImageDownload download = preset::def_image_download(
        module, "_download_image", logger, "image",
        "An Attachment of the image at `url` when the URL, and every redirect it leads to, passes the scheme and "
        "host allow-lists; None after a warning for a refused URL or a failed download (also a response that is "
        "not an image or is too large, or a download that does not finish within `download_deadline` seconds, "
        "redirects included). URLs in the warnings are logged with their credentials and query masked. Extra "
        "keywords are ignored.");
    vp::def(module, "get_router_image_multimodal",
            vp::Signature("encoder, data_store=None, batch_size=10, allowed_url_schemes=_, allowed_hostname_suffixes=_, "
                          "**kwargs")
                .def("allowed_url_schemes", download.schemes)
                .def("allowed_hostname_suffixes", download.hosts),
            get_router_image_multimodal,
            {.doc = "The Aurelio router configuration over the example images of DEFAULT_ROUTES, downloaded from "
                    "allow-listed URLs and embedded with `encoder` into a local index, or into `data_store` when "
                    "given (a store that already holds them is not written again). Further keywords go to the "
                    "router builder."});
}
