"""Small routers for the router tests: a router whose selector answers what the test scripts."""

from vorl_pipeline.router.router import BaseRouter


class ScriptedRouter(BaseRouter):
    """Answers `answer` from `_select_route` and records each call's source and filter."""

    def __init__(self, answer, default_route="general", valid_routes=None, output_analytics=False):
        self.answer = answer
        self.calls = []
        super().__init__(default_route, valid_routes or {"general", "billing", "support"}, output_analytics)

    async def _select_route(self, source, route_filter=None):
        self.calls.append((source, route_filter))
        return self.answer
