// The JSON extractor: type tests, accessors, the array and member steps, the
// spec functions and the root of an extraction.
#include "agentbase/json/JSONExtract.h"

#include <stdexcept>
#include <string>

namespace libcpp
{
namespace JSONExtract
{

namespace
{

bool tested(const json_t *json, const char *nullText)
{
    if (json == nullptr) throw NullNodeException(nullText);
    return true;
}

// The value of an accessor's argument of the wanted type.
const json_t *accessed(const json_t *node, bool (*test)(const json_t *), const char *nullText,
                       const char *typeText)
{
    if (node == nullptr) throw NullNodeException(nullText);
    if (!test(node)) throw InvalidNodeTypeException(typeText);
    return node;
}

bool isBoolean(const json_t *j)
{
    return json_is_boolean(j);
}

bool isString(const json_t *j)
{
    return json_is_string(j);
}

bool isInteger(const json_t *j)
{
    return json_is_integer(j);
}

bool isReal(const json_t *j)
{
    return json_is_real(j);
}

const char *checkedKey(const char *key)
{
    if (key == nullptr) throw std::invalid_argument("Key for Node method is NULL");
    return key;
}

ExtractSpec spec(NodeExtractor *extractor)
{
    ExtractSpec s;
    s.extractor.reset(extractor);
    return s;
}

thread_local json_t *document = nullptr; // the innermost DocumentScope's

// path followed by one more step down (a member name or "[i]").
std::string joined(const std::string &step, const std::string &path)
{
    if (path.empty()) return step;
    if (path[0] == '[') return step + path;
    return step + "." + path;
}

// The path from at down to target, when target lies under at.
bool pathTo(const json_t *at, const json_t *target, std::string &path)
{
    if (at == target) {
        path.clear();
        return true;
    }
    if (json_is_object(at)) {
        const char *name;
        json_t *member;
        json_object_foreach(const_cast<json_t *>(at), name, member)
        {
            if (pathTo(member, target, path)) {
                path = joined(name, path);
                return true;
            }
        }
    } else if (json_is_array(at)) {
        for (size_t i = 0; i < json_array_size(at); i++)
            if (pathTo(json_array_get(at, i), target, path)) {
                path = joined("[" + std::to_string(i) + "]", path);
                return true;
            }
    }
    return false;
}

} // namespace

MissingMemberException::MissingMemberException(const std::string &path)
    : NullNodeException((path.empty() ? std::string("a value is missing") : path + " is missing").c_str()),
      path_(path)
{
}

MissingMemberException MissingMemberException::under(const std::string &step) const
{
    return MissingMemberException(joined(step, path_));
}

DocumentScope::DocumentScope(json_t *doc) : previous_(document)
{
    document = doc;
}

DocumentScope::~DocumentScope()
{
    document = previous_;
}

bool JSONIsNode(const json_t *json)
{
    return tested(json, "json argument to JSONIsNode is NULL");
}

bool JSONIsObject(const json_t *json)
{
    return tested(json, "json argument to JSONIsObject is NULL") && json_is_object(json);
}

bool JSONIsArray(const json_t *json)
{
    return tested(json, "json argument to JSONIsArray is NULL") && json_is_array(json);
}

bool JSONIsString(const json_t *json)
{
    return tested(json, "json argument to JSONIsString is NULL") && json_is_string(json);
}

bool JSONIsInteger(const json_t *json)
{
    return tested(json, "json argument to JSONIsInteger is NULL") && json_is_integer(json);
}

bool JSONIsReal(const json_t *json)
{
    return tested(json, "json argument to JSONIsReal is NULL") && json_is_real(json);
}

bool JSONIsBoolean(const json_t *json)
{
    return tested(json, "json argument to JSONIsBoolean is NULL") && json_is_boolean(json);
}

bool ExtractBool(const json_t *node)
{
    return json_is_true(accessed(node, isBoolean, "Node argument to JSONExtract::ExtractBool is NULL",
                                 "Node argument to JSONExtract::ExtractBool is not a JSON boolean."));
}

const char *ExtractString(const json_t *node)
{
    return json_string_value(accessed(node, isString, "Node argument to JSONExtract::ExtractString is NULL",
                                      "Node argument to JSONExtract::ExtractString is not a JSON string."));
}

json_int_t ExtractInteger(const json_t *node)
{
    return json_integer_value(
        accessed(node, isInteger, "Node argument to JSONExtract::ExtractInteger is NULL",
                 "Node argument to JSONExtract::ExtractInteger is not a JSON integer."));
}

double ExtractReal(const json_t *node)
{
    return json_real_value(accessed(node, isReal, "Node argument to JSONExtract::ExtractReal is NULL",
                                    "Node argument to JSONExtract::ExtractReal is not a JSON real."));
}

json_t *ExtractNode(const json_t *node)
{
    return const_cast<json_t *>(node);
}

namespace detail
{

json_t *memberOf(json_t *value, const char *key, const char *parentText)
{
    if (value == nullptr) throw MissingMemberException("");
    if (!JSONIsObject(value)) throw InvalidNodeTypeException(parentText);
    return key != nullptr ? json_object_get(value, key) : nullptr;
}

void typeCheck(bool (*test)(const json_t *), const json_t *member, const char *text)
{
    if (!test(member)) throw InvalidNodeTypeException(text);
}

} // namespace detail

} // namespace JSONExtract
} // namespace libcpp

using libcpp::JSONExtract::ExtractSpec;

void ExtractorList::Extract(json_t *value, std::list<ExtractSpec> children)
{
    json_t *member = libcpp::JSONExtract::detail::memberOf(
        value, key, "Parent node for list extraction is not a JSON object");
    try {
        for (const ExtractSpec &child : children)
            child.Apply(member);
    } catch (const libcpp::JSONExtract::MissingMemberException &e) {
        throw e.under(key != nullptr ? key : "");
    }
}

void ArrayExtractorAll::Extract(json_t *value, std::list<ExtractSpec> children)
{
    if (value == nullptr) throw libcpp::JSONExtract::MissingMemberException("");
    if (!libcpp::JSONExtract::JSONIsArray(value))
        throw libcpp::JSONExtract::InvalidNodeTypeException(
            "Node for array iteration extraction is not a JSON array");
    size_t i;
    json_t *elem;
    json_array_foreach(value, i, elem)
    {
        try {
            for (const ExtractSpec &child : children)
                child.Apply(elem);
        } catch (const libcpp::JSONExtract::MissingMemberException &e) {
            throw e.under("[" + std::to_string(i) + "]");
        }
    }
}

void ArrayExtractorIndex::Extract(json_t *value, std::list<ExtractSpec> children)
{
    if (value == nullptr) throw libcpp::JSONExtract::MissingMemberException("");
    if (!libcpp::JSONExtract::JSONIsArray(value))
        throw libcpp::JSONExtract::InvalidNodeTypeException(
            "Node for array index extraction is not a JSON array");
    if (index >= json_array_size(value))
        throw std::out_of_range("Index out of range for JSON array extraction");
    json_t *elem = json_array_get(value, index);
    try {
        for (const ExtractSpec &child : children)
            child.Apply(elem);
    } catch (const libcpp::JSONExtract::MissingMemberException &e) {
        throw e.under("[" + std::to_string(index) + "]");
    }
}

namespace libcpp
{
namespace JSONExtract
{

// The five stored kinds of the value steps.
using StringValue = ExtractorValue<const char *, ExtractString, JSONIsString, std::string, false>;
using IntegerValue = ExtractorValue<json_int_t, ExtractInteger, JSONIsInteger, long, false>;
using RealValue = ExtractorValue<double, ExtractReal, JSONIsReal, double, false>;
using BoolValue = ExtractorValue<bool, ExtractBool, JSONIsBoolean, bool, false>;
using NodeValue = ExtractorValue<json_t *, ExtractNode, JSONIsNode, json_t *, true>;
using StringList = ExtractorValueList<const char *, ExtractString, JSONIsString, std::string, false>;
using IntegerList = ExtractorValueList<json_int_t, ExtractInteger, JSONIsInteger, long, false>;
using RealList = ExtractorValueList<double, ExtractReal, JSONIsReal, double, false>;
using BoolList = ExtractorValueList<bool, ExtractBool, JSONIsBoolean, bool, false>;
using NodeList = ExtractorValueList<json_t *, ExtractNode, JSONIsNode, json_t *, true>;
using StringElements = ExtractorArrayValues<const char *, ExtractString, JSONIsString, std::string, false>;
using IntegerElements = ExtractorArrayValues<json_int_t, ExtractInteger, JSONIsInteger, long, false>;
using RealElements = ExtractorArrayValues<double, ExtractReal, JSONIsReal, double, false>;

ExtractSpec Node(const char *key)
{
    return spec(new ExtractorList(key));
}

ExtractSpec ArrayAll()
{
    return spec(new ArrayExtractorAll());
}

ExtractSpec ArrayIndex(size_t index)
{
    return spec(new ArrayExtractorIndex(index));
}

ExtractSpec Node(const char *key, std::string *destination, bool optional)
{
    return spec(new StringValue(checkedKey(key), destination, optional));
}

ExtractSpec Node(const char *key, long *destination, bool optional)
{
    return spec(new IntegerValue(checkedKey(key), destination, optional));
}

ExtractSpec Node(const char *key, double *destination, bool optional)
{
    return spec(new RealValue(checkedKey(key), destination, optional));
}

ExtractSpec Node(const char *key, bool *destination, bool optional)
{
    return spec(new BoolValue(checkedKey(key), destination, optional));
}

ExtractSpec Node(const char *key, json_t **destination, bool optional)
{
    return spec(new NodeValue(checkedKey(key), destination, optional));
}

ExtractSpec Node(const char *key, std::list<std::string> *destination, bool optional)
{
    return spec(new StringList(checkedKey(key), destination, optional));
}

ExtractSpec Node(const char *key, std::list<long> *destination, bool optional)
{
    return spec(new IntegerList(checkedKey(key), destination, optional));
}

ExtractSpec Node(const char *key, std::list<double> *destination, bool optional)
{
    return spec(new RealList(checkedKey(key), destination, optional));
}

ExtractSpec Node(const char *key, std::list<bool> *destination, bool optional)
{
    return spec(new BoolList(checkedKey(key), destination, optional));
}

ExtractSpec Node(const char *key, std::list<json_t *> *destination, bool optional)
{
    return spec(new NodeList(checkedKey(key), destination, optional));
}

ExtractSpec ArrayValues(std::list<std::string> *destination, bool optional)
{
    return spec(new StringElements(destination, optional));
}

ExtractSpec ArrayValues(std::list<long> *destination, bool optional)
{
    return spec(new IntegerElements(destination, optional));
}

ExtractSpec ArrayValues(std::list<double> *destination, bool optional)
{
    return spec(new RealElements(destination, optional));
}

ExtractRoot::ExtractRoot(json_t *root) : root_(root)
{
    if (!JSONIsObject(root)) throw InvalidNodeTypeException("Root node for extraction is not a JSON object");
}

ExtractRoot &ExtractRoot::Extract(const ExtractSpec &spec)
{
    try {
        spec.Apply(root_);
    } catch (const MissingMemberException &e) {
        throw fromDocument(e);
    }
    return *this;
}

ExtractRoot &ExtractRoot::Extract(const std::list<ExtractSpec> &specs)
{
    try {
        for (const ExtractSpec &s : specs)
            s.Apply(root_);
    } catch (const MissingMemberException &e) {
        throw fromDocument(e);
    }
    return *this;
}

MissingMemberException ExtractRoot::fromDocument(const MissingMemberException &e) const
{
    std::string where;
    if (document == nullptr || document == root_ || !pathTo(document, root_, where) || where.empty())
        return e;
    return e.under(where);
}

} // namespace JSONExtract
} // namespace libcpp
