// Windows paths: parsing into typed prefix elements, the short and long text
// forms, slicing, prefix tests, and translation through volume mappings.
#include "quillet/base/upath_win.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/quillet/logcapture.h"

namespace {

// Paths in these tests are plain text: a backslash stands for itself.
std::string img(const upath &p, char sep = '\\', bool longform = false)
{
    return p.image(sep, longform).c_str();
}

// "text:type" of every element.
std::vector<std::string> typed(const upath &p)
{
    std::vector<std::string> r;
    for (int i = 0; i < p.numelems(); i++) {
        ustring text;
        int type = -1;
        p.elemtyped(i, text, type);
        r.push_back(std::string(text.c_str()) + ":" + std::to_string(type));
    }
    return r;
}

struct cleanup {
    ~cleanup()
    {
        upath_win::clear_volume_mappings();
        upath::settracing(false);
        upath_win::SetNeedToCheckForReparsePoints(false);
    }
};

TEST(UpathWinTest, ParsesPrefixesIntoTypedElements)
{
    struct {
        const char *text;
        std::vector<std::string> elements;
        uint32_t attrs; // 1 startsWithDirSep, 2 endsWithDirsep, 4 isAbs
        const char *shortform, *longform;
    } cases[] = {
        {"C:\\dir\\file", {"C::5", "dir:7", "file:7"}, 4, "C:\\dir\\file", "\\\\?\\C:\\dir\\file"},
        {"\\\\server\\share\\dir", {"server:2", "share:3", "dir:7"}, 4, "\\\\server\\share\\dir",
         "\\\\?\\UNC\\server\\share\\dir"},
        {"\\\\?\\C:\\dir", {"?:1", "C::5", "dir:7"}, 4, "\\\\?\\C:\\dir", "\\\\?\\C:\\dir"},
        {"\\\\?\\UNC\\srv\\sh\\d", {"srv:2", "sh:3", "d:7"}, 4, "\\\\srv\\sh\\d", "\\\\?\\UNC\\srv\\sh\\d"},
        {"\\\\?\\UNC\\srv", {"?:1", "srv:7"}, 4, "\\\\?\\srv", "\\\\?\\srv"},
        {"\\\\?\\Volume{x}\\d", {"?:1", "Volume{x}:4", "d:7"}, 4, "\\\\?\\Volume{x}\\d", "\\\\?\\Volume{x}\\d"},
        {"\\\\.\\C:", {".:1", "C::5"}, 4, "\\\\.\\C:", "\\\\.\\C:"},
        {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1\\d",
         {"?:1", "GLOBALROOT:6", "Device:6", "HarddiskVolumeShadowCopy1:6", "d:7"}, 4,
         "\\\\?/GLOBALROOT/Device/HarddiskVolumeShadowCopy1\\d", "\\\\?/GLOBALROOT/Device/HarddiskVolumeShadowCopy1\\d"},
        {"C:\\", {"C::5"}, 7, "C:\\", "\\\\?\\C:\\"},
        {"\\dir", {"dir:7"}, 5, "\\dir", "\\\\?\\dir"},
        {"dir\\file", {"dir:7", "file:7"}, 0, "dir\\file", "dir\\file"},
        {"a/b/", {"a:7", "b:7"}, 2, "a\\b\\", "a\\b\\"},
        {"\\\\srv\\", {"srv:2"}, 6, "\\\\srv\\", "\\\\?\\UNC\\srv\\"},
        {"\\", {}, 7, "\\", "\\"},
    };
    for (auto &c : cases) {
        upath p(c.text, 2);
        EXPECT_EQ(p.kind(), 2) << c.text;
        EXPECT_EQ(typed(p), c.elements) << c.text;
        EXPECT_EQ(p.getimpl()->attributes(), c.attrs) << c.text;
        EXPECT_EQ(img(p), c.shortform) << c.text;
        EXPECT_EQ(img(p, '\\', true), c.longform) << c.text;
        // Parsing the short form again gives the same path.
        EXPECT_TRUE(upath(c.shortform, 2) == p) << c.text;
    }
    EXPECT_EQ(img(upath("C:\\dir", 2), '/'), "C:/dir");
    EXPECT_EQ(img(upath("\\\\srv\\sh", 2), '/'), "//srv/sh");
    EXPECT_TRUE(upath("\\\\?\\unc\\srv\\sh\\d", 2) == upath("\\\\?\\UNC\\srv\\sh\\d", 2)); // keywords ignore case
}

TEST(UpathWinTest, TypesIndexesAndPrefixTests)
{
    kptest::logcapture log;
    upath g("\\\\?\\GLOBALROOT\\Device\\X\\d\\e", 2);
    const upath_win *w = dynamic_cast<const upath_win *>(g.getimpl());
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->firstindex(6), 1);
    EXPECT_EQ(w->lastindex(6), 3);
    EXPECT_EQ(w->lastindex(7), 5);
    EXPECT_EQ(w->firstindex(2), -1);
    EXPECT_EQ(w->lastindex(2), -1);
    EXPECT_EQ(w->firstindex(9), -1);
    EXPECT_EQ(w->elemtype(9), 0);
    EXPECT_EQ(g.elemindex(7), 4);
    EXPECT_TRUE(g.hasdeviceprefix() && g.isglobalrootpath());
    EXPECT_FALSE(g.isvolumepath() || g.isdrivepath() || g.isuncserver());
    EXPECT_EQ(g.stripdir(), ustring("e"));

    struct {
        const char *text;
        bool unc, device, globalroot, volume, drive, resolvable;
    } cases[] = {
        {"\\\\srv", true, false, false, false, false, false},
        {"\\\\srv\\sh", true, false, false, false, false, true},
        {"\\\\?\\GLOBALROOT\\Device\\X", false, true, true, false, false, false},
        {"\\\\?\\GLOBALROOT\\Device\\X\\d", false, true, true, false, false, true},
        {"\\\\?\\Volume{v}", false, true, false, true, false, true},
        {"C:\\a", false, false, false, false, true, true},
        {"\\\\?\\C:\\a", false, true, false, false, true, true},
        {"a\\b", false, false, false, false, false, true},
    };
    for (auto &c : cases) {
        upath p(c.text, 2);
        EXPECT_EQ(p.isuncserver(), c.unc) << c.text;
        EXPECT_EQ(p.hasdeviceprefix(), c.device) << c.text;
        EXPECT_EQ(p.isglobalrootpath(), c.globalroot) << c.text;
        EXPECT_EQ(p.isvolumepath(), c.volume) << c.text;
        EXPECT_EQ(p.isdrivepath(), c.drive) << c.text;
        EXPECT_EQ(p.isResolvablePath(), c.resolvable) << c.text;
    }

    log.clear();
    EXPECT_EQ(upath("C:", 2).stripdir(), ustring("C:"));
    EXPECT_TRUE(log.has("upath::stripdir() returning non-entry element 'C:'")) << log.all();

    // The root-element flag has no effect on Windows paths.
    EXPECT_EQ(upath("\\a", 2, 1).numelems(), 1);

    upath_win raw;
    EXPECT_FALSE(raw.push_back("x", 9));
    EXPECT_TRUE(log.has("upath_win::push_back() element type 9!")) << log.all();
    EXPECT_FALSE(raw.push_back("x", -1));
    EXPECT_TRUE(raw.isempty());
    EXPECT_TRUE(raw.push_back("srv", 2));
    EXPECT_TRUE(raw.isabsolute());
    EXPECT_TRUE(raw.push_back("sh", 3));
    raw.pop_back();
    EXPECT_EQ(raw.firstindex(3), -1);
    EXPECT_EQ(raw.firstindex(2), 0);
    raw.clear();
    EXPECT_EQ(raw.firstindex(2), -1);
    EXPECT_EQ(raw.attributes(), 0u);
    EXPECT_FALSE(log.has("upath_win::isempty() size empty")) << log.all();
}

TEST(UpathWinTest, SlicesParentsAndDerivedPaths)
{
    kptest::logcapture log;
    upath p("\\\\srv\\sh\\a\\b", 2);
    EXPECT_EQ(typed(p.slice(1, 9)), (std::vector<std::string>{"sh:3", "a:7", "b:7"}));
    upath plain = p.slice(2, 3, true);
    EXPECT_EQ(typed(plain), (std::vector<std::string>{"a:7", "b:7"}));
    EXPECT_FALSE(plain.isfullpath());
    EXPECT_EQ(img(plain), "a\\b");
    EXPECT_TRUE(p.slice(0, 1, true).isfullpath()); // from the start isAbs stays

    EXPECT_EQ(img(p.parent()), "\\\\srv\\sh\\a");
    EXPECT_EQ(img(upath("\\\\srv\\sh", 2).parent()), "\\\\srv");
    EXPECT_EQ(img(upath("C:\\a\\", 2).parent()), "C:");
    EXPECT_EQ(img(upath("C:\\a", 2).makerelative(), '/'), "C:/a");
    EXPECT_EQ(upath("C:\\a", 2).makerelative().kind(), 1);
    EXPECT_EQ(img(upath("a\\b", 2).makeabsolute()), "a\\b");
    EXPECT_EQ(img(upath("C:\\a", 2).makeabsolute()), "C:\\a");

    // Mount prefixes: everything before the first entry, with a separator.
    EXPECT_EQ(img(upath::getMountPath(upath("C:\\data\\x", 2))), "C:\\");
    EXPECT_EQ(img(upath::getMountPath(upath("\\\\srv\\sh\\d", 2))), "\\\\srv\\sh\\");
    EXPECT_EQ(img(upath::getMountPath(upath("\\\\?\\Volume{v}\\d", 2))), "\\\\?\\Volume{v}\\");

    upath c("\\\\?\\c:\\x", 2);
    c.dump("");
    EXPECT_TRUE(log.has("  upath starts:"));
    EXPECT_TRUE(log.has("  none=-1, wwp=0, uncServer=-1, uncShare=-1, drive=1, volume=-1, entries=2, globalroot=-1"))
        << log.all();
}

TEST(UpathWinTest, TranslatesThroughVolumeMappings)
{
    cleanup restore;
    kptest::logcapture log;
    bool translated = true;
    upath path("C:\\data\\x", 2);
    EXPECT_TRUE(upath_win::translate_path(path, translated) == path);
    EXPECT_FALSE(translated);

    stringlist texts(std::vector<ustring>{"C:=/mnt/c", "bad", "x=y=z", "D:=", "E:=/mnt/e"});
    upath_win::set_volume_mappings(texts);
    std::map<upath, upath> table = upath_win::volume_mappings();
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(img(table.begin()->first, '/'), "C:/");
    EXPECT_TRUE(log.has("upath_win volume mappings after pathmap applied")) << log.all();
    EXPECT_TRUE(log.has("    'C:/' -> '/mnt/c'")) << log.all();

    upath t = upath_win::translate_path(path, translated);
    EXPECT_TRUE(translated);
    EXPECT_EQ(img(t, '/'), "/mnt/c/data/x");
    // Keys are compared exactly: another case of the drive letter is not mapped.
    upath lower("c:\\Data\\", 2);
    EXPECT_TRUE(upath_win::translate_path(lower, translated) == lower);
    EXPECT_FALSE(translated);
    EXPECT_EQ(img(upath_win::translate_path(upath("E:\\", 2), translated), '/'), "/mnt/e/");

    // A path none of whose prefixes is mapped: one lookup per prefix level.
    upath::settracing(true);
    log.clear();
    upath unc("\\\\srv\\sh\\d", 2);
    EXPECT_TRUE(upath_win::translate_path(unc, translated) == unc);
    EXPECT_FALSE(translated);
    EXPECT_EQ(log.count("upath_win::translate_path looking for translation for"), 2) << log.all();
    EXPECT_TRUE(log.has("   upath_win::translate_path looking for translation for '//srv/sh/'")) << log.all();
    EXPECT_TRUE(log.has("   upath_win::translate_path looking for translation for '//srv/'")) << log.all();
    EXPECT_TRUE(log.has("   upath_win::translate_path WARN mtpath lookup failed (//srv/)")) << log.all();
    EXPECT_TRUE(log.has("upath_win::translate_path no translation for Path '//srv/sh/d'")) << log.all();

    // Mapped through the parent of its mount prefix.
    upath_win::add_volume_mapping(upath("\\\\srv\\", 2), upath("/mnt/srv"));
    EXPECT_TRUE(log.has("upath_win::add_volume_mapping '//srv/' -> '/mnt/srv'")) << log.all();
    upath via = upath_win::translate_path(unc, translated);
    EXPECT_TRUE(translated);
    EXPECT_EQ(img(via, '/'), "/mnt/srv/sh/d");
    EXPECT_TRUE(log.has("   upath_win::translate_path translated //srv/sh/d -> /mnt/srv/sh/d")) << log.all();

    // Pairs with an empty side are ignored; the table can be emptied.
    upath_win::add_volume_mapping(upath(""), upath("/x"));
    EXPECT_EQ(upath_win::volume_mappings().size(), 3u);
    upath_win::clear_volume_mappings();
    EXPECT_TRUE(upath_win::volume_mappings().empty());

    // A path with a private table translates through it alone.
    volumemapp own(new volumemap);
    own->pairs.insert_or_assign(upath("Z:/"), upath("/private"));
    upath_win w;
    w.parse(ustring("Z:\\q").split("\\"));
    w.settranslationtable(own);
    upath withtable(w);
    upath copy = withtable; // the table travels with copies
    log.clear();
    EXPECT_EQ(img(upath_win::translate_path(copy, translated), '/'), "/private/q");
    EXPECT_TRUE(translated);
    EXPECT_TRUE(log.has("upath_win::translate_path using internal translation table")) << log.all();

    upath_win::SetNeedToCheckForReparsePoints(true);
    EXPECT_TRUE(log.has("upath_win::SetNeedToCheckForReparsePoints(T)"));
    EXPECT_EQ(img(upath_win::translate_path(copy, translated), '/'), "/private/q");
}

} // namespace
