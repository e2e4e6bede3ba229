// The slash invocations waiting for the host's reply.
//
// Per adapter, a dict under `_slash_pending`: chat id (str) -> list of
// interactions, oldest first. In a DM the invoker's user id maps to the same
// list as the DM channel's id, so a reply to either completes it. Expired
// invocations (Discord allows 15 minutes) are dropped whenever one is added.
//
// A private invocation is kept as a 1-tuple holding it. It is never dropped,
// neither when it has expired nor at stop(): its reply, however late, goes
// to its user's DM, and would go to the channel if it were forgotten. Once
// its client is closed (at stop()) the interaction is replaced by a kept
// invocation: its ids and its expiry alone, what the DM answer needs. A
// discord.Interaction holds its client's state, and through it the client
// and every guild, member and message it cached, so that one left
// unanswered would keep each stopped client alive.

#include "pending.hpp"

#include "attributes.hpp"
#include "constants.hpp"

#include <cstddef>
#include <utility>

namespace gg {

namespace {

// ---------------------------------------------------------------------------
// A private invocation kept past its client: what answering it in its
// user's DM reads of an interaction (id, channel_id, guild_id, user.id,
// is_expired()), and nothing else. No token: its answer never goes through
// the interaction's webhook.

struct KeptInvocation {
    PyObject_HEAD
    PyObject* id;
    PyObject* channel_id;
    PyObject* guild_id;
    PyObject* user;        // a namespace of the user's id alone: create_dm reads user.id
    PyObject* expires_at;  // the interaction's expires_at (an aware datetime), or None
                           // (a naive one is taken as UTC, Discord's clock)
    bool expired;          // it had expired when it was kept
};

struct KeptNames {
    PyObject* expires_at;
    PyObject* now;
    PyObject* utcoffset;
    PyObject* kw_tzinfo;  // ("tzinfo",)
    PyObject* utc;  // datetime.timezone.utc
    PyObject* datetime_type;
    bool ready;
};

KeptNames KN;

bool make_kept_names()
{
    if (KN.ready) {
        return true;
    }
    auto intern = [](PyObject*& field, const char* text) {
        return field != nullptr || (field = PyUnicode_InternFromString(text)) != nullptr;
    };
    auto import = [](PyObject*& field, const char* name) {
        return field != nullptr ||
               (field = PyImport_ImportModuleAttrString("datetime", name)) != nullptr;
    };
    PyObject* zone = nullptr;
    KN.ready = intern(KN.expires_at, "expires_at") && intern(KN.now, "now") &&
               intern(KN.utcoffset, "utcoffset") &&
               (KN.kw_tzinfo != nullptr || (KN.kw_tzinfo = Py_BuildValue("(s)", "tzinfo"))) &&
               import(KN.datetime_type, "datetime") &&
               (KN.utc != nullptr || (import(zone, "timezone") &&
                                      (KN.utc = PyObject_GetAttrString(zone, "utc")) != nullptr));
    Py_XDECREF(zone);
    return KN.ready;
}

PyTypeObject* kept_type;  // made with the first kept invocation; kept for the process

KeptInvocation* as_kept(PyObject* o)
{
    return reinterpret_cast<KeptInvocation*>(o);
}

bool is_kept(PyObject* o)
{
    return kept_type != nullptr && Py_IS_TYPE(o, kept_type);
}

int kept_traverse(PyObject* self, visitproc visit, void* arg)
{
    KeptInvocation* kept = as_kept(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(kept->id);
    Py_VISIT(kept->channel_id);
    Py_VISIT(kept->guild_id);
    Py_VISIT(kept->user);
    Py_VISIT(kept->expires_at);
    return 0;
}

int kept_clear(PyObject* self)
{
    KeptInvocation* kept = as_kept(self);
    Py_CLEAR(kept->id);
    Py_CLEAR(kept->channel_id);
    Py_CLEAR(kept->guild_id);
    Py_CLEAR(kept->user);
    Py_CLEAR(kept->expires_at);
    return 0;
}

void kept_dealloc(PyObject* self)
{
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    kept_clear(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject* kept_repr(PyObject* self)
{
    PyObject* id = as_kept(self)->id;
    return PyUnicode_FromFormat("<slash invocation %S, kept for its private answer>",
                                id != nullptr ? id : Py_None);
}

// is_expired(), as discord.Interaction answers it: now at or past expires_at.
PyObject* kept_is_expired(PyObject* self, PyObject*)
{
    KeptInvocation* kept = as_kept(self);
    if (kept->expired || kept->expires_at == nullptr || kept->expires_at == Py_None) {
        return Py_NewRef(kept->expired ? Py_True : Py_False);
    }
    if (!make_kept_names()) {
        return nullptr;
    }
    Ref expires_at = Ref::borrow(kept->expires_at);
    Ref now = call_method(KN.datetime_type, KN.now, KN.utc);
    const int past = now ? PyObject_RichCompareBool(now.get(), expires_at.get(), Py_GE) : -1;
    return past < 0 ? nullptr : Py_NewRef(past ? Py_True : Py_False);
}

PyMethodDef kept_methods[] = {
    {"is_expired", kept_is_expired, METH_NOARGS,
     "Whether Discord's 15 minutes for the invocation have passed."},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef kept_members[] = {
    {"id", Py_T_OBJECT_EX, offsetof(KeptInvocation, id), Py_READONLY, nullptr},
    {"channel_id", Py_T_OBJECT_EX, offsetof(KeptInvocation, channel_id), Py_READONLY, nullptr},
    {"guild_id", Py_T_OBJECT_EX, offsetof(KeptInvocation, guild_id), Py_READONLY, nullptr},
    {"user", Py_T_OBJECT_EX, offsetof(KeptInvocation, user), Py_READONLY, nullptr},
    {"expires_at", Py_T_OBJECT_EX, offsetof(KeptInvocation, expires_at), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot kept_slots[] = {
    {Py_tp_doc, const_cast<char*>("A private slash invocation kept past its client, for its "
                                  "answer in its user's DM.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(kept_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(kept_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(kept_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(kept_repr)},
    {Py_tp_methods, kept_methods},
    {Py_tp_members, kept_members},
    {0, nullptr},
};

PyType_Spec kept_spec = {
    .name = "parley.guildgate.kept_slash_invocation",
    .basicsize = sizeof(KeptInvocation),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
             Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = kept_slots,
};

// A naive datetime (no zone) as the UTC time it stands for, so that
// is_expired() can compare it with an aware now; anything else as it is.
bool as_utc(Ref& expires_at)
{
    const int is_datetime = PyObject_IsInstance(expires_at.get(), KN.datetime_type);
    if (is_datetime <= 0) {
        return is_datetime == 0;
    }
    Ref offset = call_method(expires_at.get(), KN.utcoffset);
    if (!offset || offset.get() != Py_None) {
        return bool(offset);
    }
    PyObject* args[] = {expires_at.get(), KN.utc};
    expires_at = Ref::steal(PyObject_VectorcallMethod(
        K.replace, args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, KN.kw_tzinfo));
    return bool(expires_at);
}

// interaction.is_expired(): 1, 0, or -1 on failure.
int expired(PyObject* interaction)
{
    Ref answer = call_method(interaction, K.is_expired);
    return answer ? PyObject_IsTrue(answer.get()) : -1;
}

// The kept invocation of `interaction` (itself when it is one already).
Ref kept_of(PyObject* interaction)
{
    if (is_kept(interaction)) {
        return Ref::borrow(interaction);
    }
    if (kept_type == nullptr &&
        (kept_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&kept_spec))) == nullptr) {
        return {};
    }
    if (!make_kept_names()) {
        return {};
    }
    Ref id = getattr(interaction, K.id);
    Ref channel_id = id ? getattr(interaction, K.channel_id) : Ref();
    Ref guild_id = channel_id ? getattr(interaction, K.guild_id) : Ref();
    Ref user = guild_id ? getattr(interaction, K.user) : Ref();
    Ref user_id = user ? getattr(user.get(), K.id) : Ref();
    PyObject* found = nullptr;
    if (!user_id || PyObject_GetOptionalAttr(interaction, KN.expires_at, &found) < 0) {
        return {};
    }
    Ref expires_at = found != nullptr ? Ref::steal(found) : Ref::borrow(Py_None);
    if (!as_utc(expires_at)) {
        return {};
    }
    const int was_expired = expired(interaction);
    Ref namespace_type = Ref::steal(was_expired >= 0 ? PyImport_ImportModuleAttr(K.types,
                                                                                 K.SimpleNamespace)
                                                     : nullptr);
    Ref kwargs = Ref::steal(namespace_type ? PyDict_New() : nullptr);
    if (!kwargs || PyDict_SetItem(kwargs.get(), K.id, user_id.get()) < 0) {
        return {};
    }
    Ref kept_user = Ref::steal(PyObject_Call(namespace_type.get(), K.empty_tuple, kwargs.get()));
    KeptInvocation* kept = kept_user ? PyObject_GC_New(KeptInvocation, kept_type) : nullptr;
    if (kept == nullptr) {
        return {};
    }
    kept->id = id.release();
    kept->channel_id = channel_id.release();
    kept->guild_id = guild_id.release();
    kept->user = kept_user.release();
    kept->expires_at = expires_at.release();
    kept->expired = was_expired > 0;
    PyObject_GC_Track(kept);
    return Ref::steal(reinterpret_cast<PyObject*>(kept));
}

// The entry of a private invocation, the interaction kept: a 1-tuple.
Ref kept_entry(PyObject* interaction)
{
    Ref kept = kept_of(interaction);
    return kept ? Ref::steal(PyTuple_Pack(1, kept.get())) : Ref();
}

// Whether a table's entry is a private invocation's: a 1-tuple holding it.
bool is_private_entry(PyObject* entry)
{
    return PyTuple_CheckExact(entry) && PyTuple_GET_SIZE(entry) == 1;
}

// The interaction of a table's entry: a private one is held in a 1-tuple.
PyObject* entry_interaction(PyObject* entry, bool* is_private = nullptr)
{
    const bool held = is_private_entry(entry);
    if (is_private != nullptr) {
        *is_private = held;
    }
    return held ? PyTuple_GET_ITEM(entry, 0) : entry;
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

// Drops `key` from the table while it still names `value` (a list left
// empty, or what is no list): the Python code run meanwhile may have
// dropped it, or given it another list.
bool drop_key_of(PyObject* table, PyObject* key, PyObject* value)
{
    PyObject* now = nullptr;
    if (PyDict_GetItemRef(table, key, &now) < 0) {
        return false;
    }
    Ref current = Ref::steal(now);
    return current.get() != value || PyDict_DelItem(table, key) == 0;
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
        if (PyList_GET_SIZE(list.get()) == 0 && !drop_key_of(table, key, list.get())) {
            return false;
        }
    }
    return true;
}

// The adapter's table, made on first use when `create`; empty when there is none.
bool table_of(PyObject* self, bool create, Ref& table)
{
    table = own_table(self, K._slash_pending, create);
    return table || !PyErr_Occurred();
}

// The list of chat `chat` in `table`, made when there is none (or what is
// there is no list), and named by `alias` too when it is not NULL.
bool chat_list(PyObject* table, PyObject* chat, PyObject* alias, Ref& list)
{
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(table, chat, &found) < 0) {
        return false;
    }
    list = Ref::steal(found);
    if (!list || !PyList_Check(list.get())) {
        list = Ref::steal(PyList_New(0));
        if (!list || PyDict_SetItem(table, chat, list.get()) < 0) {
            return false;
        }
    }
    return alias == nullptr || PyDict_SetItem(table, alias, list.get()) == 0;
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

// The kept entry that replaces the private `entry` at stop(): the same one
// for every list that holds `entry` (a DM's two keys). `replaced` maps each
// entry's address to (entry, its replacement), holding the entry so that no
// other takes its address meanwhile.
Ref replacement(PyObject* replaced, PyObject* entry)
{
    Ref key = Ref::steal(PyLong_FromVoidPtr(entry));
    PyObject* found = nullptr;
    if (!key || PyDict_GetItemRef(replaced, key.get(), &found) < 0) {
        return {};
    }
    if (found != nullptr) {
        Ref pair = Ref::steal(found);
        return Ref::borrow(PyTuple_GET_ITEM(pair.get(), 1));
    }
    Ref made = kept_entry(entry_interaction(entry));
    Ref pair = Ref::steal(made ? PyTuple_Pack(2, entry, made.get()) : nullptr);
    if (!pair || PyDict_SetItem(replaced, key.get(), pair.get()) < 0) {
        return {};
    }
    return made;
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

int invocation_closed(PyObject* interaction)
{
    if (is_kept(interaction)) {
        return 1;
    }
    PyObject* found = nullptr;
    const int has = PyObject_GetOptionalAttr(interaction, K.client, &found);
    if (has <= 0) {
        return has;
    }
    Ref client = Ref::steal(found);
    Ref closed = call_method(client.get(), K.is_closed);
    return closed ? PyObject_IsTrue(closed.get()) : -1;
}

Ref pending_kept(PyObject* interaction)
{
    return kept_of(interaction);
}

bool pending_add(PyObject* self, PyObject* chat, PyObject* alias, PyObject* interaction,
                 bool is_private)
{
    Ref table, list;
    if (!table_of(self, true, table) || !prune(table.get()) ||
        !chat_list(table.get(), chat, alias, list)) {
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
    // The private invocations stay, each list left with them alone, each
    // kept without its interaction; the keys whose lists are left empty go.
    Ref keys = Ref::steal(PyDict_Keys(table.get()));
    Ref replaced = Ref::steal(keys ? PyDict_New() : nullptr);
    if (!replaced) {
        return false;
    }
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(keys.get()); ++k) {
        PyObject* key = PyList_GET_ITEM(keys.get(), k);
        PyObject* found = nullptr;
        if (PyDict_GetItemRef(table.get(), key, &found) < 0) {
            return false;
        }
        Ref list = Ref::steal(found);
        if (!list) {
            continue;
        }
        if (PyList_Check(list.get())) {
            // Dropping an invocation can run its finaliser, which may change
            // the list: each index is checked against its length anew.
            for (Py_ssize_t i = PyList_GET_SIZE(list.get()) - 1; i >= 0; --i) {
                if (i >= PyList_GET_SIZE(list.get())) {
                    continue;
                }
                Ref entry = Ref::borrow(PyList_GET_ITEM(list.get(), i));
                bool is_private = false;
                PyObject* interaction = entry_interaction(entry.get(), &is_private);
                if (!is_private) {
                    if (PySequence_DelItem(list.get(), i) < 0) {
                        return false;
                    }
                    continue;
                }
                if (is_kept(interaction)) {
                    continue;
                }
                // Reading the interaction runs Python code: the entry is
                // replaced only where it still is.
                Ref kept = replacement(replaced.get(), entry.get());
                if (!kept) {
                    return false;
                }
                const bool still = i < PyList_GET_SIZE(list.get()) &&
                                   PyList_GET_ITEM(list.get(), i) == entry.get();
                if (still && PyList_SetItem(list.get(), i, kept.release()) < 0) {
                    return false;
                }
            }
            if (PyList_GET_SIZE(list.get()) > 0) {
                continue;
            }
        }
        if (!drop_key_of(table.get(), key, list.get())) {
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
    // Its client closed meanwhile (stop()): kept without the interaction.
    const int closed = invocation_closed(interaction);
    if (closed < 0) {
        return false;
    }
    Ref held = closed > 0 ? kept_of(interaction) : Ref::borrow(interaction);
    Ref table, list;
    if (!held || !table_of(self, true, table) ||
        !chat_list(table.get(), chat.get(), alias.get(), list)) {
        return false;
    }
    Ref entry = Ref::steal(PyTuple_Pack(1, held.get()));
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
           is_private_entry(PyList_GET_ITEM(list.get(), at))) {
        ++at;
    }
    if (at >= PyList_GET_SIZE(list.get())) {
        return 0;
    }
    interaction = Ref::borrow(PyList_GET_ITEM(list.get(), at));
    return taken(table.get(), interaction, is_private) ? 1 : -1;
}

}  // namespace gg
