"""What the stream tests share: an event loop on a simulated clock, and a
channel whose messages record every write with the loop's time."""

import asyncio
import selectors

import fakes


class _SimulatedSelector(selectors.DefaultSelector):
    """Polls without waiting; a wait the loop asks for moves its clock on
    instead (nothing here waits for the network)."""

    def __init__(self, loop):
        super().__init__()
        self.loop = loop

    def select(self, timeout=None):
        events = super().select(0)
        if not events and timeout:
            self.loop.now += timeout
        return events


class SimulatedLoop(asyncio.SelectorEventLoop):
    """An event loop whose time() is a simulated clock: a sleep of an hour
    takes no time, and times are exact."""

    def __init__(self):
        self.now = 1000.0
        super().__init__(_SimulatedSelector(self))
        self.slow_callback_duration = float("inf")

    def time(self):
        return self.now


def run_simulated(main):
    """Runs the coroutine function `main` on a fresh simulated loop."""
    loop = SimulatedLoop()
    try:
        return loop.run_until_complete(main())
    finally:
        loop.close()


class StreamMessage:
    """A message StreamChannel.send gave back: edit(content=...) records."""

    def __init__(self, channel, index):
        self.channel = channel
        self.index = index
        self.id = 5000 + index

    async def edit(self, *, content):
        return await self.channel.write(self.index, "edit", content)


class StreamChannel(fakes.Channel):
    """A text channel whose posts and edits each take `latency` seconds of
    the loop's clock and are recorded in `writes` as (time, message index,
    "post" or "edit", content), with the time the write started. `deleted`
    holds indexes of messages whose edits fail as Discord's Unknown Message;
    `hold`, when set, is a future that each write awaits first."""

    def __init__(self, id, latency=0.0):
        super().__init__(id)
        self.latency = latency
        self.writes = []
        self.messages = []  # the content each message holds now
        self.deleted = set()
        self.hold = None

    async def write(self, index, kind, content):
        at = asyncio.get_running_loop().time()
        if self.hold is not None:
            await self.hold
        if self.latency:
            await asyncio.sleep(self.latency)
        if kind == "edit" and index in self.deleted:
            raise fakes.NotFound(10008, "Unknown Message")
        self.writes.append((at, index, kind, content))
        if kind == "post":
            self.messages.append(content)
        else:
            self.messages[index] = content
        return StreamMessage(self, index)

    async def send(self, content, **options):
        self.options.append(options)
        message = await self.write(len(self.messages), "post", content)
        self.sent.append(content)
        return message

    def final(self):
        """The messages' contents now, leaving out those deleted."""
        return [m for i, m in enumerate(self.messages) if i not in self.deleted]


async def chunked(schedule):
    """An async generator of the chunks of `schedule`, (delay, chunk) pairs:
    each comes `delay` seconds of the loop's clock after the one before."""
    for delay, chunk in schedule:
        if delay:
            await asyncio.sleep(delay)
        yield chunk
