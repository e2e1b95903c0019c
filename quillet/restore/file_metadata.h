// file_metadata: the per-record metadata of a backup's file index and its
// JSON text ({"metadata":{...}}, every value a decimal text), and the
// files list of a backup row. The index stores the text with each record and
// reads it back when the next backup or a recovery looks the record up.
//
// A text read back is outside input (a damaged or foreign index). A text in
// the exact form this system writes (members in their order, decimal values
// in range, an alphanumeric digest, no blanks) is read by a plain scan that
// gives what the JSON library would; any other text is parsed whole by the
// library, and one that is not JSON, lacks a required time or holds a value
// that is not a number of the field's type throws file_metadata_error;
// nothing is assigned then.
//
// Thread safety: the functions keep no state; any thread may call them.
#pragma once

#include "quillet/base/platerror.h"
#include "quillet/base/ustring.h"

#include <errno.h>
#include <stdexcept>
#include <stdint.h>
#include <vector>

// The per-file metadata record of the file index, as the catalogue layer
// names it.
struct FileIndexMetadata {
    uint32_t accessTime = 0;       // seconds since 1970
    uint32_t creationTime = 0;     // seconds since 1970
    uint32_t modificationTime = 0; // seconds since 1970
    uint32_t uid = 0;              // owner
    uint32_t gid = 0;              // group
    uint32_t mode = 0;             // type and permission bits
    int32_t dataContainerId = 0;   // container holding the data
    uint64_t dataOffset = 0;       // offset of the data in the container
    uint64_t dataCoverage = 0;     // bytes the data covers in the container
};

// The decoded metadata of one record: the record and its security digest.
struct file_metadata : FileIndexMetadata {
    ustring securityHash; // hex digest of the captured attributes and ACLs; empty: none
    // The data lie in the record's own object: the text then says so
    // ("dataAtRecord") instead of repeating the record's container and
    // offset, so that a record moved by the objects before it is not
    // rewritten; file_metadata_at_record fills them from the record.
    bool dataAtRecord = false;
};

// Fills the data's container and offset of md from the record's own where
// the text placed the data at the record.
inline void file_metadata_at_record(file_metadata &md, uint32_t containerid, int64_t offset)
{
    if (!md.dataAtRecord) return;
    md.dataContainerId = (int32_t)containerid;
    md.dataOffset = (uint64_t)offset;
}

// A metadata text that cannot be read (or made); its code is EINVAL.
class file_metadata_error : public ufailure
{
  public:
    explicit file_metadata_error(const std::string &what) : ufailure(EINVAL, what) {}
    ~file_metadata_error() override;
};

// Longest metadata text kept (the text is cut to it).
const int file_metadata_maxtext = 12287;

// The metadata text of md: "securityHash" only when md has one,
// "skippedErrorCodes" only when withcodes is set and codes is not empty,
// then "stateChange" with statechange.
ustring file_metadata_to_json(const file_metadata &md, const std::vector<int32_t> &codes, bool withcodes,
                              int32_t statechange);

// Reads the fields of a metadata text into md. A text without a
// "metadata" object leaves md as it was; absent or empty optional members
// (all but the three times) read as 0. Throws file_metadata_error (md
// unchanged) for a text that is not JSON, a missing time or a bad number.
// Returns whether the text held a "metadata" object.
bool file_metadata_from_json(const ustring &text, file_metadata &md);
// The plain scan alone: true with md set when text is in the written form,
// false (md unchanged) for any other text.
bool file_metadata_read_plain(const ustring &text, file_metadata &md);
// The JSON library's reading alone, as file_metadata_from_json describes it.
bool file_metadata_parse_json(const ustring &text, file_metadata &md);

// Size of the buffer build_metadata_json returns.
const int file_metadata_textbuffer = 12288;
// The metadata text of md (the text file_metadata_to_json writes for it) in
// a new buffer of file_metadata_textbuffer bytes, cut to
// file_metadata_maxtext characters; the caller frees it with free().
char *build_metadata_json(const FileIndexMetadata &md, const std::vector<int32_t> &codes, bool withcodes,
                          int32_t statechange);
// Fills md from a metadata text as file_metadata_from_json reads it; a text
// without a "metadata" object logs "Metadata JSON is partially
// constructed." and leaves md as it was. Throws file_metadata_error.
void parse_metadata_json(const char *text, FileIndexMetadata &md);
// Appends the codes of the text's "skippedErrorCodes" in order (nothing
// without the member). Throws file_metadata_error for a text that is not
// JSON, or a code that is not a text holding a signed 32-bit number.
void parse_skipped_error_codes(const char *text, std::vector<int> &codes);

// The files list of a backup row: {"files":[{"file":{"name":..,"type":..}},..]}
// with each path's name after prefix and one separator; the first path is
// the "stub", the second the "metadata", the rest "data". A path that does
// not start with prefix and a separator keeps its whole text.
ustring catalogue_files_json(const std::vector<ustring> &paths, const ustring &prefix);
