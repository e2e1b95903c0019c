// Texts the restore side reads back from a backup's file index and from
// lookups: the first byte picks the record metadata text (JSON), the save-set
// blob, or a hex-framed one-element path. What reads is written again and
// must read back the same; a metadata text the plain scan reads, the JSON
// library reads to the same fields; its skipped codes are read whole or not
// at all.
#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"
#include "quillet/restore/file_index_ex.h"
#include "quillet/restore/udirelem_meta.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    std::string rest((const char *)data + 1, size - 1);
    switch (data[0] % 3) {
    case 0: {
        ustring text(rest.c_str());
        // The skipped codes are read whole or not at all.
        std::vector<int> codes = {-7};
        try {
            parse_skipped_error_codes(rest.c_str(), codes);
        } catch (const file_metadata_error &) {
            kpfuzz::check(codes.size() == 1, "a refused code list appends nothing");
        }
        file_metadata plain;
        bool scanned = file_metadata_read_plain(text, plain);
        file_metadata m;
        try {
            file_metadata_parse_json(text, m);
        } catch (const file_metadata_error &) {
            kpfuzz::check(!scanned, "the plain scan reads only what the library reads");
            return 0;
        }
        if (scanned)
            kpfuzz::check(plain.creationTime == m.creationTime &&
                              plain.modificationTime == m.modificationTime &&
                              plain.accessTime == m.accessTime && plain.uid == m.uid && plain.gid == m.gid &&
                              plain.mode == m.mode && plain.dataContainerId == m.dataContainerId &&
                              plain.dataOffset == m.dataOffset && plain.dataCoverage == m.dataCoverage &&
                              plain.securityHash == m.securityHash,
                          "the plain scan reads what the library reads");
        file_metadata back;
        file_metadata_from_json(file_metadata_to_json(m, {1, 2}, true, 7), back);
        kpfuzz::check(back.uid == m.uid && back.dataOffset == m.dataOffset &&
                          back.dataContainerId == m.dataContainerId && back.accessTime == m.accessTime &&
                          back.securityHash == m.securityHash,
                      "metadata reads back");
        break;
    }
    case 1: {
        std::map<std::string, std::string> entries;
        if (!file_index_ssblob_read(rest.data(), rest.size(), entries)) return 0;
        kpfuzz::check(file_index_ssblob(entries) == rest, "save-set blob writes back as read");
        break;
    }
    default: {
        upath p{ustring(rest.c_str())};
        upath fixed = get_corrected_path(p, (size & 1) != 0);
        (void)fixed.image('/');
        kpfuzz::check(fixed.kind() == p.kind(), "fix-up keeps the kind");
        break;
    }
    }
    return 0;
}
