// A counted holder of one jansson value, with its parsing, rendering, file
// writing and the queries the agent layer runs over documents.
//
// A JSONNode is a handle: copies share the value, and a change made through
// one copy is seen through all. The node owns one reference; the accessors
// and queries hand out borrowed pointers that stay valid while the value they
// came from lives. Reference counts are atomic, so nodes sharing a value may
// be dropped on several threads; the value's contents are read and changed
// by one thread at a time (callers see to it).
#pragma once

#include "agentbase/json/APIException.h"

#include <cstdint>
#include <jansson.h>
#include <list>
#include <string>

namespace libcpp
{

class JSONNode
{
  public:
    // Parsing, rendering, file writing or an insertion failed.
    class JSONNodeException : public APIException
    {
      public:
        explicit JSONNodeException(const char *message) : APIException(message) {}
    };

    // An empty node.
    JSONNode();
    // Holds value (may be null); steal takes over the caller's reference,
    // otherwise the node takes one of its own.
    JSONNode(json_t *value, bool steal);
    // Parses text (any JSON value, scalars too, read up to its first NUL);
    // throws JSONNodeException on an empty or undecodable text.
    explicit JSONNode(const std::string &text);
    JSONNode(const JSONNode &other);
    JSONNode &operator=(const JSONNode &other);
    // Holds value; the caller keeps its own reference.
    JSONNode &operator=(json_t *value);
    virtual ~JSONNode();

    // The held value, borrowed; null for an empty node.
    json_t *Value() const { return value_; }

    // The value as text: a string bare, numbers as a default-formatted stream
    // writes them, objects and arrays as JSON (compact, or indented by four
    // with slashes escaped when pretty); "" for an empty node.
    std::string ToString(bool pretty) const;
    // Writes the object or array to path, through a new file beside it that
    // replaces path once on disk; throws JSONNodeException for any other value
    // or a failed write, which leaves path as it was. With ownerOnly the file
    // is its owner's alone (0600) whatever the umask and the old file's mode.
    void WriteToFile(const std::string &path, bool pretty, bool ownerOnly = false) const;

    // True only for an object member holding JSON true.
    bool GetBool(const char *key) const;
    // An object member's integer; 0 when it is missing or not an integer.
    int64_t GetInteger(const char *key) const;
    // An object member's text, borrowed; "" when missing or not a string.
    const char *GetString(const char *key) const;
    // True when the value is an object with that member, whatever it holds.
    bool HasMember(const char *key) const;
    // Element count of an array (capped at INT_MAX); 0 for anything else.
    int ArraySize() const;
    // An array's element, borrowed; null for no array or an index out of range.
    json_t *ArrayElement(int index) const;

    // The value at the end of the key path (keys end with a null pointer),
    // stepping through objects only; null when the path breaks.
    json_t *GetPath(const char *key, ...) const;
    // Every value at the end of the key path; arrays met on the way fan out.
    std::list<json_t *> GetPathAll(const char *key, ...) const;
    // Every string member, at any depth, named by one of names (once per
    // matching name), in document order.
    std::list<json_t *> FindStringMembers(const std::list<const char *> &names) const;
    // The member values of an object, in member order, each in its own node.
    std::list<JSONNode> Children() const;

  private:
    json_t *value_; // owned reference, or null
};

// Writes value (dumped with jansson's flags) to a new file beside path,
// synced, that then replaces path (an existing file's mode is kept) and
// syncs the folder; with ownerOnly the new file has mode 0600 instead. 0 on
// success, -1 when the new file cannot be made, -2 when writing or replacing
// fails; on failure path is as it was.
int JSONReplaceFile(const std::string &path, json_t *value, size_t flags, bool ownerOnly = false);
// GetPath starting from start.
json_t *JSONGetPath(json_t *start, const char *key, ...);
// GetPathAll starting from start.
std::list<json_t *> JSONGetPathAll(json_t *start, const char *key, ...);
// FindStringMembers starting from start.
std::list<json_t *> JSONFindStringMembers(json_t *start, const std::list<const char *> &names);
// Inserts value under key, taking over the caller's reference even on failure;
// throws JSONNodeException "Unable to set JSON object's value".
void JSONSetObjectValue(json_t *object, const char *key, json_t *value);
// Appends value, taking over the caller's reference even on failure;
// throws JSONNodeException "Unable to append to JSON array".
void JSONArrayAppend(json_t *array, json_t *value);

} // namespace libcpp
