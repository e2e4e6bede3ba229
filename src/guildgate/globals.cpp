// Module globals and module attributes: their lookups, kept answers, and the dict watcher.
//
// A global is looked up as the module's code does: the module namespace
// first, then the builtins; NameError when neither has it. For the globals
// that the per-message paths read, the answer of the last lookup is kept
// until either dict changes: a dict watcher on both forgets every kept answer
// before a change takes effect, so a kept answer is always the one a lookup
// would give now. The value is borrowed from the dict that holds it, which
// keeps it alive for as long as the answer stands.

#include "globals.hpp"

#include "attributes.hpp"
#include "constants.hpp"

namespace gg {

namespace {

// Taken once from the builtins when the module loads.
PyObject* builtins_dict;

// The watcher that forgets kept answers; -1 before the first answer is kept,
// -2 when the interpreter had no watcher left (then nothing is kept).
int answers_watcher = -1;

// Answers for attributes of modules (discord.DMChannel, discord.Client ...),
// keyed on the module's dict rather than the module: a module can be freed
// while its dict lives on (its functions hold it as their globals), and a new
// module made at the same address must not inherit the old answers. A dict
// that an answer names cannot be freed unnoticed, since it is watched.
struct ModuleAnswer {
    PyObject* dict;    // the module's dict, watched; NULL: none kept
    PyObject* name;
    PyObject* value;   // borrowed from the module's dict
};

constexpr int kKeptModuleAttributes = 8;
ModuleAnswer module_answers[kKeptModuleAttributes];
int next_module_answer;

// Counts the changes reported, so that a lookup can tell whether a watched
// dict changed while it ran.
unsigned long reported_changes;

// Called before a watched dict changes, is cleared or goes away: every answer
// that the dict gave, or that it could now shadow (a global found among the
// builtins), may be about to stop holding, and is forgotten.
int forget_answers(PyDict_WatchEvent, PyObject* dict, PyObject*, PyObject*)
{
    ++reported_changes;
    for (GlobalAnswer& answer : global_answers) {
        if (answer.globals == dict || dict == builtins_dict) {
            answer.globals = nullptr;
        }
    }
    for (ModuleAnswer& answer : module_answers) {
        if (answer.dict == dict) {
            answer.dict = nullptr;
        }
    }
    return 0;
}

// Whether changes of `dict` are reported to forget_answers. Watching is only
// a speed-up: when it cannot be had, nothing is kept and every read looks up.
bool watch(PyObject* dict)
{
    if (answers_watcher == -1) {
        answers_watcher = PyDict_AddWatcher(forget_answers);
        if (answers_watcher < 0) {
            PyErr_Clear();
            answers_watcher = -2;
        }
    }
    if (answers_watcher < 0) {
        return false;
    }
    if (PyDict_Watch(answers_watcher, dict) < 0) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// The entry that keeps answers for `name`, or NULL when none does.
GlobalAnswer* answer_for(PyObject* name)
{
    for (GlobalAnswer& answer : global_answers) {
        if (answer.name == name) {
            return &answer;
        }
    }
    return nullptr;
}

void keep_module_attr(PyObject* dict, PyObject* name, PyObject* value)
{
    if (!watch(dict)) {
        return;
    }
    ModuleAnswer& answer = module_answers[next_module_answer];
    next_module_answer = (next_module_answer + 1) % kKeptModuleAttributes;
    answer = {dict, name, value};
}

}  // namespace

GlobalAnswer global_answers[kKeptGlobals];

// Both dicts are watched before the lookup: it can run Python code (the
// __eq__ of a key whose hash meets the name's), which may rebind the name in
// either of them, and an answer is kept only when no change came meanwhile.
Ref load_global_and_keep(PyObject* globals, PyObject* name)
{
    GlobalAnswer* answer = answer_for(name);
    const bool watched = answer != nullptr && watch(globals) && watch(builtins_dict);
    const unsigned long changes = reported_changes;
    PyObject* value;
    int found = PyDict_GetItemRef(globals, name, &value);
    if (found == 0) {
        found = PyDict_GetItemRef(builtins_dict, name, &value);
        if (found == 0) {
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        }
    }
    if (found > 0 && watched && changes == reported_changes) {
        answer->globals = globals;
        answer->value = value;
    }
    return Ref::steal(value);
}

Ref read_module_attr(PyObject* module, PyObject* name)
{
    if (!PyModule_CheckExact(module)) {
        return getattr(module, name);
    }
    PyObject* dict = PyModule_GetDict(module);
    for (const ModuleAnswer& answer : module_answers) {
        if (answer.dict == dict && answer.name == name) {
            return Ref::borrow(answer.value);
        }
    }
    PyObject* value = nullptr;
    const int found = PyDict_GetItemRef(dict, name, &value);
    if (found == 0) {
        return getattr(module, name);
    }
    if (found > 0) {
        keep_module_attr(dict, name, value);
    }
    return Ref::steal(value);
}

Ref load_builtin(PyObject* name)
{
    PyObject* value;
    if (PyDict_GetItemRef(builtins_dict, name, &value) == 0) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return Ref::steal(value);
}

bool use_builtins(PyObject* module)
{
    Ref builtins = Ref::steal(PyImport_AddModuleRef("builtins"));
    if (!builtins || PyObject_SetAttrString(module, "__builtins__", builtins.get()) < 0) {
        return false;
    }
    if (builtins_dict == nullptr) {
        builtins_dict = Py_NewRef(PyModule_GetDict(builtins.get()));
    }
    return true;
}

void name_kept_globals()
{
    global_answers[0].name = K.discord;
    global_answers[1].name = K.HAS_DISCORD;
    global_answers[2].name = K.ChatMessage;
}

}  // namespace gg
