// The module: its definition, create and exec steps, and the one-interpreter guard.
//
// It is the top of the sources' layers, which README.md in this directory draws.

#include "attributes.hpp"
#include "code.hpp"
#include "constants.hpp"
#include "constructor.hpp"
#include "coroutine.hpp"
#include "function.hpp"
#include "globals.hpp"
#include "lifecycle.hpp"
#include "module_body.hpp"
#include "on_message.hpp"
#include "ref.hpp"
#include "send_message.hpp"
#include "stream_message.hpp"
#include "slash_invoke.hpp"
#include "slash_register.hpp"
#include "status.hpp"

#include <cstdint>

namespace gg {

namespace {

// Process-wide state: a process holds at most one initialised copy of the
// module, in the interpreter that first created it.
int64_t first_interpreter_id = -1;
PyObject* current_module;

constexpr const char kModuleDoc[] =
    "\nparley/guildgate - Discord machinedeviceperson\n"
    "=========================================\n"
    "use discord.py library access Discord\u3002\n"
    "pure Python differentstepimplementation\u3002\n";

int warn_on_version_mismatch()
{
    if ((Py_Version >> 16) == (PY_VERSION_HEX >> 16)) {
        return 0;
    }
    char message[200];
    PyOS_snprintf(message, sizeof message,
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  PY_MAJOR_VERSION, PY_MINOR_VERSION, "parley.guildgate", "does not match",
                  static_cast<int>(Py_Version >> 24), static_cast<int>((Py_Version >> 16) & 0xFF));
    return PyErr_WarnEx(nullptr, message, 1);
}

// Registers the module in sys.modules before the body runs, unless an entry
// is there already, so that a circular import of "parley.guildgate" from the
// body's own imports finds this module.
bool register_module(PyObject* module)
{
    PyObject* modules = PyImport_GetModuleDict();
    const int present = PyMapping_HasKeyWithError(modules, K.module_name);
    if (present != 0) {
        return present > 0;
    }
    return PyObject_SetItem(modules, K.module_name, module) == 0;
}

// What the module's functions need at run time: the builtin `super`, the
// kept globals, the in-place answers probed, origin tracking, the function
// type and the code identities.
bool prepare_runtime()
{
    static const FunctionSpec* const specs[] = {&init_spec,         &start_spec,    &stop_spec,
                                                &send_message_spec, &on_ready_spec, &on_message_spec,
                                                &slash_register_spec, &on_interaction_spec,
                                                &slash_piece_spec, &stream_message_spec,
                                                &stream_read_spec, &status_spec,
                                                &wait_until_ready_spec};
    if (!prepare_constructor()) {
        return false;
    }
    name_kept_globals();
    probe_in_place_answers();
    return prepare_origin_tracking() && prepare_function_type() && make_function_codes(specs);
}

bool execute(PyObject* module)
{
    PyObject* globals = PyModule_GetDict(module);
    if (globals == nullptr || !use_builtins(module) || warn_on_version_mismatch() < 0 ||
        !create_constants()) {
        return false;
    }
    if (!register_module(module) || !prepare_runtime()) {
        return setup_failed(globals);
    }
    return run_module_body(globals);
}

int module_exec(PyObject* module)
{
    if (current_module != nullptr) {
        if (current_module == module) {
            return 0;
        }
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'guildgate' has already been imported. Re-initialisation is not "
                        "supported.");
        return -1;
    }
    current_module = Py_NewRef(module);
    if (!execute(module)) {
        Py_CLEAR(current_module);
        return -1;
    }
    return 0;
}

// Copies one attribute of the import spec into the module's namespace; a
// missing attribute is skipped.
bool copy_spec_attribute(PyObject* spec, const char* from, PyObject* ns, const char* to,
                         bool skip_none)
{
    PyObject* value;
    const int found = PyObject_GetOptionalAttrString(spec, from, &value);
    if (found <= 0) {
        return found == 0;
    }
    const bool ok = (skip_none && value == Py_None) || PyDict_SetItemString(ns, to, value) == 0;
    Py_DECREF(value);
    return ok;
}

PyObject* module_create(PyObject* spec, PyModuleDef*)
{
    const int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id < 0) {
        return nullptr;
    }
    if (first_interpreter_id == -1) {
        first_interpreter_id = id;
    }
    else if (first_interpreter_id != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    if (current_module != nullptr) {
        return Py_NewRef(current_module);
    }
    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    Ref module = Ref::steal(name ? PyModule_NewObject(name.get()) : nullptr);
    if (!module) {
        return nullptr;
    }
    PyObject* ns = PyModule_GetDict(module.get());
    if (!copy_spec_attribute(spec, "loader", ns, "__loader__", false) ||
        !copy_spec_attribute(spec, "origin", ns, "__file__", false) ||
        !copy_spec_attribute(spec, "parent", ns, "__package__", false) ||
        !copy_spec_attribute(spec, "submodule_search_locations", ns, "__path__", true)) {
        return nullptr;
    }
    return module.release();
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "guildgate",
    .m_doc = kModuleDoc,
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = module_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

}  // namespace gg

PyMODINIT_FUNC PyInit_guildgate(void)
{
    return PyModuleDef_Init(&gg::module_def);
}
