// Lists and hashes: RPUSH per element, LRANGE of the whole list, one HMSET, HGETALL.
#include "module/python.hpp"

#include "engines/registry.hpp"
#include "module/call.hpp"
#include "module/method_table.hpp"
#include "ops/answer.hpp"

namespace zrm::body {

using engines::client_for;

// _set_list(self, key, value: list, db=0): one RPUSH per element, walking the live list, so an
// element appended meanwhile is sent too. Elements sent before a failure stay appended.
Ref
set_list(Args<Name::m_set_list> args) noexcept
{
    Ref client = client_for(args.self(), args.db());
    if (!client)
        return Ref();
    PyObject *list = args.value();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); i++) {
        Ref element = Ref::borrow(PyList_GET_ITEM(list, i));  // the list may change during rpush
        if (!call_method(client.get(), Name::rpush, args.key(), element.get()))
            return Ref();
    }
    return Ref::none();
}

// _get_list(self, key, db=0)
Ref
get_list(Args<Name::m_get_list> args) noexcept
{
    Ref client = client_for(args.self(), args.db());
    if (!client)
        return Ref();
    Ref start = g_state.zero.dup();
    Ref end = Ref::steal(PyLong_FromLong(-1));
    if (!end)
        return Ref();
    return call_method(client.get(), Name::lrange, args.key(), start.get(), end.get());
}

// _set_dict(self, key, value: dict, db=0): all pairs in one HMSET.
Ref
set_dict(Args<Name::m_set_dict> args) noexcept
{
    Ref client = client_for(args.self(), args.db());
    if (!client)
        return Ref();
    return ops::none_or_error(call_method(client.get(), Name::hmset, args.key(), args.value()));
}

// _get_dict(self, key, db=0)
Ref
get_dict(Args<Name::m_get_dict> args) noexcept
{
    Ref client = client_for(args.self(), args.db());
    if (!client)
        return Ref();
    return call_method(client.get(), Name::hgetall, args.key());
}

}  // namespace zrm::body
