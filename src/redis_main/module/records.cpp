#include "module/python.hpp"

#include "engines/facts.hpp"
#include "module/binder.hpp"
#include "module/records.hpp"
#include "module/state.hpp"
#include "module/traceback.hpp"

#include <utility>

namespace zrm {

namespace {

struct Records {
    Ref module;  // the module whose execution step has run
    State state;
    ArityTexts arity_texts;
    EntryFrames entry_frames;
    engines::Facts facts;  // borrowed pointers only
};

Forever<Records> g_records;

// Set at the very end of Py_FinalizeEx, after the interpreter is gone: what the records point
// to has been freed or will never be used again. They are left as they are until a later runtime
// imports the module, which starts from fresh records as in a new process; until then (to the
// end of the process, usually) the objects they point to stay reachable, as CPython's own
// leftovers of a finalised runtime do, rather than lost.
bool g_finished = false;

void
finished() noexcept
{
    g_finished = true;
}

}  // namespace

State &g_state = (*g_records).state;
ArityTexts &g_arity_texts = (*g_records).arity_texts;
EntryFrames &g_entry_frames = (*g_records).entry_frames;
engines::Facts &engines::g_facts = (*g_records).facts;

namespace records {

void
renew() noexcept
{
    if (!g_finished)
        return;
    g_records.forget();  // without releasing anything: that runtime is gone
    g_finished = false;
}

PyObject *
module() noexcept
{
    return (*g_records).module.get();
}

void
keep_module(PyObject *module) noexcept
{
    (*g_records).module = Ref::borrow(module);
}

void
clear() noexcept
{
    engines::stop_watching();
    // Emptied before anything is released: releasing can run code that imports the module.
    Records old = std::exchange(*g_records, Records());
}

bool
forget_at_finalization() noexcept
{
    // Py_AtExit keeps 32 functions per runtime and runs each once, so this is asked again in
    // every runtime that loads the module.
    if (Py_AtExit(finished) < 0) {
        PyErr_SetString(PyExc_ImportError,
                        "redis_main: no room left to register its clean-up at interpreter exit");
        return false;
    }
    return true;
}

}  // namespace records

}  // namespace zrm
