// The unit rows of NativeSimilarityAdapter's route matrix, made of a route's vectors through NumPy.
#include "vorl_pipeline/router/backend/native/semantic/similarity_adapter.parts.hpp"

namespace vorl::router::semantic {

// The unit rows of one route's vectors, normalised in double precision (so vectors of very small or
// very large numbers keep their direction) and stored as float32. Only a zero vector is kept as zero:
// a vector holding a NaN or an infinity gives a row with NaN, whose scores are not numbers.
py::object normalised_rows(py::handle route, py::handle vectors) {
    py::object rows = NUMPY("asarray")(vectors, py::arg("dtype") = NUMPY("float64"));
    if (py::int_(rows.attr("ndim")).cast<int>() != 2) {
        vp::raise(py::handle(PyExc_ValueError), "The cached vectors of route " + vp::safe_repr(route) +
                                                    " must be a list of equal-length number vectors.");
    }
    // An infinity's row divides by an infinite norm: quietly, as the NaN it gives fails the scoring (a warning
    // would be an error where warnings are, even for a route a filter leaves out).
    return vp::with(NUMPY("errstate")(py::arg("invalid") = "ignore"), [&](py::object) {
        // Each row scaled by a power of two first (exact) so that no square overflows or underflows in its norm.
        py::object largest = NUMPY("max")(NUMPY("abs")(rows), py::arg("axis") = 1, py::arg("keepdims") = true,
                                          py::arg("initial") = 0.0);
        py::object scaled = NUMPY("ldexp")(rows, NUMPY("negative")(NUMPY("frexp")(largest)[py::int_(1)]));
        py::object norms =
            VP_IMPORT("numpy.linalg", "norm")(scaled, py::arg("axis") = 1, py::arg("keepdims") = true);
        py::object unit = NUMPY("divide")(scaled, norms, py::arg("out") = NUMPY("zeros_like")(scaled),
                                          py::arg("where") = norms.attr("__ne__")(0));
        // (in C order whatever the order of the vectors: the rows are read as one C-contiguous block)
        return unit.attr("astype")(NUMPY("float32"), py::arg("order") = "C");
    });
}

}  // namespace vorl::router::semantic
