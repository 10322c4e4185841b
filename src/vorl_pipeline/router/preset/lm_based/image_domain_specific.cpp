// Prompts and default model with which a language model names the domain of one image.
#include "native/bridge.hpp"

namespace py = pybind11;
#include "vorl_pipeline/router/preset/image_domains.hpp"

#include <string>

namespace {

// Assembles the system prompt from the shared domain table and publishes it, with a user prompt
// and a default model id, as module attributes. The text is built once during module setup, and
// the preset function reads the attributes on each call, so replacing an attribute takes effect on
// the next call.
std::string system_prompt() {
    std::string labels;
    for (const auto &domain : vorl::router::preset::image_domains()) {
        // For `chart` this gives "- chart: A data visualization such as a bar chart, ..." plus a
        // line break, so the closing tag that follows the last label starts on its own line.
        labels += std::string("- ") + domain.name + ": " + domain.description + "\n";
    }
    // The doubled braces stay doubled in the stored string, since C++ does not reduce them. The
    // text also allows the answer "unknown", which is no entry of the table, so code that reads
    // the route must expect it as well.
    return "\n<CONTEXT>\n"
           "You are a multimodal router tasked with classifying images based on their domain type.\n"
           "You will receive a single image as input and must analyze its visual content to determine\n"
           "the most appropriate label from a predefined list of domain types.\n"
           "</CONTEXT>\n\n"
           "<OBJECTIVE>\n"
           "Your goal is to classify the input image into one of the following domain types,\n"
           "based on its primary visual features and intended use.\n"
           "</OBJECTIVE>\n\n"
           "<DOMAIN_TYPE_LABELS_AND_DESCRIPTIONS>\n" +
           labels +
           "</DOMAIN_TYPE_LABELS_AND_DESCRIPTIONS>\n\n"
           "<INSTRUCTION>\n"
           "1. Carefully analyze the visual content of the input image.\n"
           "2. Select the single most appropriate domain type from the list above.\n"
           "3. If the image fits multiple categories, choose the most dominant or informative one.\n"
           "4. If classification is not possible, return \"unknown\".\n"
           "</INSTRUCTION>\n\n"
           "<OUTPUT_FORMAT>\n"
           "Return the result in valid JSON format with the following structure:\n"
           "\n"
           "{{\n"
           "  \"route\": \"<Selected Domain Type>\"\n"
           "}}\n"
           "</OUTPUT_FORMAT>\n";
}

}  // namespace

VP_MODULE("vorl_pipeline.router.preset.lm_based.image_domain_specific", false) {
    module.doc() = "Image routing preset for LM-based routing.";
    module.attr("IMAGE_ROUTER_SYSTEM_PROMPT") = py::str(system_prompt());
    module.attr("IMAGE_ROUTER_USER_PROMPT") = py::str("image");
    module.attr("DEFAULT_MODEL_ID") = py::str("google/gemini-2.5-flash");
}
