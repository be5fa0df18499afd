// _cleanse_params: the caller's mapping becomes the configuration record. Every problem is
// collected first and reported in one exception; only a configuration that passes completes the
// caller's mapping with the SSH keys it lacks.
#include "module/python.hpp"

#include "config/record.hpp"
#include "module/call.hpp"
#include "module/method_table.hpp"

#include <utility>

namespace zrm::body {

namespace {

// The entry's get(key), as the schema may be any object an override supplies.
Ref
entry_get(PyObject *entry, Name key) noexcept
{
    return call_method(entry, Name::get, name(key));
}

// The choice step, for a supplied value of a parameter with choices: the value, read afresh, must
// be one of them; otherwise the parameter and its choices are added to `error`.
bool
check_choice(PyObject *self, PyObject *param, PyObject *entry, PyObject *error) noexcept
{
    Ref value = record::get(self, param);
    if (!value)
        return false;
    Ref choices = entry_get(entry, Name::optional);
    if (!choices)
        return false;
    switch (as_truth(PySequence_Contains(choices.get(), value.get()))) {
        case Truth::error:
            return false;
        case Truth::yes:
            return true;
        case Truth::no:
            break;
    }
    Ref reported = entry_get(entry, Name::optional);
    if (!reported)
        return false;
    Ref pair = Ref::steal(PyList_New(2));
    if (!pair)
        return false;
    PyList_SET_ITEM(pair.get(), 0, Py_NewRef(param));
    PyList_SET_ITEM(pair.get(), 1, reported.release());
    return PyList_Append(error, pair.get()) == 0;
}

// The default step, for a value not supplied: a required parameter is added to `deletion`; an
// optional one with a true default gets that default written into the record.
bool
apply_default(PyObject *self, PyObject *param, PyObject *entry, PyObject *deletion) noexcept
{
    Ref required = entry_get(entry, Name::type);
    if (!required)
        return false;
    switch (truth(required.get())) {
        case Truth::error:
            return false;
        case Truth::yes:
            return PyList_Append(deletion, param) == 0;
        case Truth::no:
            break;
    }
    Ref fallback = entry_get(entry, Name::default_);
    if (!fallback)
        return false;
    switch (truth(fallback.get())) {
        case Truth::error:
            return false;
        case Truth::no:
            return true;
        case Truth::yes:
            break;
    }
    Ref written = entry_get(entry, Name::default_);
    return written && record::set(self, param, written.get());
}

// Checks one schema item against the record. A value counts as supplied when it is true, or
// when it is one of the parameter's choices: otherwise a caller's False for decode_responses
// would be replaced by the default True, and undecoded responses could never be asked for.
bool
check_param(PyObject *self, PyObject *param, PyObject *entry, PyObject *deletion,
            PyObject *error) noexcept
{
    Ref value = record::get(self, param);
    if (!value)
        return false;
    Truth supplied = truth(value.get());
    if (supplied == Truth::error)
        return false;
    Ref choices = entry_get(entry, Name::optional);
    if (!choices)
        return false;
    Truth restricted = truth(choices.get());
    switch (restricted) {
        case Truth::error:
            return false;
        case Truth::no:
            if (supplied == Truth::yes)
                return true;
            return apply_default(self, param, entry, deletion);
        case Truth::yes:
            break;
    }
    if (supplied == Truth::yes)
        return check_choice(self, param, entry, error);
    switch (as_truth(PySequence_Contains(choices.get(), value.get()))) {
        case Truth::error:
            return false;
        case Truth::yes:
            return true;  // a false value among the choices stays as given
        case Truth::no:
            break;
    }
    return apply_default(self, param, entry, deletion);
}

// a[i:] == b[j:], for texts whose rests are of one length.
bool
same_rest(PyObject *a, Py_ssize_t i, PyObject *b, Py_ssize_t j) noexcept
{
    for (; i < PyUnicode_GET_LENGTH(a); i++, j++)
        if (PyUnicode_READ_CHAR(a, i) != PyUnicode_READ_CHAR(b, j))
            return false;
    return true;
}

// Whether one edit turns text a into text b: a character added, removed or replaced, or two
// neighbours swapped ("hots" for "host").
bool
one_edit_apart(PyObject *a, PyObject *b) noexcept
{
    Py_ssize_t la = PyUnicode_GET_LENGTH(a);
    Py_ssize_t lb = PyUnicode_GET_LENGTH(b);
    if (la < lb) {
        std::swap(a, b);
        std::swap(la, lb);
    }
    if (la - lb > 1)
        return false;
    Py_ssize_t i = 0;
    while (i < lb && PyUnicode_READ_CHAR(a, i) == PyUnicode_READ_CHAR(b, i))
        i++;
    if (la != lb)
        return same_rest(a, i + 1, b, i);
    if (i == la)
        return false;  // the same text
    if (same_rest(a, i + 1, b, i + 1))
        return true;
    return i + 1 < la && PyUnicode_READ_CHAR(a, i) == PyUnicode_READ_CHAR(b, i + 1) &&
           PyUnicode_READ_CHAR(a, i + 1) == PyUnicode_READ_CHAR(b, i) &&
           same_rest(a, i + 2, b, i + 2);
}

// The first key of the caller's entries (a dict of our own) that is one edit away from the
// missing key, or null. Only exact texts are compared, so no code of the caller's runs.
PyObject *
near_key(PyObject *entries, PyObject *missing) noexcept
{
    if (!PyUnicode_CheckExact(missing))
        return nullptr;
    Py_ssize_t pos = 0;
    PyObject *key = nullptr;
    PyObject *value = nullptr;
    while (PyDict_Next(entries, &pos, &key, &value))
        if (PyUnicode_CheckExact(key) && one_edit_apart(key, missing))
            return key;
    return nullptr;
}

// " (did you mean 'host' for 'hots'?)" for the missing keys that have a near key in the
// mapping, in their order; the empty text when none has.
Ref
near_key_hint(PyObject *deletion, PyObject *entries) noexcept
{
    Ref pairs = Ref::steal(PyList_New(0));
    if (!pairs)
        return Ref();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(deletion); i++) {
        PyObject *missing = PyList_GET_ITEM(deletion, i);
        PyObject *given = near_key(entries, missing);
        if (given == nullptr)
            continue;
        Ref pair = Ref::steal(PyUnicode_FromFormat("%R for %R", missing, given));
        if (!pair || PyList_Append(pairs.get(), pair.get()) < 0)
            return Ref();
    }
    if (PyList_GET_SIZE(pairs.get()) == 0)
        return Ref::steal(PyUnicode_FromString(""));
    Ref comma = Ref::steal(PyUnicode_FromString(", "));
    if (!comma)
        return Ref();
    Ref joined = Ref::steal(PyUnicode_Join(comma.get(), pairs.get()));
    if (!joined)
        return Ref();
    return Ref::steal(PyUnicode_FromFormat(" (did you mean %U?)", joined.get()));
}

// Adds one piece to the note's list; a piece that cannot be made drops the note (the refusal is
// raised without it) and clears its error.
void
add_note_piece(Ref &notes, Ref piece) noexcept
{
    if (!notes)
        return;
    if (piece && PyList_Append(notes.get(), piece.get()) == 0)
        return;
    PyErr_Clear();
    notes = Ref();
}

// The one exception text, missing parameters first, then each value outside its choices (None
// when there is no problem); and its note, the same problems in the same order in English, or
// empty. Each str() is taken once, for both. False with an exception set.
bool
refusal_texts(PyObject *deletion, PyObject *error, PyObject *entries, Ref &text, Ref &note) noexcept
{
    Ref texts = Ref::steal(PyList_New(0));
    if (!texts)
        return false;
    Ref notes = Ref::steal(PyList_New(0));
    if (!notes)
        PyErr_Clear();
    if (PyList_GET_SIZE(deletion) > 0) {
        Ref listed = Ref::steal(PyObject_Str(deletion));
        if (!listed)
            return false;
        Ref missing = Ref::steal(PyUnicode_Concat(g_state.text_missing.get(), listed.get()));
        if (!missing || PyList_Append(texts.get(), missing.get()) < 0)
            return false;
        Ref hint = near_key_hint(deletion, entries);
        add_note_piece(notes,
                       hint ? Ref::steal(PyUnicode_FromFormat("required parameters missing: %U%U",
                                                              listed.get(), hint.get()))
                            : Ref());
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(error); i++) {
        Ref pair = Ref::borrow(PyList_GET_ITEM(error, i));
        Ref param, choices;
        if (!unpack_pair(pair.get(), param, choices))
            return false;
        Ref param_text = Ref::steal(PyObject_Str(param.get()));
        if (!param_text)
            return false;
        Ref choices_text = Ref::steal(PyObject_Str(choices.get()));
        if (!choices_text)
            return false;
        Ref bad =
            Ref::steal(PyUnicode_FromFormat("%U%U%U%U", g_state.text_param.get(), param_text.get(),
                                            g_state.text_bad_choice.get(), choices_text.get()));
        if (!bad || PyList_Append(texts.get(), bad.get()) < 0)
            return false;
        add_note_piece(notes, Ref::steal(PyUnicode_FromFormat(
                                  "parameter %U has a wrong value, the choices are %U",
                                  param_text.get(), choices_text.get())));
    }
    if (PyList_GET_SIZE(texts.get()) == 0) {
        text = Ref::none();
        return true;
    }
    text = Ref::steal(PyUnicode_Join(g_state.text_separator.get(), texts.get()));
    if (!text)
        return false;
    if (notes) {
        Ref separator = Ref::steal(PyUnicode_FromString("; "));
        note = separator ? Ref::steal(PyUnicode_Join(separator.get(), notes.get())) : Ref();
        if (!note)
            PyErr_Clear();
    }
    return true;
}

// Raises the refusal: Exception(text), with the note (when there is one) added through its
// add_note before it is raised. A note that cannot be added is left out; the refusal is raised.
void
raise_refusal(PyObject *text, PyObject *note) noexcept
{
    Ref refusal = Ref::steal(PyObject_CallOneArg(PyExc_Exception, text));
    if (!refusal)
        return;
    if (note != nullptr && !call_method(refusal.get(), Name::add_note, note))
        PyErr_Clear();
    PyErr_SetRaisedException(refusal.release());
}

// Adds each SSH default the caller's mapping lacks, through the mapping's own keys() and update().
bool
complete_mapping(PyObject *self, PyObject *config) noexcept
{
    Ref defaults = getattr(self, Name::a_default_params);
    if (!defaults)
        return false;
    return for_each_item(defaults.get(), [config](PyObject *key, PyObject *value) {
        Ref present_keys = call_method(config, Name::keys);
        if (!present_keys)
            return false;
        Truth present = as_truth(PySequence_Contains(present_keys.get(), key));
        if (present != Truth::no)
            return present == Truth::yes;
        Ref one = Ref::steal(PyDict_New());
        return one && PyDict_SetItem(one.get(), key, value) == 0 &&
               static_cast<bool>(call_method(config, Name::update, one.get()));
    });
}

}  // namespace

Ref
cleanse_params(Args<Name::m_cleanse_params> args) noexcept
{
    PyObject *self = args.self();
    PyObject *config = args.config();

    Ref record_class = global(Name::ZenvikVar);
    if (!record_class)
        return Ref();
    if (config == Py_None)
        return fail(PyExc_TypeError, "argument after ** must be a mapping, not NoneType");
    Ref entries = PyDict_CheckExact(config)
                      ? Ref::steal(PyDict_Copy(config))
                      : call(reinterpret_cast<PyObject *>(&PyDict_Type), nullptr, config);
    if (!entries)
        return Ref();
    Ref made = record::make(record_class.get(), entries.get());
    if (!made || !setattr(self, Name::a_config, made.get()))
        return Ref();

    if (!call_method(self, Name::m_set_params_dict))
        return Ref();
    Ref deletion = Ref::steal(PyList_New(0));
    Ref error = Ref::steal(PyList_New(0));
    if (!deletion || !error)
        return Ref();
    Ref schema = getattr(self, Name::a_params_dict);
    if (!schema || !for_each_item(schema.get(), [&](PyObject *param, PyObject *entry) {
            return check_param(self, param, entry, deletion.get(), error.get());
        }))
        return Ref();

    Ref problems, note;
    if (!refusal_texts(deletion.get(), error.get(), entries.get(), problems, note))
        return Ref();
    if (problems.get() != Py_None) {
        raise_refusal(problems.get(), note.get());
        return Ref();
    }

    if (!call_method(self, Name::m_set_default_params) || !complete_mapping(self, config))
        return Ref();
    return Ref::none();
}

}  // namespace zrm::body
