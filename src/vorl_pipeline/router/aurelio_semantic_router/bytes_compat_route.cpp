// The old import path of BytesCompatRoute.
#include "vorl_pipeline/router/aurelio_semantic_router/reexport.hpp"

VP_MODULE("vorl_pipeline.router.aurelio_semantic_router.bytes_compat_route", false) {
    vorl::legacy::reexport(module, "vorl_pipeline.router.backend.aurelio.bytes_compat_route", {"BytesCompatRoute"});
}
