"""The slash command's paths against recording stand-ins for discord.py's
interaction and HTTP client: whatever those return or raise, the adapter
fails cleanly (or logs and goes on), never holds on to what it is done with,
and balances its references (make refleak)."""

import asyncio
import gc
import sys
import types
import weakref

import pytest

import fakes
from conftest import assert_balanced, started
from parley.base import ChatResponse

TOKEN = "edges-s3cret-token"
CHANNEL = 3000


class Interaction:
    """What the adapter uses of a discord.Interaction, recording each answer."""

    def __init__(self, text, *, id=7001, name="ask", guild_id=4000, expired=False, unknown=False):
        self.id, self.type, self.channel_id, self.guild_id = id, "application_command", CHANNEL, guild_id
        self.data = {"name": name, "type": 1, "options": [{"name": "text", "type": 3, "value": text}]}
        self.user = fakes.User(2000, "alice", "Alice A.")
        self.expired, self.unknown, self.answers = expired, unknown, []
        outer = self

        class Response:
            async def defer(self, *, thinking=False):
                outer.answers.append(("defer", thinking))

            async def send_message(self, content, *, ephemeral=False):
                outer.answers.append(("ephemeral" if ephemeral else "message", content))

        class Followup:
            async def send(self, content):
                outer.answers.append(("followup", content))

        self.response, self.followup = Response(), Followup()

    def is_expired(self):
        return self.expired

    async def edit_original_response(self, *, content):
        if self.unknown:
            raise fakes.NotFound(10015, "Unknown Webhook")
        self.answers.append(("original", content))


class Http:
    def __init__(self, listed=(), error=None):
        self.listed, self.error, self.calls = list(listed), error, []

    async def get_global_commands(self, app):
        self.calls.append(("list", app))
        if self.error is not None:
            raise self.error
        return self.listed

    async def upsert_global_command(self, app, payload):
        self.calls.append(("upsert", app, payload["name"]))
        payload.clear()  # what the client does with it is its own business
        return {}


@pytest.fixture
def slash_discord(fake_discord):
    fake_discord.InteractionType = types.SimpleNamespace(application_command="application_command")
    return fake_discord


async def ready_bot(gg, log, slash_discord, http=None, **kwargs):
    bot = gg.GuildGate(token=TOKEN, logger=log, slash_command="ask", **kwargs)
    task, client = await started(bot, slash_discord)
    client.application_id, client.http = 99, http or Http()
    client.channels[CHANNEL] = fakes.Channel(CHANNEL)
    await client.on_ready()
    return bot, task, client


async def test_the_handler_is_registered_only_with_the_setting(gg, log, slash_discord):
    plain = gg.GuildGate(token=TOKEN, logger=log)
    task, client = await started(plain, slash_discord)
    assert [h.__name__ for h in client.registered] == ["on_ready", "on_message"]
    await plain.stop()
    await task
    bot, task, client = await ready_bot(gg, log, slash_discord)
    assert [h.__name__ for h in client.registered] == ["on_ready", "on_message", "on_interaction"]
    assert client.http.calls == [("list", 99), ("upsert", 99, "ask")]
    await bot.stop()
    await task


@pytest.mark.parametrize("listed, error, line", [
    ([{"name": "ask", "type": 1, "description": "Ask the bot",
       "options": [{"type": 3, "name": "text", "description": "What to say to the bot",
                    "required": True}]}], None, ("info", "Slash command /ask already registered globally")),
    (["not a dict", {"name": 5}], None, ("info", "Slash command /ask registered globally")),
    ([], RuntimeError("boom " + TOKEN), ("error",
     "Slash command /ask could not be registered globally (the bot keeps answering messages; "
     "check that it was invited with the applications.commands scope): boom <token hidden>")),
])
async def test_registration_lines(gg, log, slash_discord, listed, error, line):
    bot, task, client = await ready_bot(gg, log, slash_discord, Http(listed, error))
    assert log.lines[-1] == line
    await bot.stop()
    await task


async def test_an_invocation_whatever_the_reply(gg, log, slash_discord):
    bot, task, client = await ready_bot(gg, log, slash_discord)
    received = []
    bot.set_message_handler(received.append)
    client.remote_channels[CHANNEL] = client.channels[CHANNEL]
    late = Interaction("late", id=7002)
    first, other, empty = Interaction("  hi  "), Interaction("no", name="other"), Interaction(" ")
    for interaction in (first, other, empty, late, Interaction("gone", id=7003, unknown=True)):
        assert await client.on_interaction(interaction) is None
    late.expired = True
    assert (first.answers, other.answers, empty.answers) == (
        [("defer", True)], [], [("ephemeral", "/ask needs some text.")])
    assert [r.text for r in received] == ["hi", "late", "gone"]
    assert received[0].raw_data == {"guild_id": "4000", "channel_id": str(CHANNEL),
                                    "interaction_id": "7001"}
    for text in ("one", "two", "three"):
        assert await bot.send_message(ChatResponse(chat_id=str(CHANNEL), text=text)) is True
    assert [line for line in log.lines if "invocation" in line[1]] == [
        ("info", "Slash command invocation 7002 expired (Discord allows 15 minutes); the reply "
                 "goes to its channel as a message"),
        ("info", "Slash command invocation 7003 is unknown to Discord (expired); the reply goes to "
                 "its channel as a message")]
    assert first.answers[1:] == [("original", "one")]
    assert client.channels[CHANNEL].sent == ["two", "three"]
    assert client.requests == [("partial", CHANNEL)]
    await bot.stop()
    await task


async def test_nothing_is_held_once_completed_or_expired(gg, log, slash_discord):
    bot, task, client = await ready_bot(gg, log, slash_discord)
    bot.set_message_handler(lambda record: None)
    answered, forgotten = Interaction("a"), Interaction("b", id=7002)
    refs = [weakref.ref(answered), weakref.ref(forgotten)]
    await client.on_interaction(answered)
    await client.on_interaction(forgotten)
    assert await bot.send_message(ChatResponse(chat_id=str(CHANNEL), text="done"))
    assert answered.answers == [("defer", True), ("original", "done")]
    forgotten.expired = True
    await client.on_interaction(Interaction("c", id=7003))  # an addition prunes what expired
    del answered, forgotten
    gc.collect()
    assert [r() for r in refs] == [None, None]
    await bot.stop()
    await task


class Refusing(Interaction):
    """An invocation whose deferral fails with `error`; it has a token."""

    def __init__(self, text, error, **kwargs):
        super().__init__(text, **kwargs)
        self.token = "interaction-s3cret"
        outer = self

        async def defer(*, thinking=False):
            outer.answers.append(("defer", thinking))
            raise error

        self.response.defer = defer


async def test_a_failed_deferral_is_logged_and_the_invocation_still_handed_over(
        gg, log, slash_discord):
    bot, task, client = await ready_bot(gg, log, slash_discord)
    received = []
    bot.set_message_handler(received.append)
    refused = Refusing("hi", RuntimeError(f"refused {TOKEN} at /7001/interaction-s3cret/callback"))
    assert await client.on_interaction(refused) is None
    assert [r.text for r in received] == ["hi"]
    assert log.lines[-1] == ("error", "Slash command invocation 7001 could not be deferred: "
                                      "refused <token hidden> at /7001/<token hidden>/callback")
    assert await bot.send_message(ChatResponse(chat_id=CHAT, text="one")) is True
    assert refused.answers == [("defer", True), ("original", "one")]
    # Anything but an Exception goes on, and the host is not called.
    with pytest.raises(asyncio.CancelledError):
        await client.on_interaction(Refusing("no", asyncio.CancelledError(), id=7002))
    assert [r.text for r in received] == ["hi"]
    # stop() drops the invocations still pending: their client is closed.
    assert await client.on_interaction(Interaction("left", id=7003)) is None
    assert pending_ids(bot) == {CHAT: [7003]}
    await bot.stop()
    await task
    assert pending_ids(bot) == {}


def test_the_slash_paths_balance_their_references(gg, slash_discord):
    async def scenario():
        log = fakes.RecordingLogger()
        bot, task, client = await ready_bot(gg, log, slash_discord)
        bot.set_message_handler(lambda record: None)
        await client.on_interaction(Interaction("x" * 2500))
        await client.on_interaction(Interaction("gone", id=7003, unknown=True))
        await client.on_interaction(Interaction(""))
        await client.on_interaction(Refusing("r", RuntimeError("refused"), id=7004))
        await bot.send_message(ChatResponse(chat_id=str(CHANNEL), text="y" * 2500))
        await bot.send_message(ChatResponse(chat_id=str(CHANNEL), text="z"))
        await client.on_interaction(Interaction("left", id=7005))
        await bot.stop()
        await task
        slash_discord.clients.remove(client)  # the fake library's record of it

    assert_balanced(scenario)


class Reaching(Interaction):
    """An invocation whose is_expired runs code that changes the pending
    table it is asked from, then answers `expired`."""

    def __init__(self, text, change, **kwargs):
        super().__init__(text, **kwargs)
        self.change = change

    def is_expired(self):
        change, self.change = self.change, lambda: None  # once
        change()
        return self.expired


def pending_ids(bot):
    return {chat: [i.id for i in held] for chat, held in bot._slash_pending.items()}


CHAT = str(CHANNEL)


@pytest.mark.parametrize("before, change, expired, after", [
    # Empties the chat's list and stays: nothing past the list's new end is read.
    pytest.param([7001, 7002], lambda pending, x: pending[CHAT].clear(), False, {CHAT: [7004]},
                 id="emptied"),
    # Takes the chat out of the table and expires: its emptied list is not there to drop.
    pytest.param([], lambda pending, x: pending.pop(CHAT), True, {CHAT: [7004]}, id="dropped"),
    # Puts another invocation in front and expires: it is removed, not its neighbour.
    pytest.param([7001, 7002], lambda pending, x: pending[CHAT].insert(0, x), True,
                 {CHAT: [7009, 7001, 7002, 7004]}, id="shifted"),
])
async def test_pruning_survives_is_expired_changing_the_table(gg, log, slash_discord, before, change,
                                                              expired, after):
    bot, task, client = await ready_bot(gg, log, slash_discord)
    bot.set_message_handler(lambda record: None)
    for iid in before:
        await client.on_interaction(Interaction("a", id=iid))
    other = Interaction("x", id=7009)
    reaching = Reaching("c", lambda: change(bot._slash_pending, other), id=7003, expired=expired)
    await client.on_interaction(reaching)
    assert pending_ids(bot) == {CHAT: before + [7003]}
    # Adding the next one prunes, and asks `reaching` first (the newest).
    assert await client.on_interaction(Interaction("d", id=7004)) is None
    assert pending_ids(bot) == after
    await bot.stop()
    await task


class Rebinding(Interaction):
    """An invocation whose data is its command's on the first read, then
    `later`: code run in between (a property, the host) rebound it."""

    def __init__(self, text, later, **kwargs):
        super().__init__(text, **kwargs)
        self.later = later

    @property
    def data(self):
        data, self.first = self.first, self.later
        return data

    @data.setter
    def data(self, value):
        self.first = value


@pytest.mark.parametrize("later", [None, ["not", "a", "dict"]])
async def test_an_invocation_whose_data_is_rebound_to_no_dict_has_no_text(gg, log, slash_discord,
                                                                          later):
    bot, task, client = await ready_bot(gg, log, slash_discord)
    received = []
    bot.set_message_handler(received.append)
    rebinding = Rebinding("hi", later)
    assert await client.on_interaction(rebinding) is None
    assert (rebinding.answers, received) == ([("ephemeral", "/ask needs some text.")], [])
    await bot.stop()
    await task


class RefusingHttp(Http):
    """Refuses every guild's listing at the call, after `before_refusal`."""

    def __init__(self, before_refusal):
        super().__init__()
        self.before_refusal = before_refusal

    def get_guild_commands(self, app, guild):
        self.calls.append(("list", app, guild))
        self.before_refusal()
        raise RuntimeError("refused")


class Bare:
    __slots__ = ()


def broken_error(text):
    raise KeyError("logger broke")


@pytest.mark.parametrize("break_log, error, text", [
    pytest.param(lambda bot, scope: setattr(bot.logger, "error", broken_error), KeyError,
                 "'logger broke'", id="failing-logger"),
    pytest.param(lambda bot, scope: setattr(scope, "cell_contents", Bare()), AttributeError,
                 "'Bare' object has no attribute 'logger'", id="rebound-self"),
])
async def test_a_refusal_whose_line_fails_is_the_context_of_that_failure(
        gg, slash_discord, break_log, error, text):
    log = fakes.RecordingLogger()
    bot = gg.GuildGate(token=TOKEN, logger=log, slash_command="ask", slash_guild_ids=[5, 6])
    task, client = await started(bot, slash_discord)
    scope = client.on_ready.__closure__[0]
    client.application_id = 99
    client.http = RefusingHttp(lambda: break_log(bot, scope))
    with pytest.raises(error) as info:
        await client.on_ready()
    assert str(info.value) == text
    assert isinstance(info.value.__context__, RuntimeError)
    assert str(info.value.__context__) == "refused"
    assert client.http.calls == [("list", 99, 5)]  # the next guild is not tried
    scope.cell_contents = bot
    await bot.stop()
    await task


class Named:
    """Not a str, but equal to the command's name."""

    def __init__(self, name):
        self.name = name

    def __eq__(self, other):
        return other == self.name

    __hash__ = None


@pytest.mark.parametrize("kept", [None, 5, Named("ask")])
async def test_a_kept_command_name_that_is_no_str_is_refused_when_registering(
        gg, log, slash_discord, kept):
    bot = gg.GuildGate(token=TOKEN, logger=log, slash_command="ask")
    task, client = await started(bot, slash_discord)
    client.application_id, client.http = 99, Http()
    bot._slash_command = kept  # the host may change a setting at any time
    with pytest.raises(TypeError, match="^_slash_command must be a str$"):
        await client.on_ready()
    assert client.http.calls == []
    await bot.stop()
    await task


async def test_a_kept_command_name_that_is_no_str_is_refused_for_the_needs_text_line(
        gg, log, slash_discord):
    bot, task, client = await ready_bot(gg, log, slash_discord)
    bot._slash_command = Named("ask")
    with pytest.raises(TypeError, match="^_slash_command must be a str$"):
        await client.on_interaction(Interaction(" "))
    await bot.stop()
    await task


class FailingFirst(Interaction):
    """An invocation whose first piece fails with `error`."""

    def __init__(self, text, error, **kwargs):
        super().__init__(text, **kwargs)
        self.error = error

    async def edit_original_response(self, *, content):
        raise self.error


async def test_a_first_piece_failure_outside_exception_is_not_tested_for_not_found(
        gg, log, slash_discord):
    # As send_message's own test for NotFound: a cancellation goes on as it
    # is, whatever looking up discord.NotFound would have done.
    bot, task, client = await ready_bot(gg, log, slash_discord)
    bot.set_message_handler(lambda record: None)
    await client.on_interaction(FailingFirst("hi", asyncio.CancelledError()))
    del slash_discord.NotFound
    with pytest.raises(asyncio.CancelledError):
        await bot.send_message(ChatResponse(chat_id=CHAT, text="one"))
    assert [line for line in log.lines if line[0] == "error"] == []
    await bot.stop()
    await task


async def test_a_failed_test_for_not_found_has_the_piece_failure_as_its_context(
        gg, log, slash_discord):
    bot, task, client = await ready_bot(gg, log, slash_discord)
    bot.set_message_handler(lambda record: None)
    await client.on_interaction(FailingFirst("hi", RuntimeError("edit failed")))
    del slash_discord.NotFound
    contexts = []

    def error(text):
        contexts.append(repr(sys.exception().__context__))
        log.lines.append(("error", text))

    log.error = error
    assert await bot.send_message(ChatResponse(chat_id=CHAT, text="one")) is False
    assert "has no attribute 'NotFound'" in log.lines[-1][1]
    assert contexts == ["RuntimeError('edit failed')"]
    await bot.stop()
    await task


def test_the_paths_that_handle_a_failure_or_a_change_balance_their_references(gg, slash_discord):
    async def scenario():
        log = fakes.RecordingLogger()
        bot, task, client = await ready_bot(gg, log, slash_discord)
        bot.set_message_handler(lambda record: None)
        late = Interaction("late", id=7002)
        other = Interaction("x", id=7009)
        await client.on_interaction(late)
        await client.on_interaction(
            Reaching("c", lambda: bot._slash_pending[CHAT].insert(0, other), id=7003, expired=True))
        late.expired = True
        await client.on_interaction(FailingFirst("hi", RuntimeError("edit failed"), id=7004))
        for _ in range(3):
            await bot.send_message(ChatResponse(chat_id=CHAT, text="y"))
        not_found = slash_discord.NotFound
        del slash_discord.NotFound
        await client.on_interaction(FailingFirst("hi", RuntimeError("edit failed"), id=7005))
        await bot.send_message(ChatResponse(chat_id=CHAT, text="z"))
        slash_discord.NotFound = not_found
        log.error = broken_error
        client.http = RefusingHttp(lambda: None)
        bot._slash_guild_ids = [5]
        with pytest.raises(KeyError):
            await client.on_ready()
        await bot.stop()
        await task
        slash_discord.clients.remove(client)  # the fake library's record of it

    assert_balanced(scenario)


class FilesInteraction(Interaction):
    """An interaction whose answers take files; `refuse` answers the next
    original response with files as too large."""

    def __init__(self, text, **kwargs):
        super().__init__(text, **kwargs)
        self.refuse = False
        outer = self

        class Followup:
            async def send(self, content=None, *, files=()):
                outer.answers.append(("followup", content, [f.filename for f in files]))

        self.followup = Followup()

    async def edit_original_response(self, *, content, attachments=()):
        if self.unknown:
            raise fakes.NotFound(10015, "Unknown Webhook")
        if self.refuse and attachments:
            self.refuse = False
            raise fakes.HTTPException(413, 40005, "Request entity too large")
        self.answers.append(("original", content, [f.filename for f in attachments]))


def test_an_answer_with_files_balances_its_references(gg, slash_discord):
    files = [("a.txt", b"a")] * 11

    async def scenario():
        log = fakes.RecordingLogger()
        bot, task, client = await ready_bot(gg, log, slash_discord, long_replies="file")
        bot.set_message_handler(lambda record: None)
        answered = FilesInteraction("files")
        await client.on_interaction(answered)
        assert await bot.send_message(ChatResponse(chat_id=str(CHANNEL), text="y", files=files))
        assert answered.answers[1:] == [("original", "y", ["a.txt"] * 10),
                                        ("followup", None, ["a.txt"])]
        refused = FilesInteraction("long", id=7002)
        refused.refuse = True
        await client.on_interaction(refused)
        assert await bot.send_message(ChatResponse(chat_id=str(CHANNEL), text="z" * 4500))
        assert [a[:2] for a in refused.answers[1:]] == [
            ("original", "z" * 2000), ("followup", "z" * 2000), ("followup", "z" * 500)]
        client.remote_channels[CHANNEL] = channel = fakes.PartialMessageable(CHANNEL, known=True)
        await client.on_interaction(FilesInteraction("gone", id=7003, unknown=True))
        assert await bot.send_message(ChatResponse(chat_id=str(CHANNEL), text="to the channel",
                                                   files=files[:1]))
        assert channel.sent == ["to the channel"]
        assert [[(f.filename, f.data) for f in o["files"]] for o in channel.options] == [
            [("a.txt", b"a")]]
        await bot.stop()
        await task
        slash_discord.clients.remove(client)

    assert_balanced(scenario)


class Leaky(FailingFirst):
    """An invocation with a token, whose first piece fails with an error
    whose text quotes the address it was posted to, token and all."""

    def __init__(self, text):
        super().__init__(text, RuntimeError(
            f"refused {TOKEN} at /webhooks/99/interaction-s3cret/messages/@original"))
        self.token = "interaction-s3cret"


async def send_one(bot):
    return await bot.send_message(ChatResponse(chat_id=CHAT, text="one"))


async def stream_one(bot):
    return await bot.stream_message(ChatResponse(chat_id=CHAT, text="o"), ["ne"])


class LeakyUpload(Interaction):
    """An invocation with a token, whose original response refuses a file
    (413, 40005) with a text that quotes the address, token and all."""

    def __init__(self, text):
        super().__init__(text)
        self.token = "interaction-s3cret"

    async def edit_original_response(self, *, content, attachments=None):
        if attachments:
            raise fakes.HTTPException(413, 40005, f"refused {TOKEN} at /webhooks/99/"
                                                  "interaction-s3cret/messages/@original")
        self.answers.append(("original", content))


async def send_long(bot):
    return await bot.send_message(ChatResponse(chat_id=CHAT, text="x" * 4500))


# (the reply, the settings, the invocation, the reply's answer, the line's
# start: each line then quotes the address with both tokens hidden)
TOKEN_LINES = [
    (send_one, {}, Leaky, False, "send message failed: "),
    (stream_one, {}, Leaky, False, "stream message failed: "),
    (send_long, {"long_replies": "file"}, LeakyUpload, True,
     "Discord refused the reply as a file, it goes out in pieces: 413 (error code: 40005): "),
]


@pytest.mark.parametrize("reply, settings, invocation, answer, line", TOKEN_LINES,
                         ids=["send", "stream", "file refused"])
async def test_a_failed_answer_keeps_the_interactions_token_out_of_its_line(
        gg, log, slash_discord, reply, settings, invocation, answer, line):
    bot, task, client = await ready_bot(gg, log, slash_discord, **settings)
    bot.set_message_handler(lambda record: None)
    invoked = invocation("hi")
    await client.on_interaction(invoked)
    assert await reply(bot) is answer
    hidden = line + "refused <token hidden> at /webhooks/99/<token hidden>/messages/@original"
    assert [text for level, text in log.lines if level == "error"] == [hidden]
    if answer is False:
        assert log.lines[-1] == ("error", hidden)
    else:  # in pieces, as without the file
        assert [a[0] for a in invoked.answers] == ["defer", "original", "followup", "followup"]
    await bot.stop()
    await task
