"""The token in log lines: every line that renders a value hides the
token in it, as given and stripped, and only a str token with content
hides anything."""

import pytest

import fakes
from conftest import Boom
from parley.base import ChatResponse


TOKEN = "  s3cret-token\n"   # as read from a file; discord.py strips it


BARE = TOKEN.strip()


class ChatId:
    """An id that converts to 7 and renders as `text`."""

    def __init__(self, text):
        self.text = text

    def __index__(self):
        return 7

    def __format__(self, spec):
        return self.text


async def start_failure(gg, log, fake_discord, text):
    fake_discord.Client.start_error = Boom(text)
    await gg.GuildGate(token=TOKEN, logger=log).start()


async def send_failure(gg, log, fake_discord, text):
    adapter = gg.GuildGate(token=TOKEN, logger=log)
    adapter._client = client = fake_discord.Client()
    client.channels[7] = channel = fakes.Channel(7)
    channel.fail_on, channel.error = 1, Boom(text)
    assert await adapter.send_message(ChatResponse(chat_id=7, text="hi")) is False


async def not_found(gg, log, fake_discord, text):
    adapter = gg.GuildGate(token=TOKEN, logger=log)
    adapter._client = fake_discord.Client()
    assert await adapter.send_message(ChatResponse(chat_id=ChatId(text), text="hi")) is False


async def logged_in(gg, log, fake_discord, text):
    adapter = gg.GuildGate(token=TOKEN, logger=log)
    fake_discord.Client.start_returns = True
    await adapter.start()
    client = fake_discord.clients[-1]
    client.user.name = text
    await client.on_ready()
    log.lines[:] = [line for line in log.lines if line[1].startswith("Discord Bot logged in")]


LINES = [
    (start_failure, "Discord Bot start failed: "),
    (send_failure, "send message failed: "),
    (not_found, "Cannot find channel/user: "),
    (logged_in, "Discord Bot logged in: "),
]


SUFFIX = {logged_in: "#0"}  # the fake user's str() adds it


TEXTS = [
    # (value text, what the line shows)
    (f"bad token {BARE} rejected", "bad token <token hidden> rejected"),
    (f"as given {TOKEN}!", "as given <token hidden>!"),
    (f"{BARE}{BARE}", "<token hidden><token hidden>"),
    ("s3cret-toke n, no token here", "s3cret-toke n, no token here"),
    ("", ""),
]


@pytest.mark.parametrize("text, shown", TEXTS)
@pytest.mark.parametrize("produce, prefix", LINES, ids=[p.__name__ for p, _ in LINES])
async def test_the_token_never_reaches_a_log_line(gg, log, fake_discord, produce, prefix, text,
                                                   shown):
    await produce(gg, log, fake_discord, text)
    suffix = SUFFIX.get(produce, "")
    assert log.lines == [(log.lines[0][0], prefix + shown + suffix)]
    assert BARE not in log.lines[0][1]


async def test_a_line_without_the_token_is_the_value_itself(gg, log, fake_discord):
    value = "unchanged \u3002 text"
    await not_found(gg, log, fake_discord, value)
    assert log.lines == [("error", "Cannot find channel/user: " + value)]


@pytest.mark.parametrize("token", [" \n", 12345, None])
async def test_only_a_str_token_with_content_hides_anything(gg, log, fake_discord, token):
    adapter = gg.GuildGate(token=token, logger=log)
    adapter._client = fake_discord.Client()
    await adapter.send_message(ChatResponse(chat_id=ChatId(" \n 12345 None"), text="hi"))
    assert log.lines == [("error", "Cannot find channel/user:  \n 12345 None")]
