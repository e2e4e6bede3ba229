"""Reads that remember where a value lives see every change Python can make.

The module keeps, for the globals it reads, the answer of the last lookup
until the module namespace or the builtins change; for attributes of modules,
the answer until the module's dict changes; for the isinstance test, whether
an instance's type takes __class__ from object; for attributes a plain
object keeps in place, where they live (and that a class's method or value
is what the object's own attributes leave standing) while the type's
version tag and the object's values stand.
Each test warms a read up, changes what it reads through one route after
another, and checks that the next read sees the new value."""

import asyncio
import builtins
import functools
import gc
import types

import pytest

import fakes
from conftest import started
from parley.base import ChatResponse


def guild_message(content="!hi", channel=None):
    return fakes.Message(content, author=fakes.User(2000, "alice"),
                         channel=channel or fakes.Channel(3000), guild=fakes.Guild(4000))


def library(tag):
    """A discord stand-in whose intents say which one made them."""
    fake = fakes.make_discord()

    class Intents(fakes.Intents):
        made_by = tag

    fake.Intents = Intents
    return fake


def made_by(gg):
    """Which `discord` a construction read, or the exception it raised."""
    try:
        return gg.GuildGate(token="t")._intents.made_by
    except NameError as e:
        return str(e)


# --- module globals ------------------------------------------------------------

@pytest.fixture
def namespace(gg):
    """The module namespace, put back as it was, in its order, afterwards."""
    namespace = vars(gg)
    saved = dict(namespace)
    yield namespace
    namespace.clear()
    namespace.update(saved)


def test_global_discord_follows_every_route(gg, namespace, monkeypatch):
    gg.discord = library("a")
    seen = [made_by(gg), made_by(gg)]  # the second read uses the kept answer
    routes = [
        lambda: setattr(gg, "discord", library("b")),
        lambda: namespace.__setitem__("discord", library("c")),
        lambda: namespace.update(discord=library("d")),
        # Gone from the module: the builtin of that name shows...
        lambda: (monkeypatch.setattr(builtins, "discord", library("e"), raising=False),
                 namespace.pop("discord")),
        lambda: setattr(builtins, "discord", library("f")),
        # ... until the module has it again, which wins over the builtin.
        lambda: namespace.setdefault("discord", library("g")),
        lambda: (delattr(gg, "discord"), monkeypatch.delattr(builtins, "discord")),
    ]
    for route in routes:
        route()
        seen += [made_by(gg), made_by(gg)]
    assert seen == ["a", "a", "b", "b", "c", "c", "d", "d", "e", "e", "f", "f", "g", "g",
                    "name 'discord' is not defined", "name 'discord' is not defined"]


@pytest.fixture
def plain_builtins():
    """Afterwards, the builtins dict rebuilt with str keys only: a dict that
    once held another key keeps a general key table, which the interpreter's
    own specialised loads of builtins would decline for the rest of the run."""
    yield
    table = vars(builtins)
    saved = {name: value for name, value in table.items()}  # made key by key: str keys
    table.clear()
    table.update(saved)


def test_global_changed_while_it_is_looked_up(gg, namespace, plain_builtins, monkeypatch):
    # A key of the builtins whose hash meets the name's has its __eq__ asked
    # during the lookup; what that code binds is what the next read sees.
    class Binding:
        armed = False

        def __hash__(self):
            return hash("discord")

        def __eq__(self, other):
            if Binding.armed:
                Binding.armed = False
                namespace["discord"] = library("bound meanwhile")
            return False

    # The key goes in first, so that a lookup of the name meets it first.
    del gg.discord
    monkeypatch.setitem(vars(builtins), Binding(), None)
    monkeypatch.setattr(builtins, "discord", library("builtin"), raising=False)
    Binding.armed = True
    assert [made_by(gg), made_by(gg)] == ["builtin", "bound meanwhile"]


async def test_global_chat_message_follows_rebinding(connected, gg, monkeypatch):
    adapter, client, received = connected
    await client.on_message(guild_message())
    await client.on_message(guild_message())
    monkeypatch.setattr(gg, "ChatMessage", lambda **fields: ("first", fields["text"]))
    await client.on_message(guild_message("!one"))
    vars(gg)["ChatMessage"] = lambda **fields: ("second", fields["text"])
    await client.on_message(guild_message("!two"))
    assert [r if isinstance(r, tuple) else r.text for r in received] == [
        "hi", "hi", ("first", "one"), ("second", "two")]


async def test_global_has_discord_follows_rebinding(gg, fake_discord, log, monkeypatch):
    fake_discord.Client.start_returns = True
    adapter = gg.GuildGate(token="t", logger=log)
    await adapter.start()
    await adapter.start()
    monkeypatch.setattr(gg, "HAS_DISCORD", False)
    await adapter.start()
    vars(gg)["HAS_DISCORD"] = 0
    await adapter.start()
    vars(gg)["HAS_DISCORD"] = True
    await adapter.start()
    assert len(fake_discord.clients) == 3
    assert log.lines == [("error", "Please install discord.py: pip install discord.py")] * 2


# --- instance attributes -----------------------------------------------------------

async def test_instance_attribute_follows_every_route(gg, fake_discord, log):
    # stop() reads self._client twice: its truth, then to close it.
    class Adapter(gg.GuildGate):
        pass

    adapter = Adapter(token="t", logger=log)
    clients = [fake_discord.Client() for _ in range(6)]

    async def closed_by_stop():
        before = [c.close_calls for c in clients]
        await adapter.stop()
        return [i for i, c in enumerate(clients) if c.close_calls != before[i]]

    seen = [await closed_by_stop()]  # None: nothing closed
    adapter._client = clients[0]
    seen += [await closed_by_stop(), await closed_by_stop()]
    vars(adapter)["_client"] = clients[1]
    seen.append(await closed_by_stop())
    adapter.__dict__ = {"_client": clients[2], "logger": log}
    seen.append(await closed_by_stop())
    # A class attribute: the instance's own value still wins...
    Adapter._client = clients[3]
    seen.append(await closed_by_stop())
    # ... until the instance has none.
    del adapter._client
    seen.append(await closed_by_stop())
    # A property wins over the instance dict.
    adapter._client = clients[1]
    Adapter._client = property(lambda self: clients[4])
    seen.append(await closed_by_stop())

    class Other(gg.GuildGate):
        _client = property(lambda self: clients[5])

    adapter.__class__ = Other
    seen.append(await closed_by_stop())
    adapter.__class__ = Adapter
    del Adapter._client
    seen.append(await closed_by_stop())
    assert seen == [[], [0], [0], [1], [2], [2], [3], [4], [5], [1]]


async def test_class_value_follows_every_route(connected, gg):
    # platform_name is a class attribute, read for every record.
    adapter, client, received = connected

    class Adapter(gg.GuildGate):
        pass

    async def platform():
        await client.on_message(guild_message())
        return received[-1].platform

    seen = [await platform(), await platform()]
    adapter.platform_name = "own"
    seen.append(await platform())
    del adapter.platform_name
    seen.append(await platform())
    adapter.__class__ = Adapter
    seen.append(await platform())
    Adapter.platform_name = "subclass"
    seen.append(await platform())
    Adapter.platform_name = property(lambda self: "computed")
    seen.append(await platform())
    assert seen == ["discord", "discord", "own", "discord", "discord", "subclass", "computed"]


async def test_response_attributes_follow_every_route(connected, channel, log):
    adapter, client, received = connected
    client.channels[3001] = other = fakes.Channel(3001)

    class Reply(ChatResponse):
        pass

    response = Reply(chat_id="3000", text="one")
    await adapter.send_message(response)
    await adapter.send_message(response)
    response.chat_id = "3001"
    await adapter.send_message(response)
    # The dataclass default shows once the instance has no value of its own:
    # an empty chat id sends nothing.
    del response.chat_id
    assert await adapter.send_message(response) is False
    Reply.chat_id = "3000"
    await adapter.send_message(response)
    Reply.text = property(lambda self: "computed")
    await adapter.send_message(response)

    class Fixed:
        __slots__ = ("chat_id", "text")

    fixed = Fixed()
    fixed.chat_id, fixed.text = 3001, "slots"
    await adapter.send_message(fixed)

    class Lazy:
        def __getattr__(self, name):
            return {"chat_id": "3000", "text": "lazy"}[name]

    await adapter.send_message(Lazy())
    assert channel.sent == ["one", "one", "one", "computed", "lazy"]
    assert other.sent == ["one", "slots"]
    assert log.lines == []


async def test_method_shadowed_by_an_instance_attribute(connected):
    adapter, client, received = connected
    await client.on_message(guild_message())
    handled = []

    async def own(record):
        handled.append(record.text)

    adapter._handle_message = own
    await client.on_message(guild_message("!mine"))
    del adapter._handle_message
    await client.on_message(guild_message("!base"))
    assert [r.text for r in received] == ["hi", "base"] and handled == ["mine"]


# --- attributes of modules -----------------------------------------------------------

async def test_module_attribute_follows_every_route(connected, gg, monkeypatch):
    # is_group is `not isinstance(message.channel, discord.DMChannel)`.
    adapter, client, received = connected
    module = types.ModuleType("discord")
    module.DMChannel = fakes.DMChannel
    monkeypatch.setattr(gg, "discord", module)
    channel = fakes.Channel(3000)

    async def is_group():
        await client.on_message(guild_message(channel=channel))
        return received[-1].is_group

    seen = [await is_group(), await is_group()]
    module.DMChannel = fakes.Channel
    seen.append(await is_group())
    vars(module)["DMChannel"] = fakes.DMChannel
    seen.append(await is_group())
    vars(module).update(DMChannel=object)
    seen.append(await is_group())
    del module.DMChannel
    module.__getattr__ = lambda name: fakes.Channel  # PEP 562
    seen.append(await is_group())

    class Module(types.ModuleType):
        DMChannel = property(lambda self: fakes.DMChannel)

    del module.__getattr__
    module.__class__ = Module
    seen.append(await is_group())
    module.__class__ = types.ModuleType
    with pytest.raises(AttributeError, match="DMChannel"):
        await client.on_message(guild_message(channel=channel))
    assert seen == [True, True, False, True, False, False, True]


def test_module_attribute_of_a_new_module_at_a_freed_ones_address(gg, namespace):
    # A module can go while its dict stays (its functions keep it as their
    # globals); a module made later at the same address is another module.
    def module(tag):
        made = types.ModuleType("discord")
        made.Intents = library(tag).Intents
        return made

    gg.discord = first = module("first")
    assert made_by(gg) == "first"
    address, survivor = id(first), vars(first)
    gg.discord = None
    del first
    others = []
    for _ in range(1000):
        second = module("second")
        if id(second) == address:
            break
        others.append(second)
    else:
        pytest.skip("no module was made at the freed module's address")
    gg.discord = second
    assert made_by(gg) == "second" and survivor["Intents"].made_by == "first"


async def test_dm_test_follows_the_class_a_channel_claims(connected):
    # isinstance also asks an instance's __class__, which a class can redefine.
    adapter, client, received = connected

    class Claiming(fakes.Channel):
        __class__ = property(lambda self: fakes.DMChannel)

    class Plain(fakes.Channel):
        pass

    channel = Plain(3000)

    async def is_group():
        await client.on_message(guild_message(channel=channel))
        return received[-1].is_group

    seen = [await is_group(), await is_group()]
    channel.__class__ = fakes.DMChannel
    seen.append(await is_group())
    channel.__class__ = Plain
    seen.append(await is_group())
    channel.__class__ = Claiming
    seen += [await is_group(), await is_group()]
    assert seen == [True, True, False, True, False, False]

    # The answer for a type stands only while neither class changes.
    channel = Plain(3000)
    seen = [await is_group(), await is_group()]
    Plain.__bases__ = (fakes.DMChannel,)
    seen.append(await is_group())
    Plain.__bases__ = (fakes.Channel,)
    seen.append(await is_group())
    Plain.__bases__ = (Claiming,)  # a base that claims to be a DM channel
    seen.append(await is_group())
    Plain.__bases__ = (fakes.Channel,)
    seen.append(await is_group())
    assert seen == [True, True, False, True, False, True]


async def test_dm_test_follows_the_class_it_tests_against(connected, gg, monkeypatch):
    adapter, client, received = connected
    channel = fakes.Channel(3000)

    async def is_group():
        await client.on_message(guild_message(channel=channel))
        return received[-1].is_group

    seen = [await is_group(), await is_group()]
    monkeypatch.setattr(gg.discord, "DMChannel", fakes.Channel)
    seen.append(await is_group())
    monkeypatch.setattr(gg.discord, "DMChannel", type("DMChannel", (fakes.Channel,), {}))
    seen.append(await is_group())
    assert seen == [True, True, False, True]


async def test_adapter_state_follows_every_route(connected, channel, log):
    # self.logger and self._client, read on every call, through their routes.
    adapter, client, received = connected
    other = fakes.RecordingLogger()

    async def logged_by():
        await adapter.send_message(ChatResponse(chat_id="404", text="?"))
        return "log" if log.lines else "other" if other.lines else None

    seen = [await logged_by(), await logged_by()]
    log.lines.clear()
    adapter.logger = other
    seen.append(await logged_by())
    other.lines.clear()
    vars(adapter)["logger"] = log
    seen.append(await logged_by())
    log.lines.clear()
    adapter.__dict__ = dict(vars(adapter), logger=other)
    seen.append(await logged_by())
    assert seen == ["log", "log", "other", "log", "other"]


# --- methods of objects without an instance dict ------------------------------------

async def test_method_of_a_slotted_object_follows_every_route(connected):
    adapter, client, received = connected

    class SlotChannel:
        __slots__ = ("id", "sent")

        def __init__(self, id):
            self.id, self.sent = id, []

        async def send(self, content):
            self.sent.append(("base", content))

    class Target(SlotChannel):
        __slots__ = ()

    class Sibling(SlotChannel):
        __slots__ = ()

        async def send(self, content):
            self.sent.append(("sibling", content))

    target = Target(3000)
    client.channels[3000] = target

    async def deliver(text):
        assert await adapter.send_message(ChatResponse(chat_id="3000", text=text)) is True

    await deliver("a")
    await deliver("b")

    async def replaced(self, content):
        self.sent.append(("replaced", content))

    Target.send = replaced
    await deliver("c")

    class Recorder:
        """Not a method descriptor: called without the channel."""

        def __call__(self, content):
            target.sent.append(("callable", content))
            return replaced(target, "via callable")

    Target.send = Recorder()
    await deliver("d")
    del Target.send
    await deliver("e")
    target.__class__ = Sibling
    await deliver("f")
    SlotChannel.send = replaced  # a base class changes under the sibling's own
    await deliver("g")
    target.__class__ = Target
    await deliver("h")
    assert target.sent == [("base", "a"), ("base", "b"), ("replaced", "c"), ("callable", "d"),
                           ("replaced", "via callable"), ("base", "e"), ("sibling", "f"),
                           ("sibling", "g"), ("replaced", "h")]


async def test_method_of_a_class_whose_bases_change_while_it_is_looked_up(connected):
    # A key of the class dict whose hash meets the method's name has its
    # __eq__ asked during the lookup; there it gives the class other bases,
    # and the old base goes. The call in progress takes what the lookup found,
    # as the interpreter's own lookup does; the next call finds the new base's.
    adapter, client, received = connected
    sent = []

    def base():
        class Base:
            __slots__ = ()

            async def send(self, content):
                sent.append(("old base", content))

        return Base

    class New:
        __slots__ = ()

        async def send(self, content):
            sent.append(("new base", content))

    class Rebase:
        armed = False

        def __hash__(self):
            return hash("send")

        def __eq__(self, other):
            if Rebase.armed:
                Rebase.armed = False
                Target.__bases__ = (New,)
                gc.collect()  # the old base and its MRO are freed now
            return False

    with pytest.warns(RuntimeWarning, match="non-string key"):
        Target = type("Target", (base(),), {Rebase(): None, "__slots__": ()})
    client.channels[3000] = Target()
    Rebase.armed = True
    for text in ("a", "b"):
        assert await adapter.send_message(ChatResponse(chat_id="3000", text=text)) is True
    assert sent == [("old base", "a"), ("new base", "b")]


# --- properties ----------------------------------------------------------------
# discord.py's Member.display_name and Client.user are properties: the read
# calls the getter the class's property holds at that moment.

class Member(fakes.User):
    """An author whose display_name is a property, as discord.py's Member's."""

    def __init__(self, id, name):
        vars(self).update(id=id, name=name, sent=[], mentioned_in_calls=[],
                          mentioned_answer=None)

    display_name = property(lambda self: "nick " + self.name)


class Renamed(Member):
    display_name = property(lambda self: "renamed " + self.name)


def no_display_name(self):
    raise AttributeError("no nick here")


async def test_property_follows_every_route(connected):
    adapter, client, received = connected
    author = Member(2000, "alice")
    message = fakes.Message("!hi", author=author, channel=fakes.Channel(3000))

    async def username():
        await client.on_message(message)
        return received[-1].username

    def expected():
        return getattr(author, "display_name")  # the interpreter's answer

    seen, wanted = [], []

    async def step():
        wanted.append(expected())
        seen.append(await username())

    await step()
    await step()
    Member.display_name.__init__(lambda self: "reinitialised " + self.name)
    await step()
    vars(author)["display_name"] = "own"  # a property decides over the dict
    await step()
    Member.display_name = property(lambda self: "replaced " + self.name)
    await step()
    Member.display_name = "class value"  # not a descriptor: the dict wins now
    await step()
    del vars(author)["display_name"]
    await step()
    author.__class__ = Renamed
    await step()
    Renamed.display_name = property(lambda self: "again " + self.name)
    await step()
    assert seen == wanted == [
        "nick alice", "nick alice", "reinitialised alice", "reinitialised alice",
        "replaced alice", "own", "class value", "renamed alice", "again alice"]


@pytest.mark.parametrize("getter", [no_display_name, None], ids=["raises", "no getter"])
async def test_failing_property_raises_what_the_interpreter_raises(connected, getter):
    adapter, client, received = connected

    class Failing(Member):
        display_name = property(lambda self: "nick")

    author = Failing(2000, "alice")
    message = fakes.Message("!hi", author=author, channel=fakes.Channel(3000))
    await client.on_message(message)  # a good read: its location is remembered
    assert received[-1].username == "nick"
    Failing.display_name.__init__(getter)
    with pytest.raises(AttributeError) as expected:
        getattr(author, "display_name")
    for _ in range(2):
        with pytest.raises(AttributeError) as info:
            await client.on_message(message)
        assert str(info.value) == str(expected.value)
        assert (info.value.name, info.value.obj) == (expected.value.name, expected.value.obj)
    assert len(received) == 1


async def test_client_user_property_follows_every_route(connected):
    # The author is the bot's own user exactly when the property says so.
    adapter, client, received = connected
    bot, author = fakes.User(1, "bot"), fakes.User(2000, "alice")

    class PropertyClient(type(client)):
        user = property(lambda self: bot)

    message = fakes.Message("!hi", author=author, channel=fakes.Channel(3000))

    async def handled():
        before = len(received)
        await client.on_message(message)
        return len(received) - before

    client.__class__ = PropertyClient
    seen = [await handled(), await handled()]
    PropertyClient.user.__init__(lambda self: author)
    seen.append(await handled())
    PropertyClient.user = property(lambda self: bot)
    seen.append(await handled())
    del PropertyClient.user  # the instance's own value: the fakes' bot user
    seen.append(await handled())
    assert seen == [1, 1, 0, 1, 1]



# --- attributes kept in place, and methods called on their objects ---------------
#
# Objects of plain classes keep their attributes in place; the module reads
# such an attribute where it lives, and calls a class's method on such an
# object, while nothing of the object's own can stand in between. Each case
# sets its classes up, warms the reads and calls up, makes one change, and
# checks that every later read goes where plain getattr says it goes.

def plain_class_value(o, c, n, v):
    """A class value of a type of its own, which can be made a data descriptor later."""
    setattr(c, n, type("Settable", (), {})())


def made_a_data_descriptor(o, c, n, v):
    kind = type(vars(c)[n])
    kind.__get__ = lambda self, obj, t=None: v("descriptor")
    kind.__set__ = lambda self, obj, value: None


# name: (set up before the warm-up, or None; the change). Each takes the
# object, its class, the attribute's name, and the value to use for a label.
IN_PLACE_CHANGES = {
    "value assigned": (None, lambda o, c, n, v: setattr(o, n, v("assigned"))),
    "value deleted, the class's own shows":
        (lambda o, c, n, v: setattr(c, n, v("class value")), lambda o, c, n, v: delattr(o, n)),
    "class value assigned under the instance's":
        (None, lambda o, c, n, v: (setattr(c, n, v("class value")), setattr(o, n, v("assigned")))),
    "set through the made dict":
        (None, lambda o, c, n, v: vars(o).__setitem__(n, v("via dict"))),
    "dict replaced":
        (None, lambda o, c, n, v: setattr(o, "__dict__", {**vars(o), n: v("replaced")})),
    "dict given a key that is no str":
        (None, lambda o, c, n, v: (vars(o).__setitem__(1, 1), setattr(o, n, v("combined")))),
    "a key added, then the value":
        (None, lambda o, c, n, v: (setattr(o, "zz_later", 1), setattr(o, n, v("after key")))),
    "a property over the instance's value":
        (None, lambda o, c, n, v: setattr(c, n, property(lambda self: v("property")))),
    "__getattr__, the value deleted":
        (None, lambda o, c, n, v: (setattr(c, "__getattr__", lambda self, k: v("fallback")),
                                   delattr(o, n))),
    "__getattribute__":
        (None, lambda o, c, n, v: setattr(
            c, "__getattribute__",
            lambda self, k: v("intercepted") if k == n else object.__getattribute__(self, k))),
    "class changed":
        (None, lambda o, c, n, v: (setattr(o, "__class__", type("Other", (c,), {})),
                                   setattr(o, n, v("other class")))),
    "a class value's type made a data descriptor": (plain_class_value, made_a_data_descriptor),
}


def run_in_place_case(case, obj, name, value):
    """Sets up, then yields four times (warm, warm, changed, again), the
    change made before the third; yields what plain getattr reads."""
    set_up, change = IN_PLACE_CHANGES[case]
    if set_up:
        set_up(obj, type(obj), name, value)
    for step in range(4):
        if step == 2:
            change(obj, type(obj), name, value)
        yield getattr(obj, name)


@pytest.mark.parametrize("case", IN_PLACE_CHANGES)
async def test_response_value_in_place_follows_every_route(connected, channel, case):
    adapter, client, received = connected

    class Reply(ChatResponse):
        pass

    response = Reply(chat_id="3000", text="first")
    expected = []
    for text in run_in_place_case(case, response, "text", lambda label: label):
        expected.append(text)
        assert await adapter.send_message(response) is True
    assert channel.sent == expected and expected[2] != expected[1]


@pytest.mark.parametrize("case", IN_PLACE_CHANGES)
async def test_adapter_client_in_place_follows_every_route(gg, fake_discord, log, case):
    # self._client is read for readiness, for the look-up, and for the bot's
    # user on an inbound message.
    class Adapter(gg.GuildGate):
        pass

    adapter = Adapter(token="t", logger=log)
    received = []
    adapter.set_message_handler(received.append)
    task, first = await started(adapter, fake_discord)
    first.channels[3000] = fakes.Channel(3000)
    author = fakes.User(2000, "alice")
    clients = {}

    def client_for(label):
        if label not in clients:
            clients[label] = made = fake_discord.Client()
            made.channels[3000] = fakes.Channel(3000)
            made.user = author  # the message is the bot's own: ignored
        return clients[label]

    message = fakes.Message("!hi", author=author, channel=fakes.Channel(3000))
    seen, expected, sends = [], [], {}
    for client in run_in_place_case(case, adapter, "_client", client_for):
        before = len(received)
        assert await adapter.send_message(ChatResponse(chat_id="3000", text="x")) is True
        await first.on_message(message)
        sends[id(client)] = sends.get(id(client), 0) + 1
        seen.append((client.channels[3000].sent.count("x"), len(received) - before))
        expected.append((sends[id(client)], 1 if client is first else 0))
    assert seen == expected and expected[2] != expected[1]
    for cls in type(adapter).__mro__[:type(adapter).__mro__.index(Adapter) + 1]:
        for attribute in ("__getattr__", "__getattribute__", "_client"):
            if attribute in vars(cls):
                delattr(cls, attribute)
    adapter._client = first
    await adapter.stop()
    await task


def other_get_channel(label):
    return lambda self, id=None: fakes_channel(label)


_channels = {}


def fakes_channel(label):
    if label not in _channels:
        _channels[label] = fakes.Channel(3000)
    return _channels[label]


# name: the change to a client whose class's get_channel the module has
# called; each takes the client and its class.
METHOD_CHANGES = {
    "shadowed by an instance attribute":
        lambda o, c: setattr(o, "get_channel", lambda id: fakes_channel("own")),
    "shadowed through the made dict":
        lambda o, c: vars(o).__setitem__("get_channel", lambda id: fakes_channel("via dict")),
    "dict replaced": lambda o, c: setattr(
        o, "__dict__", {**vars(o), "get_channel": lambda id: fakes_channel("replaced")}),
    "dict given a key that is no str, then shadowed":
        lambda o, c: (vars(o).__setitem__(1, 1),
                      setattr(o, "get_channel", lambda id: fakes_channel("combined"))),
    "a key added, then shadowed":
        lambda o, c: (setattr(o, "zz_later", 1),
                      setattr(o, "get_channel", lambda id: fakes_channel("after key"))),
    "the class's method replaced": lambda o, c: setattr(c, "get_channel", other_get_channel("class")),
    "the class's own deleted, a base's replaced":
        lambda o, c: (setattr(c.__mro__[1], "get_channel", other_get_channel("base")),
                      delattr(c, "get_channel")),
    "class changed": lambda o, c: setattr(
        o, "__class__", type("Other", (c,), {"get_channel": other_get_channel("other class")})),
    "__getattribute__": lambda o, c: setattr(
        c, "__getattribute__",
        lambda self, k: ((lambda id: fakes_channel("intercepted")) if k == "get_channel"
                         else object.__getattribute__(self, k))),
}


@pytest.mark.parametrize("case", METHOD_CHANGES)
async def test_method_past_values_in_place_follows_every_route(connected, case):
    adapter, started_client, received = connected

    class Base(type(started_client)):
        pass

    class OwnClient(Base):
        def get_channel(self, id):
            return fakes_channel("first")

    # Of its class from the start: an object whose class is changed has its
    # values moved out to a dict of their own for good.
    adapter._client = client = OwnClient()
    _channels.clear()
    expected = []
    for step in range(4):
        if step == 2:
            METHOD_CHANGES[case](client, type(client))
        target = getattr(client, "get_channel")(3000)
        assert await adapter.send_message(ChatResponse(chat_id="3000", text=str(step))) is True
        expected.append(target)
    assert [c.sent for c in expected] == [[str(s) for s in range(4) if expected[s] is c]
                                          for c in expected]
    assert expected[2] is not expected[1]
    if "__getattribute__" in vars(type(client)):
        del type(client).__getattribute__
    adapter._client = started_client


# name: the change to an adapter whose platform_name is its class's value
# (a str, no key of the adapter's own); each takes the adapter and its class.
CLASS_VALUE_CHANGES = {
    "own value assigned": lambda o, c: setattr(o, "platform_name", "own"),
    "own value through the made dict":
        lambda o, c: vars(o).__setitem__("platform_name", "via dict"),
    "dict replaced":
        lambda o, c: setattr(o, "__dict__", {**vars(o), "platform_name": "replaced"}),
    "dict given a key that is no str, then an own value":
        lambda o, c: (vars(o).__setitem__(1, 1), setattr(o, "platform_name", "combined")),
    "a key added": lambda o, c: (setattr(o, "zz_later", 1), setattr(c, "platform_name", "later")),
    "class value assigned": lambda o, c: setattr(c, "platform_name", "class"),
    "a base's value assigned": lambda o, c: setattr(c.__mro__[1], "platform_name", "base"),
    "a property": lambda o, c: setattr(c, "platform_name", property(lambda self: "computed")),
    "class changed":
        lambda o, c: setattr(o, "__class__", type("Other", (c,), {"platform_name": "other"})),
}


@pytest.mark.parametrize("case", CLASS_VALUE_CHANGES)
async def test_class_value_past_values_in_place_follows_every_route(gg, fake_discord, log, case):
    class Base(gg.GuildGate):
        platform_name = "first"

    class Adapter(Base):
        pass

    # Of its class from the start: an object whose class is changed has its
    # values moved out to a dict of their own for good.
    adapter = Adapter(token="t", logger=log)
    received = []
    adapter.set_message_handler(received.append)
    task, client = await started(adapter, fake_discord)
    expected = []
    for step in range(4):
        if step == 2:
            CLASS_VALUE_CHANGES[case](adapter, type(adapter))
        expected.append(getattr(adapter, "platform_name"))
        await client.on_message(guild_message())
    assert [r.platform for r in received] == expected and expected[2] != expected[1]
    await adapter.stop()
    await task


# name: how the method is made; a cached one is a callable of its own type,
# which uses itself after the code it ran.
SELF_DROPPING_METHODS = {
    "a plain function": lambda function: function,
    "a cached method": functools.lru_cache(maxsize=None),
}


@pytest.mark.parametrize("made", SELF_DROPPING_METHODS)
async def test_method_that_drops_itself_from_its_class_mid_call(connected, fake_discord, made):
    # The class's dict held the method's last reference: the call must hold
    # one of its own until it returns, as the interpreter's calls do.
    adapter, client, received = connected
    _channels.clear()
    ran = []

    class OwnClient(fake_discord.Client):
        @SELF_DROPPING_METHODS[made]
        def get_channel(self, id):
            ran.append(id)
            if len(ran) == 2:
                del OwnClient.get_channel
            return fakes_channel("own")

    own = OwnClient()  # of its class from the start: its values in place
    own.channels[3000] = base = fakes.Channel(3000)
    adapter._client = own
    assert await adapter.send_message(ChatResponse(chat_id="3000", text="kept")) is True
    if hasattr(OwnClient.get_channel, "cache_clear"):
        OwnClient.get_channel.cache_clear()  # the next call runs the method again
    assert await adapter.send_message(ChatResponse(chat_id="3000", text="dropped")) is True
    assert await adapter.send_message(ChatResponse(chat_id="3000", text="base")) is True
    adapter._client = client
    assert ran == [3000, 3000] and "get_channel" not in vars(OwnClient)
    assert fakes_channel("own").sent == ["kept", "dropped"]
    assert base.sent == ["base"]


def padded_reply_class():
    """A response class whose objects keep one key more, first: its text is
    at another index among its shared keys than a plain subclass's."""

    class Padded(ChatResponse):
        def __init__(self, **kwargs):
            self.pad = "pad"
            super().__init__(**kwargs)

    return Padded


async def test_in_place_read_of_a_new_class_at_a_freed_ones_address(connected, channel):
    adapter, client, received = connected

    class Reply(ChatResponse):
        pass

    for text in ("one", "two"):  # the second send reads by the kept answer
        assert await adapter.send_message(Reply(chat_id="3000", text=text)) is True
    address = id(Reply)
    del Reply
    gc.collect()
    kept = []
    for _ in range(1000):
        made = padded_reply_class()
        if id(made) == address:
            break
        kept.append(made)
    else:
        pytest.skip("no class was made at the freed class's address")
    assert await adapter.send_message(made(chat_id="3000", text="three")) is True
    assert channel.sent == ["one", "two", "three"]


async def test_in_place_read_of_a_class_out_of_version_tags(connected, channel):
    # Each change to a class takes it a new version tag, and a class has only
    # so many; past them, every read goes the general way.
    adapter, client, received = connected
    Padded = padded_reply_class()
    response = Padded(chat_id="3000", text="first")
    expected = []
    for k in range(1200):
        Padded.changed = k
        if k % 100 == 0:
            response.text = f"text {k}"
        assert await adapter.send_message(response) is True
        expected.append(response.text)
    Padded.text = property(lambda self: "property")
    assert await adapter.send_message(response) is True
    assert channel.sent == [*expected, "property"]
