"""The parameter schema, the SSH defaults, the cleansing of a caller's configuration into the
record, and the record class (ZenvikVar) as the module uses it."""

from __future__ import annotations

import copy
from collections.abc import Callable, Iterator, Mapping, MutableMapping
from typing import Any

import pytest
from hostile import GOOD, Boom, fresh, hostile, raises_same
from hostile import entries as methods_passed
from zenvik_var import ZenvikVar

import redis_main

ZRM = redis_main.ZenvikRedisMain
H, P = "127.0.0.1", 6379
MAXC = 2147483648
SSH_KEYS = ["ssh", "ssh_host", "ssh_port", "ssh_user", "ssh_password", "ssh_rsa", "ssh_rsa_pwd"]

# The message pieces, with the full-width colon, comma and semicolon spelled as code points.
MISSING = "缺少必填参数\uff1a"
BAD_DECODE = "参数decode_responses预设值不正确\uff0c可选\uff1a[True, False]"
SEP = "\uff1b"


@pytest.fixture
def bare() -> ZRM:
    """An instance on which no constructor ran: no attribute at all yet."""
    obj = ZRM.__new__(ZRM)
    assert vars(obj) == {}
    return obj


def typed(items: Any) -> dict[str, tuple[type, Any]]:
    # 1 == True and 1.0 == True, so compare types as well as values.
    return {k: (type(v), v) for k, v in dict(items).items()}


def entries(entry: dict[str, Any]) -> list[tuple[str, type, Any]]:
    """A schema entry's items in order, each with the type of its value."""
    return [(k, type(v), v) for k, v in entry.items()]


# -- schema and SSH defaults ----------------------------------------------------------------------


def test_schema_is_the_six_parameters_in_order(bare: ZRM) -> None:
    assert bare._set_params_dict() is None
    schema = bare._params_dict
    assert type(schema) is dict
    assert list(schema) == ["host", "port", "password", "database", "decode_responses", "max_connections"]
    assert entries(schema["host"]) == [("type", bool, True)]
    assert entries(schema["port"]) == [("type", bool, True)]
    assert entries(schema["password"]) == [("type", bool, False)]
    assert entries(schema["database"]) == [("type", bool, False), ("default", int, 0)]
    assert entries(schema["decode_responses"]) == [
        ("type", bool, False),
        ("default", bool, True),
        ("optional", list, [True, False]),
    ]
    assert entries(schema["max_connections"]) == [("type", bool, False), ("default", int, 2**31)]
    for entry in schema.values():
        assert type(entry) is dict
        assert entry["type"] is True or entry["type"] is False
    assert schema["host"].get("default") is None and "optional" not in schema["host"]
    assert [type(x) for x in schema["decode_responses"]["optional"]] == [bool, bool]
    assert schema["decode_responses"]["optional"][0] is True
    assert schema["decode_responses"]["optional"][1] is False


def test_schema_shares_its_integers_and_renews_its_containers(bare: ZRM) -> None:
    other = ZRM.__new__(ZRM)
    bare._set_params_dict()
    first = bare._params_dict
    first["extra"] = {"type": True}
    bare._set_params_dict()
    second = bare._params_dict
    other._set_params_dict()
    third = other._params_dict

    assert "extra" not in second and second is not first
    for name in second:
        assert second[name] is not first[name]
    assert second["decode_responses"]["optional"] is not first["decode_responses"]["optional"]
    for table in (second, third):
        assert table["database"]["default"] is first["database"]["default"]
        assert table["max_connections"]["default"] is first["max_connections"]["default"]
    assert first["max_connections"]["default"] == MAXC


def test_ssh_defaults_are_seven_nones_renewed_per_call(bare: ZRM) -> None:
    assert bare._set_default_params() is None
    first = bare._default_params
    assert type(first) is dict
    assert list(first.items()) == [(key, None) for key in SSH_KEYS]
    first["ssh"] = True
    assert bare._set_default_params() is None
    assert bare._default_params is not first
    assert list(bare._default_params.items()) == [(key, None) for key in SSH_KEYS]


# -- cleansing ------------------------------------------------------------------------------------

HP = {"host": H, "port": P}
DEFAULTS = {"decode_responses": True, "max_connections": MAXC}

CLEANSE_CASES = [
    pytest.param(HP, {**HP, **DEFAULTS}, None, id="host-port"),
    pytest.param({}, DEFAULTS, MISSING + "['host', 'port']", id="empty"),
    pytest.param(
        {"host": "", "port": 0}, {"host": "", "port": 0, **DEFAULTS}, MISSING + "['host', 'port']", id="false-host-port"
    ),
    pytest.param(
        {"host": None, "port": P}, {"host": None, "port": P, **DEFAULTS}, MISSING + "['host']", id="host-None"
    ),
    pytest.param({"port": P}, {"port": P, **DEFAULTS}, MISSING + "['host']", id="no-host"),
    pytest.param({"host": H}, {"host": H, **DEFAULTS}, MISSING + "['port']", id="no-port"),
    pytest.param(
        {**HP, "decode_responses": "yes"},
        {**HP, "decode_responses": "yes", "max_connections": MAXC},
        BAD_DECODE,
        id="decode-text",
    ),
    pytest.param(
        {**HP, "decode_responses": 2}, {**HP, "decode_responses": 2, "max_connections": MAXC}, BAD_DECODE, id="decode-2"
    ),
    pytest.param(
        {"port": P, "decode_responses": "yes"},
        {"port": P, "decode_responses": "yes", "max_connections": MAXC},
        MISSING + "['host']" + SEP + BAD_DECODE,
        id="missing-and-bad-choice",
    ),
    pytest.param(
        {"decode_responses": [1]},
        {"decode_responses": [1], "max_connections": MAXC},
        MISSING + "['host', 'port']" + SEP + BAD_DECODE,
        id="everything-wrong",
    ),
    pytest.param({**HP, "decode_responses": None}, {**HP, **DEFAULTS}, None, id="decode-None"),
    pytest.param({**HP, "decode_responses": ""}, {**HP, **DEFAULTS}, None, id="decode-empty-text"),
    pytest.param(
        {**HP, "decode_responses": 1}, {**HP, "decode_responses": 1, "max_connections": MAXC}, None, id="decode-1"
    ),
    pytest.param(
        {**HP, "decode_responses": 1.0}, {**HP, "decode_responses": 1.0, "max_connections": MAXC}, None, id="decode-1.0"
    ),
    # A false value that is one of the choices stays, so undecoded responses can be asked for.
    pytest.param(
        {**HP, "decode_responses": False},
        {**HP, "decode_responses": False, "max_connections": MAXC},
        None,
        id="decode-False",
    ),
    pytest.param(
        {**HP, "decode_responses": 0}, {**HP, "decode_responses": 0, "max_connections": MAXC}, None, id="decode-0"
    ),
    pytest.param(
        {**HP, "max_connections": 0}, {**HP, "max_connections": MAXC, "decode_responses": True}, None, id="max-0"
    ),
    pytest.param(
        {**HP, "max_connections": None}, {**HP, "max_connections": MAXC, "decode_responses": True}, None, id="max-None"
    ),
    pytest.param(
        {**HP, "max_connections": "10"}, {**HP, "max_connections": "10", "decode_responses": True}, None, id="max-text"
    ),
    pytest.param({**HP, "database": 0}, {**HP, "database": 0, **DEFAULTS}, None, id="database-0"),
    pytest.param({**HP, "database": 5}, {**HP, "database": 5, **DEFAULTS}, None, id="database-5"),
    pytest.param({**HP, "password": ""}, {**HP, "password": "", **DEFAULTS}, None, id="password-empty"),
    pytest.param({**HP, "password": None}, {**HP, "password": None, **DEFAULTS}, None, id="password-None"),
    pytest.param(
        {**HP, "colour": ["blue"], "ssh": False},
        {**HP, "colour": ["blue"], "ssh": False, **DEFAULTS},
        None,
        id="unknown-key",
    ),
    pytest.param(
        {"colour": "red"}, {"colour": "red", **DEFAULTS}, MISSING + "['host', 'port']", id="unknown-key-failing"
    ),
]


@pytest.mark.parametrize("config, record, error", CLEANSE_CASES)
def test_cleansing(bare: ZRM, config: dict[str, Any], record: dict[str, Any], error: str | None) -> None:
    config = copy.copy(config)
    before = list(config.items())

    if error is None:
        assert bare._cleanse_params(config) is None
        # The caller's mapping: its own keys, then the SSH keys it lacked, each None, in order.
        own = [key for key, _ in before]
        added = [(key, None) for key in SSH_KEYS if key not in own]
        assert list(config.items()) == before + added
        assert list(bare._default_params) == SSH_KEYS
    else:
        with pytest.raises(Exception) as caught:
            bare._cleanse_params(config)
        assert type(caught.value) is Exception
        assert caught.value.args == (error,)
        assert list(config.items()) == before
        assert not hasattr(bare, "_default_params")

    # The record is there in both cases, with the caller's entries and the defaults written.
    assert type(bare._config) is ZenvikVar
    assert typed(bare._config.todict()) == typed(record)
    assert list(bare._params_dict) == ["host", "port", "password", "database", "decode_responses", "max_connections"]
    for absent in {"password", "database", *SSH_KEYS} - set(record):
        assert bare._config.get(absent) is None
        assert getattr(bare._config, absent) is None


def test_messages_use_full_width_punctuation_only(bare: ZRM) -> None:
    with pytest.raises(Exception) as caught:
        bare._cleanse_params({"decode_responses": "yes"})
    text = caught.value.args[0]
    assert text.encode("utf-8") == (
        b"\xe7\xbc\xba\xe5\xb0\x91\xe5\xbf\x85\xe5\xa1\xab\xe5\x8f\x82\xe6\x95\xb0\xef\xbc\x9a"
        b"['host', 'port']\xef\xbc\x9b"
        b"\xe5\x8f\x82\xe6\x95\xb0decode_responses\xe9\xa2\x84\xe8\xae\xbe\xe5\x80\xbc\xe4\xb8\x8d"
        b"\xe6\xad\xa3\xe7\xa1\xae\xef\xbc\x8c\xe5\x8f\xaf\xe9\x80\x89\xef\xbc\x9a[True, False]"
    )
    assert ":" not in text and ";" not in text


# Refused mappings: the refusal's text, and the one note that says the same in English.
NEED = "required parameters missing: "
WRONG_DECODE = "parameter decode_responses has a wrong value, the choices are [True, False]"
REFUSALS = [
    pytest.param({}, MISSING + "['host', 'port']", NEED + "['host', 'port']", id="empty"),
    pytest.param({"port": P}, MISSING + "['host']", NEED + "['host']", id="no-host"),
    pytest.param({"host": H, "port": 0}, MISSING + "['port']", NEED + "['port']", id="false-port"),
    pytest.param(
        {"hots": H, "port": P}, MISSING + "['host']", NEED + "['host'] (did you mean 'host' for 'hots'?)", id="swapped"
    ),
    pytest.param(
        {"hst": H, "prot": P, "ports": P},
        MISSING + "['host', 'port']",
        NEED + "['host', 'port'] (did you mean 'host' for 'hst', 'port' for 'prot'?)",
        id="two-typos-first-near-key",
    ),
    pytest.param(
        {"ghost": H, "port": P}, MISSING + "['host']", NEED + "['host'] (did you mean 'host' for 'ghost'?)", id="added"
    ),
    pytest.param({"hoster": H, "HOST": H, "port": P}, MISSING + "['host']", NEED + "['host']", id="two-edits-away"),
    pytest.param({**HP, "decode_responses": "yes"}, BAD_DECODE, WRONG_DECODE, id="decode-text"),
    pytest.param({**HP, "decode_responses": 0.5}, BAD_DECODE, WRONG_DECODE, id="decode-half"),
    pytest.param(
        {"hots": H, "port": P, "decode_responses": 2},
        MISSING + "['host']" + SEP + BAD_DECODE,
        NEED + "['host'] (did you mean 'host' for 'hots'?); " + WRONG_DECODE,
        id="typo-and-bad-decode",
    ),
]


@pytest.mark.parametrize("config, text, note", REFUSALS)
def test_a_refusal_says_it_again_in_a_note(bare: ZRM, config: dict[str, Any], text: str, note: str) -> None:
    with pytest.raises(Exception) as caught:
        bare._cleanse_params(config)
    assert type(caught.value) is Exception
    assert caught.value.args == (text,)
    assert caught.value.__notes__ == [note]


def test_the_note_reuses_the_texts_of_the_refusal(bare: ZRM) -> None:
    # A schema an override supplies: its choices are shown once, in both languages alike.
    shown: list[int] = []

    class Choice:
        def __repr__(self) -> str:
            shown.append(1)
            return "YES"

    bare._set_params_dict = lambda: setattr(bare, "_params_dict", {"decode_responses": {"optional": [Choice()]}})
    with pytest.raises(Exception) as caught:
        bare._cleanse_params({"decode_responses": "x"})
    assert caught.value.args == ("参数decode_responses预设值不正确\uff0c可选\uff1a[YES]",)
    assert caught.value.__notes__ == ["parameter decode_responses has a wrong value, the choices are [YES]"]
    assert len(shown) == 1


def test_ssh_keys_the_caller_gave_are_kept(bare: ZRM) -> None:
    config = {**HP, "ssh": True, "ssh_host": "jump", "ssh_port": 0}
    bare._cleanse_params(config)
    assert list(config.items()) == [
        *HP.items(),
        ("ssh", True),
        ("ssh_host", "jump"),
        ("ssh_port", 0),
        ("ssh_user", None),
        ("ssh_password", None),
        ("ssh_rsa", None),
        ("ssh_rsa_pwd", None),
    ]
    assert bare._config.todict() == {**HP, "ssh": True, "ssh_host": "jump", "ssh_port": 0, **DEFAULTS}
    for key in ["ssh_user", "ssh_password", "ssh_rsa", "ssh_rsa_pwd"]:
        assert bare._config.get(key) is None


def test_none_config_is_refused_before_anything_is_stored(bare: ZRM) -> None:
    with pytest.raises(TypeError) as caught:
        bare._cleanse_params(None)
    assert caught.value.args == ("argument after ** must be a mapping, not NoneType",)
    assert vars(bare) == {}


def test_list_of_pairs_builds_the_record_then_fails_on_keys(bare: ZRM) -> None:
    pairs = [("host", H), ("port", P)]
    with pytest.raises(AttributeError, match="'list' object has no attribute 'keys'"):
        bare._cleanse_params(pairs)
    assert bare._config.todict() == {**HP, **DEFAULTS}
    assert list(bare._default_params) == SSH_KEYS
    assert pairs == [("host", H), ("port", P)]


class Settings(MutableMapping[str, Any]):
    """A mapping that is not a dict; records what the cleansing asks of it."""

    def __init__(self, **entries: Any) -> None:
        self.data = dict(entries)
        self.calls: list[str] = []

    def __getitem__(self, key: str) -> Any:
        return self.data[key]

    def __setitem__(self, key: str, value: Any) -> None:
        self.data[key] = value

    def __delitem__(self, key: str) -> None:
        del self.data[key]

    def __iter__(self) -> Iterator[str]:
        return iter(self.data)

    def __len__(self) -> int:
        return len(self.data)

    def keys(self) -> Any:
        self.calls.append("keys")
        return super().keys()

    def update(self, *args: Any, **kwargs: Any) -> None:
        self.calls.append("update")
        super().update(*args, **kwargs)


def test_mapping_that_is_not_a_dict_is_completed_through_keys_and_update(bare: ZRM) -> None:
    config = Settings(**HP, ssh_user="me")
    bare._cleanse_params(config)
    assert bare._config.todict() == {**HP, "ssh_user": "me", **DEFAULTS}
    assert list(config.data.items()) == [
        *HP.items(),
        ("ssh_user", "me"),
        *[(key, None) for key in SSH_KEYS if key != "ssh_user"],
    ]
    # dict(config) asked for keys once; then one keys() per SSH key and one update() per added key.
    assert config.calls == ["keys"] + ["keys", "update"] * 3 + ["keys"] + ["keys", "update"] * 3


def test_a_failing_then_passing_cleansing_keeps_only_the_second_record(bare: ZRM) -> None:
    with pytest.raises(Exception):  # noqa: B017  (the refusal is Exception itself)
        bare._cleanse_params({"host": H, "colour": "red"})
    first = bare._config
    assert first.todict() == {"host": H, "colour": "red", **DEFAULTS}

    config = {**HP, "max_connections": 5}
    bare._cleanse_params(config)
    assert bare._config is not first
    assert bare._config.todict() == {**HP, "max_connections": 5, "decode_responses": True}
    assert bare._config.colour is None
    assert list(config) == ["host", "port", "max_connections", *SSH_KEYS]


# -- decode_responses False reaches the pool ------------------------------------------------------


@pytest.mark.parametrize("flag", [False, 0])
def test_decode_responses_false_gives_bytes(make_config: Callable[..., dict[str, Any]], flag: int) -> None:
    obj = ZRM(make_config(decode_responses=flag))
    assert obj._config.decode_responses is flag
    obj._set("k", "v")
    assert obj._get("k") == b"v"
    assert obj._db_dict["0"].connection_kwargs["decode_responses"] is flag


def test_decode_responses_default_gives_text(make_config: Callable[..., dict[str, Any]]) -> None:
    obj = ZRM(make_config())
    obj._set("k", "v")
    assert obj._get("k") == "v"


# -- the record class -----------------------------------------------------------------------------


def test_record_class_offers_the_five_operations() -> None:
    assert redis_main.ZenvikVar is ZenvikVar
    rec = ZenvikVar(host=H, port=P, **{"odd key": 1, "_config": "x"})
    assert rec.get("host") == H and rec.host == H
    assert rec.get("odd key") == 1 and rec._config == "x"
    assert rec.get("password") is None and rec.password is None and rec.ssh is None

    assert rec.set("max_connections", MAXC) is None
    assert rec.get("max_connections") == MAXC and rec.max_connections == MAXC
    rec.set("port", 1)
    assert rec.port == 1

    plain = rec.todict()
    assert type(plain) is dict
    assert list(plain.items()) == [
        ("host", H),
        ("port", 1),
        ("odd key", 1),
        ("_config", "x"),
        ("max_connections", MAXC),
    ]


def test_record_after_cleansing_answers_attributes_like_get(bare: ZRM) -> None:
    bare._cleanse_params({**HP, "password": "pw"})
    rec = bare._config
    for name in ["host", "port", "password", "decode_responses", "max_connections", "ssh", "database"]:
        assert getattr(rec, name) is rec.get(name)
    assert rec.todict() == {**HP, "password": "pw", **DEFAULTS}


# --- hostile configurations, records, schema tables and loggers (see hostile.py) ------------------


CLEANSED = ("_config", "_params_dict")  # assigned before the schema walk
ALL_CLEANSED = (*CLEANSED, "_default_params")


class RecordingMapping(Mapping[str, Any]):
    """A mapping (not a dict) that records keys()/update() calls and can be made to fail."""

    def __init__(self, data: dict[str, Any], *, keys_fail_after: int | None = None, update_error: BaseException | None = None, keys_error: BaseException | None = None, getitem_error: BaseException | None = None) -> None:  # fmt: skip
        self.data = dict(data)
        self.calls: list[str] = []
        self.keys_fail_after = keys_fail_after
        self.keys_error = keys_error
        self.update_error = update_error
        self.getitem_error = getitem_error

    def keys(self) -> Any:  # type: ignore[override]
        self.calls.append("keys")
        if self.keys_error is not None and (
            self.keys_fail_after is None or self.calls.count("keys") > self.keys_fail_after
        ):
            raise self.keys_error
        return self.data.keys()

    def update(self, other: dict[str, Any]) -> None:
        self.calls.append("update")
        if self.update_error is not None:
            raise self.update_error
        self.data.update(other)

    def __getitem__(self, key: str) -> Any:
        if self.getitem_error is not None:
            raise self.getitem_error
        return self.data[key]

    def __iter__(self) -> Iterator[str]:
        return iter(self.data)

    def __len__(self) -> int:
        return len(self.data)


class KeyMapping(Mapping[Any, Any]):
    """A mapping of one key, which is hashed only when someone copies the mapping."""

    def __init__(self, key: Any) -> None:
        self.key = key

    def keys(self) -> Any:  # type: ignore[override]
        return [self.key]

    def __getitem__(self, key: Any) -> Any:
        return 1

    def __iter__(self) -> Iterator[Any]:
        return iter([self.key])

    def __len__(self) -> int:
        return 1


def value_case(key: str, *dunders: str, **answers: Any) -> Callable[[Boom], dict[str, Any]]:
    return lambda exc: {**GOOD, key: hostile(exc, *dunders, **answers)}


# (id, config factory, attributes present afterwards)
HOSTILE_CLEANSE_CASES: list[tuple[str, Callable[[Boom], Any], tuple[str, ...]]] = [
    ("host __bool__", value_case("host", "__bool__"), CLEANSED),
    ("port __bool__", value_case("port", "__bool__"), CLEANSED),
    ("password __bool__", value_case("password", "__bool__"), CLEANSED),
    ("database __bool__", value_case("database", "__bool__"), CLEANSED),
    ("max_connections __bool__", value_case("max_connections", "__bool__"), CLEANSED),
    ("decode_responses __eq__", value_case("decode_responses", "__eq__", __bool__=True), CLEANSED),
    ("false decode_responses __eq__", value_case("decode_responses", "__eq__", __bool__=False), CLEANSED),
    ("mapping keys()", lambda exc: RecordingMapping(GOOD, keys_error=exc), ()),
    ("mapping __getitem__", lambda exc: RecordingMapping(GOOD, getitem_error=exc), ()),
    ("key __hash__", lambda exc: KeyMapping(hostile(exc, "__hash__")), ()),
    ("keys() on completion", lambda exc: RecordingMapping(GOOD, keys_error=exc, keys_fail_after=1), ALL_CLEANSED),
    ("update() on completion", lambda exc: RecordingMapping(GOOD, update_error=exc), ALL_CLEANSED),
]


@pytest.mark.parametrize(
    ("make", "present"), [c[1:] for c in HOSTILE_CLEANSE_CASES], ids=[c[0] for c in HOSTILE_CLEANSE_CASES]
)
def test_cleansing_passes_the_exception_out(make: Callable[[Boom], Any], present: tuple[str, ...]) -> None:
    exc = Boom()
    config = make(exc)
    before = (
        dict(config.data)
        if isinstance(config, RecordingMapping)
        else {}
        if isinstance(config, KeyMapping)
        else dict(config)
    )
    inst = fresh()
    raises_same(exc, lambda: inst._cleanse_params(config), "_cleanse_params")
    assert tuple(a for a in ALL_CLEANSED if a in inst.__dict__) == present
    after = config.data if isinstance(config, RecordingMapping) else {} if isinstance(config, KeyMapping) else config
    assert after == before and list(after) == list(before), "the caller's mapping changed"


def test_str_subclass_key_that_fails_on_comparison() -> None:
    # A key that is a str subclass named like an SSH key but refusing comparison: the record
    # takes it (keyword names may be str subclasses), the completion step meets it.
    exc = Boom()

    class Key(str):
        def __eq__(self, other: object) -> bool:
            raise exc

        __hash__ = str.__hash__

    config = {**GOOD, Key("ssh"): 1}
    inst = fresh()
    raises_same(exc, lambda: inst._cleanse_params(config), "_cleanse_params")
    assert set(inst.__dict__) == set(ALL_CLEANSED)
    assert len(config) == 3


def test_value_never_looked_at_may_be_hostile() -> None:
    # Unknown keys and the SSH keys go into the record untested.
    exc = Boom()
    config = {
        **GOOD,
        "anything": hostile(exc, "__bool__", "__eq__", "__str__", "__repr__"),
        "ssh_host": hostile(exc, "__bool__"),
    }
    inst = fresh()
    assert inst._cleanse_params(config) is None
    assert list(config)[:4] == ["host", "port", "anything", "ssh_host"] and len(config) == 10


def test_truth_that_is_not_a_bool() -> None:
    class Odd:
        def __bool__(self) -> Any:
            return 1  # noqa: PLE0304  (not a bool, on purpose)

    with pytest.raises(TypeError, match="__bool__ should return bool, returned int") as info:
        fresh()._cleanse_params({**GOOD, "port": Odd()})
    assert methods_passed(info.value) == ["_cleanse_params"]


def test_non_text_key_is_refused_before_the_record_exists() -> None:
    inst = fresh()
    with pytest.raises(TypeError, match="keywords must be strings"):
        inst._cleanse_params({**GOOD, 1: "x"})
    assert "_config" not in inst.__dict__


class RecordBoom:
    """Makes ZenvikVar records (rebinding redis_main.ZenvikVar) whose operations raise."""

    def __init__(self, exc: BaseException, where: str) -> None:
        self.exc, self.where = exc, where
        base = redis_main.ZenvikVar
        outer = self

        class Record(base):  # type: ignore[misc, valid-type]
            __slots__ = ()

            def __init__(self, **entries: Any) -> None:
                if outer.where == "init":
                    raise outer.exc
                super().__init__(**entries)

            def get(self, name: str) -> Any:
                if outer.where == "get":
                    raise outer.exc
                return super().get(name)

            def set(self, name: str, value: Any) -> None:
                if outer.where == "set":
                    raise outer.exc
                super().set(name, value)

            def todict(self) -> dict[str, Any]:
                if outer.where == "todict":
                    raise outer.exc
                return super().todict()

            def __getattr__(self, name: str) -> Any:
                if outer.where == name:
                    raise outer.exc
                return super().__getattr__(name)

        self.Record = Record


@pytest.mark.parametrize(
    ("where", "config", "present"),
    [
        ("init", GOOD, ("_log",)),
        ("get", GOOD, ("_log", *CLEANSED)),
        ("set", GOOD, ("_log", *CLEANSED)),  # writing the default of decode_responses
        ("ssh", GOOD, ("_log", *ALL_CLEANSED)),  # the constructor reads the SSH switch
        ("todict", {**GOOD, "ssh": True}, ("_log", *ALL_CLEANSED)),
    ],
)
def test_record_operations_that_raise(
    monkeypatch: pytest.MonkeyPatch, where: str, config: dict[str, Any], present: tuple[str, ...]
) -> None:
    exc = Boom()
    boom = RecordBoom(exc, where)
    monkeypatch.setattr(redis_main, "ZenvikVar", boom.Record)
    inst = fresh()
    via = ["__init__"] if where in ("ssh", "todict") else ["__init__", "_cleanse_params"]
    raises_same(exc, lambda: inst.__init__(dict(config)), *via)
    assert tuple(inst.__dict__) == present
    if where == "todict":
        assert type(inst._config) is boom.Record  # still the cleansed record


def test_ssh_switch_whose_truth_raises() -> None:
    exc = Boom()
    inst = fresh()
    raises_same(exc, lambda: inst.__init__({**GOOD, "ssh": hostile(exc, "__bool__")}), "__init__")
    assert tuple(inst.__dict__) == ("_log", *ALL_CLEANSED)


def test_logger_that_raises(monkeypatch: pytest.MonkeyPatch) -> None:
    exc = Boom()

    def log(**_: Any) -> None:
        raise exc

    monkeypatch.setattr(redis_main, "ZenvikLog", log)
    inst = fresh()
    raises_same(exc, lambda: inst.__init__(dict(GOOD)), "__init__")
    assert inst.__dict__ == {}


@pytest.mark.parametrize("attribute", ["_params_dict", "_default_params"])
def test_schema_tables_replaced_by_none(attribute: str) -> None:
    inst = fresh()
    method = "_set_params_dict" if attribute == "_params_dict" else "_set_default_params"
    setattr(inst, method, lambda: setattr(inst, attribute, None))
    with pytest.raises(AttributeError, match=r"^'NoneType' object has no attribute 'items'$") as info:
        inst._cleanse_params(dict(GOOD))
    assert methods_passed(info.value) == ["_cleanse_params"]


@pytest.mark.parametrize("what", ["get", "choices __bool__", "choices __repr__"])
def test_schema_entry_that_raises(what: str) -> None:
    exc = Boom()
    inst = fresh()
    if what == "get":
        entry: Any = hostile(exc, "get")
        key = "host"
    elif what == "choices __bool__":
        entry = {"type": False, "optional": hostile(exc, "__bool__")}
        key = "decode_responses"
    else:  # the message text of a value outside its choices
        entry = {"type": False, "optional": [hostile(exc, "__repr__", "__eq__", __bool__=True)]}
        key = "decode_responses"
    inst._set_params_dict = lambda: setattr(inst, "_params_dict", {key: entry})
    config = {**GOOD, "decode_responses": "x"}
    raises_same(exc, lambda: inst._cleanse_params(config), "_cleanse_params")
    assert len(config) == 3
