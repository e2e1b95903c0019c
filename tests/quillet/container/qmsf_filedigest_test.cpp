// The walk of stored file objects against their content hash: file objects
// written by the container (with the hash in their closing record, or
// without one as before it was kept) are found where their locations say,
// with their verdicts; damage to a file's data, also damage that cancels in
// a lane checksum, is a mismatch of that file alone, wherever the region is
// cut into pieces; a walk cut short closes no file it did not see whole.
#include "quillet/container/qmsf_container.h"
#include "quillet/container/qmsf_filedigest.h"
#include "quillet/direlem/direlem.h"
#include "quillet/direlem/location.h"
#include "quillet/base/lowhash.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

struct stored {
    std::string stream;            // the container's bytes
    std::vector<location> files;   // where each file object lies
    std::vector<std::string> data; // what each holds
};

DIRELEM element(const char *name, bool dir, uint64_t inode)
{
    DIRELEM e;
    e.setname(ustring(name));
    e.set_isdir(dir);
    e.set_unixattrs(dir ? 0755 : 0644, 1000, 1000);
    e.set_inode64(inode);
    return e;
}

// A folder of three files: hashed in one piece, hashed in two sections, and
// one closed without a hash.
stored write()
{
    stored s;
    fileref t;
    t.create_filelist(0, true);
    {
        ucontainer::basep c(new qmsf_container(t, 0x201, ucontainer::media_disk, 1, nullptr, false));
        c->finalized = true;
        DIRELEM root = element("/", true, 2);
        c->begindir(root);
        c->begindircontent(root);
        auto file = [&](const char *name, const std::vector<std::string> &pieces, bool hashed) {
            DIRELEM e = element(name, false, 10 + s.files.size());
            std::string all, sofar;
            for (const std::string &p : pieces)
                all += p;
            c->beginfile(e, (fileoffset)pieces[0].size(), true);
            for (size_t i = 0; i < pieces.size(); i++) {
                if (i > 0) c->continuefile(e, (fileoffset)pieces[i].size(), (fileoffset)sofar.size());
                fileref f;
                f.create_filemem_copy(pieces[i].data(), (uint32_t)pieces[i].size());
                c->appenddata(f, -1);
                sofar += pieces[i];
            }
            if (hashed) e.sethash(lowhash_digest(all.data(), (uint32_t)all.size()));
            ASSERT_EQ(c->endfile(e, 0, 0), 0);
            s.files.push_back(e.location());
            s.data.push_back(all);
        };
        std::string pattern;
        while (pattern.size() < 8192)
            pattern += "PATTERN8";
        file("pattern", {pattern}, true);
        file("grown", {"first part;", "second part"}, true);
        file("old", {"kept before hashes"}, false);
        c->enddir(root, 0);
        c->close_container();
    }
    ustring u;
    t.getdata(u);
    s.stream.assign(u.c_str(), (size_t)u.length());
    return s;
}

std::vector<qmsf_filedigest::fileobject> walk(const std::string &region, size_t piece)
{
    qmsf_filedigest w;
    for (size_t at = 0; at < region.size(); at += piece)
        w.feed((const unsigned char *)region.data() + at, (uint32_t)std::min(piece, region.size() - at));
    return w.files();
}

TEST(qmsf_filedigest, each_file_object_is_found_where_its_location_says_with_its_verdict)
{
    stored s = write();
    for (size_t piece : {1, 5, 4096, 1 << 20}) {
        SCOPED_TRACE(piece);
        // The directory's region holds all three; each file's region holds itself.
        std::vector<qmsf_filedigest::fileobject> all = walk(s.stream, piece);
        ASSERT_EQ(all.size(), 3u);
        const qmsf_filedigest::verdict want[] = {qmsf_filedigest::match, qmsf_filedigest::match,
                                                 qmsf_filedigest::nohash};
        for (size_t i = 0; i < 3; i++) {
            EXPECT_EQ(all[i].start, s.files[i].abs_offset);
            EXPECT_EQ(all[i].length, s.files[i].coverage_size);
            EXPECT_EQ(all[i].found, want[i]);
            EXPECT_EQ(all[i].computed, lowhash_digest(s.data[i].data(), (uint32_t)s.data[i].size()));
            std::vector<qmsf_filedigest::fileobject> one =
                walk(s.stream.substr((size_t)s.files[i].abs_offset, (size_t)s.files[i].coverage_size), piece);
            ASSERT_EQ(one.size(), 1u);
            EXPECT_EQ(one[0].start, 0);
            EXPECT_EQ(one[0].found, want[i]);
        }
    }
}

TEST(qmsf_filedigest, damaged_data_is_a_mismatch_of_its_file_alone)
{
    stored s = write();
    // Where a file's data lies in the stream.
    auto dataof = [&](size_t i) { return s.stream.find(s.data[i].substr(0, 11)); };
    struct damage {
        const char *name;
        size_t file;
        std::function<void(std::string &, size_t)> apply; // on the stream, given where the data begins
    };
    const std::vector<damage> table = {
        {"one bit flipped", 1, [](std::string &b, size_t at) { b[at + 3] ^= 0x04; }},
        {"an aligned block zeroed in the repeated pattern", 0,
         [](std::string &b, size_t at) { b.replace(at + 4096, 4096, std::string(4096, '\0')); }},
        {"two aligned words swapped", 1,
         [](std::string &b, size_t at) {
             std::string w = b.substr(at, 4);
             b.replace(at, 4, b.substr(at + 4, 4));
             b.replace(at + 4, 4, w);
         }},
        {"the last byte changed", 1,
         [&](std::string &b, size_t at) { b[at + s.data[1].size() - 1] ^= 0x01; }},
    };
    for (const damage &d : table) {
        SCOPED_TRACE(d.name);
        std::string bytes = s.stream;
        d.apply(bytes, dataof(d.file));
        std::vector<qmsf_filedigest::fileobject> all = walk(bytes, 4096);
        ASSERT_EQ(all.size(), 3u);
        for (size_t i = 0; i < 3; i++)
            EXPECT_EQ(all[i].found, i == d.file ? qmsf_filedigest::mismatch
                                    : i == 2    ? qmsf_filedigest::nohash
                                                : qmsf_filedigest::match)
                << i;
    }
}

TEST(qmsf_filedigest, a_region_cut_short_closes_no_file_it_did_not_see_whole)
{
    stored s = write();
    const location &second = s.files[1];
    std::string cut = s.stream.substr(0, (size_t)(second.abs_offset + second.coverage_size - 1));
    std::vector<qmsf_filedigest::fileobject> seen = walk(cut, 7);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].start, s.files[0].abs_offset);
}

} // namespace
