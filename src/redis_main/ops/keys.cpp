// Single keys and whole databases: SET, GET, DEL, DBSIZE, KEYS, one command per call, with the
// client's answer passed back unchanged.
#include "module/python.hpp"

#include "engines/registry.hpp"
#include "module/bodies.hpp"
#include "module/call.hpp"
#include "ops/answer.hpp"

namespace zrm::body {

using engines::client_for;

// _set(self, key, value, db=0)
Ref
set(PyObject *const *args) noexcept
{
    Ref client = client_for(args[0], args[3]);
    if (!client)
        return Ref();
    return ops::none_if(call_method(client.get(), Name::set, args[1], args[2]));
}

// _get(self, key, db=0)
Ref
get(PyObject *const *args) noexcept
{
    Ref client = client_for(args[0], args[2]);
    if (!client)
        return Ref();
    return call_method(client.get(), Name::get, args[1]);
}

// _delete(self, key, db=0)
Ref
delete_(PyObject *const *args) noexcept
{
    Ref client = client_for(args[0], args[2]);
    if (!client)
        return Ref();
    return call_method(client.get(), Name::delete_, args[1]);
}

// _get_size(self, db=0)
Ref
get_size(PyObject *const *args) noexcept
{
    Ref client = client_for(args[0], args[1]);
    if (!client)
        return Ref();
    return call_method(client.get(), Name::dbsize);
}

// _keys(self, pattern, db=0)
Ref
keys(PyObject *const *args) noexcept
{
    Ref client = client_for(args[0], args[2]);
    if (!client)
        return Ref();
    return call_method(client.get(), Name::keys, args[1]);
}

}  // namespace zrm::body
