// What the presets over example images share: the packaged file of example-image URLs per route and
// the guarded download of one image.
#pragma once

#include "native/bridge.hpp"

#include <string>

namespace vorl::router::preset {
namespace py = pybind11;

// The packaged route file of example-image URLs, relative to the top-level package directory.
inline constexpr const char *multimodal_routes_file = "router/preset/semantic/image_multimodal.yaml";

// The packaged route file as a resource of the top-level package of the module `module_name`.
py::object multimodal_routes_path(const std::string &module_name);

// The route table under "image_multimodal_routes" of the YAML file at `path` (a resource path).
py::object read_multimodal_routes(py::handle path);

// A module's guarded download of example images: its allow-lists and the download function.
struct ImageDownload {
    py::set schemes;
    py::set hosts;
    py::object function;
};

// Binds DEFAULT_ALLOWED_URL_SCHEMES ("https"), DEFAULT_ALLOWED_HOSTNAME_SUFFIXES (the two hosts of the
// packaged examples, with their subdomains) and DEFAULT_DOWNLOAD_DEADLINE_SECONDS (60) on `module` and
// defines the blocking function `name(url, allowed_url_schemes=<those sets>, allowed_hostname_suffixes=<those
// sets>, *, download_deadline=60.0, **kwargs)`: an Attachment of the image at `url`, or None after a warning
// on `logger` ("Skipping <kind> download from disallowed URL: ..." for a URL or redirect hop `is_safe_url`
// refuses, "Failed to download <kind> from ...: ..." for a failed fetch), credentials and query strings
// masked. Redirects are followed by hand, each hop checked; the fetch has connect and read timeouts, a
// deadline for the whole download, a size limit, and answers only a response of an image type. Extra
// keywords are ignored.
ImageDownload def_image_download(vp::Module module, const char *name, py::handle logger, const std::string &kind,
                                 const char *doc);

}  // namespace vorl::router::preset
