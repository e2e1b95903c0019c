// The message table: names, priority values and attributes of every message
// number of the server protocol.

#include "quillet/protocol/messagetable.h"

#include "quillet/base/memman.h"
#include "quillet/base/messagenumbers.h"

#include <atomic>
#include <mutex>
#include <new>
#include <stddef.h>

namespace
{

// The numbers for which each attribute is true (attribute 11: false).
const uint16_t attribute0[] = {1,   2,   3,   4,   13,  42,  44,  94,  108, 115, 135, 143, 156, 159,
                               160, 161, 162, 163, 164, 165, 166, 167, 168, 169, 170, 171, 172, 173,
                               188, 200, 208, 216, 238, 287, 288, 289, 292, 294, 299, 315, 368, 396,
                               406, 409, 419, 426, 427, 428, 429, 430, 431, 444, 452};

const uint16_t attribute1[] = {9, 10, 116, 117, 190, 191, 307, 310, 311, 312, 313, 369, 397, 408};

const uint16_t attribute2[] = {8,   12,  13,  16,  79,  96,  136, 137, 190, 191, 203,
                               240, 255, 256, 257, 258, 261, 262, 263, 264, 265, 266,
                               267, 268, 333, 336, 350, 366, 432, 433, 434, 440, 445};

const uint16_t attribute3[] = {1,   2,   3,   5,   6,   7,   9,   10,  11,  17,  18,  19,  31,  33,  41,  43,
                               44,  45,  46,  47,  48,  49,  50,  51,  52,  53,  54,  56,  57,  58,  59,  60,
                               61,  62,  103, 110, 111, 112, 113, 116, 117, 133, 134, 135, 150, 151, 152, 153,
                               159, 160, 161, 162, 163, 164, 165, 166, 167, 168, 169, 170, 172, 173, 174, 175,
                               176, 177, 178, 179, 180, 181, 182, 183, 201, 202, 210, 224, 225, 226, 232, 235,
                               236, 244, 245, 304, 305, 306, 309, 310, 311, 312, 313, 315, 334, 335, 343, 356,
                               368, 369, 396, 397, 406, 408, 419, 424, 447, 448, 449, 463};

const uint16_t attribute4[] = {2,   10,  11,  18,  33,  46,  48,  56,  57,  58,  59,  60,  61,  62,
                               110, 111, 112, 113, 116, 117, 133, 134, 153, 159, 161, 162, 163, 164,
                               166, 167, 168, 169, 175, 176, 178, 179, 180, 182, 183, 201, 236, 304,
                               305, 306, 310, 311, 334, 335, 356, 368, 369, 419, 448};

const uint16_t attribute5[] = {190, 191, 307};

const uint16_t attribute6[] = {40, 221, 227};

const uint16_t attribute7[] = {15, 20, 78, 220, 260, 308, 309, 344, 363, 379, 380};

const uint16_t attribute8[] = {13,  15,  20,  25,  26,  27,  29,  30,  32,  71,  75,  78,  80,
                               82,  83,  84,  85,  86,  88,  100, 101, 120, 124, 125, 126, 127,
                               136, 151, 158, 160, 161, 162, 163, 165, 166, 167, 168, 169, 170,
                               172, 197, 211, 212, 217, 220, 242, 260, 269, 285, 307, 308, 309,
                               316, 317, 337, 344, 356, 363, 364, 379, 380, 419, 448, 449};

const uint16_t attribute9[] = {1,   2,   3,   9,   10,  11,  18,  19,  33,  40,  41,  44,  45,  46,
                               47,  49,  50,  51,  52,  53,  54,  56,  57,  58,  59,  60,  62,  110,
                               111, 112, 113, 116, 117, 133, 134, 135, 174, 175, 304, 305, 306, 310,
                               311, 312, 313, 315, 334, 368, 369, 396, 397, 406, 408, 409, 447};

const uint16_t attribute10[] = {3,   9,   24,  34,  37,  108, 115, 136, 154, 160, 165,
                                172, 174, 177, 181, 189, 196, 203, 265, 292, 312, 313,
                                315, 366, 396, 397, 409, 428, 432, 440, 444};

const uint16_t attribute11off[] = {
    4,   21,  33,  35,  36,  43,  44,  45,  46,  47,  48,  49,  50,  51,  52,  53,  54,  55,  56,  57,
    58,  59,  60,  63,  74,  89,  90,  98,  99,  102, 103, 110, 115, 118, 119, 130, 133, 134, 135, 137,
    207, 208, 210, 216, 228, 231, 235, 237, 238, 241, 255, 266, 267, 268, 280, 286, 287, 288, 289, 294,
    299, 319, 322, 333, 334, 335, 336, 337, 339, 344, 345, 346, 356, 357, 363, 371, 373, 379, 380, 389,
    390, 405, 407, 410, 411, 412, 413, 414, 415, 416, 418, 423, 424, 425, 426, 427, 428, 429, 430, 431,
    432, 433, 434, 435, 436, 437, 438, 439, 440, 441, 442, 443, 445, 446, 447, 448, 449, 450, 452, 453,
    456, 462, 463, 464, 465, 466, 467, 468, 469, 470, 471, 473, 474, 477};

const uint16_t attribute12[] = {72, 230, 273};

const uint16_t attribute13[] = {43, 44, 45, 46, 47, 48, 49, 50,  51,  52,  53,  54,  55,
                                56, 57, 58, 59, 60, 61, 62, 110, 133, 134, 135, 207, 210};

const uint16_t attribute14[] = {8,   16,  24,  37,  92,  93,  115, 139, 142, 203, 238, 243, 279,
                                294, 299, 302, 318, 351, 366, 398, 405, 426, 427, 428, 455};

// Final priority values by value; every other row keeps what its construction gave.
const uint16_t priority1[] = {1,   3,   5,   6,   7,   17,  20,  41,  74,  76,  112, 137, 150, 151,
                              152, 153, 159, 160, 161, 162, 163, 164, 165, 166, 167, 168, 169, 170,
                              172, 173, 183, 202, 224, 225, 226, 227, 231, 232, 235, 237, 239, 242,
                              244, 245, 256, 261, 307, 308, 309, 310, 312, 316, 317, 335, 336, 343,
                              344, 363, 364, 409, 419, 423, 424, 435, 436, 437, 438, 439, 447};

const uint16_t priority2[] = {2,   11,  71,  111, 174, 175, 177, 178, 179, 181, 182, 221, 257, 258,
                              262, 304, 313, 337, 368, 408, 458, 459, 462, 463, 464, 465, 466, 474};

const uint16_t priority3[] = {9, 10, 77, 113, 117, 176, 180, 306, 311, 369};

const uint16_t priority4[] = {19, 201, 211, 236, 305};

const uint16_t priority5[] = {18, 33, 334};

const uint16_t priority6[] = {190, 191, 219};

const uint16_t priority7[] = {15, 32, 220};

const uint16_t priority8[] = {14, 78, 255, 259, 260, 263};

const uint16_t priority9[] = {79, 96, 264};

const uint16_t priority11[] = {189, 265, 440};

const uint16_t priority12[] = {333};

const uint16_t priority26[] = {4,   43,  44,  45,  46,  47,  48,  49,  50,  51,  52,  53,  54,  55,  56,
                               57,  58,  59,  60,  61,  62,  63,  108, 110, 133, 134, 135, 143, 200, 207,
                               208, 210, 216, 238, 287, 288, 292, 294, 375, 405, 426, 429, 430, 444, 452};

const uint16_t priority28[] = {
    21,  25,  26,  27,  28,  29,  30,  31,  35,  36,  38,  39,  40,  64,  65,  66,  72,  73,  75,  80,  81,
    82,  83,  84,  85,  86,  87,  88,  89,  90,  98,  100, 101, 102, 103, 106, 109, 114, 118, 119, 120, 124,
    125, 126, 127, 128, 129, 130, 138, 145, 155, 158, 186, 187, 192, 195, 197, 199, 213, 214, 217, 218, 222,
    229, 230, 233, 240, 241, 247, 248, 249, 250, 251, 253, 254, 266, 267, 268, 269, 270, 272, 273, 274, 275,
    276, 277, 278, 281, 282, 283, 284, 285, 286, 290, 291, 293, 295, 296, 297, 298, 301, 303, 314, 320, 321,
    322, 323, 324, 325, 326, 327, 328, 329, 330, 338, 339, 341, 342, 345, 348, 352, 365, 367, 372, 376, 377,
    378, 379, 380, 381, 382, 383, 384, 385, 386, 387, 388, 389, 390, 391, 392, 396, 397, 399, 400, 401, 404,
    417, 418, 420, 421, 425, 442, 443, 445, 446, 450, 451, 475, 476, 478};

const uint16_t priority29[] = {8,   12,  16,  24,  34,  37,  92,  93,  99,  115, 136, 139, 142, 196, 203,
                               212, 228, 243, 279, 299, 300, 302, 318, 351, 366, 398, 427, 428, 467};

struct numberlist {
    const uint16_t *numbers;
    size_t count;
};

#define NUMBERS(a)                                                                                           \
    {                                                                                                        \
        a, sizeof(a) / sizeof(a[0])                                                                          \
    }

// Attribute lists in attribute order; attribute 11 lists where it is false.
const numberlist attributelists[messageinfo::ATTRIBUTES] = {
    NUMBERS(attribute0),  NUMBERS(attribute1),  NUMBERS(attribute2),  NUMBERS(attribute3),
    NUMBERS(attribute4),  NUMBERS(attribute5),  NUMBERS(attribute6),  NUMBERS(attribute7),
    NUMBERS(attribute8),  NUMBERS(attribute9),  NUMBERS(attribute10), NUMBERS(attribute11off),
    NUMBERS(attribute12), NUMBERS(attribute13), NUMBERS(attribute14)};

struct prioritylist {
    uint32_t value;
    numberlist list;
};

const prioritylist priorities[] = {
    {1, NUMBERS(priority1)},   {2, NUMBERS(priority2)},   {3, NUMBERS(priority3)},
    {4, NUMBERS(priority4)},   {5, NUMBERS(priority5)},   {6, NUMBERS(priority6)},
    {7, NUMBERS(priority7)},   {8, NUMBERS(priority8)},   {9, NUMBERS(priority9)},
    {11, NUMBERS(priority11)}, {12, NUMBERS(priority12)}, {26, NUMBERS(priority26)},
    {28, NUMBERS(priority28)}, {29, NUMBERS(priority29)}};

#undef NUMBERS

struct namedrow {
    uint16_t number;
    const char *name;
};

#define VQD_NAMEDROW(number, name) {number, #name},
const namedrow namedrows[] = {VQD_MESSAGE_NUMBERS(VQD_NAMEDROW)};
#undef VQD_NAMEDROW

bool listed(const numberlist &l, uint32_t number)
{
    for (size_t i = 0; i < l.count; i++)
        if (l.numbers[i] == number) return true;
    return false;
}

std::mutex tablelock;
std::atomic<messageinfo *> table{nullptr};

} // namespace

messageinfo::messageinfo(uint32_t number)
    : name(ustring::sprintf("UNKNOWN(%d)", (int)number)), pri(0), attribute()
{
    attribute[11] = true;
}

messageinfo::messageinfo(const char *rowname, const bool attributes[ATTRIBUTES]) : name(rowname), pri(0)
{
    for (int i = 0; i < ATTRIBUTES; i++)
        attribute[i] = attributes[i];
    if (attribute[12])
        pri = 31;
    else if (attribute[13])
        pri = 26;
}

void staticmessageinfo::build()
{
    std::lock_guard<std::mutex> hold(tablelock);
    if (table.load(std::memory_order_acquire) != nullptr) return;
    void *space = memman::getspace_sized(sizeof(messageinfo) * ROWS, "staticmessageinfo[]");
    messageinfo *rows = static_cast<messageinfo *>(space);
    for (uint32_t n = 0; n < ROWS; n++)
        new (&rows[n]) messageinfo(n);
    for (const namedrow &r : namedrows) {
        bool attributes[messageinfo::ATTRIBUTES];
        for (int a = 0; a < messageinfo::ATTRIBUTES; a++) {
            bool in = listed(attributelists[a], r.number);
            attributes[a] = a == 11 ? !in : in;
        }
        rows[r.number] = messageinfo(r.name, attributes);
    }
    for (const prioritylist &p : priorities)
        for (size_t i = 0; i < p.list.count; i++)
            rows[p.list.numbers[i]].pri = p.value;
    table.store(rows, std::memory_order_release);
}

void staticmessageinfo::free()
{
    std::lock_guard<std::mutex> hold(tablelock);
    messageinfo *rows = table.exchange(nullptr, std::memory_order_acq_rel);
    if (rows == nullptr) return;
    for (uint32_t n = 0; n < ROWS; n++)
        rows[n].~messageinfo();
    memman::freespace_sized(rows, "staticmessageinfo[]");
}

bool staticmessageinfo::isbuilt()
{
    return table.load(std::memory_order_acquire) != nullptr;
}

const messageinfo &staticmessageinfo::row(uint32_t number)
{
    messageinfo *rows = table.load(std::memory_order_acquire);
    if (rows == nullptr) {
        build();
        rows = table.load(std::memory_order_acquire);
    }
    return rows[number < ROWS ? number : ROWS - 1];
}
