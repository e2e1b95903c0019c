/*
 * Reserves output slices for a dump stream, decodes owner inodes from directory names, and plans
 * how a stored file record is turned back into a plain file. crossplatform_ctl moves no data
 * itself: parsefileheader loads the block flags of one header, and get_next_action turns them into
 * copy and hole steps until it asks for another header or reports the end. Both advance the same
 * positions in the record and the output file, so the caller must carry out the steps in the order
 * given.
 */
#include "quillet/container/dumpstream.h"

#include "quillet/base/debug.h"
#include "quillet/base/dumporder.h"
#include "quillet/base/xslots.h"
#include "quillet/container/dumpformat.h"
#include "quillet/options/uapp.h"

#include <string.h>

namespace dumpstream
{

bool pipectrl::fillheader(fileref &, fileoffset &, fileoffset &, fileoffset &, const DIRELEM &, const ustring &,
                          int, const ustring &, fileoffset)
{
    return false;
}

bool pipectrl::reserve_more_data(const DIRELEM &, const ustring &, int, fileoffset size, fileref &slice)
{
    // The slice must be made before the offset moves, as it starts at the current curroff.
    slice.create_fileslice6464(out, curroff, size);
    add_to_curroffset(size, "data");
    return true;
}

// Digits are 0-9 for 0 to 9, A-G for 10 to 16, H for 16 as well, and I-W for 17 to 31; lower case
// is refused. "_ntstreams_K1" gives 19 + 1 * 32 = 51. A name that ends right after the marker
// gives 0.
int32_t ntstreams_owner(const ustring &name)
{
    static const char marker[] = "_ntstreams_";
    const char *s = strstr(name.c_str(), marker);
    if (s == nullptr) return 0;
    uint32_t sum = 0, weight = 1;
    for (const char *p = s + sizeof(marker) - 1; *p != 0; p++, weight *= 32) {
        char c = *p;
        uint32_t digit;
        if (c >= '0' && c <= '9')
            digit = (uint32_t)(c - '0');
        else if (c >= 'A' && c <= 'G')
            digit = (uint32_t)(c - 'A') + 10;
        else if (c == 'H')
            digit = 16;
        else if (c >= 'I' && c <= 'W')
            digit = (uint32_t)(c - 'I') + 17;
        else {
            uapp::outputprint(2,
                              "Found unexpected character '%c' in decoding ADS directory '%s'. Alternate "
                              "datastream info may not be restored properly.",
                              c, name.c_str());
            return 0;
        }
        sum += digit * weight;
        if ((int32_t)sum < 0) return 0;
    }
    return (int32_t)sum;
}

} // namespace dumpstream

// Size and position both start at 0, so get_next_action would report ACTION_DONE at once; the
// first header has to be parsed before it is called.
crossplatform_ctl::crossplatform_ctl(const ustring &path) : m_path(path) {}

bool crossplatform_ctl::parsefileheader(const fileref &header, int32_t inode, int64_t &size)
{
    if (header.size64() > 0 && header.data() == nullptr) {
        uapp::outputprint(1, "Parsing file header: Fileref must be contiguous");
        return false;
    }
    if (header.size64() < dumpformat::RECORD) {
        uapp::outputprint(1, "Parsing file header: Possibly truncated file record (size=%d, expected > %d)",
                          (int)header.size64(), (int)dumpformat::RECORD);
        return false;
    }
    const unsigned char *h = header.data();
    dumporder order;
    if (!dumpformat::checkmagic(h + dumpformat::OFF_MAGIC, order)) return false;
    int32_t ino = (int32_t)get32_dumporder(h + 20, order);
    if (ino != inode) {
        uapp::outputprint(1, "Parsing file header: Invalid inode number (is %d, expected %d)", ino, inode);
        return false;
    }
    size = (int64_t)read_be64(h + 40, order);
    if (size < 0) {
        // A size past 2^63 would turn every later position negative.
        uapp::outputprint(1, "Parsing file header: Invalid file size (%s)", int64_image(size).c_str());
        return false;
    }
    memcpy(m_addr, h + 164, sizeof(m_addr));
    // A continuation header leaves the output size as the TS_INODE header set it, though its own
    // size is still handed back to the caller.
    if ((int32_t)get32_dumporder(h + dumpformat::OFF_TYPE, order) == dumpformat::TS_INODE) m_outfile_size = size;
    m_hdr_loc = 0;
    m_count = (int32_t)get32_dumporder(h + dumpformat::OFF_COUNT, order);
    // The header is passed over here and not when get_next_action asks for it, so ACTION_HEADER
    // keeps naming the same position until a header is accepted.
    m_backup_loc += dumpformat::RECORD;
    if (debugslot(30) & 4096) {
        debug::print("crossplatform_ctl::parsefileheader: file='%s' block count = %d", m_path.c_str(), m_count);
        debug::print("crossplatform_ctl::parsefileheader: blocks are: ");
        for (int line = 0; line < 4; line++) {
            unsigned v[16];
            for (int i = 0; i < 16; i++) {
                const unsigned char *b = m_addr + line * 128 + i * 8;
                v[i] = 0;
                // Packs eight block flags into one printed byte, first block in the highest bit:
                // flags 1 0 0 0 0 0 0 1 print as 81. Four lines of 16 bytes cover the 512 flags.
                for (int j = 0; j < 8; j++) v[i] = (v[i] << 1) | (b[j] ? 1u : 0u);
            }
            debug::print("    %s",
                         ustring::sprintf("%2x %2x %2x %2x %2x %2x %2x %2x %2x %2x %2x %2x %2x %2x %2x %2x", v[0],
                                          v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11],
                                          v[12], v[13], v[14], v[15])
                             .c_str());
        }
    }
    return true;
}

int crossplatform_ctl::get_next_action(int64_t &backuploc, int64_t &fileloc, int32_t &nbytes)
{
    bool trace = (debugslot(30) & 4096) != 0;
    int action;
    // Only the first c_count entries describe blocks of this record; the rest
    // of c_addr is left over from earlier headers.
    int32_t limit = m_count < 0 ? 0 : m_count > 512 ? 512 : m_count;
    if (m_hdr_loc >= limit) {
        if (m_outfile_loc == m_outfile_size) {
            action = ACTION_DONE;
            backuploc = m_backup_loc;
            fileloc = m_outfile_loc;
            nbytes = 0;
        } else {
            action = ACTION_HEADER;
            backuploc = m_backup_loc;
            fileloc = 0;
            nbytes = (int32_t)dumpformat::RECORD;
        }
    } else {
        // Neighbouring blocks of the same presence become one step; any nonzero flag counts as
        // present. A run has at most 512 blocks, or 524288 bytes, so nbytes cannot overflow.
        unsigned char value = m_addr[m_hdr_loc] ? 1 : 0;
        int32_t run = 1;
        while (m_hdr_loc + run < limit && (m_addr[m_hdr_loc + run] ? 1 : 0) == value) run++;
        int64_t count = (int64_t)run * dumpformat::RECORD;
        action = value ? ACTION_COPY : ACTION_HOLE;
        backuploc = m_backup_loc;
        fileloc = m_outfile_loc;
        // A run that reaches the end of the file exactly takes the other branch too, so that the
        // closing steps are done there.
        if (m_outfile_loc + count < m_outfile_size) {
            nbytes = (int32_t)count;
            m_outfile_loc += count;
            // A hole is not in the stream: only present blocks move the record position.
            if (value) m_backup_loc += count;
            m_hdr_loc += run;
        } else {
            // The last block may be partly filled. For a size of 4196, a position of 3072 and a
            // run of 2, last is 100, used is 3072 + 1024 + 100 = 4196, and nbytes is 1124.
            int64_t last = m_outfile_size % dumpformat::RECORD;
            if (last == 0) last = dumpformat::RECORD;
            int64_t used = m_outfile_loc + (int64_t)(run - 1) * dumpformat::RECORD + last;
            if (used < m_outfile_size)
                uapp::outputprint(1, "Error: mismatch size on file '%s' used=%ld expected=%ld", m_path.c_str(),
                                  (long)used, (long)m_outfile_size);
            if (trace)
                debug::print("crossplatform_ctl::get_next_action: file='%s' remainder=%ld  blocks=%d  used=%ld",
                             m_path.c_str(), (long)(m_outfile_size - m_outfile_loc), run, (long)used);
            nbytes = (int32_t)(m_outfile_size - m_outfile_loc);
            // Jumps over the padding of the last block to the end of the record. The value comes
            // from set_backup_size, so that must be called before the final step.
            m_backup_loc = m_backup_size;
            m_outfile_loc = m_outfile_size;
            // Nothing is left when the file is empty or the flags go on past its end. Otherwise
            // this step is still a copy or hole, and 512 marks the flags as used up so that the
            // next call reports ACTION_DONE.
            if (nbytes == 0)
                action = ACTION_DONE;
            else
                m_hdr_loc = 512;
        }
    }
    if (trace) {
        debug::print("crossplatform_ctl::get_next_action: AT END file='%s' RETURNING action=%d backup_loc=%ld "
                     "outfile_loc=%ld nbytes=%d",
                     m_path.c_str(), action, (long)backuploc, (long)fileloc, nbytes);
        dump();
    }
    return action;
}

void crossplatform_ctl::dump() const
{
    debug::print("crossplatform_ctl::dump: m_backup_size =%ld  m_backup_loc =%ld", (long)m_backup_size,
                 (long)m_backup_loc);
    debug::print("                                     : m_outfile_size=%ld  m_outfile_loc=%ld", (long)m_outfile_size,
                 (long)m_outfile_loc);
    debug::print("                                     : m_count=%d m_hdr_loc=%d", m_count, m_hdr_loc);
}
