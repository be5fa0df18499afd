// _pipeline(self, pipe_dict: dict, db=0): one SET per pair, queued on the client's transactional
// pipeline and sent as MULTI ... EXEC in one exchange.
#include "module/python.hpp"

#include "engines/registry.hpp"
#include "module/call.hpp"
#include "module/method_table.hpp"
#include "ops/answer.hpp"

namespace zrm::body {

Ref
pipeline(Args<Name::m_pipeline> args) noexcept
{
    Ref client = engines::client_for(args.self(), args.db());
    if (!client)
        return Ref();
    Ref pipe = call_method(client.get(), Name::pipeline);
    if (!pipe)
        return Ref();
    PyObject *batch = args.pipe_dict();
    Py_ssize_t size = PyDict_GET_SIZE(batch);
    Py_ssize_t pos = 0;
    PyObject *k = nullptr;
    PyObject *v = nullptr;
    while (true) {
        // The caller's dictionary is walked live; queuing may run code that changes it.
        if (PyDict_GET_SIZE(batch) != size)
            return fail(PyExc_RuntimeError, "dictionary changed size during iteration");
        if (!PyDict_Next(batch, &pos, &k, &v))
            break;
        Ref key = Ref::borrow(k);
        Ref value = Ref::borrow(v);
        if (!call_method(pipe.get(), Name::set, key.get(), value.get()))
            return Ref();  // nothing of the batch has been sent
    }
    return ops::none_or_error(call_method(pipe.get(), Name::execute));
}

}  // namespace zrm::body
