"""A short walk through ZenvikRedisMain against a throwaway redis-server.

Run it with `bash scripts/demo.sh`, which prepares .venv first.
"""

from __future__ import annotations

import sys
from pathlib import Path
from typing import Any

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tools"))

from redis_server import RedisServer

import redis_main


def show(title: str, value: object) -> None:
    print(f"{title}:\n    {value}")


def show_refusal(config: dict[str, Any]) -> None:
    try:
        redis_main.ZenvikRedisMain(config)
    except Exception as exc:  # the class reports every configuration problem this way
        print(f"refused {config!r}:\n    {type(exc).__name__}: {exc}")
    else:
        print(f"accepted {config!r} (unexpected)")


def step(code: str, obj: Any) -> None:
    """Runs one line of the walk-through and prints it with its result."""
    result = eval(code, {"obj": obj})  # the demo's own fixed lines, shown as a user would type them
    print(f"    {code:<52} -> {result!r}")


def demo_data_operations(obj: Any) -> None:
    print("data operations (database 0 unless db is given):")
    for code in [
        "obj._set('greeting', 'hello')",
        "obj._get('greeting')",
        "obj._get('missing')",
        "obj._set('visits', 41, db=2)",
        "obj._get('visits', 2)",
        "obj._set_list('queue', ['a', 'b'])",
        "obj._set_list('queue', ['c'])",
        "obj._get_list('queue')",
        "obj._set_dict('user:1', {'name': 'Ada', 'lang': 'en'})",
        "obj._set_dict('user:1', {'lang': 'fr'})",
        "obj._get_dict('user:1')",
        "obj._pipeline({'batch:1': 'one', 'batch:2': 'two'})",
        "obj._keys('batch:*')",
        "obj._get_size()",
        "obj._delete('greeting')",
        "obj._delete('greeting')",
        "obj._get_size()",
    ]:
        step(code, obj)
    print()
    print("argument checks happen before anything is sent:")
    for code in ["obj._set('only-a-key')", "obj._set_list('queue', ('a', 'tuple'))"]:
        try:
            step(code, obj)
        except TypeError as exc:
            print(f"    {code:<52} -> TypeError: {exc}")
    print()
    show("pools by database after the walk (obj._db_dict keys)", list(obj._db_dict))


def main() -> None:
    with RedisServer() as server:
        print(f"redis-server running on {server.host}:{server.port} (pid {server.pid})\n")

        config: dict[str, Any] = {"host": server.host, "port": server.port}
        obj = redis_main.ZenvikRedisMain(config)
        show("configuration record (obj._config)", obj._config)
        show("the caller's mapping after construction", config)
        print()

        show_refusal({})
        show_refusal({"host": "h", "port": 1, "decode_responses": "yes"})
        print()

        engine = obj._get_engine(1)
        show("engine for database 1 (obj._get_engine(1))", engine)
        show("pools by database (obj._db_dict)", obj._db_dict)
        print()

        demo_data_operations(obj)
        del obj
    print("redis-server stopped")


if __name__ == "__main__":
    main()
