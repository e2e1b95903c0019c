// zqr_tracereader: entries, buffers, sections and the header of a trace image.
#include "zqrmgr/zqr_tracereader.h"

#include <string.h>

zqr_tracereader::zqr_tracereader(const unsigned char *i, size_t n) : image(i), size(n), at(0) {}

// Records only the first fault, with the offset as it was before `at` jumps to the end. The
// constant false lets a check fail by returning this call directly.
bool zqr_tracereader::stop(const char *why)
{
    if (fault.empty()) fault = ustring::sprintf("%s at byte %llu", why, (unsigned long long)at);
    at = size;
    return false;
}

bool zqr_tracereader::next(trace_entry &e)
{
    // `at > size` is tested first because the unsigned subtraction would wrap. Fewer than 32 bytes
    // left counts as the end, not as a fault.
    if (!fault.empty() || at > size || size - at < ZQR_TRACE_ENTRY_SIZE) return false;
    memcpy(e.b, image + at, ZQR_TRACE_ENTRY_SIZE);
    switch (e.type()) {
    case trace_begin_section:
        sections.push_back(e.get16(7));
        break;
    case trace_end_section:
        // An end entry holds its identifier at byte 5, a begin entry at byte 7, after the version
        // at byte 5.
        if (sections.empty() || sections.back() != e.get16(5)) return stop("end of a section that is not open");
        sections.pop_back();
        break;
    case trace_buffer: {
        uint64_t length = e.get32(10), padded = e.get32(14);
        // Length 100 goes with padded 128; padded 160 fails because 60 spare bytes exceed 31.
        // Testing `length > padded` first keeps the subtraction from wrapping.
        if (length > ZQR_TRACE_MAX_BUFFER || padded % 32 != 0 || length > padded || padded - length >= 32)
            return stop("buffer entry with bad lengths");
        if (padded > size - at - ZQR_TRACE_ENTRY_SIZE) return stop("buffer data past the end");
        bufferdata.assign(image + at + ZQR_TRACE_ENTRY_SIZE, image + at + ZQR_TRACE_ENTRY_SIZE + length);
        at += (size_t)padded;
        break;
    }
    default:
        if (e.type() > trace_virtual_synth_info) return stop("unknown entry type");
        break;
    }
    at += ZQR_TRACE_ENTRY_SIZE;
    return true;
}

// Looks through at most four entries. On success the section stays open and reading goes on behind
// the text.
bool zqr_tracereader::header(ustring &text)
{
    size_t start = at;
    trace_entry e;
    for (int seen = 0; seen < 4 && next(e); seen++) {
        if (e.type() != trace_begin_section) continue;
        uint16_t version = e.get16(5), id = e.get16(7);
        if (id == section_header && (version == 3 || version == 4)) {
            trace_entry b;
            if (!next(b) || b.type() != trace_buffer) return false;
            text = ustring((const char *)bufferdata.data(), (uint32_t)bufferdata.size());
            return true;
        }
        if (id == section_header64k) {
            // The older layout: the text follows at once, ended by a zero byte
            // or the end of its 64 KiB.
            size_t room = size - at < 65536 ? size - at : 65536;
            const unsigned char *p = image + at;
            size_t n = 0;
            while (n < room && p[n] != 0)
                n++;
            text = ustring((const char *)p, (uint32_t)n);
            // Skips the whole text area rounded up to 32 bytes, but not past the image: 40 bytes
            // left round to 64, so `at` moves by 40.
            at += (room + 31) / 32 * 32 > size - at ? size - at : (room + 31) / 32 * 32;
            return true;
        }
    }
    if (fault.empty()) {
        // Rewinding lets the caller read the same entries again; without the clear, their sections
        // would be pushed twice.
        at = start;
        sections.clear();
    }
    return false;
}
