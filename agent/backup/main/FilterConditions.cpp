// The filter conditions: their factory, their reading from JSON with the
// wildcard translations, and the test each one applies to a file.
#include "agent/backup/main/FilterConditions.h"

#include "agent/backup/main/InvalidJson.h"
#include "agent/backup/main/JsonCursors.h"
#include "agentbase/json/JSONExtract.h"
#include "liblocal/debug.h"
#include "liblocal/kp_funcname.h"

#include <algorithm>
#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <ctype.h>
#include <list>
#include <stdexcept>
#include <strings.h>

using namespace libcpp::JSONExtract;

namespace
{

// Word characters, blanks, the listed punctuation and every byte from 0x01
// to 0xEF: any byte of a name except the lead bytes of four-byte UTF-8.
const std::string wildcardClass =
    std::string("[\\w\\\\:\\s\\-\\./()!@$#^&%,<>{}\\[\\]") + "\x01-\xEF\xBF\xBF" + "]";

bool oneOf(const std::string &op, std::initializer_list<const char *> names)
{
    for (const char *n : names)
        if (op == n) return true;
    return false;
}

// Only the path and type conditions use this pair. An operator outside it, even an unknown one, is
// tested as the positive form.
bool negated(const std::string &op)
{
    return op == "DOES_NOT_EQUAL" || op == "NOT_IN";
}

std::string readOperator(json_t *object, const std::string &field)
{
    std::string op;
    ExtractRoot(object).Extract(Node("operator", &op, false));
    if (KP_DEBUG_ON(1)) debugprintf("%s::add_condition: Operator is '%s'.\n", field.c_str(), op.c_str());
    return op;
}

// The values array: "values" of the condition, else "values" of "fieldData".
json_t *valuesOf(json_t *object)
{
    // json_object_get returns null when the object is null or lacks the key, so the nested lookup
    // needs no check of its own. The result is borrowed from the condition's JSON and must not be
    // released.
    json_t *v = json_object_get(object, "values");
    if (v == nullptr) v = json_object_get(json_object_get(object, "fieldData"), "values");
    return v;
}

std::string text(json_t *value)
{
    // json_is_string is false for a null pointer too, so a missing value throws just like a number
    // or an object. The explicit length keeps zero bytes inside the text.
    if (!json_is_string(value)) throw std::invalid_argument("A condition value is not a text");
    return std::string(json_string_value(value), json_string_length(value));
}

std::vector<std::string> texts(json_t *array)
{
    std::vector<std::string> out;
    // A missing or non-array value gives an empty list and no error, while a single non-text
    // element throws for the whole list.
    for (size_t i = 0; json_is_array(array) && i < json_array_size(array); i++)
        out.push_back(text(json_array_get(array, i)));
    return out;
}

std::string joined(const std::vector<std::string> &v)
{
    std::string s;
    for (const std::string &x : v)
        s += (s.empty() ? "" : ", ") + x;
    return s;
}

boost::regex compile(const std::string &pattern)
{
    // Boost throws on a malformed expression. Patterns built from condition values are compiled in
    // init_from_json, so such a value fails there and not in the middle of a file walk.
    return boost::regex(pattern, boost::regex::perl);
}

void logTest(int forInclusion, const Condition &c, const std::string &op, const FileAttributes &f,
             const std::string &extra, int result)
{
    if (!KP_DEBUG_ON(9)) return;
    debugprintf("%s %s::is_condition_applicable called with operator and values ['%s', '%s'] for fileName "
                "'%s' and asset '%s', returned %d.\n",
                forInclusion ? "INCLUSION" : "EXCLUSION", c.fieldName.c_str(), op.c_str(),
                c.valuesText.c_str(), (f.path + extra).c_str(), f.assetName.c_str(), result);
}

// A path's elements; the root is an element of its own.
std::vector<std::string> elements(const std::string &path)
{
    // "/home//a/" gives "/", "home", "a": repeated and trailing slashes vanish, so a folder
    // compares equal with or without its closing slash. A relative "home/a" lacks the "/" element
    // and so never matches an absolute path.
    std::vector<std::string> out;
    if (!path.empty() && path[0] == '/') out.push_back("/");
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        if (j > i) out.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

bool startsWith(const std::vector<std::string> &path, const std::vector<std::string> &prefix)
{
    // The size test must come first, because std::equal reads as many elements of path as prefix
    // has. A path counts as starting with itself.
    return prefix.size() <= path.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

} // namespace

std::string wildcard_to_regex(const std::string &wildcard)
{
    std::string out;
    for (char c : wildcard) {
        if (c == '*' || c == '?') {
            out += wildcardClass;
            out += c;
        } else if (strchr(".^$*-+()[]|\\{}?", c) != nullptr && c != 0) {
            // strchr also finds the zero that ends its list, hence the extra test that keeps a
            // zero byte from being escaped.
            out += '\\';
            out += c;
        } else {
            out += c;
        }
    }
    return out;
}

ConditionPtr ConditionFactory::create(json_t *object)
{
    if (!json_is_object(object))
        throw InvalidNodeTypeException("Root node for extraction is not a JSON object");
    // The mere presence of "conditions" decides, so an object that also has a "fieldName" still
    // becomes a compound condition. Its children are not built here but in its init_from_json.
    if (json_object_get(object, "conditions") != nullptr) {
        if (KP_DEBUG_ON(8)) debugprintf("%s: Creating condition object for compound condition.\n", KP_FUNC);
        std::string logical;
        ExtractRoot(object).Extract(Node("logical_operator", &logical, false));
        return std::make_shared<CompoundCondition>(logical);
    }
    std::string field;
    ExtractRoot(object).Extract(Node("fieldName", &field, false));
    if (KP_DEBUG_ON(8)) debugprintf("%s: Creating condition object for type '%s'.\n", KP_FUNC, field.c_str());
    // The upper-case copy serves only the lookup; the condition keeps the field name as written.
    // The cast to unsigned char is needed because toupper is undefined for negative char values,
    // which UTF-8 bytes can be.
    std::string upper = field;
    for (char &c : upper)
        c = (char)toupper((unsigned char)c);
    if (upper == "FILEPATH") return std::make_shared<PathCondition>(field);
    if (upper == "FILETYPE") return std::make_shared<TypeCondition>(field);
    if (upper == "FILESIZE") return std::make_shared<SizeCondition>(field);
    if (upper == "FILECREATIONTIME" || upper == "FILEMODIFICATIONTIME")
        return std::make_shared<TimeCondition>(field);
    if (upper == "FILENAME") return std::make_shared<NameCondition>(field);
    throw FilterException("The condition field name '" + field + "' is not valid.\n");
}

void PathCondition::init_from_json(json_t *object)
{
    op = readOperator(object, fieldName);
    // Each value is taken by copy because a slash may be appended to it below. "/home/a" gives the
    // folder pattern "^/home/a/" and the exact pattern "^/home/a$"; "/home/a/" gives the folder
    // pattern alone.
    for (std::string v : texts(valuesOf(object))) {
        bool file = v.empty() || v.back() != '/';
        // A value without a slash may name a file: it matches that file
        // exactly, as well as the folder of that name and what lies below.
        value p{compile("^" + wildcard_to_regex(file ? v + "/" : v)), file,
                file ? compile("^" + wildcard_to_regex(v) + "$") : boost::regex()};
        if (file) v += '/';
        // values and patterns_ must grow together: the test uses one index for both.
        values.push_back(v);
        patterns_.push_back(std::move(p));
        if (KP_DEBUG_ON(1)) debugprintf("%s::add_condition: Value is '%s'.\n", fieldName.c_str(), v.c_str());
    }
    valuesText = joined(values);
}

int PathCondition::is_condition_applicable(const FileAttributes &file, int forInclusion) const
{
    // A folder above a value has to pass or the walk would never reach the value. For an inclusion
    // of "/home/a/" the folder "/home/" is therefore a hit. In an exclusion with NOT_IN the same
    // hit is inverted to 0, which leaves the folder unexcluded.
    bool ancestors = file.isDirectory && ((forInclusion == 1 && oneOf(op, {"EQUALS", "IN"})) ||
                                          (forInclusion == 0 && oneOf(op, {"DOES_NOT_EQUAL", "NOT_IN"})));
    bool wild = file.path.find_first_of("*?") != std::string::npos;
    boost::regex filePattern;
    // A path that itself holds wildcards is turned into a pattern and searched in the values. It
    // depends on the file alone, so it is compiled once before the loop.
    if (ancestors && wild) filePattern = compile("^" + wildcard_to_regex(file.path));
    bool hit = false;
    for (size_t i = 0; i < values.size() && !hit; i++) {
        const value &p = patterns_[i];
        hit = boost::regex_search(file.path, p.folder) ||
              (p.file && !file.isDirectory && boost::regex_search(file.path, p.exact));
        // The folder is the value or one of its ancestors: the value starts with it.
        if (!hit && ancestors)
            hit = wild ? boost::regex_search(values[i], filePattern)
                       : values[i].compare(0, file.path.size(), file.path) == 0;
    }
    // The inversion comes after all values were tried, so NOT_IN holds only when no value matched.
    // Without values, IN gives 0 and NOT_IN gives 1.
    int result = negated(op) ? !hit : hit;
    logTest(forInclusion, *this, op, file, "", result);
    return result;
}

void TypeCondition::init_from_json(json_t *object)
{
    op = readOperator(object, fieldName);
    std::vector<std::string> v = texts(valuesOf(object));
    for (const std::string &s : v) {
        if (KP_DEBUG_ON(1)) debugprintf("%s::add_condition: Value is '%s'.\n", fieldName.c_str(), s.c_str());
        add_pattern_str(s);
    }
    valuesText = joined(v);
}

// For "*.doc" the pattern is the class with '*' followed by "\.doc". It must match the full path,
// so the leading '*' is what covers the folders in "/a/b.doc"; a bare "b.doc" would not match that
// path.
void TypeCondition::add_pattern_str(const std::string &value)
{
    if (KP_DEBUG_ON(7)) debugprintf("%s: Creating regex pattern for value '%s'.\n", KP_FUNC, value.c_str());
    std::string out;
    for (char c : value) {
        if (c == '*' || c == '?') {
            out += wildcardClass;
            out += c;
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c == '.') {
            out += "\\.";
        } else {
            out += c;
        }
    }
    // Compiling comes first: if it throws, neither list has grown and the two stay in step.
    compiled_.push_back(compile(out));
    patterns.push_back(out);
}

int TypeCondition::is_condition_applicable(const FileAttributes &file, int forInclusion) const
{
    // Folders have no type to test and take forInclusion as their result: 1 lets an inclusion
    // filter enter them, 0 keeps an exclusion filter from dropping them with everything below.
    int result = forInclusion;
    if (!file.isDirectory) {
        bool hit = false;
        for (const boost::regex &r : compiled_)
            if ((hit = boost::regex_match(file.path, r))) break;
        result = negated(op) ? !hit : hit;
    }
    logTest(forInclusion, *this, op, file, "", result);
    return result;
}

namespace
{

std::string firstValue(json_t *object)
{
    json_t *v = valuesOf(object);
    // json_array_get returns null past the end, so an empty array ends in the same
    // std::invalid_argument as a missing one.
    return text(json_is_array(v) ? json_array_get(v, 0) : nullptr);
}

// The six comparison operators of sizes and times; any other: false.
template <typename T> bool compare(const std::string &op, T a, T b)
{
    // The file's own figure is a and the condition's is b: GREATER_THAN with a file of 2048 bytes
    // and a value of 1024 is true.
    if (op == "GREATER_THAN") return a > b;
    if (op == "GREATER_THAN_EQUAL_TO" || op == "GREATER_THAN_OR_EQUAL_TO") return a >= b;
    if (op == "LESS_THAN") return a < b;
    if (op == "LESS_THAN_EQUAL_TO" || op == "LESS_THAN_OR_EQUAL_TO") return a <= b;
    if (op == "EQUALS") return a == b;
    return false;
}

} // namespace

void SizeCondition::init_from_json(json_t *object)
{
    op = readOperator(object, fieldName);
    value = firstValue(object);
    valuesText = value;
    if (KP_DEBUG_ON(1)) debugprintf("%s::add_condition: Value is '%s'.\n", fieldName.c_str(), value.c_str());
}

int SizeCondition::is_condition_applicable(const FileAttributes &file, int forInclusion) const
{
    int result = forInclusion;
    // The text becomes a number at each test, so a value that does not begin with a number throws
    // here and not in init_from_json, as does one too large for the type. Folders skip the
    // conversion and keep forInclusion.
    if (!file.isDirectory) result = compare<unsigned long long>(op, file.size, std::stoull(value));
    logTest(forInclusion, *this, op, file, " File size: " + std::to_string(file.size), result);
    return result;
}

// One pointer shared by all time conditions. It is read only while an expression is being
// resolved, so a replacement has to be in place before init_from_json runs.
time_t (*TimeCondition::clock)() = [] { return time(nullptr); };

void TimeCondition::init_from_json(json_t *object)
{
    op = readOperator(object, fieldName);
    rawValue = firstValue(object);
    json_t *data = json_object_get(object, "fieldData");
    compared = rawValue;
    // The expression is resolved once, here, so every file of a long run is compared with the same
    // moment. When "fieldData" exists its "type" must be a text, else text() throws; without
    // "fieldData" the value is taken as a literal time.
    if (data != nullptr && text(json_object_get(data, "type")) == "TIME_EXPRESSION")
        compared = add_condition(rawValue);
    valuesText = compared;
    if (KP_DEBUG_ON(1))
        debugprintf("%s::add_condition: Value is '%s'.\n", fieldName.c_str(), compared.c_str());
}

std::string TimeCondition::add_condition(const std::string &expression) const
{
    namespace pt = boost::posix_time;
    namespace gr = boost::gregorian;
    time_t now = clock();
    struct tm local;
    // localtime_r fills the caller's own struct, where localtime would share one buffer between
    // threads.
    if (localtime_r(&now, &local) == nullptr)
        throw std::runtime_error("could not convert calendar time to local time");
    // tm_year counts from 1900 and tm_mon from 0, while the Boost date takes the full year and
    // months from 1.
    pt::ptime t(gr::date((unsigned short)(local.tm_year + 1900), (unsigned short)(local.tm_mon + 1),
                         (unsigned short)local.tm_mday),
                pt::time_duration(local.tm_hour, local.tm_min, local.tm_sec));
    // Group 2 is the sign, 3 to 6 are years, months, weeks and days, 7 to 9 hours, minutes and
    // seconds. The 'T' tells the two M groups apart: "-P1M" goes back a month, "-PT1M" a minute.
    // The expression is static so that it is compiled once.
    static const boost::regex expr(
        "texpr[\\x28](CURRENT_DATE|CURRENT_TIMESTAMP)(\\+|\\-)P?(\\d+Y)?(\\d+M)?(\\d+W)?(\\d+D)?T?"
        "(\\d+H)?(\\d+M)?(\\d+S)?[\\x29]");
    boost::smatch m;
    if (!boost::regex_search(expression, m, expr)) {
        if (KP_DEBUG_ON(1))
            debugprintf("%s: ISO TIME INTERVAL is incorrect. Taking the current time "
                        "into consideration.\n",
                        KP_FUNC);
    } else {
        bool minus = m[2] == "-";
        // Cuts the unit letter off: "12D" gives 12. A group that did not take part gives 0, and
        // its empty text is never cut.
        auto number = [&](int group) -> unsigned long {
            std::string s = m[group].str();
            return m[group].matched ? std::stoul(s.substr(0, s.size() - 1)) : 0;
        };
        // A calendar step, not a fixed number of days: from the last day of a longer month Boost
        // lands on the last day of a shorter one.
        auto months = [&](long n) {
            if (n != 0) t = minus ? t - gr::months(n) : t + gr::months(n);
        };
        auto span = [&](const pt::time_duration &d) { t = minus ? t - d : t + d; };
        // Years and months go before days, and the order changes the result. From 31 March of a
        // common year, one month and one day back gives 28 and then 27 February; the day first
        // would give 30 March and then 28 February.
        months((long)number(3) * 12);
        months((long)number(4));
        if (m[5].matched) t = minus ? t - gr::days((long)number(5) * 7) : t + gr::days((long)number(5) * 7);
        if (m[6].matched) t = minus ? t - gr::days((long)number(6)) : t + gr::days((long)number(6));
        if (m[7].matched) span(pt::hours((long)number(7)));
        if (m[8].matched) span(pt::minutes((long)number(8)));
        if (m[9].matched) span(pt::seconds((long)number(9)));
    }
    // Boost writes "YYYY-MM-DDThh:mm:ss"; the blank put in place of the 'T' is where
    // is_condition_applicable splits date from time.
    std::string s = pt::to_iso_extended_string(t);
    std::replace(s.begin(), s.end(), 'T', ' ');
    return s;
}

int TimeCondition::is_condition_applicable(const FileAttributes &file, int forInclusion) const
{
    namespace gr = boost::gregorian;
    namespace pt = boost::posix_time;
    int result = forInclusion;
    if (!file.isDirectory && fieldName != "fileCreationTime") {
        // Without a blank, substr takes the whole text as the date and the time of day is
        // midnight. Text that Boost cannot read as a date or time throws here, at test time.
        size_t blank = compared.find(' ');
        gr::date d = gr::from_simple_string(compared.substr(0, blank));
        pt::time_duration tod = blank == std::string::npos
                                    ? pt::time_duration(0, 0, 0)
                                    : pt::duration_from_string(compared.substr(blank + 1));
        struct tm local = pt::to_tm(pt::ptime(d, tod));
        // With -1 mktime works out for itself whether daylight saving applies on that date; a
        // fixed 0 would shift summer times by an hour in zones that have it.
        local.tm_isdst = -1;
        int64_t when = (int64_t)mktime(&local);
        // Both sides are cut to the full minute: 119 and 61 both become 60, so EQUALS holds and
        // GREATER_THAN does not, although 119 is the larger.
        when -= when % 60;
        int64_t mine = file.modificationTime - file.modificationTime % 60;
        result = compare<int64_t>(op, mine, when);
    }
    const char *label =
        fieldName == "fileCreationTime" ? " File creation time: " : " File modification time: ";
    logTest(forInclusion, *this, op, file,
            label +
                std::to_string(fieldName == "fileCreationTime" ? file.creationTime : file.modificationTime),
            result);
    return result;
}

void NameCondition::init_from_json(json_t *object)
{
    op = readOperator(object, fieldName);
    json_t *v = json_object_get(json_object_get(object, "fieldData"), "values");
    std::string name = text(json_is_array(v) ? json_array_get(v, 0) : nullptr);
    // The name "tmp" gives "/tmp$" for a last element and "/tmp/" for a folder of that name, which
    // also hits everything below it. The "$" is added after the translation, which would otherwise
    // escape it. An operator outside these four pairs leaves no pattern, so nothing is found.
    if (oneOf(op, {"EQUALS", "DOES_NOT_EQUAL"}))
        patterns = {wildcard_to_regex("/" + name) + "$", wildcard_to_regex("/" + name + "/")};
    else if (oneOf(op, {"BEGINS_WITH", "DOES_NOT_BEGIN_WITH"}))
        patterns = {wildcard_to_regex("/" + name)};
    else if (oneOf(op, {"ENDS_WITH", "DOES_NOT_END_WITH"}))
        patterns = {wildcard_to_regex(name) + "$", wildcard_to_regex(name + "/")};
    else if (oneOf(op, {"CONTAINS", "DOES_NOT_CONTAIN"}))
        patterns = {wildcard_to_regex(name)};
    for (const std::string &p : patterns)
        compiled_.push_back(compile(p));
    valuesText = name;
}

int NameCondition::is_condition_applicable(const FileAttributes &file, int forInclusion) const
{
    bool neg = oneOf(op, {"DOES_NOT_EQUAL", "DOES_NOT_BEGIN_WITH", "DOES_NOT_END_WITH", "DOES_NOT_CONTAIN"});
    int result = forInclusion;
    // A folder is tested only in an exclusion with a positive operator, where EQUALS "tmp" may
    // drop "/x/tmp/" as a whole. Otherwise it keeps forInclusion, because its own name says
    // nothing about the files inside.
    if (!(file.isDirectory && (forInclusion == 1 || neg))) {
        bool found = false;
        for (const boost::regex &r : compiled_)
            if ((found = boost::regex_search(file.path, r))) break;
        result = neg ? !found : found;
    }
    logTest(forInclusion, *this, op, file, "", result);
    return result;
}

void CompoundCondition::init_from_json(json_t *object)
{
    json_t *list = json_object_get(object, "conditions");
    for (size_t i = 0; json_is_array(list) && i < json_array_size(list); i++) {
        json_t *child = json_array_get(list, i);
        // A child may itself be compound, so this recurses to any depth. Each child is initialised
        // before it joins the list, and an exception from one ends the whole reading.
        ConditionPtr c = ConditionFactory::create(child);
        c->init_from_json(child);
        children.push_back(c);
    }
}

int CompoundCondition::is_condition_applicable(const FileAttributes &file, int forInclusion) const
{
    bool all = logical == "AND";
    int result = 0;
    for (const ConditionPtr &c : children) {
        result = c->is_condition_applicable(file, forInclusion);
        // AND stops at the first child that fails, any other operator at the first that holds, so
        // later children are neither run nor logged. Without children the result is 0 for both.
        if (all && result == 0) return 0;
        if (!all && result != 0) return result;
    }
    return result;
}

void IncludeCondition::init_from_json(json_t *object)
{
    IncludeListReader reader{libcpp::JSONNode(object, false)};
    try {
        // begin() already loads entry 0, so an empty or missing list throws here and becomes
        // InvalidJson.
        reader.begin();
        while (reader.index < reader.size) {
            // "excludeFolder" counts for directories only: an entry of another type is kind 2
            // whatever its flag says.
            int32_t kind = reader.entryKind != 0 ? 2 : reader.excludeFolder ? 1 : 0;
            std::string path = reader.path;
            if (kind == 0 && (path.empty() || path.back() != '/')) path += '/';
            entries.push_back({path, kind});
            // The index moves first and the entry is read only while it is in range, because
            // reading past the end throws.
            if (++reader.index < reader.size) reader.read_current();
        }
    } catch (...) { // a list that cannot be read in any way is the InvalidJson the callers answer
        throw InvalidJson();
    }
    std::sort(entries.begin(), entries.end(), [](const entry &a, const entry &b) { return a.path < b.path; });
    // Byte order would put "/a-b/" between "/a" and "/a/b/", since '-' sorts before '/'. Sorted by
    // elements, everything below a path follows it directly, which both searches of the test rely
    // on.
    for (const entry &e : entries)
        byElements_.emplace_back(elements(e.path), e.kind);
    std::sort(byElements_.begin(), byElements_.end());
}

int IncludeCondition::is_condition_applicable(const FileAttributes &file, int) const
{
    if (KP_DEBUG_ON(9))
        debugprintf("%s called for file name '%s' and asset '%s'.\n", KP_FUNC, file.path.c_str(),
                    file.assetName.c_str());
    // Every listed path that is the file or one of its ancestors counts (each
    // is looked up, so no listed sibling hides it), and so does one below it,
    // which follows the file's own place in the list sorted by elements.
    std::vector<std::string> mine = elements(file.path);
    // A kind 1 entry refuses folders but takes files. A refusal does not end the search: a longer
    // listed path, or one below the folder, can still give 1.
    auto takes = [&](int32_t kind) { return !(kind == 1 && file.isDirectory); };
    using item = std::pair<std::vector<std::string>, int32_t>;
    std::vector<std::string> prefix;
    for (const std::string &element : mine) {
        prefix.push_back(element);
        // INT32_MIN sorts before every kind, so the search lands on the first entry of this path.
        // The loop then sees each kind it is listed with: a path listed as both 1 and 0 still
        // takes a folder.
        auto at = std::lower_bound(byElements_.begin(), byElements_.end(), item(prefix, INT32_MIN));
        for (; at != byElements_.end() && at->first == prefix; ++at)
            if (takes(at->second)) return 1;
    }
    // INT32_MAX skips the entries of the path itself. For "/a/" the next item "/", "a", "b" starts
    // with it and gives 1; if the next is "/", "a-b", nothing is listed below and the result is 0.
    auto below = std::upper_bound(byElements_.begin(), byElements_.end(), item(mine, INT32_MAX));
    // A folder on the way to a listed path is walked into, whatever its kind.
    return below != byElements_.end() && startsWith(below->first, mine) ? 1 : 0;
}
