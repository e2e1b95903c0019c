// zqr_tracereader: reads a trace image written by zqr_trace (a trace file
// from local disk or fetched from the appliance): the XML header text, then
// the entries one by one with the data of each buffer entry, checking the
// section nesting as it goes.
//
// The image is outside bytes: every buffer entry is checked against the bytes
// left before its data is touched (padded length a multiple of 32, data
// length within it and at most 65,536), an end-section entry must close the
// innermost open section, and a trailing part of an entry is not read. The
// first fault stops the reading and is kept in error().
//
// Thread safety: one reader belongs to one thread; the image must outlive it.
#pragma once

#include "quillet/base/ustring.h"
#include "zqrmgr/zqr_trace.h"

#include <stddef.h>
#include <stdint.h>
#include <vector>

class zqr_tracereader
{
  public:
    zqr_tracereader(const unsigned char *image, size_t size);

    // The header text: found through the begin entry of section 3 (format
    // version 3 or 4) and its buffer entry, or in the older layout as the
    // text that follows a section 2 begin entry. False when there is none.
    bool header(ustring &text);
    // The next entry (buffer data is skipped and kept in data()); false at
    // the end or at the first fault.
    bool next(trace_entry &entry);
    // The data of the latest buffer entry, its data length long.
    const std::vector<unsigned char> &data() const { return bufferdata; }
    // Sections open after the latest entry, innermost last.
    const std::vector<uint16_t> &open() const { return sections; }
    // Byte offset of the next entry.
    size_t offset() const { return at; }
    // Empty while the image reads cleanly, else what was wrong.
    const ustring &error() const { return fault; }

  private:
    bool stop(const char *why);

    const unsigned char *image;           // the trace image, not owned
    size_t size;                          // its bytes
    size_t at;                            // offset of the next entry
    std::vector<uint16_t> sections;       // open sections
    std::vector<unsigned char> bufferdata; // data of the latest buffer entry
    ustring fault;                        // the first fault
};
