// The JSON builder: a document is described as a tree of nodes (objects,
// arrays, value leaves and already rendered values) and rendered into a
// caller's root object with BuildRoot.
//
// Every node renders its own value when it is made and keeps one reference
// to it; a parent that inserts a child's value takes its own reference, so
// the root outlives the tree. Key and leaf errors of children surface when
// the tree is rendered. A tree is built and rendered by one thread.
#pragma once

#include "agentbase/json/APIException.h"
#include "agentbase/json/KeyedJSON.h"

#include <boost/shared_ptr.hpp>
#include <jansson.h>
#include <list>
#include <stdexcept>
#include <string>

namespace libcpp
{
namespace JSONBuild
{

// Never raised itself; the base of the builder's failures.
class Exception : public APIException
{
  public:
    explicit Exception(const char *message) : APIException(message) {}
};

// jansson could not make a node's value, or no rendered value was given.
class NodeCreationFailure : public Exception
{
  public:
    explicit NodeCreationFailure(const char *message) : Exception(message) {}
};

// A rendered child could not be inserted into its parent.
class NodeAdditionFailure : public Exception
{
  public:
    explicit NodeAdditionFailure(const char *message) : Exception(message) {}
};

// A child of an object node has an empty key.
class MissingKeyException : public Exception
{
  public:
    explicit MissingKeyException(const char *message) : Exception(message) {}
};

// A child of an array node has a key.
class SuppliedKeyException : public Exception
{
  public:
    explicit SuppliedKeyException(const char *message) : Exception(message) {}
};

class BuildNode;

// One node of a tree; Build renders it with its children and returns its
// value, which stays owned by the node.
class NodeBuilder
{
  public:
    explicit NodeBuilder(const std::string &key) : key(key) {}
    virtual ~NodeBuilder() = default;
    virtual json_t *Build(const std::list<BuildNode> &children) = 0;

    std::string key; // member name under the parent; empty for an array element
};

// The handle every Node function returns. Copies share the builder and copy
// the children list, so copies of one node render the same value.
class BuildNode
{
  public:
    boost::shared_ptr<NodeBuilder> builder; // the node itself
    std::list<BuildNode> children;          // filled by the caller before rendering
};

// An object; every child must have a key, a later child replaces an earlier
// one of the same key.
class JSONBuildObject : public NodeBuilder
{
  public:
    explicit JSONBuildObject(const std::string &key);
    ~JSONBuildObject() override;
    json_t *Build(const std::list<BuildNode> &children) override;

  private:
    json_t *object_; // owned, made empty with the node
};

// An array; no child may have a key. Each rendering appends the children again.
class JSONBuildArray : public NodeBuilder
{
  public:
    explicit JSONBuildArray(const std::string &key);
    ~JSONBuildArray() override;
    json_t *Build(const std::list<BuildNode> &children) override;

  private:
    json_t *array_; // owned, made empty with the node
};

// A leaf of one value rendered by Maker when the node is made; a leaf with
// children cannot be rendered.
template <typename Arg, json_t *(*Maker)(Arg), typename Stored> class JSONBuildValue : public NodeBuilder
{
  public:
    JSONBuildValue(const std::string &key, Arg value)
        : NodeBuilder(key), value_(value), rendered_(Maker(value))
    {
        if (rendered_ == nullptr) throw NodeCreationFailure("Could not create a JSON value node");
    }
    ~JSONBuildValue() override { json_decref(rendered_); }
    json_t *Build(const std::list<BuildNode> &children) override;

  private:
    Stored value_;     // the value the leaf was made from
    json_t *rendered_; // owned
};

// A leaf around an already rendered value; children are ignored.
class JSONBuildPre : public NodeBuilder
{
  public:
    // Takes a new reference to value; a null value raises NodeCreationFailure.
    JSONBuildPre(const std::string &key, json_t *value);
    ~JSONBuildPre() override;
    json_t *Build(const std::list<BuildNode> &children) override;

  private:
    json_t *value_; // owned
};

// Value makers: a new value with one reference (or jansson's shared true or
// false), null where jansson refuses the value.
// All bytes of text, NUL bytes included; null when they are not valid UTF-8.
json_t *NewJSONString(const std::string &text);
json_t *NewJSONInt(long value);
// Null for a NaN or an infinite value.
json_t *NewJSONReal(double value);
json_t *NewJSONBoolean(bool value);

// The four leaf kinds.
using JSONBuildString = JSONBuildValue<const std::string &, NewJSONString, std::string>;
using JSONBuildInt = JSONBuildValue<long, NewJSONInt, long>;
using JSONBuildReal = JSONBuildValue<double, NewJSONReal, double>;
using JSONBuildBoolean = JSONBuildValue<bool, NewJSONBoolean, bool>;

// Node functions. Keyed forms raise std::invalid_argument for a null or empty
// key; a value jansson cannot make raises NodeCreationFailure.
// An object node under key.
BuildNode Node(const char *key);
// An object node with an empty key (an array element).
BuildNode Node();
// An array node; a null key gives an empty key.
BuildNode ArrayNode(const char *key);
BuildNode Node(const char *key, const std::string &value);
BuildNode Node(const char *key, long value);
// An int is an integer leaf like a long (it would otherwise be ambiguous).
inline BuildNode Node(const char *key, int value)
{
    return Node(key, static_cast<long>(value));
}
BuildNode Node(const char *key, double value);
BuildNode Node(const char *key, bool value);
// A node around an already rendered value (a new reference is taken);
// a null value raises NodeCreationFailure.
BuildNode Node(const char *key, json_t *value);
// A text literal would otherwise become a boolean leaf; pass a std::string.
BuildNode Node(const char *key, const char *value) = delete;

// Attaching rendered values as children (new references are taken); a null
// value raises NodeCreationFailure and leaves the earlier items attached.
// One child per item, in order, under the item's key; returns parent.
BuildNode &AddChildren(BuildNode &parent, const std::list<KeyedJSON> &items);
// One child with an empty key; returns parent.
BuildNode &AddChild(BuildNode &parent, json_t *value);
// One child under the item's key; returns parent.
BuildNode &AddChild(BuildNode &parent, const KeyedJSON &item);
// One node per item, in order, each under the item's key.
std::list<BuildNode> ToBuildNodes(const std::list<KeyedJSON> &items);

// Rendering. Releases what root holds, makes it a new object holding the
// node's value (or each node's, in order) under the node's key, and returns
// it. On a failure root keeps the partly filled object.
json_t *&BuildRoot(json_t *&root, const BuildNode &node);
json_t *&BuildRoot(json_t *&root, const std::list<BuildNode> &nodes);

// Value slots: a json_t* variable of the caller that owns the value it holds.
// The start of a slot's life: null, nothing released.
void ClearJSON(json_t *&slot);
// The end of a slot's life: releases its value; the slot is left null.
void ReleaseJSON(json_t *&slot);
// The Make functions overwrite the slot without releasing; use them on a
// cleared slot.
// A string of text; JSON null for a null text; null for invalid UTF-8.
void MakeJSONString(json_t *&slot, const char *text);
// A string of all bytes of text (NewJSONString).
void MakeJSONString(json_t *&slot, const std::string &text);
void MakeJSONNull(json_t *&slot);
void MakeJSONObject(json_t *&slot);
void MakeJSONArray(json_t *&slot);
void MakeJSONInt(json_t *&slot, long value);
void MakeJSONReal(json_t *&slot, double value);
void MakeJSONBoolean(json_t *&slot, bool value);

template <typename Arg, json_t *(*Maker)(Arg), typename Stored>
json_t *JSONBuildValue<Arg, Maker, Stored>::Build(const std::list<BuildNode> &children)
{
    if (!children.empty()) throw std::logic_error("Trying to build a leaf JSON node with children");
    return rendered_;
}

} // namespace JSONBuild
} // namespace libcpp
