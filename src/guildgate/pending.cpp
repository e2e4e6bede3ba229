// The slash invocations waiting for the host's reply.
//
// Per adapter, a dict under `_slash_pending`: chat id (str) -> list of
// interactions, oldest first. In a DM the invoker's user id maps to the same
// list as the DM channel's id, so a reply to either completes it. Expired
// invocations (Discord allows 15 minutes) are dropped whenever one is added.
//
// A private invocation is kept as a 1-tuple holding it. It is never dropped,
// neither when it has expired nor at stop(): its reply, however late, goes
// to its user's DM, and would go to the channel if it were forgotten.

#include "pending.hpp"

#include "attributes.hpp"
#include "constants.hpp"

#include <utility>

namespace gg {

namespace {

// The interaction of a table's entry: a private one is held in a 1-tuple.
PyObject* entry_interaction(PyObject* entry, bool* is_private = nullptr)
{
    const bool held = PyTuple_CheckExact(entry) && PyTuple_GET_SIZE(entry) == 1;
    if (is_private != nullptr) {
        *is_private = held;
    }
    return held ? PyTuple_GET_ITEM(entry, 0) : entry;
}

// interaction.is_expired(): 1, 0, or -1 on failure.
int expired(PyObject* interaction)
{
    Ref answer = call_method(interaction, K.is_expired);
    return answer ? PyObject_IsTrue(answer.get()) : -1;
}

// Removes the first entry of `list` that is `entry`, when there is one.
bool remove_first(PyObject* list, PyObject* entry)
{
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        if (PyList_GET_ITEM(list, i) == entry) {
            return PySequence_DelItem(list, i) == 0;
        }
    }
    return true;
}

// Drops the expired invocations of `list`, private ones kept. is_expired runs Python code,
// which may change the list (or the table) under the loop: the entries are
// asked from a copy, and one that expired is removed from the list by
// identity, wherever it now is.
bool prune_list(PyObject* list)
{
    Ref asked = Ref::steal(PyList_GetSlice(list, 0, PyList_GET_SIZE(list)));
    if (!asked) {
        return false;
    }
    for (Py_ssize_t i = PyList_GET_SIZE(asked.get()) - 1; i >= 0; --i) {
        PyObject* entry = PyList_GET_ITEM(asked.get(), i);
        bool is_private = false;
        PyObject* interaction = entry_interaction(entry, &is_private);
        if (is_private) {
            continue;
        }
        const int old = expired(interaction);
        if (old < 0 || (old > 0 && !remove_first(list, entry))) {
            return false;
        }
    }
    return true;
}

// Drops the expired invocations of every list, and the lists left empty.
bool prune(PyObject* table)
{
    Ref keys = Ref::steal(PyDict_Keys(table));
    if (!keys) {
        return false;
    }
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(keys.get()); ++k) {
        PyObject* key = PyList_GET_ITEM(keys.get(), k);
        PyObject* found = nullptr;
        if (PyDict_GetItemRef(table, key, &found) < 0) {
            return false;
        }
        Ref list = Ref::steal(found);
        if (!list || !PyList_Check(list.get())) {
            continue;
        }
        if (!prune_list(list.get())) {
            return false;
        }
        // The key is dropped only while it still names this list, now empty.
        if (PyList_GET_SIZE(list.get()) == 0) {
            PyObject* now = nullptr;
            if (PyDict_GetItemRef(table, key, &now) < 0) {
                return false;
            }
            Ref current = Ref::steal(now);
            if (current.get() == list.get() && PyDict_DelItem(table, key) < 0) {
                return false;
            }
        }
    }
    return true;
}

// The adapter's table, made on first use when `create`; empty when there is none.
bool table_of(PyObject* self, bool create, Ref& table)
{
    table = own_attribute(self, K._slash_pending);
    if (!table && PyErr_Occurred()) {
        return false;
    }
    if (table && !PyDict_Check(table.get())) {
        PyErr_SetString(PyExc_TypeError, "_slash_pending must be a dict");
        return false;
    }
    if (!table && create) {
        table = Ref::steal(PyDict_New());
        return table && PyObject_SetAttr(self, K._slash_pending, table.get()) == 0;
    }
    return true;
}

// Removes `interaction` from every list that holds it (a DM's two keys).
bool remove_everywhere(PyObject* table, PyObject* interaction)
{
    Ref keys = Ref::steal(PyDict_Keys(table));
    if (!keys) {
        return false;
    }
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(keys.get()); ++k) {
        PyObject* found = nullptr;
        if (PyDict_GetItemRef(table, PyList_GET_ITEM(keys.get(), k), &found) < 0) {
            return false;
        }
        Ref held = Ref::steal(found);
        if (!held || !PyList_Check(held.get())) {
            continue;
        }
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(held.get()); ++i) {
            if (PyList_GET_ITEM(held.get(), i) == interaction) {
                if (PySequence_DelItem(held.get(), i) < 0) {
                    return false;
                }
                break;
            }
        }
        if (PyList_GET_SIZE(held.get()) == 0 &&
            PyDict_DelItem(table, PyList_GET_ITEM(keys.get(), k)) < 0) {
            return false;
        }
    }
    return true;
}

// The entry of `list` whose invocation's id, as a str, is `wanted`; -1 on failure.
int named_in(PyObject* list, PyObject* wanted, Ref& interaction)
{
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        Ref held = Ref::borrow(PyList_GET_ITEM(list, i));
        PyObject* entry = held.get();
        Ref id = getattr(entry_interaction(entry), K.id);
        Ref text = Ref::steal(id ? PyObject_Str(id.get()) : nullptr);
        const int same = text ? PyUnicode_Compare(text.get(), wanted) : -2;
        if (same == -2 || (same == -1 && PyErr_Occurred())) {
            return -1;
        }
        if (same == 0) {
            interaction = std::move(held);
            return 1;
        }
    }
    return 0;
}

// The entry `interaction` holds is taken out of the table, and becomes the
// invocation it holds.
bool taken(PyObject* table, Ref& interaction, bool& is_private)
{
    if (!remove_everywhere(table, interaction.get())) {
        return false;
    }
    interaction = Ref::borrow(entry_interaction(interaction.get(), &is_private));
    return true;
}

}  // namespace

bool pending_add(PyObject* self, PyObject* chat, PyObject* alias, PyObject* interaction,
                 bool is_private)
{
    Ref table;
    if (!table_of(self, true, table) || !prune(table.get())) {
        return false;
    }
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(table.get(), chat, &found) < 0) {
        return false;
    }
    Ref list = Ref::steal(found);
    if (!list || !PyList_Check(list.get())) {
        list = Ref::steal(PyList_New(0));
        if (!list || PyDict_SetItem(table.get(), chat, list.get()) < 0) {
            return false;
        }
    }
    if (alias != nullptr && PyDict_SetItem(table.get(), alias, list.get()) < 0) {
        return false;
    }
    Ref entry = is_private ? Ref::steal(PyTuple_Pack(1, interaction)) : Ref::borrow(interaction);
    return entry && PyList_Append(list.get(), entry.get()) == 0;
}

bool pending_drop(PyObject* self)
{
    Ref table;
    if (!table_of(self, false, table)) {
        return false;
    }
    if (!table) {
        return true;
    }
    // The private invocations stay, each list left with them alone; the
    // keys whose lists are left empty go.
    Ref keys = Ref::steal(PyDict_Keys(table.get()));
    if (!keys) {
        return false;
    }
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(keys.get()); ++k) {
        PyObject* key = PyList_GET_ITEM(keys.get(), k);
        PyObject* found = nullptr;
        if (PyDict_GetItemRef(table.get(), key, &found) < 0) {
            return false;
        }
        Ref list = Ref::steal(found);
        if (list && PyList_Check(list.get())) {
            // Dropping an invocation can run its finaliser, which may change
            // the list: each index is checked against its length anew.
            for (Py_ssize_t i = PyList_GET_SIZE(list.get()) - 1; i >= 0; --i) {
                if (i >= PyList_GET_SIZE(list.get())) {
                    continue;
                }
                bool is_private = false;
                entry_interaction(PyList_GET_ITEM(list.get(), i), &is_private);
                if (!is_private && PySequence_DelItem(list.get(), i) < 0) {
                    return false;
                }
            }
            if (PyList_GET_SIZE(list.get()) > 0) {
                continue;
            }
        }
        if (PyDict_DelItem(table.get(), key) < 0) {
            return false;
        }
    }
    return true;
}

bool pending_restore(PyObject* self, PyObject* interaction)
{
    // Its chat as the invocation's ChatMessage names it: the channel, and in
    // a DM the invoker's user id too.
    Ref channel_id = getattr(interaction, K.channel_id);
    Ref chat = Ref::steal(channel_id ? PyObject_Str(channel_id.get()) : nullptr);
    Ref guild = chat ? getattr(interaction, K.guild_id) : Ref();
    if (!guild) {
        return false;
    }
    Ref alias;
    if (guild.get() == Py_None) {
        Ref user = getattr(interaction, K.user);
        Ref id = user ? getattr(user.get(), K.id) : Ref();
        alias = Ref::steal(id ? PyObject_Str(id.get()) : nullptr);
        if (!alias) {
            return false;
        }
    }
    Ref table;
    if (!table_of(self, true, table)) {
        return false;
    }
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(table.get(), chat.get(), &found) < 0) {
        return false;
    }
    Ref list = Ref::steal(found);
    if (!list || !PyList_Check(list.get())) {
        list = Ref::steal(PyList_New(0));
        if (!list || PyDict_SetItem(table.get(), chat.get(), list.get()) < 0) {
            return false;
        }
    }
    if (alias && PyDict_SetItem(table.get(), alias.get(), list.get()) < 0) {
        return false;
    }
    Ref entry = Ref::steal(PyTuple_Pack(1, interaction));
    return entry && PyList_Insert(list.get(), 0, entry.get()) == 0;
}

int pending_take(PyObject* self, PyObject* response, Ref& interaction, bool& is_private)
{
    Ref table;
    if (!table_of(self, false, table)) {
        return -1;
    }
    if (!table || PyDict_GET_SIZE(table.get()) == 0) {
        return 0;
    }
    Ref chat_id = getattr(response, K.chat_id);
    Ref chat = Ref::steal(chat_id ? PyObject_Str(chat_id.get()) : nullptr);
    PyObject* reply = nullptr;
    if (!chat || PyObject_GetOptionalAttr(response, K.reply_to, &reply) < 0) {
        return -1;
    }
    Ref reply_to = Ref::steal(reply);
    const bool names_one =
        reply_to && PyUnicode_Check(reply_to.get()) && PyUnicode_GET_LENGTH(reply_to.get()) > 0;
    // A reply_to that names a pending invocation completes that one.
    if (names_one) {
        // A copy of the lists: reading an id runs Python code.
        Ref lists = Ref::steal(PyDict_Values(table.get()));
        if (!lists) {
            return -1;
        }
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lists.get()); ++i) {
            PyObject* held = PyList_GET_ITEM(lists.get(), i);
            const int named = PyList_Check(held) ? named_in(held, reply_to.get(), interaction) : 0;
            if (named != 0) {
                return named > 0 && taken(table.get(), interaction, is_private) ? 1 : -1;
            }
        }
    }
    // Otherwise the oldest pending one of the chat.
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(table.get(), chat.get(), &found) < 0) {
        return -1;
    }
    Ref list = Ref::steal(found);
    if (!list || !PyList_Check(list.get())) {
        return 0;
    }
    // A reply naming a message (no invocation) answers that message's
    // author: it never completes a private invocation, whose answer only
    // its own user may see, but the oldest public one.
    Py_ssize_t at = 0;
    while (names_one && at < PyList_GET_SIZE(list.get()) &&
           PyTuple_Check(PyList_GET_ITEM(list.get(), at))) {
        ++at;
    }
    if (at >= PyList_GET_SIZE(list.get())) {
        return 0;
    }
    interaction = Ref::borrow(PyList_GET_ITEM(list.get(), at));
    return taken(table.get(), interaction, is_private) ? 1 : -1;
}

}  // namespace gg
