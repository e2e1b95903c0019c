// Tests of the QMSF parser: streams written by the generator are read back
// over a seekable OS file and over a sequential pipe-like transport, the
// seeks inside objects and the object cache are checked, and truncated or
// damaged streams must end the parse cleanly.
#include "quillet/base/file.h"
#include "quillet/base/memman.h"
#include "quillet/base/xslots.h"
#include "quillet/container/qmsf.h"
#include "quillet/base/filelist.h"
#include "quillet/base/filemem.h"
#include "quillet/options/uapp.h"
#include "tests/quillet/container/containertest.h"
#include "tests/quillet/logcapture.h"
#include "tests/quillet/outputcapture.h"
#include "tests/support/tempdir.h"

#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <stdarg.h>
#include <stdio.h>
#include <string>
#include <vector>

using namespace qmsfformat;

namespace
{

using kptest::reservingfile;

using kptest::bytesof;
using kptest::contentof;

// A container file of the local file system, read and sought through the
// descriptor's own position.
class osfile : public filemem
{
  public:
    explicit osfile(const std::string &path) : filemem((const void *)nullptr, 0), seeks(0)
    {
        if (!f.open(ustring(path.c_str()), O_RDONLY)) throw std::runtime_error("cannot open " + path);
    }
    uint64_t size64() const override
    {
        statinfo st;
        f.fstat(st);
        return st.size;
    }
    int32_t readfilenext(uint32_t n, void *dst) override { return (int32_t)f.read(n, dst); }
    bool isseekable() const override { return true; }
    fileoffset seek(fileoffset position) override
    {
        seeks++;
        return f.seek(position, SEEK_SET);
    }
    int seeks; // seeks asked for

  private:
    mutable file f;
};

using kptest::outputcapture;

// A stream written by the generator, with the offsets it handed out.
struct written {
    std::string bytes;
    std::map<std::string, int64_t> at;
};

written generate(const std::function<void(qmsf &, written &)> &body, bool terminate = true)
{
    fileref t;
    t.create_filelist(0, true);
    written w;
    {
        qmsf q(t, 0x1, 2, false);
        body(q, w);
        if (terminate) q.terminate();
    }
    w.bytes = contentof(t);
    return w;
}

udirelemp element(const char *name, bool isdir, int64_t size, uint64_t inode)
{
    udirelemp e(new udirelem(ustring(name), isdir, size));
    e->set_inode64(inode);
    return e;
}

// A directory holding a metadata object, a file of 5 bytes, an empty file
// and a file written in two sections of unknown total size.
written sample()
{
    return generate([](qmsf &q, written &w) {
        int64_t off;
        udirelemp d = element("d", true, 0, 2);
        q.gen(d.get(), 0, false, false, false, w.at["d"]);
        udirelemp m = element("d", false, 5, 2);
        m->setmetadata(2, 7);
        q.gen(m.get(), 5, false, true, false, w.at["meta"]);
        q.gen_data(0, 5, bytesof("meta!"));
        q.gen(m.get(), 0, true, true, false, off);
        q.endsavefile();
        udirelemp a = element("a", false, 5, 3);
        q.gen(a.get(), 5, false, false, false, w.at["a"]);
        q.gen_data(0, 5, bytesof("hello"));
        q.gen(a.get(), 5, true, false, false, off);
        udirelemp e = element("e", false, 0, 4);
        q.gen(e.get(), 0, false, false, false, w.at["e"]);
        q.gen(e.get(), 0, true, false, false, off);
        udirelemp s = element("s", false, 10, 5);
        q.gen(s.get(), 10, false, false, false, w.at["s"]);
        q.gen_data(0, -1, bytesof("abcd"));
        q.gen_data(4, -1, bytesof("efghij"));
        q.gen(s.get(), 10, true, false, false, off);
        q.gen(d.get(), 0, true, false, false, w.at["dclose"]);
    });
}

// One object as the parser handed it out.
struct got {
    std::string name;
    uint64_t flags;
    int64_t size;
    int ismeta;
    int tag;
    bool isdir;
    std::string data;
    int64_t offset; // the location's absolute offset, -2 without a location
    uint32_t state; // the parser's state after the object
};

const int64_t any = -2;

// Reads the whole stream: every object and its data in pieces of at most
// piece bytes. result receives the final parse result; at most limit objects.
std::vector<got> readall(qmsf &q, bool multisection, int &result, int64_t piece = 3, int limit = 64)
{
    std::vector<got> all;
    result = 0;
    for (int i = 0; i < limit; i++) {
        udirelemp e;
        unsigned char ismeta = 9;
        result = q.parse(e, ismeta, multisection);
        if (result != 0) {
            if (result == 1) {
                EXPECT_EQ(e.get(), nullptr);
            }
            return all;
        }
        got g;
        g.name = e->getname().c_str();
        g.flags = e->getheadflags();
        g.size = e->getsize();
        g.ismeta = ismeta;
        g.tag = e->gettag();
        g.isdir = e->isdir();
        g.state = q.getstate();
        std::shared_ptr<location> where = e->getdataloc();
        g.offset = where ? where->abs_offset : any;
        for (int k = 0; k < 1000; k++) {
            fileref out;
            int rc = q.parse_data(0, piece, out, false);
            if (rc != 0 || out.size() == 0) break;
            g.data += contentof(out);
        }
        all.push_back(g);
    }
    result = 99; // never ended
    return all;
}

struct expected {
    const char *name;
    uint64_t flags;
    int64_t size;
    int ismeta;
    int tag;
    bool isdir;
    const char *data;
    const char *offsetlabel; // the generator's offset of that label; "" -1; null unchecked
    uint32_t state;          // 0 unchecked
};

void compare(const std::vector<got> &all, const std::vector<expected> &want, const written &w,
             const char *what)
{
    ASSERT_EQ(all.size(), want.size()) << what;
    for (size_t i = 0; i < want.size(); i++) {
        const expected &x = want[i];
        const got &g = all[i];
        SCOPED_TRACE(std::string(what) + " object " + std::to_string(i));
        EXPECT_EQ(g.name, x.name);
        EXPECT_EQ(g.flags, x.flags);
        if (x.size != any) {
            EXPECT_EQ(g.size, x.size);
        }
        EXPECT_EQ(g.ismeta, x.ismeta);
        EXPECT_EQ(g.tag, x.tag);
        EXPECT_EQ(g.isdir, x.isdir);
        EXPECT_EQ(g.data, x.data);
        if (x.offsetlabel != nullptr) {
            int64_t off = *x.offsetlabel ? w.at.at(x.offsetlabel) : -1;
            EXPECT_EQ(g.offset, off);
        }
        if (x.state != 0) {
            EXPECT_EQ(g.state, x.state);
        }
    }
}

// The transports a test reads a stream over.
enum transportkind { seekable_file, pipe_stream };

struct reader {
    kptest::tempdir dir;
    fileref transport;
    // The container file goes into folder, by default the reader's own.
    reader(const std::string &bytes, transportkind kind, const kptest::tempdir *folder = nullptr)
    {
        if (kind == seekable_file) {
            std::string path = (folder != nullptr ? folder : &dir)->file("container.1.qmsf");
            FILE *f = fopen(path.c_str(), "wb");
            if (f == nullptr) throw std::runtime_error("cannot write " + path);
            fwrite(bytes.data(), 1, bytes.size(), f);
            fclose(f);
            transport.reset(new osfile(path));
        } else {
            transport.reset(new kptest::seqfile(bytes, true));
        }
    }
    int seeks() const { return ((osfile *)transport.get())->seeks; }
};

TEST(qmsf_parse, generated_tree_reads_back_object_by_object)
{
    written w = sample();
    const std::vector<expected> single = {
        {"d", 0x1, 0, 0, 2, true, "", "d", 3},          {"d", 0x801, 5, 1, 0, false, "meta!", nullptr, 0},
        {"d", 0x802, 0, 1, 0, false, "", nullptr, 4},   {"a", 0x1, 5, 0, 0, false, "hello", "a", 5},
        {"a", 0x2, 0, 0, 0, false, "", "", 8},          {"e", 0x1, 0, 0, 0, false, "", "e", 5},
        {"e", 0x2, 0, 0, 0, false, "", "", 8},          {"s", 0x1, 4, 0, 0, false, "abcd", "s", 5},
        {"s", 0x400, 6, 0, 0, false, "efghij", "s", 5}, {"s", 0x2, 0, 0, 0, false, "", "", 8},
        {"d", 0x2, 0, 0, 9, true, "", "dclose", 10},
    };
    // With multisection the two sections of "s" are one object whose size
    // is the element's nominal size.
    const std::vector<expected> multi = {
        {"d", 0x1, 0, 0, 2, true, "", "d", 3},        {"d", 0x801, any, 1, 0, false, "meta!", nullptr, 0},
        {"d", 0x802, 0, 1, 0, false, "", nullptr, 4}, {"a", 0x1, 5, 0, 0, false, "hello", "a", 5},
        {"a", 0x2, 0, 0, 0, false, "", "", 8},        {"e", 0x1, 0, 0, 0, false, "", "e", 5},
        {"e", 0x2, 0, 0, 0, false, "", "", 8},        {"s", 0x1, 10, 0, 0, false, "abcdefghij", "s", 5},
        {"s", 0x2, 0, 0, 0, false, "", "", 8},        {"d", 0x2, 0, 0, 9, true, "", "dclose", 10},
    };
    for (transportkind kind : {seekable_file, pipe_stream}) {
        for (bool cache : {false, true}) {
            for (bool ms : {false, true}) {
                reader r(w.bytes, kind);
                qmsf q(r.transport, 0x2, 2, cache);
                int result;
                std::vector<got> all = readall(q, ms, result);
                std::string what = std::string(kind == seekable_file ? "file" : "pipe") +
                                   (cache ? " cache" : "") + (ms ? " multisection" : "");
                ASSERT_NO_FATAL_FAILURE(compare(all, ms ? multi : single, w, what.c_str()));
                EXPECT_EQ(result, 1) << what;
                EXPECT_EQ(q.getstreamoffset(), (int64_t)w.bytes.size()) << what;
                // The end stays the end.
                udirelemp e;
                unsigned char ismeta;
                EXPECT_EQ(q.parse(e, ismeta, ms), 1) << what;
            }
        }
    }
}

TEST(qmsf_parse, elements_carry_their_records_and_locations)
{
    written w = generate([](qmsf &q, written &w) {
        int64_t off;
        udirelemp f = element("report.txt", false, 3, 41);
        q.gen(f.get(), 3, false, false, false, w.at["f"]);
        q.gen_data(0, 3, bytesof("abc"));
        q.gen(f.get(), 3, true, false, false, off);
    });
    reader r(w.bytes, seekable_file);
    qmsf q(r.transport, 0x2, 2, false);
    udirelemp e;
    unsigned char ismeta;
    ASSERT_EQ(q.parse(e, ismeta, false), 0);
    EXPECT_EQ(e->getname(), ustring("report.txt"));
    EXPECT_EQ(e->file_size(), 3u);
    EXPECT_EQ(e->get_mode(), 0644);
    std::shared_ptr<location> where = e->getdataloc();
    ASSERT_TRUE(where);
    EXPECT_EQ(where->media, 2u);
    EXPECT_EQ(where->abs_offset, 0);
    // The record read is kept as the element's flattened form.
    EXPECT_TRUE(e->attrs.has("ORUVEL.de_flatten"));
    fileref flat;
    ASSERT_TRUE(e->attrs.getbytes("ORUVEL.de_flatten", flat));
    DIRELEM back;
    uint64_t pos = 0;
    ASSERT_TRUE(back.initialize(flat, pos, upath(), false));
    EXPECT_EQ(back.getname(), ustring("report.txt"));

    // The closing entry gets the offset of where it was read (none: -1),
    // unless end entries keep the location they had.
    for (bool keep : {false, true}) {
        if (keep) xslots[31] |= 0x100000;
        reader r2(w.bytes, pipe_stream);
        qmsf q2(r2.transport, 0x2, 2, false);
        ASSERT_EQ(q2.parse(e, ismeta, false), 0);
        ASSERT_EQ(q2.parse(e, ismeta, false), 0);
        EXPECT_TRUE(e->isAscend());
        EXPECT_EQ(e->getdataloc()->abs_offset, keep ? 0 : -1) << keep;
        xslots[31] &= ~0x100000;
    }
}

// Each record section holds the element's full flattened record as it is when
// that section is written: a directory changed while its children are
// written closes with the changed record, not the one it opened with.
TEST(qmsf_parse, records_are_the_elements_flattened_form_when_written)
{
    std::map<std::string, std::string> want;
    auto flat = [](const udirelemp &e) {
        fileref f;
        e->flatten(f, true);
        return contentof(f);
    };
    written w = generate([&](qmsf &q, written &) {
        int64_t off;
        udirelemp d = element("d", true, 0, 2);
        d->set_unixattrs(040755, 10, 20);
        want["d"] = flat(d);
        q.gen(d.get(), 0, false, false, false, off);
        udirelemp f = element("f", false, 3, 3);
        want["f"] = flat(f);
        q.gen(f.get(), 3, false, false, false, off);
        q.gen_data(0, 3, bytesof("abc"));
        q.gen(f.get(), 3, true, false, false, off);
        d->set_unixattrs(040700, 11, 21);
        want["dclose"] = flat(d);
        q.gen(d.get(), 0, true, false, false, off);
    });
    ASSERT_NE(want["d"], want["dclose"]);
    // The three records lie in the stream in the order written, whole.
    size_t at = 0;
    for (const char *which : {"d", "f", "dclose"}) {
        at = w.bytes.find(want[which], at);
        ASSERT_NE(at, std::string::npos) << which;
        at += want[which].size();
    }
}

TEST(qmsf_parse, reserved_data_filled_later_reads_back)
{
    fileref t(new reservingfile());
    {
        qmsf q(t, 0x1, 2, false);
        int64_t off;
        udirelemp f = element("r", false, 6, 1);
        q.gen(f.get(), 6, false, false, false, off);
        fileref region;
        ASSERT_TRUE(q.reserveasdfdata(region, 6, 6));
        q.gen(f.get(), 6, true, false, false, off);
        q.terminate();
        region.setdata_at(0, bytesof("filled"));
    }
    reader r(contentof(t), pipe_stream);
    qmsf q(r.transport, 0x2, 2, false);
    int result;
    std::vector<got> all = readall(q, false, result);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].data, "filled");
    EXPECT_EQ(all[0].size, 6);
    EXPECT_EQ(result, 1);
}

TEST(qmsf_parse, empty_and_unterminated_containers_end_cleanly)
{
    struct {
        const char *what;
        std::string bytes;
        size_t objects;
    } cases[] = {
        {"closed empty container", generate([](qmsf &, written &) {}).bytes, 0},
        {"no bytes at all", std::string(), 0},
        {"never closed",
         generate(
             [](qmsf &q, written &) {
                 int64_t off;
                 udirelemp z = element("z", true, 0, 1);
                 q.gen(z.get(), 0, false, false, false, off);
                 q.gen(z.get(), 0, true, false, false, off);
             },
             false)
             .bytes,
         2},
    };
    for (const auto &c : cases) {
        for (transportkind kind : {seekable_file, pipe_stream}) {
            reader r(c.bytes, kind);
            qmsf q(r.transport, 0x2, 2, false);
            int result;
            std::vector<got> all = readall(q, false, result);
            EXPECT_EQ(all.size(), c.objects) << c.what;
            EXPECT_EQ(result, 1) << c.what;
        }
    }
}

TEST(qmsf_parse, directory_save_files_end_in_their_own_entries)
{
    // An empty directory: its marker and record are followed at once by the
    // end section, in the opening and in the closing save file.
    written w = generate([](qmsf &q, written &w) {
        udirelemp z = element("z", true, 0, 1);
        q.gen(z.get(), 0, false, false, false, w.at["z"]);
        q.gen(z.get(), 0, true, false, false, w.at["zclose"]);
    });
    reader r(w.bytes, pipe_stream);
    qmsf q(r.transport, 0x2, 2, false);
    udirelemp e;
    unsigned char ismeta;
    ASSERT_EQ(q.parse(e, ismeta, false), 0);
    EXPECT_EQ(q.getstate(), 4u);
    EXPECT_EQ(q.getstreamoffset(), w.at["zclose"]); // the checksum is consumed
    ASSERT_EQ(q.parse(e, ismeta, false), 0);
    EXPECT_EQ(q.getstate(), 10u);
    EXPECT_TRUE(e->isAscend());
    EXPECT_EQ(q.parse(e, ismeta, false), 1);
}

TEST(qmsf_parse, metadata_object_without_its_end_section)
{
    xslots[13] |= 0x2000000; // the generator leaves out metadata end sections
    written w = generate([](qmsf &q, written &w) {
        int64_t off;
        udirelemp d = element("d", true, 0, 2);
        q.gen(d.get(), 0, false, false, false, off);
        udirelemp m = element("d", false, 4, 2);
        m->setmetadata(4, 11);
        q.gen(m.get(), 4, false, true, false, off);
        q.gen_data(0, 4, bytesof("meta"));
        q.gen(m.get(), 0, true, true, false, off);
        udirelemp a = element("a", false, 1, 3);
        q.gen(a.get(), 1, false, false, false, w.at["a"]);
        q.gen_data(0, 1, bytesof("x"));
        q.gen(a.get(), 1, true, false, false, off);
        q.gen(d.get(), 0, true, false, false, off);
    });
    xslots[13] &= ~0x2000000;
    reader r(w.bytes, seekable_file);
    qmsf q(r.transport, 0x2, 2, false);
    int result;
    std::vector<got> all = readall(q, false, result);
    const std::vector<expected> want = {
        {"d", 0x1, 0, 0, 2, true, "", "d", 0},        {"d", 0x801, 4, 1, 0, false, "meta", nullptr, 0},
        {"d", 0x802, 0, 1, 0, false, "", nullptr, 4}, {"a", 0x1, 1, 0, 0, false, "x", "a", 5},
        {"a", 0x2, 0, 0, 0, false, "", "", 8},        {"d", 0x2, 0, 0, 9, true, "", nullptr, 10},
    };
    w.at["d"] = 0;
    ASSERT_NO_FATAL_FAILURE(compare(all, want, w, "no metadata end"));
    EXPECT_EQ(result, 1);
}

TEST(qmsf_parse, metadata_triple_names_type_and_number)
{
    written w = generate([](qmsf &q, written &) {
        int64_t off;
        udirelemp f = element("f", false, 6, 2);
        q.gen(f.get(), 6, false, false, false, off);
        q.gen_data(0, 6, bytesof("abcdef"));
        udirelemp m = element("f", false, 2, 2);
        m->setmetadata(5, -1);
        q.gen(m.get(), 2, false, true, false, off);
        q.gen_data(0, 2, bytesof("mm"));
        q.gen(m.get(), 0, true, true, false, off);
        q.gen(f.get(), 6, true, false, false, off);
    });
    reader r(w.bytes, pipe_stream);
    qmsf q(r.transport, 0x2, 2, false);
    int result;
    std::vector<got> all = readall(q, false, result);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].data, "abcdef");
    EXPECT_EQ(all[1].data, "mm");
    EXPECT_EQ(all[1].flags, 0x801u);
    EXPECT_EQ(all[2].flags, 0x802u);
    EXPECT_EQ(all[3].flags, 0x2u);
    EXPECT_EQ(result, 1);

    // The element handed out for the metadata object names its type.
    reader r2(w.bytes, pipe_stream);
    qmsf q2(r2.transport, 0x2, 2, false);
    udirelemp e;
    unsigned char ismeta;
    ASSERT_EQ(q2.parse(e, ismeta, false), 0);
    fileref skipped;
    ASSERT_EQ(q2.parse_data(0, 100, skipped, true), 0); // no seeks on a pipe: the data is read
    ASSERT_EQ(q2.parse(e, ismeta, false), 0);
    ucontainer::metainfo info{0, 0};
    ASSERT_TRUE(e->getmetadata(info));
    EXPECT_EQ(info.type, 5);
    EXPECT_EQ(info.number, -1);
    EXPECT_EQ(ismeta, 1);
}

// A file of 100 bytes in one section and one of 60 bytes in sections of
// 10, 20 and 30.
written seekstream()
{
    return generate([](qmsf &q, written &w) {
        int64_t off;
        std::string big;
        for (int i = 0; i < 100; i++)
            big.push_back((char)('A' + i % 50));
        udirelemp b = element("big", false, 100, 2);
        q.gen(b.get(), 100, false, false, false, w.at["big"]);
        q.gen_data(0, 100, bytesof(big));
        q.gen(b.get(), 100, true, false, false, off);
        udirelemp m = element("multi", false, 60, 3);
        q.gen(m.get(), 60, false, false, false, w.at["multi"]);
        q.gen_data(0, -1, bytesof(big.substr(0, 10)));
        q.gen_data(10, -1, bytesof(big.substr(10, 20)));
        q.gen_data(30, -1, bytesof(big.substr(30, 30)));
        q.gen(m.get(), 60, true, false, false, off);
    });
}

std::string expectedbytes(int64_t from, int64_t n)
{
    std::string s;
    for (int64_t i = from; i < from + n; i++)
        s.push_back((char)('A' + i % 50));
    return s;
}

std::string readn(qmsf &q, int64_t n)
{
    fileref out;
    if (q.parse_data(0, n, out, false) != 0) return "<error>";
    return contentof(out);
}

TEST(qmsf_parse, seek_in_object_moves_forward_and_back_with_the_cache)
{
    written w = seekstream();
    reader r(w.bytes, seekable_file);
    qmsf q(r.transport, 0x2, 2, true);
    udirelemp e;
    unsigned char ismeta;
    ASSERT_EQ(q.parse(e, ismeta, false), 0);
    EXPECT_EQ(readn(q, 10), expectedbytes(0, 10));
    EXPECT_EQ(q.seek_in_object(50, 0), 50);
    EXPECT_EQ(readn(q, 10), expectedbytes(50, 10));
    // Backwards inside the cached section: one seek, a cache hit.
    int before = r.seeks();
    EXPECT_EQ(q.seek_in_object(-40, 1), 20);
    EXPECT_EQ(r.seeks() - before, 1);
    EXPECT_EQ(q.getseekcachehits(), 2u); // the forward seek used the cache too
    EXPECT_EQ(readn(q, 5), expectedbytes(20, 5));
    // To the end of the object's data; the next object follows cleanly.
    EXPECT_EQ(q.seek_in_object(0, 2), 100);
    fileref out;
    EXPECT_EQ(q.parse_data(0, 10, out, false), 1);
    ASSERT_EQ(q.parse(e, ismeta, false), 0);
    EXPECT_TRUE(e->isAscend());

    // The sections of a multi-section file are found once walked, then
    // reached by one seek each.
    ASSERT_EQ(q.parse(e, ismeta, true), 0);
    EXPECT_EQ(e->getname(), ustring("multi"));
    EXPECT_EQ(q.seek_in_object(45, 0), 45);
    EXPECT_EQ(readn(q, 5), expectedbytes(45, 5));
    before = r.seeks();
    EXPECT_EQ(q.seek_in_object(15, 0), 15);
    EXPECT_EQ(r.seeks() - before, 1);
    EXPECT_EQ(readn(q, 5), expectedbytes(15, 5));
    EXPECT_EQ(q.seek_in_object(0, 0), 0);
    EXPECT_EQ(readn(q, 10), expectedbytes(0, 10));
    EXPECT_EQ(q.seek_in_object(0, 2), 60);
    EXPECT_EQ(q.getseeks(), 7u);
}

TEST(qmsf_parse, seek_in_object_refusals)
{
    written w = seekstream();
    kptest::logcapture log;
    struct {
        const char *what;
        transportkind kind;
        bool cache;
        int64_t offset;
        int whence;
        int64_t result;
        const char *line; // a debug line the refusal leaves, or null
    } cases[] = {
        {"backwards without a cache", seekable_file, false, 20, 0, -1,
         "qmsf::seek_in_object no cache info, cannot seek backwards (absoffset=20, position_in_object=30)"},
        {"invalid whence", seekable_file, true, 0, 3, -1, "qmsf::seek_in_object invalid value for whence: 3"},
        {"negative target", seekable_file, true, -31, 1, -1, "qmsf::seek_in_object bad absolute offset"},
        {"pipe transport", pipe_stream, true, 40, 0, -1, nullptr},
        {"forward without a cache", seekable_file, false, 40, 0, 40, nullptr},
        {"current position", seekable_file, false, 0, 1, 30, nullptr},
        {"past the end stops at the end", seekable_file, false, 500, 0, 100, nullptr},
    };
    for (const auto &c : cases) {
        reader r(w.bytes, c.kind);
        qmsf q(r.transport, 0x2, 2, c.cache);
        udirelemp e;
        unsigned char ismeta;
        ASSERT_EQ(q.parse(e, ismeta, false), 0);
        fileref out;
        ASSERT_EQ(q.parse_data(0, 30, out, false), 0);
        EXPECT_EQ(q.seek_in_object(c.offset, c.whence), c.result) << c.what;
        if (c.line != nullptr) {
            EXPECT_TRUE(log.has(c.line)) << c.what;
        }
    }
}

TEST(qmsf_parse, object_cache_makes_a_second_visit_one_seek)
{
    written w = seekstream();
    outputcapture output;
    {
        reader r(w.bytes, seekable_file);
        qmsf q(r.transport, 0x2, 2, true);
        int result;
        std::vector<got> all = readall(q, false, result);
        ASSERT_EQ(result, 1);
        EXPECT_EQ(q.getcachesize(), 2u);
        EXPECT_EQ(q.getobjectsopened(), 2u);

        // Back to the first object: its headers are not read again.
        ASSERT_EQ(q.seek(w.at["big"], 0), w.at["big"]);
        EXPECT_EQ(q.getstate(), 8u);
        udirelemp e;
        unsigned char ismeta = 9;
        int before = r.seeks();
        ASSERT_EQ(q.parse(e, ismeta, false), 0);
        EXPECT_EQ(r.seeks() - before, 1);
        EXPECT_EQ(e->getname(), ustring("big"));
        EXPECT_EQ(ismeta, 0);
        EXPECT_EQ(e->getsize(), 100);
        EXPECT_EQ(q.getstate(), 5u);
        EXPECT_EQ(q.getcachehits(), 1u);
        EXPECT_GT(q.getcachesaved(), 100u);
        EXPECT_EQ(readn(q, 4), expectedbytes(0, 4));
        // The cached element is a copy: changing the one handed out leaves
        // the next visit's element alone.
        e->setsize(1);
        ASSERT_EQ(q.seek(w.at["big"], 0), w.at["big"]);
        ASSERT_EQ(q.parse(e, ismeta, false), 0);
        EXPECT_EQ(e->getsize(), 100);

        q.release(w.at["multi"]);
        q.release(12345); // not an entry: nothing
        EXPECT_EQ(q.getcachesize(), 1u);
    }
    EXPECT_TRUE(output.has("3 Closing container: opened 4 file(s) (2 cache hit(s), saving"));
    EXPECT_TRUE(output.has("3 1 item(s) remaining in object cache, 1 item(s) remaining in asdf info cache"));
}

TEST(qmsf_parse, skipping_data_seeks_on_a_seekable_transport)
{
    written w = seekstream();
    for (bool ms : {false, true}) {
        reader r(w.bytes, seekable_file);
        qmsf q(r.transport, 0x2, 2, false);
        udirelemp e;
        unsigned char ismeta;
        ASSERT_EQ(q.parse(e, ismeta, ms), 0);
        ASSERT_EQ(q.parse(e, ismeta, ms), 0); // end of "big"
        ASSERT_EQ(q.parse(e, ismeta, ms), 0); // "multi"
        int before = r.seeks();
        fileref out;
        EXPECT_EQ(q.parse_data(0, 1000, out, true), 1);
        EXPECT_EQ(out.size(), 0u);
        EXPECT_EQ(r.seeks() - before, ms ? 3 : 1);
        ASSERT_EQ(q.parse(e, ismeta, ms), 0);
        // Without multisection the later sections come as continuations.
        EXPECT_EQ(e->isContinue(), !ms);
    }
}

// Every prefix of a stream must end the parse, never hang or crash.
TEST(qmsf_parse, truncated_streams_end_the_parse)
{
    // Thousands of parses: freed blocks are reused as in a running program.
    memman::init(0, nullptr);
    outputcapture quiet;
    kptest::tempdir folder;
    written w = sample();
    for (transportkind kind : {seekable_file, pipe_stream}) {
        // Every cut through the first save file and its metadata object,
        // then a spread of cuts through the rest.
        for (size_t n = 0; n < w.bytes.size(); n += n < 400 ? 1 : 7) {
            // Each cut is read once, with and without multisection in turn.
            for (bool ms : {n % 2 == 1}) {
                reader r(w.bytes.substr(0, n), kind, &folder);
                qmsf q(r.transport, 0x2, 2, true);
                int result;
                std::vector<got> all = readall(q, ms, result, 1000);
                ASSERT_TRUE(result == 1 || result == -1) << n << " " << result;
                EXPECT_LE(all.size(), 11u) << n;
                // A data piece never passes the bytes the stream held.
                for (const got &g : all)
                    EXPECT_LE(g.data.size(), 10u) << n;
            }
        }
    }
}

uint32_t u32at(const std::string &b, size_t at)
{
    return (uint32_t)(unsigned char)b[at] << 24 | (uint32_t)(unsigned char)b[at + 1] << 16 |
           (uint32_t)(unsigned char)b[at + 2] << 8 | (unsigned char)b[at + 3];
}

void setu32(std::string &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[at + i] = (char)(v >> (24 - 8 * i));
}

TEST(qmsf_parse, damaged_length_fields_are_refused)
{
    memman::init(memman::CHECK, nullptr);
    written w = sample();
    const std::string &b = w.bytes;
    // The layout of the sample: "d" opens with a 68-byte header and a
    // 28-byte marker, then its record section.
    const size_t drecord = 68 + 28;
    const size_t dmeta = drecord + 8 + u32at(b, drecord + 4) + (4 - u32at(b, drecord + 4) % 4) % 4;
    const size_t arecord = (size_t)w.at["a"] + 68 + 28;
    const size_t adata = arecord + 8 + u32at(b, arecord + 4) + (4 - u32at(b, arecord + 4) % 4) % 4;
    ASSERT_EQ(u32at(b, dmeta), asdf_meta);
    ASSERT_EQ(u32at(b, adata), asdf_data);

    struct {
        const char *what;
        size_t at;
        uint32_t value;
        const char *firstname; // name of the first object, "" when parse ends at once
        int firstresult;
    } cases[] = {
        {"name count of 2 GiB", 40, 0x7FFFFFFF, "", 1},
        {"name count of 48 MiB", 40, 0x03000000, "", 1},
        {"file id count beyond the stream", 52, 0x00100000, "", 1},
        // An element whose record cannot be read is not handed out without its attributes.
        {"record length of 4 GiB", drecord + 4, 0xFFFFFFF0, "", -1},
        {"record length of 0", drecord + 4, 0, "", -1},
        {"metadata section shorter than its triple", dmeta + 4, 8, "d", 0},
        {"data section inside a directory's save file", dmeta, asdf_data, "d", 0},
        {"data section beyond the stream", adata + 4, 0x7FFFFFF0, "d", 0},
        {"data section turned into a large section", adata, 0xAAAA0100, "d", 0},
        {"marker turned into an unknown section", (size_t)w.at["a"] + 68, 0x00004200, "d", 0},
    };
    for (const auto &c : cases) {
        std::string damaged = b;
        setu32(damaged, c.at, c.value);
        for (transportkind kind : {seekable_file, pipe_stream}) {
            outputcapture output;
            reader r(damaged, kind);
            qmsf q(r.transport, 0x2, 2, true);
            udirelemp e;
            unsigned char ismeta;
            int first = q.parse(e, ismeta, false);
            EXPECT_EQ(first, c.firstresult) << c.what;
            if (first == 0) {
                EXPECT_EQ(std::string(e->getname().c_str()), c.firstname) << c.what;
            }
            if (c.at == drecord + 4) {
                EXPECT_TRUE(output.has("1 Unable to parse ASDF data for flatten direlem")) << c.what;
            }
            int result;
            std::vector<got> all = readall(q, false, result, 1 << 12);
            EXPECT_TRUE(result == 1 || result == -1) << c.what << " " << result;
            for (const got &g : all)
                EXPECT_LE(g.data.size(), 10u) << c.what;
        }
    }
}

// A cut inside a 32-bit field reads as the cut at the field's start: the
// bytes before the cut never make a value, so they make no object either.
TEST(qmsf_parse, a_cut_inside_a_32_bit_field_is_no_value)
{
    memman::init(0, nullptr);
    outputcapture quiet;
    written w = sample();
    const size_t a = (size_t)w.at["a"];
    struct {
        const char *what;
        size_t at; // the field's first byte
        size_t objects;
        int result;
    } cases[] = {
        {"the first save file's more flag", 0, 0, 1},
        {"the low half of the first size", 24, 0, 1},
        {"the name's count", 40, 0, 1},
        {"the first section's type", 68, 0, -1},
        {"the first section's length", 72, 0, -1},
        // The marker body is passed, not read: its directory is handed out
        // and the stream ends there as at the end of a save file.
        {"the first marker's inode", 76, 1, 1},
        {"a later save file's more flag", a, 3, 1},
        {"a later section's length", a + 72, 3, -1},
    };
    for (const auto &c : cases) {
        for (transportkind kind : {seekable_file, pipe_stream}) {
            std::vector<got> before;
            for (size_t extra = 0; extra < 4; extra++) {
                SCOPED_TRACE(std::string(c.what) + " +" + std::to_string(extra) +
                             (kind == pipe_stream ? " pipe" : ""));
                reader r(w.bytes.substr(0, c.at + extra), kind);
                qmsf q(r.transport, 0x2, 2, false);
                int result;
                std::vector<got> all = readall(q, false, result, 1000);
                EXPECT_EQ(all.size(), c.objects);
                EXPECT_EQ(result, c.result);
                if (extra == 0) {
                    before = all;
                    continue;
                }
                ASSERT_EQ(all.size(), before.size());
                for (size_t i = 0; i < all.size(); i++) {
                    EXPECT_EQ(all[i].name, before[i].name);
                    EXPECT_EQ(all[i].flags, before[i].flags);
                    EXPECT_EQ(all[i].size, before[i].size);
                    EXPECT_EQ(all[i].data, before[i].data);
                }
            }
        }
    }
}

// A continued piece of a metadata object opens with the same 24-byte triple
// as its first piece; one whose section is shorter than that is an error
// whether the piece comes as data of the object or as an object of its own.
TEST(qmsf_parse, metadata_continuation_shorter_than_its_triple_is_an_error)
{
    written w = generate([](qmsf &q, written &w) {
        int64_t off;
        udirelemp f = element("f", false, 1, 2);
        q.gen(f.get(), 1, false, false, false, off);
        q.gen_data(0, 1, bytesof("x"));
        udirelemp m = element("f", false, 4, 2);
        m->setmetadata(2, 7);
        q.gen(m.get(), 4, false, true, false, off);
        q.gen_data(0, 2, bytesof("ab"));
        q.gen(m.get(), 2, false, true, true, w.at["cont"]);
        q.gen_data(2, 2, bytesof("cd"));
        q.gen(m.get(), 0, true, true, false, off);
        q.gen(f.get(), 1, true, false, false, off);
    });
    const size_t cont = (size_t)w.at["cont"];
    ASSERT_EQ(u32at(w.bytes, cont), asdf_metacont);
    ASSERT_EQ(u32at(w.bytes, cont + 4), 24u + 2u);
    for (uint32_t length : {26u, 23u, 8u, 0u}) {
        std::string b = w.bytes;
        setu32(b, cont + 4, length);
        for (bool ms : {true, false}) {
            SCOPED_TRACE("length " + std::to_string(length) + (ms ? " multisection" : ""));
            outputcapture quiet;
            reader r(b, pipe_stream);
            qmsf q(r.transport, 0x2, 2, false);
            udirelemp e;
            unsigned char ismeta;
            ASSERT_EQ(q.parse(e, ismeta, ms), 0);
            EXPECT_EQ(readn(q, 10), "x");
            ASSERT_EQ(q.parse(e, ismeta, ms), 0);
            ASSERT_EQ(ismeta, 1);
            EXPECT_EQ(readn(q, 10), "ab");
            if (ms) {
                // The continuation is the object's data.
                fileref out;
                EXPECT_EQ(q.parse_data(0, 10, out, false), length == 26 ? 0 : -1);
                EXPECT_EQ(contentof(out), length == 26 ? "cd" : "");
            } else {
                // The continuation is an object of its own.
                int rc = q.parse(e, ismeta, ms);
                EXPECT_EQ(rc, length == 26 ? 0 : -1);
                if (length == 26) {
                    EXPECT_EQ(e->getheadflags() & 0xC03, 0xC00u);
                    EXPECT_EQ(readn(q, 10), "cd");
                }
            }
        }
    }
}

// Section lengths whose end lies past the largest offset of any stream
// end the parse: a skip or a seek over them would carry the offsets past it.
TEST(qmsf_parse, section_lengths_past_the_largest_offset_end_the_parse)
{
    struct {
        const char *what;
        uint32_t type;
        uint64_t length;
    } cases[] = {
        {"data section to the largest offset", asdf_largedata, 0x7FFFFFFFFFFFFFFCull},
        {"data section whose padding passes it", asdf_largedata, 0x7FFFFFFFFFFFFFFFull},
        {"unknown large section", 0xAAAA4200u, 0x7FFFFFFFFFFFFFF0ull},
    };
    for (const auto &c : cases) {
        xdrbuf b;
        b.put_sfhead(make_sfhead(ustring("f"), 8, false));
        b.put_asdf_hdr(asdf_beginfile, markerlen_beginfile);
        b.put_marker(asdf_beginfile, 12);
        b.put_asdf_hdr(c.type, c.length);
        b.put_zeros(8);
        b.put_asdf_hdr(ASDF_END, 0);
        b.put_u32(0);
        b.put_u32(0);
        const std::string bytes((const char *)b.data(), b.size());
        for (transportkind kind : {seekable_file, pipe_stream}) {
            for (bool ms : {false, true}) {
                for (bool skip : {false, true}) {
                    SCOPED_TRACE(std::string(c.what) + (kind == pipe_stream ? " pipe" : "") +
                                 (ms ? " ms" : "") + (skip ? " skip" : ""));
                    outputcapture quiet;
                    reader r(bytes, kind);
                    qmsf q(r.transport, 0x2, 2, false);
                    int result = 0;
                    for (int i = 0; i < 8 && result == 0; i++) {
                        udirelemp e;
                        unsigned char ismeta;
                        result = q.parse(e, ismeta, ms);
                        if (result != 0) break;
                        EXPECT_STREQ(e->getname().c_str(), "f");
                        fileref out;
                        q.parse_data(0, 1 << 12, out, skip);
                        EXPECT_EQ(out.size(), 0u);
                        EXPECT_GE(q.getstreamoffset(), 0);
                        EXPECT_LE(q.getstreamoffset(), (int64_t)bytes.size());
                    }
                    EXPECT_TRUE(result == 1 || result == -1) << result;
                }
            }
        }
    }
}

// Bytes changed at random places must end the parse as well.
TEST(qmsf_parse, scrambled_streams_end_the_parse)
{
    memman::init(0, nullptr);
    outputcapture quiet;
    kptest::tempdir folder;
    written w = sample();
    uint32_t seed = 12345;
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    for (int round = 0; round < 150; round++) {
        std::string damaged = w.bytes;
        int changes = 1 + (int)(next() % 4);
        for (int k = 0; k < changes; k++)
            damaged[next() % damaged.size()] = (char)next();
        for (transportkind kind : {seekable_file, pipe_stream}) {
            reader r(damaged, kind, &folder);
            qmsf q(r.transport, 0x2, 2, true);
            int result;
            std::vector<got> all = readall(q, round % 2 == 1, result, 1 << 12);
            ASSERT_TRUE(result == 1 || result == -1) << round << " " << result;
            for (const got &g : all)
                EXPECT_LE(g.data.size(), damaged.size()) << round;
            // Seeks into whatever object is open stay inside the stream.
            q.seek_in_object(3, 0);
        }
    }
}

TEST(qmsf_parse, full_path_form_names_objects_by_their_paths)
{
    fileref t;
    t.create_filelist(0, true);
    {
        qmsf q(t, 0x1001, 2, false);
        int64_t off;
        const char *paths[] = {"top/sub/a.txt", "top/b"};
        for (const char *p : paths) {
            udirelemp f = element(ustring(p).basename().c_str(), false, 3, 1);
            f->DIRELEM::setpath(upath(ustring(p), 1));
            q.gen(f.get(), 3, false, false, false, off);
            q.gen_data(0, 3, bytesof("xyz"));
        }
        q.terminate();
    }
    for (transportkind kind : {seekable_file, pipe_stream}) {
        reader r(contentof(t), kind);
        qmsf q(r.transport, 0x1002, 2, false);
        int result;
        std::vector<got> all = readall(q, false, result);
        EXPECT_EQ(result, 1);
        ASSERT_EQ(all.size(), 2u);
        EXPECT_EQ(all[0].name, "a.txt");
        EXPECT_EQ(all[0].data, "xyz");
        EXPECT_EQ(all[0].size, 3);
        EXPECT_EQ(all[1].name, "b");
        EXPECT_EQ(all[1].flags, 0u);
    }
}

TEST(qmsf_parse, tracing_names_each_step)
{
    written w = seekstream();
    kptest::logcapture log;
    xslots[11] |= 0x1800000; // container tracing and container call tracing
    {
        reader r(w.bytes, seekable_file);
        qmsf q(r.transport, 0x2, 2, true);
        udirelemp e;
        unsigned char ismeta;
        ASSERT_EQ(q.parse(e, ismeta, false), 0);
        fileref out;
        q.parse_data(0, 10, out, false);
        q.seek_in_object(50, 0);
    }
    xslots[11] &= ~0x1800000;
    const char *lines[] = {
        "qmsf::parse sfh.sf_more: true, sfh.sf_magic: 0x4175804, sfh.sf_chksumtype: 0",
        "qmsf::parse sfh.sf_saverec.sr_id: 0, sfh.sf_saverec.sr_size: 100,                                   "
        "sfh.sf_saverec.sr_savetime: 0, sfh.sf_saverec.sr_appid: 1",
        "qmsf::parse sfh.sf_saverec.sr_filename: big",
        "qmsf::parse sfh.sf_saverec.sr_fid.fileid_len: 0",
        "qmsf::parse sfh.sf_saverec.sr_catype: 42405",
        "qmsf::parse sfh.sf_saverec.sr_cattr",
        "qmsf::parse header returns 0",
        "qmsf::parse setting abs_offset_in_container to 0",
        "qmsf::parse cached asdf info for offset 0 in 'big': [containeroff=",
        "qmsf::parse cached object info for container offset 0: ['big' objdep:",
        "qmsf::parse direlem returns 0  dep:<file",
        "qmsf::parse_data(0, 10, 0), state 5, remaining 100, align 0",
        "qmsf::seek_in_object object cache hit while seeking to 50 in object 'big'",
        "qmsf::seek_in_object lower bound range is offset 0 in file: [containeroff=",
        "qmsf::seek_in_object (1) seeked using cache to offset 50 in 'big'",
    };
    for (const char *l : lines)
        EXPECT_TRUE(log.has(l)) << l;
}

// A file transport whose seeks land 8 bytes short once armed.
class shortseek : public osfile
{
  public:
    using osfile::osfile;
    fileoffset seek(fileoffset position) override { return osfile::seek(armed ? position - 8 : position); }
    bool armed = false;
};

TEST(qmsf_parse, cache_seek_landing_elsewhere_fails_the_stream)
{
    written w = seekstream();
    kptest::logcapture log;
    reader r(w.bytes, seekable_file);
    shortseek *t = new shortseek(r.dir.file("container.1.qmsf"));
    fileref transport(t);
    qmsf q(transport, 0x2, 2, true);
    int result;
    readall(q, false, result);
    ASSERT_EQ(result, 1);
    ASSERT_EQ(q.seek(w.at["multi"], 0), w.at["multi"]);

    t->armed = true;
    udirelemp e;
    unsigned char ismeta;
    EXPECT_EQ(q.parse(e, ismeta, false), -1);
    EXPECT_TRUE(log.has("qmsf::parse seek for cache entry failed"));
    EXPECT_TRUE(q.isfailed());
    // Nothing more is read from a failed stream.
    t->armed = false;
    EXPECT_EQ(q.parse(e, ismeta, false), -1);
    EXPECT_EQ(q.seek_in_object(0, 1), -1);
    fileref out;
    EXPECT_EQ(q.parse_data(0, 1, out, false), -1);
    EXPECT_EQ(q.seek(0, 0), -1);
}

} // namespace
