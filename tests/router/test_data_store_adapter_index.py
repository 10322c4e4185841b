"""The data-store route index over the in-memory and the SQLite data stores: record format and writing,
incremental building, reading and querying, the route loaders, and the route layer built over it."""

import inspect
import json
import subprocess
import sys

import numpy as np
import pytest
from semantic_router import Route
from semantic_router.routers import SemanticRouter
from vorl_core.schema.chunk import Chunk
from vorl_datastore import InMemoryDataStore, QueryOptions, SQLiteDataStore
from vorl_inference.em_invoker import FunctionEMInvoker

from tests.router.aurelio_fakes import KeywordEncoder, vector_of
from vorl_pipeline.exceptions import PipelineValueError
from vorl_pipeline.router.aurelio_semantic_router import AurelioSemanticRouter
from vorl_pipeline.router.backend.aurelio import AurelioSimilarityAdapter
from vorl_pipeline.router.backend.aurelio import DataStoreAdapterIndex as exported_from_backend
from vorl_pipeline.router.backend.aurelio.index import DataStoreAdapterIndex
from vorl_pipeline.router.backend.aurelio.index import data_store_adapter_index as index_module
from vorl_pipeline.router.backend.aurelio.index.data_store_adapter_index import DEFAULT_GET_ALL_QUERY_OPTION
from vorl_pipeline.router.schema import ContentType

ROUTES = [Route(name="billing", utterances=["invoice question", "refund please"]),
          Route(name="support", utterances=["reset password", "login fails"])]


class StoreCalls:
    """Records the vector capability's calls (their keyword arguments) while passing them on."""

    def __init__(self, store, monkeypatch):
        self.calls = []
        vector = store.vector
        for name in ("create", "retrieve", "retrieve_by_vector"):
            original = getattr(vector, name)

            async def recorded(*args, _name=name, _original=original, **kwargs):
                self.calls.append((_name, args, kwargs))
                return await _original(*args, **kwargs)

            monkeypatch.setattr(vector, name, recorded)

    def named(self, name):
        return [(args, kwargs) for called, args, kwargs in self.calls if called == name]

    @property
    def written(self):
        return [chunk for args, _ in self.named("create") for chunk in args[0]]


def keyword_invoker():
    return FunctionEMInvoker(lambda items: [vector_of(item) for item in items])


@pytest.fixture(params=["memory", "sqlite"])
def store(request, tmp_path):
    made = InMemoryDataStore() if request.param == "memory" else SQLiteDataStore(tmp_path / "routes.db")
    yield made.with_vector(keyword_invoker())
    made.close()


@pytest.fixture
def calls(store, monkeypatch):
    return StoreCalls(store, monkeypatch)


async def put(store, *records):
    """Writes records as another writer would: (content, metadata) pairs."""
    await store.vector.create([Chunk(content=content, metadata=metadata) for content, metadata in records])


def test_the_index_is_exported_by_both_packages():
    assert exported_from_backend is DataStoreAdapterIndex


# ------------------------------------------------------------------------------------ construction


def test_a_store_without_the_vector_capability_is_refused():
    store = InMemoryDataStore().with_fulltext()
    with pytest.raises(PipelineValueError) as raised:
        DataStoreAdapterIndex(store)
    assert str(raised.value) == (
        "DataStore must have vector capability registered. Registered capabilities: "
        f"{store.registered_capabilities}. Use a datastore that has the vector capability.")


def test_query_options_default_to_one_shared_object(store):
    assert DataStoreAdapterIndex(store)._query_option is DEFAULT_GET_ALL_QUERY_OPTION
    assert DataStoreAdapterIndex(store)._query_option is DataStoreAdapterIndex(data_store=store)._query_option
    assert DEFAULT_GET_ALL_QUERY_OPTION.limit is None
    own = QueryOptions(limit=3)
    assert DataStoreAdapterIndex(store, own)._query_option is own
    assert DataStoreAdapterIndex(store, dimensions=4).dimensions == 4


@pytest.mark.parametrize(
    ("content", "expected"),
    [
        ("data:image/png;base64,iVBORw0KGgo=", ContentType.BASE64),
        ("DATA:image/png;base64,iVBORw0KGgo=", ContentType.PLAINTEXT),
        ("https://example.org/cat.png", ContentType.URL),
        ("HTTPS://example.org/cat.png", ContentType.URL),
        (" https://example.org/cat.png", ContentType.URL),
        ("http:word", ContentType.URL),
        ("ftp://example.org/file", ContentType.PLAINTEXT),
        ("", ContentType.PLAINTEXT),
        ("ht tp://example.org", ContentType.PLAINTEXT),
        (b"\x89PNG\r\n", ContentType.BASE64),
    ],
)
def test_the_content_type_of_an_utterance(content, expected):
    assert DataStoreAdapterIndex._determine_content_type(content) is expected


# ------------------------------------------------------------------------------------------ writing


@pytest.mark.parametrize(
    ("routes", "utterances", "metadata_list", "message"),
    [
        (["a", "b"], ["x", "y", "z"], None,
         "`routes` and `utterances` must have the same length. Pass lists of equal length and retry."),
        (["a", "b"], ["x", "y"], [{}],
         "`metadata_list` must have the same length as `utterances` when provided. Pass a list of equal length and "
         "retry."),
    ],
)
async def test_misaligned_lists_are_refused_before_the_store_is_touched(store, calls, routes, utterances, metadata_list,
                                                                        message):
    index = DataStoreAdapterIndex(store)
    with pytest.raises(PipelineValueError, match=f"^{message.replace('`', '.')}$"):
        index.add([], routes, utterances, metadata_list=metadata_list)
    with pytest.raises(PipelineValueError, match=f"^{message.replace('`', '.')}$"):
        await index.aadd([], routes, utterances, metadata_list=metadata_list)
    assert calls.calls == [] and len(index) == 0


@pytest.mark.parametrize("asynchronous", [False, True], ids=["add", "aadd"])
async def test_records_carry_the_route_and_utterance_after_the_callers_metadata(store, calls, asynchronous):
    index = DataStoreAdapterIndex(store)
    entry = {"sr_route": "elsewhere", "team": "t1"}
    arguments = dict(embeddings=[[9.0]], routes=["billing", "support"], utterances=["invoice", "login"],
                     function_schemas=[{"name": "f"}], metadata_list=[entry, [("lang", "en")]])
    if asynchronous:
        await index.aadd(**arguments)
    else:
        index.add(**arguments)
    [written] = calls.named("create")
    assert written[1] == {"batch_size": None}
    assert [(chunk.content, chunk.metadata) for chunk in calls.written] == [
        ("invoice", {"sr_route": "billing", "team": "t1", "sr_utterance": "invoice"}),
        ("login", {"lang": "en", "sr_route": "support", "sr_utterance": "login"})]
    assert entry == {"sr_route": "elsewhere", "team": "t1"}
    assert index.get_routes() == {"billing": ["invoice"], "support": ["login"]}


async def test_an_empty_write_is_one_store_call_and_batch_size_reaches_the_store(store, calls):
    index = DataStoreAdapterIndex(store)
    index.add([], [], [], metadata_list=[])
    index.add(None, ["billing"], ["invoice"], batch_size=1)
    assert [kwargs for _, kwargs in calls.named("create")] == [{"batch_size": None}, {"batch_size": 1}]
    assert [chunk.metadata for chunk in calls.written] == [{"sr_route": "billing", "sr_utterance": "invoice"}]


@pytest.mark.parametrize("asynchronous", [False, True], ids=["add", "aadd"])
async def test_image_examples_are_refused_instead_of_embedding_their_base64_text(store, calls, asynchronous):
    index = DataStoreAdapterIndex(store)
    arguments = ([], ["billing", "photos"], ["invoice", b"\x89PNG\r\n"])
    with pytest.raises(PipelineValueError) as raised:
        await index.aadd(*arguments) if asynchronous else index.add(*arguments)
    assert str(raised.value) == (
        "Route 'photos' has an image (bytes) example at position 1, but the data store embeds each record's text and "
        "would embed its base64 text. Keep image examples in an index over an image embedding model, or pass text "
        "examples, and retry.")
    assert calls.named("create") == [] and len(index) == 0


# ----------------------------------------------------------------------------- incremental building


async def test_from_routes_writes_the_missing_pairs_once_and_a_rerun_writes_nothing(store, calls):
    index = await DataStoreAdapterIndex.from_routes(ROUTES, store)
    assert type(index) is DataStoreAdapterIndex and index._local_routes is ROUTES
    assert [(chunk.content, chunk.metadata) for chunk in calls.written] == [
        (utterance, {"content_type": "plain_text", "sr_route": route.name, "sr_utterance": utterance})
        for route in ROUTES for utterance in route.utterances]
    assert index.get_routes() == {route.name: route.utterances for route in ROUTES}

    grown = [ROUTES[0], Route(name="support", utterances=["reset password", "login fails", "locked out"])]
    again = await DataStoreAdapterIndex.from_routes(grown, store, batch_size=7)
    assert again._local_routes is grown
    assert [chunk.content for chunk in calls.written][4:] == ["locked out"]
    assert calls.named("create")[-1][1] == {"batch_size": 7}
    await DataStoreAdapterIndex.from_routes(grown, store)
    assert len(calls.named("create")) == 2 and len(again) == 5


async def test_from_routes_reads_only_the_requested_routes(store, calls):
    await put(store, ("unrelated", {"sr_route": "other", "sr_utterance": "unrelated"}),
              ("half", {"sr_route": "billing"}))
    await DataStoreAdapterIndex.from_routes([ROUTES[1], ROUTES[0], ROUTES[1]], store)
    [(_, read)] = calls.named("retrieve")
    assert read["query"] == "" and read["options"] is DEFAULT_GET_ALL_QUERY_OPTION
    assert (read["filters"].field, read["filters"].operator, read["filters"].value) == (
        "metadata.sr_route", "in", ("billing", "support"))
    # the repeated route's pairs are missing at each of their positions
    assert [chunk.content for chunk in calls.written][2:] == [
        "reset password", "login fails", "invoice question", "refund please", "reset password", "login fails"]


async def test_from_routes_pairs_utterances_with_their_route_and_keeps_route_metadata(store, calls):
    await put(store, ("invoice question", {"sr_route": "billing", "sr_utterance": "invoice question"}))
    routes = [Route(name="billing", utterances=["invoice question", "", "https://example.org/bill"]),
              Route(name="support", utterances=["invoice question"], metadata={"content_type": "faq", "tier": 2})]
    await DataStoreAdapterIndex.from_routes(routes, store)
    assert [(chunk.content, chunk.metadata) for chunk in calls.written[1:]] == [
        ("", {"content_type": "plain_text", "sr_route": "billing", "sr_utterance": ""}),
        ("https://example.org/bill", {"content_type": "url", "sr_route": "billing",
                                      "sr_utterance": "https://example.org/bill"}),
        ("invoice question", {"content_type": "faq", "tier": 2, "sr_route": "support",
                              "sr_utterance": "invoice question"})]


async def test_a_stored_bytes_example_is_recognised_by_its_base64_text(store, calls):
    image = b"\x89PNG\r\n"
    await put(store, ("iVBORw0K", {"sr_route": "photos", "sr_utterance": "iVBORw0K"}))
    index = await DataStoreAdapterIndex.from_routes([Route(name="photos", utterances=[image])], store)
    assert len(calls.named("create")) == 1 and index.get_routes() == {"photos": ["iVBORw0K"]}
    with pytest.raises(PipelineValueError, match="image \\(bytes\\) example"):
        await DataStoreAdapterIndex.from_routes([Route(name="photos", utterances=[image, b"GIF89a"])], store)
    assert len(calls.named("create")) == 1


async def test_from_routes_needs_an_utterance_before_anything_else():
    message = ("At least one route with at least one utterance is required to build the index. Add at least one "
               "utterance to a route and retry.")
    for routes in ([], [Route(name="empty", utterances=[])]):
        with pytest.raises(PipelineValueError, match=f"^{message}$"):
            await DataStoreAdapterIndex.from_routes(routes, InMemoryDataStore())


async def test_from_routes_builds_the_class_it_is_called_on(store):
    class OwnIndex(DataStoreAdapterIndex):
        pass

    assert type(await OwnIndex.from_routes(ROUTES, store)) is OwnIndex


# ------------------------------------------------------------------------------------------ reading


async def test_an_empty_store_reads_as_empty(store):
    index = DataStoreAdapterIndex(store)
    assert index.get_routes() == {} and index._get_all() == ([], [])
    scores, routes = index.query(np.array([1.0, 0.0, 0.0, 0.0]))
    assert routes == [] and scores.shape == (0,) and scores.dtype == np.float64
    assert len(index) == 0 and not index and not index.is_ready() and not await index.ais_ready()


async def test_readers_skip_records_that_are_not_route_examples(store):
    await put(store, ("invoice", {"sr_route": "a", "sr_utterance": "invoice"}),
              ("loose", {"sr_utterance": "loose"}),
              ("blank", {"sr_route": "b", "sr_utterance": ""}),
              ("login", {"sr_route": "b", "sr_utterance": "login"}),
              ("refund", {"sr_route": "a", "sr_utterance": "refund", "content_type": "plain_text"}),
              ("nameless", {"sr_route": "", "sr_utterance": "invoice again"}))
    index = DataStoreAdapterIndex(store)
    assert index.get_routes() == {"a": ["invoice", "refund"], "b": ["login"], "": ["invoice again"]}
    assert list(index.get_routes()) == ["a", "b", ""]
    assert index._get_all() == (["invoice", "loose", "", "login", "refund", "invoice again"], [])
    utterances, metadata = index._get_all(prefix="invoice", include_metadata=True)
    assert utterances == ["invoice", "invoice again"]
    assert metadata == [{"sr_route": "a", "sr_utterance": "invoice"}, {"sr_route": "", "sr_utterance": "invoice again"}]
    scores, routes = index.query(np.array([1.0, 0.0, 0.0, 0.0]), top_k=10)
    assert routes == ["a", "a", "b", "b"] and scores.tolist() == pytest.approx([1.0, 1.0, 0.0, 0.0])
    assert len(index) == 6 and index.is_ready() and await index.ais_ready()


async def test_get_routes_takes_options_and_passes_other_keywords_to_the_store(store, calls):
    await put(store, *[(f"u{n}", {"sr_route": "a", "sr_utterance": f"u{n}"}) for n in range(3)])
    index = DataStoreAdapterIndex(store)
    assert index.get_routes(options=QueryOptions(limit=2)) == {"a": ["u0", "u1"]}
    assert index.get_routes(collection="elsewhere") == {}
    index.get_routes()
    assert [kwargs["options"] for _, kwargs in calls.named("retrieve")][2] is DEFAULT_GET_ALL_QUERY_OPTION
    with pytest.raises(TypeError):
        index.get_routes(query="u0")


@pytest.mark.parametrize(("route_filter", "expected_values"), [(["b", "a", "b"], ("b", "a", "b")), ([], None), (None, None)])
async def test_query_makes_one_filtered_similarity_retrieval(store, calls, route_filter, expected_values):
    await put(store, ("invoice", {"sr_route": "a", "sr_utterance": "invoice"}),
              ("refund", {"sr_route": "a", "sr_utterance": "refund"}),
              ("login", {"sr_route": "c", "sr_utterance": "login"}))
    index = DataStoreAdapterIndex(store)
    scores, routes = index.query(np.array([1, 0, 0, 0]), 3, route_filter, retrieval_params={"x": 1}, extra=True)
    [(_, search)] = calls.named("retrieve_by_vector")
    assert search["vector"] == [1, 0, 0, 0] and search["options"].limit == 3
    if expected_values is None:
        assert search["filters"] is None and routes[:2] == ["a", "a"] and len(routes) == 3
    else:
        assert search["filters"].value == expected_values and routes == ["a", "a"]
    assert scores[:2].tolist() == pytest.approx([1.0, 1.0])


def test_query_needs_an_array_like_vector(store, calls):
    with pytest.raises(AttributeError):
        DataStoreAdapterIndex(store).query([1.0, 0.0, 0.0, 0.0])
    assert calls.calls == []


def test_a_failing_size_call_is_not_an_empty_index(store, monkeypatch):
    async def broken():
        raise OSError("store unreachable")

    index = DataStoreAdapterIndex(store)
    monkeypatch.setattr(store, "get_size", broken)
    for check in (len, lambda index: index.is_ready()):
        with pytest.raises(OSError, match="store unreachable"):
            check(index)


# ------------------------------------------------------------------------------------------ loaders


def failing_transform(utterance):
    raise PipelineValueError("transform broke")


@pytest.mark.parametrize(
    ("routes", "transform", "message"),
    [
        ({"  ": ["x"]}, None, "Invalid route name: expected non-empty string, got: '  '. Use a non-empty string as the "
                              "route name and retry."),
        ({5: ["x"]}, None, "Invalid route name: expected non-empty string, got: 5. Use a non-empty string as the route "
                           "name and retry."),
        ({"faq": "x"}, None, "Expected a list of utterances for route 'faq'. Pass a list of utterances for each route "
                             "and retry."),
        ({"faq": ["a", "b", 42]}, None, "Invalid utterance at route 'faq' index 2: expected non-empty string or bytes, "
                                        "got 42. Use non-empty strings or bytes as utterances and retry."),
        ({"faq": [" "]}, None, "Invalid utterance at route 'faq' index 0: expected non-empty string or bytes, got ' '. "
                               "Use non-empty strings or bytes as utterances and retry."),
        ({"faq": ["a", "b", "c"]}, failing_transform,
         "Error preprocessing utterance at route 'faq' index 0. Check the utterance transform and retry."),
        ({"faq": ["a"]}, lambda utterance: None,
         "Processed utterance at route 'faq' index 0 must be str or bytes, but the transform returned another type. "
         "Return str or bytes from the utterance transform and retry."),
        ([Route(name="faq", utterances=["a"]), {"name": "x"}], None,
         "Expected list of Route but got another item type in the list. Pass only Route objects and retry."),
        ((Route(name="faq", utterances=["a"]),), None,
         "Invalid routes format: expected a list of `Route` objects or a dict[str, list], but received another type. "
         "Pass a list of Route objects or a dict and retry."),
    ],
)
def test_the_dict_loader_checks_everything_before_writing(store, calls, routes, transform, message):
    index = DataStoreAdapterIndex(store)
    good_first = {"first": ["fine"], **routes} if isinstance(routes, dict) and transform is None else routes
    with pytest.raises(PipelineValueError) as raised:
        index.load_routes_from_dict(good_first, transform_utterance=transform)
    assert str(raised.value) == message
    if transform is failing_transform:
        assert str(raised.value.__cause__) == "transform broke"
    assert calls.named("create") == [] and len(index) == 0


def test_the_dict_loader_writes_every_utterance_given(store, calls):
    index = DataStoreAdapterIndex(store)
    routes = [Route(name="faq", utterances=["Hours?"]), Route(name="faq", utterances=["Address?"]),
              Route(name="billing", utterances=["invoice"])]
    index.load_routes_from_dict(routes, transform_utterance=str.lower, batch_size=2)
    index.load_routes_from_dict({"faq": ["hours?"]}, transform_utterance=lambda utterance: "")
    assert [(chunk.content, chunk.metadata["sr_route"]) for chunk in calls.written] == [
        ("hours?", "faq"), ("address?", "faq"), ("invoice", "billing"), ("", "faq")]
    assert [kwargs for _, kwargs in calls.named("create")] == [{"batch_size": 2}, {"batch_size": None}]
    assert index._parse_routes(routes) == {"faq": ["Hours?", "Address?"], "billing": ["invoice"]}
    assert index._parse_routes([Route(name="empty", utterances=[])]) == {"empty": []}
    mapping = {"faq": ["x"]}
    assert index._parse_routes(mapping) is mapping
    index.load_routes_from_dict({})
    index.load_routes_from_dict({"empty": []})
    assert [len(args[0]) for args, _ in calls.named("create")][2:] == [0, 0]


@pytest.mark.parametrize(("name", "suffix"), [("routes.JSON", "'.JSON'"), ("routes.yaml", "'.yaml'"), (".json", "''")])
def test_the_json_loader_wants_a_json_suffix(store, calls, tmp_path, name, suffix):
    path = tmp_path / name
    path.write_text("{not json", encoding="utf-8")
    with pytest.raises(PipelineValueError) as raised:
        DataStoreAdapterIndex(store).load_routes_from_json(path)
    assert str(raised.value) == f"Expected a '.json' file, got {suffix} instead. Use a '.json' file and retry."


def test_the_json_loader_reads_an_object_of_routes(store, calls, tmp_path):
    path = tmp_path / "routes.json"
    path.write_text(json.dumps({"faq": ["Opening hours?"], "billing": ["Invoice copy"]}), encoding="utf-8")
    index = DataStoreAdapterIndex(store)
    index.load_routes_from_json(str(path), str.upper, batch_size=99)
    assert index.get_routes() == {"faq": ["OPENING HOURS?"], "billing": ["INVOICE COPY"]}
    assert calls.named("create")[0][1] == {"batch_size": None}

    path.write_text(json.dumps([{"name": "faq", "utterances": ["x"]}]), encoding="utf-8")
    with pytest.raises(PipelineValueError, match="Expected list of Route"):
        index.load_routes_from_json(path)
    with pytest.raises(FileNotFoundError):
        index.load_routes_from_json(tmp_path / "missing.json")


# ------------------------------------------------------------------------------------ the route layer


async def test_three_route_layers_over_one_index_write_only_once(store, calls):
    built = await DataStoreAdapterIndex.from_routes(ROUTES, store)
    for _ in range(3):
        layer = SemanticRouter(encoder=KeywordEncoder(), routes=ROUTES, index=built, auto_sync="local")
    assert len(calls.named("create")) == 1 and len(built) == 4

    empty = DataStoreAdapterIndex(InMemoryDataStore().with_vector(keyword_invoker()))
    for _ in range(3):
        SemanticRouter(encoder=KeywordEncoder(), routes=ROUTES, index=empty, auto_sync="local")
    assert len(empty) == 4
    assert layer("where is my invoice").name == "billing"
    assert layer("where is my invoice", route_filter={"support"}).name is None


@pytest.mark.parametrize(("member", "parameter", "declared"), [
    ("__init__", "data_store", "BaseDataStore"), ("__init__", "query_option", "QueryOptions"),
    ("from_routes", "routes", "list[Route]"), ("from_routes", "return", "Self"),
    ("_determine_content_type", "return", "ContentType"), ("__len__", "return", "int"),
    ("add", "embeddings", "list[list[float]]"), ("aadd", "metadata_list", "list[dict[str, Any]] | None"),
    ("query", "vector", "np.ndarray"), ("query", "return", "tuple[np.ndarray, list[str]]"),
    ("_get_all", "return", "tuple[list[str], list[dict]]"), ("_parse_routes", "routes", "list[Route] | dict[str, list[Any]]"),
])
def test_the_members_declare_their_types(member, parameter, declared):
    signature = inspect.signature(getattr(DataStoreAdapterIndex, member))
    annotation = signature.return_annotation if parameter == "return" else signature.parameters[parameter].annotation
    assert annotation == eval(declared, vars(index_module))


async def test_the_routers_use_the_index_for_retrieval_only(store, calls):
    built = await DataStoreAdapterIndex.from_routes(ROUTES[:1], store)
    adapter = AurelioSimilarityAdapter(KeywordEncoder(), ROUTES, index=built)
    legacy = AurelioSemanticRouter("other", {"billing", "support", "other"}, KeywordEncoder(), ROUTES, built)
    assert len(calls.named("create")) == 1 and len(built) == 2  # the support examples are not written
    assert await adapter.route("my invoice") == "billing" and await legacy.route("my invoice") == "billing"
    assert adapter.route_layer.auto_sync == legacy.route_layer.auto_sync == "local"


# ---------------------------------------------------------------------------------- the module guard


@pytest.mark.parametrize("missing", ["semantic_router", "vorl_datastore"])
def test_without_the_extra_the_module_loads_and_its_class_raises_the_import_error(missing):
    probe = (
        f"import sys; sys.modules[{missing!r}] = None\n"
        "import vorl_pipeline.router.backend.aurelio.index.data_store_adapter_index as module\n"
        "errors = []\n"
        "for arguments in ((), (object(),)):\n"
        "    try:\n"
        "        module.DataStoreAdapterIndex(*arguments, query_option=None)\n"
        "    except ImportError as error:\n"
        "        errors.append(error)\n"
        "print(len(errors), all(error is module.exception for error in errors),\n"
        "      any(hasattr(module, name) for name in ('ROUTE_PAYLOAD_KEY', 'UTTERANCE_PAYLOAD_KEY', 'CONTENT_TYPE_KEY',\n"
        "                                             'DEFAULT_GET_ALL_QUERY_OPTION')),\n"
        "      module.DataStoreAdapterIndex.__doc__)\n"
    )
    done = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True)
    assert done.stdout.strip() == "2 True False Dummy DataStoreAdapterIndex for when semantic_router is not installed."
