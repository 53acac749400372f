#pragma once
// What the bridge reads of a body the page posted: the keys a command may carry and nothing
// else, so that a huge or cyclic body costs no more than those. Read where the page posts (the
// web process) and again where the app takes the command.
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

typedef struct _JSCValue JSCValue;

namespace qm::bridge {

inline constexpr const char* appHandler = "qmApp";
inline constexpr const char* audioHandler = "qmAudio";

// The keys a command may carry; a body handed to parse() needs no others.
inline constexpr const char* bodyKeys[] = {"cmd", "mode", "path", "value", "text"};

// A member as the bridge reads it: JavaScript strings, numbers and Booleans as such, any other
// value as null.
using Member = std::variant<std::nullptr_t, std::string, double, bool>;
using Members = std::vector<std::pair<const char*, Member>>;

// The members of `bodyKeys` that the body has, in that order; nothing when the body is no
// dictionary (not an object, or an array or function).
std::optional<Members> readBody(JSCValue* body);

} // namespace qm::bridge
