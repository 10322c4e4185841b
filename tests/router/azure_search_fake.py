"""A small Azure AI Search service on 127.0.0.1 for the real `azure-search-documents` client: documents
held in memory, match-all paging by skip/top, vector queries by cosine similarity under an OData route
filter, and the document count. Every request body is recorded."""

import json
import random
import re
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import numpy as np

_COMPARISON = re.compile(r"(\w+) eq '((?:[^']|'')*)'")


def parse_route_filter(text):
    """The (field, value) pairs of a filter of the form (f eq 'a' or f eq 'b''c'); anything else is refused."""
    if not (text.startswith("(") and text.endswith(")")):
        raise ValueError(f"unexpected filter {text!r}")
    body, pairs = text[1:-1], []
    while True:
        match = _COMPARISON.match(body)
        if match is None:
            raise ValueError(f"unexpected filter {text!r}")
        pairs.append((match.group(1), match.group(2).replace("''", "'")))
        body = body[match.end():]
        if not body:
            return pairs
        if not body.startswith(" or "):
            raise ValueError(f"unexpected filter {text!r}")
        body = body[len(" or "):]


class FakeSearchService:
    """Serves `documents` (dicts with "id", the route field, "content" and "content_vector") as the index
    `index_name`. Without an order the match-all pages come in a different order on every request."""

    def __init__(self, documents, index_name="routes", route_field="route"):
        self.documents = list(documents)
        self.index_name = index_name
        self.route_field = route_field
        self.requests = []  # (method, path, body, api-key header)
        self._shuffle = random.Random(0)
        self._server = ThreadingHTTPServer(("127.0.0.1", 0), self._handler())
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    @property
    def endpoint(self):
        return f"http://127.0.0.1:{self._server.server_address[1]}"

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._server.shutdown()
        self._server.server_close()

    @property
    def searches(self):
        return [body for method, _, body, _ in self.requests if method == "POST"]

    def _page(self, body):
        documents = list(self.documents)
        order = body.get("orderby")
        if order:
            documents.sort(key=lambda document: document[order])
        else:
            self._shuffle.shuffle(documents)
        fields = body["select"].split(",")
        skip, top = body.get("skip", 0), body.get("top", 50)
        return [{field: document[field] for field in fields if field in document} for document in documents[skip:skip + top]]

    def _vector_hits(self, body):
        [vector_query] = body["vectorQueries"]
        target = np.asarray(vector_query["vector"])
        admitted = None
        if body.get("filter") is not None:
            admitted = {value for field, value in parse_route_filter(body["filter"]) if field == self.route_field}
        hits = []
        for document in self.documents:
            if admitted is not None and document[self.route_field] not in admitted:
                continue
            vector = np.asarray(document["content_vector"])
            score = float(vector @ target / (np.linalg.norm(vector) * np.linalg.norm(target)))
            hits.append({"id": document["id"], self.route_field: document[self.route_field],
                         "content": document["content"], "@search.score": score})
        hits.sort(key=lambda hit: hit["@search.score"], reverse=True)
        return hits[:min(vector_query["k"], body.get("top", 50))]

    def _handler(self):
        service = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _reply(self, status, payload, content_type="application/json; odata.metadata=none"):
                data = payload.encode("utf-8")
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                service.requests.append(("GET", self.path, None, self.headers.get("api-key")))
                if self.path.startswith(f"/indexes('{service.index_name}')/docs/$count"):
                    self._reply(200, str(len(service.documents)), "text/plain")
                else:
                    self._reply(404, json.dumps({"error": {"code": "NotFound", "message": self.path}}))

            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                service.requests.append(("POST", self.path, body, self.headers.get("api-key")))
                if not self.path.startswith(f"/indexes('{service.index_name}')/docs/search.post.search"):
                    self._reply(404, json.dumps({"error": {"code": "NotFound", "message": self.path}}))
                    return
                try:
                    hits = service._vector_hits(body) if "vectorQueries" in body else service._page(body)
                except ValueError as error:
                    self._reply(400, json.dumps({"error": {"code": "InvalidRequestParameter", "message": str(error)}}))
                    return
                self._reply(200, json.dumps({"value": hits}))

        return Handler
