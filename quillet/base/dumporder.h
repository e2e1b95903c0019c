// Byte order of the dump streams: numbers are read and written in the host's
// order while a stream is native, else most significant byte first. The order
// belongs to each stream: its reader keeps a dumporder set from that stream's
// header, so one foreign-order stream never changes how the next one is read.
// The forms without an order argument are the native order.
//
// Thread safety: plain functions over the caller's bytes; a dumporder is a
// plain value of its stream.
#pragma once

#include "quillet/base/ustring.h"

#include <stdint.h>

struct dumporder {
    bool native = true; // host order; false: most significant byte first
};

// The buffers are unaligned bytes, at least as long as the width.
uint16_t get16_dumporder(const unsigned char *p, dumporder order = dumporder());
void put16_dumporder(unsigned char *p, uint16_t v, dumporder order = dumporder());
uint32_t get32_dumporder(const unsigned char *p, dumporder order = dumporder());
void put32_dumporder(unsigned char *p, uint32_t v, dumporder order = dumporder());
uint64_t read_be64(const unsigned char *p, dumporder order = dumporder());
void put64_dumporder(unsigned char *p, uint64_t v, dumporder order = dumporder());

// Lower-case hexadecimal text of v without prefix ("%x").
ustring hextext(uint32_t v);
