// The 19 rows of ZenvikRedisMain, in the order the class namespace receives them.
#include "module/python.hpp"

#include "module/bodies.hpp"
#include "module/method_table.hpp"

namespace zrm {

namespace {

using N = Name;
// Fills the slots of params at index max and beyond. In a row that passes the checks below, those
// checks never read such a slot.
constexpr N _ = N::count_;  // an unused parameter slot

// The last two arguments default to -1 and Exact::none, so a row without an exact-type test leaves
// both out and still meets the rule that they are set together.
constexpr MethodSpec
row(const char *name, N id, const char *qualname, const char *doc,
    std::array<Name, kMaxParams> params, int req, int max, Body body, int exact_index = -1,
    Exact exact = Exact::none)
{
    // db_default is derived as max > req rather than passed in: _set has 3 and 4, so it is true;
    // _close has 1 and 1, so it is false.
    return MethodSpec{name, id,        qualname,    doc,   params, req,
                      max,  max > req, exact_index, exact, body};
}

// A row's position is its identity: a method object stores only this index and uses it to find its
// spec and its code object. Moving a row therefore also changes the order of the class namespace.
// Counts and exact_index include self, so the 2 in _set_list means value and the 1 in _pipeline
// means pipe_dict.
constexpr std::array<MethodSpec, kMethodCount> kRows = {{
    row("__init__", N::m_init, "ZenvikRedisMain.__init__", "ZenvikRedisMain.__init__(self, config)",
        {N::self, N::config, _, _}, 2, 2, body::init),
    row("_cleanse_params", N::m_cleanse_params, "ZenvikRedisMain._cleanse_params",
        "ZenvikRedisMain._cleanse_params(self, config)", {N::self, N::config, _, _}, 2, 2,
        body::cleanse_params),
    row("_set_params_dict", N::m_set_params_dict, "ZenvikRedisMain._set_params_dict",
        "ZenvikRedisMain._set_params_dict(self)", {N::self, _, _, _}, 1, 1, body::set_params_dict),
    row("_set_default_params", N::m_set_default_params, "ZenvikRedisMain._set_default_params",
        "ZenvikRedisMain._set_default_params(self)", {N::self, _, _, _}, 1, 1,
        body::set_default_params),
    row("_connect", N::m_connect, "ZenvikRedisMain._connect", "ZenvikRedisMain._connect(self, db)",
        {N::self, N::db, _, _}, 2, 2, body::connect),
    row("_close", N::m_close, "ZenvikRedisMain._close", "ZenvikRedisMain._close(self)",
        {N::self, _, _, _}, 1, 1, body::close),
    row("_close_db", N::m_close_db, "ZenvikRedisMain._close_db",
        "ZenvikRedisMain._close_db(self, db)", {N::self, N::db, _, _}, 2, 2, body::close_db),
    row("_get_engine", N::m_get_engine, "ZenvikRedisMain._get_engine",
        "ZenvikRedisMain._get_engine(self, db)", {N::self, N::db, _, _}, 2, 2, body::get_engine),
    row("_set", N::m_set, "ZenvikRedisMain._set", "ZenvikRedisMain._set(self, key, value, db=0)",
        {N::self, N::key, N::value, N::db}, 3, 4, body::set),
    row("_get", N::m_get, "ZenvikRedisMain._get", "ZenvikRedisMain._get(self, key, db=0)",
        {N::self, N::key, N::db, _}, 2, 3, body::get),
    row("_set_list", N::m_set_list, "ZenvikRedisMain._set_list",
        "ZenvikRedisMain._set_list(self, key, list value: list, db=0)",
        {N::self, N::key, N::value, N::db}, 3, 4, body::set_list, 2, Exact::list),
    row("_get_list", N::m_get_list, "ZenvikRedisMain._get_list",
        "ZenvikRedisMain._get_list(self, key, db=0)", {N::self, N::key, N::db, _}, 2, 3,
        body::get_list),
    row("_set_dict", N::m_set_dict, "ZenvikRedisMain._set_dict",
        "ZenvikRedisMain._set_dict(self, key, dict value: dict, db=0)",
        {N::self, N::key, N::value, N::db}, 3, 4, body::set_dict, 2, Exact::dict),
    row("_get_dict", N::m_get_dict, "ZenvikRedisMain._get_dict",
        "ZenvikRedisMain._get_dict(self, key, db=0)", {N::self, N::key, N::db, _}, 2, 3,
        body::get_dict),
    row("_delete", N::m_delete, "ZenvikRedisMain._delete",
        "ZenvikRedisMain._delete(self, key, db=0)", {N::self, N::key, N::db, _}, 2, 3,
        body::delete_),
    row("_get_size", N::m_get_size, "ZenvikRedisMain._get_size",
        "ZenvikRedisMain._get_size(self, db=0)", {N::self, N::db, _, _}, 1, 2, body::get_size),
    row("_pipeline", N::m_pipeline, "ZenvikRedisMain._pipeline",
        "ZenvikRedisMain._pipeline(self, dict pipe_dict: dict, db=0)",
        {N::self, N::pipe_dict, N::db, _}, 2, 3, body::pipeline, 1, Exact::dict),
    row("_keys", N::m_keys, "ZenvikRedisMain._keys", "ZenvikRedisMain._keys(self, pattern, db=0)",
        {N::self, N::pattern, N::db, _}, 2, 3, body::keys),
    row("__del__", N::m_del, "ZenvikRedisMain.__del__", "ZenvikRedisMain.__del__(self)",
        {N::self, _, _, _}, 1, 1, body::del),
}};

// Binding relies on these: at most one defaulted parameter, and it is the last one, db.
constexpr bool
table_is_sound()
{
    for (const MethodSpec &m : kRows) {
        // self is required, hence at least 1. This test comes first because it keeps max - 1
        // within params for the lookup that follows.
        if (m.req < 1 || m.req > m.max || m.max > kMaxParams)
            return false;
        // For _get, req 2 and max 3 pass because params[2] is db. A second defaulted parameter
        // would make max req + 2 and fail.
        if (m.db_default &&
            (m.max != m.req + 1 || m.params[static_cast<std::size_t>(m.max - 1)] != N::db))
            return false;
        // The tested parameter must be a required one: _set_list has 2 < 3. The second half ties
        // index and kind together, since make_method indexes params with exact_index whenever
        // exact is not none, and -1 there would be out of range.
        if (m.exact_index >= m.req || (m.exact_index >= 0) != (m.exact != Exact::none))
            return false;
    }
    return true;
}

// Evaluated at compile time, so a malformed row stops the build instead of misbinding a call.
static_assert(table_is_sound(), "the method table breaks an assumption of the binder");
// Counting from 0, _get_engine is row 7; adding or removing a row above it shifts that index.
static_assert(kRows[kGetEngineRow].id == N::m_get_engine, "kGetEngineRow is not _get_engine");

}  // namespace

const std::array<MethodSpec, kMethodCount> kMethods = kRows;

// Meaningful only for list and dict: none would also yield "dict", so callers test for it first,
// as make_method does. The result is a string literal and is never freed.
const char *
exact_type_name(Exact kind) noexcept
{
    return kind == Exact::list ? "list" : "dict";
}

}  // namespace zrm
