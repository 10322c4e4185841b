"""Route files: the loader of the semantic adapter mixin and NativeSimilarityAdapter.from_file."""

import json

import pytest
from embedding_fakes import TableEMInvoker

from vorl_pipeline.exceptions import PipelineValueError
from vorl_pipeline.router.backend import NativeSimilarityAdapter
from vorl_pipeline.router.backend._mixin import SemanticAdapterMixin

ROUTES = {"route_examples": {"support": ["crash"], "billing": ["outage"]}, "similarity_threshold": 0.6}
YAML_ROUTES = "route_examples:\n  support: [crash]\n  billing: [outage]\nsimilarity_threshold: 0.6\n"


@pytest.fixture
def invoker():
    return TableEMInvoker({"q": [1.0, 0.0], "crash": [3.0, 4.0], "outage": [6.0, 8.0], "refund": [0.0, 1.0]})


def write(directory, name, text, encoding="utf-8"):
    path = directory / name
    path.write_text(text, encoding=encoding)
    return str(path)


@pytest.mark.parametrize(
    ("name", "text", "encoding"),
    [
        ("routes.json", json.dumps(ROUTES), "utf-8"),
        ("routes.yaml", YAML_ROUTES, "utf-8"),
        ("routes.yml", YAML_ROUTES, "utf-8"),
        ("bom.json", json.dumps(ROUTES), "utf-8-sig"),
        ("bom.yaml", YAML_ROUTES, "utf-8-sig"),
    ],
)
async def test_json_and_yaml_files_give_the_same_adapter(tmp_path, invoker, name, text, encoding):
    adapter = NativeSimilarityAdapter.from_file(write(tmp_path, name, text, encoding), em_invoker=invoker)
    assert adapter.route_examples == ROUTES["route_examples"]
    assert list(adapter.route_examples) == ["support", "billing"]
    assert adapter.similarity_threshold == 0.6 and adapter.em_invoker is invoker
    # Both routes score 0.6: the route written first wins.
    assert await adapter.route("q") == "support"


def test_text_is_read_as_utf8(tmp_path, invoker):
    path = write(tmp_path, "routes.yaml", "route_examples:\n  café: [crème brûlée]\n")
    assert NativeSimilarityAdapter.from_file(path, invoker).route_examples == {"café": ["crème brûlée"]}


def test_a_missing_file_is_reported_as_missing_whatever_its_suffix(tmp_path):
    path = str(tmp_path / "routes.txt")
    with pytest.raises(FileNotFoundError) as missing:
        SemanticAdapterMixin._load_file(path)
    assert str(missing.value) == f"Configuration file not found: {path}. Check the file path and retry."
    assert isinstance(missing.value.__cause__, FileNotFoundError)


@pytest.mark.parametrize(
    ("name", "text"),
    [("routes.toml", "x = 1"), ("routes.JSON", json.dumps(ROUTES)), ("ROUTES.JSON", json.dumps(ROUTES)),
     ("routes.Yaml", YAML_ROUTES), ("routes.YML", YAML_ROUTES)],
)
def test_an_unsupported_suffix_is_refused_with_the_quoted_path(tmp_path, invoker, name, text):
    path = write(tmp_path, name, text)
    message = (f"Unsupported file extension: {path!r}. Supported extensions are: .json, .yaml, .yml. Use a file "
               "with one of these extensions.")
    for load in (SemanticAdapterMixin._load_file, lambda path: NativeSimilarityAdapter.from_file(path, invoker)):
        with pytest.raises(PipelineValueError) as refused:
            load(path)
        assert str(refused.value) == message


@pytest.mark.parametrize(
    ("name", "text", "message"),
    [
        ("routes.json", YAML_ROUTES, "Invalid JSON in configuration file. Fix the JSON syntax and retry."),
        ("routes.yaml", "route_examples: [unclosed", "Invalid YAML in configuration file. Fix the YAML syntax and retry."),
        ("routes.yaml", "!!python/object/apply:os.getcwd []", "Invalid YAML in configuration file. Fix the YAML syntax and retry."),
        ("routes.yaml", "a: 1\n---\nb: 2\n", "Invalid YAML in configuration file. Fix the YAML syntax and retry."),
    ],
)
def test_syntax_errors_and_object_tags_are_refused(tmp_path, name, text, message):
    with pytest.raises(PipelineValueError) as refused:
        SemanticAdapterMixin._load_file(write(tmp_path, name, text))
    assert str(refused.value) == message and refused.value.__cause__ is not None


@pytest.mark.parametrize(
    ("name", "text", "message"),
    [
        ("empty.yaml", "", "is empty. Write a mapping with `route_examples` or `route_embeddings` and retry."),
        ("comments.yaml", "# nothing here\n", "is empty."),
        ("blank.json", "  \n", "is empty."),
        ("null.yaml", "---\n", "is empty."),
        ("list.yaml", "- support\n- billing\n", "must hold a mapping at the top level, got list."),
        ("list.json", '[["support", ["crash"]]]', "must hold a mapping at the top level, got list."),
        ("number.json", "3", "must hold a mapping at the top level, got int."),
        ("twice.json", '{"route_examples": {"a": ["x"], "a": ["y"]}}', "Duplicate name 'a' in route file"),
        ("twice.yaml", "route_examples:\n  a: [x]\n  a: [y]\n", "Duplicate name 'a' in route file"),
        ("keys.yaml", "similarity_threshold: 0.5\nsimilarity_threshold: 0.6\nroute_examples: {a: [x]}\n",
         "Duplicate name 'similarity_threshold' in route file"),
    ],
)
def test_documents_that_are_no_route_settings_are_refused_naming_the_file(tmp_path, name, text, message):
    path = write(tmp_path, name, text)
    with pytest.raises(PipelineValueError) as refused:
        SemanticAdapterMixin._load_file(path)
    assert message in str(refused.value) and repr(path) in str(refused.value)


@pytest.mark.parametrize(
    "text",
    ["route_examples:\n  support: []\n  billing: [outage]\n", "route_examples:\n  support:\n  billing: [outage]\n",
     "route_embeddings:\n  support: []\n"],
)
def test_empty_utterance_lists_are_refused_naming_the_file(tmp_path, invoker, text):
    path = write(tmp_path, "routes.yaml", text)
    with pytest.raises(PipelineValueError) as refused:
        NativeSimilarityAdapter.from_file(path, invoker)
    assert str(refused.value) == (
        f"Empty example lists found for routes: ['support'] in route file {path!r}. Add at least one example to "
        "each route and retry."
    )


def test_keyword_arguments_take_precedence_over_the_file(tmp_path, invoker):
    path = write(tmp_path, "routes.json", json.dumps(ROUTES | {"route_embeddings": {"b": [[1.0, 0.0]]}}))
    assert NativeSimilarityAdapter.from_file(path, invoker, similarity_threshold=0.8).similarity_threshold == 0.8
    embeddings_only = NativeSimilarityAdapter.from_file(path, invoker, route_examples=None)
    assert embeddings_only.route_examples == {} and embeddings_only._route_embeddings == {"b": [[1.0, 0.0]]}


def test_a_keyword_argument_replacing_an_empty_list_of_the_file_is_used(tmp_path, invoker):
    path = write(tmp_path, "routes.yaml", "route_examples:\n  support: []\n")
    adapter = NativeSimilarityAdapter.from_file(path, invoker, route_examples={"support": ["crash"]})
    assert adapter.route_examples == {"support": ["crash"]}


async def test_a_file_of_vectors_gives_an_adapter_that_never_embeds_routes(tmp_path, invoker):
    path = write(tmp_path, "vectors.yaml", "route_embeddings:\n  north: [[0.0, 1.0]]\n  east: [[1.0, 0.0]]\n")
    adapter = NativeSimilarityAdapter.from_file(path, invoker)
    assert await adapter.route("q") == "east"
    assert invoker.route_calls == []


def test_a_file_with_examples_and_vectors_uses_the_examples(tmp_path, invoker):
    path = write(tmp_path, "both.json", json.dumps(ROUTES | {"route_embeddings": {"b": [[1.0, 0.0]]}}))
    adapter = NativeSimilarityAdapter.from_file(path, invoker)
    assert adapter.route_examples == ROUTES["route_examples"] and adapter._route_embeddings == {}


@pytest.mark.parametrize(
    ("extra", "message"),
    [({"top_k": 3}, "unexpected keyword argument 'top_k'"), ({"em_invoker": "x"}, "multiple values for keyword argument 'em_invoker'")],
)
def test_unknown_keys_and_an_invoker_in_the_file_are_type_errors(tmp_path, invoker, extra, message):
    path = write(tmp_path, "routes.json", json.dumps(ROUTES | extra))
    with pytest.raises(TypeError, match=message):
        NativeSimilarityAdapter.from_file(path, invoker)


@pytest.mark.parametrize(
    ("threshold", "shown"), [("NaN", "got nan."), ('"sk-proj-Q7xLm2Vb9Rt4Kp8Zw3YnA1cD5eF"', "got 'sk-***'.")]
)
def test_the_file_threshold_passes_the_constructor_checks(tmp_path, invoker, threshold, shown):
    path = write(tmp_path, "routes.json", '{"route_examples": {"a": ["crash"]}, "similarity_threshold": %s}' % threshold)
    with pytest.raises(PipelineValueError) as refused:
        NativeSimilarityAdapter.from_file(path, invoker)
    assert shown in refused.value.message and "Q7xLm2" not in str(refused.value)


def test_from_file_builds_the_class_it_is_called_on(tmp_path, invoker):
    class TunedAdapter(NativeSimilarityAdapter):
        pass

    assert type(TunedAdapter.from_file(write(tmp_path, "routes.yml", YAML_ROUTES), invoker)) is TunedAdapter


@pytest.mark.parametrize(
    ("name", "content", "message"),
    [
        ("latin.yaml", "route_examples: {caf\xe9: [x]}".encode("latin-1"), "is not UTF-8 text"),
        ("deep.json", ("[" * 100_000 + "]" * 100_000).encode(), "is nested too deeply to read"),
        ("deep.yaml", ("a: " + "[" * 5_000 + "]" * 5_000).encode(), "is nested too deeply to read"),
        ("control.yaml", b'route_examples: {a: ["\x01"]}', "Invalid YAML in configuration file"),
    ],
)
def test_unreadable_files_are_coded_errors_caused_by_the_reader(tmp_path, invoker, name, content, message):
    path = tmp_path / name
    path.write_bytes(content)
    with pytest.raises(PipelineValueError, match=message) as refused:
        NativeSimilarityAdapter.from_file(str(path), invoker)
    assert refused.value.__cause__ is not None
    if "Invalid" not in message:
        assert repr(str(path)) in str(refused.value)
