"""ZenvikRedisMain written the plain way, in pure Python: the yardstick for ``redis_main``.

The data operations and the engine registry follow the same algorithms as the extension: one
pool per ``str(db)``, built by ``_connect`` on a miss, a new ``redis.Redis`` client per call,
one command per operation (one RPUSH per element, one pipeline of SETs), the exact-type tests
on list and dict arguments, and the module-level name ``redis`` looked up as a global at every
use. Argument binding is Python's own, so binding errors carry Python's wording.

The constructor is a stripped-down one (no schema check, no logger, no SSH): the benchmarks only
build objects, they do not time their construction.

The same file is compiled with Cython 3 (``bench/build.py``) for the third variant; nothing in
it is Cython-specific.
"""

import redis
from zenvik_var import ZenvikVar


def _type_error(name, expected, value):
    error = TypeError(
        f"Argument '{name}' has incorrect type (expected {expected.__name__}, got {type(value).__name__})"
    )
    if isinstance(value, expected):
        error.add_note(f"subclasses of the built-in {expected.__name__} are refused")
    return error


class ZenvikRedisMain:
    def __init__(self, config):
        settings = {"password": None, "decode_responses": True, "max_connections": 2**31}
        settings.update(config)
        self._config = ZenvikVar(**settings)
        self._db_dict = {}

    def _connect(self, db):
        if str(db).isdigit():
            database = int(db)
        else:
            database = 0
        _engine = redis.ConnectionPool(
            host=self._config.host,
            port=self._config.port,
            password=self._config.password,
            db=database,
            decode_responses=self._config.decode_responses,
            max_connections=self._config.max_connections,
        )
        self._db_dict.update({str(db): _engine})
        return _engine

    def _close(self):
        for _name, connect in self._db_dict.items():
            connect.close()

    def _close_db(self, db):
        for name, connect in self._db_dict.items():
            if name == str(db):
                connect.close()

    def _get_engine(self, db):
        _engine = self._db_dict.get(str(db))
        if not _engine:
            _engine = self._connect(db)
        engine = redis.Redis(connection_pool=_engine)
        return engine

    def _set(self, key, value, db=0):
        engine = self._get_engine(db)
        engine.set(key, value)

    def _get(self, key, db=0):
        engine = self._get_engine(db)
        result = engine.get(key)
        return result

    def _set_list(self, key, value: list, db=0):
        if type(value) is not list:
            raise _type_error("value", list, value)
        engine = self._get_engine(db)
        for i in value:
            engine.rpush(key, i)

    def _get_list(self, key, db=0):
        engine = self._get_engine(db)
        result = engine.lrange(key, 0, -1)
        return result

    def _set_dict(self, key, value: dict, db=0):
        if type(value) is not dict:
            raise _type_error("value", dict, value)
        engine = self._get_engine(db)
        engine.hmset(key, value)

    def _get_dict(self, key, db=0):
        engine = self._get_engine(db)
        result = engine.hgetall(key)
        return result

    def _delete(self, key, db=0):
        engine = self._get_engine(db)
        result = engine.delete(key)
        return result

    def _get_size(self, db=0):
        engine = self._get_engine(db)
        result = engine.dbsize()
        return result

    def _pipeline(self, pipe_dict: dict, db=0):
        if type(pipe_dict) is not dict:
            raise _type_error("pipe_dict", dict, pipe_dict)
        engine = self._get_engine(db)
        pipe = engine.pipeline()
        for key, value in pipe_dict.items():
            pipe.set(key, value)
        pipe.execute()

    def _keys(self, pattern, db=0):
        engine = self._get_engine(db)
        result = engine.keys(pattern)
        return result

    def __del__(self):
        try:
            self._close()
        except Exception:
            pass
