"""The old import paths of the legacy semantic router package: the deprecated re-export modules and
the lazy legacy packages. Deprecation lines are logged once per process, so every check of what is
logged runs in a fresh interpreter."""

import importlib
import json
import subprocess
import sys
import textwrap

import pytest

OLD = "vorl_pipeline.router.aurelio_semantic_router"
NEW = "vorl_pipeline.router.backend.aurelio"
REEXPORTS = [
    ("bytes_compat_route", "bytes_compat_route", ["BytesCompatRoute"]),
    ("encoders.em_invoker_encoder", "encoders.em_invoker_encoder", ["EMInvokerEncoder"]),
    ("encoders.langchain_encoder", "encoders.langchain_encoder", ["LangchainEmbeddingsEncoder"]),
    ("encoders.tei_encoder", "encoders.tei_encoder", ["TEIEncoder"]),
    ("index.aurelio_index", "index.aurelio_index", ["BaseAurelioIndex"]),
    ("index.azure_ai_search_aurelio_index", "index.azure_ai_search_aurelio_index",
     ["AzureAISearchAurelioIndex", "AzureAISearchAurelioIndexConstants", "AzureAISearchAurelioIndexDefaults"]),
]

PRELUDE = """
import importlib, json, logging, sys
records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append([record.name, record.levelname, record.getMessage()])
logging.getLogger().addHandler(Keep())
logging.getLogger().setLevel(logging.DEBUG)
def deprecations():
    return [r for r in records if "will be removed in v0.6" in r[2] and r[0].startswith("vorl_pipeline")]
"""


def probe(code):
    """What the code prints as JSON, run in a fresh interpreter after the log-collecting prelude."""
    script = PRELUDE + textwrap.dedent(code)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def message(old, new):
    return f"Importing from {OLD}.{old} is deprecated and will be removed in v0.6. Use {NEW}.{new} instead."


@pytest.fixture(params=REEXPORTS, ids=[old for old, _, _ in REEXPORTS])
def reexport(request):
    return request.param


def test_an_old_path_gives_the_new_classes_and_logs_its_line_once(reexport):
    old, new, names = reexport
    result = probe(f"""
        from {OLD}.{old} import {names[0]} as first
        import {OLD}.{old} as again
        from {OLD}.{old} import {names[0]} as second
        logged_at_first_load = deprecations()
        del sys.modules["{OLD}.{old}"]
        reloaded = importlib.import_module("{OLD}.{old}")
        new = importlib.import_module("{NEW}.{new}")
        print(json.dumps({{
            "logged": logged_at_first_load,
            "logged_after_reload": deprecations(),
            "identical": [getattr(reloaded, n) is getattr(new, n) is getattr(again, n) for n in {names!r}],
            "same_first": first is second is getattr(new, "{names[0]}"),
            "all": reloaded.__all__,
            "logger": reloaded.logger.name,
            "doc": reloaded.__doc__,
        }}))
    """)
    line = [f"{OLD}.{old}", "WARNING", message(old, new)]
    assert result["logged"] == [line] and result["logged_after_reload"] == [line]
    assert all(result["identical"]) and result["same_first"]
    assert result["all"] == names and result["logger"] == f"{OLD}.{old}"
    assert "Deprecated import path" in result["doc"] and f"{NEW}.{new}" in result["doc"]


def test_a_star_import_brings_exactly_the_exported_names(reexport):
    old, _, names = reexport
    namespace = {}
    exec(f"from {OLD}.{old} import *", namespace)
    assert sorted(name for name in namespace if name != "__builtins__") == sorted(names)
    module = importlib.import_module(f"{OLD}.{old}")
    assert module.LoggerManager.__name__ == "LoggerManager" and module.logger.name == module.__name__


def test_an_old_path_whose_new_module_fails_logs_nothing_until_it_loads():
    result = probe(f"""
        class Refuse:
            def find_spec(self, name, path=None, target=None):
                if name == "{NEW}.encoders.tei_encoder":
                    raise ImportError("optional package missing")
        blocker = Refuse()
        sys.meta_path.insert(0, blocker)
        try:
            import {OLD}.encoders.tei_encoder
            failure = None
        except ImportError as error:
            failure = str(error)
        state = [failure, deprecations(), "{OLD}.encoders.tei_encoder" in sys.modules]
        sys.meta_path.remove(blocker)
        from {OLD}.encoders.tei_encoder import TEIEncoder
        print(json.dumps(state + [deprecations()]))
    """)
    failure, logged_on_failure, left_loaded, logged_later = result
    assert failure == "optional package missing" and logged_on_failure == [] and not left_loaded
    assert logged_later == [[f"{OLD}.encoders.tei_encoder", "WARNING",
                             message("encoders.tei_encoder", "encoders.tei_encoder")]]


def test_importing_the_legacy_packages_loads_and_logs_nothing():
    result = probe(f"""
        before = set(sys.modules)
        import {OLD}, {OLD}.encoders, {OLD}.index
        loaded = sorted(m for m in set(sys.modules) - before
                        if m.startswith(("semantic_router", "{NEW}.")) or m.startswith("{OLD}."))
        print(json.dumps([loaded, records]))
    """)
    assert result == [[f"{OLD}.encoders", f"{OLD}.index"], []]


@pytest.mark.parametrize(
    ("package", "doc", "table"),
    [
        ("", "Modules and extensions for use with AurelioLabs' Semantic Router.",
         {"AurelioSemanticRouter": "aurelio_semantic_router"}),
        (".encoders", "Custom encoders for the AurelioSemanticRouter.",
         {"EMInvokerEncoder": "em_invoker_encoder", "LangchainEmbeddingsEncoder": "langchain_encoder",
          "TEIEncoder": "tei_encoder"}),
        (".index", "Modules concerning the router index to be loaded by the AurelioSemanticRouter.",
         {"AzureAISearchAurelioIndex": "azure_ai_search_aurelio_index",
          "VectorStoreAdapterIndex": "vector_store_adapter_index"}),
    ],
)
def test_the_legacy_package_tables(package, doc, table):
    module = importlib.import_module(OLD + package)
    assert module.__doc__ == doc and module.importlib is importlib and not hasattr(module, "__all__")
    assert module._LAZY_IMPORTS == {name: f"{OLD}{package}.{leaf}" for name, leaf in table.items()}
    assert list(module._LAZY_IMPORTS) == list(table)
    assert module.__annotations__["_LAZY_IMPORTS"] == dict[str, str]
    namespace = {}
    exec(f"from {OLD}{package} import *", namespace)
    assert not set(table) & set(namespace)
    assert "__dir__" not in vars(module) and not set(table) & set(dir(module))


@pytest.mark.parametrize(
    ("package", "name"),
    [("", "BytesCompatRoute"), ("", "Foo"), (".index", "BaseAurelioIndex"),
     (".index", "AzureAISearchAurelioIndexConstants"), (".index", "AzureAISearchAurelioIndexDefaults"),
     (".encoders", "CLIPEncoder")],
)
def test_names_outside_a_table_are_absent(package, name):
    module = importlib.import_module(OLD + package)
    assert not hasattr(module, name) and getattr(module, name, "default") == "default"
    with pytest.raises(AttributeError) as raised:
        getattr(module, name)
    assert str(raised.value) == f"The module has no attribute {name!r}. Use an attribute that the module exports."
    assert (raised.value.name, raised.value.obj) == (name, module)
    with pytest.raises(ImportError):
        exec(f"from {OLD}{package} import {name}", {})


def test_a_package_hands_out_the_class_of_its_module_without_binding_it():
    import vorl_pipeline.router.aurelio_semantic_router.index as index_package
    from vorl_pipeline.router.aurelio_semantic_router.index.vector_store_adapter_index import VectorStoreAdapterIndex

    assert index_package.VectorStoreAdapterIndex is VectorStoreAdapterIndex is index_package.VectorStoreAdapterIndex
    assert "VectorStoreAdapterIndex" not in vars(index_package)


def test_reaching_classes_through_the_packages_logs_each_line_once():
    result = probe(f"""
        from {OLD}.encoders import TEIEncoder
        from {OLD}.encoders import TEIEncoder as again
        present = hasattr(importlib.import_module("{OLD}.encoders"), "EMInvokerEncoder")
        from {OLD}.encoders import em_invoker_encoder
        from {OLD}.index import VectorStoreAdapterIndex
        from {NEW}.encoders.tei_encoder import TEIEncoder as new_tei
        from {NEW}.index.aurelio_index import BaseAurelioIndex
        print(json.dumps([deprecations(), present, TEIEncoder is again is new_tei,
                          em_invoker_encoder.__name__, issubclass(VectorStoreAdapterIndex, BaseAurelioIndex)]))
    """)
    logged, present, identical, submodule, derived = result
    assert [line[0].rsplit(".", 2)[-2:] for line in logged] == [
        ["encoders", "tei_encoder"], ["encoders", "em_invoker_encoder"], ["index", "aurelio_index"]]
    assert present and identical and submodule == f"{OLD}.encoders.em_invoker_encoder" and derived
