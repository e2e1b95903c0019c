// Copy-forward of the container base: stored objects found from their
// locations (disk media here; the appliance in the session-layer tests), the
// container file cache, the refusals of unknown containers and media, and the
// whole-container check of a previous backup over a positioned reader.
#include "quillet/container/qmsf_container.h"
#include "quillet/direlem/direlem.h"
#include "quillet/direlem/location.h"
#include "tests/quillet/container/containertest.h"
#include "tests/support/tempdir.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <stdio.h>
#include <string.h>
#include <vector>

namespace
{

struct synthfixture {
    kptest::tempdir dir;
    fileref transport;
    ucontainer::basep c;
    std::string content = "HEADER-body of the object-FOOTER";

    synthfixture()
    {
        std::ofstream(dir.file("old")) << content;
        transport.create_filelist(64);
        c = ucontainer::basep(new qmsf_container(transport, 0x201, 3, 1, nullptr, false));
        stringlist names;
        names.push_back(dir.file("old").c_str());
        EXPECT_EQ(c->set_diskmedia_container_list(names), 0);
    }
    location where(uint32_t media, uint32_t id, uint32_t format)
    {
        location l;
        l.media = media;
        l.containerid = id;
        l.format = format;
        l.abs_offset = 0;
        l.coverage_size = (int64_t)content.size();
        l.header_size = 7;
        l.footer_size = 7;
        return l;
    }
};

TEST(ucontainer_synth, parts_of_a_stored_object_are_slices_of_its_container)
{
    synthfixture f;
    struct row {
        int part;
        uint32_t format;
        const char *want; // null: no slice
    } rows[] = {{1, 3, "HEADER-body of the object-FOOTER"},
                {2, 3, "body of the object"},
                {2, 2, "HEADER-body of the object-FOOTER"},
                {2, 1, nullptr}, // a body only for raw and QMSF
                {3, 3, "HEADER-"},
                {4, 3, "-FOOTER"},
                {9, 3, nullptr}};
    for (auto &r : rows) {
        location l = f.where(location::media_disk, 1, r.format);
        fileref out;
        EXPECT_EQ(f.c->get_fileref_from_location(l, true, r.part, out, ""), 0) << r.part;
        if (!r.want) {
            EXPECT_TRUE(out.isnull()) << r.part;
            continue;
        }
        EXPECT_EQ(kptest::contentof(out), r.want) << r.part << " " << r.format;
    }
}

TEST(ucontainer_synth, the_file_cache_serves_cached_parts_only)
{
    synthfixture f;
    location l = f.where(location::media_disk, 1, 3);
    fileref out;
    ASSERT_EQ(f.c->get_fileref_from_location(l, true, 1, out, ""), 0);
    ::remove(f.dir.file("old").c_str());
    // The cached file is still open; a lookup that skips the cache finds nothing.
    EXPECT_EQ(f.c->get_fileref_from_location(l, true, 3, out, ""), 0);
    EXPECT_EQ(kptest::contentof(out), "HEADER-");
    EXPECT_EQ(f.c->get_fileref_from_location(l, false, 2, out, ""), ucontainer::err_nofileref);
}

TEST(ucontainer_synth, unknown_containers_and_media_are_refused)
{
    synthfixture f;
    struct row {
        uint32_t media, id;
        int code;
    } rows[] = {{location::media_disk, 0, ucontainer::err_unknowncontainer},
                {location::media_disk, 2, ucontainer::err_unknowncontainer},
                {location::media_zqr, 1, ucontainer::err_nozqrhandle}, // no session handle
                {location::media_cat, 1, ucontainer::err_unimplementedmedia}};
    for (auto &r : rows) {
        location l = f.where(r.media, r.id, 3);
        fileref out;
        EXPECT_EQ(f.c->get_fileref_from_location(l, true, 1, out, ""), r.code) << r.media << " " << r.id;
    }
    // copydir and a file copy outside the appliance are not offered by QMSF.
    udirelem d("dir", true, 0);
    EXPECT_EQ(f.c->copydir(d), ucontainer::err_unimplemented);
}

// The rotating read-back: in every runs consecutive rounds (from any round
// on) each object is due exactly once, shares of all rounds are each a
// part of the whole, and runs 1 and 0 read everything and nothing.
TEST(ucontainer_synth, every_object_falls_due_once_in_every_runs_consecutive_rounds)
{
    std::vector<ustring> paths;
    for (int i = 0; i < 200; i++)
        paths.push_back(ustring::sprintf("src/sub%d/file%d.bin", i % 7, i));
    for (uint32_t runs : {2u, 3u, 10u}) {
        for (uint32_t first : {0u, 1u, 4294967290u}) {
            SCOPED_TRACE(ustring::sprintf("runs %u from round %u", runs, first).c_str());
            size_t most = 0;
            for (const ustring &p : paths) {
                int due = 0;
                for (uint32_t k = 0; k < runs; k++)
                    due += ucontainer::base::verifydue(p, runs, first + k) ? 1 : 0;
                // Past the counter's wrap the rounds are no longer consecutive in the modulus.
                if (first + runs > first) {
                    EXPECT_EQ(due, 1) << p.c_str();
                }
            }
            for (uint32_t k = 0; k < runs; k++) {
                size_t share = (size_t)std::count_if(paths.begin(), paths.end(), [&](const ustring &p) {
                    return ucontainer::base::verifydue(p, runs, first + k);
                });
                most = std::max(most, share);
            }
            EXPECT_LT(most, paths.size()) << "one round read everything";
        }
    }
    for (const ustring &p : paths) {
        EXPECT_TRUE(ucontainer::base::verifydue(p, 1, 17));
        EXPECT_FALSE(ucontainer::base::verifydue(p, 0, 17));
    }
}

// A small object takes its folder's turn (the objects read back in one run
// lie together), a large one its own; every object still falls due once in
// every runs consecutive rounds, as its key is one of the strings above.
TEST(ucontainer_synth, small_objects_take_their_folders_turn_and_large_ones_their_own)
{
    const int64_t large = ucontainer::base::turnclusterbelow;
    struct {
        const char *what;
        int64_t coverage;
        const char *key;
    } cases[] = {
        {"src/sub1/file3.bin", 100, "src/sub1"},
        {"src/sub1/file3.bin", large - 1, "src/sub1"},
        {"src/sub1/file3.bin", large, "src/sub1/file3.bin"},
        {"src/big.iso", 1ll << 26, "src/big.iso"},
        {"file", 10, ""},
        {"/file", 10, "/"},
        {"/top/file", 10, "/top"},
        {"", 10, ""},
        {"/", 10, "/"},
        {"src/sub1/", 10, "src/sub1"},
    };
    for (auto &c : cases)
        EXPECT_STREQ(ucontainer::base::turnkey(c.what, c.coverage).c_str(), c.key)
            << c.what << " " << c.coverage;
    // A container's turncome is verifydue of that key, in every round and rotation.
    synthfixture f;
    for (uint32_t runs : {0u, 1u, 3u, 10u}) {
        f.c->verifyruns = runs;
        for (uint32_t k = 0; k < 12; k++) {
            f.c->verifyround = k;
            for (auto &c : cases)
                EXPECT_EQ(f.c->turncome(c.what, c.coverage), ucontainer::base::verifydue(c.key, runs, k))
                    << c.what << " " << c.coverage << " runs " << runs << " round " << k;
        }
    }
    // The small files of one folder come due together; large ones apart.
    std::set<uint32_t> rounds;
    for (uint32_t k = 0; k < 10; k++) {
        int small = 0;
        for (int i = 0; i < 50; i++)
            small += ucontainer::base::verifydue(
                         ucontainer::base::turnkey(ustring::sprintf("src/sub1/f%d", i), 4096), 10, k)
                         ? 1
                         : 0;
        EXPECT_TRUE(small == 0 || small == 50) << "round " << k;
        for (int i = 0; i < 50; i++)
            if (ucontainer::base::verifydue(
                    ucontainer::base::turnkey(ustring::sprintf("src/sub1/big%d", i), large), 10, k))
                rounds.insert(k);
    }
    EXPECT_GT(rounds.size(), 1u) << "every large file of the folder came due in one round";
}

// A previous container as the appliance reader gives it: positioned reads,
// a read position that seeks (refusing a place past the end, which keeps the
// position), and no length told.
class appliancereader : public filebase
{
  public:
    explicit appliancereader(std::string bytes) : bytes(std::move(bytes)) {}
    ustring desc() const override { return "appliancereader"; }
    uint64_t size64() const override { return 0; }
    bool isinmemory() const override { return false; }
    unsigned char *data() override { return nullptr; }
    const unsigned char *cdata() const override { return nullptr; }
    void setdata(const void *) override {}
    void getslice(uint32_t, uint32_t, void *) const override {}
    void setslice(uint32_t, uint32_t, const void *) override {}
    bool isseekable() const override { return true; }
    fileoffset seek(fileoffset position) override
    {
        if (position >= 0 && (size_t)position <= bytes.size()) pos = position;
        return pos;
    }
    int32_t readfile(uint32_t n, fileoffset offset, void *dst) override
    {
        if (offset < 0 || (size_t)offset > bytes.size()) return 0;
        pos = offset;
        return readfilenext(n, dst);
    }
    int32_t readfilenext(uint32_t n, void *dst) override
    {
        uint32_t k = (uint32_t)std::min<size_t>(n, bytes.size() - (size_t)pos);
        memcpy(dst, bytes.data() + pos, k);
        pos += k;
        return (int32_t)k;
    }

  private:
    std::string bytes;
    fileoffset pos = 0;
};

std::string &previousbytes()
{
    static std::string b;
    return b;
}

void open_previous(fileref &out, int, const ustring &)
{
    out = fileref(new appliancereader(previousbytes()));
}

DIRELEM element(const char *name, bool dir, uint64_t inode)
{
    DIRELEM e;
    e.setname(ustring(name));
    e.set_isdir(dir);
    e.set_unixattrs(dir ? 0755 : 0644, 0, 0);
    e.set_inode64(inode);
    return e;
}

// A whole container: the root with small files, one larger than the reader's
// windows (its data is passed by a seek across them) and a folder with one more.
std::string previouscontainer()
{
    fileref transport;
    transport.create_filelist(64);
    {
        ucontainer::basep c(new qmsf_container(transport, 0x201, 3, 1, nullptr, false));
        c->finalized = true;
        DIRELEM root = element("/", true, 2), sub = element("sub", true, 3);
        EXPECT_EQ(c->begindir(root), 0);
        EXPECT_EQ(c->begindircontent(root), 0);
        auto file = [&](const char *name, uint64_t inode, const std::string &content) {
            DIRELEM f = element(name, false, inode);
            EXPECT_EQ(c->beginfile(f, (fileoffset)content.size(), false), 0);
            if (!content.empty()) {
                EXPECT_EQ(c->appenddata(kptest::bytesof(content), -1), 0);
            }
            EXPECT_EQ(c->endfile(f, 0, 0), 0);
        };
        std::string big;
        for (unsigned i = 0; big.size() < 900000; i++)
            big += std::to_string(i * 2654435761u) + ",";
        for (int i = 0; i < 40; i++)
            file(("small" + std::to_string(i)).c_str(), 10 + i, std::string((size_t)(i * 37), 'a' + i % 26));
        file("big", 60, big);
        file("after", 61, "after the big one");
        EXPECT_EQ(c->begindir(sub), 0);
        EXPECT_EQ(c->begindircontent(sub), 0);
        file("leaf", 62, "leaf");
        EXPECT_EQ(c->enddir(sub, 0), 0);
        EXPECT_EQ(c->enddir(root, 0), 0);
        c->close_container();
    }
    return kptest::contentof(transport);
}

// The whole-container verdict on bytes, from a fresh container base each time
// (verdicts are kept per path).
std::string verdict(const std::string &bytes)
{
    static const ucontainer::zqrservices services = {nullptr, nullptr, nullptr, nullptr, nullptr,
                                                     nullptr, nullptr, open_previous, nullptr};
    const ucontainer::zqrservices *before = ucontainer::get_zqrservices();
    ucontainer::set_zqrservices(&services);
    previousbytes() = bytes;
    fileref transport;
    transport.create_filelist(64);
    std::string why;
    {
        ucontainer::basep c(new qmsf_container(transport, 0x201, 3, 1, nullptr, false));
        c->finalized = true;
        c->zqrhandle = 1;
        why = c->previous_damage("previous.ss").c_str();
    }
    ucontainer::set_zqrservices(before);
    return why;
}

TEST(ucontainer_synth, a_previous_container_is_whole_only_when_every_header_and_its_end_are_there)
{
    const std::string whole = previouscontainer();
    ASSERT_GT(whole.size(), 3u * 262144);
    EXPECT_EQ(verdict(whole), "");
    size_t big = whole.find("big"), leaf = whole.find("leaf"), after = whole.find("after");
    ASSERT_NE(big, std::string::npos);
    ASSERT_NE(leaf, std::string::npos);
    ASSERT_NE(after, std::string::npos);
    // A file's header opens with a section of type 0x9e00: its type and length words.
    auto header = [&](size_t name) {
        size_t at = whole.rfind(std::string("\0\0\x9e\0", 4), name);
        EXPECT_NE(at, std::string::npos);
        return at == std::string::npos ? 0 : at;
    };
    auto flipped = [&](size_t at, size_t n) {
        std::string b = whole;
        for (size_t i = 0; i < n; i++)
            b[at + i] = (char)(b[at + i] ^ 0xFF);
        return b;
    };
    struct row {
        const char *name;
        std::string bytes;
    } rows[] = {
        {"the top directory's header flipped", flipped(40, 8)},
        {"the big file's header flipped", flipped(header(big), 8)},
        {"the header after the big file's data flipped", flipped(header(after), 8)},
        {"the terminator flipped", flipped(whole.size() - 4, 4)},
        {"cut inside the big file's data", whole.substr(0, big + 600000)},
        {"cut just after the big file's data", whole.substr(0, whole.find("after the big"))},
        {"cut inside the last folder", whole.substr(0, leaf + 2)},
        {"the terminator cut", whole.substr(0, whole.size() - 4)},
        {"one byte short", whole.substr(0, whole.size() - 1)},
        {"empty", std::string()},
    };
    for (const row &r : rows)
        EXPECT_NE(verdict(r.bytes), "") << r.name << " " << r.bytes.size() << " of " << whole.size();
    // A cut at any window edge or between is found.
    for (size_t cut = 1; cut < whole.size(); cut += 32768 + 17)
        EXPECT_NE(verdict(whole.substr(0, cut)), "") << cut;
}

// A previous container as the appliance session gives it to a copy: the
// bytes of previousbytes(), opened by path.
void open_previous_path(fileref &out, int, const fileref &, const ustring &, const ustring &, const ustring &)
{
    out = kptest::bytesof(previousbytes());
}

// A folder copied forward keeps its source's checksum only when its new
// region is its source's region byte for byte: its header, every object
// below it in order and its footer copied, nothing written fresh between.
TEST(ucontainer_synth, a_folder_copied_whole_keeps_the_checksum_its_source_recorded)
{
    // The previous backup: a root with three files and a folder with one.
    fileref old;
    old.create_filelist(64);
    DIRELEM root = element("/", true, 2), sub = element("sub", true, 3);
    std::vector<DIRELEM> files = {element("one", false, 10), element("two", false, 11), element("leaf", false, 12),
                                  element("three", false, 13)};
    const char *contents[] = {"the first file", "the second one", "a leaf", "the last file of the root"};
    {
        ucontainer::basep c(new qmsf_container(old, 0x201, 3, 1, nullptr, false));
        c->finalized = true;
        auto file = [&](size_t i) {
            std::string content = contents[i];
            EXPECT_EQ(c->beginfile(files[i], (fileoffset)content.size(), false), 0);
            EXPECT_EQ(c->appenddata(kptest::bytesof(content), -1), 0);
            EXPECT_EQ(c->endfile(files[i], 0, 0), 0);
        };
        EXPECT_EQ(c->begindir(root), 0);
        EXPECT_EQ(c->begindircontent(root), 0);
        file(0);
        file(1);
        EXPECT_EQ(c->begindir(sub), 0);
        EXPECT_EQ(c->begindircontent(sub), 0);
        file(2);
        EXPECT_EQ(c->enddir(sub, 0), 0);
        file(3);
        EXPECT_EQ(c->enddir(root, 0), 0);
        c->close_container();
    }
    const std::string before = kptest::contentof(old);
    // As the index gives them: appliance media, one checksum word each.
    auto stored = [](const DIRELEM &e, uint32_t sum) {
        location l = e.location();
        l.media = location::media_zqr;
        l.containerid = 1;
        l.chktype = 1;
        l.chksum = sum;
        l.hdrchksum = l.bdychksum = l.ftrchksum = 0;
        return l;
    };
    const uint32_t bad = ucontainer::badchecksum;
    struct row {
        const char *name;
        int fresh;         // the file written afresh (-1: none)
        bool swapped;      // the root's first two files copied in the other order
        uint32_t rootsum;  // the root's recorded checksum (bad: an earlier copy's)
        bool rootkeeps, subkeeps;
    } rows[] = {
        {"everything copied", -1, false, 0x1234567, true, true},
        {"a file of the root written afresh", 0, false, 0x1234567, false, true},
        {"the last file of the root written afresh", 3, false, 0x1234567, false, true},
        {"the leaf written afresh", 2, false, 0x1234567, false, false},
        {"two files copied in another order", -1, true, 0x1234567, false, true},
        {"a source without a checksum", -1, false, bad, false, true},
    };
    static const ucontainer::zqrservices services = {nullptr, open_previous_path, nullptr, nullptr, nullptr,
                                                     nullptr, nullptr, nullptr, nullptr};
    const ucontainer::zqrservices *saved = ucontainer::get_zqrservices();
    ucontainer::set_zqrservices(&services);
    previousbytes() = before;
    for (const row &r : rows) {
        location rootfrom = stored(root, r.rootsum), subfrom = stored(sub, 0x7654321);
        fileref transport;
        transport.create_filelist(64);
        DIRELEM newroot = element("/", true, 2), newsub = element("sub", true, 3);
        {
            ucontainer::basep c(new qmsf_container(transport, 0x201, 2, 1, nullptr, false));
            c->finalized = true;
            c->zqrhandle = 1;
            c->synthbaseprefix = "previous.ss";
            auto file = [&](size_t i) {
                DIRELEM f = element(files[i].getname().c_str(), false, 10 + i);
                if ((int)i == r.fresh) {
                    std::string content = contents[i];
                    EXPECT_EQ(c->beginfile(f, (fileoffset)content.size(), false), 0);
                    EXPECT_EQ(c->appenddata(kptest::bytesof(content), -1), 0);
                    EXPECT_EQ(c->endfile(f, 0, 0), 0);
                    return;
                }
                f.setdataloc(stored(files[i], 0x1000u + (uint32_t)i));
                EXPECT_EQ(c->synthobj(f), 0) << r.name << " " << i;
            };
            EXPECT_EQ(c->synthbegindir(rootfrom, newroot), 0) << r.name;
            file(r.swapped ? 1 : 0);
            file(r.swapped ? 0 : 1);
            EXPECT_EQ(c->synthbegindir(subfrom, newsub), 0) << r.name;
            file(2);
            EXPECT_EQ(c->synthenddir(subfrom, newsub, 0), 0) << r.name;
            file(3);
            EXPECT_EQ(c->synthenddir(rootfrom, newroot, 0), 0) << r.name;
            c->close_container();
        }
        const std::string after = kptest::contentof(transport);
        struct level {
            const char *what;
            const DIRELEM &made;
            const location &from;
            bool keeps;
        } levels[] = {{"root", newroot, rootfrom, r.rootkeeps}, {"sub", newsub, subfrom, r.subkeeps}};
        for (const level &l : levels) {
            location got = l.made.location();
            ASSERT_EQ(got.coverage_size, l.from.coverage_size) << r.name << " " << l.what;
            ASSERT_LE((size_t)(got.abs_offset + got.coverage_size), after.size()) << r.name << " " << l.what;
            bool same = after.compare((size_t)got.abs_offset, (size_t)got.coverage_size, before,
                                      (size_t)l.from.abs_offset, (size_t)l.from.coverage_size) == 0;
            if (l.keeps) {
                // The sum is claimed for exactly the bytes it was made of.
                EXPECT_TRUE(same) << r.name << " " << l.what;
                EXPECT_EQ(got.chksum, l.from.chksum) << r.name << " " << l.what;
            } else {
                EXPECT_NE(got.chksum, l.from.chksum) << r.name << " " << l.what;
            }
        }
    }
    ucontainer::set_zqrservices(saved);
}

} // namespace
