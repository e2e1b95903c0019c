// A key with a rendered JSON value: the item of the lists that the builder
// attaches to array and object nodes (an empty key for an array element).
//
// The item owns one reference to its value; copies share the value.
#pragma once

#include <jansson.h>
#include <string>

namespace libcpp
{

class KeyedJSON
{
  public:
    // Copies key (null counts as empty) and takes a new reference to value.
    KeyedJSON(const char *key, json_t *value);
    // A new string value of text; null when text is null or not valid UTF-8.
    KeyedJSON(const char *key, const char *text);
    // A new string value of text up to its first NUL byte.
    KeyedJSON(const char *key, const std::string &text);
    KeyedJSON(const KeyedJSON &other);
    KeyedJSON &operator=(const KeyedJSON &other);
    ~KeyedJSON();

    std::string key; // member name, empty for an array element
    json_t *value;   // owned reference, or null
};

} // namespace libcpp
