"""The index package exports its route indexes lazily."""

import subprocess
import sys

import pytest

import vorl_pipeline.router.backend.aurelio.index as index_package


def test_loading_the_package_loads_no_index_module_and_no_library():
    probe = (
        "import sys, vorl_pipeline.router.backend.aurelio.index;"
        "print(sorted(m for m in sys.modules if m.startswith(('semantic_router', 'azure', 'vorl_datastore',"
        " 'vorl_pipeline.router.backend.aurelio.index.'))))"
    )
    loaded = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True).stdout
    assert loaded.strip() == "[]"


@pytest.mark.parametrize("name", ["BaseAurelioIndex", "EmbeddedLocalIndex", "Nothing"])
def test_names_outside_the_table_are_not_exported(name):
    with pytest.raises(AttributeError) as raised:
        getattr(index_package, name)
    assert str(raised.value) == f"The module has no attribute {name!r}. Use an attribute that the module exports."
    assert not hasattr(index_package, name)


def test_an_exported_name_loads_its_module_and_the_index_base_on_every_read():
    probe = (
        "import sys\n"
        "from vorl_pipeline.router.backend.aurelio.index import AzureAISearchAurelioIndex\n"
        "import vorl_pipeline.router.backend.aurelio.index as package\n"
        "print(AzureAISearchAurelioIndex.__module__, 'vorl_pipeline.router.backend.aurelio.index.aurelio_index' in sys.modules,\n"
        "      'AzureAISearchAurelioIndex' in vars(package), package.AzureAISearchAurelioIndex is AzureAISearchAurelioIndex)\n"
    )
    loaded = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True).stdout
    assert loaded.split() == ["vorl_pipeline.router.backend.aurelio.index.azure_ai_search_aurelio_index", "True", "False",
                              "True"]
