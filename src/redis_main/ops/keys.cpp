// Single keys and whole databases: SET, GET, DEL, DBSIZE, KEYS, one command per call, with the
// client's answer passed back unchanged.
#include "module/python.hpp"

#include "engines/registry.hpp"
#include "module/call.hpp"
#include "module/method_table.hpp"
#include "ops/answer.hpp"

namespace zrm::body {

using engines::client_for;

// _set(self, key, value, db=0)
Ref
set(Args<Name::m_set> args) noexcept
{
    Ref client = client_for(args.self(), args.db());
    if (!client)
        return Ref();
    return ops::none_or_error(call_method(client.get(), Name::set, args.key(), args.value()));
}

// _get(self, key, db=0)
Ref
get(Args<Name::m_get> args) noexcept
{
    Ref client = client_for(args.self(), args.db());
    if (!client)
        return Ref();
    return call_method(client.get(), Name::get, args.key());
}

// _delete(self, key, db=0)
Ref
delete_(Args<Name::m_delete> args) noexcept
{
    Ref client = client_for(args.self(), args.db());
    if (!client)
        return Ref();
    return call_method(client.get(), Name::delete_, args.key());
}

// _get_size(self, db=0)
Ref
get_size(Args<Name::m_get_size> args) noexcept
{
    Ref client = client_for(args.self(), args.db());
    if (!client)
        return Ref();
    return call_method(client.get(), Name::dbsize);
}

// _keys(self, pattern, db=0)
Ref
keys(Args<Name::m_keys> args) noexcept
{
    Ref client = client_for(args.self(), args.db());
    if (!client)
        return Ref();
    return call_method(client.get(), Name::keys, args.pattern());
}

}  // namespace zrm::body
