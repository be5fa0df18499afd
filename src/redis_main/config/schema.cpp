// The parameter schema and the SSH defaults, built afresh at every call.
#include "module/python.hpp"

#include "module/call.hpp"
#include "module/method_table.hpp"

namespace zrm::body {

namespace {

// One schema entry; the keys are inserted in the order type, default, optional.
Ref
entry(PyObject *required, PyObject *default_value = nullptr, bool choices = false) noexcept
{
    Ref e = Ref::steal(PyDict_New());
    if (!e || PyDict_SetItem(e.get(), name(Name::type), required) < 0)
        return Ref();
    // A null default_value leaves the key out, so for password apply_default gets None from get()
    // and writes nothing.
    if (default_value && PyDict_SetItem(e.get(), name(Name::default_), default_value) < 0)
        return Ref();
    if (choices) {
        Ref list = Ref::steal(PyList_New(2));
        if (!list)
            return Ref();
        // PyList_SET_ITEM steals a reference, so each constant is given a new one first.
        PyList_SET_ITEM(list.get(), 0, Py_NewRef(Py_True));
        PyList_SET_ITEM(list.get(), 1, Py_NewRef(Py_False));
        if (PyDict_SetItem(e.get(), name(Name::optional), list.get()) < 0)
            return Ref();
    }
    return e;
}

bool
add(PyObject *schema, Name key, Ref value) noexcept
{
    // An entry() that failed arrives here as an empty Ref, and the false result ends the || chain
    // in set_params_dict.
    return value && PyDict_SetItem(schema, name(key), value.get()) == 0;
}

}  // namespace

Ref
set_params_dict(Args<Name::m_set_params_dict> args) noexcept
{
    Ref schema = Ref::steal(PyDict_New());
    PyObject *s = schema.get();
    // Insertion order is the order in which cleanse_params checks, so a missing host is listed
    // before a missing port. The database default 0 tests false, so apply_default leaves it
    // unwritten.
    if (!s || !add(s, Name::host, entry(Py_True)) || !add(s, Name::port, entry(Py_True)) ||
        !add(s, Name::password, entry(Py_False)) ||
        !add(s, Name::database, entry(Py_False, g_state.zero.get())) ||
        !add(s, Name::decode_responses, entry(Py_False, Py_True, true)) ||
        !add(s, Name::max_connections, entry(Py_False, g_state.max_connections.get())))
        return Ref();
    // Stored only once complete: a failure above leaves any earlier schema on the instance in
    // place.
    if (!setattr(args.self(), Name::a_params_dict, s))
        return Ref();
    return Ref::none();
}

Ref
set_default_params(Args<Name::m_set_default_params> args) noexcept
{
    static constexpr Name kKeys[] = {Name::ssh,        Name::ssh_host,     Name::ssh_port,
                                     Name::ssh_user,   Name::ssh_password, Name::ssh_rsa,
                                     Name::ssh_rsa_pwd};
    Ref defaults = Ref::steal(PyDict_New());
    if (!defaults)
        return Ref();
    // complete_mapping adds only the keys the caller's mapping lacks, so a supplied ssh_host is
    // not overwritten by this None.
    for (Name key : kKeys)
        if (PyDict_SetItem(defaults.get(), name(key), Py_None) < 0)
            return Ref();
    if (!setattr(args.self(), Name::a_default_params, defaults.get()))
        return Ref();
    return Ref::none();
}

}  // namespace zrm::body
