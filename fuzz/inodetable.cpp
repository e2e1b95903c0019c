// Inode-table images as a base backup's "inode2hash" arrives: the first byte
// picks the form (bit 0 the inode tree, bit 1 the test versions, bit 2 the
// --x20 bit that loads a remainder), the rest is the image. A table that
// reads is written back in its current version, which must read back to the
// same number of entries, and its child walks must end.
#include "quillet/direlem/inodetable.h"

#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"
#include "quillet/base/xslots.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    inode_table t;
    t.use_inode_tree = data[0] & 1;
    t.TEST_TREE_FORMAT = (data[0] & 2) != 0;
    xslots[20] = (data[0] & 4) ? 32 : 0;
    fileref image;
    image.create_filemem_copy(data + 1, (uint32_t)(size - 1));
    bool parsed = t.parse(image);
    xslots[20] = 0;
    if (!parsed) return 0;

    fileref out;
    out.create_filelist(0, true);
    t.image(out, t.currentversion(), true);
    inode_table back;
    back.use_inode_tree = t.use_inode_tree;
    back.TEST_TREE_FORMAT = t.TEST_TREE_FORMAT;
    kpfuzz::check(back.parse(out) && back.size() == t.size(), "image round trip");

    if (t.use_inode_tree) {
        std::vector<uint64_t> all = t.inodes();
        for (size_t i = 0; i < all.size() && i < 64; i++) {
            std::set<uint64_t> links;
            (void)t.collect_hardlink_inodes(all[i], links);
            std::pair<uint64_t, int64_t> region{0, 1 << 20};
            (void)t.change_dir_offset(all[i], 8, true, false, &region);
        }
    }
    return 0;
}
