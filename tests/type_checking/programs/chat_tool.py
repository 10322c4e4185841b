"""A chat over a message history (`add_messages`), exported as a tool for an agent."""

import asyncio
from typing import Annotated, Any, TypedDict

from langchain_core.messages import AIMessage, AnyMessage, HumanMessage
from langgraph.graph.message import add_messages

from vorl_pipeline.pipeline.pipeline import Pipeline
from vorl_pipeline.steps import transform


class Chat(TypedDict, total=False):
    messages: Annotated[list[AnyMessage], add_messages]
    question: str


def reply(data: dict[str, Any]) -> list[AnyMessage]:
    return [HumanMessage(data["question"]), AIMessage(f"You asked: {data['question']}")]


def build() -> Pipeline:
    answer = transform(reply, input_states=["question"], output_state="messages", name="reply")
    return Pipeline([answer], state_type=Chat, name="chat")


async def main() -> None:
    pipeline = build()
    state = await pipeline.invoke({"question": "hello", "messages": []})
    print([message.content for message in state["messages"]])
    tool = pipeline.as_tool(description="Answers a question in a chat.")
    print(await tool.invoke(question="hello again"))


if __name__ == "__main__":
    asyncio.run(main())
