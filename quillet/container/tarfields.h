// Field readers over a header block of a tar-family or ovqtar stream, and the
// client-id text conversion. Every reader stays inside the block: a field that
// reaches past its end is read as far as the block goes.
#pragma once

#include "quillet/base/ustring.h"
#include "quillet/base/fileref.h"

#include <stdint.h>

namespace tarfield
{
// A number in base (8 or 16) from the first byte that is neither NUL nor space.
uint32_t number(const fileref &block, uint32_t offset, uint32_t length, int base);
uint64_t number64(const fileref &block, uint32_t offset, uint32_t length, int base);
uint8_t byte(const fileref &block, uint32_t offset);
// Up to the first NUL within the field, else the whole field.
ustring text(const fileref &block, uint32_t offset, uint32_t length);
// Up to the first NUL after offset.
ustring textz(const fileref &block, uint32_t offset);
uint32_t le32(const fileref &block, uint32_t offset);
uint64_t le64(const fileref &block, uint32_t offset);
} // namespace tarfield

namespace uuidcvt
{
// 40 hexadecimal characters as 8-4-4-4-12 from the first 32 digits; "" otherwise.
ustring touuidstr(const ustring &clientid);
// "00000000-0000-0000-HHHH-HHHH" and the eight digits of the low word.
ustring touuidstr(uint64_t n);
} // namespace uuidcvt
