// The line a failed start adds after its own: Discord refusing the
// privileged intents asked for, or a gateway that failed after the token was
// accepted.

#include "start_hints.hpp"

#include "attributes.hpp"
#include "constants.hpp"
#include "globals.hpp"

#include <initializer_list>
#include <utility>

namespace gg {

namespace {

// pieces joined into one str.
Ref joined(std::initializer_list<PyObject*> pieces)
{
    Ref list = Ref::steal(PyList_New(0));
    if (!list) {
        return {};
    }
    for (PyObject* piece : pieces) {
        if (PyList_Append(list.get(), piece) < 0) {
            return {};
        }
    }
    return Ref::steal(PyUnicode_Join(K.empty, list.get()));
}

}  // namespace

// Discord refusing the privileged intents asked for (close code
// 4014, discord.PrivilegedIntentsRequired), or a gateway connection that
// failed after the token was accepted over REST. Empty for any other
// failure; false with an exception set when looking fails.
bool start_failure_hint(PyObject* client, PyObject* globals, PyObject* e, Ref& hint)
{
    if (client == nullptr) {
        return true;
    }
    Ref discord = load_global(globals, K.discord);
    if (!discord) {
        return false;
    }
    PyObject* found = nullptr;
    if (PyObject_GetOptionalAttr(discord.get(), K.PrivilegedIntentsRequired, &found) < 0) {
        return false;
    }
    Ref refused_type = Ref::steal(found);
    const int intents_refused = refused_type ? PyObject_IsInstance(e, refused_type.get()) : 0;
    if (intents_refused < 0) {
        return false;
    }
    if (intents_refused) {
        // The intents the client sent, as it holds them: whatever the
        // adapter was configured with and the host changed since.
        Ref intents = getattr(client, K.intents);
        if (!intents) {
            return false;
        }
        Ref asked = Ref::steal(PyList_New(0));
        int members = 0;
        for (auto [flag, text] : {std::pair{K.members, K.intent_members},
                                  std::pair{K.presences, K.intent_presences},
                                  std::pair{K.message_content, K.intent_message_content}}) {
            Ref value = asked ? getattr(intents.get(), flag) : Ref();
            const int on = value ? truth(value.get()) : -1;
            if (on < 0 || (on && PyList_Append(asked.get(), text) < 0)) {
                return false;
            }
            if (flag == K.members) {
                members = on;
            }
        }
        Ref listed = Ref::steal(PyList_GET_SIZE(asked.get()) != 0
                                    ? PyUnicode_Join(K.list_separator, asked.get())
                                    : Py_NewRef(K.intent_none));
        hint = listed ? joined({K.intents_refused, listed.get(), K.intents_enable,
                                members ? K.intents_without_members : K.empty, K.full_stop})
                      : Ref();
        return bool(hint);
    }

    // discord.py's plain client, when its first gateway connection fails,
    // fails in turn while it prepares the retry (it reads the sequence of a
    // socket it never had), so its error is an AttributeError raised while
    // the connection error was handled. The client logged in (it knows its
    // user) and holds no socket.
    Ref cause = Ref::steal(PyException_GetContext(e));
    if (!cause) {
        return true;
    }
    if (PyObject_GetOptionalAttr(client, K.ws, &found) < 0) {
        return false;
    }
    Ref socket = Ref::steal(found);
    if (!socket || socket.get() != Py_None) {
        return true;
    }
    Ref user = getattr(client, K.user);
    if (!user) {
        return false;
    }
    if (user.get() == Py_None) {
        return true;
    }
    int connection_error = PyObject_IsInstance(cause.get(), PyExc_OSError);
    if (connection_error == 0) {
        Ref client_error = Ref::steal(PyImport_ImportModuleAttr(K.aiohttp, K.ClientError));
        connection_error = client_error ? PyObject_IsInstance(cause.get(), client_error.get()) : -1;
    }
    if (connection_error <= 0) {
        return connection_error == 0;
    }
    Ref text = Ref::steal(PyObject_Format(cause.get(), K.empty));
    hint = text ? joined({K.gateway_failed, text.get(), K.gateway_not_token}) : Ref();
    return bool(hint);
}

}  // namespace gg
