"""The opt-in extras of the inbound path, against the recording Discord
library: ignore_bots (bot and webhook authors), attachments (their entries in
raw_data, and a message of attachments only) and reply_references (the
message's own id in raw_data). Their round trips through the real discord.py
are in test_inbound_extras_roundtrip.py."""

import asyncio

import pytest

import fakes
from conftest import Boom, assert_balanced, module_entries, started

TOKEN = "extras-s3cret-token"
BOT = 1000000000000000001  # the fake client's own user id
ALICE = fakes.User(2000, "alice", "Alice A.")
HELPER_BOT = fakes.User(2001, "helper", "Helper", bot=True)
PICTURE = fakes.Attachment("cat.png", size=2048)
NOTES = fakes.Attachment("notes.txt", url="https://cdn.example.invalid/n/notes.txt",
                         content_type=None, size=7)


def guild(content, **kwargs):
    kwargs.setdefault("author", ALICE)
    return fakes.Message(content, channel=fakes.Channel(3000), guild=fakes.Guild(4000), **kwargs)


def dm(content, **kwargs):
    kwargs.setdefault("author", ALICE)
    return fakes.Message(content, channel=fakes.DMChannel(5000), **kwargs)


async def handled(gg, log, fake_discord, message, *, mention=False, **settings):
    """The records that reach the host for `message`, with `settings`."""
    adapter = gg.GuildGate(token=TOKEN, logger=log, **settings)
    received = []
    adapter.set_message_handler(received.append)
    task, client = await started(adapter, fake_discord)
    client.user.mentioned_answer = mention
    try:
        assert await client.on_message(message) is None
    finally:
        await adapter.stop()
        await task
    return received, client


# --- ignore_bots -------------------------------------------------------------------

BOT_CASES = [
    # (settings, message, reaches the host)
    (dict(), guild("!hi", author=HELPER_BOT), True),
    (dict(), guild("!hi", webhook_id=777), True),
    (dict(ignore_bots=False), guild("!hi", author=HELPER_BOT), True),
    (dict(ignore_bots=False), guild("!hi", webhook_id=777), True),
    (dict(ignore_bots=True), guild("!hi"), True),
    (dict(ignore_bots=True), dm("hi"), True),
    (dict(ignore_bots=True), guild("!hi", author=HELPER_BOT), False),
    (dict(ignore_bots=True), dm("hi", author=HELPER_BOT), False),
    (dict(ignore_bots=True), guild("!hi", webhook_id=777), False),
    (dict(ignore_bots=True), guild("!hi", author=HELPER_BOT, webhook_id=777), False),
    # a webhook id that is falsy is still a webhook's
    (dict(ignore_bots=True), guild("!hi", webhook_id=0), False),
]


@pytest.mark.parametrize("settings, message, reaches", BOT_CASES,
                         ids=[f"{c[0]} bot={c[1].author.bot} webhook={c[1].webhook_id}"
                              for c in BOT_CASES])
async def test_bot_and_webhook_authors_are_ignored_only_when_asked(gg, log, fake_discord, settings,
                                                                  message, reaches):
    received, _ = await handled(gg, log, fake_discord, message, **settings)
    assert [(r.user_id, r.text) for r in received] == ([(str(message.author.id), "hi")]
                                                       if reaches else [])


async def test_a_bot_author_is_ignored_before_any_other_test(gg, log, fake_discord):
    message = guild(f"<@{BOT}> hi", author=HELPER_BOT, mentions=[])
    received, client = await handled(gg, log, fake_discord, message, mention=True,
                                     ignore_bots=True)
    assert received == []
    assert client.user.mentioned_in_calls == []
    assert dict(message.reads) == {"author": 1}
    webhook = guild("!hi", webhook_id=5)
    received, client = await handled(gg, log, fake_discord, webhook, ignore_bots=True)
    assert received == [] and client.user.mentioned_in_calls == []
    assert dict(webhook.reads) == {"author": 1, "webhook_id": 1}


async def test_ignore_bots_is_read_afresh_for_every_message(gg, log, fake_discord):
    adapter = gg.GuildGate(token=TOKEN, logger=log, ignore_bots=True)
    received = []
    adapter.set_message_handler(received.append)
    task, client = await started(adapter, fake_discord)
    await client.on_message(guild("!one", author=HELPER_BOT))
    adapter._ignore_bots = False
    await client.on_message(guild("!two", author=HELPER_BOT))
    adapter._ignore_bots = 1  # truth-tested, as any value the host may put there
    await client.on_message(guild("!three", author=HELPER_BOT))
    del adapter._ignore_bots
    await client.on_message(guild("!four", author=HELPER_BOT))
    await adapter.stop()
    await task
    assert [r.text for r in received] == ["two", "four"]


# --- attachments --------------------------------------------------------------------

def entry(attachment):
    return {"url": attachment.url, "filename": attachment.filename,
            "content_type": attachment.content_type, "size": attachment.size}


ATTACHMENT_CASES = [
    # (settings, message, mentions the bot, text reaching the host or None, its raw_data)
    (dict(), guild("!look", attachments=[PICTURE]), False, "look",
     {"guild_id": "4000", "channel_id": "3000"}),
    (dict(), dm("", attachments=[PICTURE]), False, None, None),
    (dict(), guild(f"<@{BOT}>", attachments=[PICTURE]), True, None, None),
    (dict(attachments=False), dm("", attachments=[PICTURE]), False, None, None),
    (dict(attachments=True), guild("!look", attachments=[PICTURE, NOTES]), False, "look",
     {"guild_id": "4000", "channel_id": "3000", "attachments": [entry(PICTURE), entry(NOTES)]}),
    (dict(attachments=True), guild("!look"), False, "look",
     {"guild_id": "4000", "channel_id": "3000", "attachments": []}),
    (dict(attachments=True), dm("", attachments=[PICTURE]), False, "",
     {"guild_id": "", "channel_id": "5000", "attachments": [entry(PICTURE)]}),
    (dict(attachments=True), guild(f"<@{BOT}>", attachments=[NOTES]), True, "",
     {"guild_id": "4000", "channel_id": "3000", "attachments": [entry(NOTES)]}),
    (dict(attachments=True), guild("!", attachments=[PICTURE]), False, "",
     {"guild_id": "4000", "channel_id": "3000", "attachments": [entry(PICTURE)]}),
    # not addressed, or nothing at all: still dropped
    (dict(attachments=True), guild("look", attachments=[PICTURE]), False, None, None),
    (dict(attachments=True), dm(""), False, None, None),
    (dict(attachments=True), guild(f"<@{BOT}>"), True, None, None),
]


@pytest.mark.parametrize("settings, message, mention, text, raw", ATTACHMENT_CASES,
                         ids=[f"{c[0]} {c[1].content!r} {len(c[1].attachments)}"
                              for c in ATTACHMENT_CASES])
async def test_attachments_reach_the_host_when_asked(gg, log, fake_discord, settings, message,
                                                    mention, text, raw):
    received, _ = await handled(gg, log, fake_discord, message, mention=mention, **settings)
    assert [(r.text, r.raw_data) for r in received] == ([] if text is None else [(text, raw)])
    if raw is not None:
        assert list(received[0].raw_data) == list(raw)  # in this order


async def test_attachments_are_read_as_discord_gives_them(gg, log, fake_discord):
    # Any iterable of objects with the four attributes; each value as it is.
    class Odd:
        url, filename, content_type, size = "u", "f", "x/y", 2 ** 40

    message = dm("see", attachments=[])
    message.__dict__["attachments"] = (item for item in [Odd(), PICTURE])
    received, _ = await handled(gg, log, fake_discord, message, attachments=True)
    assert received[0].raw_data["attachments"] == [
        {"url": "u", "filename": "f", "content_type": "x/y", "size": 2 ** 40}, entry(PICTURE)]
    assert message.reads["attachments"] == 1  # the text was not empty: one read, for raw_data


# --- reply_references ---------------------------------------------------------------

REFERENCE_CASES = [
    # (settings, raw_data keys after the two that are always there)
    (dict(), []),
    (dict(reply_references=False), []),
    (dict(reply_references=True), ["message_id"]),
    (dict(reply_references=True, attachments=True), ["message_id", "attachments"]),
    (dict(reply_references=False, attachments=True), ["attachments"]),
]


@pytest.mark.parametrize("settings, extra", REFERENCE_CASES, ids=[repr(c[0]) for c in REFERENCE_CASES])
async def test_the_messages_own_id_reaches_raw_data_when_asked(gg, log, fake_discord, settings,
                                                             extra):
    message = guild("!hi", reference=fakes.Reference(99))
    received, _ = await handled(gg, log, fake_discord, message, **settings)
    (record,) = received
    assert list(record.raw_data) == ["guild_id", "channel_id", *extra]
    assert record.reply_to == "99"  # still the message this one answers
    assert record.raw_data.get("message_id", "424242") == "424242"
    assert message.reads["id"] == (1 if "message_id" in extra else 0)


async def test_a_message_id_that_is_not_an_int_is_converted_with_str(gg, log, fake_discord):
    for value, text in [("abc", "abc"), (12, "12"), (fakes.Guild(1), None)]:
        message = guild("!hi")
        message.__dict__["id"] = value
        received, _ = await handled(gg, log, fake_discord, message, reply_references=True)
        assert received[0].raw_data["message_id"] == (str(value) if text is None else text)


# --- failures carry their own lines ----------------------------------------------------

def failing_attribute(obj, name):
    """`obj` whose `name` raises Boom."""
    cls = type(obj)
    sub = type(f"Failing{cls.__name__}", (cls,), {
        name: property(lambda self: (_ for _ in ()).throw(Boom(name)))})
    obj.__dict__.pop(name, None)
    obj.__class__ = sub
    return obj


def bad_attachments(message):
    message.__dict__["attachments"] = [object()]
    return message


FAILURES = [
    # (settings, message, line)
    (dict(ignore_bots=True), guild("!hi", author=failing_attribute(fakes.User(7, "x"), "bot")), 100),
    (dict(ignore_bots=True), failing_attribute(guild("!hi"), "webhook_id"), 101),
    (dict(attachments=True), failing_attribute(dm(""), "attachments"), 102),
    (dict(reply_references=True), failing_attribute(guild("!hi"), "id"), 103),
    (dict(attachments=True), failing_attribute(guild("!hi"), "attachments"), 104),
]


@pytest.mark.parametrize("settings, message, line", FAILURES, ids=[str(c[2]) for c in FAILURES])
async def test_a_failing_read_of_an_extra_reports_its_own_line(gg, log, fake_discord, settings,
                                                               message, line):
    with pytest.raises(Boom) as info:
        await handled(gg, log, fake_discord, message, **settings)
    assert module_entries(info.value) == [(line, "on_message")]


async def test_an_attachment_without_its_attributes_fails_at_the_attachments_line(gg, log,
                                                                                 fake_discord):
    with pytest.raises(AttributeError) as info:
        await handled(gg, log, fake_discord, bad_attachments(guild("!hi")), attachments=True)
    assert "url" in str(info.value)
    assert module_entries(info.value) == [(104, "on_message")]


# --- re-entry and references ----------------------------------------------------------

async def test_attachments_that_change_the_adapter_while_read_are_safe(gg, log, fake_discord):
    adapter = gg.GuildGate(token=TOKEN, logger=log, attachments=True, reply_references=True)
    received = []
    adapter.set_message_handler(received.append)
    task, client = await started(adapter, fake_discord)

    class Rude:
        url = filename = content_type = "x"

        @property
        def size(self):
            # Python code run in the middle of the list: it turns the settings
            # off and drops the message's attachments.
            del adapter._attachments
            adapter._reply_references = False
            message.__dict__["attachments"] = []
            return 1

    message = dm("", attachments=[Rude(), PICTURE])
    await client.on_message(message)
    await client.on_message(dm("", attachments=[PICTURE]))  # attachments now off: dropped
    await adapter.stop()
    await task
    (record,) = received
    assert record.raw_data == {"guild_id": "", "channel_id": "5000", "message_id": "424242",
                               "attachments": [{"url": "x", "filename": "x", "content_type": "x",
                                                "size": 1}, entry(PICTURE)]}


def test_the_extras_balance_their_references(gg, fake_discord):
    async def scenario():
        log = fakes.QuietLogger()
        adapter = gg.GuildGate(token=TOKEN, logger=log, ignore_bots=True, attachments=True,
                               reply_references=True)
        adapter.set_message_handler(lambda record: None)
        task, client = await started(adapter, fake_discord)
        fake_discord.clients.pop()
        await client.on_message(dm("", attachments=[PICTURE, NOTES]))
        await client.on_message(guild("!hi", author=HELPER_BOT))
        await client.on_message(guild("!hi", webhook_id=3))
        await client.on_message(guild("!x", attachments=[PICTURE], reference=fakes.Reference(1)))
        try:
            await client.on_message(bad_attachments(dm("")))
        except AttributeError:
            pass
        await adapter.stop()
        await task

    assert_balanced(scenario)


# --- typing ---------------------------------------------------------------------------

async def typing_run(gg, log, fake_discord, message, handler, **settings):
    """Runs `message` through an adapter whose host handler is `handler`."""
    adapter = gg.GuildGate(token=TOKEN, logger=log, **settings)
    adapter.set_message_handler(handler)
    task, client = await started(adapter, fake_discord)
    try:
        return await client.on_message(message)
    finally:
        await adapter.stop()
        await task


NO_EXC = ("exit", (None, None, None))


def entering_typers():
    """The typing contexts still being entered (their post not yet answered)."""
    return [t for t in asyncio.all_tasks()
            if not t.done() and t.get_coro().__qualname__ == "Typing.__aenter__"]


@pytest.mark.parametrize("settings, shown", [
    (dict(), False), (dict(typing=False), False), (dict(typing=True), True),
    (dict(ignore_bots=True), False)])
async def test_typing_shows_while_the_handler_runs(gg, log, fake_discord, settings, shown):
    message = guild("!think")
    channel = message.channel
    seen = []

    async def host(record):
        # Called while the typing post is under way, not after it.
        seen.append(list(channel.typing_events))
        await asyncio.gather(*entering_typers())
        seen.append(list(channel.typing_events))

    assert await typing_run(gg, log, fake_discord, message, host, **settings) is None
    if shown:
        assert seen == [[], ["enter"]] and channel.typing_events == ["enter", NO_EXC]
    else:
        assert seen == [[], []] and channel.typing_events == []
    assert message.reads["channel"] == (5 if shown else 4)  # one more: channel.typing()
    assert [level for level, _ in log.lines] == ["info"]


async def test_typing_stops_when_the_handler_fails_or_is_cancelled(gg, log, fake_discord):
    failing = guild("!boom")

    entering = []

    def host(record):
        entering.extend(entering_typers())
        raise Boom("host")

    with pytest.raises(Boom) as info:
        await typing_run(gg, log, fake_discord, failing, host, typing=True)
    assert module_entries(info.value) == [(97, "on_message")]
    # Left while it was being entered: given up, never shown.
    await asyncio.gather(*entering, return_exceptions=True)
    assert len(entering) == 1 and entering[0].cancelled()
    assert failing.channel.typing_events == []

    waiting = guild("!wait")
    adapter = gg.GuildGate(token=TOKEN, logger=log, typing=True)
    gate = asyncio.Event()

    async def slow(record):
        gate.set()
        await asyncio.Event().wait()

    adapter.set_message_handler(slow)
    task, client = await started(adapter, fake_discord)
    handling = asyncio.create_task(client.on_message(waiting))
    await gate.wait()
    await asyncio.gather(*entering_typers())
    assert waiting.channel.typing_events == ["enter"]
    handling.cancel()
    with pytest.raises(asyncio.CancelledError):
        await handling
    assert waiting.channel.typing_events == ["enter", NO_EXC]
    # Closed while the handler runs: the context is left as well.
    closing = guild("!close")
    coro = client.on_message(closing)
    coro.send(None)  # the handler waits; the typing context is entered meanwhile
    await asyncio.gather(*entering_typers())
    assert closing.channel.typing_events == ["enter"]
    coro.close()
    assert closing.channel.typing_events == ["enter", NO_EXC]
    await adapter.stop()
    await task


class Forbidden(Exception):
    pass


async def test_a_failure_to_show_typing_is_logged_once_and_the_message_still_handled(
        gg, log, fake_discord):
    message = dm("hello")
    message.channel.typing_error = Forbidden("403 Forbidden (error code: 50013): Missing Permissions")
    received = []

    async def host(record):
        # The failure comes as the typing post is answered, after the call.
        received.append(record)
        await asyncio.gather(*entering_typers(), return_exceptions=True)

    assert await typing_run(gg, log, fake_discord, message, host, typing=True) is None
    assert [r.text for r in received] == ["hello"]
    assert message.channel.typing_events == []
    assert log.lines[-2:] == [
        ("error", "Cannot show typing: 403 Forbidden (error code: 50013): Missing Permissions"),
        ("info", "Discord Bot stopped")]

    # A channel with no typing context at all: the same.
    class Plain:
        id = 5000

    bare = guild("!plain")
    bare.__dict__["channel"] = Plain()
    received.clear()
    log.lines.clear()
    await typing_run(gg, log, fake_discord, bare, host, typing=True)
    assert [r.text for r in received] == ["plain"]
    assert log.lines[0] == ("error", "Cannot show typing: 'Plain' object has no attribute 'typing'")

    # A context whose __aenter__ gives nothing to await: the same.
    class Odd:
        def __aenter__(self):
            return 5

    odd = guild("!odd")
    odd.channel.typing = lambda: Odd()
    received.clear()
    log.lines.clear()
    await typing_run(gg, log, fake_discord, odd, host, typing=True)
    assert [r.text for r in received] == ["odd"]
    assert log.lines[0] == ("error", "Cannot show typing: 'int' object can't be awaited")

    # The token stays out of the line.
    secret = guild("!hi")
    secret.channel.typing_error = Forbidden(f"refused {TOKEN}")
    log.lines.clear()
    await typing_run(gg, log, fake_discord, secret, host, typing=True)
    ((level, line), _) = log.lines
    assert level == "error" and line.startswith("Cannot show typing: refused ")
    assert TOKEN not in line


class Interrupting(fakes.Typing):
    async def __aenter__(self):
        raise KeyboardInterrupt()  # at once, as the indicator is started


async def test_typing_that_raises_outside_exception_stops_the_message(gg, log, fake_discord):
    message = guild("!hi")
    message.channel.typing = lambda: Interrupting(message.channel)
    received = []
    with pytest.raises(KeyboardInterrupt) as info:
        await typing_run(gg, log, fake_discord, message, received.append, typing=True)
    assert received == [] and module_entries(info.value) == [(105, "on_message")]


def test_typing_balances_its_references(gg, fake_discord):
    async def scenario():
        adapter = gg.GuildGate(token=TOKEN, logger=fakes.QuietLogger(), typing=True)

        def host(record):
            if record.text == "boom":
                raise Boom()

        adapter.set_message_handler(host)
        task, client = await started(adapter, fake_discord)
        fake_discord.clients.pop()
        await client.on_message(guild("!hi"))
        refused = guild("!hi")
        refused.channel.typing_error = Forbidden("no")
        await client.on_message(refused)
        try:
            await client.on_message(guild("!boom"))
        except Boom:
            pass
        await adapter.stop()
        await task

    assert_balanced(scenario)


async def test_a_failure_to_stop_typing_is_logged_and_the_handlers_outcome_kept(gg, log,
                                                                               fake_discord):
    class Sticky(fakes.Typing):
        async def __aexit__(self, *exc_info):
            raise Forbidden("cannot stop")

    quiet = guild("!hi")
    quiet.channel.typing = lambda: Sticky(quiet.channel)
    received = []

    async def host(record):
        received.append(record)
        await asyncio.gather(*entering_typers())

    assert await typing_run(gg, log, fake_discord, quiet, host, typing=True) is None
    assert [r.text for r in received] == ["hi"]
    assert log.lines[-2] == ("error", "Cannot show typing: cannot stop")

    failing = guild("!boom")
    failing.channel.typing = lambda: Sticky(failing.channel)

    async def host(record):
        await asyncio.gather(*entering_typers())  # shown, then the handler fails
        raise Boom("host")

    log.lines.clear()
    with pytest.raises(Boom) as info:
        await typing_run(gg, log, fake_discord, failing, host, typing=True)
    assert module_entries(info.value) == [(97, "on_message")]
    assert log.lines[0] == ("error", "Cannot show typing: cannot stop")


async def test_leaving_typing_that_raises_outside_exception_wins_over_the_handlers_failure(
        gg, log, fake_discord):
    # As in `async with channel.typing(): await handler(record)`: what the
    # exit raises goes on, with the handler's failure as its context, so a
    # cancellation while leaving is never hidden behind the handler's error.
    class Cancelled(fakes.Typing):
        async def __aexit__(self, *exc_info):
            raise asyncio.CancelledError("leaving")

    failing = guild("!boom")
    failing.channel.typing = lambda: Cancelled(failing.channel)

    async def host(record):
        await asyncio.gather(*entering_typers())  # shown, then the handler fails
        raise Boom("host")

    with pytest.raises(asyncio.CancelledError) as info:
        await typing_run(gg, log, fake_discord, failing, host, typing=True)
    assert str(info.value) == "leaving"
    assert isinstance(info.value.__context__, Boom)
    assert [level for level, _ in log.lines] == ["info"]
