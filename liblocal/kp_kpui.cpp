/*
** Unique identifiers: creation from the time, a host counter and the host's
** hardware address, ordering, the decimal and CRC-checked long text forms,
** and the growing id array.
*/
#include "liblocal/kp_kpui.h"

#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_cksum.h"
#include "liblocal/kp_inet.h"
#include "liblocal/kp_numtext.h"
#include "liblocal/kp_time.h"

#include <atomic>
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

const kpui_t Zero_kpui = {{0}};
const kpui_t Not_kpui = {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                          0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}};

static std::atomic<uint16_t> host_counter{0};
static uint8_t host_hwaddr[6];                /* kept once found; every thread stores the same value */
/* Whether a thread is in server-independent mode; registered by the layer that knows. */
static std::atomic<const kpui_mode_source *> mode_source{nullptr};

static void put_word(kpui_t *id, int word, uint32_t v)
{
    uint8_t *b = id->bytes + 4 * word;
    b[0] = (uint8_t)(v >> 24);
    b[1] = (uint8_t)(v >> 16);
    b[2] = (uint8_t)(v >> 8);
    b[3] = (uint8_t)v;
}

static uint32_t get_word(const kpui_t *id, int word)
{
    const uint8_t *b = id->bytes + 4 * word;
    return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
}

/* The host's hardware address, looked up again while it is still unknown. */
static const uint8_t *hwaddr(void)
{
    static const uint8_t zero[6] = {0};
    if (memcmp(host_hwaddr, zero, 6) != 0) return host_hwaddr;
    kp_ifaddress *list = nullptr;
    if (kp_get_ifaddresses(&list) == 0) {
        for (kp_ifaddress *i = list; i != nullptr; i = i->next)
            if (!kp_inet_isloopback(&i->addr)) {
                memcpy(host_hwaddr, i->hwaddr, 6);
                break;
            }
        kp_free_ifaddresses(list);
    }
    return host_hwaddr;
}

static uint32_t addr_low(const uint8_t *hw)
{
    return (uint32_t)hw[0] | (uint32_t)hw[1] << 8;
}

static uint32_t addr_high(const uint8_t *hw)
{
    return (uint32_t)hw[2] | (uint32_t)hw[3] << 8 | (uint32_t)hw[4] << 16 | (uint32_t)hw[5] << 24;
}

void kpui_create(kpui_t *id, uint32_t type, uint32_t pid)
{
    memset(id, 0, sizeof *id);
    put_word(id, 0, type);
    put_word(id, 1, pid);
    if (type == KPUI_TYPE_NUMBER) return;
    const uint8_t *hw = hwaddr();
    uint16_t counter = (uint16_t)(host_counter.fetch_add(1) + 1);
    put_word(id, 2, (uint32_t)kp_time(nullptr));
    put_word(id, 3, (uint32_t)counter << 16 | addr_low(hw));
    put_word(id, 4, addr_high(hw));
}

void kpui_create64(kpui_t *id, uint32_t type, uint64_t number)
{
    memset(id, 0, sizeof *id);
    put_word(id, 0, type);
    put_word(id, 1, (uint32_t)(number >> 32));
    put_word(id, 2, (uint32_t)kp_time(nullptr));
    put_word(id, 3, (uint32_t)number);
    put_word(id, 4, addr_high(hwaddr()));
}

void kpui_create_special(kpui_t *id, uint32_t number)
{
    memset(id, 0, sizeof *id);
    put_word(id, 0, KPUI_TYPE_SPECIAL);
    put_word(id, 1, number);
}

void kpui_create_old(kpui_t *id, uint32_t type, uint32_t priv, uint32_t word3, uint32_t word2)
{
    put_word(id, 0, type);
    put_word(id, 1, priv);
    put_word(id, 3, word3);
    put_word(id, 2, word2);
    put_word(id, 4, 0x7F000001u);
}

uint32_t kpui_get_idtype(const kpui_t *id)
{
    return id != nullptr ? get_word(id, 0) : 0;
}

uint32_t kpui_get_private(const kpui_t *id)
{
    return id != nullptr ? get_word(id, 1) : 0;
}

uint64_t kpui_get_private64(const kpui_t *id)
{
    return id != nullptr ? (uint64_t)get_word(id, 1) << 32 | get_word(id, 3) : 0;
}

static int sign(int v)
{
    return v < 0 ? -1 : v > 0 ? 1 : 0;
}

int kpui_cmp(const kpui_t *a, const kpui_t *b)
{
    uint32_t ta = get_word(a, 0), tb = get_word(b, 0);
    if (ta == KPUI_TYPE_NUMBER || tb == KPUI_TYPE_NUMBER) {
        uint32_t pa = get_word(a, 1), pb = get_word(b, 1);
        return pa < pb ? -1 : pa > pb ? 1 : 0;
    }
    if (ta == KPUI_TYPE_OLD_VOLUME || ta == KPUI_TYPE_OLD_SAVESET || tb == KPUI_TYPE_OLD_VOLUME ||
        tb == KPUI_TYPE_OLD_SAVESET)
        return sign(memcmp(a->bytes, b->bytes, 16));
    return sign(memcmp(a->bytes, b->bytes, 20));
}

int kpui_is_zeroid(const kpui_t *id)
{
    return kpui_cmp(id, &Zero_kpui) == 0;
}

int kpui_is_notid(const kpui_t *id)
{
    return kpui_cmp(id, &Not_kpui) == 0;
}

/* ---- text forms ---- */

static uint32_t id_crc(const kpui_t *id)
{
    uint32_t state;
    init_posix_crc(&state);
    update_posix_crc(&state, id->bytes, 20);
    final_posix_crc(&state, 20);
    return state;
}

char *kpui_to_long_string(const kpui_t *id, char *buffer, size_t size)
{
    const uint8_t *b = id->bytes;
    int n =
        snprintf(buffer, size,
                 "%08x-%02x%02x%02x%02x-%02x%02x%02x%02x-%02x%02x%02x%02x-%02x%02x%02x%02x-%02x%02x%02x%02x",
                 id_crc(id), b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12],
                 b[13], b[14], b[15], b[16], b[17], b[18], b[19]);
    if (n < 0) {
        if (KP_DEBUG_ON(1)) debugprintf("%s: failed to convert kpui to string.\n", __func__);
    } else if ((size_t)n >= size && KP_DEBUG_ON(1)) {
        char sz[32];
        snprintf(sz, sizeof sz, "%zu", size);
        debugprintf("%s: conversion of kpui to string is truncated, len = '%d', outbuf_size = "
                    "'%s'.\n",
                    __func__, n, sz);
    }
    return buffer;
}

char *kpui_to_strn(const kpui_t *id, char *buffer, size_t size, int form)
{
    if (buffer == nullptr) buffer = get_next_buffer(&size);
    uint32_t type = get_word(id, 0);
    switch (type) {
    case 0:
    case KPUI_TYPE_NUMBER:
    case 0xffffffffu:
        snprintf(buffer, size, "%lu", (unsigned long)get_word(id, 1));
        return buffer;
    case KPUI_TYPE_OLD_VOLUME:
    case KPUI_TYPE_OLD_SAVESET:
    case KPUI_TYPE_VOLUME:
    case KPUI_TYPE_SAVESET:
    case KPUI_TYPE_SPECIAL:
        if (form == 1) break;
        snprintf(buffer, size, "%lu", (unsigned long)get_word(id, 1));
        return buffer;
    case KPUI_TYPE_64:
        if (form == 1) break;
        snprintf(buffer, size, "%llu", (unsigned long long)kpui_get_private64(id));
        return buffer;
    default:
        break;
    }
    return kpui_to_long_string(id, buffer, size);
}

char *kpui_to_string(const kpui_t *id, char *buffer, int form)
{
    return kpui_to_strn(id, buffer, KPUI_STRING_SIZE, form);
}

static int hexval(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* The long form at s into id; the position after it, or null when s is not one. */
static const char *parse_long(const char *s, kpui_t *id)
{
    uint32_t crc = 0;
    int digits = 0;
    for (; digits < 8 && hexval(*s) >= 0; digits++, s++)
        crc = crc << 4 | (uint32_t)hexval(*s);
    if (digits == 0) return nullptr;
    kpui_t tmp;
    for (int group = 0; group < 5; group++) {
        if (*s++ != '-') return nullptr;
        for (int k = 0; k < 4; k++) {
            int hi = hexval(s[0]), lo = hi >= 0 ? hexval(s[1]) : -1;
            if (lo < 0) return nullptr;
            tmp.bytes[group * 4 + k] = (uint8_t)(hi << 4 | lo);
            s += 2;
        }
    }
    if (id_crc(&tmp) != crc) return nullptr;
    *id = tmp;
    return s;
}

static int parse_id(const char *text, kpui_t *id, char **end, int wide)
{
    if (text == nullptr) return -1;
    const char *s = text;
    while (isspace((unsigned char)*s))
        s++;
    if (end != nullptr) *end = (char *)s;
    const char *after = parse_long(s, id);
    if (after != nullptr) {
        if (end != nullptr) *end = (char *)after;
        return (int)get_word(id, 0);
    }
    /* Only a plain decimal number (ended by the text's end, a blank or the '/'
       of the clone and pair forms) falls back: a damaged long form is refused,
       not read as its first digits. */
    int err = 0;
    char *stop = nullptr;
    uint64_t n = kp_strtoui64(text, &stop, 10, &err);
    if (err != 0 || n > 0xffffffffu || !isdigit((unsigned char)text[0]) ||
        (*stop != '\0' && *stop != '/' && !isspace((unsigned char)*stop)))
        return -1;
    if (end != nullptr) *end = stop;
    if (wide)
        kpui_create64(id, KPUI_TYPE_64, n);
    else
        kpui_create(id, KPUI_TYPE_NUMBER, (uint32_t)n);
    return (int)get_word(id, 0);
}

int string_to_kpui(const char *text, kpui_t *id, char **end)
{
    return parse_id(text, id, end, 0);
}

int string_to_kpui64(const char *text, kpui_t *id, char **end)
{
    return parse_id(text, id, end, 1);
}

void kpui_set_mode_source(const kpui_mode_source *source)
{
    mode_source.store(source);
}

static const char *skip_blanks(const char *s)
{
    while (*s == ' ' || *s == '\t')
        s++;
    return s;
}

int string_to_kpui_cloneid(const char *text, kpui_t *id, unsigned long *clone)
{
    if (clone != nullptr) *clone = 0;
    char *end = nullptr;
    int type = -1;
    const kpui_mode_source *mode = mode_source.load();
    if (text != nullptr && text[0] != '\0')
        type = mode != nullptr && mode->thread_in_sim_mode() ? string_to_kpui64(text, id, &end)
                                                             : string_to_kpui(text, id, &end);
    if (type == KPUI_TYPE_SAVESET || type == KPUI_TYPE_64 || type == KPUI_TYPE_NUMBER ||
        type == KPUI_TYPE_OLD_SAVESET) {
        const char *s = skip_blanks(end);
        int ok = 1;
        if (*s == '/') {
            s++;
            int err = 0;
            char *stop = nullptr;
            uint64_t n = kp_strtoui64(s, &stop, 10, &err);
            ok = err == 0 && isdigit((unsigned char)*s);
            if (ok && clone != nullptr) *clone = (unsigned long)n;
            s = skip_blanks(stop);
        }
        if (ok && *s == '\0' && !kpui_is_notid(id)) return 1;
    }
    *id = Not_kpui;
    if (clone != nullptr) *clone = 0;
    return 0;
}

int string_to_kpui_pair(const char *text, kpui_t *first, kpui_t *second)
{
    if (second != nullptr) *second = Zero_kpui;
    char *end = nullptr;
    int type = text != nullptr && text[0] != '\0' ? string_to_kpui(text, first, &end) : -1;
    if (type != KPUI_TYPE_SAVESET && type != KPUI_TYPE_NUMBER && type != KPUI_TYPE_OLD_SAVESET) {
        *first = Not_kpui;
        return 0;
    }
    const char *s = skip_blanks(end);
    if (*s == '/') {
        kpui_t tmp;
        kpui_t *into = second != nullptr ? second : &tmp;
        int t2 = string_to_kpui(s + 1, into, &end);
        if (t2 != KPUI_TYPE_VOLUME && t2 != KPUI_TYPE_NUMBER && t2 != KPUI_TYPE_OLD_VOLUME) {
            *into = Not_kpui;
            return 0;
        }
        s = skip_blanks(end);
    }
    if (*s == '\0' && !kpui_is_zeroid(first) && !kpui_is_notid(first)) return 1;
    *first = Not_kpui;
    if (second != nullptr) *second = Not_kpui;
    return 0;
}

/* ---- id lists ---- */

kpui_list *alloc_ids(void)
{
    kpui_list *list = (kpui_list *)xmalloc(sizeof *list);
    list->capacity = KPUI_LIST_START;
    list->count = 0;
    list->ids = (kpui_t *)xmalloc(sizeof(kpui_t) * KPUI_LIST_START);
    return list;
}

void add_id(kpui_list *list, const kpui_t *id)
{
    if (list->count >= list->capacity) {
        int grown = list->capacity == 0 ? KPUI_LIST_START : (int)(list->capacity * 1.4);
        kpui_t *ids = (kpui_t *)xmalloc(sizeof(kpui_t) * (size_t)grown);
        if (list->count > 0) memcpy(ids, list->ids, sizeof(kpui_t) * (size_t)list->count);
        free(list->ids);
        list->ids = ids;
        list->capacity = grown;
    }
    list->ids[list->count++] = *id;
}

void free_ids(kpui_list *list)
{
    if (list == nullptr) return;
    free(list->ids);
    free(list);
}
