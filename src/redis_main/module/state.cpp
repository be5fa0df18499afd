/*
 * Fills the process-wide State, interned names first and then the constants made from them. The
 * order matters: names_tuple reads names back through g_state, so init() must run on that very
 * object and finish its loop before any keyword tuple is built.
 */
#include "module/python.hpp"

#include "module/state.hpp"

#include <cstddef>

namespace zrm {

namespace {

Ref
text(const char *utf8) noexcept
{
    return Ref::steal(PyUnicode_FromString(utf8));
}

// A tuple of interned names, used as the keyword names of a vectorcall.
template <class... N>
Ref
names_tuple(N... ids) noexcept
{
    // PyTuple_Pack takes its own reference to each borrowed name.
    return Ref::steal(PyTuple_Pack(sizeof...(N), name(ids)...));
}

}  // namespace

bool
State::init() noexcept
{
    for (std::size_t i = 0; i < kNameCount; i++) {
        names[i] = Ref::steal(PyUnicode_InternFromString(kNameTexts[i]));
        if (!names[i])
            return false;
    }
    zero = Ref::steal(PyLong_FromLong(0));
    // 2**31 is one more than a 32-bit long can hold, hence the long long call.
    max_connections = Ref::steal(PyLong_FromLongLong(2147483648LL));
    // Tested before PyTuple_Pack below, which cannot take a null item.
    if (!zero || !max_connections)
        return false;
    defaults = Ref::steal(PyTuple_Pack(1, zero.get()));
    no_args = Ref::steal(PyTuple_New(0));
    for (std::size_t i = 0; i < kDbTextCount; i++) {
        db_text[i] = Ref::steal(PyUnicode_FromFormat("%zu", i));
        if (!db_text[i])
            return false;
    }
    kw_file = names_tuple(Name::file);
    kw_pool = names_tuple(Name::host, Name::port, Name::password, Name::db, Name::decode_responses,
                          Name::max_connections);
    kw_connection_pool = names_tuple(Name::connection_pool);
    kw_code_parameters = names_tuple(Name::co_argcount, Name::co_nlocals, Name::co_varnames);
    text_missing = text("缺少必填参数：");
    text_param = text("参数");
    text_bad_choice = text("预设值不正确，可选：");
    text_separator = text("；");
    // On failure, members already built stay in place; nothing here releases them.
    return defaults && no_args && kw_file && kw_pool && kw_connection_pool && kw_code_parameters &&
           text_missing && text_param && text_bad_choice && text_separator;
}

}  // namespace zrm
