"""Import surface of the router packages: eager and lazy exports, the unknown-name error, import cost."""

import importlib
import subprocess
import sys
import traceback

import pytest

import vorl_pipeline.router as router_package
import vorl_pipeline.router.backend as backend_package
import vorl_pipeline.router.backend.native as native_package
from router_fakes import is_built
from vorl_pipeline.router.rule_based_router import RuleBasedRouter

ROUTER_ALL = ["ClassifierRouter", "DMRouter", "LMBasedRouter", "LMRouter", "RuleBasedRouter", "SemanticRouter", "SimilarityBasedRouter"]
BACKEND_ALL = ["LLMRouterKNNAdapter", "LLMRouterMLPAdapter", "LLMRouterSVMAdapter", "NativeLMBasedAdapter", "NativeSimilarityAdapter"]


def test_package_lists_and_documentation():
    assert router_package.__all__ == ROUTER_ALL
    assert backend_package.__all__ == BACKEND_ALL
    assert native_package.__all__ == ["NativeLMBasedAdapter", "NativeSimilarityAdapter"]
    assert router_package.__doc__ == "Modules concerning the routers used in Gen AI applications."
    assert backend_package.__doc__ == "Backend implementations for routers."
    assert router_package.RuleBasedRouter is RuleBasedRouter
    assert router_package._LAZY_IMPORTS["AurelioSemanticRouter"] == "vorl_pipeline.router.aurelio_semantic_router"
    assert backend_package._LAZY_IMPORTS["AurelioSimilarityAdapter"] == "vorl_pipeline.router.backend.aurelio"
    assert "AurelioSemanticRouter" in dir(router_package) and "RuleBasedRouter" in dir(router_package)


@pytest.mark.parametrize(
    ("package", "name"),
    [(router_package, "Foo"), (router_package, "AurelioSimilarityAdapter"), (backend_package, "AurelioSemanticRouter"), (backend_package, "Foo")],
)
def test_unknown_names_raise_the_attribute_error(package, name):
    with pytest.raises(AttributeError) as raised:
        getattr(package, name)
    assert str(raised.value) == f"The module has no attribute {name!r}. Use an attribute that the module exports."
    assert (raised.value.name, raised.value.obj) == (name, package)
    assert getattr(package, name, "fallback") == "fallback"


# Every package that exports names through an attribute hook.
LAZY_PACKAGES = [
    "vorl_pipeline.router",
    "vorl_pipeline.router.backend",
    "vorl_pipeline.router.backend.aurelio",
    "vorl_pipeline.router.backend.aurelio.encoders",
    "vorl_pipeline.router.backend.aurelio.index",
    "vorl_pipeline.router.backend.native.semantic",
    "vorl_pipeline.router.aurelio_semantic_router",
    "vorl_pipeline.router.aurelio_semantic_router.encoders",
    "vorl_pipeline.router.aurelio_semantic_router.index",
]


@pytest.mark.parametrize("name", LAZY_PACKAGES)
def test_every_lazy_package_refuses_an_unknown_name_with_its_own_text(name):
    package = importlib.import_module(name)
    assert "__getattr__" in vars(package)
    with pytest.raises(AttributeError) as raised:
        package.Foo
    assert str(raised.value) == "The module has no attribute 'Foo'. Use an attribute that the module exports."
    assert (raised.value.name, raised.value.obj) == ("Foo", package)


def test_the_backend_packages_import_their_adapters_eagerly_and_the_native_one_has_no_hook():
    assert backend_package._LAZY_IMPORTS == {"AurelioSimilarityAdapter": "vorl_pipeline.router.backend.aurelio"}
    assert all(name in vars(backend_package) for name in BACKEND_ALL)
    assert all(name in vars(native_package) for name in native_package.__all__)
    assert not hasattr(native_package, "_LAZY_IMPORTS") and "__getattr__" not in vars(native_package)
    with pytest.raises(AttributeError) as raised:
        native_package.NativeSimilarityAdaptr
    assert str(raised.value) == "module 'vorl_pipeline.router.backend.native' has no attribute 'NativeSimilarityAdaptr'"
    assert "Did you mean: 'NativeSimilarityAdapter'?" in "".join(traceback.format_exception_only(raised.value))


def test_a_lazy_hook_error_gets_python_s_suggestions():
    with pytest.raises(AttributeError) as raised:
        backend_package.NativeSimilarityAdaptr
    assert "Did you mean: 'NativeSimilarityAdapter'?" in "".join(traceback.format_exception_only(raised.value))


def test_from_import_of_an_unknown_name_is_an_import_error():
    with pytest.raises(ImportError):
        exec("from vorl_pipeline.router import Foo", {})


@pytest.mark.parametrize(
    ("package", "name"),
    [(router_package, name) for name in router_package._LAZY_IMPORTS]
    + [(backend_package, name) for name in backend_package._LAZY_IMPORTS],
)
def test_lazy_names_resolve_on_each_request_or_name_the_missing_module(package, name):
    try:
        first = getattr(package, name)
    except ModuleNotFoundError as missing:  # a router of a later subsystem, not built yet
        assert missing.name.startswith("vorl_pipeline.router.") and not is_built(missing.name)
        return
    assert getattr(package, name) is first and first.__name__ == name
    assert name not in vars(package)  # nothing cached in the package


def test_star_import_binds_exactly_the_listed_names():
    lazy = router_package._LAZY_IMPORTS
    if not all(is_built(lazy[name]) for name in ROUTER_ALL if name in lazy):
        pytest.skip("the routers of later subsystems are not built yet")
    namespace = {}
    exec("from vorl_pipeline.router import *", namespace)
    assert sorted(set(namespace) - {"__builtins__"}) == sorted(ROUTER_ALL)


def test_importing_the_router_package_loads_no_heavy_library():
    probe = (
        "import sys, vorl_pipeline.router, vorl_pipeline.router.backend;"
        "from vorl_pipeline.router import RuleBasedRouter;"
        "print(sorted({m.split('.')[0] for m in sys.modules} & {'torch', 'sklearn', 'semantic_router', 'transformers'}))"
    )
    done = subprocess.run([sys.executable, "-X", "importtime", "-c", probe], capture_output=True, text=True, check=True)
    assert done.stdout.strip() == "[]"
    imported = {line.rsplit("|", 1)[-1].strip().split(".")[0] for line in done.stderr.splitlines() if "|" in line}
    assert "vorl_pipeline" in imported
    assert not imported & {"torch", "sklearn", "semantic_router", "transformers"}
