// The record's metadata text made without the JSON library is the text the
// library makes, byte for byte, over the values a record can carry.
#include "quillet/restore/file_index.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>
#include <string>

TEST(file_index_metadata_text, same_bytes_as_the_json_library)
{
    file_metadata zero;
    file_metadata most;
    most.creationTime = most.modificationTime = most.accessTime = UINT32_MAX;
    most.uid = most.gid = UINT32_MAX;
    most.mode = 0177777;
    most.dataContainerId = INT32_MAX;
    most.dataOffset = most.dataCoverage = UINT64_MAX;
    most.securityHash = ustring("0123456789abcdef0123456789abcdef01234567");
    file_metadata negative = most;
    negative.dataContainerId = INT32_MIN;
    negative.securityHash = ustring();
    file_metadata odd = zero;
    // A digest that is not hex digits must still come out escaped as the library does.
    odd.securityHash = ustring("a\"b\\c/d");
    // Data at the record's own object: no container and offset in the text.
    file_metadata atrecord = most;
    atrecord.dataAtRecord = true;
    std::vector<int32_t> many(3000, -2147483647 - 1);
    struct {
        const file_metadata *md;
        std::vector<int32_t> codes;
        bool withcodes;
        uint16_t state;
    } cases[] = {
        {&zero, {}, false, 0},      {&zero, {}, true, 0},          {&most, {13, -1, 0}, true, 65535},
        {&most, {13}, false, 42},   {&negative, {7}, true, 32776}, {&odd, {}, false, 1},
        {&atrecord, {13}, true, 9}, {&negative, many, true, 8}, // longer than the kept text: cut at the same
                                                                // byte
    };
    for (const auto &c : cases) {
        ustring want = file_metadata_to_json(*c.md, c.codes, c.withcodes, c.state);
        ustring got = file_index_metadata_text(*c.md, c.codes, c.withcodes, c.state);
        EXPECT_EQ(std::string(got.c_str(), got.length()), std::string(want.c_str(), want.length()));
    }
    EXPECT_EQ((int)file_index_metadata_text(negative, many, true, 8).length(), file_metadata_maxtext);
    ustring text = file_index_metadata_text(atrecord, {}, false, 0);
    EXPECT_NE(strstr(text.c_str(), ",\"mode\":\"65535\",\"dataAtRecord\":\"1\",\"dataCoverage\":"), nullptr)
        << text.c_str();
    EXPECT_EQ(strstr(text.c_str(), "dataOffset"), nullptr) << text.c_str();
    EXPECT_EQ(strstr(text.c_str(), "dataContainerId"), nullptr) << text.c_str();
}
