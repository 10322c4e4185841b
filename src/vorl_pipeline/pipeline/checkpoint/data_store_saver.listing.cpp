// DataStoreSaver members: listing checkpoints newest first, page by page as the consumer advances
// (the _CheckpointListing iterator).
#include "vorl_pipeline/pipeline/checkpoint/data_store_saver.parts.hpp"
#include "vorl_pipeline/pipeline/checkpoint/metadata_copy.hpp"

#include <string>

namespace vorl::checkpoint::saver {
namespace {

// `limit` when it is an integer from 1 to below the page size, else 0; never raises for a big integer.
long limit_below_page(py::handle limit) {
    if (!PyLong_Check(limit.ptr()) || PyBool_Check(limit.ptr())) {
        return 0;
    }
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(limit.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return overflow == 0 && value > 0 && value < kPageSize ? static_cast<long>(value) : 0;
}

[[noreturn]] void end_of_listing() { vp::raise(PyExc_StopAsyncIteration, ""); }

// Builds the listing's query; a bad argument fails here, on the first step of the iteration.
void start_listing(py::handle self) {
    py::object limit = self.attr("_limit");
    if (!limit.is_none() && (!PyLong_Check(limit.ptr()) || PyBool_Check(limit.ptr()))) {
        vorl::arguments::refuse(type_error(), "limit", "an integer or None", limit);
    }
    py::object config = self.attr("_config");
    py::object before = self.attr("_before"), filter = self.attr("_filter");
    auto [condition, options] = fields<2>(vp::call_method_with_names(
        self.attr("_saver"), VP_STR("_build_alist_query"), VP_CACHED(py::make_tuple(VP_STR("filter_dict"))),
        config.is_none() ? py::dict() : config, before, limit, filter));
    self.attr("_condition") = condition;
    self.attr("_options") = options;
}

// The condition of the listing's next page: an ordered store pages below the last checkpoint seen.
py::object next_page_condition(py::handle self) {
    py::object condition = self.attr("_condition");
    py::object last = self.attr("_last");
    if (last.is_none()) {
        return condition;
    }
    py::handle saver = self.attr("_saver");
    return both(condition, lt(saver, "checkpoint_id", last.attr("metadata")["checkpoint_id"]));
}

// Takes in a fetched page: an unordered store's only page is ordered here, and ends the listing.
void take_page(py::handle self, py::handle fetched) {
    py::handle saver = self.attr("_saver");
    bool ordered = ordered_queries(saver);
    py::list page(ordered ? py::reinterpret_borrow<py::object>(fetched)
                          : saver.attr(VP_STR("_sort_chunks_by_checkpoint_id_desc"))(fetched));
    self.attr("_page") = page;
    self.attr("_position") = py::int_(0);
    py::object options = self.attr("_options");
    self.attr("_exhausted") = py::bool_(!ordered || page.size() < options.attr("limit").cast<size_t>());
    if (!page.empty()) {
        self.attr("_last") = page[page.size() - 1];
    }
    // Later pages are full ones.
    self.attr("_options") = query_options(saver, kPageSize, Order::newest_checkpoint_first);
}

// A record of a listing's page, decoded. Made inside a coroutine body, its members are frame locals.
struct ListedRecord {
    vp::Local chunk;  // null when the record's decoded metadata misses the filter
    vp::Local checkpoint;
    vp::Local metadata;
};

// The page's next record.
ListedRecord next_listed_record(py::handle self) {
    long position = self.attr("_position").cast<long>();
    self.attr("_position") = py::int_(position + 1);
    py::object chunk = py::list(self.attr("_page"))[static_cast<size_t>(position)];
    py::object saver = self.attr("_saver");
    auto [checkpoint, metadata] = fields<2>(saver.attr(VP_STR("_deserialize_chunk"))(chunk));
    py::object filter = self.attr("_filter");
    if (!vp::truthy(vp::call_method(saver, VP_STR("_match_metadata_filter"), metadata, filter))) {
        return ListedRecord{};
    }
    self.attr("_yielded") = py::int_(self.attr("_yielded")) + py::int_(1);
    return ListedRecord{chunk, checkpoint, metadata};
}

// The records whose writes one query reads: the record just taken and those after it on the page, no
// more than the limit can still yield.
py::object records_to_cover(py::handle self) {
    py::list page(self.attr("_page"));
    long start = self.attr("_position").cast<long>() - 1;
    py::object stop = py::none();
    py::object limit = self.attr("_limit");
    if (!limit.is_none()) {
        py::object remaining = limit - py::int_(self.attr("_yielded")) + py::int_(1);
        stop = py::int_(start) + remaining;
    }
    return page[py::slice(py::int_(start), stop, py::none())];
}

bool limit_reached(py::handle self) {
    py::object limit = self.attr("_limit");
    if (limit.is_none()) {
        return false;
    }
    return compare(self.attr("_yielded"), limit, Py_GE);
}

bool page_read(py::handle self) { return self.attr("_position").cast<size_t>() >= py::len(self.attr("_page")); }

}  // namespace

// (condition, options) of the first page of a listing. A configuration without a thread id lists every
// thread (and every namespace unless one is given); with one, its namespace ("" when none is given). The
// tests come in the order a store that checks them one by one rejects a thread's other records soonest: the
// thread, the metadata filter (the caller's choice, seldom met by most checkpoints), the record type (which
// leaves out the thread's writes), the namespace (mostly the same for all).
py::object build_list_query(py::handle self, py::handle config, py::handle before, py::handle limit,
                            py::handle filter_dict) {
    bool store_applies_filter = true;
    py::list conditions;
    py::object namespace_test;
    if (!config.is_none()) {
        py::object configurable = configurable_of(config);
        py::object thread_id = get(configurable, "thread_id");
        if (!thread_id.is_none()) {
            conditions.append(eq(self, "thread_id", py::str(thread_id)));
        }
        if (!thread_id.is_none() || configurable.contains("checkpoint_ns")) {
            namespace_test = eq(self, "checkpoint_ns", namespace_text(get(configurable, "checkpoint_ns")));
        }
    }
    if (!filter_dict.is_none() && vp::truthy(filter_dict)) {
        for (auto [key, value] : py::dict(py::reinterpret_borrow<py::object>(filter_dict))) {
            if (vorl::checkpoint::store_can_filter(key, value)) {
                conditions.append(
                    vp::call_method(filters(), VP_STR("eq"), vp::call_method(self, VP_STR("_prefix"), key), value));
            } else {
                store_applies_filter = false;
            }
        }
    }
    conditions.append(eq(self, "record_type", py::str("checkpoint")));
    if (namespace_test) {
        conditions.append(namespace_test);
    }
    if (!before.is_none() && vp::truthy(before)) {
        py::object before_id = get(configurable_of(before), "checkpoint_id");
        if (!before_id.is_none() && vp::truthy(before_id)) {
            conditions.append(lt(self, "checkpoint_id", py::str(before_id)));
        }
    }
    // Pages hold _MAX_HISTORY_FETCH records; when the store applies the whole filter, every record it
    // returns is a tuple to yield, so an ordered store's first page needs no more than `limit` records.
    long page_size = kPageSize;
    if (long wanted = limit_below_page(limit); store_applies_filter && ordered_queries(self) && wanted > 0) {
        page_size = wanted;
    }
    return py::make_tuple(all_of(conditions), query_options(self, page_size, Order::newest_checkpoint_first));
}

bool match_metadata_filter(py::handle, py::handle metadata, py::handle filter_dict) {
    if (filter_dict.is_none() || !vp::truthy(filter_dict)) {
        return true;
    }
    for (auto [key, value] : py::dict(py::reinterpret_borrow<py::object>(filter_dict))) {
        if (!compare(metadata.attr("get")(key), value, Py_EQ)) {
            return false;
        }
    }
    return true;
}

py::object make_listing(py::handle self, py::handle config, py::handle filter, py::handle before, py::handle limit) {
    py::object listing = VP_IMPORT("vorl_pipeline.pipeline.checkpoint.data_store_saver", "_CheckpointListing");
    return listing(self, config, filter, before, limit);
}

void listing_init(py::handle self, py::handle saver, py::handle config, py::handle filter, py::handle before,
                  py::handle limit) {
    self.attr("_saver") = saver;
    self.attr("_config") = config;
    self.attr("_filter") = filter;
    self.attr("_before") = before;
    self.attr("_limit") = limit;
    self.attr("_condition") = py::none();  // the query, built when the first tuple is asked for
    self.attr("_page") = py::list();
    self.attr("_position") = py::int_(0);
    self.attr("_yielded") = py::int_(0);
    self.attr("_last") = py::none();
    self.attr("_exhausted") = py::bool_(false);
    self.attr("_writes") = py::dict();  // record key -> pending writes, for the records read so far
}

// The next checkpoint tuple: pages newest first, skipping records whose decoded metadata misses the filter.
Coro listing_next(py::object self) {
    if (self.attr("_condition").is_none()) {
        start_listing(self);
    }
    if (limit_reached(self)) {
        end_of_listing();
    }
    for (;;) {
        if (page_read(self)) {
            if (vp::truthy(self.attr("_exhausted"))) {
                end_of_listing();
            }
            py::object fetched =
                co_await retrieve(self.attr("_saver"), next_page_condition(self), self.attr("_options"),
                                  "Failed to list checkpoints. Check the datastore connection and retry.");
            take_page(self, fetched);
            continue;
        }
        const ListedRecord listed = next_listed_record(self);
        if (!listed.chunk) {
            continue;
        }
        vp::Local key = decoding(listed.chunk, "Checkpoint", [&] { return py::object(record_key(listed.chunk)); });
        if (!self.attr("_writes").contains(key)) {
            py::object fetching = self.attr("_saver").attr(VP_STR("_fetch_pending_writes_of"))(records_to_cover(self));
            vp::Local writes = co_await fetching;
            self.attr("_writes") = writes;
        }
        py::object writes = self.attr("_writes")[key];
        co_return vp::call_method(self.attr("_saver"), VP_STR("_create_checkpoint_tuple"), listed.chunk,
                                  listed.checkpoint, listed.metadata, writes);
    }
}

}  // namespace vorl::checkpoint::saver
