"""A short walk through ZenvikRedisMain against a throwaway redis-server.

Run it with `bash scripts/demo.sh`, which prepares .venv first.
"""

from __future__ import annotations

import sys
from pathlib import Path
from typing import Any

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tools"))

from redis_server import RedisServer  # noqa: E402

import redis_main  # noqa: E402


def show(title: str, value: object) -> None:
    print(f"{title}:\n    {value}")


def show_refusal(config: dict[str, Any]) -> None:
    try:
        redis_main.ZenvikRedisMain(config)
    except Exception as exc:  # the class reports every configuration problem this way
        print(f"refused {config!r}:\n    {type(exc).__name__}: {exc}")
    else:
        print(f"accepted {config!r} (unexpected)")


def demo_data_operations(obj: Any) -> None:
    # Data operations (keys, lists, hashes, pipelines) are shown here once they are in place.
    pass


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
