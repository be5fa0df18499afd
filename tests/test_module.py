"""The module frame: what importing redis_main binds, the class it builds, the method objects and
how they bind as descriptors, import failures and retries, the one-interpreter rule, and the
module-level names the methods look up at call time.

Everything that changes import state (a blocked sibling, a second interpreter) runs in a fresh
interpreter through ``run_script``, so this process keeps its one loaded module.
"""

from __future__ import annotations

import builtins
import copy
import importlib
import inspect
import json
import pickle
import shutil
import subprocess
import sys
import sysconfig
import textwrap
import types
import weakref
from pathlib import Path
from typing import Any

import pytest
import redis
import zenvik_log
import zenvik_ssh
import zenvik_var
from support import ConfigFactory, child_env, run_script, unused_config

import redis_main
from redis_main import ZenvikRedisMain

# The method table, row by row: name, __doc__, __defaults__, __annotations__.
METHOD_TABLE: list[tuple[str, str, tuple[int] | None, dict[str, str]]] = [
    ("__init__", "ZenvikRedisMain.__init__(self, config)", None, {}),
    ("_cleanse_params", "ZenvikRedisMain._cleanse_params(self, config)", None, {}),
    ("_set_params_dict", "ZenvikRedisMain._set_params_dict(self)", None, {}),
    ("_set_default_params", "ZenvikRedisMain._set_default_params(self)", None, {}),
    ("_connect", "ZenvikRedisMain._connect(self, db)", None, {}),
    ("_close", "ZenvikRedisMain._close(self)", None, {}),
    ("_close_db", "ZenvikRedisMain._close_db(self, db)", None, {}),
    ("_get_engine", "ZenvikRedisMain._get_engine(self, db)", None, {}),
    ("_set", "ZenvikRedisMain._set(self, key, value, db=0)", (0,), {}),
    ("_get", "ZenvikRedisMain._get(self, key, db=0)", (0,), {}),
    ("_set_list", "ZenvikRedisMain._set_list(self, key, list value: list, db=0)", (0,), {"value": "list"}),
    ("_get_list", "ZenvikRedisMain._get_list(self, key, db=0)", (0,), {}),
    ("_set_dict", "ZenvikRedisMain._set_dict(self, key, dict value: dict, db=0)", (0,), {"value": "dict"}),
    ("_get_dict", "ZenvikRedisMain._get_dict(self, key, db=0)", (0,), {}),
    ("_delete", "ZenvikRedisMain._delete(self, key, db=0)", (0,), {}),
    ("_get_size", "ZenvikRedisMain._get_size(self, db=0)", (0,), {}),
    ("_pipeline", "ZenvikRedisMain._pipeline(self, dict pipe_dict: dict, db=0)", (0,), {"pipe_dict": "dict"}),
    ("_keys", "ZenvikRedisMain._keys(self, pattern, db=0)", (0,), {}),
    ("__del__", "ZenvikRedisMain.__del__(self)", None, {}),
]
METHOD_NAMES = [row[0] for row in METHOD_TABLE]

# Type flag bits, as Lib/test/test_call.py asserts them.
Py_TPFLAGS_METHOD_DESCRIPTOR = 1 << 17
Py_TPFLAGS_HAVE_VECTORCALL = 1 << 11


def run_json_script(script: str, *args: str) -> Any:
    """Runs ``script``, after SCRIPT_HELPERS, in a new interpreter (``support.run_script``); the
    script prints one JSON document on its last line, which is returned."""
    done = run_script(SCRIPT_HELPERS + textwrap.dedent(script), *args)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


# Shared by the scripts (which run in an interpreter of their own, so they carry their own copy of
# support.traceback_names): the function names of a traceback, and a blocker that makes zenvik_ssh
# look missing (the import system's own ModuleNotFoundError) until unblock() is called.
SCRIPT_HELPERS = """
import importlib, json, sys

def traceback_names(exc):
    names = []
    tb = exc.__traceback__
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    return names

class MissingSSH:
    def find_spec(self, name, path=None, target=None):
        if name == "zenvik_ssh":
            raise ModuleNotFoundError("No module named 'zenvik_ssh'", name=name)
        return None

def block():
    sys.meta_path.insert(0, MissingSSH())

def unblock():
    sys.meta_path[:] = [f for f in sys.meta_path if not isinstance(f, MissingSSH)]

def failed_import():
    try:
        import redis_main
    except BaseException as exc:
        return {"type": type(exc).__name__, "message": str(exc),
                "entries": traceback_names(exc).count("init redis_main"),
                "loaded": "redis_main" in sys.modules}
    return None
"""


@pytest.fixture
def instance() -> ZenvikRedisMain:
    return ZenvikRedisMain(unused_config())


def test_namespace_binds_the_client_package_the_siblings_and_the_class() -> None:
    assert redis_main.redis is redis
    assert redis_main.ZenvikLog is zenvik_log.ZenvikLog
    assert redis_main.ZenvikSSH is zenvik_ssh.ZenvikSSH
    assert redis_main.ZenvikVar is zenvik_var.ZenvikVar
    assert redis_main.ZenvikRedisMain is ZenvikRedisMain
    own = {name for name in vars(redis_main) if not name.startswith("__")}
    assert own == {"redis", "ZenvikLog", "ZenvikSSH", "ZenvikVar", "ZenvikRedisMain"}
    assert redis_main.__name__ == "redis_main"
    assert redis_main.__spec__.name == "redis_main"
    assert redis_main.__loader__ is redis_main.__spec__.loader
    assert redis_main.__file__ == redis_main.__spec__.origin
    assert redis_main.__package__ == ""
    assert not hasattr(redis_main, "__path__")  # a plain module, not a package


def test_class_is_made_by_type(instance: ZenvikRedisMain, monkeypatch: pytest.MonkeyPatch) -> None:
    assert type(ZenvikRedisMain) is type
    assert ZenvikRedisMain.__bases__ == (object,)
    assert ZenvikRedisMain.__mro__ == (ZenvikRedisMain, object)
    assert ZenvikRedisMain.__name__ == "ZenvikRedisMain"
    assert ZenvikRedisMain.__qualname__ == "ZenvikRedisMain"
    assert ZenvikRedisMain.__module__ == "redis_main"
    assert ZenvikRedisMain.__doc__ is None
    assert "__slots__" not in vars(ZenvikRedisMain)
    # Both the class and its instances take further attributes; an instance keeps its own dict.
    monkeypatch.setattr(ZenvikRedisMain, "added_later", 1, raising=False)
    assert instance.added_later == 1
    instance.added_later = 2
    assert vars(instance)["added_later"] == 2
    assert ZenvikRedisMain.added_later == 1


def test_class_dict_holds_the_methods_in_table_order() -> None:
    # __slotnames__ is copyreg's cache, stored on the class once any test in this process has
    # copied or pickled an instance; whether one ran first depends on how the tests are shared out.
    added_by_type = {"__dict__", "__weakref__", "__doc__", "__slotnames__"}
    names = [k for k in vars(ZenvikRedisMain) if k not in added_by_type]
    assert names == ["__module__", *METHOD_NAMES]
    assert vars(ZenvikRedisMain)["__module__"] == "redis_main"


def test_every_method_is_of_one_vectorcall_method_descriptor_type() -> None:
    kinds = {type(vars(ZenvikRedisMain)[name]) for name in METHOD_NAMES}
    assert len(kinds) == 1
    (kind,) = kinds
    assert kind.__flags__ & Py_TPFLAGS_METHOD_DESCRIPTOR
    assert kind.__flags__ & Py_TPFLAGS_HAVE_VECTORCALL
    assert kind is not types.FunctionType


@pytest.mark.parametrize("name", METHOD_NAMES)
def test_methods_bind_through_the_descriptor_protocol(instance: ZenvikRedisMain, name: str) -> None:
    method = vars(ZenvikRedisMain)[name]
    assert getattr(ZenvikRedisMain, name) is method  # through the class: the function itself
    assert method.__get__(None, ZenvikRedisMain) is method
    bound = getattr(instance, name)  # through an instance: a bound method
    assert type(bound) is types.MethodType
    assert bound.__func__ is method and bound.__self__ is instance
    assert method.__get__(instance, ZenvikRedisMain) == bound


def test_bound_and_unbound_calls_behave_alike(instance: ZenvikRedisMain) -> None:
    # The promise of a method descriptor: f.__get__(o)(*a) behaves exactly like f(o, *a).
    method = vars(ZenvikRedisMain)["_get_size"]
    texts = []
    for call in (
        lambda: method.__get__(instance)(0, 1),
        lambda: method(instance, 0, 1),
        lambda: instance._get_size(0, 1),
    ):
        with pytest.raises(TypeError) as info:
            call()
        texts.append(str(info.value))
    assert texts == ["_get_size() takes at most 2 positional arguments (3 given)"] * 3


@pytest.mark.parametrize(("name", "doc", "defaults", "annotations"), METHOD_TABLE, ids=METHOD_NAMES)
def test_method_attributes_read_back_the_table(
    name: str, doc: str, defaults: tuple[int] | None, annotations: dict[str, str]
) -> None:
    method = vars(ZenvikRedisMain)[name]
    assert method.__name__ == name
    assert method.__qualname__ == f"ZenvikRedisMain.{name}"
    assert method.__module__ == "redis_main"
    assert method.__doc__ == doc
    assert method.__defaults__ == defaults
    if defaults is not None:
        assert type(method.__defaults__) is tuple and type(method.__defaults__[0]) is int
    assert method.__kwdefaults__ is None
    assert type(method.__annotations__) is dict
    assert method.__annotations__ == annotations


# What inspect.signature gives for each method: the signature of a function written so.
SIGNATURES = {
    "__init__": "(self, config)",
    "_cleanse_params": "(self, config)",
    "_set_params_dict": "(self)",
    "_set_default_params": "(self)",
    "_connect": "(self, db)",
    "_close": "(self)",
    "_close_db": "(self, db)",
    "_get_engine": "(self, db)",
    "_set": "(self, key, value, db=0)",
    "_get": "(self, key, db=0)",
    "_set_list": "(self, key, value: 'list', db=0)",
    "_get_list": "(self, key, db=0)",
    "_set_dict": "(self, key, value: 'dict', db=0)",
    "_get_dict": "(self, key, db=0)",
    "_delete": "(self, key, db=0)",
    "_get_size": "(self, db=0)",
    "_pipeline": "(self, pipe_dict: 'dict', db=0)",
    "_keys": "(self, pattern, db=0)",
    "__del__": "(self)",
}


@pytest.mark.parametrize("name", METHOD_NAMES)
def test_methods_introspect_pickle_and_copy_like_functions(instance: ZenvikRedisMain, name: str) -> None:
    method = vars(ZenvikRedisMain)[name]
    scope: dict[str, Any] = {}
    exec(compile(f"def {name}{SIGNATURES[name]}: pass", "<signature>", "exec", dont_inherit=True), scope)
    signature = inspect.signature(method)
    assert signature == inspect.signature(scope[name])  # kinds, defaults and annotations too
    assert str(signature) == SIGNATURES[name]
    bound = inspect.signature(getattr(instance, name))
    assert list(bound.parameters) == list(signature.parameters)[1:]  # self is bound
    # By qualified name: what comes back is the object itself, as for a function.
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(method, protocol)) is method
    assert copy.copy(method) is method
    assert copy.deepcopy(method) is method
    assert copy.deepcopy([method])[0] is method


def test_signature_shows_replaced_defaults(monkeypatch: pytest.MonkeyPatch) -> None:
    # As for a function, the signature reads __defaults__ when asked; binding keeps its 0.
    monkeypatch.setattr(vars(ZenvikRedisMain)["_get"], "__defaults__", (5,))
    assert str(inspect.signature(ZenvikRedisMain._get)) == "(self, key, db=5)"


def test_code_objects_run_nothing() -> None:
    # __code__ carries the parameters for introspection; running it only raises.
    code = ZenvikRedisMain._set.__code__
    assert (code.co_argcount, code.co_varnames) == (4, ("self", "key", "value", "db"))
    with pytest.raises(AssertionError):
        types.FunctionType(code, {})(1, 2, 3, 4)


def test_import_after_removal_gives_the_same_module(monkeypatch: pytest.MonkeyPatch) -> None:
    module, cls = redis_main, ZenvikRedisMain
    marker = object()
    # a module body that ran again would bind the real class again
    monkeypatch.setattr(redis_main, "ZenvikLog", marker)
    # The import system gives the module it gets back the new spec (its __loader__ stays the
    # first one): put the first back afterwards, or later tests see the two disagree.
    monkeypatch.setattr(redis_main, "__spec__", redis_main.__spec__)
    del sys.modules["redis_main"]
    try:
        again = importlib.import_module("redis_main")
    finally:
        sys.modules["redis_main"] = module
    assert again is module
    assert again.ZenvikRedisMain is cls
    assert again.ZenvikLog is marker


def test_a_missing_sibling_fails_the_import_and_a_later_import_succeeds() -> None:
    result = run_json_script("""
        import zenvik_log, zenvik_var   # present; only zenvik_ssh is missing
        block()
        failure = failed_import()
        still_missing = failed_import()  # a failed import leaves nothing behind to reuse
        unblock()
        import redis_main, zenvik_ssh
        print(json.dumps({
            "failure": failure, "still_missing": still_missing,
            "ssh_bound": redis_main.ZenvikSSH is zenvik_ssh.ZenvikSSH,
            "class": redis_main.ZenvikRedisMain.__qualname__,
        }))
    """)
    expected = {"type": "ModuleNotFoundError", "message": "No module named 'zenvik_ssh'", "entries": 1, "loaded": False}
    assert result["failure"] == expected
    assert result["still_missing"] == expected
    assert result["ssh_bound"] is True
    assert result["class"] == "ZenvikRedisMain"


def test_a_broken_sibling_passes_its_own_error_out(tmp_path: Path) -> None:
    (tmp_path / "zenvik_ssh.py").write_text('raise ImportError("zenvik_ssh is broken here")\n')
    result = run_json_script(
        """
        shadow = sys.argv[1]
        sys.path.insert(0, shadow)
        failure = failed_import()
        sys.path.remove(shadow)
        importlib.invalidate_caches()
        import redis_main, zenvik_ssh
        print(json.dumps({"failure": failure,
                          "ssh_bound": redis_main.ZenvikSSH is zenvik_ssh.ZenvikSSH,
                          "real_ssh": not zenvik_ssh.__file__.startswith(shadow)}))
    """,
        str(tmp_path),
    )
    assert result == {
        "failure": {"type": "ImportError", "message": "zenvik_ssh is broken here", "entries": 1, "loaded": False},
        "ssh_bound": True,
        "real_ssh": True,
    }


@pytest.mark.parametrize(
    ("module", "cls"), [("zenvik_log", "ZenvikLog"), ("zenvik_ssh", "ZenvikSSH"), ("zenvik_var", "ZenvikVar")]
)
def test_a_sibling_lacking_its_class(module: str, cls: str) -> None:
    result = run_json_script(
        """
        import zenvik_log, zenvik_ssh, zenvik_var
        module, cls = sys.argv[1], sys.argv[2]
        delattr(sys.modules[module], cls)
        failure = failed_import()
        # A loaded module named <module>.<class> stands in for the missing attribute.
        stand_in = type(cls, (), {})
        sys.modules[module + "." + cls] = stand_in
        import redis_main
        print(json.dumps({"failure": failure, "bound": getattr(redis_main, cls) is stand_in}))
    """,
        module,
        cls,
    )
    assert result == {
        "failure": {"type": "ImportError", "message": f"cannot import name {cls}", "entries": 1, "loaded": False},
        "bound": True,
    }


# Imports a module in a new sub-interpreter of the given kind and destroys it again; None when
# the import succeeded, else the exception's type and message.
IMPORT_IN_SUBINTERPRETER = """
import _interpreters

def import_in(kind, code="import redis_main"):
    interp = _interpreters.create(kind)
    try:
        info = _interpreters.exec(interp, code)
    finally:
        _interpreters.destroy(interp)
    return None if info is None else [info.type.__name__, info.msg]
"""
CHANGE = [
    "ImportError",
    "Interpreter change detected - this module can only be loaded into one interpreter per process.",
]
# An isolated interpreter (its own GIL) is turned away by the import system before the module's
# creation step runs, as the module declares.
NOT_SUPPORTED = ["ImportError", "module redis_main does not support loading in subinterpreters"]


def test_only_the_main_interpreter_loads_the_module() -> None:
    # A sub-interpreter that comes first, or after a failed import, or after the main
    # interpreter, is refused; the main interpreter is never locked out by one.
    result = run_json_script(
        IMPORT_IN_SUBINTERPRETER
        + textwrap.dedent("""
        use = "import redis_main; redis_main.ZenvikRedisMain({'host': '127.0.0.1', 'port': 9})"
        before = {"legacy": import_in("legacy", use), "isolated": import_in("isolated", use)}
        block()
        failed_import()
        after_failure = import_in("legacy")
        unblock()
        import redis_main
        store = redis_main.ZenvikRedisMain({"host": "127.0.0.1", "port": 9})
        after = {"legacy": import_in("legacy"), "isolated": import_in("isolated")}
        print(json.dumps({"before": before, "after_failure": after_failure, "after": after,
                          "main_works": type(store._get_engine(0)).__name__,
                          "main_still_loaded": sys.modules["redis_main"] is redis_main}))
    """)
    )
    assert result == {
        "before": {"legacy": CHANGE, "isolated": NOT_SUPPORTED},
        "after_failure": CHANGE,
        "after": {"legacy": CHANGE, "isolated": NOT_SUPPORTED},
        "main_works": "Redis",
        "main_still_loaded": True,
    }


@pytest.fixture(scope="module")
def embedding(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """A program that embeds this interpreter: for each of three cycles it initialises the
    runtime, runs the Python code given as its one argument and finalises the runtime again."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    libdir = sysconfig.get_config_var("LIBDIR")
    if compiler is None or not sysconfig.get_config_var("Py_ENABLE_SHARED"):
        pytest.skip("needs a C compiler and an interpreter built with a shared libpython")
    folder = tmp_path_factory.mktemp("embedding")
    source = folder / "embed.c"
    source.write_text(
        textwrap.dedent("""
        #include <Python.h>
        #include <stdio.h>

        int
        main(int argc, char **argv)
        {
            if (argc != 2)
                return 2;
            for (int cycle = 1; cycle <= 3; cycle++) {
                Py_Initialize();
                int failed = PyRun_SimpleString(argv[1]);
                if (Py_FinalizeEx() < 0 || failed)
                    return 10 + cycle;
                fflush(stdout);
            }
            return 0;
        }
    """)
    )
    program = folder / "embed"
    subprocess.run(
        [
            compiler,
            "-o",
            str(program),
            str(source),
            "-I" + sysconfig.get_paths()["include"],
            "-L" + libdir,
            "-lpython" + sysconfig.get_config_var("LDVERSION"),
            "-Wl,-rpath," + libdir,
        ],
        check=True,
        capture_output=True,
        timeout=120,
    )
    return program


def test_a_runtime_initialised_again_loads_the_module_afresh(embedding: Path, make_config: ConfigFactory) -> None:
    # Every cycle gets a working module of its own runtime (the class, a pool, a server round
    # trip), and the counter on the server shows each cycle's store reached it.
    script = textwrap.dedent(f"""
        import json
        import redis_main
        store = redis_main.ZenvikRedisMain({make_config()!r})
        store._set("cycles", int(store._get("cycles") or 0) + 1)
        print(json.dumps({{"class": type(redis_main.ZenvikRedisMain).__name__,
                           "qualname": redis_main.ZenvikRedisMain.__qualname__,
                           "cycles": int(store._get("cycles"))}}))
        store._close()
    """)
    env = child_env()
    done = subprocess.run([str(embedding), script], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    cycles = [json.loads(line) for line in done.stdout.splitlines()]
    assert cycles == [{"class": "type", "qualname": "ZenvikRedisMain", "cycles": n} for n in (1, 2, 3)]


def test_methods_take_weak_references() -> None:
    method = vars(ZenvikRedisMain)["_get"]
    assert weakref.ref(method)() is method
    assert method in weakref.WeakSet([method])
    store = ZenvikRedisMain(unused_config())
    gone: list[weakref.WeakMethod[Any]] = []
    ref = weakref.WeakMethod(store._get, gone.append)
    assert ref() == store._get
    assert ref().__func__ is method
    del store
    assert gone == [ref]  # the callback fires when the instance goes
    assert ref() is None


def test_a_cleared_method_object_answers_every_attribute() -> None:
    # What the garbage collector does to a method object caught in a reference cycle: its
    # tp_clear drops what it holds. Called here directly, in a child, on a method of the class.
    result = run_json_script("""
        import ctypes
        from redis_main import ZenvikRedisMain

        api = ctypes.pythonapi
        api.PyType_GetSlot.restype = ctypes.c_void_p
        api.PyType_GetSlot.argtypes = [ctypes.py_object, ctypes.c_int]
        Py_tp_clear = 51
        method = ZenvikRedisMain._set_list
        clear = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(
            api.PyType_GetSlot(type(method), Py_tp_clear))
        assert clear(method) == 0
        print(json.dumps({"annotations": method.__annotations__,
                          "defaults": method.__defaults__, "doc": method.__doc__,
                          "signature": str(__import__("inspect").signature(method))}))
    """)
    assert result == {
        "annotations": {},
        "defaults": None,
        "doc": "ZenvikRedisMain._set_list(self, key, list value: list, db=0)",
        "signature": "(self, key, value, db)",
    }


class Tripped(Exception):
    pass


class Tripwire:
    """Stands in for a module-level name: raises a new Tripped when called or when any of its
    attributes is read, and keeps what it raised."""

    def __init__(self) -> None:
        self.raised: list[Tripped] = []

    def _trip(self) -> None:
        self.raised.append(Tripped())
        raise self.raised[-1]

    def __call__(self, *args: object, **kwargs: object) -> None:
        self._trip()

    def __getattr__(self, name: str) -> None:
        self._trip()


# How each module-level name is reached: the constructor uses ZenvikLog, ZenvikVar (through
# cleansing) and ZenvikSSH (when ssh is true); a first registry lookup uses redis.
USES = {
    "ZenvikLog": "ZenvikRedisMain(config)",
    "ZenvikVar": "ZenvikRedisMain(config)",
    "ZenvikSSH": "ZenvikRedisMain(ssh_config)",
    "redis": "ZenvikRedisMain(config)._get_engine(0)",
}


def use(name: str, caller_builtins: dict[str, Any] = builtins.__dict__) -> None:
    """Runs the call of USES that reaches ``name`` from code whose frame has
    ``caller_builtins`` as its built-in names."""
    scope = {
        "__builtins__": caller_builtins,
        "ZenvikRedisMain": ZenvikRedisMain,
        "config": unused_config(),
        "ssh_config": unused_config(ssh=True),
    }
    exec(USES[name], scope)


@pytest.mark.parametrize("name", list(USES))
@pytest.mark.parametrize("where", ["module", "builtins", "nowhere"])
def test_module_level_names_are_looked_up_at_call_time(monkeypatch: pytest.MonkeyPatch, name: str, where: str) -> None:
    tripwire = Tripwire()
    if where == "module":
        monkeypatch.setattr(redis_main, name, tripwire)
    else:
        monkeypatch.delattr(redis_main, name)
        if where == "builtins":
            monkeypatch.setattr(builtins, name, tripwire, raising=False)
    if where == "nowhere":
        with pytest.raises(NameError) as missing:
            use(name)
        assert str(missing.value) == f"name '{name}' is not defined"
        return
    with pytest.raises(Tripped) as info:
        use(name)
    assert [info.value] == tripwire.raised  # the replacement's own exception, unchanged


@pytest.mark.parametrize("name", list(USES))
@pytest.mark.parametrize("caller", ["empty", "own"])
def test_built_in_names_are_the_interpreters_whatever_the_caller_has(
    monkeypatch: pytest.MonkeyPatch, name: str, caller: str
) -> None:
    # Code run by exec with a __builtins__ of its own neither hides a built-in name from the
    # methods nor puts its own in its place.
    monkeypatch.delattr(redis_main, name)
    tripwire, decoy = Tripwire(), Tripwire()
    monkeypatch.setattr(builtins, name, tripwire, raising=False)
    with pytest.raises(Tripped) as info:
        use(name, {} if caller == "empty" else {name: decoy})
    assert [info.value] == tripwire.raised
    assert decoy.raised == []


def test_restored_names_are_used_again(monkeypatch: pytest.MonkeyPatch) -> None:
    calls = []

    def logger(**kwargs: object) -> str:
        calls.append(kwargs)
        return "logger"

    monkeypatch.setattr(redis_main, "ZenvikLog", logger)
    assert ZenvikRedisMain(unused_config())._log == "logger"
    monkeypatch.undo()
    assert type(ZenvikRedisMain(unused_config())._log) is zenvik_log.ZenvikLog
    assert calls == [{"file": False}]


# --- endless recursion through the methods (see hostile.py) ---------------------------------------


RECURSION_SCRIPT = """
import functools, sys
import redis_main

Cls = redis_main.ZenvikRedisMain
inst = Cls({"host": "127.0.0.1", "port": 6379})
CASE
try:
    CALL
except RecursionError as exc:
    print("RecursionError", exc)
"""

RECURSIONS = {
    # Only C calls in the loop: the methods themselves must count the depth, as built-in
    # functions do, or the C stack overflows.
    "C calls only": ("inst._get_engine = functools.partial(Cls._get, inst, 'k')", "inst._get('k')"),
    "C calls through the class": ("inst._connect = functools.partial(Cls._get_engine, inst)", "inst._get_engine('x')"),
    "Python in between": ("inst._get_engine = lambda db: inst._get('k', db)", "inst._get('k')"),
    "text of db": (
        "class Db:\n    def __str__(self):\n        return str(inst._get_engine(self))",
        "inst._get_engine(Db())",
    ),
}


@pytest.mark.parametrize("case", list(RECURSIONS))
def test_endless_recursion_through_the_methods_is_a_recursion_error(case: str) -> None:

    setup, call = RECURSIONS[case]
    script = RECURSION_SCRIPT.replace("CASE", setup).replace("CALL", call)
    done = run_script(script, big_stack=True)
    assert done.returncode == 0, f"exit {done.returncode}: {done.stderr[-2000:]}"
    assert done.stdout.startswith("RecursionError maximum recursion depth exceeded")
