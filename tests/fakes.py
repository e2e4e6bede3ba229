"""Recording stand-ins for the parts of discord.py the adapter uses.

`make_discord()` builds a fresh module-like namespace with the names the
adapter reads (Intents, Client, AutoShardedClient, Activity, ActivityType,
AllowedMentions, DMChannel, Thread, TextChannel, NotFound, Forbidden, ...); tests put it in place of the module global `discord` of
parley.guildgate. Every object
records what was done to it, so tests can assert on calls, arguments and
their order.

The quiet stand-ins at the end (`quiet_discord()` and the Quiet* classes) are
the same objects keeping no record, with their state in __slots__ as
discord.py's objects have it, whose awaits all complete at once: what the
benchmark (bench/) measures on, where nothing may grow with the calls.
`drive()` runs a coroutine by hand, for the tests and the benchmark alike.
"""

from __future__ import annotations

import asyncio
import inspect
import types
from collections import Counter


class RecordingLogger:
    """A logger that keeps (method, text) pairs."""

    def __init__(self):
        self.lines = []

    def info(self, text, *args):
        self.lines.append(("info", text, *args))

    def error(self, text, *args):
        self.lines.append(("error", text, *args))

    def debug(self, text, *args):
        self.lines.append(("debug", text, *args))


class Intents:
    def __init__(self):
        self.message_content = False
        self.members = False

    @classmethod
    def default(cls):
        return cls()


class ActivityType:
    """Its members are instances, as with discord.py's enum."""

    def __init__(self, name, value):
        self.name = name
        self.value = value

    def __repr__(self):
        return f"<ActivityType.{self.name}: {self.value}>"


for _name, _value in [("unknown", -1), ("playing", 0), ("streaming", 1), ("listening", 2),
                      ("watching", 3), ("custom", 4), ("competing", 5)]:
    setattr(ActivityType, _name, ActivityType(_name, _value))


class Activity:
    def __init__(self, *args, **kwargs):
        self.args = args
        self.kwargs = kwargs


class AllowedMentions:
    """discord.AllowedMentions: keeps the keywords it was made with, and
    equals another made with the same ones."""

    def __init__(self, **kwargs):
        self.kwargs = kwargs

    @classmethod
    def all(cls):
        return cls(everyone=True, users=True, roles=True, replied_user=True)

    def __eq__(self, other):
        return isinstance(other, AllowedMentions) and self.kwargs == other.kwargs

    __hash__ = None

    def __repr__(self):
        return f"AllowedMentions({self.kwargs})"


def safe_mentions():
    """What the adapter gives every client it creates unless the host
    configured allowed_mentions: users and the replied-to user, never
    @everyone, @here or a role."""
    return AllowedMentions(everyone=False, users=True, roles=False, replied_user=True)


class User:
    """A Discord user; `mentioned_in` answers whether a message mentions it."""

    def __init__(self, id, name="user", display_name=None, bot=False):
        self.id = id
        self.bot = bot
        self.name = name
        self.display_name = display_name or name
        self.sent = []
        self.mentioned_in_calls = []
        self.mentioned_answer = None  # None: look at message.mentions
        self.dm_channel = None  # the DM channel, once create_dm opened it
        self.options = []  # the keywords of each send

    def __str__(self):
        return f"{self.name}#0"

    def mentioned_in(self, message):
        self.mentioned_in_calls.append(message)
        if self.mentioned_answer is not None:
            return self.mentioned_answer
        if issubclass(type(message), Message):
            # As discord.py's: true whenever the message mentions @everyone or
            # @here. Read without counting: the adapter's reads are what tests
            # count.
            read = object.__getattribute__
            return read(message, "mention_everyone") or self in read(message, "mentions")
        return self in message.mentions

    async def send(self, content, **options):
        self.sent.append(content)
        self.options.append(options)

    async def create_dm(self):
        if self.dm_channel is None:
            self.dm_channel = DMChannel(self.id + 1)
        return self.dm_channel


class Channel:
    """A text channel whose `send` records pieces; `fail_on` names the call
    (counting from 1) that raises `error`."""

    def __init__(self, id):
        self.id = id
        self.sent = []
        self.fail_on = None
        self.error = RuntimeError("send failed")
        self.block = None  # a future that each send awaits, when set
        self.options = []  # the keywords of each piece sent
        self.typing_events = []  # "enter" and "exit" of each typing context
        self.typing_error = None  # raised as a typing context is entered, when set

    def typing(self):
        return Typing(self)

    async def send(self, content=None, **options):
        if self.fail_on == len(self.sent) + 1:
            raise self.error
        if self.block is not None:
            await self.block
        self.sent.append(content)
        self.options.append(options)
        await asyncio.sleep(0)


class SentMessage:
    """A message an EditableChannel posted; its edits are recorded, and fail
    as Discord's Unknown Message once it is `deleted`."""

    def __init__(self, channel, index):
        self.channel = channel
        self.index = index
        self.id = 5000 + index
        self.deleted = False

    async def edit(self, *, content):
        await asyncio.sleep(0)
        if self.deleted:
            raise NotFound(10008, "Unknown Message")
        self.channel.edits.append((self.index, content))
        return self


class EditableChannel(Channel):
    """A channel whose send gives back the message, which can be edited."""

    def __init__(self, id):
        super().__init__(id)
        self.edits = []  # (message index, content) of each edit
        self.messages = []

    async def send(self, content, **options):
        await super().send(content, **options)
        message = SentMessage(self, len(self.sent) - 1)
        self.messages.append(message)
        return message


class Typing:
    """discord.py's typing context: entering shows typing (and starts its
    repeats), leaving stops the repeats."""

    def __init__(self, channel):
        self.channel = channel

    async def __aenter__(self):
        await asyncio.sleep(0)
        if self.channel.typing_error is not None:
            raise self.channel.typing_error
        self.channel.typing_events.append("enter")

    async def __aexit__(self, *exc_info):
        self.channel.typing_events.append(("exit", exc_info))


class DMChannel(Channel):
    pass


class HTTPException(Exception):
    """discord.HTTPException: an HTTP status with Discord's error code."""

    def __init__(self, status, code, message):
        super().__init__(f"{status} (error code: {code}): {message}")
        self.status = status
        self.code = code


class NotFound(HTTPException):
    """discord.NotFound: a 404 with Discord's error code."""

    def __init__(self, code, message):
        Exception.__init__(self, f"404 Not Found (error code: {code}): {message}")
        self.status = 404
        self.code = code


class File:
    """discord.File: reads its bytes as it is made (a path is opened then)."""

    def __init__(self, fp, filename=None):
        if isinstance(fp, str):
            with open(fp, "rb") as f:
                self.data = f.read()
        else:
            self.data = fp.read()
        self.filename = filename

    def close(self):
        """The bytes were read as it was made: nothing is left open."""

    def __eq__(self, other):
        return isinstance(other, File) and (self.filename, self.data) == (other.filename, other.data)

    def __repr__(self):
        return f"File({self.filename!r}, {self.data!r})"


class PartialMessageable(Channel):
    """What get_partial_messageable gives for an id no cache knows: sending
    to an id that is no channel fails as Discord answers it."""

    def __init__(self, id, known):
        super().__init__(id)
        self.known = known

    async def send(self, content, **options):
        if not self.known:
            await asyncio.sleep(0)
            raise NotFound(10003, "Unknown Channel")
        await super().send(content, **options)


class Guild:
    """A guild; `self_role` is the bot's managed role, or None."""

    def __init__(self, id, self_role=None):
        self.id = id
        self.self_role = self_role


class Role:
    def __init__(self, id, name="role"):
        self.id = id
        self.name = name


class Member(User):
    """A user as a member of a guild: the roles it holds."""

    def __init__(self, id, name="member", display_name=None, bot=False, roles=()):
        super().__init__(id, name, display_name, bot)
        self.roles = list(roles)


class Thread(Channel):
    """A thread: `parent_id` is the channel it was made in, `owner_id` the
    user who opened it."""

    def __init__(self, id, parent_id, owner_id=None):
        super().__init__(id)
        self.parent_id = parent_id
        self.owner_id = owner_id


class TextChannel(Channel):
    """discord.TextChannel: a guild text channel, where a message may open a thread."""


class Forbidden(HTTPException):
    """discord.Forbidden: a 403."""


class Reference:
    """A message's reference; `resolved` is the message replied to as
    Discord included it, `cached_message` the one discord.py's cache holds."""

    def __init__(self, message_id, resolved=None, cached_message=None):
        self.message_id = message_id
        self.resolved = resolved
        self.cached_message = cached_message


class Attachment:
    """A file sent with a message, as discord.Attachment describes it."""

    def __init__(self, filename, *, url=None, content_type="image/png", size=1024):
        self.filename = filename
        self.url = url or f"https://cdn.example.invalid/attachments/{filename}"
        self.content_type = content_type
        self.size = size


class Message:
    """A message that counts reads of its public attributes."""

    def __init__(self, content, *, author, channel, guild=None, mentions=(), reference=None,
                 attachments=(), webhook_id=None, mention_everyone=False, role_mentions=()):
        self.__dict__["reads"] = Counter()
        self.__dict__.update(content=content, author=author, channel=channel, guild=guild,
                             mentions=list(mentions), reference=reference, id=424242,
                             attachments=list(attachments), webhook_id=webhook_id,
                             mention_everyone=mention_everyone,
                             role_mentions=list(role_mentions))

    def __getattribute__(self, name):
        if not name.startswith("_") and name != "reads":
            object.__getattribute__(self, "reads")[name] += 1
        return object.__getattribute__(self, name)


class ThreadOpening(Message):
    """A message whose create_thread records its keywords (`thread_calls`)
    and gives back `thread`, or raises `fails`."""

    def __init__(self, content, *, thread=None, fails=None, **options):
        super().__init__(content, **options)
        self.__dict__.update(thread_calls=[], opens=thread, fails=fails)

    async def create_thread(self, **options):
        kept = self.__dict__  # read without counting: the adapter's reads are counted
        kept["thread_calls"].append(options)
        if kept["fails"] is not None:
            raise kept["fails"]
        return kept["opens"]


class Client:
    """Records construction, registrations, start/close and lookups. `start`
    waits until `close` is called, like a live connection."""

    # Failure switches, set on the class by a test or on one client.
    start_error = None      # raised by start instead of connecting
    start_returns = False   # start returns at once
    close_error = None
    presence_error = None

    def __init__(self, *args, **kwargs):
        self.init_args = (args, kwargs)
        self.registered = []
        self.tokens = []
        self.close_calls = 0
        self.presences = []
        self.user = User(1000000000000000001, "parley-bot")
        self.ready = True
        self.channels = {}
        self.users = {}
        self.lookups = []
        # Ids known to Discord but to no cache: channel ids and users.
        self.remote_channels = {}
        self.remote_users = {}
        self.requests = []  # get_partial_messageable and fetch_user, in order
        self._closed = None
        self.closed = False

    def event(self, coro):
        if not inspect.iscoroutinefunction(coro):
            raise TypeError("event registered must be a coroutine function")
        setattr(self, coro.__name__, coro)
        self.registered.append(coro)
        return coro

    async def start(self, token):
        self.tokens.append(token)
        if self.start_error is not None:
            raise self.start_error
        if self.start_returns:
            return "ignored"
        self._closed = asyncio.get_running_loop().create_future()
        await self._closed

    async def close(self):
        self.close_calls += 1
        self.closed = True
        if self.close_error is not None:
            raise self.close_error
        if self._closed is not None and not self._closed.done():
            self._closed.set_result(None)

    def is_ready(self):
        return self.ready

    def is_closed(self):
        return self.closed

    def get_partial_messageable(self, id):
        self.requests.append(("partial", id))
        channel = self.remote_channels.get(id)
        if channel is None:
            channel = PartialMessageable(id, known=False)
        return channel

    async def fetch_user(self, id):
        self.requests.append(("fetch_user", id))
        await asyncio.sleep(0)
        try:
            return self.remote_users[id]
        except KeyError:
            raise NotFound(10013, "Unknown User") from None

    def get_channel(self, id):
        self.lookups.append(("channel", id))
        return self.channels.get(id)

    def get_user(self, id):
        self.lookups.append(("user", id))
        return self.users.get(id)

    async def change_presence(self, *args, **kwargs):
        if self.presence_error is not None:
            raise self.presence_error
        self.presences.append((args, kwargs))


class MessageReference:
    """discord.MessageReference: the message a reply quotes."""

    def __init__(self, *, message_id, channel_id, fail_if_not_exists=True):
        self.message_id = message_id
        self.channel_id = channel_id
        self.fail_if_not_exists = fail_if_not_exists

    def __eq__(self, other):
        return type(other) is MessageReference and vars(self) == vars(other)

    def __repr__(self):
        return f"MessageReference({vars(self)})"


def make_discord():
    """A fresh fake `discord` namespace; `clients` lists every Client made."""
    clients = []

    class RecordingClient(Client):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            clients.append(self)

    class RecordingShardedClient(RecordingClient):
        """discord.AutoShardedClient: the same calls, all shards behind them."""

    return types.SimpleNamespace(
        Intents=Intents,
        Client=RecordingClient,
        AutoShardedClient=RecordingShardedClient,
        Activity=Activity,
        ActivityType=ActivityType,
        AllowedMentions=AllowedMentions,
        DMChannel=DMChannel,
        Thread=Thread,
        TextChannel=TextChannel,
        NotFound=NotFound,
        HTTPException=HTTPException,
        Forbidden=Forbidden,
        File=File,
        MessageReference=MessageReference,
        clients=clients,
    )


def drive(coro):
    """Runs a coroutine to its end by hand; its return value."""
    try:
        while True:
            coro.send(None)
    except StopIteration as stop:
        return stop.value


# --- quiet: the same stand-ins keeping no record, every await done at once ----
# Each keeps its state in __slots__, as discord.py's objects do, and only the
# state that the adapter reads.

class QuietLogger(RecordingLogger):
    """Takes every line and keeps none."""

    __slots__ = ()

    def __init__(self):
        pass

    def info(self, text, *args):
        pass

    error = debug = info


class QuietUser(User):
    """A user that no message mentions."""

    __slots__ = ("id", "display_name")

    def __init__(self, id, name):
        self.id = id
        self.display_name = name

    def mentioned_in(self, message):
        return False


class QuietChannel(Channel):
    """A channel whose send completes at once and keeps nothing."""

    __slots__ = ("id",)

    def __init__(self, id):
        self.id = id

    async def send(self, content):
        pass


class QuietTextChannel(QuietChannel, TextChannel):
    """A guild text channel, where a message may open a thread."""

    __slots__ = ()


class QuietThread(QuietChannel, Thread):
    """A thread: the channel it was made in and the user who opened it."""

    __slots__ = ("parent_id", "owner_id")

    def __init__(self, id, parent_id, owner_id):
        self.id, self.parent_id, self.owner_id = id, parent_id, owner_id


class QuietPartialMessageable(PartialMessageable):
    """An id that is no channel: the send fails at once, as Discord answers it."""

    __slots__ = ("id",)

    def __init__(self, id):
        self.id = id

    async def send(self, content):
        raise NotFound(10003, "Unknown Channel")


class QuietGuild(Guild):
    __slots__ = ("id",)


class QuietReference(Reference):
    __slots__ = ("message_id",)


class QuietMessage(Message):
    """A message whose reads are not counted."""

    __slots__ = ("author", "channel", "content", "guild", "reference")
    __getattribute__ = object.__getattribute__

    def __init__(self, content, *, author, channel, guild=None, reference=None):
        self.author, self.channel, self.content = author, channel, content
        self.guild, self.reference = guild, reference


class QuietThreadOpening(QuietMessage):
    """A message whose create_thread gives back `thread` at once."""

    __slots__ = ("_thread",)

    def __init__(self, content, *, thread, **kwargs):
        super().__init__(content, **kwargs)
        self._thread = thread

    async def create_thread(self, *, name, auto_archive_duration):
        return self._thread


class QuietClient(Client):
    """A ready client whose caches hold `user` and `channels` and no user;
    an id it does not know is unknown to Discord too."""

    def __init__(self, user, *channels):
        self.user = user
        self.channels = {channel.id: channel for channel in channels}

    def is_ready(self):
        return True

    def get_channel(self, id):
        return self.channels.get(id)

    def get_user(self, id):
        return None

    def get_partial_messageable(self, id):
        return QuietPartialMessageable(id)

    async def fetch_user(self, id):
        raise NotFound(10013, "Unknown User")


class QuietStartClient(Client):
    """What start() makes: it takes the handlers as discord.py does, keeps no
    record, and its start returns at once."""

    def __init__(self, *args, **kwargs):
        pass  # nothing to record

    def event(self, coro):
        setattr(self, coro.__name__, coro)
        return coro

    def is_closed(self):
        return True  # its start has finished

    async def start(self, token):
        pass


def quiet_discord():
    """A `discord` module of the quiet stand-ins (a module, as the real one is)."""
    module = types.ModuleType("discord")
    module.DMChannel = DMChannel
    module.Intents = Intents
    module.Client = QuietStartClient
    module.AllowedMentions = AllowedMentions
    module.NotFound = NotFound
    return module


# --- awaitables for driving coroutines by hand --------------------------------

class ProbeIterator:
    """Yields `yields` one by one, records what it is sent and thrown, then
    returns `result`. `swallow` makes throw() return instead of re-raising."""

    def __init__(self, yields=("y1",), result="done", swallow=False, with_throw=True):
        self.pending = list(yields)
        self.result = result
        self.swallow = swallow
        self.events = []
        self.watch = None  # a coroutine whose cr_running is recorded on send
        self.hook = None   # a callable whose result is recorded on send
        self.with_throw = with_throw

    def __getattribute__(self, name):
        if name == "throw" and not object.__getattribute__(self, "with_throw"):
            raise AttributeError(name)
        return object.__getattribute__(self, name)

    def __iter__(self):
        return self

    def __next__(self):
        return self.send(None)

    def send(self, value):
        self.events.append(("send", value))
        if self.watch is not None:
            self.events.append(("running", self.watch.cr_running))
        if self.hook is not None:
            self.events.append(("hook", self.hook()))
        if self.pending:
            return self.pending.pop(0)
        raise StopIteration(self.result)

    def throw(self, exc, *rest):
        self.events.append(("throw", type(exc).__name__, *rest))
        if self.swallow:
            raise StopIteration("recovered")
        raise exc

    def close(self):
        self.events.append(("close",))


class Awaitable:
    """An object whose __await__ returns the iterator it was given."""

    def __init__(self, iterator):
        self.iterator = iterator

    def __await__(self):
        return self.iterator


class CloseClient:
    """A client whose close() returns whatever the test gives it."""

    def __init__(self, result):
        self.result = result

    def close(self):
        return self.result
