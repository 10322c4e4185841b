// The package root: its docstring, and the importer that creates every other module on first import.
#include "native/module.hpp"

#include <pybind11/pybind11.h>

PYBIND11_MODULE(vorl_pipeline, module) {
    module.doc() = "Handles the overall orchestration of the RAG pipelines.";
    vp::install_importer(module);
}
