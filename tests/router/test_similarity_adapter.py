"""NativeSimilarityAdapter: construction, routing by exact cosine similarity, and the route embedding
cache with its per-route locks, pre-warming, failures and cancellation."""

import asyncio
import logging
import math
import warnings

import numpy as np
import pytest
from embedding_fakes import TableEMInvoker, wait_until

from vorl_inference.schema import Attachment
from vorl_pipeline.exceptions import PipelineRuntimeError, PipelineValueError
from vorl_pipeline.router.backend import NativeSimilarityAdapter
from vorl_pipeline.router.backend.native.semantic.similarity_adapter import LAZY_EMBED_DEPRECATION_WARNING

LOGGER = "NativeSimilarityAdapter"
ROUTING_FAILED = "Similarity routing failed. Check the embedding invoker and the route definitions, then retry."
EMBEDDING_FAILED = "Failed to compute route embeddings. Check the embedding invoker and retry."

# Pythagorean triples give cosines that are exact in double precision: [a, b] scores a / c against [1, 0].
TABLE = {
    "q": [1.0, 0.0],
    "invoice": [12.0, 35.0],  # 12/37, whose float32 rounding lies below it
    "refund": [0.0, 1.0],
    "crash": [3.0, 4.0],  # 0.6
    "outage": [6.0, 8.0],  # 0.6 as well
    "hello": [7.0, 24.0],  # 0.28
}


@pytest.fixture
def invoker():
    return TableEMInvoker(dict(TABLE))


def adapter_over(invoker, threshold=0.5, **routes):
    return NativeSimilarityAdapter(
        em_invoker=invoker, route_examples=routes or {"billing": ["invoice", "refund"], "support": ["crash"]},
        similarity_threshold=threshold,
    )


# ---- construction --------------------------------------------------------------------------------------


@pytest.mark.parametrize("threshold", [0, 0.0, 1, 1.0, 0.5, np.float32(0.25)])
def test_thresholds_from_zero_to_one_are_kept_as_given(invoker, threshold):
    adapter = adapter_over(invoker, threshold)
    assert adapter.similarity_threshold is threshold


@pytest.mark.parametrize(
    ("threshold", "shown"),
    [(-0.1, "-0.1"), (1.0000001, "1.0000001"), (1.5, "1.5"), (2, "2"), (math.nan, "nan"), (math.inf, "inf"),
     (-math.inf, "-inf"), (True, "True"), (False, "False"), ("0.5", "'0.5'"), (None, "None"), (10**400, str(10**400))],
)
def test_thresholds_that_are_not_real_numbers_in_the_unit_interval_are_refused(invoker, threshold, shown):
    with pytest.raises(PipelineValueError) as refused:
        NativeSimilarityAdapter(invoker, {"a": ["x"]}, threshold)
    assert str(refused.value) == (
        f"similarity_threshold must be between 0.0 and 1.0, got {shown}. Pass a threshold between 0.0 and 1.0 and retry."
    )


def test_a_bad_threshold_is_reported_before_missing_routes(invoker):
    with pytest.raises(PipelineValueError, match="similarity_threshold"):
        NativeSimilarityAdapter(invoker, None, 3.0)


@pytest.mark.parametrize(
    ("examples", "embeddings", "message"),
    [
        (None, None, "Either `route_examples` or `route_embeddings` must be provided. Pass one of them and retry."),
        ({}, {}, "Either `route_examples` or `route_embeddings` must be provided. Pass one of them and retry."),
        ({}, None, "Either `route_examples` or `route_embeddings` must be provided. Pass one of them and retry."),
        ([("a", ["x"])], None, "`route_examples` or `route_embeddings` must be a non-empty dictionary. Pass a dict with "
                               "at least one route and retry."),
        ("routes", None, "`route_examples` or `route_embeddings` must be a non-empty dictionary. Pass a dict with at "
                         "least one route and retry."),
        ({"a": [], "b": ["x"], "c": None}, None, "Empty example lists found for routes: ['a', 'c']. Add at least one "
                                                 "example to each route and retry."),
        (None, {"a": []}, "Empty example lists found for routes: ['a']. Add at least one example to each route and "
                          "retry."),
    ],
)
def test_route_arguments_are_refused_with_their_message(invoker, examples, embeddings, message):
    with pytest.raises(PipelineValueError) as refused:
        NativeSimilarityAdapter(invoker, route_examples=examples, route_embeddings=embeddings)
    assert str(refused.value) == message


def test_examples_win_over_embeddings_with_one_warning(invoker, caplog):
    examples = {"a": ["crash"]}
    adapter = NativeSimilarityAdapter(invoker, route_examples=examples, route_embeddings={"b": [[1.0, 0.0]]})
    assert adapter.route_examples is examples
    assert adapter._route_embeddings == {}
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == [
        "Both `route_examples` and `route_embeddings` provided. Using `route_examples` (`route_embeddings` will be "
        "ignored)."
    ]


def test_a_non_dictionary_beside_embeddings_is_refused_after_the_warning(invoker, caplog):
    with pytest.raises(PipelineValueError, match="must be a non-empty dictionary"):
        NativeSimilarityAdapter(invoker, route_examples=[("a", ["x"])], route_embeddings={"b": [[1.0, 0.0]]})
    assert "Both `route_examples` and `route_embeddings` provided" in caplog.text


def test_embeddings_mode_keeps_the_callers_dictionary_without_a_warning(invoker, caplog):
    embeddings = {"b": [[1.0, 0.0]]}
    adapter = NativeSimilarityAdapter(invoker, route_examples={}, route_embeddings=embeddings)
    assert adapter._route_embeddings is embeddings and adapter.route_examples == {}
    assert not caplog.records


def test_a_fresh_adapter_has_its_fields_and_no_lock_held(invoker):
    adapter = adapter_over(invoker)
    assert adapter.em_invoker is invoker
    assert adapter._embedding_locks == {}
    assert adapter._lazy_embed_warned is False and adapter._embed_routes_completed is False
    assert not adapter._embed_routes_lock.locked()
    assert invoker.calls == []


def test_a_non_invoker_is_refused_by_the_embedding_component():
    with pytest.raises(TypeError, match="em_invoker"):
        NativeSimilarityAdapter(object(), {"a": ["x"]})


@pytest.mark.parametrize(("name", "reported"), [(None, "NativeSimilarityAdapter"), ("", "NativeSimilarityAdapter"),
                                                ("SimilarityBasedRouter", "SimilarityBasedRouter")])
def test_the_trace_component_name(invoker, name, reported):
    adapter = adapter_over(invoker)
    adapter._trace_component_name = name
    assert adapter._get_trace_component_name() == reported


# ---- routing -----------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("threshold", "route"),
    [(0.6, "support"), (0.59, "support"), (math.nextafter(0.6, 1), None), (1, None), (0, "support")],
)
async def test_the_best_route_is_returned_when_it_reaches_the_threshold(invoker, threshold, route):
    assert await adapter_over(invoker, threshold).route("q") == route


@pytest.mark.parametrize(("threshold", "route"), [(12 / 37, "billing"), (math.nextafter(12 / 37, 1), None)])
async def test_thresholds_compare_with_exact_cosine_similarities(invoker, threshold, route):
    # float32 puts this score just below 12/37: equality must still select the route.
    adapter = adapter_over(invoker, threshold, billing=["invoice"], greeting=["hello"])
    assert await adapter.route("q") == route
    assert await adapter._select_route([1.0, 0.0]) == ("billing", 12 / 37)


@pytest.mark.parametrize(("order", "winner"), [(("a", "b"), "a"), (("b", "a"), "b")])
async def test_ties_go_to_the_route_given_first(invoker, order, winner):
    examples = {"a": ["crash"], "b": ["outage"]}
    adapter = NativeSimilarityAdapter(invoker, {name: examples[name] for name in order})
    assert await adapter.route("q") == winner


NOT_NUMBERS = "The similarity scores are not numbers. Check the embedding vectors."


@pytest.mark.parametrize("threshold", [0.0, 0.5])
@pytest.mark.parametrize(
    ("table", "routes"),
    [
        ({"q": [math.inf, 1.0]}, None),
        ({"q": [-math.inf, 1.0]}, None),
        ({"q": [math.nan, 0.5]}, None),
        ({"q": [math.nan, math.nan]}, None),
        ({"bad": [math.nan, 1.0]}, {"billing": ["bad"]}),
        ({"bad": [math.inf, 1.0]}, {"billing": ["bad"]}),
        ({"bad": [math.nan, 1.0]}, {"support": ["crash"], "billing": ["bad"]}),  # the better route comes first
        ({"bad": [math.nan, 1.0]}, {"billing": ["q", "bad"]}),  # beside an identical example
        ({"q": [0.0, 0.0], "bad": [math.nan, 1.0]}, {"billing": ["bad"]}),
        ({"q": [0.0, 0.0], "bad": [math.inf, 1.0]}, {"billing": ["bad"]}),
    ],
    ids=["inf-input", "minus-inf-input", "nan-input", "all-nan-input", "nan-example", "inf-example",
         "nan-example-after-a-better-route", "nan-example-beside-an-identical-one", "nan-example-zero-input",
         "inf-example-zero-input"],
)
@pytest.mark.filterwarnings("error")  # the failure is the routing's own, where warnings are errors too
async def test_a_vector_holding_a_nan_or_an_infinity_fails_the_routing(invoker, table, routes, threshold):
    invoker.table.update(table)
    adapter = adapter_over(invoker, threshold, **(routes or {}))
    with pytest.raises(PipelineRuntimeError) as failure:
        await adapter.route("q")
    assert str(failure.value) == ROUTING_FAILED
    assert type(failure.value.__cause__) is ValueError and str(failure.value.__cause__) == NOT_NUMBERS
    with pytest.raises(ValueError, match=NOT_NUMBERS):
        await adapter._select_route(invoker.table["q"])


@pytest.mark.parametrize("bad", [[math.nan, 1.0], [math.inf, 1.0], [math.nan, math.nan]])
@pytest.mark.filterwarnings("error")
async def test_a_broken_vector_in_a_route_the_filter_leaves_out_does_not_matter(invoker, bad):
    adapter = NativeSimilarityAdapter(invoker, route_embeddings={"x": [[3.0, 4.0]], "y": [[1.0, 0.0], bad]})
    assert await adapter.route("q", route_filter={"x"}) == "x"
    assert await adapter._select_route([1.0, 0.0], {"x"}) == ("x", 0.6)


async def test_a_cached_vector_changed_to_a_nan_fails_until_it_is_mended(invoker):
    adapter = NativeSimilarityAdapter(invoker, route_embeddings={"a": [[0.0, 1.0]], "b": [[3.0, 4.0]]})
    assert await adapter._select_route([1.0, 0.0]) == ("b", 0.6)
    adapter._route_embeddings["a"][0][0] = math.nan
    with pytest.raises(ValueError, match=NOT_NUMBERS):
        await adapter._select_route([1.0, 0.0])
    adapter._route_embeddings["a"][0][0] = 0.0
    assert await adapter._select_route([1.0, 0.0]) == ("b", 0.6)


def random_vectors(dimension, count=40):
    generator = np.random.default_rng(dimension)
    return [generator.uniform(-1.0, 1.0, dimension).tolist() for _ in range(count)]


@pytest.mark.parametrize("factor", [1.0, 0.5, 4.0], ids=["same", "half", "four-times"])
@pytest.mark.parametrize("dimension", [1, 3, 16, 384])
async def test_an_example_in_the_inputs_direction_reaches_threshold_one(dimension, factor):
    for vector in random_vectors(dimension):
        table = {"q": list(vector), "e": [factor * value for value in vector], "other": [-value for value in vector]}
        adapter = NativeSimilarityAdapter(TableEMInvoker(table), {"far": ["other"], "r": ["e"]}, similarity_threshold=1.0)
        assert await adapter.route("q") == "r"
        route, score = await adapter._select_route(vector)
        assert route == "r" and score >= 1.0


@pytest.mark.parametrize(
    "numbers",
    [
        lambda: [float(n) for n in np.arange(64.0)],  # made one after another: evenly spaced addresses
        lambda: [float(n) for n in np.random.default_rng(3).permutation(np.arange(64.0))][::-1],  # scattered
        lambda: list(np.arange(64.0)),  # NumPy scalars
    ],
    ids=["evenly-spaced", "scattered", "numpy-scalars"],
)
async def test_list_vectors_hit_the_cache_until_a_number_changes_in_place(invoker, numbers):
    vector = numbers()
    adapter = NativeSimilarityAdapter(invoker, route_embeddings={"a": [vector], "b": [[1.0] + [0.0] * 63]})
    query = [1.0] + [0.0] * 63
    assert (await adapter._select_route(query))[0] == "b"
    matrix = adapter._route_matrix[0]
    assert (await adapter._select_route(query))[0] == "b"
    assert adapter._route_matrix[0] is matrix
    vector[:] = [0.0] * 64
    vector[0] = 2.0
    assert await adapter._select_route(query) == ("a", 1.0)


def as_rows(vectors):
    return list(vectors)


def as_strided_matrix(vectors):
    return np.repeat(vectors, 2, axis=1)[:, ::2]  # a view that is not contiguous


def change_an_array_number(cache):
    cache["a"][0][0], cache["a"][0][1] = 3.0, 1.0  # arr[0, 0] = ... for a matrix, row[0] = ... for a row


def replace_an_array_row(cache):
    cache["a"][0] = np.array([3.0, 1.0], np.float32)


def reinterpret_the_dtype(cache):
    array = cache["a"] if isinstance(cache["a"], np.ndarray) else cache["a"][0]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        array.dtype = np.uint32  # the same bytes and shape, read as integers: [-1.0, 2.0] becomes about [3, 1]


@pytest.mark.parametrize("form", [as_rows, np.asarray, as_strided_matrix], ids=["rows", "matrix", "strided-matrix"])
@pytest.mark.parametrize(
    "change", [change_an_array_number, replace_an_array_row, reinterpret_the_dtype],
    ids=["number-changed", "row-replaced", "dtype-changed"],
)
async def test_array_vectors_hit_the_cache_and_their_changes_in_place_are_seen(invoker, form, change):
    if form is as_strided_matrix and change is reinterpret_the_dtype:
        pytest.skip("NumPy sets no dtype on a view that is not contiguous")
    adapter = NativeSimilarityAdapter(
        invoker, route_embeddings={"a": form(np.array([[-1.0, 2.0]], np.float32)), "b": [[3.0, 4.0]]}
    )
    assert await adapter._select_route([1.0, 0.0]) == ("b", 0.6)
    matrix = adapter._route_matrix[0]
    assert await adapter._select_route([1.0, 0.0]) == ("b", 0.6)
    assert adapter._route_matrix[0] is matrix  # nothing changed: the cached matrix serves the call
    change(adapter._route_embeddings)
    route, score = await adapter._select_route([1.0, 0.0])
    assert route == "a" and score == pytest.approx(3 / math.sqrt(10), abs=1e-3)
    # a C-contiguous float32 matrix is scored from its numbers on every call: nothing of it is rebuilt
    read_live = form is np.asarray and change is not reinterpret_the_dtype
    assert (adapter._route_matrix[0] is matrix) == read_live


# Vectors wide enough for every row block of the vector kernels: 389 numbers (whole lanes and a tail), eleven
# examples per route (a block of eight or two of four, then three rows).
WIDE, EXAMPLES = 389, 11


def wide_routes(form, routes=3):
    generator = np.random.default_rng(11)
    matrices = {f"r{i}": generator.standard_normal((EXAMPLES, WIDE)).astype(np.float32) for i in range(routes)}
    return {name: form(matrix) for name, matrix in matrices.items()}


def in_form(form):
    return {"lists": lambda matrix: matrix.tolist(), "rows": as_rows, "matrix": lambda matrix: matrix,
            "fortran matrix": np.asfortranarray,
            "float64 fortran matrix": lambda matrix: np.asfortranarray(matrix, np.float64)}[form]


def set_row(cache, route, row, numbers):
    """Writes `numbers` into the cached vector in place: a list's items, an array row's or a matrix row's numbers."""
    vectors = cache[route]
    if isinstance(vectors, np.ndarray):
        vectors[row] = numbers
    else:
        vectors[row][:] = list(numbers) if isinstance(vectors[row], list) else numbers


def direct_best(cache, query):
    """(route, cosine) of the best example, computed directly in double precision."""
    query = np.asarray(query, np.float64)
    scored = [(np.max(np.asarray(vectors, np.float64) @ query / (np.linalg.norm(np.asarray(vectors, np.float64), axis=1)
                                                                  * np.linalg.norm(query))), name)
              for name, vectors in cache.items()]
    score, name = max(scored, key=lambda pair: pair[0])
    return name, score


@pytest.mark.parametrize("form", ["lists", "rows", "matrix", "fortran matrix", "float64 fortran matrix"])
@pytest.mark.parametrize("row", [0, 5, 10], ids=["first-block", "inside-a-block", "last-row"])
async def test_wide_vectors_changed_in_place_after_a_first_call_are_seen(form, row):
    cache = wide_routes(in_form(form))
    query = np.random.default_rng(12).standard_normal(WIDE).astype(np.float32)
    adapter = NativeSimilarityAdapter(TableEMInvoker({"q": query.tolist()}), route_embeddings=cache,
                                      similarity_threshold=0.0)
    route, score = direct_best(cache, query)
    assert await adapter._select_route(query.tolist()) == (route, pytest.approx(score, abs=1e-12))
    loser = next(name for name in cache if name != route)
    original = np.array(cache[loser][row], np.float32)
    set_row(cache, loser, row, 2 * query)  # in the input's direction: the loser now scores 1.0
    route_now, score_now = await adapter._select_route(query.tolist())
    assert route_now == loser and 1.0 <= score_now == pytest.approx(1.0, abs=1e-12)
    assert await adapter.route("q") == loser
    set_row(cache, loser, row, original)  # mended in place: the first best wins again
    assert await adapter._select_route(query.tolist()) == (route, pytest.approx(score, abs=1e-12))


@pytest.mark.parametrize("form", ["lists", "rows", "matrix"])
@pytest.mark.parametrize("later", [{"r1", "r2"}, None], ids=["filtered", "unfiltered"])
async def test_a_route_a_filter_left_out_is_checked_when_a_later_call_scores_it(form, later):
    cache = wide_routes(in_form(form), routes=4)
    query = np.random.default_rng(14).standard_normal(WIDE).astype(np.float32)
    adapter = NativeSimilarityAdapter(TableEMInvoker({"q": query.tolist()}), route_embeddings=cache,
                                      similarity_threshold=0.0)
    only = {"r0", "r1"}
    first = direct_best({name: cache[name] for name in only}, query)[0]
    assert await adapter.route("q", route_filter=only) == first
    set_row(cache, "r2", 4, 2 * query)  # changed in place while no call scores it
    assert await adapter.route("q", route_filter=only) == first
    assert await adapter._select_route(query.tolist(), later) == ("r2", pytest.approx(1.0, abs=1e-12))
    set_row(cache, first, 6, 2 * query)  # a route the filter takes, changed after a filtered call
    assert await adapter._select_route(query.tolist(), only) == (first, pytest.approx(1.0, abs=1e-12))


@pytest.mark.parametrize("form", ["lists", "rows", "matrix"])
@pytest.mark.parametrize("nudge", [1, -1, 0], ids=["up", "down", "none"])
@pytest.mark.parametrize("order", [("a", "b"), ("b", "a")], ids=["a-first", "b-first"])
async def test_scores_closer_than_float32_rounding_are_told_apart_exactly(form, nudge, order):
    generator = np.random.default_rng(13)
    query = generator.standard_normal(WIDE).astype(np.float32)
    base = generator.standard_normal((EXAMPLES, WIDE)).astype(np.float32)
    base[3] = query + generator.standard_normal(WIDE).astype(np.float32)  # the best example of both routes
    nudged = base.copy()
    # One number of the best example one float32 step towards (or away from) the input's direction: a cosine
    # about 1e-9 higher (or lower), far below what a float32 score can tell.
    position = int(np.argmax(np.abs(query)))
    towards = np.sign(query[position]) * nudge
    nudged[3, position] = np.nextafter(nudged[3, position], np.float32(towards * np.inf)) if nudge else nudged[3, position]
    matrices = {"a": base, "b": nudged}
    cache = {name: in_form(form)(matrices[name]) for name in order}
    adapter = NativeSimilarityAdapter(TableEMInvoker({}), route_embeddings=cache, similarity_threshold=0.0)
    cosines = {name: direct_best({name: matrices[name]}, query)[1] for name in order}
    if nudge:
        assert cosines["a"] != cosines["b"]
        winner = max(cosines, key=cosines.get)
        assert winner == ("b" if nudge > 0 else "a")
    else:
        winner = order[0]  # a tie: the route given first
    route, score = await adapter._select_route(query.tolist())
    assert route == winner and score == pytest.approx(cosines[winner], abs=1e-13)


@pytest.mark.parametrize("scale", [1e-300, 1e-200, 1e200, 1e300])
async def test_an_example_equal_to_an_input_of_extreme_magnitude_reaches_threshold_one(scale):
    vector = [3.0 * scale, 4.0 * scale]
    table = {"q": vector, "e": list(vector), "other": [-value for value in vector]}
    adapter = NativeSimilarityAdapter(TableEMInvoker(table), {"far": ["other"], "r": ["e"]}, similarity_threshold=1.0)
    assert await adapter.route("q") == "r"
    route, score = await adapter._select_route(vector)
    assert route == "r" and score >= 1.0


@pytest.mark.parametrize(("order", "winner"), [(("half", "same"), "half"), (("same", "half"), "same")])
async def test_the_input_and_its_half_tie_and_the_first_route_wins(order, winner):
    for vector in random_vectors(16):
        table = {"same": list(vector), "half": [0.5 * value for value in vector]}
        adapter = NativeSimilarityAdapter(TableEMInvoker(table), route_embeddings={name: [table[name]] for name in order})
        assert (await adapter._select_route(vector))[0] == winner


async def test_an_example_route_wins_a_tie_with_an_embedding_only_route(invoker):
    adapter = NativeSimilarityAdapter(invoker, {"a": ["crash"]})
    adapter._route_embeddings["z"] = [[6.0, 8.0]]  # cached before "a" is embedded
    assert await adapter.route("q") == "a"
    assert await adapter._select_route([1.0, 0.0], {"z"}) == ("z", 0.6)


async def test_a_route_scores_its_best_example(invoker):
    adapter = adapter_over(invoker, 0.1, billing=["refund", "invoice"], greeting=["hello"])
    await adapter.embed_routes()
    assert await adapter._select_route([1.0, 0.0]) == ("billing", 12 / 37)


async def test_precomputed_embeddings_route_without_embedding_any_route(invoker, caplog):
    adapter = NativeSimilarityAdapter(invoker, route_embeddings={"x": [[0.0, 1.0]], "y": np.array([[3.0, 4.0]])})
    assert await adapter.route("q") == "y"
    await adapter.embed_routes()
    assert invoker.route_calls == [] and adapter._embed_routes_completed
    assert LAZY_EMBED_DEPRECATION_WARNING not in caplog.text


@pytest.mark.parametrize("route_filter", [None, set()])
async def test_no_filter_or_an_empty_one_checks_every_route(invoker, route_filter):
    adapter = adapter_over(invoker)
    assert await adapter.route("q", route_filter=route_filter) == "support"
    assert sorted(map(tuple, invoker.route_calls)) == [("crash",), ("invoice", "refund")]


async def test_a_filter_embeds_and_selects_only_its_routes(invoker):
    adapter = adapter_over(invoker, 0.3)
    assert await adapter.route("q", route_filter={"billing"}) == "billing"
    assert invoker.route_calls == [["invoice", "refund"]]
    assert set(adapter._route_embeddings) == {"billing"}


async def test_an_invalid_filter_is_refused_before_embedding_and_not_wrapped(invoker):
    adapter = adapter_over(invoker)
    with pytest.raises(PipelineValueError) as refused:
        await adapter.route("q", route_filter={"billing", "sales"})
    assert str(refused.value) == "Route filter contains invalid routes: {'sales'}. Use only routes that are defined in the router."
    assert invoker.calls == []


async def test_bytes_are_embedded_as_an_attachment_and_extra_keywords_change_nothing(invoker):
    invoker.table[b"\x89PNG\r\n\x1a\nimage"] = [1.0, 0.0]
    adapter = adapter_over(invoker)
    assert await adapter.route(b"\x89PNG\r\n\x1a\nimage", top_k=3, mode="fast") == "support"
    assert isinstance(invoker.calls[0], Attachment) and invoker.calls[0].mime_type == "image/png"


async def test_a_failing_input_embedding_is_a_routing_failure(invoker):
    invoker.fail_on = {"q"}
    with pytest.raises(PipelineRuntimeError) as failed:
        await adapter_over(invoker).route("q")
    assert str(failed.value) == ROUTING_FAILED
    assert failed.value.__cause__ is invoker.failure


@pytest.mark.parametrize(
    "vectors",
    [{"a": [[1.0, 0.0, 0.0]]}, {"a": [[1.0, 0.0]], "b": [[1.0, 0.0, 0.0]]}, {"a": [["x", "y"]]}, {"a": [1.0, 0.0]}],
)
async def test_vectors_that_do_not_fit_the_input_are_a_routing_failure(invoker, vectors):
    adapter = NativeSimilarityAdapter(invoker, route_embeddings=vectors)
    with pytest.raises(PipelineRuntimeError, match="Similarity routing failed"):
        await adapter.route("q")


async def test_an_adapter_left_without_routes_fails_every_unfiltered_call(invoker):
    adapter = NativeSimilarityAdapter(invoker, route_embeddings={"a": [[1.0, 0.0]]})
    adapter._route_embeddings.clear()
    with pytest.raises(PipelineRuntimeError, match="Similarity routing failed"):
        await adapter.route("q")


async def test_zero_vectors_score_zero(invoker):
    adapter = NativeSimilarityAdapter(invoker, route_embeddings={"zero": [[0.0, 0.0]], "far": [[-1.0, 0.0]]}, similarity_threshold=0)
    assert await adapter._select_route([1.0, 0.0]) == ("zero", 0.0)
    assert await adapter._select_route([0.0, 0.0]) == ("zero", 0.0)


async def test_scores_follow_changes_of_the_cache(invoker):
    adapter = NativeSimilarityAdapter(invoker, route_embeddings={"a": [[0.0, 1.0]], "b": [[3.0, 4.0]]})
    assert await adapter._select_route([1.0, 0.0]) == ("b", 0.6)
    adapter._route_embeddings["a"] = [[1.0, 0.0]]  # a new list for a route
    assert await adapter._select_route([1.0, 0.0]) == ("a", 1.0)
    adapter._route_embeddings["b"].append([2.0, 0.0])  # a vector added in place
    assert await adapter._select_route([1.0, 0.0], {"b"}) == ("b", 1.0)
    adapter._route_embeddings = {"c": [[7.0, 24.0]]}  # the whole cache replaced
    assert await adapter._select_route([1.0, 0.0]) == ("c", 0.28)


def add_a_closer_route(adapter, invoker):
    adapter._route_embeddings["z"] = [[1.0, 0.0]]


def replace_a_routes_list(adapter, invoker):
    adapter._route_embeddings["support"] = [[1.0, 0.0]]


def replace_the_whole_cache(adapter, invoker):
    adapter._route_embeddings = {"z": [[1.0, 0.0]]}


def add_an_example_route(adapter, invoker):
    invoker.table["nearby"] = [1.0, 0.0]
    adapter.route_examples["near"] = ["nearby"]


@pytest.mark.parametrize(
    ("change", "expected"),
    [(add_a_closer_route, "z"), (replace_a_routes_list, "support"), (replace_the_whole_cache, "z"),
     (add_an_example_route, "near")],
)
async def test_routing_calls_that_reuse_their_matrix_follow_changes_of_the_routes(invoker, change, expected):
    adapter = adapter_over(invoker, 0.2)
    for _ in range(3):  # the later calls find the matrix unchanged
        assert await adapter.route("q") == "support"
    change(adapter, invoker)
    assert await adapter.route("q") == expected
    assert await adapter._select_route([1.0, 0.0]) == (expected, 1.0)


async def test_a_cache_cleared_while_the_input_is_embedded_fails_the_call_with_the_routes_taken_before(invoker):
    adapter = NativeSimilarityAdapter(invoker, {"a": ["crash"]})
    adapter._route_embeddings["z"] = [[6.0, 8.0]]
    for _ in range(2):
        assert await adapter.route("q") == "a"
    embed = invoker.invoke

    async def clearing(contents):
        adapter._route_embeddings.clear()  # as the similarity-based router may while a call waits
        return await embed(contents)

    invoker.invoke = clearing
    with pytest.raises(PipelineRuntimeError, match="Similarity routing failed") as failed:
        await adapter.route("q")
    assert str(failed.value.__cause__) == EMBEDDING_FAILED  # "z" was a route to check and has no examples


def replace_vector(cache):
    cache["a"][0] = [1.0, 0.0]


def change_numbers(cache):
    cache["a"][0][0], cache["a"][0][1] = 1.0, 0.0


def swap_vectors_keeping_the_count(cache):
    cache["a"].pop()
    cache["a"].append([1.0, 0.0])


def change_a_numpy_array(cache):
    cache["a"][0] = [1.0, 0.0]


@pytest.mark.parametrize(
    ("start", "change"),
    [
        ([[0.0, 1.0]], replace_vector),
        ([[0.0, 1.0]], change_numbers),
        ([[0.0, 1.0]], swap_vectors_keeping_the_count),
        ([(0.0, 1.0)], replace_vector),
        (np.array([[0.0, 1.0]]), change_a_numpy_array),
    ],
    ids=["vector-replaced", "numbers-changed", "same-count", "tuple-vector-replaced", "numpy-rows"],
)
async def test_changes_inside_the_cached_vectors_are_seen(invoker, start, change):
    adapter = NativeSimilarityAdapter(invoker, route_embeddings={"a": start, "b": [[3.0, 4.0]]})
    assert await adapter._select_route([1.0, 0.0]) == ("b", 0.6)
    assert await adapter._select_route([1.0, 0.0]) == ("b", 0.6)  # nothing changed: the same answer
    change(adapter._route_embeddings)
    assert await adapter._select_route([1.0, 0.0]) == ("a", 1.0)


@pytest.mark.parametrize("scale", [1e-300, 1e-200, 1e-100, 1e-25, 1e-30, 1e20, 1e30, 1e100, 1e200, 1e300])
async def test_vectors_of_extreme_magnitude_keep_their_direction(invoker, scale):
    adapter = NativeSimilarityAdapter(
        invoker,
        route_embeddings={"a": [[0.0, scale]], "b": [[3.0 * scale, 4.0 * scale]], "c": [[7.0, 24.0]]},
        similarity_threshold=0.5,
    )
    assert await adapter._select_route([1.0, 0.0]) == ("b", pytest.approx(0.6, abs=1e-12))
    assert await adapter._select_route([scale, 0.0]) == ("b", pytest.approx(0.6, abs=1e-12))


def float32_routes(*routes):
    return {f"r{index}": np.asarray(vectors, np.float32) for index, vectors in enumerate(routes)}


def rows_beyond_float32_squares():
    """Eleven rows of WIDE numbers; among them, inside blocks of ordinary rows, rows too small and too large for
    their squares to sum in float32 (the tiny one in the best direction)."""
    rows = np.random.default_rng(14).standard_normal((EXAMPLES, WIDE))
    rows[2] *= 1e-20
    rows[6] *= 1e18
    return rows


@pytest.mark.parametrize(
    "routes, query",
    [
        (float32_routes([[3.0, 4.0], [0.0, 1.0]], [[1.0, 0.0]]), [1.0, 0.0]),
        (float32_routes([[0.0, 0.0]], [[-1.0, 0.0]]), [1.0, 0.0]),
        (float32_routes([[0.0, 0.0]], [[-1.0, 0.0]]), [0.0, 0.0]),
        (float32_routes([[3e-20, 4e-20]], [[0.0, 1e-20]]), [1.0, 0.0]),
        (float32_routes([[3e18, 4e18]], [[0.0, 1e18]]), [1.0, 0.0]),
        (float32_routes([[3e37, 4e37]], [[7.0, 24.0]]), [1.0, 0.0]),
        (float32_routes([[1.0] * 13, [1.0] * 12 + [0.0]], [[0.0] * 12 + [1.0]]), [1.0] * 13),
        (float32_routes(*np.random.default_rng(7).standard_normal((300, 4, 64))),
         np.random.default_rng(8).standard_normal(64).tolist()),
        (float32_routes(rows_beyond_float32_squares()), rows_beyond_float32_squares()[2].tolist()),
    ],
    ids=["plain", "zero-row", "zero-input", "tiny", "large", "squares-beyond-float32", "odd-width", "hundreds",
         "squares-beyond-float32-inside-blocks"],
)
async def test_float32_matrices_score_as_the_same_numbers_in_lists(invoker, routes, query):
    listed = {name: vectors.tolist() for name, vectors in routes.items()}
    as_arrays = NativeSimilarityAdapter(invoker, route_embeddings=routes, similarity_threshold=0.0)
    as_lists = NativeSimilarityAdapter(invoker, route_embeddings=listed, similarity_threshold=0.0)
    assert await as_arrays._select_route(query) == await as_lists._select_route(query)


@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf])
async def test_a_float32_matrix_holding_a_nan_or_an_infinity_fails_the_scoring(invoker, bad):
    routes = float32_routes([[1.0, 0.0]], [[0.5, 0.5], [bad, 1.0]])
    adapter = NativeSimilarityAdapter(invoker, route_embeddings=routes, similarity_threshold=0.0)
    with pytest.raises(ValueError, match=NOT_NUMBERS):
        await adapter._select_route([1.0, 0.0])
    routes["r1"][1] = [0.0, 1.0]  # mended in place: the next call reads it
    assert await adapter._select_route([1.0, 0.0]) == ("r0", 1.0)


async def test_hundreds_of_routes_score_like_a_direct_computation():
    generator = np.random.default_rng(7)
    vectors = generator.standard_normal((300, 4, 64))
    query_vector = generator.standard_normal(64)
    adapter = NativeSimilarityAdapter(
        TableEMInvoker({}), route_embeddings={f"r{i}": vectors[i].tolist() for i in range(300)}
    )
    cosines = vectors @ query_vector / (np.linalg.norm(vectors, axis=2) * np.linalg.norm(query_vector))
    best = int(np.argmax(cosines.max(axis=1)))
    route, score = await adapter._select_route(query_vector.tolist())
    assert route == f"r{best}" and score == pytest.approx(cosines.max(), abs=1e-12)


# ---- the route embedding cache --------------------------------------------------------------------------


async def test_lazy_embedding_warns_once_per_adapter_and_logs_its_count(invoker, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    adapter = adapter_over(invoker, 0.3)
    await adapter.route("q", route_filter={"billing"})
    await adapter.route("q", route_filter={"support"})
    messages = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert messages == [LAZY_EMBED_DEPRECATION_WARNING, "Cached embeddings for 1 routes.", "Cached embeddings for 1 routes."]
    await adapter_over(invoker).route("q")
    assert caplog.text.count(LAZY_EMBED_DEPRECATION_WARNING) == 2


async def test_routing_after_embed_routes_embeds_only_the_input(invoker, caplog):
    adapter = adapter_over(invoker)
    await adapter.embed_routes()
    await adapter.embed_routes()
    assert len(invoker.route_calls) == 2
    assert await adapter.route("q") == "support"
    assert len(invoker.route_calls) == 2 and invoker.calls[-1] == "q"
    assert LAZY_EMBED_DEPRECATION_WARNING not in caplog.text


async def test_routing_while_embed_routes_runs_shares_its_locks_without_a_warning(invoker, caplog):
    adapter = adapter_over(invoker)
    invoker.gate = asyncio.Event()
    prewarm = asyncio.create_task(adapter.embed_routes())
    await wait_until(lambda: len(invoker.calls) == 1)
    routing = asyncio.create_task(adapter.route("q"))
    await wait_until(lambda: len(invoker.calls) == 2)
    invoker.gate.set()
    await prewarm
    assert await routing == "support"
    assert sorted(map(tuple, invoker.route_calls)) == [("crash",), ("invoice", "refund")]
    assert LAZY_EMBED_DEPRECATION_WARNING not in caplog.text


async def test_fifty_concurrent_first_calls_embed_each_route_once(invoker):
    adapter = adapter_over(invoker)
    invoker.gate = asyncio.Event()
    calls = [asyncio.create_task(adapter.route("q")) for _ in range(50)]
    await wait_until(lambda: len(invoker.calls) >= 51)
    invoker.gate.set()
    assert await asyncio.gather(*calls) == ["support"] * 50
    assert sorted(map(tuple, invoker.route_calls)) == [("crash",), ("invoice", "refund")]
    assert set(adapter._embedding_locks) == {"billing", "support"}


async def test_a_failure_mid_way_keeps_what_was_embedded_and_the_next_call_embeds_the_rest(invoker):
    routes = {"billing": ["invoice"], "support": ["crash"], "greeting": ["hello"]}
    adapter = NativeSimilarityAdapter(invoker, routes, 0.5)
    invoker.fail_on = {"crash"}
    with pytest.raises(PipelineRuntimeError) as failed:
        await adapter.route("q")
    assert str(failed.value) == ROUTING_FAILED
    assert str(failed.value.__cause__) == EMBEDDING_FAILED
    assert failed.value.__cause__.__cause__ is invoker.failure
    assert set(adapter._route_embeddings) == {"billing"}
    assert not any(lock.locked() for lock in adapter._embedding_locks.values())
    invoker.fail_on = set()
    invoker.calls.clear()
    assert await adapter.route("q") == "support"
    assert sorted(map(tuple, invoker.route_calls)) == [("crash",), ("hello",)]


async def test_embed_routes_is_retried_after_a_failure(invoker):
    adapter = adapter_over(invoker)
    invoker.fail_on = {"crash"}
    with pytest.raises(PipelineRuntimeError) as failed:
        await adapter.embed_routes()
    assert str(failed.value) == EMBEDDING_FAILED and failed.value.__cause__ is invoker.failure
    assert adapter._embed_routes_completed is False and not adapter._embed_routes_lock.locked()
    invoker.fail_on = set()
    await adapter.embed_routes()
    assert adapter._embed_routes_completed is True
    assert [tuple(call) for call in invoker.route_calls] == [("invoice", "refund"), ("crash",), ("crash",)]


async def test_a_direct_call_naming_an_unknown_route_fails_to_embed(invoker):
    with pytest.raises(PipelineRuntimeError, match="Failed to compute route embeddings"):
        await adapter_over(invoker)._ensure_route_embeddings({"sales"})


async def test_cancelling_during_lazy_embedding_releases_the_lock_and_leaves_the_route_missing(invoker):
    adapter = adapter_over(invoker, billing=["invoice"])
    invoker.gate = asyncio.Event()
    routing = asyncio.create_task(adapter.route("q"))
    await wait_until(lambda: len(invoker.calls) == 2)
    routing.cancel()
    with pytest.raises(asyncio.CancelledError):
        await routing
    assert not adapter._embedding_locks["billing"].locked()
    assert adapter._route_embeddings == {}
    invoker.gate = None
    assert await adapter.route("q") is None  # 12/37 is below 0.5
    assert [tuple(call) for call in invoker.route_calls] == [("invoice",), ("invoice",)]


async def test_cancelling_a_waiting_call_leaves_the_embedding_call_running(invoker):
    adapter = adapter_over(invoker, billing=["invoice"])
    invoker.gate = asyncio.Event()
    first = asyncio.create_task(adapter.route("q"))
    second = asyncio.create_task(adapter.route("q"))
    await wait_until(lambda: len(invoker.calls) == 3)
    second.cancel()
    invoker.gate.set()
    assert await first is None
    with pytest.raises(asyncio.CancelledError):
        await second
    assert len(invoker.route_calls) == 1 and not adapter._embedding_locks["billing"].locked()


def test_the_operations_are_declared_in_the_class_s_order():
    operations = [name for name in vars(NativeSimilarityAdapter) if callable(getattr(NativeSimilarityAdapter, name))]
    assert [name for name in operations if name == "__init__" or not name.startswith("__")] == [
        "__init__", "_get_trace_component_name", "from_file", "route", "embed_routes", "_select_route",
        "_validate_routes", "_validate_route_filter", "_ensure_route_embeddings",
    ]
