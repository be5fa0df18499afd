// The method table: one row per method of ZenvikRedisMain. Binding, the method objects and the
// traceback entries are all driven by these rows, and every body reads its arguments by the
// names its row gives them.
#pragma once

#include "module/state.hpp"
#include "module/traceback.hpp"

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>

namespace zrm {

inline constexpr int kMaxParams = 4;

enum class Exact : std::uint8_t { none, list, dict };

struct MethodSpec {
    const char *name;  // bare method name, used in every message
    Name id;           // its interned form
    const char *qualname;
    const char *doc;
    std::array<Name, kMaxParams> params;
    int req;          // positional parameters without a default, self counted
    int max;          // all parameters, self counted
    bool db_default;  // the last parameter is db=0
    int exact_index;  // parameter carrying the exact-type test, or -1
    Exact exact;
    vectorcallfunc vectorcall;  // the method object's vectorcall: binding, then the body
};

// The row of a method, or kMethodCount; row `row` itself; and the slot of parameter `param` in
// the row of `method`, or -1: all defined after the table.
constexpr std::size_t row_of(Name method) noexcept;
constexpr const MethodSpec &method_row(std::size_t row) noexcept;
constexpr int param_index(Name method, Name param) noexcept;

// The bound arguments of one call of `Method`, read by parameter name. Each name is looked up in
// the method's row when the body is compiled: a body that reads a parameter its row does not
// have fails to compile, and reordering a row's parameters moves every read with it.
template <Name Method>
class Args {
public:
    explicit Args(PyObject *const *args) noexcept : args_(args) {}

    PyObject *
    self() const noexcept
    {
        return at<Name::self>();
    }
    PyObject *
    config() const noexcept
    {
        return at<Name::config>();
    }
    PyObject *
    db() const noexcept
    {
        return at<Name::db>();
    }
    PyObject *
    key() const noexcept
    {
        return at<Name::key>();
    }
    PyObject *
    value() const noexcept
    {
        return at<Name::value>();
    }
    PyObject *
    pattern() const noexcept
    {
        return at<Name::pattern>();
    }
    PyObject *
    pipe_dict() const noexcept
    {
        return at<Name::pipe_dict>();
    }

private:
    template <Name Param>
    PyObject *
    at() const noexcept
    {
        constexpr int slot = param_index(Method, Param);
        static_assert(slot >= 0, "the method table gives this method no such parameter");
        return args_[slot];
    }

    PyObject *const *args_;
};

// The bodies of the 19 methods, one free function each, defined by their subsystems.
namespace body {
// lifecycle
Ref init(Args<Name::m_init> args) noexcept;
Ref del(Args<Name::m_del> args) noexcept;
// configuration
Ref cleanse_params(Args<Name::m_cleanse_params> args) noexcept;
Ref set_params_dict(Args<Name::m_set_params_dict> args) noexcept;
Ref set_default_params(Args<Name::m_set_default_params> args) noexcept;
// engine registry
Ref connect(Args<Name::m_connect> args) noexcept;
Ref close(Args<Name::m_close> args) noexcept;
Ref close_db(Args<Name::m_close_db> args) noexcept;
Ref get_engine(Args<Name::m_get_engine> args) noexcept;
// data operations
Ref set(Args<Name::m_set> args) noexcept;
Ref get(Args<Name::m_get> args) noexcept;
Ref set_list(Args<Name::m_set_list> args) noexcept;
Ref get_list(Args<Name::m_get_list> args) noexcept;
Ref set_dict(Args<Name::m_set_dict> args) noexcept;
Ref get_dict(Args<Name::m_get_dict> args) noexcept;
Ref delete_(Args<Name::m_delete> args) noexcept;
Ref get_size(Args<Name::m_get_size> args) noexcept;
Ref pipeline(Args<Name::m_pipeline> args) noexcept;
Ref keys(Args<Name::m_keys> args) noexcept;
}  // namespace body

// The outcome of binding: the arguments are bound; binding failed (the method's traceback entry
// is to be added); or the exact-type test refused an argument (it raises without an entry).
enum class Bind { ok, fail, fail_no_traceback };

// Binds one call of the method of `spec` (module/binder.cpp). On success *bound points to one
// argument per parameter, self first: args itself, or slots (room for kMaxParams) filled from
// args and the shared 0. Every pointer is borrowed. Otherwise an exception is set.
[[nodiscard]] Bind bind(const MethodSpec &spec, PyObject *const *args, std::size_t nargsf,
                        PyObject *kwnames, PyObject **slots, PyObject *const **bound) noexcept;

namespace table {

inline constexpr Name _ = Name::count_;  // an unused parameter slot

// The vectorcall of a method: binding, then its body, which sees the bound slots as the named
// arguments of that very method and is called directly, with no frame between the two.
template <Name Id, Ref (*Body)(Args<Id>) noexcept>
PyObject *
enter(PyObject *, PyObject *const *args, std::size_t nargsf, PyObject *kwnames) noexcept
{
    assert(!PyErr_Occurred());
    constexpr std::size_t row = row_of(Id);
    PyObject *slots[kMaxParams];
    PyObject *const *bound = nullptr;
    switch (bind(method_row(row), args, nargsf, kwnames, slots, &bound)) {
        case Bind::ok:
            break;
        case Bind::fail:
            add_method_traceback(row);
            return nullptr;
        case Bind::fail_no_traceback:
            return nullptr;
    }
    // Built-in functions count their calls against the recursion limit, and so do these: a loop
    // of C calls only (a method replaced on the instance by a partial of another one) would
    // otherwise overflow the C stack instead of raising RecursionError.
    if (Py_EnterRecursiveCall(" while calling a Python object")) {
        add_method_traceback(row);
        return nullptr;
    }
    Ref result = Body(Args<Id>(bound));
    Py_LeaveRecursiveCall();
    assert(static_cast<bool>(result) != static_cast<bool>(PyErr_Occurred()));
    if (!result) {
        add_method_traceback(row);
        return nullptr;
    }
    return result.release();
}

// A row; its id and its body's view of the arguments are one template argument, so a body can
// only be listed in the row whose parameters it reads.
template <Name Id, Ref (*Body)(Args<Id>) noexcept>
constexpr MethodSpec
row(const char *name, const char *qualname, const char *doc, std::array<Name, kMaxParams> params,
    int req, int max, int exact_index = -1, Exact exact = Exact::none)
{
    return MethodSpec{name, Id,        qualname,    doc,   params,          req,
                      max,  max > req, exact_index, exact, &enter<Id, Body>};
}

}  // namespace table

// The 19 rows, in the order the class namespace receives them.
inline constexpr std::array<MethodSpec, kMethodCount> kMethods = {{
    table::row<Name::m_init, body::init>("__init__", "ZenvikRedisMain.__init__",
                                         "ZenvikRedisMain.__init__(self, config)",
                                         {Name::self, Name::config, table::_, table::_}, 2, 2),
    table::row<Name::m_cleanse_params, body::cleanse_params>(
        "_cleanse_params", "ZenvikRedisMain._cleanse_params",
        "ZenvikRedisMain._cleanse_params(self, config)",
        {Name::self, Name::config, table::_, table::_}, 2, 2),
    table::row<Name::m_set_params_dict, body::set_params_dict>(
        "_set_params_dict", "ZenvikRedisMain._set_params_dict",
        "ZenvikRedisMain._set_params_dict(self)", {Name::self, table::_, table::_, table::_}, 1, 1),
    table::row<Name::m_set_default_params, body::set_default_params>(
        "_set_default_params", "ZenvikRedisMain._set_default_params",
        "ZenvikRedisMain._set_default_params(self)", {Name::self, table::_, table::_, table::_}, 1,
        1),
    table::row<Name::m_connect, body::connect>("_connect", "ZenvikRedisMain._connect",
                                               "ZenvikRedisMain._connect(self, db)",
                                               {Name::self, Name::db, table::_, table::_}, 2, 2),
    table::row<Name::m_close, body::close>("_close", "ZenvikRedisMain._close",
                                           "ZenvikRedisMain._close(self)",
                                           {Name::self, table::_, table::_, table::_}, 1, 1),
    table::row<Name::m_close_db, body::close_db>("_close_db", "ZenvikRedisMain._close_db",
                                                 "ZenvikRedisMain._close_db(self, db)",
                                                 {Name::self, Name::db, table::_, table::_}, 2, 2),
    table::row<Name::m_get_engine, body::get_engine>(
        "_get_engine", "ZenvikRedisMain._get_engine", "ZenvikRedisMain._get_engine(self, db)",
        {Name::self, Name::db, table::_, table::_}, 2, 2),
    table::row<Name::m_set, body::set>("_set", "ZenvikRedisMain._set",
                                       "ZenvikRedisMain._set(self, key, value, db=0)",
                                       {Name::self, Name::key, Name::value, Name::db}, 3, 4),
    table::row<Name::m_get, body::get>("_get", "ZenvikRedisMain._get",
                                       "ZenvikRedisMain._get(self, key, db=0)",
                                       {Name::self, Name::key, Name::db, table::_}, 2, 3),
    table::row<Name::m_set_list, body::set_list>(
        "_set_list", "ZenvikRedisMain._set_list",
        "ZenvikRedisMain._set_list(self, key, list value: list, db=0)",
        {Name::self, Name::key, Name::value, Name::db}, 3, 4, 2, Exact::list),
    table::row<Name::m_get_list, body::get_list>("_get_list", "ZenvikRedisMain._get_list",
                                                 "ZenvikRedisMain._get_list(self, key, db=0)",
                                                 {Name::self, Name::key, Name::db, table::_}, 2, 3),
    table::row<Name::m_set_dict, body::set_dict>(
        "_set_dict", "ZenvikRedisMain._set_dict",
        "ZenvikRedisMain._set_dict(self, key, dict value: dict, db=0)",
        {Name::self, Name::key, Name::value, Name::db}, 3, 4, 2, Exact::dict),
    table::row<Name::m_get_dict, body::get_dict>("_get_dict", "ZenvikRedisMain._get_dict",
                                                 "ZenvikRedisMain._get_dict(self, key, db=0)",
                                                 {Name::self, Name::key, Name::db, table::_}, 2, 3),
    table::row<Name::m_delete, body::delete_>("_delete", "ZenvikRedisMain._delete",
                                              "ZenvikRedisMain._delete(self, key, db=0)",
                                              {Name::self, Name::key, Name::db, table::_}, 2, 3),
    table::row<Name::m_get_size, body::get_size>("_get_size", "ZenvikRedisMain._get_size",
                                                 "ZenvikRedisMain._get_size(self, db=0)",
                                                 {Name::self, Name::db, table::_, table::_}, 1, 2),
    table::row<Name::m_pipeline, body::pipeline>(
        "_pipeline", "ZenvikRedisMain._pipeline",
        "ZenvikRedisMain._pipeline(self, dict pipe_dict: dict, db=0)",
        {Name::self, Name::pipe_dict, Name::db, table::_}, 2, 3, 1, Exact::dict),
    table::row<Name::m_keys, body::keys>("_keys", "ZenvikRedisMain._keys",
                                         "ZenvikRedisMain._keys(self, pattern, db=0)",
                                         {Name::self, Name::pattern, Name::db, table::_}, 2, 3),
    table::row<Name::m_del, body::del>("__del__", "ZenvikRedisMain.__del__",
                                       "ZenvikRedisMain.__del__(self)",
                                       {Name::self, table::_, table::_, table::_}, 1, 1),
}};

constexpr const MethodSpec &
method_row(std::size_t row) noexcept
{
    return kMethods[row];
}

constexpr std::size_t
row_of(Name method) noexcept
{
    std::size_t i = 0;
    while (i < kMethods.size() && kMethods[i].id != method)
        i++;
    return i;
}

constexpr int
param_index(Name method, Name param) noexcept
{
    std::size_t row = row_of(method);
    if (row == kMethods.size())
        return -1;
    for (int i = 0; i < kMethods[row].max; i++)
        if (kMethods[row].params[static_cast<std::size_t>(i)] == param)
            return i;
    return -1;
}

// Binding relies on these: at most one defaulted parameter, and it is the last one, db; no
// parameter named twice in a row.
constexpr bool
table_is_sound() noexcept
{
    for (const MethodSpec &m : kMethods) {
        if (m.req < 1 || m.req > m.max || m.max > kMaxParams)
            return false;
        if (m.db_default &&
            (m.max != m.req + 1 || m.params[static_cast<std::size_t>(m.max - 1)] != Name::db))
            return false;
        if (m.exact_index >= m.req || (m.exact_index >= 0) != (m.exact != Exact::none))
            return false;
        for (int i = 0; i < m.max; i++)
            if (param_index(m.id, m.params[static_cast<std::size_t>(i)]) != i)
                return false;
    }
    return true;
}

static_assert(table_is_sound(), "the method table breaks an assumption of the binder");

// The row of _get_engine, which the data operations call directly when they can.
inline constexpr std::size_t kGetEngineRow = row_of(Name::m_get_engine);
static_assert(kGetEngineRow < kMethodCount);

[[nodiscard]] constexpr const char *
exact_type_name(Exact kind) noexcept
{
    return kind == Exact::list ? "list" : "dict";
}

}  // namespace zrm
