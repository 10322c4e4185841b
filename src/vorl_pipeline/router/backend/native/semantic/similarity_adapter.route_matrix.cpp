// The route matrix of NativeSimilarityAdapter: every cached example vector, normalised once, as one row of a
// contiguous float32 matrix in selection order, derived from `_route_embeddings` and made again (reusing the rows
// of unchanged routes) when the cache's routes, their vectors or the vectors' numbers change. A route given as
// one aligned, C-contiguous 2-D float32 array keeps no rows: it is scored straight from the array on each call.
#include "native/watched_dicts.hpp"
#include "vorl_pipeline/router/backend/native/semantic/similarity_adapter.parts.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorl::router::semantic {

namespace {

// The cache entry of `route`, or a null object when it has none.
py::object cached_vectors(py::handle entries, py::handle route) {
    if (PyDict_CheckExact(entries.ptr())) {
        PyObject *found = nullptr;
        if (PyDict_GetItemRef(entries.ptr(), route.ptr(), &found) < 0) {
            throw py::error_already_set();
        }
        return py::reinterpret_steal<py::object>(found);
    }
    return contains(entries, route) ? py::object(entries[route]) : py::object();
}


// The stored matrix entry of one route: (route, vectors, begin, end, snapshot, cached_begin).
constexpr int kRoute = 0;
constexpr int kSource = 1;
constexpr int kBegin = 2;
constexpr int kEnd = 3;
constexpr int kSnapshot = 4;
constexpr int kCachedBegin = 5;

// The stored matrix, `_route_matrix`: (unit rows, entries, dimension, route_examples, _route_embeddings, available
// routes, seen). `seen` holds the count of watched-dict changes at which both dictionaries were last seen to give
// the stored entries, every ordered route among them (0 when they do not: a cache with routes still to embed, or
// dictionaries of other types); while the count stands and the adapter holds the same two dictionaries, routes and
// entries are as stored, and the available routes are the stored set.
constexpr int kStoredMatrix = 0;
constexpr int kStoredEntries = 1;
constexpr int kStoredDimension = 2;
constexpr int kStoredExamples = 3;
constexpr int kStoredEmbeddings = 4;
constexpr int kStoredAvailable = 5;
constexpr int kStoredSeen = 6;
constexpr Py_ssize_t kStoredSize = 7;
constexpr const char *kSeenName = "vorl_pipeline.route_matrix_seen";

// The stored matrix tuple of the adapter, or null when it holds none of this layout.
PyObject *stored_matrix(py::handle stored) {
    return PyTuple_CheckExact(stored.ptr()) && PyTuple_GET_SIZE(stored.ptr()) == kStoredSize &&
                   PyCapsule_IsValid(PyTuple_GET_ITEM(stored.ptr(), kStoredSeen), kSeenName)
               ? stored.ptr()
               : nullptr;
}

std::uint64_t &seen_at(PyObject *stored) {
    return *static_cast<std::uint64_t *>(PyCapsule_GetPointer(PyTuple_GET_ITEM(stored, kStoredSeen), kSeenName));
}

}  // namespace

// The stored tuple when the adapter's dictionaries are unchanged since it was seen to describe them.
PyObject *unchanged_store(py::handle self, py::handle stored_object) {
    PyObject *stored = stored_matrix(stored_object);
    if (!stored || seen_at(stored) == 0 || seen_at(stored) != vp::watched_dict_changes()) {
        return nullptr;
    }
    py::object examples = self.attr(VP_STR("route_examples"));
    py::object embeddings = self.attr(VP_STR("_route_embeddings"));
    return examples.ptr() == PyTuple_GET_ITEM(stored, kStoredExamples) &&
                   embeddings.ptr() == PyTuple_GET_ITEM(stored, kStoredEmbeddings)
               ? stored
               : nullptr;
}

py::handle stored_available(PyObject *stored) { return PyTuple_GET_ITEM(stored, kStoredAvailable); }

std::vector<char> stored_routes_taken(PyObject *stored, py::handle route_filter) {
    PyObject *stored_segments = PyTuple_GET_ITEM(stored, kStoredEntries);
    std::vector<char> taken(static_cast<size_t>(PyTuple_GET_SIZE(stored_segments)));
    for (size_t k = 0; k < taken.size(); ++k) {
        PyObject *entry = PyTuple_GET_ITEM(stored_segments, static_cast<Py_ssize_t>(k));
        taken[k] = contains(route_filter, PyTuple_GET_ITEM(entry, kRoute));
    }
    return taken;
}

namespace {

// Stores the matrix with what it was made from; `routes` are the ordered routes it was checked against.
void store_matrix(py::handle self, const RouteMatrix &index, py::handle entries,
                  const std::vector<py::object> &routes) {
    py::object examples = self.attr(VP_STR("route_examples"));
    py::object embeddings = self.attr(VP_STR("_route_embeddings"));
    std::uint64_t seen = 0;
    py::object available = py::none();
    if (PyDict_CheckExact(examples.ptr()) && PyDict_CheckExact(embeddings.ptr()) &&
        index.segments.size() == routes.size()) {
        vp::watch_dict(examples);
        vp::watch_dict(embeddings);
        seen = vp::watched_dict_changes();
        py::set names;
        for (const py::object &route : routes) {
            names.add(route);
        }
        available = std::move(names);
    }
    auto *count = new std::uint64_t(seen);
    PyObject *capsule = PyCapsule_New(count, kSeenName, [](PyObject *held) {
        delete static_cast<std::uint64_t *>(PyCapsule_GetPointer(held, kSeenName));
    });
    if (!capsule) {
        delete count;
        throw py::error_already_set();
    }
    self.attr(VP_STR("_route_matrix")) = py::make_tuple(index.matrix, entries, index.dimension, examples, embeddings,
                                                        available, py::reinterpret_steal<py::object>(capsule));
}

// Holds the live rows of `segment` when they still have the shape `snapshot` recorded.
bool hold_live_rows(Segment &segment, py::handle snapshot) {
    segment.live = LiveRows(segment.source);
    if (!live_fits(segment.live, snapshot)) {
        segment.live = LiveRows();
        return false;
    }
    return true;
}

// The matrix over the given (route, vectors) pairs but live ones; rows of routes whose vectors are unchanged are
// copied from `previous`. Answers the stored entries of its segments; holds the live rows it scores.
py::tuple build_matrix(const std::vector<std::pair<py::object, py::object>> &present, py::handle previous,
                       RouteMatrix &index) {
    py::dict reusable;  // route -> its entry in the previous matrix
    const float *previous_rows = nullptr;
    Py_ssize_t previous_dimension = 0;
    if (PyObject *stored = stored_matrix(previous)) {
        previous_rows = reinterpret_cast<const float *>(PyBytes_AS_STRING(PyTuple_GET_ITEM(stored, kStoredMatrix)));
        previous_dimension = PyLong_AsSsize_t(PyTuple_GET_ITEM(stored, kStoredDimension));
        for (py::handle entry : py::handle(PyTuple_GET_ITEM(stored, kStoredEntries))) {
            reusable[entry[py::int_(kRoute)]] = entry;
        }
    }
    py::tuple entries(present.size());
    // Each block of unit rows: copied from the previous matrix, or normalised now (kept alive in `made`).
    struct Block {
        const float *rows;
        Py_ssize_t count;
    };
    std::vector<Block> blocks;
    std::vector<std::unique_ptr<ArrayBuffer>> made;
    py::list made_rows;
    Py_ssize_t rows = 0;
    Py_ssize_t cached_rows = 0;
    Py_ssize_t dimension = -1;
    for (size_t k = 0; k < present.size(); ++k) {
        const auto &[route, source] = present[k];
        const Py_ssize_t count = py::len(source);
        py::object snapshot;
        std::optional<Block> block;
        Py_ssize_t width = -1;
        py::object old = reusable.contains(route) ? py::object(reusable[route]) : py::object();
        if (old && unchanged_since(source, old[py::int_(kSnapshot)])) {
            snapshot = old[py::int_(kSnapshot)];
            if (!is_live(snapshot) && count > 0) {
                const Py_ssize_t first = py::cast<Py_ssize_t>(old[py::int_(kCachedBegin)]);
                block = Block{previous_rows + first * previous_dimension, count};
                width = previous_dimension;
            }
        } else {
            snapshot = snapshot_of(source);
            if (count > 0 && !is_live(snapshot)) {
                py::object unit = normalised_rows(route, source);
                made_rows.append(unit);
                made.push_back(std::make_unique<ArrayBuffer>(unit, false));
                block = Block{made.back()->data<float>(), count};
                width = py::int_(unit.attr("shape")[py::int_(1)]).cast<Py_ssize_t>();
            }
        }
        const bool live = is_live(snapshot);
        if (live && count > 0) {
            width = live_width(snapshot);
        }
        if (width >= 0) {
            if (dimension >= 0 && width != dimension) {
                vp::raise(py::handle(PyExc_ValueError), "The cached vectors of route " + vp::safe_repr(route) +
                                                            " have " + std::to_string(width) +
                                                            " values, those of the routes before it " +
                                                            std::to_string(dimension) + ".");
            }
            dimension = width;
        }
        const Py_ssize_t cached_begin = live ? -1 : cached_rows;
        if (block) {
            blocks.push_back(*block);
            cached_rows += count;
        }
        index.segments.push_back(Segment{route, source, rows, rows + count, cached_begin});
        if (live && !hold_live_rows(index.segments.back(), snapshot)) {
            vp::raise(py::handle(PyExc_ValueError),
                      "The cached vectors of route " + vp::safe_repr(route) + " changed while they were read.");
        }
        entries[k] = py::make_tuple(route, source, rows, rows + count, snapshot, cached_begin);
        rows += count;
    }
    index.dimension = std::max<Py_ssize_t>(dimension, 0);
    const size_t row_bytes = static_cast<size_t>(index.dimension) * sizeof(float);
    index.matrix = py::reinterpret_steal<py::object>(
        PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(cached_rows * row_bytes)));
    if (!index.matrix) {
        throw py::error_already_set();
    }
    char *out = PyBytes_AS_STRING(index.matrix.ptr());
    for (const Block &block : blocks) {
        std::memcpy(out, block.rows, static_cast<size_t>(block.count) * row_bytes);
        out += static_cast<size_t>(block.count) * row_bytes;
    }
    return entries;
}

}  // namespace

// The stored matrix, when the cache's routes, their vector lists, the vectors in them and their numbers are
// all as it recorded (the vectors and numbers of the routes `checked` marks, when given: the only rows scored):
// its segments, the live rows held (those checked). `present` null: the routes and their vector lists are known
// to be the stored ones. A route left unchecked keeps its snapshot, so the call that scores it checks it.
bool reuse_stored(PyObject *stored, const std::vector<std::pair<py::object, py::object>> *present, RouteMatrix &index,
                  const std::vector<char> *checked) {
    PyObject *stored_segments = PyTuple_GET_ITEM(stored, kStoredEntries);
    const Py_ssize_t count = PyTuple_GET_SIZE(stored_segments);
    if (present && count != static_cast<Py_ssize_t>(present->size())) {
        return false;
    }
    index.segments.reserve(static_cast<size_t>(count));
    for (Py_ssize_t k = 0; k < count; ++k) {
        PyObject *entry = PyTuple_GET_ITEM(stored_segments, k);
        py::handle route = PyTuple_GET_ITEM(entry, kRoute);
        py::handle source = present ? py::handle((*present)[k].second) : py::handle(PyTuple_GET_ITEM(entry, kSource));
        py::handle snapshot = PyTuple_GET_ITEM(entry, kSnapshot);
        if (present && !route.equal((*present)[k].first)) {
            return false;
        }
        index.segments.push_back(
            Segment{present ? (*present)[k].first : py::reinterpret_borrow<py::object>(route),
                    py::reinterpret_borrow<py::object>(source), stored_int(PyTuple_GET_ITEM(entry, kBegin)),
                    stored_int(PyTuple_GET_ITEM(entry, kEnd)), stored_int(PyTuple_GET_ITEM(entry, kCachedBegin))});
        if (checked && !(*checked)[static_cast<size_t>(k)]) {
            continue;
        }
        const bool same =
            is_live(snapshot) ? hold_live_rows(index.segments.back(), snapshot) : unchanged_since(source, snapshot);
        if (!same) {
            return false;
        }
    }
    index.matrix = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(stored, kStoredMatrix));
    index.dimension = PyLong_AsSsize_t(PyTuple_GET_ITEM(stored, kStoredDimension));
    return true;
}

// The matrix of the adapter's cached routes; made again (reusing the rows of unchanged routes) when
// the cache's routes, their vector lists, the vectors in them or their numbers changed.
RouteMatrix current_matrix(py::handle self, const std::vector<py::object> &routes) {
    py::object entries = self.attr(VP_STR("_route_embeddings"));
    std::vector<std::pair<py::object, py::object>> present;
    RouteMatrix result;
    result.segment_of.assign(routes.size(), -1);
    for (size_t index = 0; index < routes.size(); ++index) {
        py::object vectors = cached_vectors(entries, routes[index]);
        if (vectors) {
            result.segment_of[index] = static_cast<int>(present.size());
            present.emplace_back(routes[index], vectors);
        }
    }
    py::object stored = self.attr(VP_STR("_route_matrix"));
    if (PyObject *kept = stored_matrix(stored)) {
        if (reuse_stored(kept, &present, result)) {
            // Seen again to describe the whole cache: stored anew when the adapter's dictionaries or the count moved.
            if (result.segments.size() == routes.size() && !unchanged_store(self, stored)) {
                store_matrix(self, result, py::handle(PyTuple_GET_ITEM(kept, kStoredEntries)), routes);
            }
            return result;
        }
        result.segments.clear();
    }
    py::tuple stored_segments = build_matrix(present, stored, result);
    store_matrix(self, result, stored_segments, routes);
    return result;
}

}  // namespace vorl::router::semantic
