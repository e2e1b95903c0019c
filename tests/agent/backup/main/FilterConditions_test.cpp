// The filter conditions: which class the factory builds and what it refuses,
// one table of conditions (field × operator × file or folder × inclusion or
// exclusion) with their answers, time expressions on a fixed clock, values
// that fail at test time, and include lists with every ancestor tested.
#include "agent/backup/main/FilterConditions.h"
#include "agent/backup/main/InvalidJson.h"
#include "agentbase/json/JSONExtract.h"
#include "agentbase/json/JSONNode.h"

#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <time.h>
#include <vector>

namespace
{

// The factory picks the class and init_from_json then reads the operator and values, so an
// exception that a test expects may come from either step. The parsed document ends with this
// function, so the returned condition must not depend on it.
ConditionPtr build(const std::string &text)
{
    libcpp::JSONNode n(text);
    ConditionPtr c = ConditionFactory::create(n.Value());
    c->init_from_json(n.Value());
    return c;
}

// A trailing slash is what marks a folder, so "/" is one and "/data/x" is a file. The test for an
// empty path comes first because back() on an empty string is undefined.
FileAttributes file(const std::string &path, uint64_t size = 0, int64_t mtime = 0)
{
    FileAttributes f;
    f.assetName = "/data";
    f.path = path;
    f.size = size;
    f.modificationTime = mtime;
    f.isDirectory = !path.empty() && path.back() == '/';
    return f;
}

// The values are pasted in as raw JSON, so callers bring their own quotes. This lets a test pass
// several values, a bare number such as 5, or nothing at all.
std::string leaf(const char *field, const char *op, const char *values)
{
    return std::string("{\"fieldName\": \"") + field + "\", \"operator\": \"" + op + "\", \"values\": [" +
           values + "]}";
}

// Name conditions carry their values one level deeper, under fieldData, and this helper adds the
// quotes itself.
std::string name(const char *op, const char *value)
{
    return std::string("{\"fieldName\": \"fileName\", \"operator\": \"") + op +
           "\", \"fieldData\": {\"values\": [\"" + value + "\"]}}";
}

// Works in the time zone of the machine. tm_year counts from 1900 and tm_mon from 0, and a
// tm_isdst of -1 lets mktime find out whether summer time applies; a fixed 0 would shift summer
// dates by an hour in zones that have it.
int64_t local(int y, int mo, int d, int h, int mi, int s)
{
    struct tm t = {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    t.tm_isdst = -1;
    return (int64_t)mktime(&t);
}

// TimeCondition::clock is called without arguments, so the time it should give has to be kept
// outside the function.
time_t fixedNow;
time_t fixedClock()
{
    return fixedNow;
}

} // namespace

// typeid is applied to the object and not to the pointer, so it names the class that was really
// built. In the last row the conditions and the logical operator win over the field name: "bogus"
// would be refused in a simple condition but is ignored in a compound one.
TEST(FilterConditions, the_factory_builds_the_class_of_the_field_name_in_any_case)
{
    struct row {
        std::string json;
        const char *type;
    } rows[] = {
        {leaf("filePath", "EQUALS", "\"/a\""), typeid(PathCondition).name()},
        {leaf("FILETYPE", "EQUALS", "\"*.c\""), typeid(TypeCondition).name()},
        {leaf("fileSize", "EQUALS", "\"1\""), typeid(SizeCondition).name()},
        {leaf("fileCreationTime", "EQUALS", "\"2024-01-01\""), typeid(TimeCondition).name()},
        {leaf("FileModificationTime", "EQUALS", "\"2024-01-01\""), typeid(TimeCondition).name()},
        {name("EQUALS", "x"), typeid(NameCondition).name()},
        {"{\"conditions\": [], \"logical_operator\": \"AND\", \"fieldName\": \"bogus\"}",
         typeid(CompoundCondition).name()},
    };
    for (const row &r : rows) {
        ConditionPtr c = build(r.json);
        EXPECT_STREQ(typeid(*c).name(), r.type) << r.json;
    }
    // Letter case is ignored only when the class is chosen; the condition keeps the spelling it
    // was given.
    EXPECT_EQ(build(rows[1].json)->fieldName, "FILETYPE");

    try {
        build(leaf("fileOwner", "EQUALS", "\"x\""));
        ADD_FAILURE() << "an unknown field was built";
    } catch (const FilterException &e) {
        EXPECT_STREQ(e.what(), "The condition field name 'fileOwner' is not valid.\n");
    }
    // Two kinds of failure are told apart. A missing key, such as the operator or the field name,
    // or a document that is no object gives JSONExtract::Exception. A list of values that is
    // present but empty, or holds a number where a text is needed, gives invalid_argument.
    EXPECT_THROW(build("{\"operator\": \"EQUALS\"}"), libcpp::JSONExtract::Exception);
    EXPECT_THROW(build("{\"fieldName\": \"filePath\", \"values\": []}"), libcpp::JSONExtract::Exception);
    EXPECT_THROW(build("{\"conditions\": []}"), libcpp::JSONExtract::Exception);
    EXPECT_THROW(build("[1]"), libcpp::JSONExtract::Exception);
    EXPECT_THROW(build(leaf("filePath", "EQUALS", "5")), std::invalid_argument);
    EXPECT_THROW(build(leaf("fileSize", "EQUALS", "")), std::invalid_argument);
    // The value "x" is not the cause, since a time value is first read when the condition is
    // tested. An empty fieldData is refused, while leaving fieldData out altogether is accepted.
    EXPECT_THROW(
        build("{\"fieldName\": \"fileModificationTime\", \"operator\": \"EQUALS\", \"values\": [\"x\"],"
              " \"fieldData\": {}}"),
        std::invalid_argument);
}

// An answer of 1 means that the condition applies. For type, size and time conditions a folder
// simply gets forInclusion back, before the value is read; that is why a size or time of "x" does
// not throw for "/d/". A name condition also answers 1 for any folder in an inclusion, but in an
// exclusion it really compares the folder's name.
TEST(FilterConditions, each_condition_answers_for_files_and_folders_in_both_kinds_of_filter)
{
    // The seconds are there on purpose: both sides are cut to the minute before they are compared.
    // 17:05:30 therefore equals 17:05:00 and is not greater than it, but it is greater than
    // 17:04:59, which counts as 17:04.
    int64_t noon = local(2024, 1, 31, 17, 5, 30);
    struct row {
        std::string json;
        FileAttributes f;
        int forInclusion;
        int want;
    } rows[] = {
        // Paths: a folder value takes itself and what lies below.
        {leaf("filePath", "EQUALS", "\"/data/x\""), file("/data/x/"), 1, 1},
        {leaf("filePath", "EQUALS", "\"/data/x\""), file("/data/x/f.txt"), 1, 1},
        {leaf("filePath", "EQUALS", "\"/data/x/\""), file("/data/x/deep/f"), 0, 1},
        {leaf("filePath", "EQUALS", "\"/data/x\""), file("/data/xy/f"), 1, 0},
        // A value naming a file matches that file exactly, nothing else.
        {leaf("filePath", "EQUALS", "\"/data/f.txt\""), file("/data/f.txt"), 1, 1},
        {leaf("filePath", "EQUALS", "\"/data/f.txt\""), file("/data/f.txt.bak"), 1, 0},
        {leaf("filePath", "IN", "\"/data/f.txt\""), file("/data/f.txt"), 0, 1},
        {leaf("filePath", "NOT_IN", "\"/data/f.txt\""), file("/data/f.txt"), 0, 0},
        // Folders on the way to a value count for inclusion only.
        {leaf("filePath", "EQUALS", "\"/data/x\""), file("/"), 1, 1},
        {leaf("filePath", "EQUALS", "\"/data/x\""), file("/data/"), 1, 1},
        {leaf("filePath", "EQUALS", "\"/data/x\""), file("/data/y/"), 1, 0},
        {leaf("filePath", "EQUALS", "\"/data/x\""), file("/data/"), 0, 0},
        {leaf("filePath", "DOES_NOT_EQUAL", "\"/data/x\""), file("/data/"), 0, 0},
        {leaf("filePath", "DOES_NOT_EQUAL", "\"/data/x\""), file("/data/y/f"), 0, 1},
        {leaf("filePath", "IN", "\"/data/a\", \"/srv/*/logs\""), file("/srv/web/logs/1"), 1, 1},
        {leaf("filePath", "IN", "\"/data/a\", \"/srv/*/logs\""), file("/srv/"), 1, 1},
        {leaf("filePath", "IN", "\"/data/a\""), file("/dat?/"), 1, 1},
        // Types: the whole path, case-sensitive; folders give the filter's kind.
        {leaf("fileType", "EQUALS", "\"*.txt\""), file("/data/a.txt"), 1, 1},
        {leaf("fileType", "EQUALS", "\"*.TXT\""), file("/data/a.txt"), 1, 0},
        {leaf("fileType", "EQUALS", "\"*.txt\""), file("/data/a.txt.gz"), 1, 0},
        {leaf("fileType", "IN", "\"*.c\", \"*.h\""), file("/src/x.h"), 0, 1},
        {leaf("fileType", "NOT_IN", "\"*.c\""), file("/src/x.c"), 0, 0},
        {leaf("fileType", "EQUALS", "\"a.txt\""), file("/data/a.txt"), 1, 0},
        {leaf("fileType", "EQUALS", "\"*.txt\""), file("/data/"), 1, 1},
        {leaf("fileType", "EQUALS", "\"*.txt\""), file("/data/"), 0, 0},
        // Sizes in bytes, no units.
        {leaf("fileSize", "GREATER_THAN", "\"10 KB\""), file("/f", 11), 1, 1},
        {leaf("fileSize", "GREATER_THAN", "\"10\""), file("/f", 10), 1, 0},
        {leaf("fileSize", "GREATER_THAN_OR_EQUAL_TO", "\"10\""), file("/f", 10), 1, 1},
        {leaf("fileSize", "GREATER_THAN_EQUAL_TO", "\"10\""), file("/f", 9), 1, 0},
        {leaf("fileSize", "LESS_THAN", "\" 10\""), file("/f", 9), 0, 1},
        {leaf("fileSize", "LESS_THAN_EQUAL_TO", "\"10\""), file("/f", 10), 0, 1},
        {leaf("fileSize", "LESS_THAN_OR_EQUAL_TO", "\"10\""), file("/f", 11), 0, 0},
        {leaf("fileSize", "EQUALS", "\"10\""), file("/f", 10), 1, 1},
        {leaf("fileSize", "IN", "\"10\""), file("/f", 10), 1, 0},
        {leaf("fileSize", "EQUALS", "\"x\""), file("/d/"), 0, 0},
        // Times to the minute; creation time and folders give the filter's kind.
        {leaf("fileModificationTime", "EQUALS", "\"2024-01-31 17:05:00\""), file("/f", 0, noon), 1, 1},
        {leaf("fileModificationTime", "GREATER_THAN", "\"2024-01-31 17:05:00\""), file("/f", 0, noon), 1, 0},
        {leaf("fileModificationTime", "GREATER_THAN", "\"2024-01-31 17:04:59\""), file("/f", 0, noon), 1, 1},
        {leaf("FILECREATIONTIME", "LESS_THAN", "\"2024-01-31 17:05:00\""), file("/f", 0, noon), 1, 0},
        {leaf("fileModificationTime", "LESS_THAN", "\"2024-02-01\""), file("/f", 0, noon), 0, 1},
        {leaf("fileModificationTime", "LESS_THAN_OR_EQUAL_TO", "\"2024-01-31 17:05:59\""),
         file("/f", 0, noon), 0, 1},
        {leaf("fileCreationTime", "LESS_THAN", "\"1970-01-01\""), file("/f", 0, noon), 1, 1},
        {leaf("fileCreationTime", "LESS_THAN", "\"1970-01-01\""), file("/f", 0, noon), 0, 0},
        {leaf("fileModificationTime", "EQUALS", "\"x\""), file("/d/"), 1, 1},
        // Names: a whole element, its start, its end, anywhere.
        {name("EQUALS", "core"), file("/var/core"), 1, 1},
        {name("EQUALS", "core"), file("/var/core/f"), 0, 1},
        {name("EQUALS", "core"), file("/var/cores"), 1, 0},
        {name("DOES_NOT_EQUAL", "core"), file("/var/core"), 0, 0},
        {name("BEGINS_WITH", "tmp"), file("/a/tmpfile"), 1, 1},
        {name("DOES_NOT_BEGIN_WITH", "tmp"), file("/a/tmpfile"), 1, 0},
        {name("ENDS_WITH", ".log"), file("/a/x.log"), 0, 1},
        {name("DOES_NOT_END_WITH", ".log"), file("/a/x.log"), 0, 0},
        {name("CONTAINS", "a?c"), file("/ac"), 1, 1},
        {name("DOES_NOT_CONTAIN", "a?c"), file("/xyz"), 1, 1},
        {name("EQUALS", "*.bak"), file("/d/x.bak"), 0, 1},
        {name("LIKE", "x"), file("/x"), 0, 0},
        {name("EQUALS", "core"), file("/var/"), 1, 1},
        {name("EQUALS", "var"), file("/var/"), 0, 1},
        {name("DOES_NOT_EQUAL", "var"), file("/var/"), 0, 0},
        // Compound conditions.
        {"{\"logical_operator\": \"AND\", \"conditions\": [" + leaf("fileType", "EQUALS", "\"*.c\"") + ", " +
             leaf("fileSize", "GREATER_THAN", "\"5\"") + "]}",
         file("/x.c", 6), 1, 1},
        {"{\"logical_operator\": \"AND\", \"conditions\": [" + leaf("fileType", "EQUALS", "\"*.c\"") + ", " +
             leaf("fileSize", "GREATER_THAN", "\"5\"") + "]}",
         file("/x.c", 5), 1, 0},
        {"{\"logical_operator\": \"and\", \"conditions\": [" + leaf("fileType", "EQUALS", "\"*.c\"") + ", " +
             leaf("fileSize", "GREATER_THAN", "\"5\"") + "]}",
         file("/x.c", 5), 1, 1},
        {"{\"logical_operator\": \"OR\", \"conditions\": [{\"logical_operator\": \"AND\", \"conditions\": [" +
             name("EQUALS", "a") + "]}, " + name("EQUALS", "b") + "]}",
         file("/b"), 0, 1},
        {"{\"logical_operator\": \"AND\", \"conditions\": []}", file("/x"), 1, 0},
        {"{\"logical_operator\": \"OR\", \"conditions\": {}}", file("/x"), 1, 0},
    };
    // Some answers are easy to misjudge. "10 KB" is read as 10, so a size of 11 is greater. An
    // operator that the field does not know, such as IN for a size or LIKE for a name, answers 0
    // and does not throw. "a?c" is found in "ac" because the question mark also stands for no
    // character. Only upper-case AND needs all conditions to hold: with "and", the size of 5 fails
    // and the type alone gives 1. An empty compound answers 0, even with AND.
    for (const row &r : rows)
        EXPECT_EQ(build(r.json)->is_condition_applicable(r.f, r.forInclusion), r.want)
            << r.json << " " << r.f.path << " inclusion " << r.forInclusion;
}

TEST(FilterConditions, a_value_that_cannot_be_read_fails_every_test)
{
    // Building accepts these values, and the exception comes only from the test of a file, so
    // callers of is_condition_applicable have to expect it. "KB10" has no leading digits to read,
    // and the long number does not fit into 64 bits.
    EXPECT_THROW(build(leaf("fileSize", "EQUALS", "\"KB10\""))->is_condition_applicable(file("/f", 1), 1),
                 std::invalid_argument);
    EXPECT_THROW(build(leaf("fileSize", "EQUALS", "\"99999999999999999999999\""))
                     ->is_condition_applicable(file("/f"), 1),
                 std::out_of_range);
    EXPECT_ANY_THROW(build(leaf("fileModificationTime", "EQUALS", "\"yesterday\""))
                         ->is_condition_applicable(file("/f"), 1));
}

// A day that the target month lacks becomes its last day: one month before 31 March is 29 February
// in 2024 and 28 February in 2023. An M before the T means months and after it minutes, so PT90M
// goes back from 10:20:30 to 08:50:30. In the long row 15 January becomes 15 February, then 29
// February after two weeks and 3 March after three more days. CURRENT_DATE keeps the time of day,
// and a text that is no expression gives the current time.
TEST(FilterConditions, a_time_expression_counts_from_now)
{
    TimeCondition::clock = fixedClock;
    struct row {
        int64_t now;
        const char *expression;
        const char *want;
    } rows[] = {
        {local(2024, 3, 31, 10, 20, 30), "texpr(CURRENT_DATE-P1M)", "2024-02-29 10:20:30"},
        {local(2023, 3, 31, 10, 20, 30), "texpr(CURRENT_DATE-P1M)", "2023-02-28 10:20:30"},
        {local(2024, 2, 29, 10, 20, 30), "texpr(CURRENT_TIMESTAMP+P1Y)", "2025-02-28 10:20:30"},
        {local(2024, 1, 15, 10, 20, 30), "texpr(CURRENT_DATE+P1M2W3DT4H5M6S)", "2024-03-03 14:25:36"},
        {local(2024, 1, 15, 10, 20, 30), "texpr(CURRENT_TIMESTAMP-PT90M)", "2024-01-15 08:50:30"},
        {local(2024, 1, 15, 10, 20, 30), "last week", "2024-01-15 10:20:30"},
    };
    for (const row &r : rows) {
        // The clock is read inside add_condition, so the time has to be set before that call.
        fixedNow = (time_t)r.now;
        TimeCondition t("fileModificationTime");
        EXPECT_EQ(t.add_condition(r.expression), r.want) << r.expression;
    }
    fixedNow = (time_t)local(2024, 1, 15, 10, 20, 30);
    // 9000 years before 2024 lies before year 0, which is reported and not wrapped or clamped.
    EXPECT_THROW(TimeCondition("x").add_condition("texpr(CURRENT_DATE-P9000Y)"), std::out_of_range);

    ConditionPtr c =
        build("{\"fieldName\": \"fileModificationTime\", \"operator\": \"LESS_THAN\", \"values\": "
              "[\"texpr(CURRENT_DATE-P1D)\"], \"fieldData\": {\"type\": \"TIME_EXPRESSION\"}}");
    // The expression is already worked out when the condition is built, so all files are compared
    // with the same moment however long the run takes.
    EXPECT_EQ(static_cast<TimeCondition &>(*c).compared, "2024-01-14 10:20:30");
    EXPECT_EQ(c->is_condition_applicable(file("/old", 0, local(2024, 1, 14, 10, 19, 0)), 1), 1);
    // 10:20:59 and the compared 10:20:30 are both cut to 10:20, so the file is not older. The one
    // from 10:19 is.
    EXPECT_EQ(c->is_condition_applicable(file("/new", 0, local(2024, 1, 14, 10, 20, 59)), 1), 0);
    // The clock is a static member shared by all time conditions, so it must be put back or later
    // tests would still see January 2024. The checks above are EXPECT ones, so a failed check does
    // not skip this line. The lambda is needed because time itself takes an argument.
    TimeCondition::clock = [] { return time(nullptr); };
}

// The list is given out of order, with and without trailing slashes, because init_from_json has to
// sort the entries and bring their paths to one form.
TEST(FilterConditions, an_include_list_takes_listed_paths_what_lies_below_and_every_ancestor)
{
    IncludeCondition c;
    libcpp::JSONNode list(
        "{\"elements\": ["
        "{\"path\": \"/data/b\", \"type\": \"directory\", \"action\": \"add\", \"excludeFolder\": \"false\"},"
        "{\"path\": \"/data\", \"type\": \"directory\", \"action\": \"add\", \"excludeFolder\": \"false\"},"
        "{\"path\": \"/data/a/\", \"type\": \"directory\", \"action\": \"add\", \"excludeFolder\": "
        "\"false\"},"
        "{\"path\": \"/srv/only\", \"type\": \"directory\", \"action\": \"add\", \"excludeFolder\": "
        "\"true\"},"
        "{\"path\": \"/etc/hosts\", \"type\": \"file\", \"action\": \"remove\", \"excludeFolder\": "
        "\"false\"}]}");
    c.init_from_json(list.Value());
    std::vector<std::string> paths;
    for (const auto &e : c.entries)
        paths.push_back(e.path + "=" + std::to_string(e.kind));
    // Kind 0 is a folder with everything below it and always ends in a slash here. Kind 1 comes
    // from excludeFolder "true": files directly inside count, but neither the folder itself nor
    // its subfolders do. Kind 2 is a single file.
    EXPECT_EQ(paths, (std::vector<std::string>{"/data/=0", "/data/a/=0", "/data/b/=0", "/etc/hosts=2",
                                               "/srv/only=1"}));

    // In sorted order "/data/z/f" comes after "/data/b/", so a look at the nearest entry before it
    // would miss "/data/", which is the one that takes it. "/datax/" and "/dat/" make sure that
    // whole path elements are compared and not just leading characters.
    struct row {
        const char *path;
        int want;
    } rows[] = {
        {"/data/z/f", 1}, // below /data, with /data/a and /data/b listed too
        {"/data/", 1},         {"/data/a/x", 1},   {"/", 1},     {"/etc/", 1},       {"/etc/hosts", 1},
        {"/etc/passwd", 0},    {"/datax/", 0},     {"/srv/", 1}, {"/srv/only/f", 1}, {"/srv/only/", 0},
        {"/srv/only/sub/", 0}, {"/srv/other/", 0}, {"/dat/", 0},
    };
    // All rows pass 0 for forInclusion, and ancestors such as "/" and "/srv/" are still taken. A
    // path condition answers 0 for an ancestor in that case, so the two classes are not
    // interchangeable.
    for (const row &r : rows)
        EXPECT_EQ(c.is_condition_applicable(file(r.path), 0), r.want) << r.path;

    // A missing list, an empty one and an entry with nothing but a path are all refused with
    // InvalidJson. A new condition is made for each text so that nothing from a failed attempt
    // carries over.
    for (const char *bad : {"{}", "{\"elements\": []}", "{\"elements\": [{\"path\": \"/x\"}]}"}) {
        IncludeCondition b;
        libcpp::JSONNode n(bad);
        EXPECT_THROW(b.init_from_json(n.Value()), InvalidJson) << bad;
    }
}

// The class ends in a range from \x01 to the three bytes EF BF BF, which are U+FFFF in UTF-8.
// Characters that need four bytes lie beyond that, so even a lone * does not match a name made of
// one, while the accented letter is inside the range.
TEST(FilterConditions, the_wildcard_class_takes_names_but_not_four_byte_characters)
{
    std::string cls = "[\\w\\\\:\\s\\-\\./()!@$#^&%,<>{}\\[\\]\x01-\xEF\xBF\xBF]";
    // Guards the literal itself: a hex escape in C++ takes in all hex digits that follow, so an
    // edit next to one could silently change the bytes.
    EXPECT_EQ(cls.size(), 37u);
    // The star and the question mark become the class followed by the same sign, so ? means at
    // most one character. The other signs with a meaning in a regular expression get a backslash
    // and stand for themselves.
    EXPECT_EQ(wildcard_to_regex("a.b*c?(d)+|^$"), "a\\.b" + cls + "*c" + cls + "?\\(d\\)\\+\\|\\^\\$");
    ConditionPtr any = build(name("EQUALS", "*"));
    EXPECT_EQ(any->is_condition_applicable(file("/caf\xc3\xa9 x,{1}[2]&%"), 0), 1);
    EXPECT_EQ(any->is_condition_applicable(file("/\xf0\x9f\x98\x80"), 0), 0);
}
