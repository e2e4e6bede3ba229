"""Calling the class: every way of making an adapter gives the same instance,
arguments and failures, also after the class or its base is changed."""

import sys

import pytest

import parley.base
from conftest import module_entries, run_python


def test_every_way_of_calling_the_class_constructs_alike(gg, base_calls):
    given = {"token": "t", "extra": 1}
    made = [
        gg.GuildGate(token="t", extra=1),
        gg.GuildGate(**given),
        type.__call__(gg.GuildGate, token="t", extra=1),
        type(gg.GuildGate).__call__(gg.GuildGate, **given),
    ]
    assert given == {"token": "t", "extra": 1}
    assert base_calls == [{"token": "t", "extra": 1}] * 4
    for adapter in made:
        assert type(adapter) is gg.GuildGate
        assert adapter._client is None and adapter._intents.members is True
    # A subclass without an __init__ of its own is made the same way.
    class Host(gg.GuildGate):
        pass

    assert type(Host(token="t")) is Host and base_calls[-1] == {"token": "t"}


@pytest.mark.parametrize("call, message", [
    (lambda cls: cls({"token": "t"}),
     "__init__() takes exactly 1 positional argument (2 given)"),
    (lambda cls: cls(1, 2, token="t"),
     "__init__() takes exactly 1 positional argument (3 given)"),
    (lambda cls: cls(self=1),
     "__init__() got multiple values for keyword argument 'self'"),
])
def test_wrong_arguments_fail_in_the_constructor(gg, base_calls, call, message):
    with pytest.raises(TypeError) as info:
        call(gg.GuildGate)
    assert str(info.value) == message
    assert module_entries(info.value) == [(31, "parley.guildgate.GuildGate.__init__")]
    assert base_calls == []


def test_a_non_str_keyword_is_refused_before_the_constructor(gg, base_calls):
    with pytest.raises(TypeError, match="keywords must be strings") as info:
        gg.GuildGate(**{1: 2})
    assert module_entries(info.value) == [] and base_calls == []


def test_a_failing_base_leaves_no_instance_behind(gg, monkeypatch):
    def failing(self, **kwargs):
        raise LookupError("base refused")

    monkeypatch.setattr(parley.base.BaseParley, "__init__", failing)
    with pytest.raises(LookupError, match="base refused") as info:
        gg.GuildGate(token="t")
    assert module_entries(info.value) == [(32, "parley.guildgate.GuildGate.__init__")]


def test_deep_recursion_still_stops_with_recursion_error(gg):
    def nested(depth):
        return nested(depth + 1) if depth < sys.getrecursionlimit() * 2 else gg.GuildGate()

    with pytest.raises(RecursionError):
        nested(0)


def test_a_changed_class_is_called_as_changed():
    # In a process of its own: the class's __init__ replaced, then its
    # base's __init__, then its __new__, each change honoured at once.
    result = run_python("""
        import json
        import parley.guildgate as gg
        import parley.base

        seen = []
        original = gg.GuildGate.__init__
        gg.GuildGate(token="t")

        def replaced(self, **kwargs):
            seen.append(("replaced", sorted(kwargs)))

        gg.GuildGate.__init__ = replaced
        first = gg.GuildGate(token="t")
        seen.append(("has _intents", hasattr(first, "_intents")))
        gg.GuildGate.__init__ = original

        def base_init(self, **kwargs):
            seen.append(("base", sorted(kwargs)))

        parley.base.BaseParley.__init__ = base_init
        last = gg.GuildGate(token="t", logger=None)
        seen.append(("has _intents", hasattr(last, "_intents")))

        class Made:
            pass

        def new(cls, **kwargs):
            seen.append(("new", sorted(kwargs)))
            return Made()

        gg.GuildGate.__new__ = new
        seen.append(("made", type(gg.GuildGate(token="t")).__name__))
        print(json.dumps(seen))
    """)
    assert result == [["replaced", ["token"]], ["has _intents", False],
                      ["base", ["logger", "token"]], ["has _intents", True],
                      ["new", ["token"]], ["made", "Made"]]


class _Recorded:
    """A callable class attribute with a __get__ of its own, as super() binds it."""

    def __init__(self, seen):
        self.seen = seen

    def __get__(self, obj, owner):
        self.seen.append(("get", type(obj).__name__, owner.__name__))
        return lambda **kwargs: self.seen.append(("called", sorted(kwargs)))


def _mixin_inits(seen):
    """The __init__ a class between the adapter and BaseParley may have."""
    def plain(self, **kwargs):
        seen.append(("plain", type(self).__name__, sorted(kwargs)))
        parley.base.BaseParley.__init__(self, **kwargs)

    def static(**kwargs):
        seen.append(("static", sorted(kwargs)))

    return {"a function": plain, "a staticmethod": staticmethod(static),
            "a descriptor": _Recorded(seen), "none (BaseParley's)": None}


@pytest.mark.parametrize("kind", list(_mixin_inits([])))
def test_the_base_initialiser_is_found_as_super_finds_it(gg, kind):
    # The same class shape over the module's constructor and over a Python
    # one calling super().__init__(**kwargs): the same calls, in order.
    class Twin(parley.base.BaseParley):
        def __init__(self, **kwargs):
            super().__init__(**kwargs)

    results = []
    for adapter_class in (gg.GuildGate, Twin):
        seen = []
        init = _mixin_inits(seen)[kind]
        mixin = type("Mixin", (parley.base.BaseParley,), {} if init is None else {"__init__": init})
        host = type("Host", (adapter_class, mixin), {})
        made = host(token="t", extra=1)
        # The lookup is made at each call: a replaced entry is seen at once.
        mixin.__init__ = lambda self, **kwargs: seen.append(("replaced", sorted(kwargs)))
        host(token="u")
        results.append((seen, getattr(made, "token", None)))
    assert results[0] == results[1]
    assert results[0][0][-1] == ("replaced", ["token"])


def test_the_constructor_on_a_foreign_object_fails_as_super_does(gg):
    class GuildGate(parley.base.BaseParley):
        def __init__(self, **kwargs):
            super().__init__(**kwargs)

    messages = []
    for cls in (gg.GuildGate, GuildGate):
        with pytest.raises(TypeError) as info:
            cls.__init__(object(), token="t")
        messages.append(str(info.value))
    assert messages[0] == messages[1]
    assert "is not an instance or subtype of type" in messages[0]


def _made_at_run_time(name):
    return "".join(list(name))  # an equal str that is not the interned one


@pytest.mark.parametrize("call, order", [
    (lambda cls, log: cls(token="t", logger=log), ["token", "logger"]),
    (lambda cls, log: cls(logger=log, token="t"), ["logger", "token"]),
    (lambda cls, log: cls(**{_made_at_run_time("token"): "t", _made_at_run_time("logger"): log}),
     ["token", "logger"]),
    (lambda cls, log: type.__call__(cls, token="t", logger=log), ["token", "logger"]),
    (lambda cls, log: cls.__new__(cls).__init__(token="t", logger=log), ["token", "logger"]),
], ids=["keywords", "other order", "names made at run time", "type.__call__", "__init__"])
def test_the_usual_keywords_reach_the_base_as_given(gg, base_calls, call, order, log):
    made = call(gg.GuildGate, log)
    assert base_calls == [{"token": "t", "logger": log}]
    assert list(base_calls[0]) == order
    if made is not None:
        assert made.token == "t" and made.logger is log and made.config == {}
        assert made._client is None and made._intents.members is True
