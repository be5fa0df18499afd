"""Building and destroying a ZenvikRedisMain: the constructor's steps and the calls it makes, the
SSH step, the state a failing step leaves behind, and the destructor closing the pools.

The logger and the SSH component are replaced through the module's own names (the constructor
looks them up at every call); pools are replaced by recording objects in the registry. Only the
check that construction opens no connection talks to a real server.
"""

from __future__ import annotations

import contextlib
import gc
import sys
import weakref
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest
import redis
import zenvik_ssh
from fakes import RecordingPool, raising
from support import UNUSED_HOST, UNUSED_PORT, traceback_names, unused_config
from zenvik_var import ZenvikVar

import redis_main
from redis_main import ZenvikRedisMain

CLEANSED = {"host": UNUSED_HOST, "port": UNUSED_PORT, "decode_responses": True, "max_connections": 2147483648}
READY = ["_log", "_config", "_params_dict", "_default_params", "_db_dict"]
CONFIGURED = READY[:-1]


@contextlib.contextmanager
def unraisable() -> Iterator[list[Any]]:
    """Collects what the interpreter reports as unraisable (errors in destructors) meanwhile."""
    seen: list[Any] = []
    saved = sys.unraisablehook
    sys.unraisablehook = seen.append
    try:
        yield seen
    finally:
        sys.unraisablehook = saved


class Loggers:
    """Stands in for ZenvikLog: records every call and hands out a new object each time."""

    def __init__(self) -> None:
        self.calls: list[tuple[tuple, dict]] = []
        self.made: list[object] = []

    def __call__(self, *args: object, **kwargs: object) -> object:
        self.calls.append((args, kwargs))
        self.made.append(object())
        return self.made[-1]


@pytest.fixture
def logs(monkeypatch: pytest.MonkeyPatch) -> Loggers:
    loggers = Loggers()
    monkeypatch.setattr(redis_main, "ZenvikLog", loggers)  # restored after the test
    return loggers


class Tunnels:
    """Stands in for ZenvikSSH: records each construction and connect(), keeps only weak
    references to the tunnel objects, and hands out ``result`` from connect() (or raises
    ``fail``)."""

    def __init__(self) -> None:
        self.calls: list[tuple[tuple, dict]] = []
        self.connects: list[tuple[tuple, dict]] = []
        self.tunnels: list[weakref.ref] = []
        self.result = ZenvikVar(host="tunnel-end", port=1)
        self.fail: BaseException | None = None

    def __call__(self, *args: object, **kwargs: object) -> Tunnel:
        self.calls.append((args, kwargs))
        tunnel = Tunnel(self)
        self.tunnels.append(weakref.ref(tunnel))
        return tunnel


class Tunnel:
    def __init__(self, owner: Tunnels) -> None:
        self._owner = owner

    def connect(self, *args: object, **kwargs: object) -> object:
        self._owner.connects.append((args, kwargs))
        if self._owner.fail is not None:
            raise self._owner.fail
        return self._owner.result


@pytest.fixture
def tunnels(monkeypatch: pytest.MonkeyPatch) -> Tunnels:
    made = Tunnels()
    monkeypatch.setattr(redis_main, "ZenvikSSH", made)
    return made


class Truth:
    """An ssh value with its own truth test, counting how often it is asked."""

    def __init__(self, answer: bool | BaseException) -> None:
        self.answer, self.asked = answer, 0

    def __bool__(self) -> bool:
        self.asked += 1
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer

    def __repr__(self) -> str:
        return f"Truth({self.answer!r})"


def test_logger_gets_only_file_false(logs: Loggers) -> None:
    instance = ZenvikRedisMain(unused_config())
    assert logs.calls == [((), {"file": False})]
    assert logs.calls[0][1]["file"] is False
    assert instance._log is logs.made[0]


def test_constructor_steps_in_order(logs: Loggers) -> None:
    seen = []

    class Traced(ZenvikRedisMain):
        def _cleanse_params(self, config: object) -> object:
            seen.append((config, list(vars(self)), len(logs.calls)))
            super()._cleanse_params(config)
            return "dropped"

    caller = unused_config()
    instance = Traced(caller)
    # the override was called through the instance, once, with the caller's own mapping, after
    # the logger was attached
    assert len(seen) == 1
    assert seen[0][0] is caller and seen[0][1:] == (["_log"], 1)
    assert list(vars(instance)) == READY
    assert type(instance._config) is ZenvikVar and instance._config.todict() == CLEANSED
    assert type(instance._db_dict) is dict and instance._db_dict == {}
    assert all(value is not caller for value in vars(instance).values())


@pytest.mark.parametrize("ssh", [False, None, 0, "", "absent"])
def test_false_ssh_builds_no_tunnel(monkeypatch: pytest.MonkeyPatch, ssh: object) -> None:
    monkeypatch.delattr(redis_main, "ZenvikSSH")  # so that even looking the name up would fail
    instance = ZenvikRedisMain(unused_config() if ssh == "absent" else unused_config(ssh=ssh))
    expected = dict(CLEANSED) if ssh == "absent" else dict(CLEANSED, ssh=ssh)
    assert type(instance._config) is ZenvikVar
    assert instance._config.todict() == expected
    assert list(vars(instance)) == READY


@pytest.mark.parametrize("answer", [False, True])
def test_ssh_truth_test_is_taken_once(tunnels: Tunnels, answer: bool) -> None:
    ssh = Truth(answer)
    ZenvikRedisMain(unused_config(ssh=ssh))
    assert ssh.asked == 1
    assert len(tunnels.calls) == int(answer)


def test_true_ssh_builds_one_tunnel(tunnels: Tunnels) -> None:
    caller = unused_config(ssh=True, ssh_host="jump")
    instance = ZenvikRedisMain(caller)
    assert len(tunnels.calls) == 1
    ((args, kwargs),) = tunnels.calls
    assert kwargs == {} and len(args) == 1
    assert type(args[0]) is dict
    assert args[0] == dict(CLEANSED, ssh=True, ssh_host="jump")  # the record's todict()
    assert args[0] is not caller
    assert tunnels.connects == [((), {})]
    assert instance._config is tunnels.result
    assert instance._db_dict == {}
    # The tunnel object was released once connect() returned: nothing keeps it alive.
    assert tunnels.tunnels[0]() is None


def test_real_ssh_component_is_not_a_silent_success() -> None:
    instance = ZenvikRedisMain.__new__(ZenvikRedisMain)
    with pytest.raises(Exception) as info:
        instance.__init__(unused_config(ssh=True, ssh_host=UNUSED_HOST, ssh_port=UNUSED_PORT))
    # the SSH component's own error, passed through the constructor unchanged
    ssh_package = Path(zenvik_ssh.__file__).parent
    assert any(Path(entry.path).parent == ssh_package for entry in info.traceback)
    assert "redis_main.ZenvikRedisMain.__init__" in traceback_names(info.value)
    assert list(vars(instance)) == CONFIGURED
    assert instance._config.ssh is True  # still the cleansed record


STEP_FAILURES = [
    pytest.param("binding", [], id="binding"),
    pytest.param("logger", [], id="logger raising"),
    pytest.param("cleansing", ["_log", "_config", "_params_dict"], id="cleansing raising"),
    pytest.param("no record", ["_log"], id="cleansing override storing no record"),
    pytest.param("truth test", CONFIGURED, id="ssh truth test raising"),
    pytest.param("tunnel class", CONFIGURED, id="tunnel constructor raising"),
    pytest.param("connect", CONFIGURED, id="connect raising"),
]


@pytest.mark.parametrize(("step", "left"), STEP_FAILURES)
def test_a_failing_step_leaves_the_last_state_reached(
    monkeypatch: pytest.MonkeyPatch, tunnels: Tunnels, step: str, left: list[str]
) -> None:
    boom = LookupError(step)

    def fail(*args: object, **kwargs: object) -> None:
        raise boom

    args: tuple = (unused_config(ssh=True),)
    if step == "binding":
        args = ()
    elif step == "logger":
        monkeypatch.setattr(redis_main, "ZenvikLog", fail)
    elif step == "cleansing":
        args = ({},)
    elif step == "truth test":
        args = (unused_config(ssh=Truth(boom)),)
    elif step == "tunnel class":
        monkeypatch.setattr(redis_main, "ZenvikSSH", fail)
    else:
        tunnels.fail = boom

    class NoRecord(ZenvikRedisMain):
        def _cleanse_params(self, config: object) -> None:
            pass

    cls = NoRecord if step == "no record" else ZenvikRedisMain
    instance = cls.__new__(cls)
    with pytest.raises(BaseException) as info:
        instance.__init__(*args)
    exc = info.value
    del info  # it holds the traceback, and the traceback the frames that raised
    if step == "binding":
        assert str(exc) == "__init__() takes exactly 2 positional arguments (1 given)"
    elif step == "cleansing":
        assert type(exc) is Exception
        assert exc.args == ("缺少必填参数：['host', 'port']",)
    elif step == "no record":
        assert type(exc) is AttributeError
        assert str(exc) == "'NoRecord' object has no attribute '_config'"
    else:
        assert exc is boom  # unchanged
    assert traceback_names(exc).count("redis_main.ZenvikRedisMain.__init__") == 1
    assert list(vars(instance)) == left
    if "_default_params" in left:  # past cleansing: the cleansed record, not a tunnel's
        assert type(instance._config) is ZenvikVar and instance._config.host == UNUSED_HOST
        assert instance._config is not tunnels.result
    # A tunnel object built before the failure was released as on success.
    exc.__traceback__ = None
    assert all(ref() is None for ref in tunnels.tunnels)
    del exc  # an AttributeError keeps the object it was raised for
    # The half-built instance goes away silently: its destructor discards the missing registry.
    alive = weakref.ref(instance)
    with unraisable() as reported:
        del instance
    assert alive() is None
    assert reported == []


def test_failed_construction_destroys_the_instance_silently() -> None:
    with unraisable() as reported:
        with pytest.raises(Exception) as caught:
            ZenvikRedisMain({})
        assert caught.value.args == ("缺少必填参数：['host', 'port']",)
        del caught
        gc.collect()
    assert reported == []


def test_construction_opens_no_connection(make_config: Any, redis_server: Any) -> None:
    probe = redis.Redis(host=redis_server.host, port=redis_server.port)
    try:
        probe_id = probe.client_id()

        def newer_clients() -> list[dict[str, Any]]:  # server ids grow with every connection
            return [c for c in probe.client_list() if int(c["id"]) > probe_id]

        instance = ZenvikRedisMain(make_config())
        assert type(instance._db_dict) is dict and instance._db_dict == {}
        assert newer_clients() == []
        # the probe does see a connection as soon as a pool builds one
        assert instance._set("k", "v") is None
        assert len(newer_clients()) == 1
        assert list(instance._db_dict) == ["0"]
        instance.__del__()
    finally:
        probe.close()


def test_del_closes_every_pool_and_keeps_the_registry() -> None:
    instance = ZenvikRedisMain(unused_config())
    closes: list[str] = []
    instance._db_dict.update({"0": RecordingPool(closes, "0"), "3": RecordingPool(closes, "3")})
    assert instance.__del__() is None
    assert closes == ["0", "3"]
    assert list(instance._db_dict) == ["0", "3"]
    # an explicit call does not stop the interpreter's own call, which closes them again
    with unraisable() as reported:
        del instance
    assert closes == ["0", "3", "0", "3"]
    assert reported == []


@pytest.mark.parametrize(
    "error",
    [RuntimeError("pool is gone"), redis.ConnectionError("Error 111 connecting"), AttributeError("close")],
    ids=lambda e: type(e).__name__,
)
def test_first_close_raising_stops_the_walk_and_nothing_escapes(error: Exception) -> None:
    instance = ZenvikRedisMain(unused_config())
    closes: list[str] = []
    instance._db_dict.update(
        {"0": RecordingPool(closes, "0", on_close=raising(error)), "1": RecordingPool(closes, "1")}
    )
    assert instance.__del__() is None
    assert closes == ["0"]
    with unraisable() as reported:
        del instance
    assert closes == ["0", "0"]
    assert reported == []


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
def test_non_exception_from_close_escapes_del(interrupt: type[BaseException]) -> None:
    instance = ZenvikRedisMain(unused_config())
    raised = interrupt()

    def close() -> None:
        raise raised

    instance._close = close  # found through the instance, before the class's _close
    with pytest.raises(interrupt) as info:
        instance.__del__()
    assert info.value is raised
    assert traceback_names(info.value).count("redis_main.ZenvikRedisMain.__del__") == 1
    # At destruction the interpreter reports it as unraisable and destroys the object anyway.
    alive = weakref.ref(instance)
    with unraisable() as reported:
        del instance
    assert alive() is None
    assert [r.exc_value for r in reported] == [raised]


def test_init_again_rebuilds_everything(logs: Loggers, tunnels: Tunnels) -> None:
    instance = ZenvikRedisMain(unused_config(host="first"))
    before = dict(vars(instance))
    closes: list[str] = []
    before["_db_dict"]["0"] = RecordingPool(closes, "0")
    assert instance.__init__(unused_config(host="second", ssh=True)) is None
    assert list(vars(instance)) == READY
    assert len(logs.calls) == 2 and instance._log is logs.made[1]
    assert [call[0][0]["host"] for call in tunnels.calls] == ["second"]
    assert instance._config is tunnels.result
    for name in ("_params_dict", "_default_params", "_db_dict"):
        assert vars(instance)[name] is not before[name]
    assert instance._db_dict == {}
    assert closes == []  # the old pools are dropped, not closed by the constructor


@pytest.mark.parametrize("in_cycle", [False, True], ids=["last reference", "garbage cycle"])
def test_destructor_runs_once_when_the_instance_is_dropped(in_cycle: bool) -> None:
    instance = ZenvikRedisMain(unused_config())
    calls: list[str] = []
    instance._close = lambda: calls.append("close")
    if in_cycle:
        instance.itself = instance
    alive = weakref.ref(instance)
    del instance
    gc.collect()
    assert alive() is None
    gc.collect()
    assert calls == ["close"]
