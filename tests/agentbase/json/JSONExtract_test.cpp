// The JSON extractor: documents read into variables through spec trees
// (members, sub-objects, arrays of objects and of scalars), optional and
// required members, the exact failures of wrong types and missing values,
// and what destinations hold after a failure or a second application.
#include "agentbase/json/JSONExtract.h"
#include "agentbase/json/JSONNode.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace je = libcpp::JSONExtract;
using libcpp::JSONNode;

namespace
{

// The text of the exception f raises, prefixed by its kind.
std::string failure(const std::function<void()> &f)
{
    // The extractor's own exceptions are caught before the standard ones, so they keep their own
    // prefix even where they derive from a standard type.
    try {
        f();
    } catch (const je::NullNodeException &e) {
        return std::string("null: ") + e.what();
    } catch (const je::InvalidNodeTypeException &e) {
        return std::string("type: ") + e.what();
    } catch (const std::out_of_range &e) {
        return std::string("range: ") + e.what();
    } catch (const std::invalid_argument &e) {
        return std::string("argument: ") + e.what();
    } catch (const std::exception &e) {
        return std::string("other: ") + e.what();
    }
    return "(no exception)";
}

je::ExtractSpec with(je::ExtractSpec parent, std::list<je::ExtractSpec> children)
{
    // This replaces whatever children the parent had. The parent is taken by value and returned,
    // so nested calls build a spec tree from the inside out in one expression.
    parent.children = std::move(children);
    return parent;
}

} // namespace

TEST(JSONExtract, WorkOrderLikeDocumentIntoVariables)
{
    JSONNode doc(R"({"name":"job","level":3,"ratio":0.5,"full":true,"extra":{"k":1},
        "target":{"host":"h1","port":7},
        "assets":[{"path":"/a","tags":["x","y"]},{"path":"/b","tags":[]}],
        "sizes":[[1,2],[3]]})");
    std::string name, host;
    long level = -1, port = -1;
    double ratio = -1;
    bool full = false;
    json_t *extra = nullptr;
    std::list<std::string> paths, tags;
    // Both lists are filled from the same member in one walk, "sizes" over all the inner arrays
    // and "first" over the inner array at index 0 only.
    std::list<long> sizes, first;

    // The last argument of a spec says whether the value is optional. Each Extract starts again at
    // the root. ArrayAll applies its children to every element and lists are appended to, so
    // nested arrays come out flat: [[1,2],[3]] gives 1, 2, 3. The two "tags" arrays likewise end
    // up in one list, to which the empty one adds nothing.
    je::ExtractRoot(doc.Value())
        .Extract({je::Node("name", &name, false), je::Node("level", &level, false),
                  je::Node("ratio", &ratio, false), je::Node("full", &full, false),
                  je::Node("extra", &extra, false)})
        .Extract(with(je::Node("target"), {je::Node("host", &host, false), je::Node("port", &port, true)}))
        .Extract(
            with(je::Node("assets"),
                 {with(je::ArrayAll(),
                       {je::Node("path", &paths, false),
                        with(je::Node("tags"), {with(je::ArrayAll(), {je::ArrayValues(&tags, false)})})})}))
        .Extract(with(je::Node("sizes"),
                      {with(je::ArrayAll(), {with(je::ArrayAll(), {je::ArrayValues(&sizes, false)})}),
                       with(je::ArrayIndex(0), {with(je::ArrayAll(), {je::ArrayValues(&first, false)})})}));

    EXPECT_EQ(name, "job");
    EXPECT_EQ(level, 3);
    EXPECT_EQ(ratio, 0.5);
    EXPECT_TRUE(full);
    // The pointers are equal because the node inside the document is delivered, not a copy of it.
    EXPECT_EQ(extra, doc.GetPath("extra", nullptr));
    EXPECT_EQ(host, "h1");
    EXPECT_EQ(port, 7);
    EXPECT_EQ(paths, (std::list<std::string>{"/a", "/b"}));
    EXPECT_EQ(tags, (std::list<std::string>{"x", "y"}));
    EXPECT_EQ(sizes, (std::list<long>{1, 2, 3}));
    EXPECT_EQ(first, (std::list<long>{1, 2}));
}

TEST(JSONExtract, DestinationsAreResetWhenTheSpecIsMade)
{
    std::string s = "old";
    long l = 9;
    double d = 9;
    bool b = true;
    json_t *j = json_null();
    std::list<std::string> ls{"old"};
    std::list<double> ld{1.0};
    // Making a spec already clears its destination, before any document is seen. An optional
    // member that is missing therefore leaves a defined empty value, not an old one. The spec
    // keeps the address, so the variable must outlive it.
    je::ExtractSpec specs[] = {je::Node("s", &s, true),   je::Node("l", &l, true), je::Node("d", &d, true),
                               je::Node("b", &b, true),   je::Node("j", &j, true), je::Node("ls", &ls, true),
                               je::ArrayValues(&ld, true)};
    EXPECT_EQ(s, "");
    EXPECT_EQ(l, 0);
    EXPECT_EQ(d, 0.0);
    EXPECT_FALSE(b);
    EXPECT_EQ(j, nullptr);
    EXPECT_TRUE(ls.empty());
    EXPECT_TRUE(ld.empty());

    // Applying again does not reset: a skipped optional keeps the earlier value
    // and lists grow.
    JSONNode first(R"({"s":"one","ls":"a"})");
    // A list destination also accepts a single string member and appends it. The spec for "ls" is
    // applied twice here, so the list holds "a", "a".
    je::ExtractRoot(first.Value()).Extract({specs[0], specs[5]}).Extract(specs[5]);
    JSONNode second(R"({"s":null,"ls":"b"})");
    // The null "s" is optional and skipped, so "one" from the first document remains. "ls" grows
    // by "b" to "a", "a", "b". Specs that are used again need destinations cleared by the caller
    // if old values must not remain.
    je::ExtractRoot(second.Value()).Extract({specs[0], specs[5]});
    EXPECT_EQ(s, "one");
    EXPECT_EQ(ls, (std::list<std::string>{"a", "a", "b"}));
}

// The optional flag covers only the value it is given for. An optional "x" below a missing "none"
// still fails, because the step to "none" has to find something for its children. The same step
// without children passes, since nothing is read through it.
TEST(JSONExtract, OptionalAndRequiredMembers)
{
    JSONNode doc(R"({"nul":null,"str":"x","int":4,"real":4.0,"yes":true,"obj":{}})");
    // The explicit length keeps the NUL in the string. json_object_set_new takes over the new
    // value's reference, so there is nothing to release.
    json_object_set_new(doc.Value(), "bin", json_stringn("a\0b", 3));
    std::string s = "unset";
    long l = 0;
    double d = 0;
    bool b = false;
    json_t *j = nullptr;
    std::list<long> ll;
    struct Case {
        const char *name;
        // The row holds a function and not a finished spec, because making a spec clears its
        // destination. Each spec is thus made just before its own check. The number types are kept
        // strictly apart: 4 is refused for a double and 4.0 for a long.
        std::function<je::ExtractSpec()> spec;
        const char *want; // "" for success
    } cases[] = {
        {"optional null string skipped", [&] { return je::Node("nul", &s, true); }, ""},
        {"required null string", [&] { return je::Node("nul", &s, false); },
         "type: Value node for value extraction is not the appropriate JSON type"},
        {"optional missing string", [&] { return je::Node("none", &s, true); }, ""},
        {"required missing integer", [&] { return je::Node("none", &l, false); }, "null: none is missing"},
        {"required missing boolean", [&] { return je::Node("none", &b, false); }, "null: none is missing"},
        {"required missing node", [&] { return je::Node("none", &j, false); }, "null: none is missing"},
        {"integer into double", [&] { return je::Node("int", &d, false); },
         "type: Value node for value extraction is not the appropriate JSON type"},
        {"real into long", [&] { return je::Node("real", &l, false); },
         "type: Value node for value extraction is not the appropriate JSON type"},
        {"string into bool", [&] { return je::Node("str", &b, false); },
         "type: Value node for value extraction is not the appropriate JSON type"},
        {"string list from an integer", [&] { return je::Node("int", &s, false); },
         "type: Value node for value extraction is not the appropriate JSON type"},
        {"list of a string member", [&] { return je::Node("str", &ll, false); },
         "type: Value node for value list extraction is not the appropriate JSON type"},
        {"list of a missing member", [&] { return je::Node("none", &ll, false); }, "null: none is missing"},
        {"optional missing sub-object", [&] { return with(je::Node("none"), {je::Node("x", &s, true)}); },
         "null: none is missing"},
        {"sub-object that is a string", [&] { return with(je::Node("str"), {je::Node("x", &s, true)}); },
         "type: Parent node for value extraction is not a JSON object"},
        {"list under a string", [&] { return with(je::Node("str"), {je::Node("x", &ll, true)}); },
         "type: Parent node for value list extraction is not a JSON object"},
        {"sub-object of a string", [&] { return with(je::Node("str"), {je::Node("x")}); },
         "type: Parent node for list extraction is not a JSON object"},
        {"missing sub-object without children", [&] { return je::Node("none"); }, ""},
        {"array walk of an object", [&] { return with(je::Node("obj"), {je::ArrayAll()}); },
         "type: Node for array iteration extraction is not a JSON array"},
        {"array walk of a missing member", [&] { return with(je::Node("none"), {je::ArrayAll()}); },
         "null: none is missing"},
        {"array index of an object", [&] { return with(je::Node("obj"), {je::ArrayIndex(0)}); },
         "type: Node for array index extraction is not a JSON array"},
    };
    for (const Case &c : cases) {
        je::ExtractSpec spec = c.spec();
        std::string got = failure([&] { je::ExtractRoot(doc.Value()).Extract(spec); });
        // An empty text in the table stands for success, which the helper reports as "(no
        // exception)".
        EXPECT_EQ(got, c.want[0] ? c.want : "(no exception)") << c.name;
    }
    // The variable began as "unset". Making the specs cleared it, and no case ever stored a string
    // in it.
    EXPECT_EQ(s, "");

    // A JSON null is skipped for an optional string, but a node destination receives it as a
    // value.
    je::ExtractRoot(doc.Value()).Extract({je::Node("nul", &j, true), je::Node("bin", &s, false)});
    EXPECT_EQ(j, json_null()) << "an optional node member holding null delivers the null value";
    EXPECT_EQ(s, "a") << "a string is stored up to its first NUL byte";
    // The new spec sets j back to null and the missing member leaves it so. A caller can thus tell
    // a missing member (null pointer) from one that is present and holds null (json_null()).
    je::ExtractRoot(doc.Value()).Extract(je::Node("none", &j, true));
    EXPECT_EQ(j, nullptr);
}

TEST(JSONExtract, ArrayElementsOfScalars)
{
    JSONNode doc(R"({"mixed":["a",null,"b"],"two":[1,2],"objs":[{"v":1,"w":"p"},{"v":2,"w":"q"}]})");
    std::list<std::string> strings;
    je::ExtractRoot(doc.Value())
        .Extract(with(je::Node("mixed"), {with(je::ArrayAll(), {je::ArrayValues(&strings, true)})}));
    // The null element between "a" and "b" is skipped because the values are optional.
    EXPECT_EQ(strings, (std::list<std::string>{"a", "b"}));

    std::list<std::string> strict;
    je::ExtractSpec required =
        with(je::Node("mixed"), {with(je::ArrayAll(), {je::ArrayValues(&strict, false)})});
    // The same array with required values stops at the null in second place. "a" had already been
    // appended and is not taken back, so after a failure a list may be partly filled.
    EXPECT_EQ(failure([&] { je::ExtractRoot(doc.Value()).Extract(required); }),
              "type: Value of the array member is not the appropriate JSON type");
    EXPECT_EQ(strict, std::list<std::string>{"a"}) << "what was read before the failure stays";

    std::list<long> numbers;
    je::ExtractSpec past =
        with(je::Node("two"), {with(je::ArrayIndex(2), {je::ArrayValues(&numbers, false)})});
    // The array has two elements, so 1 is the last valid index and 2 is already out of range.
    EXPECT_EQ(failure([&] { je::ExtractRoot(doc.Value()).Extract(past); }),
              "range: Index out of range for JSON array extraction");
    // Making this spec clears the list again, so only the element at index 1, the value 2, is in
    // it.
    je::ExtractRoot(doc.Value())
        .Extract(with(je::Node("two"), {with(je::ArrayIndex(1), {je::ArrayValues(&numbers, false)})}));
    EXPECT_EQ(numbers, std::list<long>{2});

    // Directly under a member step the array is one value, not a list of elements.
    std::list<double> reals;
    // ArrayValues reads the node that its parent step arrived at. Without ArrayAll in between that
    // is the whole array [1,2], which is not a real number.
    EXPECT_EQ(
        failure([&] {
            je::ExtractRoot(doc.Value()).Extract(with(je::Node("two"), {je::ArrayValues(&reals, false)}));
        }),
        "type: Value of the array member is not the appropriate JSON type");
    std::list<std::string> none;
    // A missing member is reported as missing before its type is looked at.
    EXPECT_EQ(
        failure([&] {
            je::ExtractRoot(doc.Value()).Extract(with(je::Node("absent"), {je::ArrayValues(&none, false)}));
        }),
        "null: absent is missing");

    // Two children are applied to each element before the next element.
    std::list<long> v;
    std::list<std::string> w;
    je::ExtractRoot(doc.Value())
        .Extract(with(je::Node("objs"),
                      {with(je::ArrayAll(), {je::Node("v", &v, false), je::Node("w", &w, false)})}));
    EXPECT_EQ(v, (std::list<long>{1, 2}));
    EXPECT_EQ(w, (std::list<std::string>{"p", "q"}));
    // The two lists above would look the same if each child walked the whole array in turn, so a
    // failure is used to show the order. The second child wants a real and meets "p" on the first
    // element. Had the first child run ahead, the trace would also hold "q".
    std::list<std::string> trace;
    je::ExtractSpec failing =
        with(je::Node("objs"),
             {with(je::ArrayAll(), {je::Node("w", &trace, false), je::Node("w", &reals, false)})});
    EXPECT_NE(failure([&] { je::ExtractRoot(doc.Value()).Extract(failing); }), "(no exception)");
    EXPECT_EQ(trace, std::list<std::string>{"p"}) << "the second child failed on the first element";
}

TEST(JSONExtract, RootTypeTestsAndAccessors)
{
    JSONNode arr("[1]");
    // The type of the root is checked when ExtractRoot is constructed, before any spec is applied.
    // For a null root the text names JSONIsObject, the test that raises it.
    EXPECT_EQ(failure([&] { je::ExtractRoot r(arr.Value()); }),
              "type: Root node for extraction is not a JSON object");
    EXPECT_EQ(failure([] { je::ExtractRoot r(nullptr); }), "null: json argument to JSONIsObject is NULL");
    std::string s;
    // Only a null key is refused. An empty one is a valid member name here, unlike in the
    // builder's keyed Node functions.
    EXPECT_EQ(failure([&] { je::Node(nullptr, &s, true); }), "argument: Key for Node method is NULL");
    JSONNode empty(R"({"":"e"})");
    je::ExtractRoot(empty.Value()).Extract(je::Node("", &s, false));
    EXPECT_EQ(s, "e");

    struct TypeCase {
        bool (*test)(const json_t *);
        const char *nullText;
        std::vector<bool> want; // object, array, string, integer, real, true, false, null
    } tests[] = {
        {je::JSONIsNode, "JSONIsNode", {1, 1, 1, 1, 1, 1, 1, 1}},
        {je::JSONIsObject, "JSONIsObject", {1, 0, 0, 0, 0, 0, 0, 0}},
        {je::JSONIsArray, "JSONIsArray", {0, 1, 0, 0, 0, 0, 0, 0}},
        {je::JSONIsString, "JSONIsString", {0, 0, 1, 0, 0, 0, 0, 0}},
        {je::JSONIsInteger, "JSONIsInteger", {0, 0, 0, 1, 0, 0, 0, 0}},
        {je::JSONIsReal, "JSONIsReal", {0, 0, 0, 0, 1, 0, 0, 0}},
        {je::JSONIsBoolean, "JSONIsBoolean", {0, 0, 0, 0, 0, 1, 1, 0}},
    };
    // The elements must stay in the order of the "want" columns, since both are read with the same
    // index. Both true and false count as boolean.
    JSONNode all(R"([{},[],"s",1,1.5,true,false,null])");
    for (const TypeCase &t : tests) {
        for (int i = 0; i < 8; i++)
            EXPECT_EQ(t.test(all.ArrayElement(i)), t.want[i]) << t.nullText << " " << i;
        // A null pointer is an error even for JSONIsNode; it is not answered with false.
        EXPECT_EQ(failure([&] { t.test(nullptr); }),
                  std::string("null: json argument to ") + t.nullText + " is NULL");
    }

    EXPECT_TRUE(je::ExtractBool(all.ArrayElement(5)));
    EXPECT_FALSE(je::ExtractBool(all.ArrayElement(6)));
    EXPECT_STREQ(je::ExtractString(all.ArrayElement(2)), "s");
    EXPECT_EQ(je::ExtractInteger(all.ArrayElement(3)), 1);
    EXPECT_EQ(je::ExtractReal(all.ArrayElement(4)), 1.5);
    EXPECT_EQ(je::ExtractNode(all.ArrayElement(7)), json_null());
    // ExtractNode passes a null pointer through, while the typed accessors below throw on it.
    EXPECT_EQ(je::ExtractNode(nullptr), nullptr);
    struct AccessCase {
        std::function<void(const json_t *)> access;
        const char *name, *kind;
    } access[] = {
        {[](const json_t *j) { je::ExtractBool(j); }, "ExtractBool", "boolean"},
        {[](const json_t *j) { je::ExtractString(j); }, "ExtractString", "string"},
        {[](const json_t *j) { je::ExtractInteger(j); }, "ExtractInteger", "integer"},
        {[](const json_t *j) { je::ExtractReal(j); }, "ExtractReal", "real"},
    };
    for (const AccessCase &a : access) {
        std::string prefix = std::string("Node argument to JSONExtract::") + a.name;
        EXPECT_EQ(failure([&] { a.access(nullptr); }), "null: " + prefix + " is NULL");
        // Element 7 is a JSON null, so the pointer itself is valid. It gets past the null check
        // and fails on its type, for example with "Node argument to JSONExtract::ExtractBool is
        // not a JSON boolean."
        EXPECT_EQ(failure([&] { a.access(all.ArrayElement(7)); }),
                  "type: " + prefix + " is not a JSON " + a.kind + ".");
    }
    EXPECT_THROW(je::ExtractReal(all.ArrayElement(3)), je::InvalidNodeTypeException)
        << "an integer is not a real";
}

TEST(JSONExtract, AMissingMemberIsNamedByItsPathFromTheRequest)
{
    JSONNode doc(R"({"arguments":{"targets":[{"user":"a","password":"p"},{"user":"b"}],"empty":{}}})");
    // This is a borrowed reference that lives as long as doc, so it is not released.
    json_t *arguments = json_object_get(doc.Value(), "arguments");
    std::list<std::string> users;
    std::string password, user;
    auto walk = [&](const char *member) {
        // Each call makes a fresh spec for the given member. The first target has a password and
        // the second has none, so the failure must name index 1.
        return with(je::Node("targets"), {with(je::ArrayAll(), {je::Node(member, &password, false)})});
    };
    // From the extraction's own root without a scope, from the document's root within one.
    EXPECT_EQ(failure([&] { je::ExtractRoot(arguments).Extract(walk("password")); }),
              "null: targets[1].password is missing");
    {
        // While this object lives, paths are given from the top of doc, even when the extraction
        // starts further down.
        je::DocumentScope scope(doc.Value());
        EXPECT_EQ(failure([&] { je::ExtractRoot(arguments).Extract(walk("password")); }),
                  "null: arguments.targets[1].password is missing");
        EXPECT_EQ(failure([&] {
                      // The extraction starts at the second target itself and takes no array step,
                      // yet the text is the full path. It follows from where the object sits in
                      // the document, not from the steps of the spec.
                      je::ExtractRoot(json_array_get(json_object_get(arguments, "targets"), 1))
                          .Extract(je::Node("password", &password, false));
                  }),
                  "null: arguments.targets[1].password is missing");
        EXPECT_EQ(failure([&] {
                      je::ExtractRoot(arguments).Extract(
                          with(je::Node("empty"), {with(je::Node("deeper"), {je::Node("x", &user, true)})}));
                  }),
                  "null: arguments.empty.deeper is missing");
        EXPECT_EQ(failure([&] {
                      je::ExtractRoot(doc.Value())
                          .Extract(with(je::Node("arguments"),
                                        {with(je::Node("targets"),
                                              {with(je::ArrayIndex(0), {je::Node("x", &user, false)})})}));
                  }),
                  "null: arguments.targets[0].x is missing");
        // An object outside the document keeps its own paths.
        JSONNode other(R"({"a":{}})");
        EXPECT_EQ(
            failure([&] {
                // The scope covers only the tree of doc. "other" is not part of it, so the path
                // starts at its own root.
                je::ExtractRoot(other.Value()).Extract(with(je::Node("a"), {je::Node("b", &user, false)}));
            }),
            "null: a.b is missing");
    }
    // The scope ends with its block.
    EXPECT_EQ(failure([&] { je::ExtractRoot(arguments).Extract(walk("password")); }),
              "null: targets[1].password is missing");
}
