// The JSON extractor: a document is read into program variables by a tree of
// extraction specs, each bound to a member name and a destination, applied
// to the parsed root object with ExtractRoot.
//
// Nothing here takes a reference: every pointer stored or returned is
// borrowed from the document, which the caller keeps alive. Keys are kept as
// the caller's pointers, so their texts must outlive the extraction.
// Destinations are reset when a spec is made, not when it is applied. A spec
// tree, its destinations and the document are used by one thread.
#pragma once

#include "agentbase/json/APIException.h"

#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <jansson.h>
#include <list>
#include <string>

namespace libcpp
{
namespace JSONExtract
{

// Never raised itself; the base of the extractor's failures.
class Exception : public APIException
{
  public:
    explicit Exception(const char *message) : APIException(message) {}
};

// A type test or accessor was given no value (a missing member or object).
class NullNodeException : public Exception
{
  public:
    explicit NullNodeException(const char *message) : Exception(message) {}
};

// A value has the wrong JSON type.
class InvalidNodeTypeException : public Exception
{
  public:
    explicit InvalidNodeTypeException(const char *message) : Exception(message) {}
};

// A required member (or the object or array holding it) is missing; the text
// names it by its path, "backupTargets[0].password is missing", from the root
// of the extraction, or of the request a DocumentScope names.
class MissingMemberException : public NullNodeException
{
  public:
    explicit MissingMemberException(const std::string &path);
    // The same member seen from one step up: key a member name, or "[i]".
    MissingMemberException under(const std::string &step) const;
    const std::string &path() const { return path_; }

  private:
    std::string path_; // "" while still the value itself
};

// While one lives on a thread, a member missing under doc is named from doc's
// root, whatever sub-object an extraction started from.
class DocumentScope
{
  public:
    explicit DocumentScope(json_t *doc);
    ~DocumentScope();
    DocumentScope(const DocumentScope &) = delete;
    DocumentScope &operator=(const DocumentScope &) = delete;

  private:
    json_t *previous_; // the scope this one hides
};

// Type tests; a null value raises NullNodeException naming the test.
bool JSONIsNode(const json_t *json);
bool JSONIsObject(const json_t *json);
bool JSONIsArray(const json_t *json);
bool JSONIsString(const json_t *json);
bool JSONIsInteger(const json_t *json);
// Reals only: an integer is not a real.
bool JSONIsReal(const json_t *json);
bool JSONIsBoolean(const json_t *json);

// Accessors; a null value raises NullNodeException, a value of another type
// InvalidNodeTypeException. Nothing is converted between types.
bool ExtractBool(const json_t *node);
// The text, borrowed from the document.
const char *ExtractString(const json_t *node);
json_int_t ExtractInteger(const json_t *node);
double ExtractReal(const json_t *node);
// The value itself, borrowed; never raises.
json_t *ExtractNode(const json_t *node);

class ExtractSpec;

// One step of an extraction: applied to the current value (may be null) with
// the spec's children.
class NodeExtractor
{
  public:
    explicit NodeExtractor(const char *key) : key(key) {}
    virtual ~NodeExtractor() = default;
    virtual void Extract(json_t *value, std::list<ExtractSpec> children) = 0;

    const char *key; // member name, the caller's text; null for array steps
};

// The handle every spec function returns. Copies share the extractor and
// copy the children list.
class ExtractSpec
{
  public:
    // Applies the spec to value.
    void Apply(json_t *value) const { extractor->Extract(value, children); }

    boost::shared_ptr<NodeExtractor> extractor; // the step itself
    std::list<ExtractSpec> children;            // filled by the caller before applying
};

// Spec functions, each with an empty children list.
// The member key of the current object, handed to the children (null when missing).
ExtractSpec Node(const char *key);
// Every element of the current array, each handed to all children in turn.
ExtractSpec ArrayAll();
// One element of the current array; an index past the end raises std::out_of_range.
ExtractSpec ArrayIndex(size_t index);
// A member stored into destination (reset now to "", 0, 0.0, false or null).
// An optional member may be missing, or JSON null (skipped, except that a
// json_t* destination receives the null value). A null key raises
// std::invalid_argument; an empty key names the member with the empty name.
ExtractSpec Node(const char *key, std::string *destination, bool optional);
ExtractSpec Node(const char *key, long *destination, bool optional);
ExtractSpec Node(const char *key, double *destination, bool optional);
ExtractSpec Node(const char *key, bool *destination, bool optional);
ExtractSpec Node(const char *key, json_t **destination, bool optional);
// A member appended to destination (emptied now); one member, not an array walk.
ExtractSpec Node(const char *key, std::list<std::string> *destination, bool optional);
ExtractSpec Node(const char *key, std::list<long> *destination, bool optional);
ExtractSpec Node(const char *key, std::list<double> *destination, bool optional);
ExtractSpec Node(const char *key, std::list<bool> *destination, bool optional);
ExtractSpec Node(const char *key, std::list<json_t *> *destination, bool optional);
// The current value itself appended to destination (emptied now); meant
// under ArrayAll or ArrayIndex to collect array elements.
ExtractSpec ArrayValues(std::list<std::string> *destination, bool optional);
ExtractSpec ArrayValues(std::list<long> *destination, bool optional);
ExtractSpec ArrayValues(std::list<double> *destination, bool optional);

// Applies specs to a document's root object.
class ExtractRoot
{
  public:
    // A root that is not an object raises InvalidNodeTypeException, a null
    // root NullNodeException.
    explicit ExtractRoot(json_t *root);
    // Applies spec; stops at the first failure, destinations filled so far keep their values.
    ExtractRoot &Extract(const ExtractSpec &spec);
    // Applies each spec in list order.
    ExtractRoot &Extract(const std::list<ExtractSpec> &specs);

  private:
    // e seen from the DocumentScope's root, when root_ lies under it.
    MissingMemberException fromDocument(const MissingMemberException &e) const;

    json_t *root_; // borrowed
};

} // namespace JSONExtract
} // namespace libcpp

// The extractor steps behind the spec functions.

// Hands the member key of the current object to the children.
class ExtractorList : public libcpp::JSONExtract::NodeExtractor
{
  public:
    explicit ExtractorList(const char *key) : NodeExtractor(key) {}
    void Extract(json_t *value, std::list<libcpp::JSONExtract::ExtractSpec> children) override;
};

// Hands every element of the current array to the children.
class ArrayExtractorAll : public libcpp::JSONExtract::NodeExtractor
{
  public:
    ArrayExtractorAll() : NodeExtractor(nullptr) {}
    void Extract(json_t *value, std::list<libcpp::JSONExtract::ExtractSpec> children) override;
};

// Hands one element of the current array to the children.
class ArrayExtractorIndex : public libcpp::JSONExtract::NodeExtractor
{
  public:
    explicit ArrayExtractorIndex(size_t index) : NodeExtractor(nullptr), index(index) {}
    void Extract(json_t *value, std::list<libcpp::JSONExtract::ExtractSpec> children) override;

    size_t index; // element to take
};

// The three value steps are templates over the accessor's result, the
// accessor, the type test, the stored type and whether JSON null counts as a
// value (only for json_t*, which has no type test of its own).
namespace libcpp
{
namespace JSONExtract
{
namespace detail
{
// The member key of value, which must be an object (parentText otherwise; a
// missing value raises MissingMemberException).
json_t *memberOf(json_t *value, const char *key, const char *parentText);
// Whether an optional value is skipped: missing, or JSON null where null is no value.
inline bool skipped(const json_t *member, bool optional, bool nullIsValue)
{
    return optional && (member == nullptr || (!nullIsValue && json_is_null(member)));
}
// Applies the type test; a value of another type raises InvalidNodeTypeException with text.
void typeCheck(bool (*test)(const json_t *), const json_t *member, const char *text);
} // namespace detail
} // namespace JSONExtract
} // namespace libcpp

// Stores the member key of the current object into the destination.
template <typename Result, Result (*Accessor)(const json_t *), bool (*Test)(const json_t *), typename Stored,
          bool NullIsValue>
class ExtractorValue : public libcpp::JSONExtract::NodeExtractor
{
  public:
    ExtractorValue(const char *key, Stored *destination, bool optional)
        : NodeExtractor(key), destination(destination), optional(optional)
    {
        *destination = Stored();
    }
    void Extract(json_t *value, std::list<libcpp::JSONExtract::ExtractSpec>) override
    {
        using namespace libcpp::JSONExtract::detail;
        json_t *member = memberOf(value, key, "Parent node for value extraction is not a JSON object");
        if (skipped(member, optional, NullIsValue)) return;
        if (member == nullptr) throw libcpp::JSONExtract::MissingMemberException(key);
        typeCheck(Test, member, "Value node for value extraction is not the appropriate JSON type");
        *destination = Stored(Accessor(member));
    }

    Stored *destination; // the caller's variable
    bool optional;       // a missing (or null) member is skipped
};

// Appends the member key of the current object to the destination list.
template <typename Result, Result (*Accessor)(const json_t *), bool (*Test)(const json_t *), typename Stored,
          bool NullIsValue>
class ExtractorValueList : public libcpp::JSONExtract::NodeExtractor
{
  public:
    ExtractorValueList(const char *key, std::list<Stored> *destination, bool optional)
        : NodeExtractor(key), destination(destination), optional(optional)
    {
        destination->clear();
    }
    void Extract(json_t *value, std::list<libcpp::JSONExtract::ExtractSpec>) override
    {
        using namespace libcpp::JSONExtract::detail;
        json_t *member = memberOf(value, key, "Parent node for value list extraction is not a JSON object");
        if (skipped(member, optional, NullIsValue)) return;
        if (member == nullptr) throw libcpp::JSONExtract::MissingMemberException(key);
        typeCheck(Test, member, "Value node for value list extraction is not the appropriate JSON type");
        destination->push_back(Stored(Accessor(member)));
    }

    std::list<Stored> *destination; // the caller's list
    bool optional;                  // a missing (or null) member is skipped
};

// Appends the current value itself (an array element) to the destination list.
template <typename Result, Result (*Accessor)(const json_t *), bool (*Test)(const json_t *), typename Stored,
          bool NullIsValue>
class ExtractorArrayValues : public libcpp::JSONExtract::NodeExtractor
{
  public:
    ExtractorArrayValues(std::list<Stored> *destination, bool optional)
        : NodeExtractor(nullptr), destination(destination), optional(optional)
    {
        destination->clear();
    }
    void Extract(json_t *value, std::list<libcpp::JSONExtract::ExtractSpec>) override
    {
        using namespace libcpp::JSONExtract::detail;
        if (skipped(value, optional, NullIsValue)) return;
        if (value == nullptr) throw libcpp::JSONExtract::MissingMemberException("");
        typeCheck(Test, value, "Value of the array member is not the appropriate JSON type");
        destination->push_back(Stored(Accessor(value)));
    }

    std::list<Stored> *destination; // the caller's list
    bool optional;                  // a null element is skipped
};
