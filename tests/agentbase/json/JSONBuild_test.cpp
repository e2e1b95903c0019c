// The JSON builder: documents rendered from node trees as the agent layer
// writes them, the key rules of object and array parents, the failures of
// node creation and rendering with their exact texts, and the references
// held by nodes, keyed items and value slots.
#include "agentbase/json/JSONBuild.h"
#include "agentbase/json/JSONNode.h"

#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <string>

namespace jb = libcpp::JSONBuild;
using libcpp::JSONNode;
using libcpp::KeyedJSON;

namespace
{

// A caller's root slot, released also when rendering fails.
struct RootSlot {
    // A null slot counts as empty. BuildRoot releases whatever its slot held, so the slot must
    // never start out uninitialised.
    json_t *root = nullptr;
    ~RootSlot() { jb::ReleaseJSON(root); }
};

// Renders nodes into a fresh root and returns its compact text.
std::string rendered(const std::list<jb::BuildNode> &nodes)
{
    RootSlot slot;
    jb::BuildRoot(slot.root, nodes);
    // With false the JSONNode holds a reference of its own, so the slot's destructor still has one
    // to drop.
    return JSONNode(slot.root, false).ToString(false);
}

// The text of the exception f raises, with its type checked.
template <typename E> std::string failure(const std::function<void()> &f)
{
    // E is tried first, so a type derived from E passes as E. Another standard exception comes
    // back with a prefix, which makes the text comparison fail and shows what was raised instead.
    try {
        f();
    } catch (const E &e) {
        return e.what();
    } catch (const std::exception &e) {
        return std::string("(other exception) ") + e.what();
    }
    return "(no exception)";
}

} // namespace

TEST(JSONBuild, TypicalDocumentOfItemsInAnArray)
{
    std::list<KeyedJSON> items;
    for (const char *name : {"a", "b"}) {
        json_t *slot;
        // The slot is uninitialised and BuildRoot releases what it finds there. Without this call
        // it would release a stray pointer.
        jb::ClearJSON(slot);
        jb::BuildRoot(slot, {jb::Node("name", std::string(name)), jb::Node("size", 10),
                             jb::Node("ratio", 0.5), jb::Node("ok", true)});
        // The key is empty because the items go into an array, where a child with a key is
        // refused. The item holds its own reference, so the slot can be released right after,
        // which also sets it back to null.
        items.emplace_back("", slot);
        jb::ReleaseJSON(slot);
        EXPECT_EQ(slot, nullptr);
    }
    jb::BuildNode list = jb::ArrayNode("items");
    jb::AddChildren(list, items);
    jb::BuildNode meta = jb::Node("meta");
    meta.children.push_back(jb::Node("ver", std::string("1/2")));
    meta.children.push_back(jb::ArrayNode("none"));

    json_t *root;
    jb::ClearJSON(root);
    jb::BuildRoot(root, {list, meta});
    JSONNode doc(root, false);
    // The document is still rendered after this release, since doc was made with false and keeps
    // the tree alive by itself.
    jb::ReleaseJSON(root);
    EXPECT_EQ(doc.ToString(false), "{\"items\":[{\"name\":\"a\",\"size\":10,\"ratio\":0.5,\"ok\":true},"
                                   "{\"name\":\"b\",\"size\":10,\"ratio\":0.5,\"ok\":true}],"
                                   "\"meta\":{\"ver\":\"1/2\",\"none\":[]}}");
}

TEST(JSONBuild, RootMembersAndObjectChildren)
{
    // The root accepts members with an empty key, which an object node refuses for its children. A
    // node made without a key becomes the member "", and ArrayNode takes even a null key as "".
    EXPECT_EQ(rendered({jb::Node()}), "{\"\":{}}");
    EXPECT_EQ(rendered({}), "{}");
    EXPECT_EQ(rendered({jb::ArrayNode(nullptr)}), "{\"\":[]}");

    jb::BuildNode obj = jb::Node("o");
    // Children are set in list order, so of two equal keys the later value wins: 1 is replaced by
    // "later".
    obj.children = {jb::Node("k", 1L), jb::Node("k", std::string("later"))};
    EXPECT_EQ(rendered({obj}), "{\"o\":{\"k\":\"later\"}}");

    json_t *pre = json_pack("{s:i}", "x", 1);
    jb::BuildNode wrap = jb::Node("w", pre);
    // The node keeps its own reference to the prepared value, so the caller's can go before
    // rendering. Children added to such a node are dropped silently, whereas a scalar leaf with
    // children fails.
    json_decref(pre);
    wrap.children.push_back(jb::Node("ignored", true));
    EXPECT_EQ(rendered({wrap}), "{\"w\":{\"x\":1}}");

    jb::BuildNode single = jb::Node("s", std::string("v"));
    json_t *root = nullptr;
    EXPECT_EQ(jb::BuildRoot(root, single), root);
    // Passing true hands the caller's reference to the JSONNode, which is why no release follows
    // here.
    EXPECT_EQ(JSONNode(root, true).ToString(false), "{\"s\":\"v\"}");
}

TEST(JSONBuild, KeyedNodeFunctionsRefuseNullOrEmptyKeys)
{
    struct Case {
        std::function<void(const char *)> make;
        const char *text;
    } cases[] = {
        {[](const char *k) { jb::Node(k); }, "Key for Node method is NULL or empty"},
        {[](const char *k) { jb::Node(k, std::string("v")); }, "Key for Node(string) is NULL or empty"},
        {[](const char *k) { jb::Node(k, 1L); }, "Key for Node(int) method is NULL or empty"},
        {[](const char *k) { jb::Node(k, 1); }, "Key for Node(int) method is NULL or empty"},
        {[](const char *k) { jb::Node(k, 1.0); }, "Key for Node(double) method is NULL or empty"},
        {[](const char *k) { jb::Node(k, false); }, "Key for Node(bool) method is NULL or empty"},
        {[](const char *k) { jb::Node(k, json_null()); }, "Key for Node method is NULL or empty"},
    };
    // Each maker runs with both keys. The cast gives the two list elements one common type; a bare
    // nullptr next to "" would leave the loop's type undeducible.
    for (const Case &c : cases)
        for (const char *key : {static_cast<const char *>(nullptr), ""})
            EXPECT_EQ(failure<std::invalid_argument>([&] { c.make(key); }), c.text);
}

TEST(JSONBuild, ValuesJanssonRefusesFailAtNodeCreation)
{
    const char *value = "Could not create a JSON value node";
    // Jansson returns no value for bytes that are not UTF-8, for NaN and for infinity. The node
    // maker turns that into an exception at once, so such a value never gets into a tree.
    EXPECT_EQ(failure<jb::NodeCreationFailure>([] { jb::Node("s", std::string("\xff\xfe")); }), value);
    EXPECT_EQ(failure<jb::NodeCreationFailure>([] { jb::Node("r", std::nan("")); }), value);
    EXPECT_EQ(failure<jb::NodeCreationFailure>([] { jb::Node("r", HUGE_VAL); }), value);
    const char *pre = "No previously rendered JSON was provided.";
    EXPECT_EQ(failure<jb::NodeCreationFailure>([] { jb::Node("p", static_cast<json_t *>(nullptr)); }), pre);

    // NUL bytes are kept in a string leaf.
    json_t *root = nullptr;
    // The length is given because building the string from the literal alone would stop at the NUL
    // and leave only "a".
    jb::BuildRoot(root, jb::Node("s", std::string("a\0b", 3)));
    EXPECT_EQ(json_string_length(json_object_get(root, "s")), 3u);
    json_decref(root);
}

TEST(JSONBuild, ChildRulesSurfaceWhenTheTreeIsRendered)
{
    jb::BuildNode leaf = jb::Node("leaf", 1L);
    // The list of children is a plain member, so adding to it checks nothing. The parent's rules
    // are applied when the tree is rendered.
    leaf.children.push_back(jb::Node("c", 2L)); // accepted here, refused below
    EXPECT_EQ(failure<std::logic_error>([&] { rendered({leaf}); }),
              "Trying to build a leaf JSON node with children");

    jb::BuildNode obj = jb::Node("o");
    obj.children.push_back(jb::ArrayNode(""));
    EXPECT_EQ(failure<jb::MissingKeyException>([&] { rendered({obj}); }),
              "Non-empty key is required for target in node list");

    jb::BuildNode arr = jb::ArrayNode("a");
    arr.children.push_back(jb::Node("k", true));
    EXPECT_EQ(failure<jb::SuppliedKeyException>([&] { rendered({arr}); }),
              "Key must be omitted for target in array");

    // The key exceptions are builder exceptions, not addition failures.
    try {
        rendered({arr});
    } catch (const jb::NodeAdditionFailure &) {
        ADD_FAILURE() << "caught as an addition failure";
    } catch (const jb::Exception &) {
    }
}

TEST(JSONBuild, FailedRenderingLeavesThePartlyFilledRootToTheCaller)
{
    jb::BuildNode bad = jb::Node("bad", 1L);
    bad.children.push_back(jb::Node());
    json_t *root = nullptr;
    // Members are rendered in order and nothing is rolled back. "first" is already in the root
    // when "bad" fails, so the caller must release the root after an exception too.
    EXPECT_THROW(jb::BuildRoot(root, {jb::Node("first", std::string("kept")), bad}), std::logic_error);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(JSONNode(root, false).ToString(false), "{\"first\":\"kept\"}");
    jb::ReleaseJSON(root);

    // A root member key that is not valid UTF-8 cannot be inserted.
    jb::BuildNode badKey = jb::Node("\xff", 1L);
    EXPECT_EQ(failure<jb::NodeAdditionFailure>([&] { rendered({badKey}); }),
              "Could not add JSON child node to root.");
    jb::BuildNode parent = jb::Node("p");
    parent.children.push_back(badKey);
    EXPECT_EQ(failure<jb::NodeAdditionFailure>([&] { rendered({parent}); }),
              "Could not add JSON child node.");
}

TEST(JSONBuild, BuildRootReleasesWhatTheSlotHeld)
{
    json_t *old = json_object();
    // The count is now 2, one for the slot and one for this test. BuildRoot drops the slot's,
    // leaving 1. Without the extra reference the object would be freed and reading its count would
    // be invalid. It also keeps the address taken, so the new root must differ.
    json_incref(old);
    json_t *root = old;
    jb::BuildRoot(root, jb::Node("n", 1L));
    EXPECT_NE(root, old);
    EXPECT_EQ(old->refcount, 1u) << "the slot's reference was dropped";
    json_decref(old);
    json_decref(root);
}

TEST(JSONBuild, RenderingTwiceAppendsArrayChildrenAgain)
{
    jb::BuildNode arr = jb::ArrayNode("a");
    json_t *one = json_integer(1);
    jb::AddChild(arr, one);
    json_decref(one);
    // Passing arr copies the node, but the copy shares the same underlying array. The first
    // rendering appends 1 to it and the second appends 1 again, giving [1,1]. A tree with array
    // children should therefore be rendered once.
    EXPECT_EQ(rendered({arr}), "{\"a\":[1]}");
    EXPECT_EQ(rendered({arr}), "{\"a\":[1,1]}");

    jb::BuildNode obj = jb::Node("o");
    obj.children.push_back(jb::Node("k", 1L));
    EXPECT_EQ(rendered({obj}), rendered({obj})) << "object members are set again, not added";
}

TEST(JSONBuild, AttachingRenderedValuesKeepsKeysAndOrder)
{
    json_t *v = json_string("x");
    std::list<KeyedJSON> items{KeyedJSON("k1", v), KeyedJSON("k2", "y")};
    json_decref(v);

    jb::BuildNode obj = jb::Node("o");
    // AddChildren returns its parent, so calls can be chained, and an empty list leaves the parent
    // unchanged.
    EXPECT_EQ(&jb::AddChildren(obj, {}), &obj);
    EXPECT_TRUE(obj.children.empty());
    EXPECT_EQ(&jb::AddChildren(obj, items), &obj);
    jb::AddChild(obj, KeyedJSON("k3", std::string("z")));
    EXPECT_EQ(rendered({obj}), "{\"o\":{\"k1\":\"x\",\"k2\":\"y\",\"k3\":\"z\"}}");
    EXPECT_EQ(rendered(jb::ToBuildNodes(items)), "{\"k1\":\"x\",\"k2\":\"y\"}");

    // An item without a value stops the attaching; the items before it stay.
    std::list<KeyedJSON> broken{KeyedJSON("", "a"), KeyedJSON("", static_cast<const char *>(nullptr)),
                                KeyedJSON("", "c")};
    jb::BuildNode arr = jb::ArrayNode("a");
    EXPECT_EQ(failure<jb::NodeCreationFailure>([&] { jb::AddChildren(arr, broken); }),
              "No previously rendered JSON was provided.");
    EXPECT_EQ(rendered({arr}), "{\"a\":[\"a\"]}");
    EXPECT_THROW(jb::AddChild(arr, static_cast<json_t *>(nullptr)), jb::NodeCreationFailure);
    EXPECT_THROW(jb::ToBuildNodes(broken), jb::NodeCreationFailure);
}

TEST(JSONBuild, ValueSlotsAndMakers)
{
    json_t *slot;
    struct Case {
        std::function<void(json_t *&)> make;
        const char *want; // null: no value
    } cases[] = {
        {[](json_t *&s) { jb::MakeJSONString(s, "t/x"); }, "t/x"},
        {[](json_t *&s) { jb::MakeJSONString(s, static_cast<const char *>(nullptr)); }, "null"},
        {[](json_t *&s) { jb::MakeJSONString(s, "\xc3"); }, nullptr},
        {[](json_t *&s) { jb::MakeJSONString(s, std::string("\xc3")); }, nullptr},
        {[](json_t *&s) { jb::MakeJSONNull(s); }, "null"},
        {[](json_t *&s) { jb::MakeJSONObject(s); }, "{}"},
        {[](json_t *&s) { jb::MakeJSONArray(s); }, "[]"},
        {[](json_t *&s) { jb::MakeJSONInt(s, -3); }, "-3"},
        {[](json_t *&s) { jb::MakeJSONReal(s, 0.25); }, "0.25"},
        {[](json_t *&s) { jb::MakeJSONReal(s, -HUGE_VAL); }, nullptr},
        {[](json_t *&s) { jb::MakeJSONBoolean(s, false); }, "false"},
    };
    for (const Case &c : cases) {
        // The makers get a cleared slot each round, so a null slot afterwards means that the value
        // was refused.
        jb::ClearJSON(slot);
        c.make(slot);
        if (c.want == nullptr)
            EXPECT_EQ(slot, nullptr);
        else
            EXPECT_EQ(JSONNode(slot, false).ToString(false), c.want);
        jb::ReleaseJSON(slot);
        jb::ReleaseJSON(slot); // a second release finds nothing to drop
    }

    jb::ClearJSON(slot);
    jb::MakeJSONString(slot, std::string("a\0b", 3));
    EXPECT_EQ(json_string_length(slot), 3u);
    jb::ReleaseJSON(slot);
    // Jansson keeps one shared true value, so the pointers can be compared and nothing needs
    // releasing. The string made next is a new reference that the caller must drop.
    EXPECT_EQ(jb::NewJSONBoolean(true), json_true());
    json_t *s = jb::NewJSONString(std::string());
    EXPECT_STREQ(json_string_value(s), "");
    json_decref(s);
}
