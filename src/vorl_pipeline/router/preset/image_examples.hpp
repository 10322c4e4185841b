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

// A new set of the two hosts (with their subdomains) the example images are downloaded from by default.
py::set default_image_hosts();

// The URL as it may be logged: user information (a password above all) is masked.
std::string loggable_url(py::handle url);

// An Attachment of the image at `url`, or None after a warning on `logger` ("Skipping <kind> download
// from disallowed URL: ..." for a URL or redirect hop `is_safe_url` refuses, "Failed to download
// <kind> from ...: ..." for a failed fetch). Redirects are followed by hand, each hop checked; the
// fetch has connect and read timeouts, a size limit, and answers only a response of an image type.
py::object download_image(py::handle logger, py::handle url, py::handle allowed_schemes, py::handle allowed_hosts,
                          const std::string &kind);

}  // namespace vorl::router::preset
