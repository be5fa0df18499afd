// The process-wide State: interned names and shared constants, made once when the module body
// runs.
//
// ZRM_NAMES lists every name the methods use (parameters, attributes, methods, modules). It
// generates the Name enum, the text table, the interning loop and the clean-up, so the four can
// never drift apart; the method table takes each method's name, and the texts made from it, from
// here.
#pragma once

#include "module/ref.hpp"

#include <cstddef>

#define ZRM_NAMES(X)                                        \
    /* parameters */                                        \
    X(self, "self")                                         \
    X(config, "config")                                     \
    X(db, "db")                                             \
    X(key, "key")                                           \
    X(value, "value")                                       \
    X(pattern, "pattern")                                   \
    X(pipe_dict, "pipe_dict")                               \
    /* methods of the class */                              \
    X(m_init, "__init__")                                   \
    X(m_cleanse_params, "_cleanse_params")                  \
    X(m_set_params_dict, "_set_params_dict")                \
    X(m_set_default_params, "_set_default_params")          \
    X(m_connect, "_connect")                                \
    X(m_close, "_close")                                    \
    X(m_close_db, "_close_db")                              \
    X(m_get_engine, "_get_engine")                          \
    X(m_set, "_set")                                        \
    X(m_get, "_get")                                        \
    X(m_set_list, "_set_list")                              \
    X(m_get_list, "_get_list")                              \
    X(m_set_dict, "_set_dict")                              \
    X(m_get_dict, "_get_dict")                              \
    X(m_delete, "_delete")                                  \
    X(m_get_size, "_get_size")                              \
    X(m_pipeline, "_pipeline")                              \
    X(m_keys, "_keys")                                      \
    X(m_del, "__del__")                                     \
    /* instance attributes */                               \
    X(a_log, "_log")                                        \
    X(a_config, "_config")                                  \
    X(a_params_dict, "_params_dict")                        \
    X(a_default_params, "_default_params")                  \
    X(a_db_dict, "_db_dict")                                \
    /* configuration keys */                                \
    X(host, "host")                                         \
    X(port, "port")                                         \
    X(password, "password")                                 \
    X(database, "database")                                 \
    X(decode_responses, "decode_responses")                 \
    X(max_connections, "max_connections")                   \
    X(ssh, "ssh")                                           \
    X(ssh_host, "ssh_host")                                 \
    X(ssh_port, "ssh_port")                                 \
    X(ssh_user, "ssh_user")                                 \
    X(ssh_password, "ssh_password")                         \
    X(ssh_rsa, "ssh_rsa")                                   \
    X(ssh_rsa_pwd, "ssh_rsa_pwd")                           \
    /* schema entry keys */                                 \
    X(type, "type")                                         \
    X(default_, "default")                                  \
    X(optional, "optional")                                 \
    /* module-level names and the modules they come from */ \
    X(redis, "redis")                                       \
    X(ZenvikLog, "ZenvikLog")                               \
    X(ZenvikSSH, "ZenvikSSH")                               \
    X(ZenvikVar, "ZenvikVar")                               \
    X(zenvik_log, "zenvik_log")                             \
    X(zenvik_ssh, "zenvik_ssh")                             \
    X(zenvik_var, "zenvik_var")                             \
    X(zenvik_var_connections, "zenvik_var.connections")     \
    X(zenvik_var_pools, "zenvik_var.pools")                 \
    X(check, "check")                                       \
    X(build, "build")                                       \
    X(ZenvikRedisMain, "ZenvikRedisMain")                   \
    X(dunder_module, "__module__")                          \
    X(dunder_qualname, "__qualname__")                      \
    X(redis_main, "redis_main")                             \
    /* redis-py */                                          \
    X(ConnectionPool, "ConnectionPool")                     \
    X(Redis, "Redis")                                       \
    X(connection_pool, "connection_pool")                   \
    X(set, "set")                                           \
    X(get, "get")                                           \
    X(delete_, "delete")                                    \
    X(dbsize, "dbsize")                                     \
    X(keys, "keys")                                         \
    X(rpush, "rpush")                                       \
    X(lrange, "lrange")                                     \
    X(hmset, "hmset")                                       \
    X(hgetall, "hgetall")                                   \
    X(pipeline, "pipeline")                                 \
    X(execute, "execute")                                   \
    X(close, "close")                                       \
    X(a_lock, "_lock")                                      \
    X(thread_module, "_thread")                             \
    X(RLock, "RLock")                                       \
    X(acquire, "acquire")                                   \
    X(release, "release")                                   \
    /* everything else that is called by name */            \
    X(file, "file")                                         \
    X(todict, "todict")                                     \
    X(connect, "connect")                                   \
    X(update, "update")                                     \
    X(items, "items")                                       \
    X(isdigit, "isdigit")                                   \
    X(add_note, "add_note")                                 \
    /* the parameters of the methods' code objects */       \
    X(replace, "replace")                                   \
    X(co_argcount, "co_argcount")                           \
    X(co_nlocals, "co_nlocals")                             \
    X(co_varnames, "co_varnames")

namespace zrm {

enum class Name : int {
#define ZRM_ENUM(id, text) id,
    ZRM_NAMES(ZRM_ENUM)
#undef ZRM_ENUM
        count_
};

inline constexpr std::size_t kNameCount = static_cast<std::size_t>(Name::count_);

inline constexpr const char *kNameTexts[] = {
#define ZRM_TEXT(id, text) text,
    ZRM_NAMES(ZRM_TEXT)
#undef ZRM_TEXT
};
static_assert(sizeof(kNameTexts) / sizeof(kNameTexts[0]) == kNameCount);

// The text of a name, also at compile time.
[[nodiscard]] constexpr const char *
name_text(Name id) noexcept
{
    return kNameTexts[static_cast<std::size_t>(id)];
}
inline constexpr std::size_t kMethodCount = 19;
// str(i) is made once for the exact ints 0 .. kDbTextCount-1 (all database numbers a server has
// by default, and more), so that the registry key of a usual db is neither formatted nor hashed.
inline constexpr std::size_t kDbTextCount = 256;

// Everything the module makes once per process. The module keeps no per-module state
// (m_size == 0), so this object is one of the process-wide records (module/records.cpp).
struct State {
    Ref names[kNameCount];
    Ref globals;                // the module namespace: module-level names and traceback frames
    Ref builtins;               // the namespace of the interpreter's builtins module
    Ref zero;                   // the default of db, shared by every call
    Ref max_connections;        // 2**31, the schema's default connection limit
    Ref defaults;               // (0,), the initial __defaults__ of the methods with db=0
    Ref no_args;                // ()
    Ref db_text[kDbTextCount];  // str(i) for i in 0 .. kDbTextCount-1
    Ref kw_file;                // ("file",)
    Ref kw_pool;                // the six keywords of the connection pool, in call order
    Ref kw_connection_pool;     // ("connection_pool",)
    Ref kw_code_parameters;     // ("co_argcount", "co_nlocals", "co_varnames"), for code.replace()
    Ref text_missing;           // message pieces of the configuration check
    Ref text_param;
    Ref text_bad_choice;
    Ref text_separator;
    Ref code[kMethodCount];  // one code object per method: its traceback entry, __code__
    Ref init_code;           // the traceback entry of a failed module body (both made by
                             // make_traceback_codes, module/traceback.hpp)
    Ref method_type;
    // zenvik_var.connections.check and zenvik_var.pools.build: the connection keys beyond the
    // schema (TLS, ACL user, timeouts, Sentinel), checked at construction and turned into pools.
    Ref check_connections;
    Ref build_pool;
    // _thread.RLock, the type of a redis-py pool's lock: a pool whose lock another thread holds
    // while the interpreter finalises is not closed (engines/registry.cpp).
    Ref rlock_type;

    // Builds names and constants; false with an exception set on failure.
    [[nodiscard]] bool init() noexcept;
};

extern State &g_state;

// A borrowed interned name.
inline PyObject *
name(Name id) noexcept
{
    return g_state.names[static_cast<std::size_t>(id)].get();
}

}  // namespace zrm
