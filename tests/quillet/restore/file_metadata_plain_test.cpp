// The plain scan of a metadata text reads what the JSON library reads: over
// the texts both writers make and over damaged or foreign texts, it either
// refuses (and the library decides) or gives the library's fields exactly.
#include "quillet/restore/file_index.h"
#include "quillet/restore/file_metadata.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string>

namespace
{

std::string fields(const file_metadata &m)
{
    return std::to_string(m.creationTime) + "," + std::to_string(m.modificationTime) + "," +
           std::to_string(m.accessTime) + "," + std::to_string(m.uid) + "," + std::to_string(m.gid) + "," +
           std::to_string(m.mode) + "," + std::to_string(m.dataContainerId) + "," +
           std::to_string(m.dataOffset) + "," + std::to_string(m.dataCoverage) + "," +
           std::string(m.securityHash.c_str(), m.securityHash.length()) +
           (m.dataAtRecord ? ",at record" : "");
}

// The library's answer: its fields, or "throws".
std::string library(const std::string &text)
{
    file_metadata md;
    md.uid = 4242; // a text without a metadata object leaves md as it was
    try {
        file_metadata_parse_json(ustring(text), md);
    } catch (const file_metadata_error &) {
        return "throws";
    }
    return fields(md);
}

} // namespace

TEST(file_metadata_plain, reads_every_written_text_as_the_library_does)
{
    file_metadata zero, most, negative;
    most.creationTime = most.modificationTime = most.accessTime = UINT32_MAX;
    most.uid = most.gid = UINT32_MAX;
    most.mode = 0177777;
    most.dataContainerId = INT32_MAX;
    most.dataOffset = most.dataCoverage = UINT64_MAX;
    most.securityHash = ustring("0123456789abcdef0123456789abcdef01234567");
    negative = most;
    negative.dataContainerId = INT32_MIN;
    negative.securityHash = ustring("ABCxyz09");
    file_metadata mid = zero;
    mid.creationTime = 1700000000;
    mid.dataOffset = 1ull << 40;
    mid.dataContainerId = -1;
    // Placed at the record: the reader leaves container and offset 0.
    file_metadata atrecord = most;
    atrecord.dataAtRecord = true;
    atrecord.dataContainerId = 0;
    atrecord.dataOffset = 0;
    const file_metadata *all[] = {&zero, &most, &negative, &mid, &atrecord};
    for (const file_metadata *m : all)
        for (bool withcodes : {false, true})
            for (uint16_t state : {(uint16_t)0, (uint16_t)42, (uint16_t)65535}) {
                std::vector<int32_t> codes = {13, -1, INT32_MIN, INT32_MAX};
                ustring text = file_index_metadata_text(*m, codes, withcodes, state);
                EXPECT_EQ(text, file_metadata_to_json(*m, codes, withcodes, state));
                file_metadata got;
                ASSERT_TRUE(file_metadata_read_plain(text, got)) << text.c_str();
                EXPECT_EQ(fields(got), fields(*m));
                EXPECT_EQ(fields(got), library(std::string(text.c_str(), text.length())));
            }
}

TEST(file_metadata_plain, refuses_what_it_cannot_read_exactly)
{
    const std::string head =
        "{\"metadata\":{\"creationTime\":\"1\",\"modificationTime\":\"2\",\"accessTime\":\"3\","
        "\"uid\":\"4\",\"gid\":\"5\",\"mode\":\"6\",\"dataContainerId\":";
    const std::string mid = ",\"dataOffset\":\"8\",\"dataCoverage\":\"9\"";
    const std::string end = ",\"stateChange\":\"0\"}}";
    const std::string tail = mid + end;
    struct {
        std::string text;
        bool plain; // the scan reads it itself
    } cases[] = {
        {head + "\"7\"" + tail, true},
        {head.substr(0, head.size() - 19) + ",\"dataAtRecord\":\"1\",\"dataCoverage\":\"9\"" + end, true},
        {head.substr(0, head.size() - 19) + ",\"dataAtRecord\":\"2\",\"dataCoverage\":\"9\"" + end,
         false}, // any other mark: the library throws
        {head.substr(0, head.size() - 19) +
             ",\"dataAtRecord\":\"1\",\"dataOffset\":\"8\",\"dataCoverage\":\"9\"" + end,
         false}, // placed at the record and named too: the library throws
        {head + "\"7\"" + mid + ",\"dataAtRecord\":\"1\"" + end, false},
        {head + "\"-2147483648\"" + tail, true},
        {head + "\"-2147483649\"" + tail, false},              // below the field: the library throws
        {head + "\"2147483648\"" + tail, false},               // above it
        {head + "\"007\"" + tail, true},                       // leading zeros read as the library reads them
        {head + "\"000000000000000000000007\"" + tail, false}, // longer than the form writes
        {head + "\"\"" + tail, false},                         // empty: the library reads 0
        {head + "\"-\"" + tail, false},
        {head + "\"7 \"" + tail, false},
        {head + " \"7\"" + tail, false},      // a blank the writer never puts
        {head + "7" + tail, false},           // a bare number: the library throws
        {head + "\"7\"" + tail + " ", false}, // trailing blank: still JSON
        {head + "\"7\"" + tail + "x", false}, // trailing bytes: not JSON
        {head + "\"7\"" + tail.substr(0, tail.size() - 1), false},
        {head + "\"7\"" + mid + ",\"securityHash\":\"\"" + end, true},
        {head + "\"7\"" + mid + ",\"securityHash\":\"a\\u00e9\"" + end, false},  // escaped unicode
        {head + "\"7\"" + mid + ",\"securityHash\":\"a\xc3\xa9\"" + end, false}, // raw UTF-8
        {head + "\"7\"" + mid + ",\"securityHash\":\"a\x01\"" + end, false},     // control byte
        {head + "\"7\"" + mid + ",\"securityHash\":\"a\\\"b\"" + end, false},
        {head + "\"7\"" + mid + ",\"skippedErrorCodes\":[\"1\",\"-2\"]" + end, true},
        {head + "\"7\"" + mid + ",\"skippedErrorCodes\":[]" + end, false},
        {head + "\"7\"" + mid + ",\"skippedErrorCodes\":[\"x\"]" + end,
         false}, // the library never reads the codes
        {std::string("{\"metadata\":{\"creationTime\":\"18446744073709551616\"}}"), false},
        {std::string(
             "{\"metadata\":{\"modificationTime\":\"1\",\"creationTime\":\"2\",\"accessTime\":\"3\"}}"),
         false},
        {std::string("{\"other\":{}}"), false},
        {std::string("not json"), false},
        {std::string(), false},
        {std::string("{\"metadata\":{\"creationTime\":\"1\0\",", 34), false}, // a NUL byte
    };
    for (const auto &c : cases) {
        file_metadata got;
        got.uid = 4242;
        bool plain = file_metadata_read_plain(ustring(c.text), got);
        EXPECT_EQ(plain, c.plain) << c.text;
        if (plain) {
            EXPECT_EQ(fields(got), library(c.text)) << c.text;
        } else {
            EXPECT_EQ(got.uid, 4242u) << c.text; // refused: nothing assigned
        }
        // The reader the index uses answers as the library does in every case.
        file_metadata viaboth;
        viaboth.uid = 4242;
        std::string answer;
        try {
            file_metadata_from_json(ustring(c.text), viaboth);
            answer = fields(viaboth);
        } catch (const file_metadata_error &) {
            answer = "throws";
        }
        EXPECT_EQ(answer, library(c.text)) << c.text;
    }
}
