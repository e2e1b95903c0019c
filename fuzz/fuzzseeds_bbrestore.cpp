// Seeds of the recover program's chain merge: chains the dynamic and
// differencing builders write (a full backup alone, with one and with two
// increments), and chains whose header, region table or files the loader
// refuses or whose reads fail, in the target's form: a count byte, then
// each image's compact form after its length (four bytes, high first).
// Also the image attributes a dynamic builder records for its save set,
// the information file the iSCSI client writes for a mount, and recovery
// lists of a file-level recovery.
#include "agent/backup/bbcapture/SparseWrapperStream.h"
#include "agent/backup/vhdx/BuiltStream.h"
#include "agent/backup/vhdx/IscsiClient.h"
#include "agent/backup/vhdx/MemoryStream.h"
#include "agent/backup/vhdx/VHDxDiffDiskBuilder.h"
#include "agent/backup/vhdx/VHDxDynamicDiskBuilder.h"
#include "agent/backup/vhdx/VhdxRecords.h"
#include "bxr/browser/requiredvols.h"
#include "bxr/lib/media/cloneflags.h"
#include "bxr/lib/media/mmdb_rec.h"
#include "bxr/lib/media/objrec.h"
#include "fuzz/vdfimage.h"
#include "rpc/lib/xdr.h"

#include <fstream>
#include <memory>
#include <sstream>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

const uint64_t MiB = 1024 * 1024;
const uint64_t DISK = 6 * MiB;

// The file a builder lays out over a disk whose data (seeded by seed) lie in extents.
std::string image(bool differencing, const std::vector<DiskExtent> &extents, uint32_t seed)
{
    std::vector<uint8_t> disk(DISK, 0);
    for (const DiskExtent &e : extents)
        for (uint64_t i = e.offset; i < e.offset + e.length; i++)
            disk[i] = uint8_t(i * 7 + seed) | 1;
    MemoryStream memory(true, false, true, int64_t(DISK), disk.data(), 0);
    SparseWrapperStream source(&memory, 0, extents);
    Guid g;
    CreateGuid(&g);
    std::unique_ptr<StreamBuilder> builder;
    if (differencing)
        builder.reset(new VHDxDiffDiskBuilder(&source, VHDX_BLOCK_SIZE, DISK, 2048,
                                              {{L"parent_linkage", L"{01234567-89ab-cdef-0123-456789abcdef}"},
                                               {L"relative_path", L"full.vhdx"}},
                                              g));
    else
        builder.reset(new VHDxDynamicDiskBuilder(&source, VHDX_BLOCK_SIZE, DISK, 2048, g, nullptr));
    std::unique_ptr<BuiltStream> built(builder->Build());
    std::string file(size_t(built->GetLength()), '\0');
    int64_t at = 0;
    while (at < built->GetLength()) {
        built->SetPosition(at);
        at += built->Read(reinterpret_cast<uint8_t *>(&file[0]), int32_t(at),
                          int32_t(std::min<int64_t>(built->GetLength() - at, 4 * int64_t(MiB))));
    }
    return file;
}

// The four image attributes (NUL-ended) and the GUID text, as the backup records them.
std::string attributes()
{
    std::vector<uint8_t> disk(DISK, 0);
    disk[4096] = 1;
    MemoryStream memory(true, false, true, int64_t(DISK), disk.data(), 0);
    SparseWrapperStream source(&memory, 0, {{4096, 4096}});
    Guid g;
    CreateGuid(&g);
    VHDxDynamicDiskBuilder builder(&source, VHDX_BLOCK_SIZE, DISK, 2048, g, nullptr);
    std::unique_ptr<BuiltStream> built(builder.Build());
    char guid[GUID_TEXT_SIZE] = "";
    GuidToString(&g, guid);
    return builder.Properties().Get("BBB_VHDX_BAT_OFFSET") + std::string(1, '\0') +
           builder.Properties().Get("BBB_VHDX_BAT_LENGTH") + std::string(1, '\0') + "2097152" +
           std::string(1, '\0') + std::to_string(DISK) + std::string(1, '\0') + guid;
}

// The information file write_iscsi_info_file leaves for backupId, naming this process.
std::string infoFile(int port, const char *backupId)
{
    char dir[] = "/tmp/fuzzseeds_iscsi.XXXXXX";
    if (mkdtemp(dir) == nullptr) return "";
    const char *old = getenv("BXR_DIR_PATH");
    std::string keep = old != nullptr ? old : "";
    setenv("BXR_DIR_PATH", dir, 1);
    std::string out;
    if (write_iscsi_info_file(port, getpid(), backupId)) {
        std::string id = backupId;
        if (id.find('/') != std::string::npos) id[id.find('/')] = '_';
        std::string path = std::string(dir) + "/tmp/iscsi_" + id;
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        out = text.str();
        unlink(path.c_str());
    }
    rmdir((std::string(dir) + "/tmp").c_str());
    rmdir(dir);
    if (old != nullptr)
        setenv("BXR_DIR_PATH", keep.c_str(), 1);
    else
        unsetenv("BXR_DIR_PATH");
    return out;
}

// The file a dynamic builder lays out over a disk whose data lie in extents, with the table's place the
// builder records for the save set.
std::string imageWithTable(const std::vector<DiskExtent> &extents, uint32_t seed, uint64_t &batOffset,
                           uint64_t &batLength)
{
    std::vector<uint8_t> disk(DISK, 0);
    for (const DiskExtent &e : extents)
        for (uint64_t i = e.offset; i < e.offset + e.length; i++)
            disk[i] = uint8_t(i * 13 + seed) | 1;
    MemoryStream memory(true, false, true, int64_t(DISK), disk.data(), 0);
    SparseWrapperStream source(&memory, 0, extents);
    Guid g;
    CreateGuid(&g);
    VHDxDynamicDiskBuilder builder(&source, VHDX_BLOCK_SIZE, DISK, 2048, g, nullptr);
    std::unique_ptr<BuiltStream> built(builder.Build());
    std::string file(size_t(built->GetLength()), '\0');
    for (int64_t at = 0; at < built->GetLength();) {
        built->SetPosition(at);
        at += built->Read(reinterpret_cast<uint8_t *>(&file[0]), int32_t(at),
                          int32_t(std::min<int64_t>(built->GetLength() - at, 4 * int64_t(MiB))));
    }
    batOffset = std::stoull(builder.Properties().Get("BBB_VHDX_BAT_OFFSET"));
    batLength = std::stoull(builder.Properties().Get("BBB_VHDX_BAT_LENGTH"));
    return file;
}

// An input of the recover stream's image restore: the image parameters, the restore task, the save
// set's segment lengths (the last takes the rest) and the image in its compact form.
std::string streamRestore(uint64_t batOffset, uint64_t batLength, uint64_t start, uint64_t volume, int tasks,
                          int task, const std::vector<uint32_t> &segments, const std::string &file)
{
    std::string out;
    auto be = [&](uint64_t v, int n) {
        for (int i = n - 1; i >= 0; i--)
            out.push_back(char(v >> (8 * i)));
    };
    be(batOffset, 8);
    be(batLength, 4);
    be(start, 8);
    be(volume, 4);
    out.push_back(char(tasks - 1));
    out.push_back(char(task));
    out.push_back(char(0));
    out.push_back(char(segments.size()));
    for (uint32_t n : segments)
        be(n, 4);
    return out + vdffuzz::encode(file);
}

// One clone of a save-set record: its id, flags and the volume its first fragment lies on.
struct SeedClone {
    int64_t id;
    uint32_t flags;
    uint8_t volume;
};
struct SeedVolume {
    uint8_t id;
    const char *name, *family, *type;
};
struct SeedRequired {
    const char *name;
    uint32_t status;
};

// An input of the media-record checks: the clone asked for, the required volumes, then the save-set
// record, its volumes and the recover stream's record list as the media database's XDR writes them.
std::string mediaRecords(uint8_t choice, const char *name, int32_t level,
                         const std::vector<SeedClone> &clones, const std::vector<SeedVolume> &volumes,
                         const std::vector<SeedRequired> &required)
{
    std::string out(1, char(choice));
    for (int i = 7; i >= 0; i--)
        out.push_back(char(uint64_t(77) >> (8 * i)));
    out.push_back(char(required.size()));
    for (const SeedRequired &r : required) {
        out += r.name;
        out.push_back('\0');
        for (int i = 3; i >= 0; i--)
            out.push_back(char(r.status >> (8 * i)));
    }
    std::vector<char> buffer(1 << 16);
    XDR x;
    __krzm_xdrmem_create(&x, buffer.data(), unsigned(buffer.size()), XDR_ENCODE);
    ss_t ss{};
    ss.ss_ssid.bytes[19] = 0x42;
    ss.ss_ssid.bytes[0] = 1;
    ss.ss_level = level;
    ss.ss_time = 1000;
    ss.ss_host = (char *)"client1";
    ss.ss_name = (char *)name;
    attrlist_set(&ss.ss_al, "*BlockBasedBackup", "Yes");
    std::vector<ssclone_t> cl(clones.size());
    std::vector<ssfrag_t> frags(clones.size());
    for (size_t i = 0; i < clones.size(); i++) {
        cl[i].ssc_cloneid = clones[i].id;
        cl[i].ssc_flag = clones[i].flags;
        frags[i].ssf_volid.bytes[19] = clones[i].volume;
        cl[i].ssc_frag.ssc_frag_len = 1;
        cl[i].ssc_frag.ssc_frag_val = &frags[i];
    }
    ss.ss_clones.ss_clones_len = uint32_t(cl.size());
    ss.ss_clones.ss_clones_val = cl.empty() ? nullptr : cl.data();
    bool ok = xdr_ss_t(&x, &ss);
    attrlist_free(ss.ss_al);
    uint32_t count = uint32_t(volumes.size());
    ok = ok && __krzm_xdr_uint32_t(&x, &count);
    for (const SeedVolume &v : volumes) {
        vol_t vol{};
        vol.v_volid.bytes[19] = v.id;
        vol.v_name = (char *)v.name;
        vol.v_family = (char *)v.family;
        vol.v_mtype = (char *)v.type;
        ok = ok && xdr_vol_t(&x, &vol);
    }
    // the recover stream's record list: two entries, the second in two chunks
    clist_t one[1] = {{0, 4096, 0}}, two[2] = {{0, 512, 0}, {8192, 1024, 0}};
    rchnk_t c1 = {1, one, nullptr}, c2 = {2, two, nullptr};
    rlist_t second = {&c2, 1000, {}, 1, nullptr};
    rlist_t first = {&c1, 1000, {}, clones.empty() ? 0 : clones[0].id, &second};
    first.ssid = ss.ss_ssid;
    second.ssid = ss.ss_ssid;
    ok = ok && xdr_rlist_t(&x, &first);
    std::string records = ok ? std::string(buffer.data(), xdr_getpos(&x)) : "";
    xdr_destroy(&x);
    return out + records;
}

std::string chain(const std::vector<std::string> &files)
{
    std::string out(1, char(files.size() - 1));
    for (const std::string &f : files) {
        std::string compact = vdffuzz::encode(f);
        for (int i = 3; i >= 0; i--)
            out.push_back(char(compact.size() >> (8 * i)));
        out += compact;
    }
    return out;
}

} // namespace

void bbrestoreseeds(void (*put)(const char *, const char *, const std::string &, const std::string &))
{
    const char *t = "bbb_chain_merge";
    std::string full = image(false, {{0, 4096}, {2 * MiB + 512, 1024}, {5 * MiB, 8192}}, 3);
    std::string first = image(true, {{1024, 512}, {2 * MiB + 1024, 4096}}, 5);
    std::string second = image(true, {{1536, 512}, {4 * MiB, 512}}, 9);
    put("corpus", t, "full", chain({full}));
    put("corpus", t, "full_and_increment", chain({full, first}));
    put("corpus", t, "full_and_two_increments", chain({full, first, second}));

    std::string header = first;
    header[64 * 1024 + 4] ^= 1;
    put("corpus", t, "header_checksum", chain({full, header}));
    std::string regions = full;
    VhdxPut64(reinterpret_cast<uint8_t *>(&regions[0]), 192 * 1024 + 32, uint64_t(1) << 40);
    put("corpus", t, "region_past_file", chain({regions}));
    put("corpus", t, "increment_cut_short", chain({full, first.substr(0, 5 * MiB)}));
    put("corpus", t, "increment_cut_in_its_tables",
        chain({full, image(true, {{0, 512}}, 1).substr(0, 3 * MiB)}));

    // Tables that place a sector bitmap or a payload block past the end of the increment's file:
    // the read fails instead of taking zeros or stale bytes.
    std::string bitmap = first, payload = first;
    uint8_t *b = reinterpret_cast<uint8_t *>(&bitmap[0]);
    VhdxPut64(b, 2 * MiB + 8 * 2048, (uint64_t(64) << 20) | 6);
    put("regressions", t, "sector_bitmap_past_file", chain({full, bitmap}));
    uint8_t *q = reinterpret_cast<uint8_t *>(&payload[0]);
    VhdxPut64(q, 2 * MiB + 8, (uint64_t(63) << 20) | 7);
    put("regressions", t, "payload_past_file", chain({full, payload}));

    // The tables of those images as the volume restore reads them, for a volume from the disk's block 1.
    auto extents = [](uint32_t startBlock, uint64_t length, uint64_t disk, const std::vector<std::string> &images) {
        std::string in;
        for (int i = 3; i >= 0; i--)
            in += char(startBlock >> (8 * i));
        for (uint64_t v : {length, disk})
            for (int i = 7; i >= 0; i--)
                in += char(v >> (8 * i));
        in += char(images.size() - 1);
        for (const std::string &file : images)
            in += file.substr(VHDX_BAT_OFFSET, 64);
        return in;
    };
    const char *v = "bbb_volume_extents";
    put("corpus", v, "full", extents(1, 4 * MiB, DISK, {full}));
    put("corpus", v, "full_with_tail", extents(1, 3 * MiB + 4096, DISK, {full}));
    put("corpus", v, "chain", extents(1, 4 * MiB, DISK, {full, first, second}));
    put("corpus", v, "from_block_0", extents(0, DISK, DISK, {full, first}));
    put("regressions", v, "table_shorter_than_volume", extents(1, uint64_t(1) << 30, DISK, {full}));

    put("corpus", "bbb_image_attributes", "builder", attributes());
    put("corpus", "bbb_image_attributes", "vhd", std::string("1048576\0004096\0002097152\00016777216", 29));
    put("corpus", "iscsi_info_file", "mount", infoFile(3260, "1798570798"));
    put("corpus", "iscsi_info_file", "clone", infoFile(10629, "1798570798/1798570799"));
    put("regressions", "iscsi_info_file", "port_and_pid_only", "3260_4242");
    put("regressions", "iscsi_info_file", "pid_past_int", "3260_99999999999999999999_1_/opt/bin/bxriscsi");
    put("regressions", "iscsi_info_file", "nul_in_program", std::string("3260_4242_1_/opt/bin\0/x", 23));
    put("regressions", "bbb_image_attributes", "past_int64",
        std::string("9223372036854775808\0-1\0 1\0001x", 28));
    const char *l = "bbb_recover_list";
    put("corpus", l, "files-and-folders", "/data/docs\n//data/docs/a.txt\n/data/docs/link\r\n");
    put("corpus", l, "whole-image", "/data\n/\n/DATA/\n");
    put("corpus", l, "refused", "/data/../../etc/passwd\n/data/docs/out/secret\n/x/data/docs\n");

    const char *r = "bbb_stream_restore";
    uint64_t bo = 0, bl = 0;
    std::string disk = imageWithTable({{4096, 8192}, {2 * MiB + 512, 4096}, {5 * MiB, 8192}}, 7, bo, bl);
    put("corpus", r, "whole_disk", streamRestore(bo, bl, 0, DISK, 1, 1, {}, disk));
    put("corpus", r, "volume_from_block_1_on_three_segments",
        streamRestore(bo, bl, 2 * MiB, 4 * MiB, 1, 1, {uint32_t(bo + 100), 3 * MiB + 17}, disk));
    put("corpus", r, "volume_with_tail", streamRestore(bo, bl, 0, 5 * MiB + 4096, 1, 1, {}, disk));
    put("corpus", r, "volume_at_1_mib", streamRestore(bo, bl, 1 * MiB, 4 * MiB, 1, 1, {}, disk));
    // A volume from 1 MiB (off the image's blocks): its second block holds the disk's third block only,
    // the second being absent. Restored, it lost that data; it is refused.
    uint64_t ho = 0, hl = 0;
    std::string half = imageWithTable({{4096, 4096}, {4 * MiB + 4096, 8192}}, 11, ho, hl);
    put("regressions", r, "volume_at_1_mib_block_half_present",
        streamRestore(ho, hl, 1 * MiB, 4 * MiB, 1, 1, {}, half));
    put("corpus", r, "second_of_two_tasks", streamRestore(bo, bl, 0, DISK, 2, 2, {uint32_t(2 * MiB)}, disk));
    put("regressions", r, "table_past_save_set",
        streamRestore(uint64_t(1) << 32, bl, 0, DISK, 1, 1, {}, disk));
    put("regressions", r, "table_longer_than_save_set",
        streamRestore(bo, 0x7fffffff, 0, DISK, 1, 1, {}, disk));
    const char *m = "bbb_media_records";
    const std::vector<SeedVolume> disk1 = {{1, "disk1", "disk", "adv_file"}};
    put("corpus", m, "disk_clone", mediaRecords(0, "/data", 0, {{1, 0, 1}}, disk1, {{"disk1", VOL_ONLINE}}));
    put("corpus", m, "given_clone_on_tape_with_target",
        mediaRecords(1 | 4, "/data", 0, {{5, 0, 2}}, {{2, "tape7", "tape", "LTO Ultrium-8"}},
                     {{"tape7", VOL_ONLINE}}));
    put("corpus", m, "suspect_then_cloud",
        mediaRecords(2, "/data", 1, {{1, SSI_SUSPECT, 1}, {2, 0, 3}},
                     {{1, "disk1", "disk", "adv_file"}, {3, "cloud1", "disk", "ZQ Cloud Tier"}},
                     {{"cloud1", VOL_MOUNTED}}));
    put("corpus", m, "volume_offline",
        mediaRecords(0, "/data", 0, {{1, 0, 1}}, disk1, {{"disk1", VOL_OFFLINE}}));
    put("corpus", m, "pseudo_save_set", mediaRecords(1, "<1>/data", 0, {{1, SSI_INCOMPLETE, 1}}, disk1, {}));
    put("regressions", r, "table_shorter_than_volume", streamRestore(bo, 8, 0, DISK, 1, 1, {}, disk));
}
