"""Human-in-the-loop on a SQLite checkpointer: the draft waits for a reviewer, then goes on."""

import asyncio
from typing import Any, TypedDict

from langgraph.checkpoint.sqlite.aio import AsyncSqliteSaver

from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps import interrupt, transform


class Review(TypedDict, total=False):
    draft: str
    verdict: str
    published: str


def write_draft(data: dict[str, Any]) -> str:
    return "Our opening hours change on Monday."


def publish(data: dict[str, Any]) -> str:
    return data["draft"] if data["verdict"] == "approve" else ""


async def main() -> None:
    async with AsyncSqliteSaver.from_conn_string("reviews.db") as saver:
        pipeline = Pipeline(
            [
                transform(write_draft, output_state="draft", name="draft"),
                interrupt("Approve the draft?", resume_value_map="verdict", name="review"),
                transform(publish, input_states=["draft", "verdict"], output_state="published", name="publish"),
            ],
            state_type=Review,
            checkpointer=saver,
            name="review",
        )
        await pipeline.invoke({}, thread_id="notice-1")
        snapshot = await pipeline.get_state("notice-1")
        print(snapshot.values["draft"])
        final = await pipeline.resume("notice-1", "approve")
        print(final["published"])


if __name__ == "__main__":
    asyncio.run(main())
