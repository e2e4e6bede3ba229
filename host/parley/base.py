"""The host side of a parley adapter.

An adapter (such as ``parley.guildgate.GuildGate``) subclasses ``BaseParley``.
The host constructs it with keyword configuration, registers a handler for
inbound messages, and awaits the adapter's ``start()``:

    from parley.base import ChatResponse
    from parley.guildgate import GuildGate

    bot = GuildGate(token=os.environ["DISCORD_TOKEN"])

    async def reply(message):
        await bot.send_message(ChatResponse(chat_id=message.chat_id,
                                            text="you said: " + message.text))

    bot.set_message_handler(reply)
    await bot.start()

Every message the adapter receives reaches the handler as a ``ChatMessage``;
the adapter delivers ``ChatResponse`` records the host passes back to it.
"""

from __future__ import annotations

import inspect
import logging
import os
from dataclasses import dataclass, field
from typing import Any, Awaitable, Callable, Optional, Union

__all__ = ["BaseParley", "ChatMessage", "ChatResponse", "MessageHandler"]


@dataclass
class ChatMessage:
    """An inbound message, as an adapter hands it to the host.

    Ids are decimal strings; a missing value is the empty string, never None.
    """

    platform: str = ""
    chat_id: str = ""  # the conversation; a reply names it
    user_id: str = ""
    username: str = ""
    text: str = ""
    is_group: bool = False
    reply_to: str = ""  # id of the message this one answers
    raw_data: dict[str, Any] = field(default_factory=dict)


@dataclass
class ChatResponse:
    """A reply from the host: ``text`` goes to the chat ``chat_id`` names,
    as a reply to the message ``reply_to`` names when it names one, with
    ``files`` attached."""

    chat_id: Union[str, int] = ""
    text: str = ""
    reply_to: str = ""  # id of the message this answers, or ""
    # files sent with the text's last piece: paths, or (name, bytes) pairs
    files: list[Union[str, "os.PathLike[str]", tuple[str, bytes]]] = field(default_factory=list)


MessageHandler = Callable[[ChatMessage], Optional[Awaitable[Any]]]


class BaseParley:
    """Base class of all adapters.

    Keyword configuration is kept in ``config``; ``token`` is the platform
    credential. It is a secret: it is kept apart from ``config`` and out of
    ``repr()``. Log records go to ``logger``, a standard ``logging.Logger``
    named ``parley.<adapter class>`` unless the host passes its own as
    ``logger=``.
    """

    def __init__(self, *, token: Optional[str] = None,
                 logger: Optional[logging.Logger] = None, **config: Any) -> None:
        self.token = token
        self.config = config
        self.logger = logger or logging.getLogger(f"parley.{type(self).__name__}")
        self._message_handler: Optional[MessageHandler] = None

    def __repr__(self) -> str:
        return f"<{type(self).__qualname__} config={self.config!r}>"

    def set_message_handler(self, handler: Optional[MessageHandler]) -> None:
        """Register the host's handler for inbound messages (sync or async)."""
        self._message_handler = handler

    async def _handle_message(self, chat_message: ChatMessage) -> Any:
        """Called by the adapter once per inbound message."""
        handler = self._message_handler
        if handler is None:
            self.logger.debug("no message handler registered; dropped a message")
            return None
        result = handler(chat_message)
        if inspect.isawaitable(result):
            result = await result
        return result
