"""Cost of the per-message paths: one on_message, one send_message.

Runs each path many times against minimal recording stand-ins whose awaits
complete at once, driving the coroutine with send(None), so the figures are
the module's own work plus what the stand-ins and the host record cost. The
same steps written as plain Python coroutines (python_reference.py) run on the
same stand-ins for comparison.

    make bench        (or: python3.14 -P bench/bench_translation.py)
"""

import asyncio
import os
import statistics
import sys
import time
import types

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import parley.guildgate as gg  # noqa: E402
import python_reference  # noqa: E402
from parley.base import BaseParley, ChatResponse  # noqa: E402


class User:
    __slots__ = ("id", "display_name")

    def __init__(self, id, name):
        self.id = id
        self.display_name = name

    def mentioned_in(self, message):
        return False


class Channel:
    __slots__ = ("id", "pieces")

    def __init__(self, id):
        self.id = id
        self.pieces = 0

    async def send(self, content):
        self.pieces += 1


class DMChannel(Channel):
    __slots__ = ()


class Guild:
    __slots__ = ("id",)

    def __init__(self, id):
        self.id = id


class Reference:
    __slots__ = ("message_id",)

    def __init__(self, message_id):
        self.message_id = message_id


class Message:
    __slots__ = ("author", "channel", "content", "guild", "reference")

    def __init__(self, content, author, channel, guild, reference):
        self.author, self.channel, self.content = author, channel, content
        self.guild, self.reference = guild, reference


class Client:
    def __init__(self, bot, channel):
        self.user = bot
        self.channel = channel

    def is_ready(self):
        return True

    def get_channel(self, id):
        return self.channel if id == self.channel.id else None

    def get_user(self, id):
        return None


class Logger:
    def info(self, text):
        pass

    def error(self, text):
        raise AssertionError(text)


def drive(coro):
    """Runs a coroutine whose awaits all complete at once."""
    try:
        coro.send(None)
    except StopIteration as stop:
        return stop.value
    raise AssertionError("the coroutine suspended")


def best_ns_per_call(fn, number, rounds=7):
    times = []
    for _ in range(rounds):
        start = time.perf_counter_ns()
        for _ in range(number):
            fn()
        times.append((time.perf_counter_ns() - start) / number)
    return min(times), statistics.median(times)


def main():
    adapter = gg.GuildGate(token="t", logger=Logger())
    fake_discord = types.ModuleType("discord")  # a module, as the real one is
    fake_discord.DMChannel = DMChannel
    gg.discord = fake_discord  # the module reads the global at each use

    bot = User(1000000000000000001, "parley-bot")
    alice = User(2000, "Alice")
    channel = Channel(3000)
    client = Client(bot, channel)

    received = []
    adapter.set_message_handler(received.append)

    # A handler of the module's own, as start() makes it.
    scope = types.SimpleNamespace()

    class Capture:
        def event(self, handler):
            scope.handler = handler
            return handler

        async def start(self, token):
            pass

    fake_discord.Client = lambda **kw: Capture()
    drive(adapter.start())
    adapter._client = client
    native_on_message = scope.handler
    python_on_message = python_reference.make_on_message(adapter, fake_discord)

    handled = Message("!status please", alice, channel, Guild(4000), Reference(99))
    ignored = Message("just chatting", alice, channel, Guild(4000), None)
    long_reply = ChatResponse(chat_id="3000", text="x" * 4500)

    # What both implementations share: driving a coroutine from Python, and for
    # a handled message the host's work (its record and its handler).
    async def nothing():
        return None

    record_fields = dict(platform="discord", chat_id="3000", user_id="2000", username="Alice",
                         text="status please", is_group=True, reply_to="99",
                         raw_data={"guild_id": "4000", "channel_id": "3000"})

    async def host_side():
        await adapter._handle_message(gg.ChatMessage(**record_fields))

    def harness_ns():
        return best_ns_per_call(lambda: drive(nothing()), 200_000)[0]

    harness_ns()  # warm-up: the first rounds in a process run slower
    harness = min(harness_ns() for _ in range(3))
    host = best_ns_per_call(lambda: drive(host_side()), 200_000)[0] - harness

    cases = [
        ("on_message, handled", lambda: drive(native_on_message(handled)),
         lambda: drive(python_on_message(handled)), 200_000, host),
        ("on_message, ignored", lambda: drive(native_on_message(ignored)),
         lambda: drive(python_on_message(ignored)), 400_000, 0),
        ("send_message, 4500 chars", lambda: drive(adapter.send_message(long_reply)),
         lambda: drive(python_reference.send_message(adapter, long_reply)), 200_000, 0),
    ]
    print(f"CPython {sys.version.split()[0]}; ns per call, best of 7 rounds (median)\n")
    print(f"{'path':26} {'parley.guildgate':>17} {'same in Python':>17} {'speed-up':>9}"
          f"   {'own work':>9} {'in Python':>9} {'speed-up':>9}")
    for name, native, python, number, shared in cases:
        best_ns_per_call(native, number // 4, rounds=1)  # warm-up
        best_ns_per_call(python, number // 4, rounds=1)
        n_best, n_median = best_ns_per_call(native, number)
        p_best, p_median = best_ns_per_call(python, number)
        received.clear()
        n_own, p_own = n_best - harness - shared, p_best - harness - shared
        print(f"{name:26} {n_best:7.0f} ({n_median:6.0f}) {p_best:7.0f} ({p_median:6.0f}) "
              f"{p_best / n_best:8.2f}x   {n_own:9.0f} {p_own:9.0f} {p_own / n_own:8.2f}x")
    print(f"\nown work: the total less what both share, driving the coroutine from Python "
          f"({harness:.0f} ns)\nand, for a handled message, the host's record and handler "
          f"({host:.0f} ns).")
    # Both paths did their work: records reached the host, pieces were sent.
    assert drive(native_on_message(handled)) is None and received[-1].text == "status please"
    assert channel.pieces > 0


if __name__ == "__main__":
    main()
