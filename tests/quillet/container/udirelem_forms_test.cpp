// The record forms of the container element: the synthetic element, the
// element rebuilt from its attribute record (flattened record, path and
// name attributes, a parent in front, global records left alone), the meta
// text read back, and the listing and debug lines.
#include "quillet/container/udirelem.h"
#include "tests/quillet/logcapture.h"

#include <gtest/gtest.h>
#include <string>
#include <time.h>

namespace
{

std::string str(const ustring &s)
{
    return std::string(s.c_str(), (size_t)s.length());
}

// The attribute record of e: its attributes as pax records.
fileref recordof(udirelem &e)
{
    fileref records;
    e.writeattributes(records);
    return records;
}

} // namespace

TEST(udirelem_forms, meta_text_is_read_back)
{
    struct {
        const char *text;
        int32_t type;
        int64_t num;
    } cases[] = {
        {"dephash[12]", 2, 12}, {"dephash", 2, -1},
        {"[5]", 1, -1},         {"unknown[3]", 1, 3},
        {"nul]x[", 1, -1},      {"", 1, -1},
        {"nul", 0, -1},         {"nul[]", 0, -1},
        {"a[b]c[7]", 1, 7},     {"directory_streamslice[0]", 4, 0},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.text);
        udirelem::meta m = udirelem::meta::parse(ustring(k.text));
        EXPECT_EQ(m.type, k.type);
        EXPECT_EQ(m.num, k.num);
    }
    // parse reverses image for every type of the table.
    for (int32_t type = 0; type < udirelem::metatypecount; type++)
        for (int64_t num : {(int64_t)-1, (int64_t)0, (int64_t)123456789012LL}) {
            udirelem::meta m;
            m.type = type;
            m.num = num;
            udirelem::meta back = udirelem::meta::parse(m.image());
            EXPECT_EQ(back.type, type) << str(m.image());
            EXPECT_EQ(back.num, num) << str(m.image());
        }
}

TEST(udirelem_forms, synthetic_elements)
{
    time_t before = time(nullptr);
    udirelem dir(ustring("d"), true, 4096), file(ustring("f"), false, 12);
    time_t after = time(nullptr);
    EXPECT_TRUE(dir.isdir());
    EXPECT_EQ(dir.file_size(), 0u);
    EXPECT_EQ(dir.getsize(), 0);
    EXPECT_EQ(dir.get_mode() & 07777, 0755);
    EXPECT_FALSE(file.isdir());
    EXPECT_EQ(file.getsize(), 12);
    EXPECT_EQ(file.get_mode() & 07777, 0644);
    for (udirelem *e : {&dir, &file}) {
        EXPECT_TRUE(e->gethash().isnull());
        EXPECT_EQ(e->get_uid(), 0u);
        EXPECT_EQ(e->get_gid(), 0u);
        EXPECT_GE((time_t)e->base_mtime(), before);
        EXPECT_LE((time_t)e->base_mtime(), after);
    }
}

TEST(udirelem_forms, rebuilt_from_the_attribute_record)
{
    // The record of a backed-up file: flattened element, path and name.
    udirelem original(ustring("report.doc"), false, 321);
    original.set_unixattrs(0640, 7, 8);
    original.setflatten();
    original.setpath(ustring("docs/report.doc"));
    fileref records = recordof(original);

    DIRELEMp base(new DIRELEM);
    base->setname(ustring("basename"));
    base->setpath(upath(ustring("/base/basename")));
    udirelem back(base, records, upath(ustring("/restore")));
    EXPECT_EQ(str(back.getname()), "report.doc");
    EXPECT_EQ(back.file_size(), 321u);
    EXPECT_EQ(back.get_mode() & 07777, 0640);
    EXPECT_EQ(back.get_uid(), 7u);
    EXPECT_EQ(str(back.getpath().image('/')), "/restore/docs/report.doc");
    EXPECT_EQ(back.getsize(), 321);

    // Without a parent the path is the record's own.
    udirelem plain(base, records, upath());
    EXPECT_EQ(str(plain.getpath().image('/')), "docs/report.doc");

    // A global record: the plain copy of the base with the attributes read.
    original.setglobalflags(1);
    fileref global = recordof(original);
    udirelem g(base, global, upath(ustring("/restore")));
    EXPECT_EQ(str(g.getname()), "basename");
    EXPECT_EQ(str(g.getpath().image('/')), "/base/basename");
    EXPECT_TRUE(g.attrs.has(ustring("path")));

    // No records at all: the copy alone.
    udirelem none(base, fileref(), upath(ustring("/restore")));
    EXPECT_EQ(str(none.getname()), "basename");
    EXPECT_EQ(str(none.getpath().image('/')), "/base/basename");
}

TEST(udirelem_forms, an_empty_object_name_counts_only_after_a_read_flattened_record)
{
    kptest::logcapture log;
    udirelem flatsource(ustring("inner"), false, 5);
    fileref flat;
    ASSERT_TRUE(flatsource.flatten(flat, true));
    fileref junk;
    junk.create_filemem_cstr("not a packed record");
    DIRELEMp base(new DIRELEM);
    base->setname(ustring("basename"));
    struct {
        const char *what;
        bool good;
        const char *name;
        bool traced;
    } cases[] = {
        {"read", true, "", false},
        {"unreadable", false, "basename", true},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.what);
        log.clear();
        paxrec p;
        p.setfile(ustring("ORUVEL.de_flatten"), k.good ? flat : junk);
        p.setbytes(ustring("ORUVEL.objectname"), ustring(""));
        fileref records;
        p.writepax(records);
        udirelem e(base, records, upath());
        EXPECT_EQ(str(e.getname()), k.name);
        EXPECT_EQ(log.has("udirelem::udirelem() Unable to initial udirelem from flattened data"), k.traced);
        if (k.good) {
            EXPECT_EQ(e.file_size(), 5u);
        }
    }
}

TEST(udirelem_forms, listing_and_debug_lines)
{
    udirelem e(ustring("m"), false, 10);
    e.DIRELEM::setpath(upath(ustring("/data/m")));
    EXPECT_EQ(str(e.listing_line(ustring("shown/m"), false)), "shown/m");
    EXPECT_EQ(str(e.listing_line(ustring(), false)), "/data/m");
    std::string plain = str(e.listing_line(ustring("shown/m"), true));
    EXPECT_NE(plain.find("rw-r--r--"), std::string::npos) << plain;
    EXPECT_EQ(plain.substr(plain.size() - 8), " shown/m") << plain;

    struct {
        uint64_t head;
        bool meta;
        const char *suffix;
    } cases[] = {
        {udirelem::headflag_ascend, false, " (ascend)"},
        {udirelem::headflag_continue, false, " (continue)"},
        {udirelem::headflag_ascend | udirelem::headflag_continue | udirelem::headflag_meta, true,
         " (ascend) (continue) (meta:dephash[12])"},
        {udirelem::headflag_meta, false, " (meta:nul)"},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.suffix);
        udirelem x(ustring("m"), false, 10);
        x.setheadflags(k.head);
        if (k.meta) x.setmetadata(2, 12);
        std::string line = str(x.listing_line(ustring("shown/m"), true));
        ASSERT_GE(line.size(), strlen(k.suffix));
        EXPECT_EQ(line.substr(line.size() - strlen(k.suffix)), k.suffix) << line;
        EXPECT_EQ(line.substr(0, line.size() - strlen(k.suffix)), plain);
        // Without verbose no suffix, even for a metadata object.
        EXPECT_EQ(str(x.listing_line(ustring("shown/m"), false)), "shown/m");
    }

    udirelem d(ustring("dir"), true, 0);
    d.setheadflags(udirelem::headflag_descend);
    d.set_location_at(3, -42);
    EXPECT_EQ(str(d.debug_image()), "name:dir, isDescend:T, isAscend:F, isDir:T, isFile:F absPos:-42");
    EXPECT_EQ(str(e.debug_image()), "name:m, isDescend:F, isAscend:F, isDir:F, isFile:T absPos:0");
}
