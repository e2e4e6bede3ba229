"""Properties of the two translation paths, over generated messages and texts.

The number of examples per property comes from GUILDGATE_EXAMPLES: a modest
default for the normal suite, and many more under `make properties`."""

import math
import os

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import fakes
from fakes import drive
import parley.guildgate as guildgate
from parley.base import ChatResponse

EXAMPLES = int(os.environ.get("GUILDGATE_EXAMPLES", "100"))
PROPERTY = settings(max_examples=EXAMPLES, deadline=None, database=None,
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])

BOT = 1000000000000000001  # the fake client's own user id


@pytest.fixture(scope="module")
def connected():
    """A started adapter (its client start returns at once, so no event loop
    is needed), its client, and the list of records that reach the host; one
    for all the examples of the module, as nothing on these paths changes the
    adapter."""
    fake = fakes.make_discord()
    fake.Client.start_returns = True
    saved = guildgate.discord
    guildgate.discord = fake
    try:
        adapter = guildgate.GuildGate(token="s3cret-token", logger=fakes.RecordingLogger())
        received = []
        adapter.set_message_handler(received.append)
        assert drive(adapter.start()) is None
        yield adapter, fake.clients[-1], received
    finally:
        guildgate.discord = saved


# --- inbound -------------------------------------------------------------------------

def cleaned(content):
    """The cleaning rules, applied to a message's content."""
    text = content.replace(f"<@{BOT}>", "").strip()
    text = text.replace(f"<@!{BOT}>", "").strip()
    if text.startswith("!"):
        text = text[1:].strip()
    return text


PIECES = st.sampled_from(["!", "!!", " ", "\n", "\t", "\u3000", "\x85", f"<@{BOT}>", f"<@!{BOT}>",
                          f"<@{BOT}", f"<@!!{BOT}>", "<@2000>", "hi", "x"])
CONTENT = st.lists(st.one_of(PIECES, st.text(max_size=6)), max_size=10).map("".join)


@PROPERTY
@given(content=CONTENT, in_dm=st.booleans(), mentioned=st.booleans(), own=st.booleans())
def test_a_record_carries_the_cleaned_content_and_only_addressed_messages_arrive(
        connected, content, in_dm, mentioned, own):
    adapter, client, received = connected
    received.clear()
    client.user.mentioned_answer = mentioned
    channel = fakes.DMChannel(5000) if in_dm else fakes.Channel(3000)
    author = client.user if own else fakes.User(2000, "alice")
    message = fakes.Message(content, author=author, channel=channel,
                            guild=None if in_dm else fakes.Guild(4000))
    assert drive(client.on_message(message)) is None

    addressed = not own and (in_dm or mentioned or content.startswith("!"))
    if addressed and cleaned(content):
        (record,) = received
        assert record.text == cleaned(content) and record.is_group is not in_dm
    else:
        assert received == []


# --- outbound ------------------------------------------------------------------------

class Done:
    def __await__(self):
        return iter(())


class Target:
    def __init__(self):
        self.sent = []

    def send(self, piece):
        self.sent.append(piece)
        return Done()


def text_of(seed, length):
    return (seed * (length // len(seed) + 1))[:length] if seed else "a" * length


LENGTHS = st.one_of(st.integers(0, 10_000),
                    st.sampled_from([0, 1, 1999, 2000, 2001, 3999, 4000, 4001, 6000, 6001]))
# Any code points, lone surrogates and astral ones included.
SEEDS = st.text(st.characters(exclude_categories=()), max_size=12)


@PROPERTY
@given(text=st.builds(text_of, SEEDS, LENGTHS))
def test_pieces_concatenate_to_the_text_and_each_fits_a_message(connected, text):
    adapter, client, received = connected
    client.channels[3000] = target = Target()
    assert drive(adapter.send_message(ChatResponse(chat_id="3000", text=text))) is True

    assert "".join(target.sent) == text
    assert all(type(piece) is str and len(piece) <= 2000 for piece in target.sent)
    assert all(len(piece) == 2000 for piece in target.sent[:-1])
    # An empty text still goes out once, as one empty message.
    assert len(target.sent) == max(1, math.ceil(len(text) / 2000))


# --- a response's text, read where it lives ----------------------------------------

def change_response(op, k, response, cls, other):
    """Makes change `op` (the k-th) to the response or its class."""
    value = f"v{k}"
    if op in ("set", "delete"):
        try:  # a property in the way has no setter and no deleter
            if op == "set":
                response.text = value
            else:
                del response.text
        except AttributeError:
            pass
    elif op == "set through the dict":
        vars(response)["text"] = value
    elif op == "dict replaced":
        response.__dict__ = {"chat_id": "3000", "text": value}
    elif op == "key that is no str":
        vars(response)[k] = 0
    elif op == "another key":
        setattr(response, f"key{k}", 0)
    elif op == "class value":
        cls.text = value
    elif op == "class value deleted":
        try:
            del cls.text
        except AttributeError:
            pass
    elif op == "property":
        cls.text = property(lambda self: value)
    elif op == "__getattr__":
        def fallback(self, name):
            if name != "text":
                raise AttributeError(name)
            return value

        cls.__getattr__ = fallback
    elif op == "class changed":
        response.__class__ = other if type(response) is cls else cls


RESPONSE_CHANGES = st.lists(st.sampled_from(
    ["set", "delete", "set through the dict", "dict replaced", "key that is no str",
     "another key", "class value", "class value deleted", "property", "__getattr__",
     "class changed"]), max_size=16)


@PROPERTY
@given(ops=RESPONSE_CHANGES)
def test_a_response_text_after_any_changes_is_what_getattr_reads(connected, ops):
    adapter, client, received = connected
    client.channels[3000] = target = Target()

    class Reply(ChatResponse):
        pass

    class Other(Reply):
        pass

    response = Reply(chat_id="3000", text="first")
    expected = []
    for k, op in enumerate(["set", *ops]):
        change_response(op, k, response, Reply, Other)
        try:
            text = getattr(response, "text")
        except AttributeError:
            text = None
        # Twice: the second send reads by the answer the first kept.
        for _ in range(2):
            assert drive(adapter.send_message(response)) is (text is not None)
            if text is not None:
                expected.append(text)
    assert target.sent == expected


# --- the line-aware split ------------------------------------------------------------

@pytest.fixture(scope="module")
def lines_target():
    """A started adapter given split="lines" and its client's channel 3000."""
    fake = fakes.make_discord()
    fake.Client.start_returns = True
    saved = guildgate.discord
    guildgate.discord = fake
    try:
        adapter = guildgate.GuildGate(token="s3cret-token", logger=fakes.RecordingLogger(),
                                      split="lines")
        assert drive(adapter.start()) is None
        yield adapter, fake.clients[-1]
    finally:
        guildgate.discord = saved


def sent_by_lines(lines_target, text):
    adapter, client = lines_target
    client.channels[3000] = target = Target()
    assert drive(adapter.send_message(ChatResponse(chat_id="3000", text=text))) is True
    return target.sent


# Texts of many lines, blanks and fences, long enough to need several pieces.
SEGMENTS = st.one_of(
    st.sampled_from(["a", "word", "é", "\U0001f600", " ", "  ", "\t", "\u3000", "\n", "\n\n",
                     "\r\n", " \n", "```py\n", "```\n", "\n```\n", "~~~\n", "`", "``"]),
    st.integers(1, 2100).map(lambda k: "x" * k),
    st.integers(1, 2100).map(lambda k: " " * k),
    st.integers(1, 300).map(lambda k: "\n" * k),
    st.integers(1, 1200).map(lambda k: "```" + "t" * k + "\n"),
    st.text(max_size=8),
)
LINED = st.lists(SEGMENTS, max_size=80).map("".join)


def read_back(text, pieces, cursor=0):
    """Whether the pieces, each less the markers it may carry (a first line
    reopening a fence, a final "\\n```"), are found in the text in order,
    with only whitespace before, between and after them."""
    if not pieces:
        return text[cursor:].strip() == "" or text[cursor:].isspace()
    piece, rest = pieces[0], pieces[1:]
    cores = {piece}
    if piece.startswith("```") and "\n" in piece:
        cores.add(piece.split("\n", 1)[1])
    for core in list(cores):
        if core.endswith("\n```"):
            cores.add(core[:-4])
    visible = cursor
    while visible < len(text) and text[visible].isspace():
        visible += 1
    for core in cores:
        for start in range(cursor, visible + 1):
            if core and text.startswith(core, start) and read_back(text, rest, start + len(core)):
                return True
    return False


@PROPERTY
@given(text=LINED)
def test_line_pieces_fit_and_read_back_to_the_text(lines_target, text):
    sent = sent_by_lines(lines_target, text)
    if len(text) <= 2000:
        assert sent == [text]
        return
    assert all(type(piece) is str and 0 < len(piece) <= 2000 for piece in sent)
    assert not any(piece.isspace() for piece in sent)
    assert read_back(text, sent)
    assert (sent == []) == text.isspace()


# Words and single separators, no fences: every cut drops exactly the one
# separator it falls on, or nothing at a hard cut.
PLAIN = st.lists(st.tuples(st.one_of(st.sampled_from(["a", "word", "é"]),
                                     st.integers(1, 2500).map(lambda k: "x" * k)),
                           st.sampled_from([" ", "\n", "\t"])),
                 min_size=1, max_size=60).map(lambda pairs: "".join(w + s for w, s in pairs)[:-1])


@PROPERTY
@given(text=PLAIN)
def test_each_cut_drops_one_separator_or_none(lines_target, text):
    sent = sent_by_lines(lines_target, text)
    if len(text) <= 2000:
        assert sent == [text]
        return
    cursor = 0
    for piece in sent:
        assert 0 < len(piece) <= 2000
        if not text.startswith(piece, cursor):
            assert text[cursor].isspace() and text.startswith(piece, cursor + 1)
            cursor += 1
        cursor += len(piece)
        # A cut at the limit happens only where the piece holds no whitespace.
        if cursor < len(text) and not text[cursor].isspace():
            assert len(piece) == 2000 and not any(c.isspace() for c in piece)
    assert cursor == len(text)
