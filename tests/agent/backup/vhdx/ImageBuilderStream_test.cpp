// Opening an image's stream from its image file record: the builder's image
// reads back as laid out; a builder that fails, or none, is the agent's
// failure, carrying the builder's words or its own.
#include "agent/backup/vhdx/BuilderExtent.h"
#include "agent/backup/vhdx/ImageBuilderStream.h"

#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace
{

// Lays out a 1024-byte image with one 16-byte extent at offset 512, holding 1 to 16. The failing
// kind throws after it has set the length and added the extent, so the caller has to cope with a
// half-made layout.
class OneBuffer : public StreamBuilder
{
  public:
    explicit OneBuffer(bool fail_) : fail(fail_) {}
    void CreateExtents(int64_t &length, std::vector<BuilderExtent *> &extents) override
    {
        length = 1024;
        uint8_t *data = new uint8_t[16];
        for (int i = 0; i < 16; i++)
            data[i] = (uint8_t)(i + 1);
        extents.push_back(new BuilderBufferExtent(512, 16, data, 1));
        if (fail) throw std::runtime_error("layout refused");
    }

  private:
    bool fail;
};

} // namespace

TEST(ImageBuilderStream, the_image_files_builder_gives_the_image_stream)
{
    DiskImageFileSpecifcation spec;
    spec.formatName = L"VHDX";
    spec.builder.reset(new OneBuffer(false));
    std::unique_ptr<BuiltStream> image(OpenImageBuilderStream(spec));
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->GetLength(), 1024);
    // The 0xff fill proves that the zeros found at 511 and 528 were written by Read and not left
    // over. The extent covers 512 to 527 (512 + 16 - 1), so those two are the bytes just outside
    // it.
    std::vector<uint8_t> back(1024, 0xff);
    image->SetPosition(0);
    ASSERT_EQ(image->Read(back.data(), 0, 1024), 1024);
    EXPECT_EQ(back[511], 0);
    EXPECT_EQ(back[512], 1);
    EXPECT_EQ(back[527], 16);
    EXPECT_EQ(back[528], 0);
}

TEST(ImageBuilderStream, a_builder_that_fails_or_is_missing_is_an_agent_failure_in_its_words)
{
    DiskImageFileSpecifcation failing, empty;
    failing.builder.reset(new OneBuffer(true));
    const std::pair<DiskImageFileSpecifcation *, const char *> cases[] = {
        {&failing, "layout refused"}, {&empty, "The image has no builder."}};
    for (const auto &c : cases) {
        // The order of the handlers matters: runtime_error derives from std::exception, so it has
        // to be caught first, or the builder's own exception would pass as the agent's failure
        // with the same words.
        try {
            OpenImageBuilderStream(*c.first);
            ADD_FAILURE() << "a stream was opened";
        } catch (const std::runtime_error &) {
            ADD_FAILURE() << "the builder's own error came through";
        } catch (const std::exception &e) {
            EXPECT_STREQ(e.what(), c.second);
        }
    }
}
