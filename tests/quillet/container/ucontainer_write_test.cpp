// Tests of the writing side of the container base: element checks, the
// directory stack and the locations directory levels receive.
#include "quillet/container/ucontainer.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "quillet/direlem/dataextents.h"
#include "quillet/container/udirelem.h"
#include "quillet/direlem/direlem.h"
#include "quillet/direlem/location.h"
#include "quillet/base/filemem.h"
#include "quillet/base/runstage.h"
#include "quillet/options/uapp.h"

namespace {

// A form that writes nothing but moves a stream offset the way a real one
// would: 10 bytes per directory object, 5 per header end, 7 per copied part.
class dirform : public ucontainer::base {
public:
    explicit dirform(int kind) : ucontainer::base(ucontainer::flag_generate, 2, 1, nullptr), kind(kind) { finalized = true; }

    using ucontainer::base::check_call_direlem;
    using ucontainer::base::dirpath;
    using ucontainer::base::settransport;

    int kind;                          // formatkind answered
    int64_t pos = 0;                   // stream offset now
    bool throwing = false;             // adddirobj throws
    std::vector<uint32_t> dirflags;    // flags of each adddirobj
    std::vector<int> synthparts;       // parts of each synthdata
    udirelemp lastcopy;                // element of the last adddirobj
    std::vector<std::string> paths;    // dirpath("f") at each adddirobj

    int check_init(const char *, bool) override { return error_returned; }
    fileoffset reserved_bytes_pending() override { return -1; }
    fileoffset get_curroffset() override { return pos; }
    int formatkind() override { return kind; }

    int adddirobj(udirelemp &element, uint32_t addflags, fileoffset &offset, const dataextents &) override
    {
        if (throwing) throw std::runtime_error("transport gone");
        dirflags.push_back(addflags);
        lastcopy = element;
        paths.push_back(dirpath("f").c_str());
        offset = pos;
        pos += 10;
        return 0;
    }
    int finishdirheader(udirelemp &) override
    {
        pos += 5;
        return 0;
    }
    int synthdata(location &, int part) override
    {
        synthparts.push_back(part);
        pos += 7;
        return 0;
    }

    int copydir(DIRELEM &) override { return 33; }
    int copyfile(DIRELEM &, const ustring &, const ustring &) override { return 33; }
    int synthobj(DIRELEM &) override { return 33; }
    int synthobj(DIRELEM &, udirelemp &) override { return 33; }
    int synthobj(DIRELEM &, udirelemp &, const ustring &, bool) override { return 33; }
    int getobj(udirelemp &, fileoffset &) override { return 33; }
    int getobj(udirelemp &, bool &, bool) override { return 33; }
    int peekobj(udirelemp &, fileoffset &) override { return 33; }
    int getdata(fileoffset, fileref &) override { return 33; }
    int getdata(fileref &, fileoffset, fileoffset) override { return 33; }
    int skipdata() override { return 33; }
    fileoffset get_bytes_remaining() override { return fr_bytes_remaining; }
    int getdata(fileoffset, fileref &, fileoffset &) override { return 33; }
    int optionalf() override { return 33; }
    int addobj(const ustring &path, udirelemp &element, fileoffset size, uint32_t addflags, fileoffset &offset,
               const dataextents &) override
    {
        objpaths.push_back(path.c_str());
        objsizes.push_back(size);
        objflags.push_back(addflags);
        lastcopy = element;
        offset = pos;
        pos += 10;
        return 0;
    }
    bool setdataf(fileoffset, const fileref &d, fileoffset) override
    {
        if (setfails) return false;
        std::string bytes(d.size64(), '?');
        if (!bytes.empty()) d->getdata(&bytes[0]);
        appends.push_back(bytes);
        pos += (int64_t)bytes.size();
        return true;
    }
    bool reservedataf(fileref &region, fileoffset, fileoffset size) override
    {
        region = fileref(new filemem((uint32_t)size));
        pos += size;
        return true;
    }
    fileoffset get_objoffset() override { return 77; }

    std::vector<std::string> objpaths;  // path of each addobj
    std::vector<int64_t> objsizes;      // size of each addobj
    std::vector<uint32_t> objflags;     // flags of each addobj
    std::vector<std::string> appends;   // bytes of each setdataf
    bool setfails = false;              // setdataf answers false
    int appendobj(udirelemp &, const fileref &, fileoffset &) override { return 33; }
    int appenddataf(const fileref &) override { return 33; }
    bool getentry(udirelemp &, bool &) override { return false; }
    fileoffset getdataf(fileoffset, fileref &, int) override { return -1; }
};

DIRELEM element(const std::string &name, bool dir)
{
    DIRELEM e;
    e.setname(name.c_str());
    e.set_isdir(dir);
    return e;
}

location locof(const DIRELEM &e)
{
    return *e.getdataloc();
}

TEST(ucontainer_write, element_checks_give_their_codes)
{
    struct {
        const char *name;
        bool given;
        bool dir;
        bool required;
        bool mustbedir;
        int code;
    } cases[] = {
        {"", true, true, true, true, 0},      // the root
        {"", true, false, true, false, 31},   // only a directory may lack a name
        {"a/b", true, true, true, true, 13},  {"/", true, true, true, true, 0},
        {"f", true, false, true, true, 10},   {"f", true, false, true, false, 0},
        {"x", false, false, true, true, 8},   {"x", true, true, false, false, 9},
        {"x", false, false, false, false, 0},
    };
    for (const auto &c : cases) {
        dirform form(2);
        DIRELEM e = element(c.name, c.dir);
        EXPECT_EQ(form.check_call_direlem("t", false, c.given ? &e : nullptr, c.required, c.mustbedir, false, 1),
                  c.code)
            << c.name;
    }
    dirform form(2);
    DIRELEM longname = element(std::string(4096, 'x'), true);
    EXPECT_EQ(form.check_call_direlem("t", false, &longname, true, true, false, 1), 14);
    longname.setname(std::string(4095, 'x').c_str());
    EXPECT_EQ(form.check_call_direlem("t", false, &longname, true, true, false, 1), 0);
    DIRELEM e = element("f", false);
    EXPECT_EQ(form.check_call_direlem("t", false, &e, true, false, true, 1), 20); // continuing without a file
    EXPECT_EQ(form.check_call_direlem("t", false, nullptr, false, false, false, 4), 47);
    EXPECT_EQ(form.check_call_direlem("t", false, nullptr, false, false, false, 2), 0);
    EXPECT_EQ(form.get_error(), 0); // the check itself makes nothing sticky
}

TEST(ucontainer_write, directory_levels_get_paths_and_locations)
{
    for (int kind : {2, 3}) {
        dirform form(kind);
        DIRELEM root = element("", true);
        DIRELEM a = element("a", true);
        ASSERT_EQ(form.begindir(root), 0);
        ASSERT_EQ(form.begindircontent(root), 0);
        ASSERT_EQ(form.begindir(a), 0);
        ASSERT_EQ(form.begindircontent(a), 0);
        EXPECT_EQ(form.dirpath("f"), "/a/f");
        EXPECT_EQ(form.dirpath(""), "/a");
        ASSERT_EQ(form.enddir(a, 0), 0);
        EXPECT_EQ(form.dirpath(""), "/");
        ASSERT_EQ(form.enddir(root, 6), 0);
        EXPECT_EQ(form.getdirnames().size(), 0u);
        EXPECT_EQ(form.get_error(), 0);

        EXPECT_EQ(form.dirflags, (std::vector<uint32_t>{0x1, 0x1, 0x102, 0x102}));
        EXPECT_EQ(form.paths, (std::vector<std::string>{"/f", "/a/f", "/a/f", "/f"}));
        EXPECT_EQ(form.lastcopy->getendobjresult(), 6);

        location la = locof(a);
        EXPECT_EQ(la.media, 2u);
        EXPECT_EQ(la.format, (uint32_t)kind);
        EXPECT_EQ(la.abs_offset, 15);
        EXPECT_EQ(la.header_size, 15);
        EXPECT_EQ(la.coverage_size, 25);
        EXPECT_EQ(la.footer_size, kind == 2 ? 0 : 10);
        EXPECT_EQ(la.chktype, 1u);
        location lr = locof(root);
        EXPECT_EQ(lr.abs_offset, 0);
        EXPECT_EQ(lr.header_size, 15);
        EXPECT_EQ(lr.coverage_size, 50);
    }
}

TEST(ucontainer_write, a_pending_header_refuses_entries_on_qmsf_only)
{
    DIRELEM root = element("", true);
    DIRELEM a = element("a", true);
    DIRELEM f = element("f", false);
    {
        dirform form(3);
        ASSERT_EQ(form.begindir(root), 0);
        EXPECT_EQ(form.check_call_direlem("beginfile", false, &f, true, false, false, 1), 75);
        EXPECT_EQ(form.begindir(a), 74);
        EXPECT_EQ(form.begindircontent(root), 74); // sticky from now on
        EXPECT_EQ(form.get_error(), 74);
    }
    {
        dirform form(2);
        ASSERT_EQ(form.begindir(root), 0);
        EXPECT_EQ(form.check_call_direlem("beginfile", false, &f, true, false, false, 1), 0);
        EXPECT_EQ(form.begindir(a), 0);
        EXPECT_EQ(form.get_error(), 0);
    }
}

TEST(ucontainer_write, directory_misuse_gives_sticky_codes)
{
    DIRELEM root = element("", true);
    DIRELEM a = element("a", true);
    struct {
        int steps;
        int code;
    } cases[] = {{0, 71}, {1, 72}, {2, 15}, {3, 15}};
    for (const auto &c : cases) {
        dirform form(3);
        int rc = 0;
        switch (c.steps) {
        case 0: rc = form.begindircontent(root); break;                      // no begindir
        case 1: form.begindir(root); rc = form.begindircontent(a); break;    // another name
        case 2: rc = form.enddir(a, 0); break;                               // nothing open
        case 3:
            form.begindir(root);
            form.begindircontent(root);
            rc = form.enddir(a, 0); // not the innermost level
            break;
        }
        EXPECT_EQ(rc, c.code) << c.steps;
        EXPECT_EQ(form.get_error(), c.code);
        EXPECT_EQ(form.begindir(a), c.code); // the first error stays
    }
}

TEST(ucontainer_write, a_throwing_transport_becomes_io_error)
{
    dirform form(3);
    form.throwing = true;
    DIRELEM root = element("", true);
    EXPECT_EQ(form.begindir(root), 32);
    EXPECT_EQ(form.get_error(), 32);
    EXPECT_FALSE(root.getdataloc()); // no location for an object never written
}

TEST(ucontainer_write, copied_levels_take_header_and_footer_from_the_source)
{
    dirform form(3);
    DIRELEM root = element("", true);
    location source;
    ASSERT_EQ(form.synthbegindir(source, root), 0);
    ASSERT_EQ(form.synthenddir(source, root, 0), 0);
    EXPECT_EQ(form.synthparts, (std::vector<int>{3, 4}));
    EXPECT_TRUE(form.dirflags.empty());
    location l = locof(root);
    EXPECT_EQ(l.header_size, 7);
    EXPECT_EQ(l.coverage_size, 14);
    EXPECT_EQ(l.footer_size, 7);
}

fileref bytes(const std::string &text)
{
    return fileref(new filemem(text.data(), (uint32_t)text.size()));
}

// A form inside the open root directory, ready for files.
struct inroot {
    explicit inroot(int kind) : form(kind), root(element("", true))
    {
        form.begindir(root);
        form.begindircontent(root);
    }
    dirform form;
    DIRELEM root;
};

TEST(ucontainer_write, a_file_is_written_with_its_location)
{
    inroot r(3);
    DIRELEM f = element("f", false);
    ASSERT_EQ(r.form.beginfile(f, 5, false), 0);
    EXPECT_EQ(r.form.appenddata(bytes("abc"), -1), 0);
    EXPECT_EQ(r.form.appenddata(bytes("de"), -1), 0);
    EXPECT_EQ(r.form.appenddata(bytes("x"), -1), 25); // beyond the declared size
    inroot again(3);
    ASSERT_EQ(again.form.beginfile(f, 5, false), 0);
    again.form.appenddata(bytes("abcde"), -1);
    ASSERT_EQ(again.form.endfile(f, 0, 0), 0);
    EXPECT_EQ(again.form.objpaths, (std::vector<std::string>{"/f", "/f"}));
    EXPECT_EQ(again.form.objflags, (std::vector<uint32_t>{0x81, 0x102}));
    location l = locof(f);
    EXPECT_EQ(l.abs_offset, 15);
    EXPECT_EQ(l.header_size, 10);
    EXPECT_EQ(l.coverage_size, 10 + 5 + 10);
    EXPECT_EQ(l.footer_size, 10);
    EXPECT_EQ(l.auxid, 77); // the stored data size of a QMSF object
    EXPECT_TRUE(again.form.getchangedfiles().empty());
}

TEST(ucontainer_write, a_size_hint_splits_an_oversized_append)
{
    inroot r(2);
    DIRELEM f = element("f", false);
    ASSERT_EQ(r.form.beginfile(f, 10, true), 0);
    ASSERT_EQ(r.form.appenddata(bytes("0123456789abcde"), -1), 0);
    EXPECT_EQ(r.form.appends, (std::vector<std::string>{"0123456789", "abcde"}));
    EXPECT_EQ(r.form.get_bytes_remaining(), -1);
    EXPECT_EQ(r.form.endfile(f, 0, 0), 0);
}

std::vector<std::string> usermessages;

void keepmessage(int, const char *fmt, va_list args)
{
    char line[512];
    vsnprintf(line, sizeof line, fmt, args);
    usermessages.push_back(line);
}

TEST(ucontainer_write, a_file_that_shrank_is_padded_and_reported)
{
    uapp::outputops ops{nullptr, nullptr, &keepmessage, nullptr, nullptr, nullptr};
    uapp::setoutputops(&ops);
    inroot r(3);
    DIRELEM f = element("f", false);
    ASSERT_EQ(r.form.beginfile(f, 10, false), 0);
    ASSERT_EQ(r.form.appenddata(bytes("abcdef"), -1), 0);
    EXPECT_EQ(r.form.endfile(f, 0, 0), 0); // 80 reaches only the log
    EXPECT_EQ(r.form.get_error(), 0);
    ASSERT_EQ(r.form.appends.size(), 2u);
    EXPECT_EQ(r.form.appends[1], std::string(4, '\0'));
    EXPECT_EQ(r.form.lastcopy->getendobjresult(), 80);
    EXPECT_EQ(r.form.getchangedfiles().size(), 1u);
    EXPECT_EQ(r.form.getchangedfiles()[0], "/f");
    uapp::setoutputops(nullptr);
    ASSERT_EQ(usermessages.size(), 1u);
    EXPECT_NE(usermessages[0].find("\"/f\" changed during backup: 4 missing bytes"), std::string::npos);
}

TEST(ucontainer_write, a_stopping_run_ends_the_padding_and_the_file_fails)
{
    inroot r(3);
    DIRELEM f = element("f", false);
    ASSERT_EQ(r.form.beginfile(f, 10, false), 0);
    ASSERT_EQ(r.form.appenddata(bytes("abc"), -1), 0);
    // The stop is process-wide: the cases after this one run again.
    struct runningagain {
        ~runningagain() { RunStage::reset(); }
    } again;
    uapp::currentstage().startTermination(1, "test stop", false);
    ASSERT_FALSE(RunStage::notbeyond(RunStage::RSTAGE_RUNNING));
    EXPECT_EQ(r.form.endfile(f, 0, 0), 24);
    EXPECT_EQ(r.form.appends.size(), 1u); // no zeros once the run stops
    EXPECT_TRUE(r.form.getchangedfiles().empty());
}

TEST(ucontainer_write, sparse_and_external_files_are_started)
{
    {
        inroot r(3);
        DIRELEM f = element("f", false);
        dataextents ranges;
        ranges.enter((int64_t)0, (int64_t)4);
        ranges.enter((int64_t)10, (int64_t)2);
        ASSERT_EQ(r.form.beginfile(f, ranges, true), 0);
        EXPECT_EQ(r.form.objsizes.back(), 6);
        EXPECT_EQ(r.form.objflags.back(), 0x81u | 0x200u);
        EXPECT_FALSE(f.getdataloc()); // the location is not touched
        EXPECT_EQ(r.form.get_bytes_remaining(), 6);
    }
    {
        inroot r(3);
        DIRELEM f = element("f", false);
        ASSERT_EQ(r.form.beginfile_xcontents(f), 0);
        EXPECT_EQ(locof(f).fmtaux, 1u);
        EXPECT_EQ(r.form.objsizes.back(), 0);
        EXPECT_EQ(r.form.endfile(f, 0, 0), 0);
    }
    {
        dirform form(3);
        DIRELEM root = element("", true);
        form.begindir(root); // header still pending: the file is refused
        DIRELEM f = element("f", false);
        location before;
        before.containerid = 4;
        f.setdataloc(before);
        EXPECT_EQ(form.beginfile_xcontents(f), 75);
        EXPECT_EQ(locof(f).fmtaux, 0u);
        EXPECT_EQ(locof(f).containerid, 4u);
    }
}

TEST(ucontainer_write, file_misuse_gives_sticky_codes)
{
    struct {
        int step;
        int code;
    } cases[] = {{0, 21}, {1, 16}, {2, 17}, {3, 32}, {4, 18}, {5, 52}, {6, 51}, {7, 33}};
    for (const auto &c : cases) {
        inroot r(3);
        DIRELEM f = element("f", false);
        DIRELEM g = element("g", false);
        fileref region;
        int rc = 0;
        switch (c.step) {
        case 0: rc = r.form.appenddata(bytes("a"), -1); break;
        case 1: r.form.beginfile(f, -1, false); rc = r.form.continuefile(g, 1, 0); break;
        case 2: r.form.beginfile(f, -1, false); rc = r.form.endfile(g, 0, 0); break;
        case 3: r.form.beginfile(f, -1, false); r.form.setfails = true; rc = r.form.appenddata(bytes("a"), -1); break;
        case 4: r.form.beginfile(f, -1, false); rc = r.form.beginfile(g, 1, false); break;
        case 5: r.form.beginfile(f, 4, false); rc = r.form.reservedata(5, region); break;
        case 6: rc = r.form.reservedata(1, region); break;
        case 7: r.form.beginfile(f, -1, false); rc = r.form.continuefile(f); break;
        }
        EXPECT_EQ(rc, c.code) << c.step;
        EXPECT_EQ(r.form.get_error(), c.code) << c.step;
    }
}

TEST(ucontainer_write, reserved_and_continued_pieces_are_counted)
{
    inroot r(3);
    DIRELEM f = element("f", false);
    fileref region;
    ASSERT_EQ(r.form.beginfile(f, 4, false), 0);
    ASSERT_EQ(r.form.reservedata(4, region), 0);
    EXPECT_EQ(region.size64(), 4u);
    EXPECT_EQ(r.form.get_bytes_remaining(), 0);
    ASSERT_EQ(r.form.continuefile(f, 3, 4), 0);
    EXPECT_EQ(r.form.get_bytes_remaining(), 3);
    ASSERT_EQ(r.form.appenddata(bytes("xyz"), -1), 0);
    ASSERT_EQ(r.form.endfile(f, 0, 0), 0);
    EXPECT_EQ(r.form.objflags, (std::vector<uint32_t>{0x81, 0x480, 0x102}));
}

TEST(ucontainer_write, metadata_inside_a_file_restores_its_offset)
{
    DIRELEM f = element("f", false);
    DIRELEM m = element("acl", false);
    ucontainer::metainfo info{3, 9};
    struct {
        ucontainer::metainfo begin, end;
        const char *endname;
        int begincode, endcode;
    } cases[] = {
        {{5, 0}, {5, 0}, "acl", 50, 50},
        {info, {3, 8}, "acl", 0, 44},
        {info, info, "other", 0, 43},
        {info, info, "acl", 0, 0},
    };
    for (const auto &c : cases) {
        inroot r(3);
        ASSERT_EQ(r.form.beginfile(f, 3, false), 0);
        ASSERT_EQ(r.form.appenddata(bytes("abc"), -1), 0);
        EXPECT_EQ(r.form.beginmeta(m, 2, c.begin), c.begincode);
        if (c.begincode != 0) continue;
        ASSERT_EQ(r.form.appenddata(bytes("xy"), -1), 0);
        DIRELEM e = element(c.endname, false);
        EXPECT_EQ(r.form.endmeta(e, 0, c.end, 0), c.endcode);
        if (c.endcode != 0) continue;
        EXPECT_EQ(r.form.objpaths.back(), "/f.acl");
        EXPECT_EQ(r.form.objflags, (std::vector<uint32_t>{0x81, 0x881, 0x802}));
        EXPECT_EQ(r.form.endfile(f, 0, 0), 0);
        EXPECT_EQ(r.form.objflags.back(), 0x102u);
    }
}

} // namespace

// A transport that records its marker calls; every end marker hands out the
// next checksum, counting from 1.
class markerfile : public filemem {
public:
    markerfile() : filemem((uint32_t)0) {}
    int32_t beginmarker(fileoffset &) override
    {
        calls += "B";
        return 0;
    }
    int32_t endmarker(fileoffset &, fileoffset &, uint32_t *checksum) override
    {
        calls += "E";
        if (checksum != nullptr) *checksum = ++sums;
        return 0;
    }
    std::string calls;
    uint32_t sums = 0;
};

TEST(ucontainer_write, locations_take_the_transport_marker_checksums)
{
    dirform form(3);
    markerfile *m = new markerfile();
    form.settransport(fileref(m));
    DIRELEM root = element("", true);
    DIRELEM f = element("f", false);
    ASSERT_EQ(form.begindir(root), 0);
    ASSERT_EQ(form.begindircontent(root), 0);
    ASSERT_EQ(form.beginfile(f, 3, false), 0);
    ASSERT_EQ(form.appenddata(bytes("abc"), -1), 0);
    ASSERT_EQ(form.endfile(f, 0, 0), 0);
    ASSERT_EQ(form.enddir(root, 0), 0);
    // Directory: two begins, the header's end and a begin; file: a begin and
    // its end; directory end: body end, begin, footer end, object end.
    EXPECT_EQ(m->calls, "BB" "EB" "B" "E" "EBEE");
    location lr = locof(root), lf = locof(f);
    EXPECT_EQ(lr.hdrchksum, 1u);
    EXPECT_EQ(lf.chksum, 2u);
    EXPECT_EQ(lr.bdychksum, 3u);
    EXPECT_EQ(lr.ftrchksum, 4u);
    EXPECT_EQ(lr.chksum, 5u);
}
