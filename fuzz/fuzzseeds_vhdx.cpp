// Seeds of the VHDX reader's fuzz target: images the dynamic and
// differencing builders write, and the damaged headers and tables the
// reader's tests refuse or read as "not present", in the target's compact
// form.
#include "agent/backup/bbcapture/SparseWrapperStream.h"
#include "agent/backup/vhdx/BbbPropertyStore.h"
#include "agent/backup/vhdx/BuiltStream.h"
#include "agent/backup/vhdx/IscsiClient.h"
#include "agent/backup/vhdx/MemoryStream.h"
#include "agent/backup/vhdx/PlexTemplate.h"
#include "agent/backup/vhdx/VHDxDiffDiskBuilder.h"
#include "agent/backup/vhdx/VHDxDynamicDiskBuilder.h"
#include "agent/backup/vhdx/VhdxRecords.h"
#include "fuzz/vdfimage.h"

#include <map>
#include <memory>
#include <stdint.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

// The 64-bit type makes products such as 44 * MiB 64-bit as well.
const uint64_t MiB = 1024 * 1024;

// The file a builder lays out over a disk of size bytes whose data lie in extents.
std::string image(bool differencing, uint64_t size, const std::vector<DiskExtent> &extents)
{
    // The disk is zero outside the extents. Inside them each byte depends on its disk offset, so
    // misplaced data shows: offset 4096 holds 1 and offset 4097 holds 8. Extents must lie within
    // size, as the loop indexes the vector directly.
    std::vector<uint8_t> disk(size, 0);
    for (const DiskExtent &e : extents)
        for (uint64_t i = e.offset; i < e.offset + e.length; i++)
            disk[i] = uint8_t(i * 7 + 1);
    // The disk, its stream and the sparse view are declared before the builder and the built
    // stream, so they are destroyed after them. Keep that order, because each is handed on by
    // pointer.
    MemoryStream memory(true, false, true, int64_t(size), disk.data(), 0);
    SparseWrapperStream source(&memory, 0, extents);
    Guid g;
    CreateGuid(&g);
    std::unique_ptr<StreamBuilder> builder;
    if (differencing)
        builder.reset(new VHDxDiffDiskBuilder(&source, VHDX_BLOCK_SIZE, size, 2048,
                                              {{L"parent_linkage", L"{01234567-89ab-cdef-0123-456789abcdef}"},
                                               {L"relative_path", L"..\\..\\01\\02\\parent.vhdx"}},
                                              g));
    else
        builder.reset(new VHDxDynamicDiskBuilder(&source, VHDX_BLOCK_SIZE, size, 2048, g, nullptr));
    std::unique_ptr<BuiltStream> built(builder->Build());
    std::string file(size_t(built->GetLength()), '\0');
    int64_t at = 0;
    while (at < built->GetLength()) {
        built->SetPosition(at);
        // Read gets the file buffer, an offset in it and a count of at most 4 MiB. The position
        // moves by what was really read, so a short read is continued: 9 MiB takes three full
        // reads, of 4, 4 and 1 MiB. The offset is cast to 32 bits, so files must stay below 2 GiB.
        at += built->Read(reinterpret_cast<uint8_t *>(&file[0]), int32_t(at),
                          int32_t(std::min<int64_t>(built->GetLength() - at, 4 * MiB)));
    }
    return file;
}

// The offset counts bytes from the start of the file image, and the whole field must lie inside
// the string; the same holds for the 16-bit and 64-bit forms.
void put32(std::string &b, size_t at, uint32_t v)
{
    VhdxPut32(reinterpret_cast<uint8_t *>(&b[0]), at, v);
}
void put16(std::string &b, size_t at, uint16_t v)
{
    VhdxPut16(reinterpret_cast<uint8_t *>(&b[0]), at, v);
}
void put64(std::string &b, size_t at, uint64_t v)
{
    VhdxPut64(reinterpret_cast<uint8_t *>(&b[0]), at, v);
}

} // namespace

// Seeds for the small text and template readers come first, then whole disk images. Those are
// built once by image() and reused: as they are, cut short, with one damage each, and behind a
// block of layout attributes.
void vhdxseeds(void (*put)(const char *, const char *, const std::string &, const std::string &))
{
    BbbPropertyStore properties;
    properties.narrow.emplace("BBB_VHDX_BAT_OFFSET", "2097152");
    properties.narrow.emplace("BBB_VHDX_BAT_LENGTH", "1048576");
    properties.narrow.emplace("VHDX_GUID", "{01234567-89ab-cdef-0123-456789abcdef}");
    properties.narrow.emplace("empty", "");
    std::string flat(256, '\0');
    // Flatten writes into the string's own storage and returns the length used, so the four
    // properties must fit in 256 bytes; the resize then drops the rest.
    flat.resize(properties.Flatten(&flat[0]));
    put("corpus", "bbb_properties", "builder", flat);
    put("corpus", "bbb_properties", "unended", flat + "c=2");
    // The initiator's answers as the client's tests have it print them.
    const std::string target = iscsi_target_name(4321);
    // The first session belongs to another target and port. The wanted one comes second, with its
    // name taken from the client's own naming function so that the two agree.
    put("corpus", "iscsi_output", "sessions",
        "tcp: [7] 127.0.0.1:3261,1 iqn.1.other:BBB (non-flash)\ntcp: [3] 127.0.0.1:3260,1 " + target +
            " (non-flash)\n");
    put("corpus", "iscsi_output", "details",
        "\t\tHost Number: 2\tState: running\n\t\tscsi2 Channel 00 Id 0 Lun: 0\n"
        "\t\t\tAttached scsi disk sdb\t\tState: running\n");
    put("corpus", "iscsi_output", "no_sessions", "iscsiadm: No active sessions.");
    // Lines are an offset and a length. 4193280 is 4 MiB - 1024, so its 3072 bytes run across the
    // 4 MiB boundary and end 2048 past it.
    put("corpus", "vhdxdemo_list", "changes", "1049088 512\n4193280 3072\n\n11534336 4096\n");
    // The ranges are out of order, and 4096 to 12288 covers the whole of 8192 to 12288. The first
    // line also ends in CR-LF.
    put("corpus", "vhdxdemo_list", "overlapping", "8192 4096\r\n0 4096\n4096 8192\n");
    put("corpus", "vhdxdemo_list", "refused", "0 4096\nsome text\n");

    // Templates of a first and of a later plex, and ones the reader refuses.
    PlexTemplate first, later;
    CreateGuid(&first.id);
    CreateGuid(&later.id);
    // The later template points to the first by its id, so both ids must be created before this.
    later.parentId = first.id;
    later.differencing = 1;
    // The last character lies outside the 16-bit range, so in UTF-16 it takes a surrogate pair.
    later.path = L"su1/dev/07/42/1700000123.ss\U0001F600";
    uint8_t bytes[PLEX_TEMPLATE_SIZE];
    EncodePlexTemplate(first, bytes);
    put("corpus", "plex_template", "first", std::string((const char *)bytes, sizeof bytes));
    EncodePlexTemplate(later, bytes);
    std::string plex((const char *)bytes, sizeof bytes);
    put("corpus", "plex_template", "later", plex);
    put("corpus", "plex_template", "short", plex.substr(0, 600));
    std::string lone = plex;
    // As the high byte of a UTF-16 unit, 0xD8 makes a high surrogate, which is invalid unless a
    // low one follows. The change is made on a copy so that plex stays whole for the next seed.
    lone[37] = char(0xD8);
    put("corpus", "plex_template", "lone_surrogate", lone);
    std::string tail = plex;
    tail[1023] = 1;
    put("corpus", "plex_template", "trailing_byte", tail);

    const char *t = "vdf_reader";
    // File offsets of the structures the damages patch: 196608, 3145728 and 3211264. They must
    // match where the builder puts its tables, or a damage would land in unrelated bytes.
    const size_t regions = 192 * 1024, metadata = 3 * MiB, items = metadata + 64 * 1024;
    // The middle extent starts 512 bytes below 4 MiB and ends 512 above it, so the data cross that
    // boundary.
    std::string dynamic = image(false, 9 * MiB, {{0, 4096}, {4 * MiB - 512, 1024}, {8 * MiB, 512}});
    std::string differencing =
        image(true, 9 * MiB, {{MiB + 512, 512}, {4 * MiB - 1024, 3072}, {8 * MiB, 4096}});
    std::string empty = image(false, 64 * MiB, {});
    // Both targets get the same three images; equal seed names do not clash because the target
    // differs.
    for (const char *target : {t, "vhdx_merge"}) {
        put("corpus", target, "dynamic", vdffuzz::encode(dynamic));
        put("corpus", target, "differencing", vdffuzz::encode(differencing));
        put("corpus", target, "no_payload", vdffuzz::encode(empty));
    }
    // Images whose files end early.
    put("corpus", "vhdx_merge", "differencing_short", vdffuzz::encode(differencing.substr(0, 7 * MiB + 100)));
    // The cut falls 1000 bytes past 5 MiB, which is not a multiple of 512, so the file ends inside
    // a sector.
    put("corpus", "vhdx_merge", "dynamic_short", vdffuzz::encode(dynamic.substr(0, 5 * MiB + 1000)));

    // The change gets the image and the region, metadata and item offsets. It is a plain function
    // pointer, so the lambdas can capture nothing and must take all positions as arguments.
    struct damage {
        const char *name;
        void (*change)(std::string &, size_t, size_t, size_t);
    };
    // Each case changes as little as it can, so that the reader reaches the field in question. The
    // block table entry, for example, keeps state 6, fully present, in its low bits while its file
    // offset becomes 1 TiB.
    const damage cases[] = {
        {"not_a_vhdx", [](std::string &b, size_t, size_t, size_t) { b[3] = 'q'; }},
        {"region_count", [](std::string &b, size_t r, size_t, size_t) { put32(b, r + 8, 0x7fffffff); }},
        {"metadata_past_file",
         [](std::string &b, size_t r, size_t, size_t) { put64(b, r + 64, uint64_t(1) << 40); }},
        {"metadata_count", [](std::string &b, size_t, size_t m, size_t) { put16(b, m + 10, 0xffff); }},
        {"item_offset", [](std::string &b, size_t, size_t m, size_t) { put32(b, m + 64 + 16, 0xfffffff0); }},
        {"block_size_zero", [](std::string &b, size_t, size_t, size_t i) { put32(b, i, 0); }},
        {"block_size_2_gib", [](std::string &b, size_t, size_t, size_t i) { put32(b, i, 0x80000000u); }},
        {"logical_sector_1024", [](std::string &b, size_t, size_t, size_t i) { put32(b, i + 32, 1024); }},
        {"virtual_size_huge",
         [](std::string &b, size_t, size_t, size_t i) { put64(b, i + 8, ~uint64_t(0)); }},
        {"bat_length_zero", [](std::string &b, size_t r, size_t, size_t) { put32(b, r + 40, 0); }},
        {"bat_length_huge", [](std::string &b, size_t r, size_t, size_t) { put32(b, r + 40, 0xfffffff8u); }},
        {"bat_entry_past_file",
         [](std::string &b, size_t, size_t, size_t) { put64(b, 2 * MiB, (uint64_t(1) << 40) | 6); }},
        {"parent_key_length",
         [](std::string &b, size_t, size_t m, size_t i) {
             // The count of six makes the reader take in the entry written below at index 5, which
             // starts 32 + 5 * 32 = 192 bytes into the table.
             put16(b, m + 10, 6);
             Guid g = VhdxGuidFromWString(VHDX_PARENT_LOCATOR_GUID);
             memcpy(&b[m + 32 + 5 * 32], &g, 16);
             // Item offsets count from the metadata region, so 64 KiB + 40 is the place items + 40
             // that the next writes fill; the item is 60 bytes long.
             put32(b, m + 32 + 5 * 32 + 16, 64 * 1024 + 40);
             put32(b, m + 32 + 5 * 32 + 20, 60);
             put16(b, i + 40 + 18, 1);
             // Key and value offsets count from the start of the locator. The value at 58 with
             // length 2 ends exactly at 60, so it fits.
             put32(b, i + 40 + 20, 32);
             put32(b, i + 40 + 24, 58);
             // The key alone is wrong: 32 + 65534 ends at 65566, far beyond the item's 60 bytes.
             // The length is even, so it is still a whole number of UTF-16 units.
             put16(b, i + 40 + 28, 0xfffe);
             put16(b, i + 40 + 30, 2);
         }},
    };
    for (const damage &d : cases) {
        // A fresh copy for each case keeps one damage from hiding another.
        std::string b = dynamic;
        d.change(b, regions, metadata, items);
        put("corpus", t, d.name, vdffuzz::encode(b));
    }

    // The previous backup of a synthetic full: its layout attributes, a NUL, its image.
    std::string layout = "*BBB_VHDX_BAT_OFFSET=" + std::to_string(VHDX_BAT_OFFSET) +
                         "\n*BBB_VHDX_BAT_LENGTH=1048576\n*BBB_START_VOLUME_OFFSET=2097152\n";
    // The last extent is 33 sectors of 512 bytes and ends exactly at 44 MiB, so the disk's final
    // bytes hold data.
    std::string gpt =
        image(false, 44 * MiB, {{0, 20480}, {2 * MiB, 8192}, {7 * MiB, 4096}, {44 * MiB - 16896, 16896}});
    // The NUL is added as a character; as the literal "\0" it would add nothing, and the
    // attributes would run into the image.
    put("corpus", "synthetic_previous", "previous_full", layout + '\0' + vdffuzz::encode(gpt));
    put("corpus", "synthetic_previous", "no_attributes", std::string(1, '\0') + vdffuzz::encode(gpt));
    // The table length is 4 TiB, far more than the image holds, while the offset stays plausible.
    put("corpus", "synthetic_previous", "table_past_the_end",
        "*BBB_VHDX_BAT_OFFSET=2097152\n*BBB_VHDX_BAT_LENGTH=4398046511104\n*BBB_START_VOLUME_OFFSET=0\n" +
            std::string(1, '\0') + vdffuzz::encode(gpt));
}
