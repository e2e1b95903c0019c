// The data feeding cycle (data at hand stored as an element's content, or as
// a directory's security data) and the directory data consumer.
#include "quillet/cycles/backdataconsumer.h"
#include "quillet/cycles/nbackdata.h"
#include "tests/quillet/cycles/filecyclefixture.h"

#include <string.h>

namespace
{

// Feeds bytes already in memory through a data cycle into a file opened in the fixture's
// container, then checks the element and the bytes read back. The test opens the file before the
// loop runs and closes it afterwards, because the cycle supplies only the content. Reports reach
// the fixture's parent, which ends the loop at the expected count. The last test runs the consumer
// alone, without a file.
class datacycle : public kptest::filecyclefixture
{
  protected:
    // A workelem holding data for a new element name.
    workelem *dataentry(const std::string &name, const std::string &bytes, bool empty = false)
    {
        // Made without a path, so the name, mode and size come only from the calls below and not
        // from a file on disk.
        DIRELEMp e(new DIRELEM());
        e->setname(ustring(name.c_str()));
        e->set_unixattrs(0644, 0, 0);
        e->set_nominalsize(bytes.size());
        fileref data;
        // An empty entry keeps a null reference, which is a different case from a file of zero
        // bytes.
        if (!empty) data = kptest::bytesof(bytes);
        workelem *w = new workelem(nullptr, upath(ustring(name.c_str())), e, filestatsref(), data, nullptr);
        w->assetname = ustring("a");
        w->use_container = 1;
        w->container = container;
        w->datapos = (int64_t)bytes.size();
        return w;
    }
};

TEST_F(datacycle, data_at_hand_becomes_the_element_content)
{
    // A synthetic file of some bytes, and one whose data is empty.
    struct row {
        std::string name, bytes;
        bool empty;
    } rows[] = {{"archive_info", kptest::pattern(10000), false}, {"none", "", true}};
    for (const row &r : rows) {
        workelem *w = dataentry(r.name, r.bytes, r.empty);
        // Keeps the element alive for the checks, since the workelem is handed over to the cycle.
        DIRELEMp e = w->direlemp;
        unsigned char marked[20];
        memset(marked, 0x5A, sizeof marked);
        // Starts from a hash that is not null, so that the null hash expected later proves a
        // replacement.
        e->sethash(hashcode(marked));
        ASSERT_EQ(container->beginfile(*e, (fileoffset)r.bytes.size(), false), 0);
        // The parent ends the loop when its reports equal the expected count; without this the
        // second row would report 2 against 1 and never match.
        parent->reports = 0;
        new nbackdata(parent, w, 3, false, true);
        EXPECT_EQ(runfor(1), 0);
        ASSERT_EQ(container->endfile(*e, 0, 0), 0);
        EXPECT_EQ(parent->errors.back(), 0);
        // The append result (no hash in container mode) replaces what the element held.
        EXPECT_TRUE(e->gethash() == hashcode::nullhash()) << r.name;
        EXPECT_EQ(e->recordsize(), r.bytes.size());
    }
    // Done once after both rows, because reading back closes the container.
    kptest::filecontents got = readback();
    EXPECT_TRUE(got["archive_info"] == kptest::pattern(10000));
    EXPECT_EQ(got["none"], "");
}

TEST_F(datacycle, security_data_is_dependent_and_leaves_the_element_alone)
{
    workelem *w = dataentry("d", "acl bytes");
    DIRELEMp e = w->direlemp;
    unsigned char marked[20];
    memset(marked, 0x5A, sizeof marked);
    e->sethash(hashcode(marked));
    // Differs from the 9 bytes of data, so a size taken from the data would show.
    e->set_nominalsize(77);
    ASSERT_EQ(container->beginfile(*e, 9, false), 0);
    // The place of the element index carries dep_security here, which makes the data dependent and
    // leaves the cycle's offset at -1.
    nbackdata *d = new nbackdata(parent, w, (int32_t)nbackdata::dep_security);
    EXPECT_EQ(d->offset, -1);
    // Constructing the cycle has already queued it, so nothing else needs to start it.
    EXPECT_EQ(ctx->todo_queue->count(context::K_FILE_CACHE), 1u);
    EXPECT_EQ(runfor(1), 0);
    ASSERT_EQ(container->endfile(*e, 0, 0), 0);
    EXPECT_TRUE(e->gethash() == hashcode(marked));
    EXPECT_EQ(e->file_size(), 77u) << "dependent data is not the element's size";
    EXPECT_EQ(readback()["d"], "acl bytes");
}

TEST_F(datacycle, the_consumer_ends_the_listing_stage_with_a_zero_hash)
{
    for (uint8_t err : {0, 1}) {
        unsigned char marked[20];
        memset(marked, 0x5A, sizeof marked);
        // The parent records its own hash at each report, so the null hash found there must have
        // come from the consumer and not from an unset field.
        parent->hash = hashcode(marked);
        parent->error = 0;
        parent->reports = 0;
        backdataconsumer *c = new backdataconsumer(parent, new workelem(nullptr, fileref(), nullptr), nullptr);
        // Set before the loop runs the consumer, which must pass the flag on to the parent
        // unchanged.
        c->error = err;
        EXPECT_EQ(runfor(1), 0);
        EXPECT_TRUE(parent->hashes.back() == hashcode::nullhash());
        EXPECT_EQ(parent->errors.back(), err);
    }
    EXPECT_FALSE(out.has("<5445>"));
}

} // namespace
