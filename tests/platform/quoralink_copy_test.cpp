// Appliance-side copies move real bytes (clone, synthesis, file copy), the
// checksums combine exactly, and tier, retention lock, attributes and segment
// types live on in side files.
#include "tests/platform/quoralink_fixture.h"

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

using qltest::P;

namespace
{

class quoralink_copies : public qltest::appliance
{
  protected:
    int open_rw(const char *path, int flags = 0x102)
    {
        zqp_path_t p = P(path);
        int fd = -1;
        EXPECT_EQ(zqp_open_file(cd, &p, flags, 0666, &fd), 0) << path;
        return fd;
    }
};

uint32_t sum_of(uint32_t type, const std::string &s)
{
    uint32_t v = 0;
    EXPECT_EQ(zqp_checksum_buf(s.data(), s.size(), type, &v), 0);
    return v;
}

} // namespace

TEST_F(quoralink_copies, clone_copies_files_and_folders_and_honours_overwrite)
{
    std::string data = qltest::noise(300000, 3);
    ASSERT_EQ(put("/su/src", data), 0);
    zqp_path_t src = P("/su/src"), dst = P("/su/dst");
    ASSERT_EQ(zqp_clone(cd, &src, &dst, 0), 0);
    EXPECT_EQ(get("/su/dst"), data);
    ASSERT_EQ(put("/su/src", "new"), 0);
    EXPECT_EQ(zqp_clone(cd, &src, &dst, 0), ZQP_ERR_EXISTS);
    EXPECT_EQ(get("/su/dst"), data);
    ASSERT_EQ(zqp_clone(cd, &src, &dst, 1), 0);
    EXPECT_EQ(get("/su/dst"), "new");
    // A whole folder, as the rename fallback clones it.
    zqp_path_t d = P("/su/tree"), sub = P("/su/tree/sub");
    ASSERT_EQ(zqp_mkdir(cd, &d, 0755), 0);
    ASSERT_EQ(zqp_mkdir(cd, &sub, 0755), 0);
    ASSERT_EQ(put("/su/tree/sub/f", "deep"), 0);
    zqp_path_t copy = P("/su/tree2");
    ASSERT_EQ(zqp_clone_with_flags(cd, &d, &copy, 1, 0), 0);
    EXPECT_EQ(get("/su/tree2/sub/f"), "deep");
    zqp_path_t inside = P("/su/tree/sub/again");
    EXPECT_EQ(zqp_clone(cd, &d, &inside, 1), ZQP_ERR_INVALID);
    zqp_path_t missing = P("/su/none"), nowhere = P("/su/no/dir/x");
    EXPECT_EQ(zqp_clone(cd, &missing, &nowhere, 1), ZQP_ERR_NOENT);
    EXPECT_EQ(zqp_clone(cd, &src, &nowhere, 1), ZQP_ERR_NOENT);
    uint64_t job = 0;
    uint8_t state = 0;
    zqp_path_t third = P("/su/third");
    ASSERT_EQ(zqp_clone_start(cd, &src, &third, 0, &job), 0);
    ASSERT_EQ(zqp_clone_status(cd, &src, &third, job, 5, &state), 0);
    EXPECT_EQ(state, 1);
    EXPECT_EQ(get("/su/third"), "new");
}

TEST_F(quoralink_copies, synthesis_writes_the_listed_ranges_one_after_another)
{
    std::string base = qltest::noise(1 << 20, 11);
    ASSERT_EQ(put("/su/base", base), 0);
    int src = open_rw("/su/base", 0);
    int dst = open_rw("/su/new");
    uint64_t done = 0;
    // The engine's first call of a stream: no region, flags 2.
    ASSERT_EQ(zqp_synthesize_file(src, dst, 0, 2, 0, nullptr, 0, &done), 0);
    EXPECT_EQ(done, 0u);
    ASSERT_EQ(zqp_write(dst, "HEAD", 4, 0, &done), 0);
    zqp_region_t regions[3] = {{4096, 8192, 0, 0}, {100, 50, 0, 0}, {524288, 65536, 0, 0}};
    regions[1].word = sum_of(1, base.substr(100, 50));
    ASSERT_EQ(zqp_synthesize_file(src, dst, 4, 0, 3, regions, 1, &done), 0);
    EXPECT_EQ(done, 8192u + 50 + 65536);
    std::string want = "HEAD" + base.substr(4096, 8192) + base.substr(100, 50) + base.substr(524288, 65536);
    zqp_write_stats_t ws;
    ASSERT_EQ(zqp_get_active_write_stats(dst, &ws), 0);
    EXPECT_EQ(ws.words[1], done);
    ASSERT_EQ(zqp_close_file(dst), 0);
    EXPECT_EQ(get("/su/new"), want);
    // A range past the source's end copies what exists and says so.
    dst = open_rw("/su/short");
    zqp_region_t tail = {(1 << 20) - 10, 100, 0, 0};
    ASSERT_EQ(zqp_synthesize_file(src, dst, 0, 0, 1, &tail, 0, &done), 0);
    EXPECT_EQ(done, 10u);
    // More than 64 regions, or a read-only destination, are refused.
    std::vector<zqp_region_t> many(65, zqp_region_t{0, 1, 0, 0});
    EXPECT_EQ(zqp_synthesize_file(src, dst, 0, 0, 65, many.data(), 0, &done), ZQP_ERR_INVALID);
    EXPECT_EQ(zqp_synthesize_file(dst, src, 0, 0, 1, &tail, 0, &done), ZQP_ERR_ACCESS);
    zqp_close_file(dst);
    zqp_close_file(src);
}

TEST_F(quoralink_copies, synthesis_checks_region_checksums_when_asked)
{
    setenv("ZQPSTUB_VERIFY_CHECKSUMS", "1", 1);
    zqpstub_reset();
    std::string base = qltest::noise(10000, 5);
    ASSERT_EQ(put("/su/base", base), 0);
    int src = open_rw("/su/base", 0), dst = open_rw("/su/out");
    zqp_region_t r = {1000, 3000, sum_of(2, base.substr(1000, 3000)), 0};
    uint64_t done;
    EXPECT_EQ(zqp_synthesize_file(src, dst, 0, 0, 1, &r, 2, &done), 0);
    r.word ^= 1;
    EXPECT_EQ(zqp_synthesize_file(src, dst, 0, 0, 1, &r, 2, &done), ZQP_ERR_CHECKSUM);
    zqp_close_file(dst);
    zqp_close_file(src);
    unsetenv("ZQPSTUB_VERIFY_CHECKSUMS");
}

TEST_F(quoralink_copies, file_copies_move_whole_files_and_regions_across_appliances)
{
    std::string data = qltest::noise(3 * 1048576 + 123, 9);
    ASSERT_EQ(put("/su/big", data), 0);
    int other = connect(dir.file("second"), "rep");
    ASSERT_GE(other, 1);
    zqp_path_t tp = P("/rep/big");
    int src = open_rw("/su/big", 0), dst = -1;
    ASSERT_EQ(zqp_open_file(other, &tp, 0x102, 0666, &dst), 0);
    ASSERT_EQ(zqp_filecopy_stop(cd, dst), 0); // clears nothing, answers 0
    ASSERT_EQ(zqp_filecopy_start(src, dst, nullptr), 0);
    // The engine's 1 MiB windows: every answer moves the offset on, the loop ends.
    uint64_t off = 0, done = 0;
    int polls = 0;
    while (off < data.size() && polls++ < 10) {
        ASSERT_EQ(zqp_filecopy_status(src, dst, off, 1048576, &done), 0);
        ASSERT_GT(done, 0u);
        off += done;
    }
    EXPECT_EQ(off, data.size());
    zqp_filecopy_stats_t fs;
    ASSERT_EQ(zqp_get_filecopy_stats(src, dst, &fs), 0);
    EXPECT_EQ(fs.words[0], data.size());
    ASSERT_EQ(zqp_filecopy_stop(cd, dst), 0);
    EXPECT_EQ(zqp_filecopy_status(src, dst, 0, 1, &done), ZQP_ERR_INVALID);
    ASSERT_EQ(zqp_close_file(dst), 0);
    // A region goes to the start of a slice file; the wrapper polls (0, length) until done.
    zqp_path_t sp = P("/rep/slice");
    ASSERT_EQ(zqp_open_file(other, &sp, 0x102, 0666, &dst), 0);
    ASSERT_EQ(zqp_filecopy_region_start(src, 1000000, 500000, dst, 0, nullptr), 0);
    ASSERT_EQ(zqp_filecopy_status(src, dst, 0, 500000, &done), 0);
    EXPECT_EQ(done, 500000u);
    ASSERT_EQ(zqp_filecopy_status(src, dst, 0, 500000, &done), 0);
    EXPECT_EQ(done, 500000u);
    ASSERT_EQ(zqp_filecopy_stop(cd, dst), 0);
    zqp_close_file(dst);
    zqp_close_file(src);
    int keep = cd;
    cd = other;
    EXPECT_EQ(get("/rep/big"), data);
    EXPECT_EQ(get("/rep/slice"), data.substr(1000000, 500000));
    cd = keep;
    // Replica records and the synthetic-replication answer.
    zqp_path_t s = P("/su/big");
    EXPECT_EQ(zqp_filecopy_record_replica(cd, &s, &tp, dir.file("second").c_str()), 0);
    uint8_t use = 9;
    uint64_t count = 9, mask = 9;
    ASSERT_EQ(zqp_filecopy_synth_info(cd, &s, dir.file("second").c_str(), &use, &count, &mask), 0);
    EXPECT_EQ(use, 0);
    EXPECT_EQ(count, 0u);
    zqp_disconnect(other);
}

TEST(quoralink_checksums, combine_equals_feeding_the_bytes)
{
    std::string data = qltest::noise(10007, 21);
    for (uint32_t type : {1u, 2u}) {
        // Cut the data at every kind of position, finish each run, then combine the runs.
        for (size_t cut1 : {0u, 1u, 3u, 4u, 1001u}) {
            for (size_t cut2 : {cut1, cut1 + 2, cut1 + 7, (size_t)5000}) {
                zqp_checksum_ctx_t *whole = nullptr, *parts = nullptr, *run = nullptr;
                ASSERT_EQ(zqp_checksum_alloc(type, &whole), 0);
                ASSERT_EQ(zqp_checksum_alloc(type, &parts), 0);
                ASSERT_EQ(zqp_checksum_alloc(type, &run), 0);
                ASSERT_EQ(zqp_checksum_update(whole, data.data(), (uint32_t)data.size()), 0);
                size_t cuts[] = {0, cut1, cut2, data.size()};
                for (int i = 0; i < 3; i++) {
                    ASSERT_EQ(zqp_checksum_init(run, type), 0);
                    ASSERT_EQ(
                        zqp_checksum_update(run, data.data() + cuts[i], (uint32_t)(cuts[i + 1] - cuts[i])),
                        0);
                    uint32_t partial;
                    ASSERT_EQ(zqp_checksum_final(run, &partial), 0);
                    ASSERT_EQ(zqp_checksum_combine(parts, partial, cuts[i + 1] - cuts[i]), 0);
                }
                uint32_t a, b;
                ASSERT_EQ(zqp_checksum_final(whole, &a), 0);
                ASSERT_EQ(zqp_checksum_final(parts, &b), 0);
                EXPECT_EQ(a, b) << "type " << type << " cuts " << cut1 << "," << cut2;
                EXPECT_EQ(a, sum_of(type, data));
                zqp_checksum_free(whole);
                zqp_checksum_free(parts);
                zqp_checksum_free(run);
            }
        }
    }
    // Kind 1 fed at every stream position and over every short length agrees with
    // its definition byte by byte (the word loop reads 8 and 4 bytes at a time).
    for (size_t start = 0; start < 12; start++) {
        for (size_t len : {0u, 1u, 3u, 4u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 33u, 64u, 100u, 1029u}) {
            zqp_checksum_ctx_t *c = nullptr;
            ASSERT_EQ(zqp_checksum_alloc(1, &c), 0);
            ASSERT_EQ(zqp_checksum_update(c, data.data(), (uint32_t)start), 0);
            ASSERT_EQ(zqp_checksum_update(c, data.data() + start, (uint32_t)len), 0);
            uint32_t got = 0, want = 0;
            ASSERT_EQ(zqp_checksum_final(c, &got), 0);
            for (size_t i = 0; i < start + len; i++)
                want ^= (uint32_t)(unsigned char)data[i] << (8 * (i % 4));
            EXPECT_EQ(got, want) << "start " << start << " length " << len;
            zqp_checksum_free(c);
        }
    }
    // Kind 2 is the standard CRC-32; kind 1 is no CRC; kind 0 is always 0.
    EXPECT_EQ(sum_of(2, data), (uint32_t)crc32(0, (const Bytef *)data.data(), (uInt)data.size()));
    EXPECT_NE(sum_of(1, data), sum_of(2, data));
    EXPECT_EQ(sum_of(0, data), 0u);
    EXPECT_EQ(sum_of(1, "\x01\x02\x03\x04\x05"), 0x04030204u);
    // Null data with length 0 is fine; a null context or unknown kind is not.
    zqp_checksum_ctx_t *c = nullptr;
    ASSERT_EQ(zqp_checksum_alloc(1, &c), 0);
    EXPECT_EQ(zqp_checksum_update(c, nullptr, 0), 0);
    EXPECT_EQ(zqp_checksum_update(nullptr, "x", 1), ZQP_ERR_INVALID);
    EXPECT_EQ(zqp_checksum_init(c, 7), ZQP_ERR_INVALID);
    EXPECT_EQ(zqp_checksum_free(c), 0);
    EXPECT_EQ(zqp_checksum_free(nullptr), ZQP_ERR_INVALID);
    // A second free of one context is refused, not done.
    EXPECT_EQ(zqp_checksum_free(c), ZQP_ERR_INVALID);
}

TEST_F(quoralink_copies, checksum_file_reports_the_xor_of_the_content)
{
    std::string data = qltest::noise(70001, 2);
    ASSERT_EQ(put("/su/c", data), 0);
    int fd = open_rw("/su/c", 0);
    unsigned char buf[8] = {};
    uint32_t kind = 0;
    ASSERT_EQ(zqp_checksum_file(fd, buf, &kind, sizeof(buf)), 0);
    EXPECT_EQ(kind, 1u);
    uint32_t got = buf[0] | buf[1] << 8 | buf[2] << 16 | (uint32_t)buf[3] << 24;
    EXPECT_EQ(got, sum_of(1, data));
    zqp_close_file(fd);
}

TEST_F(quoralink_copies, tier_marks_recall_and_cloud_reads)
{
    ASSERT_EQ(put("/su/t", "cold data"), 0);
    zqp_path_t p = P("/su/t");
    int tier = 0;
    ASSERT_EQ(zqp_get_file_storage_tier_location(cd, &p, &tier), 0);
    EXPECT_EQ(tier, 1);
    setenv("ZQPSTUB_TIER_ON_MARK", "1", 1);
    int fd = open_rw("/su/t", 0);
    ASSERT_EQ(zqp_mark_for_tier_movement(cd, &p, 0), 0);
    EXPECT_EQ(zqp_mark_for_tier_movement(cd, &p, 0), ZQP_ERR_BUSY);
    ASSERT_EQ(zqp_get_file_storage_tier_location(cd, &p, &tier), 0);
    EXPECT_EQ(tier, 2);
    // A read of a file in the cloud tier is refused until it is recalled.
    char buf[16];
    uint64_t got;
    EXPECT_EQ(zqp_read(fd, buf, sizeof(buf), 0, &got), ZQP_ERR_ACCESS);
    ASSERT_EQ(zqp_move_to_tier_start(cd, &p, 0, 1), 0);
    uint64_t value = 0;
    uint8_t state = 0;
    ASSERT_EQ(zqp_move_to_tier_status(cd, &p, 0, 1, &value, &state), 0);
    EXPECT_EQ(state, 1);
    ASSERT_EQ(zqp_move_to_tier_stop(cd, &p, 0, 1), 0);
    ASSERT_EQ(zqp_read(fd, buf, sizeof(buf), 0, &got), 0);
    EXPECT_EQ(std::string(buf, got), "cold data");
    zqp_close_file(fd);
    unsetenv("ZQPSTUB_TIER_ON_MARK");
}

TEST_F(quoralink_copies, retention_lock_refuses_changes_until_it_expires)
{
    ASSERT_EQ(put("/su/keep/a", "locked"), ZQP_ERR_NOENT);
    zqp_path_t d = P("/su/keep");
    ASSERT_EQ(zqp_mkdir(cd, &d, 0755), 0);
    ASSERT_EQ(put("/su/keep/a", "locked"), 0);
    int fd = open_rw("/su/keep/a", 0x2);
    zqp_path_t a = P("/su/keep/a"), b = P("/su/keep/b"), moved = P("/su/moved");
    uint64_t until = (uint64_t)time(nullptr) + 3600;
    ASSERT_EQ(zqp_set_retention_time(cd, &a, until), 0);
    uint64_t done;
    EXPECT_EQ(zqp_write(fd, "x", 1, 0, &done), ZQP_ERR_ACCESS);
    EXPECT_EQ(zqp_ftruncate(fd, 0), ZQP_ERR_ACCESS);
    zqp_close_file(fd);
    EXPECT_EQ(zqp_unlink(cd, &a), ZQP_ERR_ACCESS);
    EXPECT_EQ(zqp_rename(cd, &a, &b), ZQP_ERR_ACCESS);
    EXPECT_EQ(zqp_rename(cd, &d, &moved), ZQP_ERR_ACCESS);
    EXPECT_EQ(zqp_rmdir_rf(cd, &d), ZQP_ERR_ACCESS);
    EXPECT_EQ(put("/su/keep/a", "over"), ZQP_ERR_ACCESS);
    EXPECT_EQ(zqp_access(cd, &a, 2), ZQP_ERR_ACCESS);
    EXPECT_EQ(zqp_set_retention_time(cd, &a, until - 10), ZQP_ERR_ACCESS);
    EXPECT_EQ(get("/su/keep/a"), "locked");
    // A clone is a new file without the lock; it can go.
    ASSERT_EQ(zqp_clone(cd, &a, &b, 0), 0);
    EXPECT_EQ(zqp_unlink(cd, &b), 0);
    // A lock in the past holds nothing.
    ASSERT_EQ(put("/su/keep/old", "x"), 0);
    zqp_path_t old = P("/su/keep/old");
    ASSERT_EQ(zqp_set_retention_time(cd, &old, 1000), 0);
    EXPECT_EQ(zqp_unlink(cd, &old), 0);
    zqp_retention_info_t ri = {};
    ri.kind = 2;
    strcpy(ri.storage_unit, "/su");
    setenv("ZQPSTUB_RETENTION_FLAGS", "0x100000", 1);
    setenv("ZQPSTUB_RETENTION_DELAY", "7200", 1);
    ASSERT_EQ(zqp_get_retention_info(cd, &ri), 0);
    EXPECT_EQ(ri.flags, ZQP_RETENTION_AUTO_LOCK);
    EXPECT_EQ(ri.alr, 1u);
    EXPECT_EQ(ri.ald, 7200u);
    unsetenv("ZQPSTUB_RETENTION_FLAGS");
    unsetenv("ZQPSTUB_RETENTION_DELAY");
}

TEST_F(quoralink_copies, attributes_tags_and_segment_types_follow_the_file)
{
    zqp_path_t p = P("/su/x");
    zqp_open_ext_t ext = {};
    ext.tag_kind = ZQP_TAG_STRING;
    strcpy(ext.tag, "tag-one");
    ext.mode = 0600;
    int fd;
    ASSERT_EQ(zqp_open_file_ext(cd, &p, ZQP_O_CREAT | ZQP_O_FSS, ZQP_ACCESS_WRITE, -2, 1, &ext, &fd), 0);
    zqp_close_file(fd);
    uint32_t type = 9;
    ASSERT_EQ(zqp_get_file_segment_type(cd, &p, &type), 0);
    EXPECT_EQ(type, 2u);
    ASSERT_EQ(put("/su/plain", "p"), 0);
    zqp_path_t plain = P("/su/plain");
    ASSERT_EQ(zqp_get_file_segment_type(cd, &plain, &type), 0);
    EXPECT_EQ(type, 0u);

    zqp_xattr_t get_rec = {"TVX_ZQP_VSO_TAG", nullptr, 0};
    EXPECT_EQ(zqp_get_file_xattr_by_pathname(cd, &p, &get_rec), ZQP_ERR_NO_XATTR);
    std::string big(5000, 'v');
    zqp_xattr_t set[2] = {{"user.one", "1", 1}, {"user.big", big.data(), big.size()}};
    ASSERT_EQ(zqp_set_file_xattr_by_pathname(cd, &p, set, 2), 0);
    zqp_xattr_t one = {"user.big", nullptr, 0};
    ASSERT_EQ(zqp_get_file_xattr_by_pathname(cd, &p, &one), 0);
    EXPECT_EQ(std::string((const char *)one.value, one.length), big);
    // Attributes move with a rename and go with an unlink.
    zqp_path_t q = P("/su/y");
    ASSERT_EQ(zqp_rename(cd, &p, &q), 0);
    zqp_xattr_t again = {"user.one", nullptr, 0};
    ASSERT_EQ(zqp_get_file_xattr_by_pathname(cd, &q, &again), 0);
    EXPECT_EQ(std::string((const char *)again.value, again.length), "1");
    ASSERT_EQ(zqp_get_file_segment_type(cd, &q, &type), 0);
    EXPECT_EQ(type, 2u);
    ASSERT_EQ(zqp_unlink(cd, &q), 0);
    ASSERT_EQ(put("/su/y", "fresh"), 0);
    EXPECT_EQ(zqp_get_file_xattr_by_pathname(cd, &q, &again), ZQP_ERR_NO_XATTR);
    EXPECT_EQ(zqp_get_file_xattr_by_pathname(cd, &p, &again), ZQP_ERR_NOENT);
}

TEST_F(quoralink_copies, metadata_that_cannot_be_recorded_is_an_error_not_a_success)
{
    // The appliance never follows a link in its own folder; where one stands in the
    // way, no retention lock, attribute, tier mark, tag or segment type is recorded,
    // so the call that wanted one must fail (a "locked" file could be deleted).
    namespace fs = std::filesystem;
    std::string outside = dir.file("outside");
    fs::create_directories(outside);
    struct {
        const char *link; // below the appliance folder, made before the calls
        bool fresh;       // on an appliance first opened with the link in place
    } cases[] = {{".zqpstub/meta", false}, {".zqpstub/meta/su", false}, {".zqpstub", true}};
    int n = 0;
    for (auto &c : cases) {
        std::string folder = c.fresh ? dir.file("fresh" + std::to_string(n++)) : host();
        fs::create_directories(folder + "/su");
        fs::remove_all(folder + "/.zqpstub/meta"); // the link of the case before
        fs::remove_all(folder + "/" + c.link);
        fs::create_directories(fs::path(folder + "/" + c.link).parent_path());
        ASSERT_EQ(symlink(outside.c_str(), (folder + "/" + c.link).c_str()), 0) << c.link;
        int rc, on = c.fresh ? connect(folder, "su", "u", "p", 4, &rc) : cd;
        ASSERT_GE(on, 1) << c.link;
        zqp_path_t f = P("/su/f"), fresh = P("/su/new");
        int fd;
        ASSERT_EQ(zqp_open_file(on, &f, 0x102, 0644, &fd), 0);
        zqp_close_file(fd);
        EXPECT_EQ(zqp_set_retention_time(on, &f, (uint64_t)time(nullptr) + 3600), ZQP_ERR_SYSCALL) << c.link;
        EXPECT_NE(last_error().find("not recorded"), std::string::npos) << last_error();
        zqp_xattr_t x = {"user.a", "1", 1};
        EXPECT_EQ(zqp_set_file_xattr_by_pathname(on, &f, &x, 1), ZQP_ERR_SYSCALL) << c.link;
        EXPECT_EQ(zqp_mark_for_tier_movement(on, &f, 0), ZQP_ERR_SYSCALL) << c.link;
        zqp_open_ext_t ext = {};
        ext.tag_kind = ZQP_TAG_NUMERIC;
        ext.numeric_tag = 7;
        EXPECT_EQ(zqp_open_file_ext(on, &f, 0, ZQP_ACCESS_WRITE, 0, 0, &ext, &fd), ZQP_ERR_SYSCALL) << c.link;
        // A new file of fixed-size segments that cannot be marked so is not left behind.
        EXPECT_EQ(zqp_open_file(on, &fresh, 0x2 | ZQP_O_CREAT | ZQP_O_FSS, 0644, &fd), ZQP_ERR_SYSCALL)
            << c.link;
        zqp_stat_t st;
        EXPECT_EQ(zqp_stat(on, &fresh, &st), ZQP_ERR_NOENT) << c.link;
        EXPECT_TRUE(fs::is_empty(outside)) << c.link;
        if (c.fresh) zqp_disconnect(on);
    }
}

TEST_F(quoralink_copies, a_name_without_the_metadata_of_its_file_is_not_made)
{
    namespace fs = std::filesystem;
    ASSERT_EQ(put("/su/f", "locked"), 0);
    zqp_path_t f = P("/su/f"), d = P("/su/d"), g = P("/su/d/g");
    ASSERT_EQ(zqp_set_retention_time(cd, &f, (uint64_t)time(nullptr) + 3600), 0);
    ASSERT_EQ(zqp_mkdir(cd, &d, 0755), 0);
    std::string outside = dir.file("outside");
    fs::create_directories(outside);
    ASSERT_EQ(symlink(outside.c_str(), (host() + "/.zqpstub/meta/su/d").c_str()), 0);
    // The second name would carry no lock: writes through it would change locked data.
    EXPECT_EQ(zqp_link(cd, &f, &g), ZQP_ERR_SYSCALL);
    zqp_stat_t st;
    EXPECT_EQ(zqp_stat(cd, &g, &st), ZQP_ERR_NOENT);
    EXPECT_TRUE(fs::is_empty(outside));
    // A rename whose metadata cannot move keeps the old name, with its attributes.
    ASSERT_EQ(put("/su/r", "r"), 0);
    zqp_path_t r = P("/su/r"), dr = P("/su/d/r");
    zqp_xattr_t x = {"user.a", "1", 1};
    ASSERT_EQ(zqp_set_file_xattr_by_pathname(cd, &r, &x, 1), 0);
    EXPECT_EQ(zqp_rename(cd, &r, &dr), ZQP_ERR_SYSCALL);
    EXPECT_EQ(zqp_stat(cd, &dr, &st), ZQP_ERR_NOENT);
    zqp_xattr_t back = {"user.a", nullptr, 0};
    ASSERT_EQ(zqp_get_file_xattr_by_pathname(cd, &r, &back), 0);
    EXPECT_EQ(std::string((const char *)back.value, back.length), "1");
    EXPECT_TRUE(fs::is_empty(outside));
    // A side file that is itself a link is replaced, never written through.
    std::string target = outside + "/victim";
    FILE *v = fopen(target.c_str(), "w");
    ASSERT_NE(v, nullptr);
    fputs("keep", v);
    fclose(v);
    ASSERT_EQ(put("/su/h", "h"), 0);
    ASSERT_EQ(symlink(target.c_str(), (host() + "/.zqpstub/meta/su/h").c_str()), 0);
    zqp_path_t h = P("/su/h");
    ASSERT_EQ(zqp_set_retention_time(cd, &h, (uint64_t)time(nullptr) + 3600), 0);
    EXPECT_EQ(zqp_unlink(cd, &h), ZQP_ERR_ACCESS);
    char buf[8] = {};
    v = fopen(target.c_str(), "r");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(fread(buf, 1, sizeof(buf), v), 4u);
    fclose(v);
    EXPECT_STREQ(buf, "keep");
}

TEST_F(quoralink_copies, replication_answers_for_the_engine_s_fault_tests)
{
    std::string data = qltest::noise(300000, 4);
    ASSERT_EQ(put("/su/r", data), 0);
    zqp_path_t s = P("/su/r"), t = P("/su/r.copy");
    int src = open_rw("/su/r", 0), dst = -1;
    ASSERT_EQ(zqp_open_file(cd, &t, 0x102, 0640, &dst), 0);
    ASSERT_EQ(zqp_filecopy_start(src, dst, nullptr), 0);
    // An overshooting status reports more than the window moved; the bytes moved are the window's.
    ASSERT_EQ(zqpstub_faults("zqp_filecopy_status=over:5000"), 0);
    uint64_t done = 0;
    ASSERT_EQ(zqp_filecopy_status(src, dst, 0, 100000, &done), 0);
    EXPECT_EQ(done, 105000u);
    // A stalled one reports nothing.
    ASSERT_EQ(zqpstub_faults("zqp_filecopy_status=zero"), 0);
    ASSERT_EQ(zqp_filecopy_status(src, dst, 100000, 100000, &done), 0);
    EXPECT_EQ(done, 0u);
    zqpstub_faults(nullptr);
    ASSERT_EQ(zqp_filecopy_status(src, dst, 100000, 200000, &done), 0);
    EXPECT_EQ(done, 200000u);
    zqp_filecopy_stop(cd, dst);
    zqp_close_file(dst);
    zqp_close_file(src);
    EXPECT_EQ(get("/su/r.copy"), data);
    // An injected tier stands for the tiers this appliance does not keep.
    int tier = 0;
    ASSERT_EQ(zqpstub_faults("zqp_get_file_storage_tier_location=value:3"), 0);
    ASSERT_EQ(zqp_get_file_storage_tier_location(cd, &s, &tier), 0);
    EXPECT_EQ(tier, 3);
    zqpstub_faults(nullptr);
    // The synthesis information comes from the appliance's facts.
    setenv("ZQPSTUB_SYNTH_INFO", "1,4,0xf000000000000000", 1);
    uint8_t use = 0;
    uint64_t count = 0, mask = 0;
    ASSERT_EQ(zqp_filecopy_synth_info(cd, &s, "peer", &use, &count, &mask), 0);
    unsetenv("ZQPSTUB_SYNTH_INFO");
    EXPECT_EQ(use, 1);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(mask, 0xf000000000000000ULL);
    EXPECT_EQ(zqpstub_faults("zqp_filecopy_status=over:x"), ZQP_ERR_INVALID);
}
