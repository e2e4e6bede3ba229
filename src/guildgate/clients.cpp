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
    Ref configured = adapter_setting(self, setting("allowed_mentions"));
    if (configured || setting_failed(configured)) {
        return configured;
    }
    Ref discord = load_global(globals, K.discord);
    Ref rules = discord ? read_module_attr(discord.get(), K.AllowedMentions) : Ref();
    PyObject* rule_args[] = {nullptr, Py_False, Py_True, Py_False, Py_True};
    return Ref::steal(rules ? PyObject_Vectorcall(rules.get(), rule_args + 1,
                                                  0 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                  K.kw_mentions)
                            : nullptr);
}

// discord.Client(intents=self._intents, allowed_mentions=..., and the cache
// options given: max_messages=..., chunk_guilds_at_startup=...,
// member_cache_flags=..., guild_ready_timeout=...); with `shard_count`
// given, discord.AutoShardedClient(the same, shard_count=..., shard_ids=...):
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
        shard_ids = adapter_setting(self, setting("shard_ids"));
        if (setting_failed(shard_ids)) {
            return {};
        }
    }
    Ref discord = load_global(globals, K.discord);
    Ref client_type = discord ? read_module_attr(discord.get(),
                                                 kSharded ? K.AutoShardedClient : K.Client)
                              : Ref();
    Ref owner = client_type ? cell_self(self_cell) : Ref();
    Ref intents = owner ? getattr(owner.get(), K._intents) : Ref();
    Ref mentions = intents ? allowed_mentions_for(owner.get(), globals) : Ref();
    if (!mentions) {
        return {};
    }
    Ref options = client_settings(owner.get());
    if (setting_failed(options)) {
        return {};
    }
    if (!kSharded && !options) {
        PyObject* client_args[] = {nullptr, intents.get(), mentions.get()};
        return Ref::steal(PyObject_Vectorcall(client_type.get(), client_args + 1,
                                              0 | PY_VECTORCALL_ARGUMENTS_OFFSET, K.kw_client));
    }
    Ref kwargs = Ref::steal(PyDict_New());
    if (!kwargs || PyDict_SetItem(kwargs.get(), K.intents, intents.get()) < 0 ||
        PyDict_SetItem(kwargs.get(), K.allowed_mentions, mentions.get()) < 0 ||
        (kSharded && PyDict_SetItem(kwargs.get(), K.shard_count, shard_count) < 0) ||
        (options && PyDict_Update(kwargs.get(), options.get()) < 0)) {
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
    if (!self) {
        return {};
    }
    Ref count = adapter_setting(self.get(), setting("shard_count"));
    if (!count) {
        return setting_failed(count) ? Ref()
                                     : construct_client<false>(self_cell, self.get(), nullptr, globals);
    }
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
// no weak reference cannot be noted; its start reports its failure as any
// other start does.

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
