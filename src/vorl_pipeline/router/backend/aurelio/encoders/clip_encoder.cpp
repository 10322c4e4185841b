// CLIPImageEncoder: the library's CLIP encoder with images decoded from bytes and attachments, mixed
// texts and images, and one unit vector per document.
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/router/backend/aurelio/aurelio_support.hpp"

#include <functional>
#include <string>

namespace {
namespace py = pybind11;
using vp::Coro;

// Marked noreturn because `decoding` and `prepared` end in a call to it with no return after it.
// The position is the zero-based place in the list given to `call`, so the second document is
// reported as "Document 1".
[[noreturn]] void refuse(size_t position, const std::string &why) {
    vp::raise(vorl::errors::value_error(), "Document " + std::to_string(position) + " " + why);
}

py::object init(vp::Args &a) {
    py::object self = a["self"];
    py::dict fields;
    fields["name"] = a["name"];
    fields["score_threshold"] = a["score_threshold"];
    fields["max_image_pixels"] = a["max_image_pixels"];
    // The model is initialised before `_clip` is assigned, since pydantic accepts a private
    // attribute only on an initialised model.
    vorl::aurelio::init_dense_encoder(self, fields);
    py::dict options = a["clip_kwargs"];
    // `name` is a parameter of its own, so it cannot be among the extra keywords and has to be
    // added. The score threshold and the pixel cap stay on this object and are not passed on.
    options["name"] = a["name"];
    // Read at call time: the library's class is the one in place now.
    self.attr(VP_STR("_clip")) = vp::Module::import("semantic_router.encoders").attr("CLIPEncoder")(**options);
    return py::none();
}

// `step()`, with any decoding failure reported as a document that is not an image.
py::object decoding(size_t position, const std::function<py::object()> &step) {
    try {
        return step();
    } catch (py::error_already_set &e) {
        // Exceptions that `is_control_flow` picks out must reach the caller unchanged, not be
        // reported as a bad document.
        if (vp::is_control_flow(e.value())) {
            throw;
        }
        refuse(position, "is not an image that can be decoded. Pass image bytes (PNG, JPEG, ...) and retry.");
    }
}

// An RGB image of raw image bytes; anything that is not an image, or too large, is refused.
py::object decode_image(py::object self, py::handle data, size_t position) {
    // PIL's `open` reads the header and leaves the pixels for later, so the size can be checked
    // before the costly decoding.
    py::object image = decoding(position, [&] { return VP_IMPORT("PIL.Image", "open")(VP_IMPORT("io", "BytesIO")(data)); });
    py::tuple size = image.attr("size");
    // With the default cap of 25,000,000, a 5000 x 5000 image passes because its count equals the
    // cap, while 5001 x 5000 gives 25,005,000 and is refused.
    const long long pixels = size[0].cast<long long>() * size[1].cast<long long>();
    const long long cap = self.attr(VP_STR("max_image_pixels")).cast<long long>();
    if (pixels > cap) {
        // Raised outside `decoding`, whose handler could otherwise replace this message with the
        // one about undecodable data.
        refuse(position, "has " + std::to_string(pixels) + " pixels, more than max_image_pixels=" +
                             std::to_string(cap) + ". Pass a smaller image and retry.");
    }
    // The pixels are decoded here, so data with a good header but a broken body fails at this step
    // and needs the same wrapping as `open`.
    return decoding(position, [&] { return image.attr("convert")("RGB"); });
}

// The encoder input of one document: a text, or a PIL image.
py::object prepared(py::object self, py::handle doc, size_t position) {
    if (PyUnicode_Check(doc.ptr()) || vp::isinstance(doc, VP_IMPORT("PIL.Image", "Image"))) {
        return py::reinterpret_borrow<py::object>(doc);
    }
    if (PyBytes_Check(doc.ptr()) || PyByteArray_Check(doc.ptr()) || PyMemoryView_Check(doc.ptr())) {
        return decode_image(self, doc, position);
    }
    if (vp::isinstance(doc, VP_IMPORT("vorl_inference.schema", "Attachment"))) {
        return decode_image(self, doc.attr("data"), position);
    }
    refuse(position, "is a " + vp::type_name(doc) +
                         "; the CLIP encoder takes texts, image bytes, attachments and PIL images.");
}

// Row-normalised vectors of one kind of input (the library decides the kind by the first item).
py::object encode_group(py::object self, py::list group) {
    // The library's own normalisation is switched off because the rows are scaled below.
    py::object raw = self.attr(VP_STR("_clip"))(group, py::arg("normalize_embeddings") = false);
    vp::Module np = vp::Module::import("numpy");
    // Forces one row per document: a single vector that comes back flat with 512 numbers becomes 1
    // x 512. The group must not be empty, as numpy cannot work out the -1 for zero rows.
    py::object vectors = np.attr("asarray")(raw, py::arg("dtype") = np.attr("float64")).attr("reshape")(py::len(group), -1);
    py::object norms = np.attr("linalg").attr("norm")(vectors, py::arg("axis") = 1, py::arg("keepdims") = true);
    // [3, 4] has norm 5 and becomes [0.6, 0.8]. The floor of 1e-12 avoids a division by zero, so
    // an all-zero row stays zero.
    return (vectors / np.attr("maximum")(norms, 1e-12)).attr("tolist")();
}

py::object call(py::object self, py::object docs) {
    py::list texts, images, is_text;
    size_t position = 0;
    for (py::handle doc : docs) {
        // All documents are prepared before the model runs, so one refused document ends the call
        // before anything is encoded.
        py::object item = prepared(self, doc, position++);
        const bool text = PyUnicode_Check(item.ptr());
        (text ? texts : images).append(item);
        is_text.append(py::bool_(text));
    }
    py::list text_vectors = py::len(texts) ? py::list(encode_group(self, texts)) : py::list();
    py::list image_vectors = py::len(images) ? py::list(encode_group(self, images)) : py::list();
    py::list vectors;
    size_t next_text = 0, next_image = 0;
    // Puts the two groups back into input order. For a text, an image and a text, `is_text` is
    // true, false, true, and the picks are text vector 0, image vector 0 and text vector 1.
    for (py::handle text : is_text) {
        vectors.append(vp::truthy(text) ? text_vectors[next_text++] : image_vectors[next_image++]);
    }
    return vectors;
}

Coro acall(py::object self, py::object docs, py::dict kwargs) {
    // Hands the object itself to the thread, so all of `call`, image decoding included, runs off
    // the event loop. The extra keywords are not forwarded.
    py::object running = vp::to_thread(self, py::make_tuple(docs));
    py::object vectors = co_await running;
    co_return vectors;
}

}  // namespace

VP_MODULE("vorl_pipeline.router.backend.aurelio.encoders.clip_encoder", false) {
    module.doc() = "The Aurelio library's CLIP encoder with image decoding and per-document unit vectors.";
    py::object base = vp::Module::import("semantic_router.encoders.base").attr("DenseEncoder");
    py::object int_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyLong_Type));
    vp::ClassBuilder encoder(module, "CLIPImageEncoder", py::make_tuple(base));
    encoder
        .doc("Embeds texts and images (PIL images, image bytes, vorl_inference attachments) with the library's "
             "CLIPEncoder over the model `name` (a hub id or a local directory). Bytes are decoded to RGB images; "
             "non-images and images over `max_image_pixels` are refused with PipelineValueError. Every "
             "document gets one unit-length vector, in order; `acall` runs the model in a worker thread.")
        .attr("model_config", vorl::aurelio::native_model_config())
        .annotate("max_image_pixels", int_type)
        .attr("max_image_pixels", VP_IMPORT("pydantic", "Field")(25'000'000, py::arg("ge") = 1))
        .attr("_clip", VP_IMPORT("pydantic", "PrivateAttr")())
        .def("__init__",
             "self, name='openai/clip-vit-base-patch32', score_threshold=0.2, max_image_pixels=25000000, "
             "**clip_kwargs",
             init)
        .def("__call__", "self, docs", call, {.doc = "One unit vector per document, in order (blocking)."})
        .def_async("acall", "self, docs, **kwargs", acall,
                   {.doc = "One unit vector per document, in order, computed in a worker thread."});
    encoder.build();
}
