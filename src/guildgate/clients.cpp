// The Discord client a start creates (plain or sharded, with its intents and
// mention rules), and the clients that stop() and a later start() close on
// purpose.

#include "clients.hpp"

#include "attributes.hpp"
#include "body.hpp"
#include "constants.hpp"
#include "globals.hpp"
#include "settings.hpp"

namespace gg {

namespace {

// The mentions that every message of the new client may make. Discord acts
// on every mention in a message unless told otherwise, and the host's
// replies may repeat what any user wrote: without the host's own
// allowed_mentions, the client gets
// discord.AllowedMentions(everyone=False, users=True, roles=False, replied_user=True),
// so that a reply can ping a user (and the author of a message it quotes),
// never @everyone, @here or a role. discord.py merges these rules into each
// send and puts them in the message's JSON payload. A fresh object for every
// client: a client keeps the one it gets, and a host that changes one
// client's rules changes no other's.
Ref allowed_mentions_for(PyObject* self, PyObject* globals)
{
    PyObject* configured = nullptr;
    const int given = adapter_setting(self, K._allowed_mentions, &configured);
    if (given != 0) {
        return Ref::steal(configured);  // NULL with the error set when given < 0
    }
    Ref discord = load_global(globals, K.discord);
    Ref rules = discord ? read_module_attr(discord.get(), K.AllowedMentions) : Ref();
    PyObject* rule_args[] = {nullptr, Py_False, Py_True, Py_False, Py_True};
    return Ref::steal(rules ? PyObject_Vectorcall(rules.get(), rule_args + 1,
                                                  0 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                  K.kw_mentions)
                            : nullptr);
}

// The settings of discord.py's caches that the host gave, each with the
// client's own keyword for it.
struct CacheOptions {
    PyObject* keywords[3] = {K.max_messages, K.chunk_guilds_at_startup, K.member_cache_flags};
    Ref values[3];  // empty where the host gave none

    bool any() const { return values[0] || values[1] || values[2]; }
};

bool read_cache_options(PyObject* self, CacheOptions& options)
{
    if (!cache_settings_in_use) {
        return true;
    }
    PyObject* const kept[] = {K._max_messages, K._chunk_guilds_at_startup, K._member_cache_flags};
    for (int i = 0; i < 3; ++i) {
        PyObject* found = nullptr;
        const int given = adapter_setting(self, kept[i], &found);
        options.values[i] = Ref::steal(found);
        if (given < 0) {
            return false;
        }
    }
    return true;
}

bool add_cache_options(PyObject* kwargs, const CacheOptions& options)
{
    for (int i = 0; i < 3; ++i) {
        if (options.values[i] &&
            PyDict_SetItem(kwargs, options.keywords[i], options.values[i].get()) < 0) {
            return false;
        }
    }
    return true;
}

// discord.Client(intents=self._intents, allowed_mentions=..., and the cache
// options given: max_messages=..., chunk_guilds_at_startup=...,
// member_cache_flags=...); with `shard_count` given,
// discord.AutoShardedClient(the same, shard_count=..., shard_ids=...):
// discord.py's own sharded client runs the shards this process was given
// (all of them without shard_ids) on one event loop. `self` is read from
// the cell `self_cell` afresh once the client type is known, as
// `discord.Client(intents=self._intents, ...)` reads it. One source for
// both clients, made into one function for each, so that the plain client's
// start, the one every bot makes, tests nothing about shards.
template <bool kSharded>
Ref construct_client(PyObject* self_cell, PyObject* self, PyObject* shard_count, PyObject* globals)
{
    Ref shard_ids;
    if constexpr (kSharded) {
        PyObject* found = nullptr;
        if (adapter_setting(self, K._shard_ids, &found) < 0) {
            return {};
        }
        shard_ids = Ref::steal(found);
    }
    Ref discord = load_global(globals, K.discord);
    Ref client_type = discord ? read_module_attr(discord.get(),
                                                 kSharded ? K.AutoShardedClient : K.Client)
                              : Ref();
    Ref owner = client_type ? cell_self(self_cell) : Ref();
    Ref intents = owner ? getattr(owner.get(), K._intents) : Ref();
    Ref mentions = intents ? allowed_mentions_for(owner.get(), globals) : Ref();
    CacheOptions options;
    if (!mentions || !read_cache_options(owner.get(), options)) {
        return {};
    }
    if (!kSharded && !options.any()) {
        PyObject* client_args[] = {nullptr, intents.get(), mentions.get()};
        return Ref::steal(PyObject_Vectorcall(client_type.get(), client_args + 1,
                                              0 | PY_VECTORCALL_ARGUMENTS_OFFSET, K.kw_client));
    }
    Ref kwargs = Ref::steal(PyDict_New());
    if (!kwargs || PyDict_SetItem(kwargs.get(), K.intents, intents.get()) < 0 ||
        PyDict_SetItem(kwargs.get(), K.allowed_mentions, mentions.get()) < 0 ||
        (kSharded && PyDict_SetItem(kwargs.get(), K.shard_count, shard_count) < 0) ||
        !add_cache_options(kwargs.get(), options)) {
        return {};
    }
    if (shard_ids) {
        // A list of its own for every client: discord.py keeps the one it gets.
        Ref copy = Ref::steal(PySequence_List(shard_ids.get()));
        if (!copy || PyDict_SetItem(kwargs.get(), K.shard_ids, copy.get()) < 0) {
            return {};
        }
    }
    return Ref::steal(PyObject_Call(client_type.get(), K.empty_tuple, kwargs.get()));
}

}  // namespace

Ref create_client(PyObject* self_cell, PyObject* globals)
{
    Ref self = cell_self(self_cell);
    PyObject* shard_count = nullptr;
    const int sharded = self ? adapter_setting(self.get(), K._shard_count, &shard_count) : -1;
    if (sharded < 0) {
        return {};
    }
    if (sharded == 0) {
        return construct_client<false>(self_cell, self.get(), nullptr, globals);
    }
    Ref count = Ref::steal(shard_count);
    return construct_client<true>(self_cell, self.get(), count.get(), globals);
}

// ---------------------------------------------------------------------------
// Clients closed on purpose
//
// stop() and a later start() close a client whose start may still be
// pending; that start then fails with whatever the closed connection gives
// (aiohttp's "Connector is closed." while it logs in), which is no failure.
// Before closing, they note the client here, and the start that owns it
// looks here before it reports a failure. The set holds the clients weakly,
// so a note lasts exactly as long as its client. A client whose type takes
// no weak reference cannot be noted; its start reports a failure whatever
// closed it.

namespace {

PyObject* closed_on_purpose;  // a weakref.WeakSet, made on first use; kept for the process

}  // namespace

bool note_closed_on_purpose(PyObject* client)
{
    if (!PyType_SUPPORTS_WEAKREFS(Py_TYPE(client))) {
        return true;
    }
    if (closed_on_purpose == nullptr) {
        Ref set_type = Ref::steal(PyImport_ImportModuleAttr(K.weakref, K.WeakSet));
        closed_on_purpose = set_type ? PyObject_CallNoArgs(set_type.get()) : nullptr;
        if (closed_on_purpose == nullptr) {
            return false;
        }
    }
    return bool(call_method(closed_on_purpose, K.add, client));
}

int was_closed_on_purpose(PyObject* client)
{
    return closed_on_purpose != nullptr ? PySequence_Contains(closed_on_purpose, client) : 0;
}

}  // namespace gg
