// The package root: its docstring, and the importer that creates every other module on first import.
#include "native/module.hpp"
#include "native/package_root.hpp"

void vp::fill_package_root(vp::Module root) {
    root.doc() = "Handles the overall orchestration of the RAG pipelines.";
    vp::install_importer(root);
}
