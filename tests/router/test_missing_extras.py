"""A feature whose optional library is missing fails with the extra to install, from the import error."""

import subprocess
import sys

import pytest

# Run in a fresh interpreter with LIBRARY blocked in sys.modules: the code of a case, then what it raised.
PROBE = """
import sys
sys.modules[sys.argv[1]] = None
try:
    exec(sys.argv[2])
except ImportError as error:
    cause = error.__cause__
    print(type(error).__name__, error.name, type(cause).__name__, isinstance(cause, ImportError))
    print(error)
"""

ROUTER = "from vorl_pipeline.router import SemanticRouter\n"
CASES = {
    "aurelio factory": ("semantic_router", "aurelio",
                        ROUTER + 'SemanticRouter.aurelio("a", {"a"}, None, route_examples={"a": ["x"]})'),
    "aurelio preset": ("semantic_router", "aurelio", ROUTER + 'SemanticRouter.from_preset("aurelio", "domain_specific")'),
    "aurelio route file": ("semantic_router", "aurelio",
                           ROUTER + 'SemanticRouter.from_file("aurelio", "similarity", "routes.json", "a", {"a"})'),
    "image preset without an encoder": ("transformers", "aurelio-image",
                                        ROUTER + 'SemanticRouter.from_preset("aurelio", "domain_specific")'),
    "data-store index": ("semantic_router", "aurelio-datastore",
                         "from vorl_pipeline.router.backend.aurelio.index.data_store_adapter_index import "
                         "DataStoreAdapterIndex\nDataStoreAdapterIndex()"),
    "azure index": ("azure", "aurelio-azure",
                    "from vorl_pipeline.router.backend.aurelio.index.azure_ai_search_aurelio_index import "
                    "AzureAISearchAurelioIndex\nAzureAISearchAurelioIndex('https://search.invalid', 'routes', 'key')"),
    "classifier": ("llmrouter", "llmrouter",
                   "from vorl_pipeline.router.backend.llmrouter.classifier.knn_adapter import LLMRouterKNNAdapter\n"
                   "LLMRouterKNNAdapter('model.pkl', None)"),
}


@pytest.mark.parametrize("case", CASES)
def test_the_error_names_the_extra_and_keeps_the_import_error(case, tmp_path):
    library, extra, code = CASES[case]
    done = subprocess.run([sys.executable, "-c", PROBE, library, code], cwd=tmp_path, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    kind, message = done.stdout.splitlines()
    assert kind.split()[:2] == ["ModuleNotFoundError", library] and kind.endswith(" True")
    assert message == (f"The optional library '{library}' is not installed. "
                       f"Install it with `pip install 'vorl_pipeline[{extra}]'` and retry.")
