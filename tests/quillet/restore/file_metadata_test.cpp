// The file index's metadata text, built and read back, damaged texts, and
// the files list of a backup row.
#include "quillet/restore/file_metadata.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <vector>

namespace {

// Checks the metadata text in both directions, first through file_metadata and then through
// FileIndexMetadata with its C string functions, and the JSON list of a backup's files. The values
// here sit at the edges of their fields, such as the largest 32-bit uid, the largest 64-bit offset
// and a negative container id, so a field read too narrow or with the wrong sign changes the
// result. The catalogue test fills its own record with the same values because it compares the two
// texts byte for byte.
file_metadata sample()
{
    file_metadata m;
    m.accessTime = 3;
    m.creationTime = 1;
    m.modificationTime = 2;
    m.uid = 4294967295u;
    m.gid = 5;
    m.mode = 0100644;
    m.dataContainerId = -2;
    m.dataOffset = 18446744073709551615ull;
    m.dataCoverage = 7;
    return m;
}

} // namespace

TEST(file_metadata, text_form_and_round_trip)
{
    ustring text = file_metadata_to_json(sample(), {13, -1}, true, 32776);
    // Every number is written as a quoted decimal string, so mode 0100644 appears as 33188. The
    // times come out as creation, modification, access, whatever order they were set in.
    EXPECT_STREQ(text.c_str(), "{\"metadata\":{\"creationTime\":\"1\",\"modificationTime\":\"2\",\"accessTime\":\"3\","
                               "\"uid\":\"4294967295\",\"gid\":\"5\",\"mode\":\"33188\",\"dataContainerId\":\"-2\","
                               "\"dataOffset\":\"18446744073709551615\",\"dataCoverage\":\"7\","
                               "\"skippedErrorCodes\":[\"13\",\"-1\"],\"stateChange\":\"32776\"}}");
    // Codes only when asked for and present.
    EXPECT_EQ(strstr(file_metadata_to_json(sample(), {13}, false, 0).c_str(), "skipped"), nullptr);
    // Asking for codes with an empty list leaves the key out instead of writing an empty array.
    EXPECT_EQ(strstr(file_metadata_to_json(sample(), {}, true, 0).c_str(), "skipped"), nullptr);

    file_metadata back;
    file_metadata_from_json(text, back);
    EXPECT_EQ(back.uid, 4294967295u);
    EXPECT_EQ(back.dataContainerId, -2);
    EXPECT_EQ(back.dataOffset, 18446744073709551615ull);
    EXPECT_EQ(back.accessTime, 3u);
    EXPECT_EQ(back.mode, 0100644u);
}

TEST(file_metadata, damaged_texts)
{
    // The three times are required once a metadata object exists; a missing or empty uid reads as
    // 0. Without such an object nothing is assigned and uid stays 99. The throwing rows include
    // values one past their range, 4294967296 for a time and 2147483648 for the container id, a
    // bare number and trailing letters.
    struct {
        const char *text;
        bool throws;
        uint32_t uid; // after a read that does not throw
    } cases[] = {
        {"{\"metadata\":{\"creationTime\":\"1\",\"modificationTime\":\"2\",\"accessTime\":\"3\"}}", false, 0},
        {"{\"metadata\":{\"creationTime\":\"1\",\"modificationTime\":\"2\",\"accessTime\":\"3\",\"uid\":\"\"}}", false, 0},
        {"{\"other\":{}}", false, 99},
        {"[1,2]", false, 99},
        {"{\"metadata\":\"x\"}", false, 99},
        {"", true, 0},
        {"{\"metadata\":{", true, 0},
        {"{\"metadata\":{\"creationTime\":\"1\",\"modificationTime\":\"2\"}}", true, 0},
        {"{\"metadata\":{\"creationTime\":\"1\",\"modificationTime\":\"2\",\"accessTime\":\"4294967296\"}}", true, 0},
        {"{\"metadata\":{\"creationTime\":\"1\",\"modificationTime\":\"2\",\"accessTime\":\"-1\"}}", true, 0},
        {"{\"metadata\":{\"creationTime\":\"1\",\"modificationTime\":\"2\",\"accessTime\":\"3\",\"uid\":7}}", true, 0},
        {"{\"metadata\":{\"creationTime\":\"1\",\"modificationTime\":\"2\",\"accessTime\":\"3\",\"uid\":\"1x\"}}", true, 0},
        {"{\"metadata\":{\"creationTime\":\"1\",\"modificationTime\":\"2\",\"accessTime\":\"3\","
         "\"dataContainerId\":\"2147483648\"}}",
         true, 0},
    };
    for (const auto &c : cases) {
        file_metadata m;
        m.uid = 99;
        if (c.throws) {
            EXPECT_THROW(file_metadata_from_json(ustring(c.text), m), file_metadata_error) << c.text;
            // A throw leaves the record as it was. The last row has no uid, so 0 here would mean
            // the record was changed before the bad container id was found.
            EXPECT_EQ(m.uid, 99u) << c.text;
        } else {
            EXPECT_NO_THROW(file_metadata_from_json(ustring(c.text), m)) << c.text;
            EXPECT_EQ(m.uid, c.uid) << c.text;
        }
    }
}

TEST(file_metadata, files_list_names_and_kinds)
{
    std::vector<ustring> paths = {ustring("/dev/stub"), ustring("/dev/meta"), ustring("/dev/d1"), ustring("/dev/d\"2"),
                                  ustring("/elsewhere")};
    // Names lose the folder prefix, and a path outside the folder keeps its full text. The kind
    // follows from the name: "stub" and "meta" have their own, everything else is "data".
    EXPECT_STREQ(catalogue_files_json(paths, ustring("/dev")).c_str(),
                 "{\"files\":[{\"file\":{\"name\":\"stub\",\"type\":\"stub\"}},{\"file\":{\"name\":\"meta\",\"type\":"
                 "\"metadata\"}},{\"file\":{\"name\":\"d1\",\"type\":\"data\"}},{\"file\":{\"name\":\"d\\\"2\","
                 "\"type\":\"data\"}},{\"file\":{\"name\":\"/elsewhere\",\"type\":\"data\"}}]}");
    EXPECT_STREQ(catalogue_files_json({}, ustring("/dev")).c_str(), "{\"files\":[]}");
}

// The catalogue layer's names of the same text: the record without the
// digest built into its buffer, read back, and the skipped codes read out.
TEST(file_metadata, catalogue_names_of_the_text)
{
    FileIndexMetadata md;
    md.accessTime = 3;
    md.creationTime = 1;
    md.modificationTime = 2;
    md.uid = 4294967295u;
    md.gid = 5;
    md.mode = 0100644;
    md.dataContainerId = -2;
    md.dataOffset = 18446744073709551615ull;
    md.dataCoverage = 7;
    // The caller owns the returned buffer and releases it with free. The state is signed here, so
    // -5 is written as "-5".
    char *text = build_metadata_json(md, {13, -1}, true, -5);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "{\"metadata\":{\"creationTime\":\"1\",\"modificationTime\":\"2\",\"accessTime\":\"3\","
                       "\"uid\":\"4294967295\",\"gid\":\"5\",\"mode\":\"33188\",\"dataContainerId\":\"-2\","
                       "\"dataOffset\":\"18446744073709551615\",\"dataCoverage\":\"7\","
                       "\"skippedErrorCodes\":[\"13\",\"-1\"],\"stateChange\":\"-5\"}}");
    // The engine's own writer gives the same text for the same record.
    file_metadata same = sample();
    EXPECT_STREQ(text, file_metadata_to_json(same, {13, -1}, true, -5).c_str());
    FileIndexMetadata back;
    parse_metadata_json(text, back);
    EXPECT_EQ(back.uid, md.uid);
    EXPECT_EQ(back.dataContainerId, -2);
    EXPECT_EQ(back.dataOffset, md.dataOffset);
    EXPECT_EQ(back.modificationTime, 2u);
    // The 99 put in first shows that codes are appended to the vector and do not replace what it
    // holds.
    std::vector<int> codes = {99};
    parse_skipped_error_codes(text, codes);
    EXPECT_EQ(codes, (std::vector<int>{99, 13, -1}));
    free(text);

    text = build_metadata_json(md, {}, true, 0);
    EXPECT_EQ(strstr(text, "skipped"), nullptr);
    codes.clear();
    // A text without the codes key is not an error; it just adds nothing.
    parse_skipped_error_codes(text, codes);
    EXPECT_TRUE(codes.empty());
    free(text);

    // A text without the object leaves the record; bad texts throw and append nothing.
    FileIndexMetadata kept = back;
    parse_metadata_json("{\"other\":{}}", kept);
    EXPECT_EQ(kept.dataOffset, back.dataOffset);
    // Two of these lists start with a valid "1" before the bad entry, so an empty vector proves
    // that no code is appended until the whole list is read. 4294967296 does not fit in 32 bits.
    for (const char *bad : {"not json", "{\"metadata\":{\"skippedErrorCodes\":[\"1\",2]}}",
                            "{\"metadata\":{\"skippedErrorCodes\":[\"1\",\"x\"]}}",
                            "{\"metadata\":{\"skippedErrorCodes\":[\"4294967296\"]}}"}) {
        codes.clear();
        EXPECT_THROW(parse_skipped_error_codes(bad, codes), file_metadata_error) << bad;
        EXPECT_TRUE(codes.empty()) << bad;
    }
    // The metadata object is there but two of its three times are missing, which throws here as it
    // does in the engine's own reader.
    EXPECT_THROW(parse_metadata_json("{\"metadata\":{\"creationTime\":\"1\"}}", kept), file_metadata_error);
}
