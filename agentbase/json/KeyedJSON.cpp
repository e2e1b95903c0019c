// Keyed rendered values for the builder's lists.
#include "agentbase/json/KeyedJSON.h"

namespace libcpp
{

KeyedJSON::KeyedJSON(const char *k, json_t *v) : key(k != nullptr ? k : ""), value(json_incref(v)) {}

KeyedJSON::KeyedJSON(const char *k, const char *text)
    : key(k != nullptr ? k : ""), value(text != nullptr ? json_string(text) : nullptr)
{
}

KeyedJSON::KeyedJSON(const char *k, const std::string &text)
    : key(k != nullptr ? k : ""), value(json_string(text.c_str()))
{
}

KeyedJSON::KeyedJSON(const KeyedJSON &other) : key(other.key), value(json_incref(other.value)) {}

KeyedJSON &KeyedJSON::operator=(const KeyedJSON &other)
{
    json_t *old = value;
    value = json_incref(other.value);
    json_decref(old);
    key = other.key;
    return *this;
}

KeyedJSON::~KeyedJSON()
{
    json_decref(value);
}

} // namespace libcpp
