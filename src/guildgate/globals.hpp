// Module globals and module attributes, looked up as the module's code does,
// with the answers of the per-message lookups kept until a dict changes.
#pragma once

#include "ref.hpp"

namespace gg {

// The kept answer of one global that the per-message paths read: the value
// the last lookup found in `globals` (or the builtins), borrowed from the dict
// that holds it. A dict watcher on both dicts forgets it before either changes.
struct GlobalAnswer {
    PyObject* name;     // interned; set by name_kept_globals()
    PyObject* globals;  // the namespace the answer holds for; NULL: none kept
    PyObject* value;    // borrowed from that namespace or the builtins
};

inline constexpr int kKeptGlobals = 3;  // discord, HAS_DISCORD, ChatMessage
extern GlobalAnswer global_answers[kKeptGlobals];

// The lookup when no answer is kept: `name` in the module namespace, then in
// the builtins, else NameError; keeps the answer where `name` is a kept global.
Ref load_global_and_keep(PyObject* globals, PyObject* name);

// The module global `name` of the namespace `globals`.
inline Ref load_global(PyObject* globals, PyObject* name)
{
    for (const GlobalAnswer& answer : global_answers) {
        if (answer.name == name) {
            if (answer.globals == globals) {
                return Ref::borrow(answer.value);
            }
            break;
        }
    }
    return load_global_and_keep(globals, name);
}

// An attribute of what is usually a module (discord.Client and the like): an
// exact module's own names live in its dict, and the module type defines none
// of them; anything else takes the general path. The answer for a module's
// dict is kept until that dict changes, as for the module globals.
Ref read_module_attr(PyObject* module, PyObject* name);

// Sets the module attribute __builtins__ and takes the builtins dict that the
// lookups fall back on (the first module's, for the life of the process).
bool use_builtins(PyObject* module);

// A builtin, or NameError.
Ref load_builtin(PyObject* name);

// Names the globals whose answers are kept; the constants must exist.
void name_kept_globals();

}  // namespace gg
