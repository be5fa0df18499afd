// The method table: one row per method of ZenvikRedisMain. Binding, the method objects and the
// traceback entries are all driven by these rows, and every body reads its arguments by the
// names its row gives them. A row names its method once (by its id in ZRM_NAMES) and lists its
// parameters once; the method's name, qualified name, traceback name and signature line are
// made from these when the module is compiled.
#pragma once

#include "module/method_spec.hpp"
#include "module/state.hpp"
#include "module/traceback.hpp"

#include <array>
#include <cassert>
#include <cstddef>

namespace zrm {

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

// What a row is written with: the method, its parameters and how they bind, and its entry.
struct RowSource {
    Name id;
    std::array<Name, kMaxParams> params;
    int req;
    int max;
    int exact_index;
    ExactTypeTest exact;
    vectorcallfunc vectorcall;
};

// A row; its id and its body's view of the arguments are one template argument, so a body can
// only be listed in the row whose parameters it reads. The parameters are listed self first;
// the first req of them have no default.
template <Name Id, Ref (*Body)(Args<Id>) noexcept, std::size_t N>
constexpr RowSource
row(const Name (&params)[N], int req, int exact_index = -1,
    ExactTypeTest exact = ExactTypeTest::none)
{
    static_assert(N >= 1 && N <= static_cast<std::size_t>(kMaxParams));
    RowSource source{Id,    {_, _, _, _},    req, static_cast<int>(N), exact_index,
                     exact, &enter<Id, Body>};
    for (std::size_t i = 0; i < N; i++)
        source.params[i] = params[i];
    return source;
}

// The texts made from the rows, all in one block of characters: for each row the traceback
// name "redis_main.ZenvikRedisMain.<name>" (its qualified name is the part after the module's
// name) and the signature line "ZenvikRedisMain.<name>(<parameters>)", each ended by a NUL.
// One pass over the rows counts the characters, a second one writes them.
struct TextWriter {
    char *out;  // null: only count
    std::size_t size;

    constexpr void
    put(const char *text) noexcept
    {
        for (; *text != '\0'; text++, size++)
            if (out != nullptr)
                out[size] = *text;
    }
    constexpr void
    end() noexcept
    {
        if (out != nullptr)
            out[size] = '\0';
        size++;
    }
};

// Where the class's qualified name starts in a traceback name: after "redis_main.".
constexpr std::size_t
qualname_start() noexcept
{
    std::size_t n = 0;
    for (const char *c = name_text(Name::redis_main); *c != '\0'; c++)
        n++;
    return n + 1;
}

// Writes the texts of one row; function and doc receive their offsets.
constexpr void
write_row_texts(TextWriter &w, const RowSource &r, std::size_t &function, std::size_t &doc) noexcept
{
    function = w.size;
    w.put(name_text(Name::redis_main));
    w.put(".");
    w.put(name_text(Name::ZenvikRedisMain));
    w.put(".");
    w.put(name_text(r.id));
    w.end();
    doc = w.size;
    w.put(name_text(Name::ZenvikRedisMain));
    w.put(".");
    w.put(name_text(r.id));
    w.put("(");
    for (int i = 0; i < r.max; i++) {
        if (i > 0)
            w.put(", ");
        const char *param = name_text(r.params[static_cast<std::size_t>(i)]);
        if (i == r.exact_index) {
            w.put(exact_type_name(r.exact));
            w.put(" ");
            w.put(param);
            w.put(": ");
            w.put(exact_type_name(r.exact));
        }
        else {
            w.put(param);
        }
        if (i == r.max - 1 && r.max > r.req)
            w.put("=0");
    }
    w.put(")");
    w.end();
}

template <std::size_t Rows>
constexpr std::size_t
texts_size(const std::array<RowSource, Rows> &rows) noexcept
{
    TextWriter w{nullptr, 0};
    for (const RowSource &r : rows) {
        std::size_t function = 0, doc = 0;
        write_row_texts(w, r, function, doc);
    }
    return w.size;
}

template <std::size_t Size, std::size_t Rows>
struct RowTexts {
    char chars[Size];
    std::size_t function[Rows];
    std::size_t doc[Rows];
};

template <std::size_t Size, std::size_t Rows>
constexpr RowTexts<Size, Rows>
row_texts(const std::array<RowSource, Rows> &rows) noexcept
{
    RowTexts<Size, Rows> texts{};
    TextWriter w{texts.chars, 0};
    for (std::size_t i = 0; i < Rows; i++)
        write_row_texts(w, rows[i], texts.function[i], texts.doc[i]);
    return texts;
}

template <std::size_t Size, std::size_t Rows>
constexpr std::array<MethodSpec, Rows>
specs(const std::array<RowSource, Rows> &rows, const RowTexts<Size, Rows> &texts) noexcept
{
    std::array<MethodSpec, Rows> out{};
    for (std::size_t i = 0; i < Rows; i++) {
        const RowSource &r = rows[i];
        const char *function = texts.chars + texts.function[i];
        out[i] = MethodSpec{r.id,
                            name_text(r.id),
                            function + qualname_start(),
                            function,
                            texts.chars + texts.doc[i],
                            r.params,
                            r.req,
                            r.max,
                            r.max > r.req,
                            r.exact_index,
                            r.exact,
                            r.vectorcall};
    }
    return out;
}

}  // namespace table

// The 19 rows, in the order the class namespace receives them.
inline constexpr std::array<table::RowSource, kMethodCount> kRows = {{
    table::row<Name::m_init, body::init>({Name::self, Name::config}, 2),
    table::row<Name::m_cleanse_params, body::cleanse_params>({Name::self, Name::config}, 2),
    table::row<Name::m_set_params_dict, body::set_params_dict>({Name::self}, 1),
    table::row<Name::m_set_default_params, body::set_default_params>({Name::self}, 1),
    table::row<Name::m_connect, body::connect>({Name::self, Name::db}, 2),
    table::row<Name::m_close, body::close>({Name::self}, 1),
    table::row<Name::m_close_db, body::close_db>({Name::self, Name::db}, 2),
    table::row<Name::m_get_engine, body::get_engine>({Name::self, Name::db}, 2),
    table::row<Name::m_set, body::set>({Name::self, Name::key, Name::value, Name::db}, 3),
    table::row<Name::m_get, body::get>({Name::self, Name::key, Name::db}, 2),
    table::row<Name::m_set_list, body::set_list>({Name::self, Name::key, Name::value, Name::db}, 3,
                                                 2, ExactTypeTest::list),
    table::row<Name::m_get_list, body::get_list>({Name::self, Name::key, Name::db}, 2),
    table::row<Name::m_set_dict, body::set_dict>({Name::self, Name::key, Name::value, Name::db}, 3,
                                                 2, ExactTypeTest::dict),
    table::row<Name::m_get_dict, body::get_dict>({Name::self, Name::key, Name::db}, 2),
    table::row<Name::m_delete, body::delete_>({Name::self, Name::key, Name::db}, 2),
    table::row<Name::m_get_size, body::get_size>({Name::self, Name::db}, 1),
    table::row<Name::m_pipeline, body::pipeline>({Name::self, Name::pipe_dict, Name::db}, 2, 1,
                                                 ExactTypeTest::dict),
    table::row<Name::m_keys, body::keys>({Name::self, Name::pattern, Name::db}, 2),
    table::row<Name::m_del, body::del>({Name::self}, 1),
}};

inline constexpr auto kRowTexts = table::row_texts<table::texts_size(kRows), kMethodCount>(kRows);

// The rows as binding, the method objects and the traceback entries read them.
inline constexpr std::array<MethodSpec, kMethodCount> kMethods = table::specs(kRows, kRowTexts);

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
        if (m.exact_index >= m.req || (m.exact_index >= 0) != (m.exact != ExactTypeTest::none))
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

}  // namespace zrm
