"""The line-aware split of long texts (split="lines"): where pieces end, code
blocks closed and reopened across a break, and the edges (whitespace-only
stretches, CRLF, long fence lines, texts that are no str).

The limits and the read-back over generated texts are in
tests/test_properties.py."""

import asyncio

import pytest

from parley.base import ChatResponse
import fakes


@pytest.fixture
async def lines_adapter(gg, log, fake_discord):
    """A started adapter given split="lines", and a cached channel 3000."""
    adapter = gg.GuildGate(token="s3cret-token", logger=log, split="lines")
    task = asyncio.create_task(adapter.start())
    await asyncio.sleep(0)
    client = fake_discord.clients[-1]
    client.channels[3000] = channel = fakes.Channel(3000)
    yield adapter, channel
    await adapter.stop()
    await task


CODE = "```py\n" + "x = 1\n" * 400 + "```\ndone"
LONG_OPENER = "```" + "t" * 1000 + "\n" + "y\n" * 1000

CASES = {
    # name: (text, the pieces sent)
    "at the last newline": ("a" * 1500 + "\n" + "b" * 1000, ["a" * 1500, "b" * 1000]),
    "a newline before a later space": ("a" * 1000 + "\n" + "b " * 600, ["a" * 1000, "b " * 600]),
    "at the last space": ("word " * 500, ["word " * 399 + "word", "word " * 100]),
    "hard cut without whitespace": ("x" * 4500, ["x" * 2000, "x" * 2000, "x" * 500]),
    "CRLF is one newline": ("a" * 1500 + "\r\n" + "b" * 1000, ["a" * 1500, "b" * 1000]),
    "indentation after a break kept": ("a" * 1500 + "\n    " + "b" * 1000,
                                       ["a" * 1500, "    " + "b" * 1000]),
    "blank lines at a piece's start dropped": ("a" * 1999 + "\n\n\n" + "b" * 1000,
                                               ["a" * 1999 + "\n", "b" * 1000]),
    "leading blank lines dropped": ("\n \n" + "a" * 1500 + "\n" + "b" * 1000,
                                    ["a" * 1500, "b" * 1000]),
    "indentation that fills a piece dropped": (" " * 2500 + "b" * 10, ["b" * 10]),
    "only whitespace: nothing": (" \n" * 1500, []),
    "code block closed and reopened": (CODE, [CODE[:1991] + "\n```", "```py\n" + CODE[1992:]]),
    "a long opening line reopens bare": (LONG_OPENER, [LONG_OPENER[:1995] + "\n```",
                                                      "```\n" + LONG_OPENER[1996:]]),
    "tildes are no fence": ("~~~\n" + "z\n" * 1100, ["~~~\n" + "z\n" * 997 + "z", "z\n" * 102]),
}


@pytest.mark.parametrize("text, expected", CASES.values(), ids=CASES.keys())
async def test_pieces_end_at_lines_spaces_or_the_limit(lines_adapter, log, text, expected):
    adapter, channel = lines_adapter
    assert await adapter.send_message(ChatResponse(chat_id="3000", text=text)) is True
    assert channel.sent == expected and log.lines == []
    assert all(0 < len(piece) <= 2000 and not piece.isspace() for piece in channel.sent)


# The text's letters as code points of two and four bytes: the str is stored
# in that width, and its pieces break where the one-byte text's do.
WIDE = {"two bytes": "\u0101", "four bytes": "\U0001f600"}
LETTERS = "abdoprtwxyz"
WITH_LETTERS = {name: case for name, case in CASES.items() if set(LETTERS) & set(case[0])}


@pytest.mark.parametrize("wide", WIDE.values(), ids=WIDE.keys())
@pytest.mark.parametrize("text, expected", WITH_LETTERS.values(), ids=WITH_LETTERS.keys())
async def test_pieces_of_a_wide_text_end_where_a_narrow_one_s_do(lines_adapter, text, expected,
                                                                  wide):
    adapter, channel = lines_adapter
    letters = str.maketrans({c: wide for c in LETTERS})
    text = text.translate(letters)
    assert wide in text
    assert await adapter.send_message(ChatResponse(chat_id="3000", text=text)) is True
    assert channel.sent == [piece.translate(letters) for piece in expected]


def test_the_code_block_case_breaks_inside_the_block():
    # The expected pieces above: the first break lies in the block, after a
    # whole line, four code points short of where it would be without the
    # closing marker.
    assert CODE[1991] == "\n" and CODE[1992:1998] == "x = 1\n"
    assert len(CODE[:1991] + "\n```") == 1995 and CODE[1992:].endswith("```\ndone")


@pytest.mark.parametrize("text", ["", "a" * 2000, " " * 2000, "```py\n" + "a" * 1994])
async def test_a_text_of_one_piece_goes_out_whole(lines_adapter, text):
    adapter, channel = lines_adapter
    assert await adapter.send_message(ChatResponse(chat_id="3000", text=text)) is True
    assert channel.sent == [text]


async def test_a_text_that_is_no_str_keeps_the_positional_split(lines_adapter):
    adapter, channel = lines_adapter
    slices = []

    class Text:
        def __len__(self):
            return 2001

        def __getitem__(self, index):
            slices.append(index)
            return "piece"

    assert await adapter.send_message(ChatResponse(chat_id="3000", text=Text())) is True
    assert slices == [slice(0, 2000), slice(2000, 4000)] and channel.sent == ["piece"] * 2


async def test_a_str_subclass_is_split_by_lines(lines_adapter):
    adapter, channel = lines_adapter

    class Text(str):
        pass

    text = Text("a" * 1500 + "\n" + "b" * 1000)
    assert await adapter.send_message(ChatResponse(chat_id="3000", text=text)) is True
    assert channel.sent == ["a" * 1500, "b" * 1000]
    assert all(type(piece) is str for piece in channel.sent)


@pytest.mark.parametrize("split", [None, "chars"])
async def test_chars_is_the_positional_split(gg, log, fake_discord, split):
    options = {} if split is None else {"split": split}
    adapter = gg.GuildGate(token="s3cret-token", logger=log, **options)
    task = asyncio.create_task(adapter.start())
    await asyncio.sleep(0)
    fake_discord.clients[-1].channels[3000] = channel = fakes.Channel(3000)
    text = "word " * 500
    assert await adapter.send_message(ChatResponse(chat_id="3000", text=text)) is True
    assert channel.sent == [text[:2000], text[2000:]]
    await adapter.stop()
    await task
