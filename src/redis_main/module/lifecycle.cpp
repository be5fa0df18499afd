// Constructor and destructor of ZenvikRedisMain.
#include "module/python.hpp"

#include "module/call.hpp"
#include "module/method_table.hpp"

namespace zrm::body {

// __init__(self, config): logger, cleansed configuration with its connection keys checked, the
// SSH tunnel when asked for, and an empty engine registry. No Redis connection is opened here.
Ref
init(Args<Name::m_init> args) noexcept
{
    PyObject *self = args.self();
    PyObject *config = args.config();

    Ref log_class = global(Name::ZenvikLog);
    if (!log_class)
        return Ref();
    Ref log = call(log_class.get(), g_state.kw_file.get(), Py_False);
    if (!log || !setattr(self, Name::a_log, log.get()))
        return Ref();

    if (!call_method(self, Name::m_cleanse_params, config))
        return Ref();

    Ref record = getattr(self, Name::a_config);
    if (!record)
        return Ref();
    // The connection keys (TLS, ACL user, timeouts, Sentinel) are checked here, before the tunnel
    // opens and before anything connects; a record of another class is left alone.
    if (!call(g_state.check_connections.get(), nullptr, record.get()))
        return Ref();
    Ref ssh = getattr(record.get(), Name::ssh);
    if (!ssh)
        return Ref();
    Truth wanted = truth(ssh.get());
    if (wanted == Truth::error)
        return Ref();
    if (wanted == Truth::yes) {
        Ref tunnel_class = global(Name::ZenvikSSH);
        if (!tunnel_class)
            return Ref();
        Ref current = getattr(self, Name::a_config);
        if (!current)
            return Ref();
        Ref settings = call_method(current.get(), Name::todict);
        if (!settings)
            return Ref();
        Ref tunnel = call(tunnel_class.get(), nullptr, settings.get());
        if (!tunnel)
            return Ref();
        Ref tunnelled = call_method(tunnel.get(), Name::connect);
        if (!tunnelled || !setattr(self, Name::a_config, tunnelled.get()))
            return Ref();
        // The tunnel object goes here; the tunnel itself is the SSH component's to keep open.
    }

    Ref registry = Ref::steal(PyDict_New());
    if (!registry || !setattr(self, Name::a_db_dict, registry.get()))
        return Ref();
    return Ref::none();
}

// __del__(self): closes every pool. An ordinary error (any Exception) is discarded; anything
// else, such as KeyboardInterrupt, passes out.
Ref
del(Args<Name::m_del> args) noexcept
{
    if (!call_method(args.self(), Name::m_close)) {
        if (!PyErr_ExceptionMatches(PyExc_Exception))
            return Ref();
        PyErr_Clear();
    }
    return Ref::none();
}

}  // namespace zrm::body
