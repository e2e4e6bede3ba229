"""Files out, through the real discord.py against the loopback stand-in: a
response's files go with the last piece of its text, ten a message, the rest
in messages of files only; a file that cannot be read is left out with one
line; with long_replies="file" a long reply is one message with the whole
text as reply.md, and goes out in pieces when Discord refuses the upload."""

import asyncio
import os
import pathlib

import pytest

import discord_standin
import fakes
import parley.guildgate as guildgate
from conftest import WAIT, live_bot, run_python
from discord_standin import TEXT_CHANNEL_ID
from discord_standin.harness import SentFile
from parley.base import ChatResponse
from test_slash_invoke import slash_bot

TOKEN = "files-out-s3cret-token"


def uploads_of(standin):
    """Each message the bot posted: (length of its content, its files' names and bytes)."""
    return [(len(s["content"] or ""), s["uploads"]) for s in standin.sent]


def write_files(directory, count, prefix="f"):
    """`count` files in `directory`, each with bytes of its own; their paths."""
    paths = []
    for i in range(count):
        path = directory / f"{prefix}{i}.bin"
        path.write_bytes(bytes([i]) * (i + 1) + b"\x00\xff")
        paths.append(path)
    return paths


def named(paths):
    return [(p.name, p.read_bytes()) for p in paths]


# (name, text length, the files as the host gives them (from the paths made),
# the messages expected: (content length, indexes of the paths / pairs))
PAIR = ("notes.txt", "résumé\n".encode())
CASES = [
    ("one path", 5, lambda p: [str(p[0])], [(5, [0])]),
    ("a Path and a pair", 5, lambda p: [p[0], PAIR], [(5, [0, PAIR])]),
    ("a bytes path and a bytearray", 5,
     lambda p: [os.fsencode(p[1]), ("raw.bin", bytearray(b"\x01\x02"))],
     [(5, [1, ("raw.bin", b"\x01\x02")])]),
    ("a tuple of files", 5, lambda p: (p[2],), [(5, [2])]),
    ("the last of three pieces", 4500, lambda p: [p[0]], [(2000, []), (2000, []), (500, [0])]),
    ("twelve: ten, then two alone", 5, lambda p: p[:12],
     [(5, list(range(10))), (0, [10, 11])]),
    ("twenty-five after pieces", 2500, lambda p: p[:25],
     [(2000, []), (500, list(range(10))), (0, list(range(10, 20))), (0, list(range(20, 25)))]),
    ("ten: one message", 5, lambda p: p[:10], [(5, list(range(10)))]),
]


def expected_uploads(paths, messages):
    return [(length, [(paths[i].name, paths[i].read_bytes()) if isinstance(i, int) else
                      (i[0], bytes(i[1])) for i in files])
            for length, files in messages]


@pytest.mark.parametrize("name, length, files, messages", CASES, ids=[c[0] for c in CASES])
async def test_files_go_with_the_last_piece(adapter_log, tmp_path, name, length, files, messages):
    logger, lines = adapter_log
    paths = write_files(tmp_path, 25)
    async with discord_standin.DiscordStandIn() as standin:
        async with live_bot(standin, logger, token=TOKEN) as (bot, inbox):
            response = ChatResponse(chat_id=str(TEXT_CHANNEL_ID), text="x" * length,
                                    files=files(paths))
            assert await bot.send_message(response) is True
            assert uploads_of(standin) == expected_uploads(paths, messages)
    assert not any(level == "ERROR" for level, _ in lines)


async def test_without_files_a_reply_posts_json_and_no_upload(adapter_log):
    logger, lines = adapter_log
    async with discord_standin.DiscordStandIn() as standin:
        async with live_bot(standin, logger, token=TOKEN) as (bot, inbox):
            for files in ([], None):
                response = ChatResponse(chat_id=str(TEXT_CHANNEL_ID), text="plain")
                response.files = files
                assert await bot.send_message(response) is True
            posts = [r for r in standin.requests if r["method"] == "POST"
                     and r["path"].endswith("/messages")]
            assert [r["json"]["content"] for r in posts] == ["plain", "plain"]
            assert uploads_of(standin) == [(5, []), (5, [])]


# (what is wrong, the files, the line logged, the files that still go out)
LEFT_OUT = [
    ("a missing file", lambda d, p: [d / "secret-dir" / "gone.txt", p[0]],
     "Cannot read a file to send, it is left out: gone.txt (No such file or directory)", [0]),
    ("a directory", lambda d, p: [p[1], d], f"Cannot read a file to send, it is left out: "
     "{dirname} (Is a directory)", [1]),
    # A path that ends in a slash goes by its last component, the slash kept.
    ("a directory's path ending in a slash", lambda d, p: [p[1], f"{d}//"],
     "Cannot read a file to send, it is left out: {dirname}/ (Is a directory)", [1]),
    ("a number", lambda d, p: [7, p[0]], "A file to send is neither a path nor a (name, bytes) "
     "pair, it is left out: int", [0]),
    ("a pair of str", lambda d, p: [("a.txt", "text"), p[2]], "A file to send is neither a "
     "path nor a (name, bytes) pair, it is left out: tuple", [2]),
    ("no list", lambda d, p: "a.txt", "A response's files are no list of paths and (name, "
     "bytes) pairs, none is sent: str", []),
]


@pytest.mark.parametrize("name, files, line, sent", LEFT_OUT, ids=[c[0] for c in LEFT_OUT])
async def test_a_file_that_cannot_be_read_is_left_out(adapter_log, tmp_path, name, files, line,
                                                      sent):
    logger, lines = adapter_log
    paths = write_files(tmp_path, 3)
    async with discord_standin.DiscordStandIn() as standin:
        async with live_bot(standin, logger, token=TOKEN) as (bot, inbox):
            response = ChatResponse(chat_id=str(TEXT_CHANNEL_ID), text="here", files=[])
            response.files = files(tmp_path, paths)
            assert await bot.send_message(response) is False
            assert uploads_of(standin) == [(4, named([paths[i] for i in sent]))]
    errors = [text for level, text in lines if level == "ERROR"]
    # The file's name alone: the directories on its path stay out of the line.
    assert errors == [line.format(dirname=tmp_path.name)]
    assert not any(str(tmp_path.parent) in text for text in errors)


# Where the reply goes: a channel by send_message or stream_message, or a
# slash invocation's answer.
LAST_ALONE = ["send", "stream", "invocation"]


@pytest.mark.parametrize("way", LAST_ALONE)
async def test_a_message_of_files_only_none_of_which_can_be_read_is_not_posted(
        adapter_log, tmp_path, way):
    """Ten files go in one message (with the text, or after a stream's); the
    eleventh, alone in its message, cannot be read: that message is not
    posted (Discord would refuse it as empty), and its line is the only one."""
    logger, lines = adapter_log
    paths = write_files(tmp_path, 10)
    files = [*paths, tmp_path / "gone.txt"]
    if way == "invocation":
        async with slash_bot(logger) as (standin, bot, inbox):
            await standin.inject_interaction("files please")
            message, _ = await asyncio.wait_for(inbox.get(), WAIT)
            response = ChatResponse(chat_id=message.chat_id, text="here", files=files)
            assert await bot.send_message(response) is False
            assert interaction_files(standin) == [("original", 4, named(paths), 200)]
    else:
        async with discord_standin.DiscordStandIn() as standin:
            async with live_bot(standin, logger, token=TOKEN) as (bot, inbox):
                response = ChatResponse(chat_id=str(TEXT_CHANNEL_ID), text="here", files=files)
                answer = (await bot.stream_message(response, []) if way == "stream"
                          else await bot.send_message(response))
                assert answer is False
                posted = [(4, named(paths))] if way == "send" else [(4, []), (0, named(paths))]
                assert uploads_of(standin) == posted
                assert [r["status"] for r in standin.requests if r["method"] == "POST"
                        and r["path"].endswith("/messages")] == [200] * len(posted)
    assert [text for level, text in lines if level == "ERROR"] == [
        "Cannot read a file to send, it is left out: gone.txt (No such file or directory)"]


async def test_the_dm_fallback_opens_the_files_afresh(adapter_log, tmp_path):
    """A user id that no cache knows: the first post (to the id as a channel)
    is refused, and the same files go to the user's DM, read again."""
    logger, lines = adapter_log
    path, = write_files(tmp_path, 1)
    async with discord_standin.DiscordStandIn() as standin:
        dave = standin.add_user("dave")
        async with live_bot(standin, logger, token=TOKEN) as (bot, inbox):
            assert bot._client.get_user(dave.id) is None
            response = ChatResponse(chat_id=str(dave.id), text="for you",
                                    files=[path, ("b.txt", b"bee")])
            assert await bot.send_message(response) is True
            refused = [r for r in standin.requests if r["path"] == f"/channels/{dave.id}/messages"]
            assert [r["status"] for r in refused] == [404]
            dm = standin.dm_channel_id(dave)
            assert [(s["channel_id"], s["content"], s["uploads"]) for s in standin.sent] == [
                (dm, "for you", [(path.name, path.read_bytes()), ("b.txt", b"bee")])]
    assert not any(level == "ERROR" for level, _ in lines)


@pytest.mark.parametrize("way", ["send", "stream"])
async def test_files_a_send_refuses_at_once_are_closed(adapter_log, tmp_path, monkeypatch, way):
    """A channel whose send raises as it is called, before any request (no
    coroutine to await, so discord.py closes nothing): the files opened for
    it are closed all the same, and the call is a send failure."""
    import discord

    logger, lines = adapter_log
    paths = write_files(tmp_path, 2)
    given = []
    send = discord.abc.Messageable.send

    def refusing_send(self, content=None, **options):
        if "files" not in options:
            return send(self, content, **options)
        given.extend(options["files"])
        raise RuntimeError("no uploads here")

    monkeypatch.setattr(discord.abc.Messageable, "send", refusing_send)
    async with discord_standin.DiscordStandIn() as standin:
        async with live_bot(standin, logger, token=TOKEN) as (bot, inbox):
            response = ChatResponse(chat_id=str(TEXT_CHANNEL_ID), text="here",
                                    files=paths)
            answer = (await bot.stream_message(response, []) if way == "stream"
                      else await bot.send_message(response))
            assert answer is False
    assert [f.filename for f in given] == [p.name for p in paths]
    assert [f.fp.closed for f in given] == [True, True]
    assert any("no uploads here" in text for level, text in lines if level == "ERROR")


class Plain:
    """A host's own response type, without files."""

    def __init__(self, text):
        self.chat_id = str(TEXT_CHANNEL_ID)
        self.text = text
        self.reads = []

    def __getattr__(self, name):
        self.reads.append(name)
        raise AttributeError(name)


class WithProperty(Plain):
    """A response type whose files are a property."""

    @property
    def files(self):
        self.reads.append("files")
        return [("p.txt", b"p")]


@pytest.mark.parametrize("kind, reads, uploads", [
    (Plain, [], []),
    (WithProperty, ["files"], [("p.txt", b"p")]),
])
async def test_files_are_read_only_where_the_type_has_them(adapter_log, kind, reads, uploads):
    logger, lines = adapter_log
    async with discord_standin.DiscordStandIn() as standin:
        async with live_bot(standin, logger, token=TOKEN) as (bot, inbox):
            response = kind("hi")
            assert await bot.send_message(response) is True
            assert response.reads == reads
            assert uploads_of(standin) == [(2, uploads)]


# --- long_replies="file" ------------------------------------------------------------

# Lines of 12 code points (13 bytes in UTF-8), 6500 code points in all.
TEXT = "".join(f"line {i:04d} é\n" for i in range(600))[:6500]

# (settings, text length, the messages expected: content length and whether
# it carries reply.md)
LONG = [
    ({"long_replies": "file"}, 4001, [(2000, True)]),
    ({"long_replies": "file"}, 4000, [(2000, False), (2000, False)]),
    ({"long_replies": "file", "file_over": 6000}, 6001, [(2000, True)]),
    ({"long_replies": "file", "file_over": 6000}, 6000, [(2000, False)] * 3),
    ({"long_replies": "file", "file_over": 2000}, 2001, [(2000, True)]),
    ({"long_replies": "file", "file_over": 2000}, 2000, [(2000, False)]),
    ({"long_replies": "split"}, 6500, [(2000, False)] * 3 + [(500, False)]),
    # The line split's first piece: 166 whole lines, the last line break left out.
    ({"long_replies": "file", "split": "lines"}, 6500, [(166 * 12 - 1, True)]),
]


@pytest.mark.parametrize("settings, length, messages", LONG,
                         ids=[f"{s}-{n}" for s, n, _ in LONG])
async def test_a_long_reply_goes_as_its_first_piece_and_a_file(adapter_log, settings, length,
                                                               messages):
    logger, lines = adapter_log
    text = TEXT[:length]
    async with discord_standin.DiscordStandIn() as standin:
        async with live_bot(standin, logger, settings, token=TOKEN) as (bot, inbox):
            assert await bot.send_message(ChatResponse(chat_id=str(TEXT_CHANNEL_ID), text=text))
            got = uploads_of(standin)
    assert [(n, files != []) for n, files in got] == messages
    if messages[0][1]:
        assert got[0][1] == [("reply.md", text.encode("utf-8"))]
        assert standin.sent[0]["content"] == text[:messages[0][0]]
    else:
        assert "".join(s["content"] for s in standin.sent) == text
    assert not any(level == "ERROR" for level, _ in lines)


async def test_a_long_reply_file_comes_before_the_hosts_files(adapter_log, tmp_path):
    logger, lines = adapter_log
    paths = write_files(tmp_path, 10)
    async with discord_standin.DiscordStandIn() as standin:
        async with live_bot(standin, logger, {"long_replies": "file"}, token=TOKEN) as (bot, _):
            response = ChatResponse(chat_id=str(TEXT_CHANNEL_ID), text=TEXT, files=paths)
            assert await bot.send_message(response) is True
            assert uploads_of(standin) == [
                (2000, [("reply.md", TEXT.encode())] + named(paths[:9])), (0, named(paths[9:]))]


# (the refusal: status and Discord's code)
REFUSALS = [(413, 40005), (403, 50013), (400, 40005)]


@pytest.mark.parametrize("status, code", REFUSALS, ids=[f"{s}-{c}" for s, c in REFUSALS])
async def test_a_refused_file_leaves_the_reply_in_pieces(adapter_log, status, code):
    logger, lines = adapter_log
    async with discord_standin.DiscordStandIn() as standin:
        async with live_bot(standin, logger, {"long_replies": "file"}, token=TOKEN) as (bot, _):
            standin.refuse_uploads(status=status, code=code)
            response = ChatResponse(chat_id=str(TEXT_CHANNEL_ID), text=TEXT,
                                    files=[("chart.png", b"png")])
            assert await bot.send_message(response) is True
            assert uploads_of(standin) == [(2000, []), (2000, []), (2000, []),
                                           (500, [("chart.png", b"png")])]
            assert "".join(s["content"] for s in standin.sent) == TEXT
    errors = [text for level, text in lines if level == "ERROR"]
    assert len(errors) == 1
    assert errors[0].startswith("Discord refused the reply as a file, it goes out in pieces: "
                                f"{status} ")


async def test_another_failure_of_a_reply_as_file_is_the_send_failing(adapter_log):
    logger, lines = adapter_log
    async with discord_standin.DiscordStandIn() as standin:
        async with live_bot(standin, logger, {"long_replies": "file"}, token=TOKEN) as (bot, _):
            standin.server_error(count=5, status=500)
            response = ChatResponse(chat_id=str(TEXT_CHANNEL_ID), text=TEXT)
            assert await bot.send_message(response) is False
            assert standin.sent == []
    errors = [text for level, text in lines if level == "ERROR"]
    assert len(errors) == 1 and errors[0].startswith("send message failed: 500 ")


# --- a slash invocation's answer -------------------------------------------------------

def interaction_files(standin):
    return [(r["kind"], len(r["content"] or ""), r["files"], r["status"])
            for r in standin.interaction_responses if r["kind"] != "callback"]


async def test_an_invocations_answer_carries_its_files(adapter_log, tmp_path):
    logger, lines = adapter_log
    paths = write_files(tmp_path, 12)
    async with slash_bot(logger) as (standin, bot, inbox):
        await standin.inject_interaction("chart please")
        message, _ = await asyncio.wait_for(inbox.get(), WAIT)
        response = ChatResponse(chat_id=message.chat_id, text="y" * 2500, files=paths)
        assert await bot.send_message(response) is True
        assert interaction_files(standin) == [
            ("original", 2000, [], 200), ("followup", 500, named(paths[:10]), 200),
            ("followup", 0, named(paths[10:]), 200)]
        assert standin.sent == []


async def test_an_invocations_long_answer_is_one_original_response_with_the_file(adapter_log):
    logger, lines = adapter_log
    async with slash_bot(logger, long_replies="file") as (standin, bot, inbox):
        await standin.inject_interaction("explain")
        message, _ = await asyncio.wait_for(inbox.get(), WAIT)
        assert await bot.send_message(ChatResponse(chat_id=message.chat_id, text=TEXT))
        assert interaction_files(standin) == [("original", 2000, [("reply.md", TEXT.encode())],
                                               200)]

        # Refused: the "thinking" message takes the first piece, the rest follow.
        await standin.inject_interaction("again")
        message, _ = await asyncio.wait_for(inbox.get(), WAIT)
        standin.refuse_uploads()
        before = len(standin.interaction_responses)
        assert await bot.send_message(ChatResponse(chat_id=message.chat_id, text=TEXT))
        assert [(kind, n, files, status) for kind, n, files, status in
                interaction_files(standin)[1:]] == [
            ("original", 2000, [("reply.md", TEXT.encode())], 413),
            ("original", 2000, [], 200), ("followup", 2000, [], 200), ("followup", 2000, [], 200),
            ("followup", 500, [], 200)]
        assert len(standin.interaction_responses) == before + 5
        assert standin.sent == []


async def test_an_expired_invocations_files_go_to_its_channel_opened_afresh(adapter_log,
                                                                            tmp_path):
    logger, lines = adapter_log
    path, = write_files(tmp_path, 1)
    async with slash_bot(logger) as (standin, bot, inbox):
        invoked = await standin.inject_interaction("late")
        message, _ = await asyncio.wait_for(inbox.get(), WAIT)
        # Discord no longer knows it, though discord.py has not seen it expire.
        standin.expire_interaction(invoked)
        assert await bot.send_message(ChatResponse(chat_id=message.chat_id, text="t",
                                                   files=[path]))
        assert interaction_files(standin) == [("original", 1, [(path.name, path.read_bytes())],
                                               404)]
        assert [(s["content"], s["uploads"]) for s in standin.sent] == [
            ("t", [(path.name, path.read_bytes())])]


# --- the settings ---------------------------------------------------------------------

BAD_SETTINGS = [
    ({"long_replies": "zip"}, ValueError, "long_replies must be 'split' or 'file'"),
    ({"long_replies": 1}, TypeError, "long_replies must be a str, not int"),
    ({"file_over": 5000}, ValueError, "file_over needs long_replies='file'"),
    ({"long_replies": "split", "file_over": 5000}, ValueError,
     "file_over needs long_replies='file'"),
    ({"long_replies": "file", "file_over": 1999}, ValueError, "file_over must be at least 2000"),
    ({"long_replies": "file", "file_over": "4000"}, TypeError,
     "file_over must be an int, not str"),
    ({"long_replies": "file", "file_over": True}, TypeError,
     "file_over must be an int, not bool"),
    ({"long_replies": "file", "file_over": None}, TypeError,
     "file_over must be an int, not NoneType"),
]


@pytest.mark.parametrize("settings, error, text", BAD_SETTINGS,
                         ids=[repr(s) for s, _, _ in BAD_SETTINGS])
def test_the_settings_are_checked_at_construction(settings, error, text):
    with pytest.raises(error) as raised:
        guildgate.GuildGate(token="t", **settings)
    assert str(raised.value) == text


@pytest.mark.parametrize("settings", [{"long_replies": "file"}, {"long_replies": "split"},
                                      {"long_replies": "file", "file_over": 2000},
                                      {"long_replies": "file", "file_over": 10**30}])
def test_good_settings_are_kept(settings):
    bot = guildgate.GuildGate(token="t", **settings)
    assert {k: getattr(bot, "_" + k) for k in settings} == settings


# --- a streamed answer ------------------------------------------------------------------

async def test_a_streams_files_follow_its_final_write(adapter_log, tmp_path):
    logger, lines = adapter_log
    paths = write_files(tmp_path, 11)
    async with discord_standin.DiscordStandIn() as standin:
        async with live_bot(standin, logger, {"stream_interval": 0.2}, token=TOKEN) as (bot, _):
            response = ChatResponse(chat_id=str(TEXT_CHANNEL_ID), text="streamed ",
                                    files=paths + [tmp_path / "gone.txt"])
            assert await bot.stream_message(response, ["a", "b"]) is False
            assert [(s["content"], s["uploads"]) for s in standin.sent] == [
                ("streamed ab", []), (None, named(paths[:10])), (None, named(paths[10:]))]
            assert standin.message_history[standin.sent[0]["message_id"]][-1]["content"] == \
                "streamed ab"
    assert [text for level, text in lines if level == "ERROR"] == [
        "Cannot read a file to send, it is left out: gone.txt (No such file or directory)"]


async def test_a_streamed_invocation_answers_files_are_followups(adapter_log):
    logger, lines = adapter_log
    async with slash_bot(logger) as (standin, bot, inbox):
        await standin.inject_interaction("stream it")
        message, _ = await asyncio.wait_for(inbox.get(), WAIT)
        response = ChatResponse(chat_id=message.chat_id, text="here", files=[("a.txt", b"a")])
        assert await bot.stream_message(response, []) is True
        assert interaction_files(standin) == [("original", 4, [], 200),
                                              ("followup", 0, [("a.txt", b"a")], 200)]


# --- the test kit ----------------------------------------------------------------------

async def test_the_kits_replies_carry_each_files_bytes(standin_world, guildgate_bot):
    world = standin_world
    general = world.guild("lab").text_channel("general")
    alice = world.guild("lab").member("alice")
    long_text = "why " * 1200

    def host(bot):
        async def core(message):
            text = long_text if message.text == "long" else "the chart"
            await bot.send_message(ChatResponse(chat_id=message.chat_id, text=text,
                                                files=[("chart.png", b"\x89PNG"), ("a.csv", b"1")]))
        return core

    async with guildgate_bot(host, long_replies="file") as bot:
        await alice.says(general, "!draw")
        reply = await bot.expect_reply(general, "the chart")
        assert reply.files == (SentFile("chart.png", b"\x89PNG"), SentFile("a.csv", b"1"))
        await alice.says(general, "!long")
        reply = await bot.next_reply(general)
        assert reply.content == long_text[:2000]
        assert [(f.name, f.data) for f in reply.files] == [
            ("reply.md", long_text.encode()), ("chart.png", b"\x89PNG"), ("a.csv", b"1")]


# --- the first response of a process -----------------------------------------------------

# How a host's own type may declare files, each found on the type itself.
DECLARED = [
    ("a slot", "@dataclasses.dataclass(slots=True)\nclass Reply:\n"
               "    chat_id: str\n    text: str\n    files: list"),
    ("a property", "class Reply:\n    def __init__(self, chat_id, text, files):\n"
                   "        self.chat_id, self.text, self._files = chat_id, text, files\n"
                   "    files = property(lambda self: self._files)"),
    ("a class attribute", "class Reply:\n    files = ()\n"
                          "    def __init__(self, chat_id, text, files):\n"
                          "        self.chat_id, self.text, self.files = chat_id, text, files"),
]


@pytest.mark.parametrize("kind, declaration", DECLARED, ids=[c[0] for c in DECLARED])
def test_the_first_response_of_a_process_sends_its_files(kind, declaration):
    """The files of the first response a fresh interpreter sends, of a type
    that declares files itself (nothing about files was looked up before)."""
    sent = run_python("""
        import asyncio, dataclasses, json
        import fakes
        import parley.guildgate as gg

        exec(DECLARATION)
        gg.discord = fakes.make_discord()

        async def main():
            log = fakes.RecordingLogger()
            adapter = gg.GuildGate(token="t", logger=log)
            task = asyncio.create_task(adapter.start())
            await asyncio.sleep(0)
            client = gg.discord.clients[-1]
            client.channels[3000] = channel = fakes.Channel(3000)
            answer = await adapter.send_message(Reply("3000", "hi", [("a.txt", b"a")]))
            lines = list(log.lines)
            await adapter.stop()
            await task
            files = [[f.filename, f.data.decode()] for f in channel.options[0].get("files", [])]
            return [answer, channel.sent, files, lines]

        print(json.dumps(asyncio.run(main())))
    """.replace("DECLARATION", repr(declaration)), path=[pathlib.Path(__file__).parent])
    assert sent == [True, ["hi"], [["a.txt", "a"]], []]


# --- files a failed send left open -----------------------------------------------------

class Refusing(fakes.Channel):
    """A user whose DM cannot be opened: its send fails before discord.py
    takes the files over (and closes them)."""

    async def send(self, content=None, **options):
        self.options.append(options)
        raise fakes.HTTPException(403, 50007, "Cannot send messages to this user")


async def test_the_files_of_a_send_that_failed_before_taking_them_are_closed(
        connected, fake_discord, log, tmp_path):
    import discord
    adapter, client, received = connected
    fake_discord.File = discord.File
    client.users[2000] = user = Refusing(2000)
    path, = write_files(tmp_path, 1)
    response = ChatResponse(chat_id="2000", text="hi", files=[path, ("b.txt", b"b")])
    assert await adapter.send_message(response) is False
    # The file opened from its path is closed (a pair's bytes hold nothing open).
    files = user.options[0]["files"]
    assert [(f.filename, f.fp.closed) for f in files[:1]] == [(path.name, True)]
    assert [f.filename for f in files] == [path.name, "b.txt"]
    assert [level for level, _ in log.lines] == ["error"]


def recorded_files(fake_discord, refuse_close=False):
    """discord.py's File as the adapter makes it, each one kept in the list
    returned; with `refuse_close`, the first one's close() raises once it
    closed its file."""
    import discord
    made = []

    class Recorded(discord.File):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            made.append(self)

        def close(self):
            super().close()
            if refuse_close and self is made[0]:
                raise OSError("the disk is gone")

    fake_discord.File = Recorded
    return made


async def test_the_files_opened_before_a_line_that_raised_are_closed(
        connected, fake_discord, log, tmp_path):
    adapter, client, received = connected
    made = recorded_files(fake_discord)

    def refuse(text, *args):
        raise RuntimeError("the log is full")

    client.channels[3000] = fakes.Channel(3000)
    path, = write_files(tmp_path, 1)
    log.error = refuse
    response = ChatResponse(chat_id="3000", text="hi", files=[path, tmp_path / "gone.txt"])
    with pytest.raises(RuntimeError, match="the log is full"):
        await adapter.send_message(response)
    del log.error
    assert [(f.filename, f.fp.closed) for f in made] == [(path.name, True)]


async def test_a_file_whose_close_raised_leaves_none_of_the_others_open(
        connected, fake_discord, log, tmp_path):
    adapter, client, received = connected
    made = recorded_files(fake_discord, refuse_close=True)
    client.channels[3000] = fakes.Channel(3000)
    paths = write_files(tmp_path, 3)
    response = ChatResponse(chat_id="3000", text="hi", files=paths)
    assert await adapter.send_message(response) is False
    assert [(f.filename, f.fp.closed) for f in made] == [(p.name, True) for p in paths]
    assert log.lines[-1] == ("error", "send message failed: the disk is gone")
