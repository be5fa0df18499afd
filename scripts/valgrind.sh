#!/usr/bin/env bash
# A short run of the extension under valgrind's memcheck: binding failures of every method,
# cleansing (passing, failing, hostile values), and every data operation against a real
# redis-server, including a server that goes away and comes back. About a minute.
#
#   bash scripts/valgrind.sh              uses .venv (prepared by scripts/setup.sh)
#   ZRM_VALGRIND_PYTHON=... bash scripts/valgrind.sh   any interpreter that imports redis_main
#
# PYTHONMALLOC=malloc makes every Python object a malloc block that memcheck tracks. A suppression
# file (written next to the log) hides CPython 3.13's known noise: the immortal interned strings
# that the interpreter never frees at exit. Every other error is classified by its stack:
#   - an invalid access, a use of uninitialised memory or a bad free with any frame in redis_main's
#     shared object is the project's;
#   - a definite leak is the project's when a redis_main frame made the allocation, that is, when
#     one appears below the allocator before any frame of the interpreter's evaluation loop (a leak
#     made by Python code that redis_main merely called, such as an import, is not);
# the project's errors fail the run (exit 1) and are printed; the others are counted only.
# The full log stays in build/valgrind.log.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
LOG="$ROOT/build/valgrind.log"
mkdir -p "$ROOT/build"

say() { printf 'valgrind: %s\n' "$*" >&2; }

command -v valgrind >/dev/null 2>&1 || {
    say "valgrind is not installed (Debian: apt-get install valgrind)"
    exit 1
}
if [[ -n "${ZRM_VALGRIND_PYTHON:-}" ]]; then
    PYTHON="$ZRM_VALGRIND_PYTHON"
else
    bash "$ROOT/scripts/setup.sh"
    PYTHON="$ROOT/.venv/bin/python"
fi

DRIVER="$(mktemp --suffix=.py)"
trap 'rm -f "$DRIVER"' EXIT
cat >"$DRIVER" <<'PY'
import collections
import gc
import sys

sys.path.insert(0, sys.argv[1] + "/tools")
import redis
import redis_main
from redis_server import RedisServer

Cls = redis_main.ZenvikRedisMain
calls = 0


def expect(exc_type, call):
    global calls
    calls += 1
    try:
        call()
    except exc_type:
        return
    raise AssertionError(f"{call} did not raise {exc_type}")


class Boom(Exception):
    pass


class BadBool:
    def __bool__(self):
        raise Boom


class BadText:
    def __str__(self):
        raise Boom


with RedisServer() as server:
    good = {"host": server.host, "port": server.port}
    inst = Cls(dict(good))

    # Binding failures of every method, and the exact-type refusals with and without a note.
    for name in [n for n in Cls.__dict__ if n.startswith("_") and callable(Cls.__dict__[n])]:
        method = getattr(inst, name)
        expect(TypeError, lambda: method(1, 2, 3, 4, 5))
        expect(TypeError, lambda: method(nonsense=1))
        expect(TypeError, lambda: method(self=inst))
        expect(TypeError, lambda: method(**{1: 2}))
        expect(TypeError, lambda: getattr(Cls, name)())
    expect(TypeError, lambda: inst._set_list("k", (1,)))
    expect(TypeError, lambda: inst._set_list("k", type("L", (list,), {})()))
    expect(TypeError, lambda: inst._set_dict("k", collections.OrderedDict()))
    expect(TypeError, lambda: inst._pipeline(None))

    # Cleansing: passing, failing with every message, and hostile values.
    for config in [dict(good), {**good, "decode_responses": False, "max_connections": 0, "x": 1}]:
        Cls(config)
    for config in [{}, {"port": 1, "decode_responses": "x"}, {"host": "", "port": 0, "decode_responses": 2}]:
        expect(Exception, lambda: Cls(config))
    expect(TypeError, lambda: Cls(None))
    expect(TypeError, lambda: Cls([1, 2]))
    expect(Boom, lambda: Cls({**good, "host": BadBool()}))
    expect(Boom, lambda: Cls({**good, "ssh": BadBool()}))

    # Every data operation against the server, on two databases.
    for db in (0, "3"):
        inst._set("k", "v", db)
        assert inst._get("k", db=db) == "v"
        inst._set_list("l", ["a", "b", 3], db)
        assert inst._get_list("l", db) == ["a", "b", "3"]
        inst._set_dict("h", {"f": "v", "g": 1}, db)
        assert inst._get_dict("h", db) == {"f": "v", "g": "1"}
        inst._pipeline({"p1": "1", "p2": "2"}, db)
        assert sorted(inst._keys("p*", db)) == ["p1", "p2"]
        assert inst._get_size(db) == 5
        assert inst._delete("k", db) == 1
    expect(redis.exceptions.ResponseError, lambda: inst._get_list("h"))
    expect(Boom, lambda: inst._get("k", BadText()))
    expect(ValueError, lambda: inst._connect("²"))
    inst._close_db(3)
    inst._close()

    # The server going away and coming back.
    server.stop()
    expect(redis.exceptions.ConnectionError, lambda: inst._get("k"))
    expect(redis.exceptions.ConnectionError, lambda: inst._pipeline({"a": 1}))
    server.start()
    inst._set("k", "again")
    assert inst._get("k") == "again"

    # Destruction: plain, in a cycle, half built.
    inst.me = inst
    del inst
    half = Cls.__new__(Cls)
    del half
    gc.collect()

print(f"valgrind driver: {calls} failing calls checked, all operations done")
PY

SUPP="$ROOT/build/valgrind-python.supp"
cat >"$SUPP" <<'SUPP'
# CPython 3.13 makes interned strings immortal and does not free them at exit.
{
   cpython-immortal-strings-unmarshalled
   Memcheck:Leak
   match-leak-kinds: definite
   fun:malloc
   fun:PyUnicode_New
   ...
   fun:r_object
}
{
   cpython-immortal-strings-dict-keys
   Memcheck:Leak
   match-leak-kinds: definite
   fun:malloc
   fun:PyUnicode_New
   ...
   fun:PyDict_SetItemString
}
{
   cpython-immortal-strings-interned
   Memcheck:Leak
   match-leak-kinds: definite
   fun:malloc
   fun:PyUnicode_New
   ...
   fun:PyUnicode_InternFromString
}
{
   cpython-immortal-strings-identifiers
   Memcheck:Leak
   match-leak-kinds: definite
   fun:malloc
   fun:PyUnicode_New
   ...
   fun:_PyPegen_new_identifier
}
SUPP

say "running the driver under memcheck (log: $LOG)"
status=0
PYTHONMALLOC=malloc valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite \
    --errors-for-leak-kinds=definite --num-callers=50 --track-origins=yes --suppressions="$SUPP" \
    --log-file="$LOG" "$PYTHON" "$DRIVER" "$ROOT" || status=$?
if [[ $status -ne 0 ]]; then
    say "the driver failed under valgrind (exit $status); see $LOG"
    exit "$status"
fi

# Split the log into error records (blank-line separated, PID prefix dropped) and classify them.
"$PYTHON" - "$LOG" <<'PY'
import re
import sys

text = open(sys.argv[1], encoding="utf-8", errors="replace").read()
lines = [re.sub(r"^==\d+== ?", "", line) for line in text.splitlines()]
records, current = [], []
for line in lines:
    if line.strip():
        current.append(line)
    elif current:
        records.append(current)
        current = []
if current:
    records.append(current)

kinds = ("Invalid ", "Conditional jump", "Use of uninitialised", "Syscall param", "Mismatched free",
         "definitely lost", "Source and destination overlap", "Argument ")
errors = [r for r in records if any(k in r[0] for k in kinds)]


def is_ours(record):
    frames = [line for line in record[1:] if line.lstrip().startswith(("at ", "by "))]
    if "definitely lost" not in record[0]:
        return any("redis_main" in frame for frame in frames)
    for frame in frames:
        if "redis_main" in frame:
            return True
        if "_PyEval_EvalFrame" in frame:
            return False
    return False


ours = [r for r in errors if is_ours(r)]
summary = next((l for l in lines if l.startswith("ERROR SUMMARY")), "ERROR SUMMARY: (none)")
print(f"valgrind: {summary}")
print(f"valgrind: {len(ours)} error record(s) with a redis_main frame, {len(errors) - len(ours)} elsewhere")
for record in ours:
    print("\n".join(record) + "\n")
sys.exit(1 if ours else 0)
PY
