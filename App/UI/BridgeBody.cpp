/*
 * Copies a few known members of a page's JavaScript value into plain C++ values, looking each key
 * up by name instead of walking the object.
 */
#include "BridgeBody.h"

#include <jsc/jsc.h>

namespace qm::bridge {

std::optional<Members> readBody(JSCValue* body) {
    if (!body || !jsc_value_is_object(body) || jsc_value_is_array(body) ||
        jsc_value_is_function(body))
        return std::nullopt;
    Members members;
    for (const char* key : bodyKeys) {
        if (!jsc_value_object_has_property(body, key))
            continue;
        JSCValue* value = jsc_value_object_get_property(body, key);
        // Stays null for a member of another type, which still gets an entry; an absent key gets
        // none.
        Member member = nullptr;
        if (jsc_value_is_string(value)) {
            char* text = jsc_value_to_string(value);
            member = text ? std::string(text) : std::string();
            g_free(text);
        } else if (jsc_value_is_number(value)) {
            member = jsc_value_to_double(value);
        } else if (jsc_value_is_boolean(value)) {
            member = static_cast<bool>(jsc_value_to_boolean(value));
        }
        g_object_unref(value);
        // The key is stored as a pointer to a string literal, so it outlives the body.
        members.emplace_back(key, std::move(member));
    }
    return members;
}

} // namespace qm::bridge
