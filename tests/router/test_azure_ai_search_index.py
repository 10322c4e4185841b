"""The Azure AI Search route index, driven through the real azure-search-documents client against a
search service on 127.0.0.1."""

import logging

import numpy as np
import pytest

pytest.importorskip("azure.search.documents")

from tests.router.azure_search_fake import FakeSearchService, parse_route_filter  # noqa: E402
from vorl_pipeline.exceptions import PipelineNotImplementedError  # noqa: E402
from vorl_pipeline.router.backend.aurelio.index import AzureAISearchAurelioIndex  # noqa: E402
from vorl_pipeline.router.backend.aurelio.index.azure_ai_search_aurelio_index import (  # noqa: E402
    AzureAISearchAurelioIndexConstants,
    AzureAISearchAurelioIndexDefaults,
)

LOGGER = "vorl_pipeline.router.backend.aurelio.index.azure_ai_search_aurelio_index"


def documents(count, routes=("billing", "support", "o'brien")):
    return [{"id": f"doc-{n:05d}", "route": routes[n % len(routes)], "content": f"utterance {n}",
             "content_vector": [1.0, float(n % len(routes))]} for n in range(count)]


def index_over(service, **settings):
    return AzureAISearchAurelioIndex(service.endpoint, service.index_name, "search-key", **settings)


@pytest.fixture
def service(request):
    with FakeSearchService(documents(getattr(request, "param", 6))) as running:
        yield running


def cap_warnings(caplog):
    return [record.getMessage() for record in caplog.records if record.name == LOGGER and record.levelno == logging.WARNING]


def test_the_constant_and_default_classes():
    assert (AzureAISearchAurelioIndexConstants.CONTENT_FIELD, AzureAISearchAurelioIndexConstants.SCORE_FIELD,
            AzureAISearchAurelioIndexConstants.VECTOR_FIELD, AzureAISearchAurelioIndexConstants.VECTOR_SEARCH_TYPE) == (
        "content", "@search.score", "content_vector", "vector")
    assert (AzureAISearchAurelioIndexDefaults.ROUTE_FIELD_NAME, AzureAISearchAurelioIndexDefaults.MAX_TOP_K,
            AzureAISearchAurelioIndexDefaults.MAX_SEARCH_ITERATIONS) == ("route", 1000, 5)


def test_construction_sends_nothing_and_keeps_the_key_inside_the_client(service):
    index = index_over(service)
    assert service.requests == []
    assert (index.route_field_name, index.max_top_k, index.max_search_iterations, index.key_field_name) == (
        "route", 1000, 5, "id")
    assert "search-key" not in repr(index) and "search-key" not in repr(index.model_dump())
    assert len(index) == 6
    assert service.requests[-1][3] == "search-key"  # sent as the api-key header


@pytest.mark.parametrize(("count", "skips"), [(2500, [0, 1000, 2000]), (1000, [0, 1000]), (0, [0])])
def test_get_routes_reads_pages_in_key_order_until_a_short_page(count, skips, caplog):
    with FakeSearchService(documents(count)) as service:
        routes = index_over(service).get_routes()
    assert [search["skip"] for search in service.searches] == skips
    assert all(search == {"search": "*", "select": "route,content", "orderby": "id", "top": 1000, "skip": skip}
               for search, skip in zip(service.searches, skips))
    listed = sorted(utterance for utterances in routes.values() for utterance in utterances)
    assert listed == sorted(document["content"] for document in documents(count))  # no page overlaps another
    assert list(routes) == ["billing", "support", "o'brien"][:min(count, 3)]
    assert cap_warnings(caplog) == []


def test_reaching_the_page_cap_on_a_full_page_is_reported(caplog):
    with FakeSearchService(documents(6000)) as service:
        routes = index_over(service).get_routes()
    assert len(service.searches) == 5
    assert sum(map(len, routes.values())) == 5000
    assert cap_warnings(caplog) == [
        "The route listing stopped at its cap of 5 pages of 1000 documents (5000 read) and the last page was full, "
        "so routes of further documents may be missing. Raise max_search_iterations or max_top_k to list them all."]


@pytest.mark.parametrize("service", [4500], indirect=True)
def test_a_short_last_page_within_the_cap_is_not_reported(service, caplog):
    assert sum(map(len, index_over(service).get_routes().values())) == 4500
    assert len(service.searches) == 5 and cap_warnings(caplog) == []


def test_no_search_is_made_without_iterations(service):
    assert index_over(service, max_search_iterations=0).get_routes() == {}
    assert service.searches == []


def test_hits_without_route_or_content_are_skipped_but_counted_for_the_next_page():
    incomplete = documents(5)
    del incomplete[1]["content"]
    del incomplete[3]["route"]
    with FakeSearchService(incomplete) as service:
        routes = index_over(service, max_top_k=2).get_routes()
    assert routes == {"billing": ["utterance 0"], "o'brien": ["utterance 2"], "support": ["utterance 4"]}
    assert [search["skip"] for search in service.searches] == [0, 2, 4]


@pytest.mark.parametrize(
    ("route_filter", "expected"),
    [
        (None, None),
        ([], None),
        (["billing"], "(route eq 'billing')"),
        (["billing", "support", "billing"], "(route eq 'billing' or route eq 'support' or route eq 'billing')"),
        (["o'brien"], "(route eq 'o''brien')"),
        (["x' or route eq 'support"], "(route eq 'x'' or route eq ''support')"),
    ],
)
def test_the_route_filter_quotes_names_as_odata_literals(service, route_filter, expected):
    index = index_over(service)
    assert index._construct_filter_query(route_filter) == expected
    if expected is not None:
        assert [value for _, value in parse_route_filter(expected)] == route_filter


def test_query_sends_one_vector_query_and_aligns_scores_with_routes(service):
    index = index_over(service, route_field_name="route")
    scores, routes = index.query(np.array([1, 2], dtype=np.float32), top_k=2, route_filter=["o'brien", "billing"])
    assert service.searches == [{"filter": "(route eq 'o''brien' or route eq 'billing')", "top": 2, "vectorQueries": [
        {"vector": [1.0, 2.0], "k": 2, "fields": "content_vector", "kind": "vector"}]}]
    assert routes == ["o'brien", "o'brien"] and scores.dtype == np.float64 and scores.shape == (2,)
    assert scores == pytest.approx([1.0, 1.0])


def test_a_quote_in_a_route_name_cannot_widen_the_filter(service):
    scores, routes = index_over(service).query(np.array([1.0, 1.0]), top_k=5, route_filter=["x' or route eq 'support"])
    assert routes == [] and scores.shape == (0,)


def test_query_without_hits_and_with_a_large_top_k(service):
    index = index_over(service)
    scores, routes = index.query(np.array([1.0, 0.0]), top_k=3, route_filter=["nobody"])
    assert routes == [] and scores.shape == (0,)
    scores, routes = index.query(np.array([1.0, 0.0]), top_k=2000)
    assert service.searches[-1]["top"] == 2000 and service.searches[-1]["vectorQueries"][0]["k"] == 2000
    assert len(routes) == 6 and "filter" not in service.searches[-1]


def test_service_errors_pass_unchanged(service):
    from azure.core.exceptions import HttpResponseError

    index = AzureAISearchAurelioIndex(service.endpoint, "missing-index", "search-key")
    with pytest.raises(HttpResponseError):
        index.get_routes()


def test_the_index_is_never_written(service):
    with pytest.raises(PipelineNotImplementedError) as raised:
        index_over(service).add(embeddings=[[1.0, 0.0]], routes=["billing"], utterances=["x"])
    assert str(raised.value) == (
        "The method `AzureAISearchAurelioIndex.add` is not implemented. Subclasses should override this method to "
        "provide the intended functionality.")
    assert service.searches == []
