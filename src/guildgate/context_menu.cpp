// The message command's target: what an invocation on a message hands the
// host as its text. Nothing here is on the message paths: on_interaction
// reads it only for an invocation of the adapter's own message command.

#include "context_menu.hpp"

#include "attributes.hpp"
#include "audience.hpp"
#include "constants.hpp"
#include "lines.hpp"
#include "on_message.hpp"
#include "settings.hpp"
#include "text.hpp"

namespace gg {

namespace {

// mapping[key] into `out` when `mapping` is a dict holding it, else `out`
// empty; a missing mapping (NULL) holds nothing. False on failure.
bool item(PyObject* mapping, PyObject* key, Ref& out)
{
    out = Ref();
    if (mapping == nullptr || key == nullptr || !PyDict_Check(mapping)) {
        return true;
    }
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(mapping, key, &found) < 0) {
        return false;
    }
    out = Ref::steal(found);
    return true;
}

// `content` as on_message cleans a message's text: without the bot's two
// mention strings and, with role_mention_addresses, its role's, then
// without the prefix it starts with; stripped after each step.
Ref cleaned(Coroutine* co, PyObject* self, PyObject* interaction, PyObject* content)
{
    Ref client = getattr(self, K._client);
    Ref user = client ? getattr(client.get(), K.user) : Ref();
    Ref id = user ? getattr(user.get(), K.id) : Ref();
    Ref text = id ? remove_mention_and_strip(content, "<@", id.get()) : Ref();
    text = text ? remove_mention_and_strip(text.get(), "<@!", id.get()) : Ref();
    if (text && address_settings_in_use) {
        text = without_bots_role_mention(co, interaction, text.get());
    }
    Ref prefix = text ? command_prefix_of(self) : Ref();
    Ref prefixed = prefix ? starts_with(text.get(), prefix.get()) : Ref();
    const int has_prefix = prefixed ? PyObject_IsTrue(prefixed.get()) : -1;
    if (has_prefix <= 0) {
        return has_prefix == 0 ? std::move(text) : Ref();
    }
    Ref rest = slice(text.get(), PyUnicode_GET_LENGTH(prefix.get()), PY_SSIZE_T_MAX);
    return rest ? strip(rest.get()) : Ref();
}

}  // namespace

bool menu_target(Coroutine* co, PyObject* self, PyObject* interaction, Ref& text, Ref& target_id)
{
    co->line = OnInteractionLine::kTargetText;
    Ref data = getattr(interaction, K.data);
    Ref target, resolved, messages, message, content;
    if (!data || !item(data.get(), K.target_id, target) ||
        !item(data.get(), K.resolved, resolved) ||
        !item(resolved.get(), K.messages, messages) ||
        !item(messages.get(), target.get(), message) || !item(message.get(), K.content, content)) {
        return false;
    }
    target_id = target ? Ref::steal(PyObject_Str(target.get())) : Ref::borrow(K.empty);
    if (!target_id) {
        return false;
    }
    if (!content || !PyUnicode_Check(content.get())) {
        text = Ref::borrow(K.empty);
        return true;
    }
    text = cleaned(co, self, interaction, content.get());
    co->line = OnInteractionLine::kTargetText;
    return static_cast<bool>(text);
}

}  // namespace gg
