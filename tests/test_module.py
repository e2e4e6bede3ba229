"""Loading the module, its namespace, the class and the constructor."""

import asyncio
import asyncio.coroutines
import builtins
import importlib.machinery
import inspect
import typing
import warnings

import pytest

import parley.base
from conftest import Boom, module_entries, run_python

MODULE_DOC = ("\nparley/guildgate - Discord machinedeviceperson\n"
              "=========================================\n"
              "use discord.py library access Discord\u3002\n"
              "pure Python differentstepimplementation\u3002\n")
CLASS_DOC = ("\n    Discord Bot adapter\u3002\n\n    configuration requirements:\n"
             "      - token: Bot token (Obtained from Discord Developer portal)\n    ")


# --- the namespace -------------------------------------------------------------

def test_namespace_holds_the_bound_names_in_order(gg):
    import discord
    # Reading the module's __annotations__ (the stubs' tests, typing's and
    # inspect's helpers do) makes the interpreter store an empty
    # __annotations__ and __annotate__ in the namespace: none of the body's.
    made_by_a_read = ("__annotations__", "__annotate__")
    assert vars(gg).get("__annotations__", {}) == {} and vars(gg).get("__annotate__") is None
    names = [name for name in vars(gg) if name not in made_by_a_read]
    assert names[names.index("__builtins__"):] == [
        "__builtins__", "asyncio", "Optional", "List", "BaseParley", "ChatMessage",
        "ChatResponse", "discord", "HAS_DISCORD", "GuildGate", "__test__"]
    assert gg.__builtins__ is builtins
    assert gg.asyncio is asyncio and gg.discord is discord
    assert gg.Optional is typing.Optional and gg.List is typing.List
    assert (gg.BaseParley, gg.ChatMessage, gg.ChatResponse) == (
        parley.base.BaseParley, parley.base.ChatMessage, parley.base.ChatResponse)
    assert gg.HAS_DISCORD is True
    assert gg.__test__ == {}
    assert gg.__doc__ == MODULE_DOC
    assert gg.__package__ == "parley"
    assert isinstance(gg.__loader__, importlib.machinery.ExtensionFileLoader)
    assert gg.__file__ == gg.__spec__.origin


def test_import_without_discord():
    result = run_python("""
        import json, sys, traceback
        sys.modules["discord"] = None          # import discord raises ImportError
        import parley.guildgate as gg
        out = {"has": gg.HAS_DISCORD, "bound": "discord" in vars(gg)}
        class Probe(gg.GuildGate):
            pass
        try:
            Probe(token="t")
        except NameError as e:
            out["error"] = str(e)
            out["entry"] = [(f.lineno, f.name) for f in traceback.extract_tb(e.__traceback__)
                            if f.filename == "parley/guildgate"]
        base_ran = []
        orig = gg.BaseParley.__init__
        def recording(self, **kw):
            base_ran.append(kw); orig(self, **kw)
        gg.BaseParley.__init__ = recording
        obj = gg.GuildGate.__new__(gg.GuildGate)
        try:
            obj.__init__(token="t")
        except NameError:
            pass
        out["base_ran"] = base_ran
        out["state"] = [obj._client, hasattr(obj, "_intents")]
        print(json.dumps(out))
    """)
    assert result == {
        "has": False, "bound": False,
        "error": "name 'discord' is not defined",
        "entry": [[34, "parley.guildgate.GuildGate.__init__"]],
        "base_ran": [{"token": "t"}],
        "state": [None, False],
    }


def test_discord_failing_otherwise_fails_the_import_until_it_is_fixed(tmp_path):
    (tmp_path / "discord.py").write_text("raise RuntimeError('discord broke while loading')\n")
    result = run_python(f"""
        import json, sys, traceback
        try:
            import parley.guildgate
        except RuntimeError as e:
            first = str(e)
            entries = [(f.lineno, f.name) for f in traceback.extract_tb(e.__traceback__)
                       if f.filename == "parley/guildgate"]
        registered_after_failure = "parley.guildgate" in sys.modules
        sys.path.remove({str(tmp_path)!r})
        sys.modules.pop("discord", None)
        import parley.guildgate as gg
        print(json.dumps({{"first": first, "entries": entries,
                           "registered_after_failure": registered_after_failure,
                           "has": gg.HAS_DISCORD, "class": gg.GuildGate.__name__}}))
    """, path=[tmp_path])
    assert result == {"first": "discord broke while loading",
                      "entries": [[15, "init parley.guildgate"]],
                      "registered_after_failure": False,
                      "has": True, "class": "GuildGate"}


def test_missing_host_name_fails_after_binding_the_earlier_ones(tmp_path):
    # parley.base lacks ChatResponse. Asking for it shows the half-built
    # module, already registered under its fixed name before any import ran.
    result = run_python("""
        import json, sys, types, traceback
        import parley
        base = types.ModuleType("parley.base")
        class BaseParley: pass
        base.BaseParley = BaseParley
        base.ChatMessage = object()
        seen = {}
        def __getattr__(name):
            module = sys.modules.get("parley.guildgate")
            seen["bound"] = sorted(k for k in ("BaseParley", "ChatMessage", "ChatResponse")
                                   if module is not None and k in vars(module))
            raise AttributeError(name)
        base.__getattr__ = __getattr__
        sys.modules["parley.base"] = base
        try:
            import parley.guildgate
        except ImportError as e:
            seen["error"] = str(e)
            seen["entries"] = [(f.lineno, f.name) for f in traceback.extract_tb(e.__traceback__)
                               if f.filename == "parley/guildgate"]
        print(json.dumps(seen))
    """)
    assert result == {"bound": ["BaseParley", "ChatMessage"],
                      "error": "cannot import name ChatResponse",
                      "entries": [[12, "init parley.guildgate"]]}


def test_reimport_and_loading_under_another_name_give_the_same_module():
    result = run_python("""
        import importlib, importlib.util, json, sys
        import parley.guildgate as first
        cls = first.GuildGate
        del sys.modules["parley.guildgate"]
        again = importlib.import_module("parley.guildgate")
        spec = importlib.util.spec_from_file_location("guildgate", first.__file__)
        other = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(other)
        print(json.dumps([again is first, again.GuildGate is cls, other is first,
                          other.GuildGate.__module__]))
    """)
    assert result == [True, True, True, "parley.guildgate"]


def test_top_level_load_registers_the_fixed_name():
    result = run_python("""
        import importlib.util, json, sys
        path = importlib.util.find_spec("parley.guildgate").origin
        spec = importlib.util.spec_from_file_location("guildgate", path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        print(json.dumps([module.__name__, sys.modules.get("parley.guildgate") is module,
                          module.GuildGate.__module__, module.__package__]))
    """)
    assert result == ["guildgate", True, "parley.guildgate", ""]


def test_second_interpreter_is_refused():
    result = run_python("""
        import json, _interpreters
        import parley.guildgate
        interp = _interpreters.create("legacy")
        try:
            failure = _interpreters.run_string(interp, "import parley.guildgate")
        finally:
            _interpreters.destroy(interp)
        print(json.dumps([failure.type.__name__, failure.msg]))
    """)
    assert result == ["ImportError", "Interpreter change detected - this module can only be "
                                      "loaded into one interpreter per process."]


# --- the class -------------------------------------------------------------------

def test_class_identity(gg):
    G = gg.GuildGate
    assert (G.__name__, G.__qualname__, G.__module__) == ("GuildGate", "GuildGate", "parley.guildgate")
    assert G.__bases__ == (parley.base.BaseParley,) and type(G) is type
    assert G.__doc__ == CLASS_DOC
    own = [k for k in vars(G) if k not in ("__dict__", "__weakref__", "__static_attributes__",
                                           "__firstlineno__")]
    # type() takes __qualname__ out of the namespace it is given.
    assert own == ["__module__", "__doc__", "platform_name", "__init__", "start", "stop",
                   "send_message", "stream_message", "status", "wait_until_ready"]
    assert G.platform_name == "discord"


def test_class_creation_resolves_bases_and_prepares_the_namespace():
    # parley.base offers a BaseParley that is not a class but resolves to one
    # whose metaclass records __prepare__ and the call that makes the class.
    result = run_python("""
        import json, sys, types
        calls = []
        class Namespace(dict):
            def __setitem__(self, key, value):
                calls.append(("set", key)); super().__setitem__(key, value)
        class Meta(type):
            @classmethod
            def __prepare__(mcls, *args, **kwargs):
                calls.append(("prepare", [a if isinstance(a, str) else [b.__name__ for b in a]
                                          for a in args], kwargs))
                return Namespace()
            def __new__(mcls, *args, **kwargs):
                calls.append(("new", len(args), kwargs, type(args[2]).__name__))
                return super().__new__(mcls, *args)
        class RealBase(metaclass=Meta):
            def __init__(self, **kwargs):
                pass
        class Alias:
            def __mro_entries__(self, bases):
                calls.append(("mro_entries", len(bases)))
                return (RealBase,)
        alias = Alias()
        calls.clear()
        base = types.ModuleType("parley.base")
        base.BaseParley, base.ChatMessage, base.ChatResponse = alias, object, object
        sys.modules["parley.base"] = base
        import parley.guildgate as gg
        G = gg.GuildGate
        print(json.dumps({"calls": calls, "bases": [b.__name__ for b in G.__bases__],
                          "orig": G.__orig_bases__[0] is alias}))
    """)
    assert result == {
        "calls": [["mro_entries", 1],
                  ["prepare", ["GuildGate", ["RealBase"]], {}],
                  ["set", "__module__"], ["set", "__qualname__"], ["set", "__doc__"],
                  ["set", "__orig_bases__"], ["set", "platform_name"], ["set", "__init__"],
                  ["set", "start"], ["set", "stop"], ["set", "send_message"],
                  ["set", "stream_message"], ["set", "status"], ["set", "wait_until_ready"],
                  ["new", 3, {}, "Namespace"]],
        "bases": ["RealBase"], "orig": True}


def test_class_creation_failure_reports_its_line():
    # A metaclass that refuses the `start` entry fails the import at line 38.
    result = run_python("""
        import json, sys, types, traceback
        class Namespace(dict):
            def __setitem__(self, key, value):
                if key == "start":
                    raise KeyError("no start here")
                super().__setitem__(key, value)
        class Meta(type):
            @classmethod
            def __prepare__(mcls, name, bases):
                return Namespace()
        base = types.ModuleType("parley.base")
        base.BaseParley = Meta("BaseParley", (), {})
        base.ChatMessage = base.ChatResponse = object
        sys.modules["parley.base"] = base
        try:
            import parley.guildgate
        except KeyError as e:
            print(json.dumps([(f.lineno, f.name) for f in traceback.extract_tb(e.__traceback__)
                              if f.filename == "parley/guildgate"]))
    """)
    assert result == [[38, "init parley.guildgate"]]


FUNCTIONS = [
    # name, qualname, first line, doc, argcount, varnames, coroutine
    ("__init__", "GuildGate.__init__", 31, "GuildGate.__init__(self, **kwargs)", 1,
     ("self", "kwargs"), False),
    ("start", "GuildGate.start", 38, "GuildGate.start(self)\n\nstart Discord Bot", 1,
     ("self", "on_ready", "on_message", "e"), True),
    ("stop", "GuildGate.stop", 106, "GuildGate.stop(self)\n\nstop Discord Bot", 1,
     ("self",), True),
    ("send_message", "GuildGate.send_message", 113,
     "GuildGate.send_message(self, response: ChatResponse) -> bool\n\nsend message to Discord",
     2, ("self", "response", "channel", "text", "chunks", "chunk", "e", "i"), True),
    ("stream_message", "GuildGate.stream_message", 160,
     "GuildGate.stream_message(self, response: ChatResponse, chunks: AsyncIterable[str] | "
     "Iterable[str]) -> bool\n\nsend an answer to Discord while it is written, as one message "
     "that grows",
     3, ("self", "response", "chunks", "channel", "text", "chunk", "e", "piece"), True),
]


@pytest.mark.parametrize("name, qualname, line, doc, argcount, varnames, is_coroutine", FUNCTIONS)
def test_method_identity(gg, name, qualname, line, doc, argcount, varnames, is_coroutine):
    f = vars(gg.GuildGate)[name]
    assert (f.__name__, f.__qualname__, f.__module__, f.__doc__) == (
        name, qualname, "parley.guildgate", doc)
    assert f.__defaults__ is None and f.__kwdefaults__ is None
    assert f.__globals__ is vars(gg)
    code = f.__code__
    assert (code.co_name, code.co_filename, code.co_firstlineno) == (name, "parley/guildgate", line)
    assert (code.co_argcount, code.co_varnames) == (argcount, varnames)
    assert bool(code.co_flags & inspect.CO_COROUTINE) is is_coroutine
    assert bool(code.co_flags & inspect.CO_VARKEYWORDS) is (name == "__init__")
    assert inspect.iscoroutinefunction(f) is is_coroutine
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        assert asyncio.iscoroutinefunction(f) is is_coroutine
    if is_coroutine:
        assert f._is_coroutine is asyncio.coroutines._is_coroutine
    else:
        assert not hasattr(f, "_is_coroutine")


def test_methods_bind_and_describe_themselves(gg):
    G = gg.GuildGate
    adapter = G(token="t")
    bound = adapter.send_message
    assert inspect.ismethod(bound) and bound.__func__ is G.send_message and bound.__self__ is adapter
    assert inspect.iscoroutinefunction(bound)
    assert str(inspect.signature(G.send_message)) == "(self, response: 'ChatResponse') -> 'bool'"
    assert str(inspect.signature(bound)) == "(response: 'ChatResponse') -> 'bool'"
    assert str(inspect.signature(G.__init__)) == "(self, **kwargs)"
    assert list(G.send_message.__annotations__.items()) == [("response", "ChatResponse"),
                                                            ("return", "bool")]
    assert typing.get_type_hints(G.send_message) == {"response": parley.base.ChatResponse,
                                                      "return": bool}
    assert str(inspect.signature(G.stream_message)) == (
        "(self, response: 'ChatResponse', chunks: 'AsyncIterable[str] | Iterable[str]') -> 'bool'")
    assert list(G.stream_message.__annotations__.items()) == [
        ("response", "ChatResponse"), ("chunks", "AsyncIterable[str] | Iterable[str]"),
        ("return", "bool")]
    assert G.start.__annotations__ == {} and G.__init__.__annotations__ == {}
    assert repr(G.stop).startswith("<function GuildGate.stop at 0x")


# --- the constructor -------------------------------------------------------------

def test_constructor_prepares_an_idle_adapter(gg, monkeypatch):
    seen = []
    original = parley.base.BaseParley.__init__

    def recording(self, *args, **kwargs):
        seen.append((args, kwargs))
        original(self, **kwargs)

    monkeypatch.setattr(parley.base.BaseParley, "__init__", recording)
    plain = gg.GuildGate()
    configured = gg.GuildGate(token="s3cret", extra=1)
    assert seen == [((), {}), ((), {"token": "s3cret", "extra": 1})]
    for adapter in (plain, configured):
        assert adapter._client is None and not hasattr(adapter, "_running")
        assert adapter._intents.message_content is True and adapter._intents.members is True
        assert adapter.platform_name == "discord"
    assert configured.token == "s3cret" and "s3cret" not in repr(configured)


def test_host_subclass_reaches_the_base_initialiser_once(gg, monkeypatch):
    seen = []
    original = parley.base.BaseParley.__init__
    monkeypatch.setattr(parley.base.BaseParley, "__init__",
                        lambda self, **kw: (seen.append(type(self).__name__), original(self, **kw)))

    class HostAdapter(gg.GuildGate):
        def __init__(self, **kwargs):
            super().__init__(**kwargs)
            self.extra = True

    adapter = HostAdapter(token="t")
    assert seen == ["HostAdapter"] and adapter.extra and adapter._client is None


class KeywordsSeen:
    """A non-function callable as the base initialiser: it is called as is."""

    def __init__(self, seen):
        self.seen = seen

    def __call__(self, **kwargs):
        self.seen.append((kwargs, list(kwargs.items())))


def recording_initialiser(seen):
    def init(self, **kwargs):
        seen.append((kwargs, list(kwargs.items())))
        kwargs["added"] = True  # the base's own dict: no later call sees this
    return init


def split_initialiser(seen):
    def init(self, token=None, **rest):
        seen.append((rest, list(rest.items()) + [("token", token)]))
    return init


@pytest.mark.parametrize("make_init", [recording_initialiser, split_initialiser,
                                       lambda seen: staticmethod(KeywordsSeen(seen))],
                         ids=["**kwargs", "named and **rest", "callable object"])
@pytest.mark.parametrize("count", [1, 8, 9, 40])
def test_base_initialiser_gets_a_fresh_dict_of_the_keywords_in_order(gg, monkeypatch, make_init,
                                                                    count):
    seen = []
    monkeypatch.setattr(parley.base.BaseParley, "__init__", make_init(seen))
    given = {"token": "t"} | {f"k{count - i}": object() for i in range(count)}
    gg.GuildGate(**given)
    gg.GuildGate(**given)
    assert len(seen) == 2 and seen[0][0] is not seen[1][0]
    for _, items in seen:
        if make_init is split_initialiser:
            items = [("token", "t")] + items[:-1]  # token was taken out first
        assert [key for key, _ in items] == list(given)
        assert all(value is given[key] for key, value in items)


@pytest.mark.parametrize("call, message", [
    (lambda G: G({"token": "t"}), "__init__() takes exactly 1 positional argument (2 given)"),
    (lambda G: G.__init__(), "__init__() takes exactly 1 positional argument (0 given)"),
    (lambda G: G.__init__(object.__new__(G), object.__new__(G)),
     "__init__() takes exactly 1 positional argument (2 given)"),
    (lambda G: G.__init__(object.__new__(G), self=1),
     "__init__() got multiple values for keyword argument 'self'"),
])
def test_constructor_argument_errors(gg, monkeypatch, call, message):
    reached = []
    monkeypatch.setattr(parley.base.BaseParley, "__init__", lambda self, **kw: reached.append(kw))
    with pytest.raises(TypeError) as info:
        call(gg.GuildGate)
    assert str(info.value) == message
    assert module_entries(info.value) == [(31, "parley.guildgate.GuildGate.__init__")]
    assert reached == []


def test_constructor_takes_its_instance_by_keyword(gg):
    adapter = object.__new__(gg.GuildGate)
    assert gg.GuildGate.__init__(self=adapter, token="t") is None
    assert adapter.token == "t" and adapter._client is None


def test_constructor_failures_report_their_step(gg, monkeypatch, fake_discord):
    def failing_base(self, **kw):
        raise Boom("base")

    with monkeypatch.context() as m:
        m.setattr(parley.base.BaseParley, "__init__", failing_base)
        adapter = object.__new__(gg.GuildGate)
        with pytest.raises(Boom) as info:
            adapter.__init__(token="t")
        assert module_entries(info.value) == [(32, "parley.guildgate.GuildGate.__init__")]
        assert not hasattr(adapter, "_client") and not hasattr(adapter, "_intents")

    class BrokenIntents:
        @classmethod
        def default(cls):
            raise Boom("intents")

    fake_discord.Intents = BrokenIntents
    adapter = object.__new__(gg.GuildGate)
    with pytest.raises(Boom) as info:
        adapter.__init__(token="t")
    assert module_entries(info.value) == [(34, "parley.guildgate.GuildGate.__init__")]
    assert adapter._client is None and not hasattr(adapter, "_intents")

    class FrozenIntents:
        __slots__ = ("message_content",)

        @classmethod
        def default(cls):
            obj = cls()
            obj.message_content = False
            return obj

    fake_discord.Intents = FrozenIntents
    adapter = object.__new__(gg.GuildGate)
    with pytest.raises(AttributeError) as info:
        adapter.__init__()
    assert module_entries(info.value) == [(36, "parley.guildgate.GuildGate.__init__")]
    assert adapter._intents.message_content is True


def test_super_starts_from_guildgate_even_if_rebound(gg, monkeypatch):
    # The constructor took `super` from the builtins when the module loaded.
    monkeypatch.setattr(builtins, "super", None)
    adapter = gg.GuildGate(token="t")
    assert adapter.token == "t"
