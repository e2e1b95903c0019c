// The JSON builder: node classes, node functions, rendering and value slots.
#include "agentbase/json/JSONBuild.h"

#include <stdexcept>

namespace libcpp
{
namespace JSONBuild
{

namespace
{

json_t *render(const BuildNode &node)
{
    return node.builder->Build(node.children);
}

const char *checkedKey(const char *key, const char *message)
{
    if (key == nullptr || *key == '\0') throw std::invalid_argument(message);
    return key;
}

BuildNode makeNode(NodeBuilder *builder)
{
    BuildNode n;
    n.builder.reset(builder);
    return n;
}

BuildNode preNode(const std::string &key, json_t *value)
{
    return makeNode(new JSONBuildPre(key, value));
}

// The root takes no key test: an empty key names the member with the empty name.
void insertIntoRoot(json_t *root, const BuildNode &node)
{
    json_t *v = render(node);
    if (json_object_set_new(root, node.builder->key.c_str(), json_incref(v)) != 0)
        throw NodeAdditionFailure("Could not add JSON child node to root.");
}

} // namespace

JSONBuildObject::JSONBuildObject(const std::string &key) : NodeBuilder(key), object_(json_object())
{
    if (object_ == nullptr) throw NodeCreationFailure("Could not create a JSON object node");
}

JSONBuildObject::~JSONBuildObject()
{
    json_decref(object_);
}

json_t *JSONBuildObject::Build(const std::list<BuildNode> &children)
{
    for (const BuildNode &child : children) {
        const std::string &key = child.builder->key;
        if (key.empty()) throw MissingKeyException("Non-empty key is required for target in node list");
        if (json_object_set_new(object_, key.c_str(), json_incref(render(child))) != 0)
            throw NodeAdditionFailure("Could not add JSON child node.");
    }
    return object_;
}

JSONBuildArray::JSONBuildArray(const std::string &key) : NodeBuilder(key), array_(json_array())
{
    if (array_ == nullptr) throw NodeCreationFailure("Could not create a JSON array node");
}

JSONBuildArray::~JSONBuildArray()
{
    json_decref(array_);
}

json_t *JSONBuildArray::Build(const std::list<BuildNode> &children)
{
    for (const BuildNode &child : children) {
        if (!child.builder->key.empty())
            throw SuppliedKeyException("Key must be omitted for target in array");
        if (json_array_append_new(array_, json_incref(render(child))) != 0)
            throw NodeAdditionFailure("Could not add JSON child node to array.");
    }
    return array_;
}

JSONBuildPre::JSONBuildPre(const std::string &key, json_t *value)
    : NodeBuilder(key), value_(json_incref(value))
{
    if (value_ == nullptr) throw NodeCreationFailure("No previously rendered JSON was provided.");
}

JSONBuildPre::~JSONBuildPre()
{
    json_decref(value_);
}

json_t *JSONBuildPre::Build(const std::list<BuildNode> &)
{
    return value_;
}

json_t *NewJSONString(const std::string &text)
{
    return json_stringn(text.data(), text.size());
}

json_t *NewJSONInt(long value)
{
    return json_integer(value);
}

json_t *NewJSONReal(double value)
{
    return json_real(value);
}

json_t *NewJSONBoolean(bool value)
{
    return json_boolean(value);
}

BuildNode Node(const char *key)
{
    return makeNode(new JSONBuildObject(checkedKey(key, "Key for Node method is NULL or empty")));
}

BuildNode Node()
{
    return makeNode(new JSONBuildObject(std::string()));
}

BuildNode ArrayNode(const char *key)
{
    return makeNode(new JSONBuildArray(key != nullptr ? key : ""));
}

BuildNode Node(const char *key, const std::string &value)
{
    return makeNode(new JSONBuildString(checkedKey(key, "Key for Node(string) is NULL or empty"), value));
}

BuildNode Node(const char *key, long value)
{
    return makeNode(new JSONBuildInt(checkedKey(key, "Key for Node(int) method is NULL or empty"), value));
}

BuildNode Node(const char *key, double value)
{
    return makeNode(
        new JSONBuildReal(checkedKey(key, "Key for Node(double) method is NULL or empty"), value));
}

BuildNode Node(const char *key, bool value)
{
    return makeNode(
        new JSONBuildBoolean(checkedKey(key, "Key for Node(bool) method is NULL or empty"), value));
}

BuildNode Node(const char *key, json_t *value)
{
    return preNode(checkedKey(key, "Key for Node method is NULL or empty"), value);
}

BuildNode &AddChildren(BuildNode &parent, const std::list<KeyedJSON> &items)
{
    for (const KeyedJSON &item : items)
        parent.children.push_back(preNode(item.key, item.value));
    return parent;
}

BuildNode &AddChild(BuildNode &parent, json_t *value)
{
    parent.children.push_back(preNode(std::string(), value));
    return parent;
}

BuildNode &AddChild(BuildNode &parent, const KeyedJSON &item)
{
    parent.children.push_back(preNode(item.key, item.value));
    return parent;
}

std::list<BuildNode> ToBuildNodes(const std::list<KeyedJSON> &items)
{
    std::list<BuildNode> nodes;
    for (const KeyedJSON &item : items)
        nodes.push_back(preNode(item.key, item.value));
    return nodes;
}

namespace
{

void newRoot(json_t *&root)
{
    if (root != nullptr) {
        json_decref(root);
        root = nullptr;
    }
    root = json_object();
    if (root == nullptr) throw NodeCreationFailure("Could not create the root JSON node");
}

} // namespace

json_t *&BuildRoot(json_t *&root, const BuildNode &node)
{
    newRoot(root);
    insertIntoRoot(root, node);
    return root;
}

json_t *&BuildRoot(json_t *&root, const std::list<BuildNode> &nodes)
{
    newRoot(root);
    for (const BuildNode &node : nodes)
        insertIntoRoot(root, node);
    return root;
}

void ClearJSON(json_t *&slot)
{
    slot = nullptr;
}

void ReleaseJSON(json_t *&slot)
{
    json_decref(slot);
    // A stale pointer left behind would be released again by a second call
    // or by BuildRoot.
    slot = nullptr;
}

void MakeJSONString(json_t *&slot, const char *text)
{
    slot = text != nullptr ? json_string(text) : json_null();
}

void MakeJSONString(json_t *&slot, const std::string &text)
{
    slot = NewJSONString(text);
}

void MakeJSONNull(json_t *&slot)
{
    slot = json_null();
}

void MakeJSONObject(json_t *&slot)
{
    slot = json_object();
}

void MakeJSONArray(json_t *&slot)
{
    slot = json_array();
}

void MakeJSONInt(json_t *&slot, long value)
{
    slot = NewJSONInt(value);
}

void MakeJSONReal(json_t *&slot, double value)
{
    slot = NewJSONReal(value);
}

void MakeJSONBoolean(json_t *&slot, bool value)
{
    slot = NewJSONBoolean(value);
}

} // namespace JSONBuild
} // namespace libcpp
