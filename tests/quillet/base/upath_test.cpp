// Path values: Unix and server-side kinds, the root element, comparison,
// joining, slicing, normalising, the reparse cache and path lists.
#include "quillet/base/upath.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "quillet/base/upath_unix.h"
#include "tests/quillet/logcapture.h"

namespace {

// The separator defaults to "/" whatever the kind, so a Windows path "C:\w" is compared in its
// "C:/w" form unless a test passes a backslash.
std::string img(const upath &p, char sep = '/')
{
    return p.image(sep).c_str();
}

// Walks by numelems(), so a counted root is included: "/a/b" gives a, b normally, but "/", a, b
// when the path was made with the root element.
std::vector<std::string> elems(const upath &p)
{
    std::vector<std::string> r;
    for (int i = 0; i < p.numelems(); i++) r.push_back(p.elem(i).c_str());
    return r;
}

// Restores the process-wide switches a test changed.
struct switches {
    // Runs on an early return from a failed ASSERT too, so one test's switches can't leak into the
    // next. It sets both to false and doesn't bring back earlier values.
    ~switches()
    {
        upath::settracing(false);
        upath::setslashinelements(false);
    }
};

TEST(UpathTest, UnixTextFormsAndAttributes)
{
    // Doubled separators leave no empty element, so "a//b/" holds just a and b. "/" has no
    // elements but is both rooted and trailing, and still prints as one separator, not two.
    struct {
        const char *text;
        std::vector<std::string> elements;
        bool rooted, trailing;
        const char *slash, *backslash;
    } cases[] = {
        {"/usr/lib", {"usr", "lib"}, true, false, "/usr/lib", "\\usr\\lib"},
        {"a//b/", {"a", "b"}, false, true, "a/b/", "a\\b\\"},
        {"/", {}, true, true, "/", "\\"},
        {"", {}, false, false, "", ""},
        {"plain", {"plain"}, false, false, "plain", "plain"},
        {"//x//", {"x"}, true, true, "/x/", "\\x\\"},
    };
    for (auto &c : cases) {
        upath p(c.text);
        EXPECT_EQ(p.kind(), 1) << c.text;
        EXPECT_EQ(elems(p), c.elements) << c.text;
        EXPECT_EQ(p.isabsolute(), c.rooted) << c.text;
        EXPECT_EQ(p.isfullpath(), c.rooted) << c.text;
        EXPECT_EQ(p.hastrailingsep(), c.trailing) << c.text;
        EXPECT_EQ(img(p), c.slash) << c.text;
        EXPECT_EQ(img(p, '\\'), c.backslash) << c.text;
        // The length is that of the printed form without the closing zero, not of the text given:
        // "a//b/" has 5 characters but counts as 4, for "a/b/".
        EXPECT_EQ(p.unix_imagelength(), (int)strlen(c.slash));
    }
    EXPECT_TRUE(upath("/").isroot());
    // Having no elements is not enough to be empty: "/" has none either, but its root attribute
    // makes it a path.
    EXPECT_FALSE(upath("/").isempty());
    EXPECT_TRUE(upath("").isempty());
    EXPECT_TRUE(upath().isempty());
    EXPECT_EQ(upath().kind(), 1);
    EXPECT_TRUE(upath("a//b") == upath("a/b"));

    upath p("/a/b");
    p.settrailingsep(true);
    EXPECT_EQ(img(p), "/a/b/");
    p.settrailingsep(false);
    // Root and trailing separator are attributes beside the elements, so clearing them changes the
    // printed form and leaves a and b alone.
    p.setabsolute(false);
    EXPECT_EQ(img(p), "a/b");
}

TEST(UpathTest, RootElementShowsTheRootAsElementZero)
{
    // The third argument makes the root count as an element. It then takes index 0 and moves the
    // others up by one.
    upath root("/", 1, 1);
    EXPECT_EQ(root.numelems(), 1);
    ustring text;
    int type = 0;
    ASSERT_TRUE(root.elemtyped(0, text, type));
    EXPECT_EQ(text, ustring("/"));
    EXPECT_EQ(type, 8);
    // The last element is returned, which is the root itself when it is counted. Without counting
    // there is no element to return, so the result is empty.
    EXPECT_EQ(root.stripdir(), ustring("/"));
    EXPECT_EQ(upath("/").stripdir(), ustring(""));

    upath p("/a/b", 1, 1);
    EXPECT_EQ(elems(p), (std::vector<std::string>{"/", "a", "b"}));
    // Searches by element type and gives the first index that has it: the root has type 8 at 0,
    // the first ordinary element type 7 at 1. A type that is absent gives -1.
    EXPECT_EQ(p.elemindex(8), 0);
    EXPECT_EQ(p.elemindex(7), 1);
    EXPECT_EQ(p.elemindex(3), -1);
    EXPECT_EQ(upath("/a/b").elemindex(3), -1);
    // Valid indexes here are 0 to 2. Past the end elemtyped() returns false, while elem() has no
    // way to report it and gives an empty string.
    EXPECT_FALSE(p.elemtyped(3, text, type));
    EXPECT_EQ(p.elem(9), ustring(""));
    EXPECT_EQ(p.stripdir(), ustring("b"));
    EXPECT_EQ(upath("a/b", 1, 1).numelems(), 2); // not rooted: no root element

    // Slices count the root too; slice(0, 0) is the root alone.
    EXPECT_EQ(img(p.slice(0, 0)), "/");
    EXPECT_EQ(p.slice(0, 0).numelems(), 1);
    // Both ends are inclusive, so 0 to 1 is the root plus a. An end past the last element, such as
    // 9, is cut back to it.
    EXPECT_EQ(img(p.slice(0, 1)), "/a");
    EXPECT_EQ(elems(p.slice(0, 9)), (std::vector<std::string>{"/", "a", "b"}));

    // A counted root of another path roots an empty one.
    upath target;
    target.push_back_path(p);
    EXPECT_EQ(img(target), "/a/b");
}

TEST(UpathTest, ServerSidePathsAlwaysWriteSlashes)
{
    upath p("/store/x/y", 5);
    // kind() reports 1 although the path was made with 5, so it can't tell a server-side path from
    // a plain Unix one. What differs is the printed form, which ignores the separator asked for.
    EXPECT_EQ(p.kind(), 1);
    EXPECT_EQ(img(p, '\\'), "/store/x/y");
    EXPECT_EQ(img(upath("rel/", 5), '\\'), "rel/");
    upath copy = p; // a copy is a plain Unix path
    EXPECT_EQ(img(copy, '\\'), "\\store\\x\\y");
    EXPECT_TRUE(copy == p);
    upath assigned;
    // Assignment, and construction from the implementation object below, drop the server-side
    // behaviour just as the copy constructor does.
    assigned = p;
    EXPECT_EQ(img(assigned, '\\'), "\\store\\x\\y");
    EXPECT_EQ(img(upath(*p.getimpl()), '\\'), "\\store\\x\\y");
}

TEST(UpathTest, ComparisonModesAndOrder)
{
    kptest::logcapture log;
    upath upper("A/b"), lower("a/b");
    // Mode 0 is exact. Mode 1 follows the kind: case counts for Unix paths but not for the Windows
    // pair below. Mode 3 ignores case even between Unix paths.
    EXPECT_FALSE(upper.equals(lower, 0));
    EXPECT_FALSE(upper.equals(lower, 1));
    EXPECT_TRUE(upper.equals(lower, 3));
    EXPECT_FALSE(upper == lower);
    EXPECT_TRUE(upper != lower);
    upath wa("C:\\Dir", 2), wb("c:\\dir", 2);
    EXPECT_TRUE(wa.equals(wb, 1));
    EXPECT_FALSE(wa.equals(wb, 0));
    // Different kinds: exact comparison, with a line on channel 6.
    EXPECT_FALSE(upath("c:/dir").equals(wb, 1));
    EXPECT_TRUE(log.has("upath_base::compare() Different object kinds being compared! 1 and 2.")) << log.all();
    EXPECT_FALSE(upath("a").equals(upath("a/b"), 0));
    EXPECT_TRUE(upath("/").equals(upath(""), 0)); // no elements on either side
    EXPECT_TRUE(upath("/a") == upath("a"));       // attributes are not compared

    // Fewer elements first, then the exact "/" forms.
    EXPECT_TRUE(upath("/z") < upath("a/b"));
    // The order is finer than ==, which ignores the root: both paths have two elements, and "/"
    // sorts before "a" by byte value. As keys of a std::map, "/a/b" and "a/b" are therefore two
    // entries.
    EXPECT_TRUE(upath("/a/b") < upath("a/b"));
    EXPECT_FALSE(upath("a/b") < upath("/a/b"));
    EXPECT_TRUE(upath("B") < upath("a"));

    EXPECT_TRUE(upath("/a/b").isunder(upath("/a")));
    EXPECT_FALSE(upath("/a").isunder(upath("/a")));
    // The test goes by whole elements, not by text: "/ab/c" begins with the characters "/a", but
    // its first element is ab. A path is not under itself either.
    EXPECT_FALSE(upath("/ab/c").isunder(upath("/a")));
    EXPECT_TRUE(upath("/a").isunder(upath("/")));
}

TEST(UpathTest, JoiningAndDerivedPaths)
{
    kptest::logcapture log;
    // Joining "." adds nothing and is no reason for a log line, which the count of 0 confirms
    // before the next join writes some.
    EXPECT_EQ(img(upath("/x") / upath(".")), "/x");
    EXPECT_EQ(log.count("upath_base"), 0);
    // An absolute right side is reported twice in the log but still appended, with its root
    // dropped, so the caller gets a usable path and no error value.
    EXPECT_EQ(img(upath("/x") / upath("/y")), "/x/y");
    EXPECT_TRUE(log.has("upath_base::operator/() '/x' / '/y' - path to append is not relative")) << log.all();
    EXPECT_TRUE(log.has("upath_base operator/ '/x' / '/y' bah")) << log.all();
    // The trailing separator of a join comes from the right side: "b/c/" brings one along, and the
    // one of "a/" is lost once b follows.
    EXPECT_EQ(img(upath("a") / upath("b/c/")), "a/b/c/");
    EXPECT_EQ(img(upath("a/") / upath("b")), "a/b");
    EXPECT_EQ(img(upath() / upath("b")), "b");
    EXPECT_EQ(img(upath("a").join(upath())), "a");
    EXPECT_EQ(img(upath("C:\\w", 2) / upath("f")), "C:/w/f");
    // The result is of the Unix kind even when the left side is a Windows path, so code that needs
    // the Windows rules must not rely on the joined path for them.
    EXPECT_EQ((upath("C:\\w", 2) / upath("f")).kind(), 1);
    EXPECT_EQ(img(upath(upath("/a"), "b")), "/a/b");

    struct {
        const char *text;
        int i, j;
        const char *slice;
    } slices[] = {
        {"/a/b/c", 1, 9, "/b/c"}, {"/a/b/c", 0, 0, "/a"}, {"/a/b/c/", 2, 1, "/"}, {"a/b/c", -3, 1, "a/b"},
    };
    // Indexes are inclusive and cut to the valid range: 9 becomes 2, and -3 becomes 0. The root
    // stays even when the first element is left out ("/b/c"), and the trailing separator stays
    // only if the slice reaches the end. With i above j no elements remain, but both attributes
    // do, giving "/".
    for (auto &c : slices) EXPECT_EQ(img(upath(c.text).slice(c.i, c.j)), c.slice) << c.text;
    EXPECT_EQ(upath("/a/b/c/").slice(2, 1).numelems(), 0);

    struct {
        const char *text, *parent;
    } parents[] = {{"/a/b", "/a"}, {"/a/b/", "/a"}, {"/", "/"}, {"a", ""}, {"a/b", "a"}};
    // The last element goes together with the trailing separator, so "/a/b/" gives "/a". The root
    // is its own parent, and a single relative element has an empty one; a loop climbing upwards
    // must stop on both.
    for (auto &c : parents) EXPECT_EQ(img(upath(c.text).parent()), c.parent) << c.text;

    struct {
        const char *text, *normal;
    } normals[] = {{"a/./b/../c", "a/c"}, {"../a", "../a"},   {"./a/.", "./a"}, {"/a/../..", "/"},
                   {"a/../../b", "b"},    {"/x/./y", "/x/y"}, {"../../a", "../../a"}};
    // A ".." removes the element before it: "a/./b/../c" becomes "a/c". At the root there is
    // nothing left to remove, so "/a/../.." ends at "/", while a relative path keeps its leading
    // ".." and also a leading ".".
    for (auto &c : normals) EXPECT_EQ(img(upath(c.text).normalize()), c.normal) << c.text;
    // A counted root must not be taken for an ordinary element here, or it would be written twice.
    EXPECT_EQ(img(upath("/a/b", 1, 1).normalize()), "/a/b");
    EXPECT_TRUE(upath("/").normalize().isroot());

    upath u("/a/b/c");
    // The first element already has type 7, so the split falls at index 0. With the last flag true
    // both calls give the whole path; with it false neither has elements, though the first still
    // prints its root. A type that doesn't occur gives an empty path without a root.
    EXPECT_EQ(img(u.sliceattype(7, true, false)), "/");
    EXPECT_EQ(img(u.sliceattype(7, true, true)), "/a/b/c");
    EXPECT_EQ(img(u.sliceattype(7, false, true)), "/a/b/c");
    EXPECT_EQ(u.sliceattype(7, false, false).numelems(), 0);
    EXPECT_TRUE(u.sliceattype(3, true, true).isempty());
}

TEST(UpathTest, ChangesThroughTheHandle)
{
    switches restore;
    kptest::logcapture log;
    upath p;
    // On an empty path "/" sets the root attribute and appends no element, so a path can be built
    // up from its pieces starting with the root.
    EXPECT_TRUE(p.push_back("/"));
    EXPECT_TRUE(p.isabsolute());
    EXPECT_TRUE(p.push_back("a"));
    // This message goes to stderr, not to the log, so it has to be captured separately. The call
    // still returns true: ignoring the root isn't treated as a failure.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(p.push_back("/")); // a root on a path with elements is ignored
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Attempt to added root element to non-empty path"), std::string::npos) << err;
    EXPECT_EQ(img(p), "/a");
    EXPECT_FALSE(p.push_back(""));
    EXPECT_TRUE(log.has("upath::push_back() Attempt to push_back empty path element!")) << log.all();
    // An unexpected type is only logged; the element is appended all the same, as the image "/a/s"
    // shows.
    EXPECT_TRUE(p.push_back("s", 3));
    EXPECT_TRUE(log.has("upath_unix::push_back() Attempt to push_back element with type 3!")) << log.all();
    EXPECT_EQ(img(p), "/a/s");

    // With slashes allowed in elements the root test is skipped, and the Unix
    // kind refuses "/" in the middle itself.
    upath::setslashinelements(true);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(p.push_back("/"));
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("upath_unix::pushback found dirsep in middle of string '/a/s'"), std::string::npos) << err;
    upath::setslashinelements(false);

    // With true, the separator in front of the removed element stays as a trailing one: "/a/s"
    // becomes "/a/", not "/a".
    p.pop_back(true);
    EXPECT_EQ(img(p), "/a/");
    p.pop_back();
    EXPECT_EQ(img(p), "/"); // rooted, trailing separator kept
    upath q("/a/b/c");
    // Taking the first element off also takes the root, so what remains is a relative path.
    q.pop_front();
    EXPECT_EQ(img(q), "b/c");

    upath rel("b/c/");
    // The text is parsed, so "x/a" adds two elements in their order. The trailing separator
    // remains that of the path itself: "a/" in front of "b" gives "a/b", without one.
    EXPECT_TRUE(rel.push_front("x/a"));
    EXPECT_EQ(img(rel), "x/a/b/c/");
    upath rel2("b");
    EXPECT_TRUE(rel2.push_front("a/"));
    EXPECT_EQ(img(rel2), "a/b");
    upath abs("/b");
    // A prefix can't go before a root, so the call fails, logs the reason and leaves the path as
    // it was.
    EXPECT_FALSE(abs.push_front("a"));
    EXPECT_TRUE(log.has("upath::push_front() Attempt to a push a path segment in front of an absolute path!"));
    EXPECT_EQ(img(abs), "/b");

    // The Unix kind's own push_back takes an empty element without appending it.
    upath_unix raw;
    // Returns true where the handle's push_back("") above returns false, so success at this level
    // doesn't mean that an element was added; the size shows it.
    EXPECT_TRUE(raw.push_back("", 7));
    EXPECT_EQ(raw.size(), 0);
    EXPECT_TRUE(log.has("upath_unix::push_back() Attempt to push_back empty path element!")) << log.all();
}

TEST(UpathTest, AbsoluteRelativeAndMountPaths)
{
    switches restore;
    kptest::logcapture log;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(img(upath("x/y").makeabsolute()), std::string(cwd) + "/x/y");
    EXPECT_EQ(img(upath("/x/y").makeabsolute()), "/x/y");
    // Only the root is removed; nothing is worked out against the working directory, and the
    // trailing separator stays.
    EXPECT_EQ(img(upath("/x/y/").makerelative()), "x/y/");
    EXPECT_EQ(img(upath("x").makerelative()), "x");

    // Switched on before the calls whose trace lines are checked below, and switched off by
    // restore when the test ends.
    upath::settracing(true);
    EXPECT_EQ(img(upath::getMountPath(upath("/a/b"))), "/");
    EXPECT_EQ(img(upath::getMountPath(upath("rel"))), "/");
    EXPECT_EQ(img(upath::getMountPath(upath("/"))), "/");
    EXPECT_TRUE(log.has("upath::getMountPath(/a/b) returning '/'")) << log.all();
    EXPECT_TRUE(upath("/a").isResolvablePath());
    EXPECT_TRUE(log.has("upath::isResolvablePath() '/a' IS A resolvable path")) << log.all();
    EXPECT_TRUE(upath("/a").isCreatableForRestore());
    EXPECT_TRUE(log.has("upath::isCreatableForRestore() '/a' IS creatable for restore")) << log.all();

    EXPECT_FALSE(upath("/d/*").hasReparsePoint());
    EXPECT_FALSE(upath("rel").hasReparsePoint());
    // Two calls were made above, one absolute and one relative, and together they may write this
    // line once only.
    EXPECT_EQ(log.count("upath::hasReparsePoint using cache size of 1000"), 1) << log.all();
    EXPECT_TRUE(log.has("upath::hasReparsePoint called for /d")) << log.all();
    EXPECT_TRUE(log.has("upath::hasReparsePoint() called on a relative path 'rel'. You may not get the expected result."))
        << log.all();
    upath::SetNeedToCheckForCrossVolReparsePoints(true);
    upath::setReparseCacheEnabled(false);
    EXPECT_TRUE(log.has("upath::SetNeedToCheckForCrossVolReparsePoints(T)"));
    EXPECT_TRUE(log.has("upath::setReparseCacheEnabled(F)"));
    EXPECT_EQ(img(upath::getMountPath(upath("/q"))), "/");
    // The switches helper doesn't cover this setting, so it is put back by hand.
    upath::SetNeedToCheckForCrossVolReparsePoints(false);
}

TEST(UpathTest, ReparseCacheIsBounded)
{
    kptest::logcapture log;
    int32_t v = 0;
    EXPECT_FALSE(upath::reparsecache_lookup(upath("/a"), v));
    EXPECT_TRUE(upath::reparsecache_insert(upath("/a/b/"), false, 5));
    EXPECT_TRUE(upath::reparsecache_lookup(upath("/a/b"), v)); // keyed without the trailing separator
    EXPECT_EQ(v, 5);
    EXPECT_TRUE(upath::reparsecache_insert(upath("/a/b/c"), true, 6)); // stored under the parent
    EXPECT_TRUE(upath::reparsecache_lookup(upath("/a/b"), v));
    EXPECT_EQ(v, 6);
    // The one key held so far is "/a/b", because "/a/b/c" was stored under that parent and only
    // changed its value. The loop adds "/n0" to "/n999", which makes 1001. The last insert still
    // succeeds with 1000 held, so the limit refuses new keys only above that number.
    for (int i = 0; i < 1000; i++) EXPECT_TRUE(upath::reparsecache_insert(upath(ustring::sprintf("/n%d", i)), false, i));
    // 1001 entries held: no new key, but an existing one still changes.
    EXPECT_FALSE(upath::reparsecache_insert(upath("/late"), false, 1));
    EXPECT_TRUE(upath::reparsecache_insert(upath("/n3"), false, 33));
    EXPECT_TRUE(upath::reparsecache_lookup(upath("/n3"), v));
    EXPECT_EQ(v, 33);
    // The second argument limits the entries printed, not the size reported: the heading says
    // 1001, two "->" lines follow, and "...more..." stands for the rest.
    upath::reparsecache_dump("cache", 2);
    EXPECT_TRUE(log.has("cache, size=1001")) << log.all();
    EXPECT_EQ(log.count(" -> "), 2) << log.all();
    EXPECT_TRUE(log.has("  ...more...")) << log.all();
}

TEST(UpathTest, ListsDumpsAndPieces)
{
    kptest::logcapture log;
    std::vector<upath> paths{upath("a"), upath("/b/c")};
    // Each path is quoted and followed by a space, the last one too, so the text ends in a space.
    EXPECT_EQ(upath::listimage(paths), ustring("'a' '/b/c' "));
    EXPECT_EQ(upath::imagelist(paths), (std::vector<ustring>{"a", "/b/c"}));
    stringlist texts(std::vector<ustring>{"x/y", "/z"});
    // Returns how many paths were added, 2, and not the new length of 4; those already in the list
    // stay in front.
    EXPECT_EQ(upath::appendpaths(paths, texts), 2);
    ASSERT_EQ(paths.size(), 4u);
    EXPECT_EQ(img(paths[3]), "/z");

    upath::printlist(paths, "list of %d", 4);
    EXPECT_TRUE(log.has("list of 4"));
    EXPECT_TRUE(log.has("   x/y"));
    std::map<upath, upath> m{{upath("/k"), upath("/v")}};
    upath::printmap(m, "map");
    EXPECT_TRUE(log.has("   '/k' -> '/v'")) << log.all();
    std::map<upath, std::vector<upath>> mm{{upath("/k"), {upath("/v1"), upath("/v2")}}};
    // The key gets a line of its own, with its values indented below it, unlike printmap, which
    // writes key and value on one line.
    upath::printmultimap(mm, "multimap");
    EXPECT_TRUE(log.has("   '/k'"));
    EXPECT_TRUE(log.has("        /v2"));

    // Empties the log so that the checks below, above all the one for a line that must not appear,
    // see nothing but the dump.
    log.clear();
    upath("/a/b/").dump("mine");
    std::vector<std::string> want{"-- dumping mine upath --", "  upath elements:", "    0: 'a'", "    1: 'b'",
                                  "  upath attrs:", "    isAbs=true, startsWithDirSep=true, endsWithDirsep=true",
                                  "  upath.image() = '/a/b/'"};
    for (const std::string &w : want) EXPECT_TRUE(log.has(w)) << w << "\n" << log.all();
    EXPECT_FALSE(log.has("--- Dumping")) << log.all();

    stringlist pieces(std::vector<ustring>{"a&amp;b", "x&y", "&lt;z&gt;"});
    // With true, entities in each piece are decoded after the splitting, and a bare "&" that
    // starts no entity passes unchanged. With false the pieces come back as they were.
    stringlist decoded = upath_base::splitpieces(pieces, true);
    EXPECT_EQ(decoded[0], ustring("a&b"));
    EXPECT_EQ(decoded[1], ustring("x&y"));
    EXPECT_EQ(decoded[2], ustring("<z>"));
    EXPECT_EQ(upath_base::splitpieces(pieces, false)[0], ustring("a&amp;b"));
}

TEST(UpathTest, UnknownKindsHoldNothing)
{
    kptest::logcapture log;
    // Kind 3 has no implementation, so the handle holds a null pointer. The calls below must all
    // cope with that: queries answer as for an empty path, kind() gives 0, and adding an element
    // is refused.
    upath p("a/b", 3);
    EXPECT_TRUE(log.has("upath_base::init_helper() (3) returning nul impl!")) << log.all();
    EXPECT_EQ(p.getimpl(), nullptr);
    EXPECT_EQ(p.kind(), 0);
    EXPECT_TRUE(p.isempty());
    EXPECT_EQ(p.numelems(), 0);
    EXPECT_FALSE(p.push_back("x"));
    EXPECT_EQ(img(p), "");
    upath copy = p;
    EXPECT_EQ(copy.getimpl(), nullptr);
    // A right side without an implementation joins like an empty path, so the left side comes back
    // unchanged.
    EXPECT_EQ(img(upath("/a") / p), "/a");
}

} // namespace

// Builds the path straight from a name and checks that nothing differs from parsing "/" plus that
// name. The names hold no "/", so each must stay one element; "." and ".." are kept as they are,
// and a backslash is an ordinary character.
TEST(UpathTest, RootedEntryIsWhatTheTextParsesTo)
{
    for (const char *name : {"a", "file.txt", ".", "..", "with space", "back\\slash"}) {
        upath parsed(ustring((std::string("/") + name).c_str()));
        upath built = upath::rootedentry(ustring(name));
        ASSERT_NE(built.getimpl(), nullptr) << name;
        EXPECT_EQ(built.kind(), parsed.kind()) << name;
        EXPECT_EQ(built.getimpl()->attributes(), parsed.getimpl()->attributes()) << name;
        EXPECT_EQ(elems(built), elems(parsed)) << name;
        EXPECT_EQ(img(built), img(parsed)) << name;
    }
}

TEST(UpathTest, AssigningATemporaryTakesItsValue)
{
    upath a(ustring("/x/y"));
    // The old path is rooted and the new one is not but has a trailing separator, so the result
    // shows that attributes are replaced along with the elements, not merged.
    a = upath(ustring("rel/z/"));
    EXPECT_EQ(img(a), "rel/z/");
    EXPECT_EQ(elems(a), (std::vector<std::string>{"rel", "z"}));
    // The kind comes over too, so a handle isn't bound to the kind it was made with.
    a = upath(ustring("C:\\w"), upath::windowskind);
    EXPECT_EQ(a.kind(), upath::windowskind);
}

TEST(UpathTest, ClearGivesTheDefaultPathFromEveryKind)
{
    upath fresh;
    // The last entry has no implementation at all, so clear() must make a new one there and can't
    // just empty what it finds.
    const upath cases[] = {upath(ustring("/a/b/"), upath::unixkind, 1), upath(ustring("/srv/x"), upath::peldkind),
                           upath(ustring("C:\\w"), upath::windowskind), upath(ustring("x"), 3)};
    for (const upath &c : cases) {
        upath p = c;
        p.clear();
        // Needed before the lines below: typeid on a dereferenced null pointer throws, and the
        // attribute call would go through null.
        ASSERT_NE(p.getimpl(), nullptr);
        EXPECT_EQ(p.kind(), upath::unixkind);
        // Plain Unix and server-side paths both report kind 1, so only the dynamic type shows that
        // a plain one is left.
        EXPECT_EQ(typeid(*p.getimpl()), typeid(*fresh.getimpl()));
        EXPECT_EQ(p.getimpl()->attributes(), 0u);
        EXPECT_EQ(p.numelems(), 0);
        EXPECT_TRUE(p == fresh);
        EXPECT_TRUE(p.push_back(ustring("n")));
        EXPECT_EQ(img(p), "n");
    }
}

// A path made from a parent and a name keeps its "/" form; every change of
// the path, and every way of copying it, must leave that form what the
// elements give.
TEST(UpathTest, AChildsKeptSlashFormFollowsEveryChange)
{
    switches restore;
    kptest::logcapture log;
    // Gives 200 elements and 1690 bytes of text, so the kept form is also checked at a length far
    // beyond the short rows.
    std::string deep;
    for (int i = 0; i < 200; i++)
        deep += "/level" + std::to_string(i);
    const std::string longname(255, 'n');
    // A trailing separator of the parent passes to the child, as in "rel/dir/x/", although
    // operator/ would drop it. The name is parsed as well: "in/side" adds two elements, and "/" or
    // an empty name adds none, leaving the parent's own form.
    struct {
        const char *parent;
        int kind;
        std::string name;
        std::string slash; // the child's "/" form
    } cases[] = {
        {"/srv/data", 1, "file", "/srv/data/file"},
        {"/", 1, "top", "/top/"}, // "/" parses with a trailing separator too
        {"", 1, "alone", "alone"},
        {"rel/dir/", 1, "x", "rel/dir/x/"},
        {"/a", 1, "with space", "/a/with space"},
        {"/a", 1, "back\\slash", "/a/back\\slash"},
        {"/a", 1, "division\xe2\x88\x95slash", "/a/division\xe2\x88\x95slash"},
        {"/a", 1, "latin1\xff", "/a/latin1\xff"},
        {"/a", 1, "..", "/a/.."},
        {"/a", 1, "in/side", "/a/in/side"},
        {"/a", 1, "/", "/a"},
        {"/a", 1, "", "/a"},
        {"/a", 1, longname, "/a/" + longname},
        {deep.c_str(), 1, "leaf", deep + "/leaf"},
        {"/peld/x", 5, "f", "/peld/x/f"},
        {"C:\\dir", 2, "file", "C:/dir/file"},
    };
    // Each change, made to the child and to a path of the same elements that
    // keeps no form.
    std::vector<std::pair<const char *, std::function<void(upath &)>>> changes = {
        {"nothing", [](upath &) {}},
        {"push_back", [](upath &p) { p.push_back("more"); }},
        {"push_back root", [](upath &p) { p.push_back("/"); }},
        {"push_back_path", [](upath &p) { p.push_back_path(upath("x/y")); }},
        {"pop_back", [](upath &p) { p.pop_back(); }},
        {"pop_back keeping the separator", [](upath &p) { p.pop_back(true); }},
        {"pop_front", [](upath &p) { p.pop_front(); }},
        {"setabsolute off", [](upath &p) { p.setabsolute(false); }},
        {"setabsolute on", [](upath &p) { p.setabsolute(true); }},
        {"settrailingsep", [](upath &p) { p.settrailingsep(true); }},
        {"push_front", [](upath &p) { p.push_front("front"); }},
        {"clear", [](upath &p) { p.clear(); }},
        {"assigned", [](upath &p) { p = upath("/other/path"); }},
        {"assigned a copy",
         [](upath &p) {
             // A named object makes this a copy assignment, while the entries beside it assign
             // temporaries. The source lives only inside this function, so the path must not
             // depend on it afterwards.
             const upath o("/copied/from");
             p = o;
         }},
        {"assigned a child", [](upath &p) { p = upath(upath("/x"), ustring("y")); }},
    };
    // Adding a root to a path with elements writes to stderr, and that change runs for almost
    // every row; the capture keeps this expected noise out of the test output.
    testing::internal::CaptureStderr();
    for (auto &c : cases) {
        upath parent(c.parent, c.kind);
        upath child(parent, ustring(c.name.c_str()));
        EXPECT_EQ(img(child), c.slash) << c.parent << " + " << c.name;
        for (auto &ch : changes) {
            std::string what = std::string(c.parent) + " + " + c.name + ", " + ch.first;
            // Both are made anew for each change, so changes don't pile up. Building plain from
            // the implementation object leaves the kept form behind, which makes it the reference:
            // its text has to come from the elements.
            upath kept(child), plain(*child.getimpl());
            ch.second(kept);
            ch.second(plain);
            EXPECT_EQ(img(kept), img(plain)) << what;
            // The kept text holds "/" only, so asking for a backslash must not return it.
            EXPECT_EQ(img(kept, '\\'), img(plain, '\\')) << what;
            // One side is made a std::string so that the texts are compared; two char pointers
            // would compare addresses.
            EXPECT_EQ(std::string(kept.image('/', true).c_str()), plain.image('/', true).c_str()) << what;
            // The length has to follow the change too, since a caller sizing a buffer by an
            // outdated one would get it wrong.
            EXPECT_EQ(kept.unix_imagelength(), plain.unix_imagelength()) << what;
            // Copies made after the change, and one taken over by a move, agree.
            upath copy(kept), assigned;
            assigned = kept;
            upath moved;
            // The temporary is a copy of kept, so the move empties that copy and kept stays usable
            // for the checks.
            moved = upath(kept);
            EXPECT_EQ(img(copy), img(plain)) << what;
            EXPECT_EQ(img(assigned), img(plain)) << what;
            EXPECT_EQ(img(moved), img(plain)) << what;
            // The child the copy came from is as it was.
            EXPECT_EQ(img(child), c.slash) << what;
        }
    }
    testing::internal::GetCapturedStderr();
}

// Copies of a Unix path share its elements until one side changes: each side
// keeps its own value, whichever changes, on whichever thread.
TEST(UpathTest, CopiesKeepTheirValueWhicheverSideChanges)
{
    // One copy comes from the constructor and one from assignment, so both ways of sharing are
    // covered.
    upath original(ustring("/a/b"));
    upath first(original), second;
    second = original;
    // Three paths hold the same elements at this point. The change must first give original its
    // own, or c would turn up in first and second as well.
    original.push_back("c");
    EXPECT_EQ(img(original), "/a/b/c");
    EXPECT_EQ(img(first), "/a/b");
    EXPECT_EQ(img(second), "/a/b");
    first.pop_back();
    EXPECT_EQ(img(first), "/a");
    EXPECT_EQ(img(second), "/a/b");
    second.clear();
    EXPECT_EQ(img(second), "");
    EXPECT_EQ(img(original), "/a/b/c");
    upath last(original);
    // Original gives up its share here, so last must keep the elements alive by itself.
    original = upath();
    EXPECT_EQ(img(last), "/a/b/c");

    const upath shared(ustring("/srv/tree/leaf"));
    std::vector<std::thread> threads;
    // Each thread writes its own int and the vector never grows meanwhile, so no lock is needed.
    // The joins come before the values are read.
    std::vector<int> right(4, 0);
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&shared, &right, t] {
            for (int i = 0; i < 2000; i++) {
                upath mine(shared);
                // Even rounds change the copy and odd ones only read it, so the threads take,
                // split and drop shares of the same elements at once. A lost or leaked change
                // gives a wrong image and a count below 2000.
                if (i % 2 == 0) mine.push_back(ustring("t"));
                if (img(mine) == (i % 2 == 0 ? "/srv/tree/leaf/t" : "/srv/tree/leaf")) right[t]++;
            }
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(right, std::vector<int>(4, 2000));
    // After 4000 changed copies in all, the path they came from must still have its three
    // elements.
    EXPECT_EQ(img(shared), "/srv/tree/leaf");
}
