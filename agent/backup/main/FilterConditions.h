// Filter conditions: the tests a backup filter applies to each file and
// folder of an asset (on its path, type, size, times and name, compound
// conditions and include lists), built from their JSON objects in the work
// order by ConditionFactory.
//
// Thread safety: a condition is not changed after init_from_json, and its
// regular expressions are compiled there once, so one condition may be
// tested from several threads at once.
#pragma once

#include "quillet/base/platerror.h"

#include <boost/regex.hpp>
#include <exception>
#include <jansson.h>
#include <memory>
#include <stdint.h>
#include <string>
#include <time.h>
#include <utility>
#include <vector>

// What a condition tests of one file or folder.
struct FileAttributes {
    std::string assetName;        // the asset the file belongs to
    std::string path;             // full path with slashes; a folder's ends with one
    uint64_t size = 0;            // bytes
    int64_t creationTime = 0;     // read by no condition
    int64_t modificationTime = 0; // seconds since the epoch
    uint32_t isDirectory = 0;     // 1 for a folder
};

// A condition that cannot be built from its JSON (an unknown field name); its code is -1.
class FilterException : public ufailure
{
  public:
    explicit FilterException(const std::string &text) : ufailure(-1, text) {}
};

// The base of every condition.
class Condition
{
  public:
    explicit Condition(std::string field) : fieldName(std::move(field)) {}
    virtual ~Condition() = default;
    // Reads the operator and values from the condition's JSON object
    // (borrowed). Throws the JSON extractor's exceptions for a missing or
    // mistyped key, std::invalid_argument for a missing or non-text value.
    virtual void init_from_json(json_t *object) = 0;
    // Non-zero when the condition holds for the file; forInclusion is 1 in an
    // inclusion filter, 0 in an exclusion filter. May throw for a value that
    // cannot be read at test time.
    virtual int is_condition_applicable(const FileAttributes &file, int forInclusion) const = 0;

    const std::string fieldName; // "fieldName" as written; empty for compound and include conditions
    std::string valuesText;      // the values joined, for log lines
};

using ConditionPtr = std::shared_ptr<Condition>;

namespace ConditionFactory
{
// A new condition, not yet initialised, for the JSON object (borrowed): a
// compound condition when it has "conditions", else the class its
// "fieldName" (any letter case) names. Throws FilterException for an
// unknown field name, the extractor's exceptions for a missing key.
ConditionPtr create(json_t *object);
} // namespace ConditionFactory

// A wildcard value as a regular expression: '*' any run, '?' zero or one
// character (of the wildcard class), the expression syntax escaped.
std::string wildcard_to_regex(const std::string &wildcard);

// "filePath": the file is a value or lies below one; folders on the way to a
// value count for inclusion (and for the negated operators' exclusion).
class PathCondition : public Condition
{
  public:
    using Condition::Condition;
    void init_from_json(json_t *object) override;
    int is_condition_applicable(const FileAttributes &file, int forInclusion) const override;

    std::string op;                  // "operator"
    std::vector<std::string> values; // each ending with a slash
  private:
    struct value {
        boost::regex folder; // the value as a folder: it and everything below
        bool file;           // the value was given without a slash: it may name a file
        boost::regex exact;  // that file itself
    };
    std::vector<value> patterns_; // in the order of values
};

// "fileType": the whole path matches a wildcard; folders yield the filter's kind.
class TypeCondition : public Condition
{
  public:
    using Condition::Condition;
    void init_from_json(json_t *object) override;
    int is_condition_applicable(const FileAttributes &file, int forInclusion) const override;
    // Appends the pattern of one wildcard value.
    void add_pattern_str(const std::string &value);

    std::string op;                    // "operator"
    std::vector<std::string> patterns; // one expression text per value
  private:
    std::vector<boost::regex> compiled_; // patterns, compiled
};

// "fileSize": the size in bytes against a number read at test time.
class SizeCondition : public Condition
{
  public:
    using Condition::Condition;
    void init_from_json(json_t *object) override;
    int is_condition_applicable(const FileAttributes &file, int forInclusion) const override;

    std::string op;    // "operator"
    std::string value; // the first value
};

// "fileCreationTime", "fileModificationTime": the modification time against
// a local time "YYYY-MM-DD hh:mm:ss", to the minute.
class TimeCondition : public Condition
{
  public:
    using Condition::Condition;
    void init_from_json(json_t *object) override;
    int is_condition_applicable(const FileAttributes &file, int forInclusion) const override;
    // The local time a "texpr(CURRENT_DATE-P1M)" expression names, as
    // "YYYY-MM-DD hh:mm:ss"; the current time when it is no such expression.
    std::string add_condition(const std::string &expression) const;

    // The current time; tests replace it.
    static time_t (*clock)();

    std::string op;       // "operator"
    std::string compared; // the compared time
    std::string rawValue; // the first value as given
};

// "fileName": the path holds the name (wildcards allowed) as a whole
// element, its start, its end or anywhere.
class NameCondition : public Condition
{
  public:
    using Condition::Condition;
    void init_from_json(json_t *object) override;
    int is_condition_applicable(const FileAttributes &file, int forInclusion) const override;

    std::string op;                    // "operator"
    std::vector<std::string> patterns; // searched in the path, in order
  private:
    std::vector<boost::regex> compiled_; // patterns, compiled
};

// "conditions" joined by "logical_operator": "AND" all, anything else any.
class CompoundCondition : public Condition
{
  public:
    explicit CompoundCondition(std::string logicalOperator)
        : Condition(std::string()), logical(std::move(logicalOperator))
    {
    }
    void init_from_json(json_t *object) override;
    int is_condition_applicable(const FileAttributes &file, int forInclusion) const override;

    std::vector<ConditionPtr> children; // tested in order
    std::string logical;                // "logical_operator"
};

// An include list: the file is a listed path, lies below one, or is a folder
// on the way to one; a folder listed with "excludeFolder" takes its files
// but not itself nor its sub-folders.
class IncludeCondition : public Condition
{
  public:
    IncludeCondition() : Condition(std::string()) {}
    // Reads "elements" with the include-list reader; its failures are InvalidJson.
    void init_from_json(json_t *object) override;
    // forInclusion is not read.
    int is_condition_applicable(const FileAttributes &file, int forInclusion) const override;

    struct entry {
        std::string path; // a folder's (kind 0) with a trailing slash
        int32_t kind;     // 0 folder, 1 folder marked "excludeFolder", 2 anything else
    };
    std::vector<entry> entries; // sorted by path, byte-wise
  private:
    // The entries' paths as elements, sorted by elements, with their kinds.
    std::vector<std::pair<std::vector<std::string>, int32_t>> byElements_;
};
