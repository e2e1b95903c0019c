// statlist: the dedup server's counters of an account block as a record list
// (kind 4, 12-byte records). A record is flags, a four-character code and a
// 32-bit value. The code's first character is the class (a accumulated, c
// pending change of a, m monthly, n pending change of m, l local), the next
// two the name (for monthly ones the third is the month letter a..l), the
// fourth the magnitude digit: a counter that outgrows 32 bits continues in
// the record of the next digit.
//
// Thread safety: none; a list belongs to one thread at a time.
#pragma once

#include "quillet/direlem/listbase.h"

#include <stdint.h>
#include <stdio.h>

#pragma pack(push, 1)
struct statrec {
    uint32_t flags;
    char code[4];
    uint32_t value;
};
#pragma pack(pop)
static_assert(sizeof(statrec) == 12, "statistics record");

class statlist : public listbase
{
  public:
    enum : int32_t { KIND = 4, VERSION = 2 };
    enum : uint32_t { RECSIZE = 12, MONTHSTARTED = 0x20 };

    statlist() = default;
    statlist(const listbase &image) : listbase(image) {}
    statlist(const void *image, uint32_t length) : listbase(image, length) {}
    // Capacity n and one initial record (not stored when its bit 0 is clear).
    statlist(uint32_t n, const statrec &first);

    // Index of the first used record with exactly this code (its address in
    // *out when out is given), or -1.
    int search(const char *code, statrec **out = nullptr) const;
    bool addStat(const statrec &r);
    bool addStat(const char *code, uint32_t value, uint32_t flags);
    bool addDefaults(int blocktype);
    bool addValue(const char *code, uint32_t value, uint32_t flags);
    bool addDouble(const char *code, uint32_t flags, double x);
    bool getDouble(const char *code, double &out) const;
    bool modify(int index, uint32_t amount);
    bool addToStat(const char *code, uint32_t amount);
    bool addToStatOrCreate(const char *code, uint32_t amount);
    void setMonth();
    bool update();
    bool update(const statlist &child);
    bool swapforparent();
    bool swapforremoval();
    bool haspending() const;
    // 'a' + (month of ticks, or of now when 0, + offset) mod 12.
    static char monthletter(int offset, uint64_t ticks = 0);
    static ustring description(const statrec &r);

    void print() const override;
    void printto(FILE *stream, int format) const override;

  private:
    statrec *rec(uint32_t i) const { return reinterpret_cast<statrec *>(recordptr(i)); }
    void swapcodes(const char *const (*pairs)[2], int n);
};
