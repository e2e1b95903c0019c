/*
** The entry map of an open store: a flat slot array that only grows, names
** hashed with the store's digest and encoding, values kept as private copies
** and wiped whenever they are let go.
*/
#include "keycoffer/core/entry_map.h"

#include "keycoffer/api/kcf_api.h"
#include "keycoffer/api/kcf_crypto.h"

#include <cstdlib>
#include <cstring>

namespace
{

// Keeps named values in an array of slots, each a private copy that is overwritten before it is
// freed. A name is first turned into its stored form, hashed or taken as it is when raw is set,
// and then searched for slot by slot. A slot is occupied exactly when it has a name, and used
// counts those slots. Handles are slot positions counted from 1, so they survive growth. The map's
// mutex guards changes and look-ups, but the walk takes no lock.
void wipe(void *p, uint64_t n)
{
    volatile unsigned char *v = static_cast<volatile unsigned char *>(p);
    for (uint64_t i = 0; i < n; i++)
        v[i] = 0;
}

bool valid(kcf_map **map)
{
    return map && *map && (*map)->magic == KCF_MAP_MAGIC;
}

void free_name(char *name)
{
    if (!name) return;
    wipe(name, strlen(name));
    free(name);
}

/* Frees the slot's name and value; true when it was occupied. */
bool empty_slot(kcf_mapSlot &slot)
{
    // Noted before the name is freed. Callers lower used only on true, so emptying a free slot
    // doesn't upset the count.
    bool occupied = slot.name != nullptr;
    free_name(slot.name);
    slot.name = nullptr;
    if (slot.value) {
        wipe(slot.value, slot.valueLength);
        free(slot.value);
    }
    slot.value = nullptr;
    slot.valueLength = 0;
    return occupied;
}

char *stored_name(const char *name, int raw, encode_handle *encode, lib_handle *module, hash_handle *hash)
{
    if (!name) return nullptr;
    // raw means that the name already has its stored form, as one from internal_kcf_mapWalk does.
    // The three handles are not used then and may be null.
    if (raw) return strdup(name);
    return internal_hashKey(encode, module, hash, name);
}

kcf_mapSlot *find(kcf_map *m, const char *stored)
{
    for (uint64_t i = 0; i < m->capacity; i++)
        if (m->slots[i].name && strcmp(m->slots[i].name, stored) == 0) return &m->slots[i];
    return nullptr;
}

kcf_mapSlot *by_handle(kcf_map *m, uint64_t handle)
{
    // Handle 0 belongs to no slot, which lets internal_kcf_mapSetEntry return 0 or less for
    // errors.
    if (handle < 1 || handle > m->capacity) return nullptr;
    return &m->slots[handle - 1];
}

unsigned char *copy_bytes(const void *bytes, uint64_t length)
{
    // An empty value still gets one byte, so null from here means out of memory and nothing else.
    auto *out = static_cast<unsigned char *>(malloc(length ? length : 1));
    if (out && length) memcpy(out, bytes, length);
    return out;
}

bool grow(kcf_map *m)
{
    // Adds one step, which is the capacity at creation: a map made with 100 slots grows to 200,
    // then 300. The first comparison catches a sum that wraps round, the second a byte count that
    // would.
    uint64_t capacity = m->capacity + m->growthStep;
    if (capacity < m->capacity || capacity > SIZE_MAX / sizeof(kcf_mapSlot)) return false;
    // If this fails, the old array is still valid and the map stays as it was.
    auto *slots = static_cast<kcf_mapSlot *>(realloc(m->slots, capacity * sizeof(kcf_mapSlot)));
    if (!slots) return false;
    memset(slots + m->capacity, 0, (capacity - m->capacity) * sizeof(kcf_mapSlot));
    // Numbers old and new slots alike; an old slot gets the number it had, so handles given out
    // earlier still hold.
    for (uint64_t i = 0; i < capacity; i++)
        slots[i].handle = i + 1;
    m->slots = slots;
    m->capacity = capacity;
    return true;
}

/* Get and delete share the look-up. */
unsigned char *take(kcf_map **map, const char *name, uint64_t *length, int raw, encode_handle *encode,
                    lib_handle *module, hash_handle *hash, bool remove)
{
    if (length) *length = 0;
    if (!valid(map)) return nullptr;
    char *stored = stored_name(name, raw, encode, module, hash);
    if (!stored) return nullptr;
    kcf_map *m = *map;
    unsigned char *out = nullptr;
    pthread_mutex_lock(&m->lock);
    kcf_mapSlot *slot = find(m, stored);
    if (slot) {
        // The copy is made before the slot is emptied. If there is no memory for it, the entry
        // stays in the map even on a delete, and the caller gets null as for a missing name.
        out = copy_bytes(slot->value, slot->valueLength);
        if (out && length) *length = slot->valueLength;
        if (out && remove && empty_slot(*slot)) m->used--;
    }
    pthread_mutex_unlock(&m->lock);
    free_name(stored);
    return out;
}

} // namespace

extern "C" {

// The caller's pointer must be null on entry, so an existing map can't be overwritten and lost. It
// is set only once the map is complete.
int internal_kcf_mapCreate(kcf_map **map, uint64_t capacity)
{
    if (!map || *map) return KCF_INVALID_ARGS;
    if (capacity == 0 || capacity > SIZE_MAX / sizeof(kcf_mapSlot)) return KCF_INVALID_ARGS;
    auto *m = static_cast<kcf_map *>(calloc(1, sizeof(kcf_map)));
    if (!m) return KCF_NO_MEMORY;
    m->slots = static_cast<kcf_mapSlot *>(calloc(capacity, sizeof(kcf_mapSlot)));
    if (!m->slots || pthread_mutex_init(&m->lock, nullptr) != 0) {
        free(m->slots);
        free(m);
        return KCF_NO_MEMORY;
    }
    for (uint64_t i = 0; i < capacity; i++)
        m->slots[i].handle = i + 1;
    m->capacity = capacity;
    m->growthStep = capacity;
    m->magic = KCF_MAP_MAGIC;
    *map = m;
    return KCF_OK;
}

// Empties the slots but keeps the array, so capacity and handles stay as they are.
void internal_kcf_mapClear(kcf_map **map)
{
    if (!valid(map)) return;
    kcf_map *m = *map;
    pthread_mutex_lock(&m->lock);
    for (uint64_t i = 0; i < m->capacity; i++)
        if (empty_slot(m->slots[i])) m->used--;
    pthread_mutex_unlock(&m->lock);
}

void internal_kcf_mapDestroy(kcf_map **map)
{
    if (!valid(map)) return;
    // Clearing comes first because it wipes the values; free alone would leave them in memory. It
    // takes and releases the mutex itself, so it must not be called with the mutex held.
    internal_kcf_mapClear(map);
    kcf_map *m = *map;
    pthread_mutex_lock(&m->lock);
    free(m->slots);
    m->slots = nullptr;
    m->magic = 0;
    pthread_mutex_unlock(&m->lock);
    pthread_mutex_destroy(&m->lock);
    free(m);
    *map = nullptr;
}

// Adds an entry or replaces the one with the same stored name, and returns its handle. A replaced
// entry keeps its slot and so its handle.
int internal_kcf_mapSetEntry(kcf_map **map, const char *name, const void *value, uint64_t length, int raw,
                             encode_handle *encode, lib_handle *module, hash_handle *hash)
{
    if (!valid(map)) return KCF_INVALID_ARGS;
    if (length && !value) return KCF_INVALID_ARGS;
    char *stored = stored_name(name, raw, encode, module, hash);
    if (!stored) return KCF_NO_MEMORY;
    kcf_map *m = *map;
    pthread_mutex_lock(&m->lock);
    // An empty stored name is not searched for, so it never replaces an entry and takes a free
    // slot each time.
    kcf_mapSlot *slot = *stored ? find(m, stored) : nullptr;
    if (slot) {
        if (empty_slot(*slot)) m->used--;
    } else {
        // Growth is needed only when every slot is occupied. After this test at least one is free,
        // so the loop below finds a slot; that rests on used being exact.
        if (m->used == m->capacity && !grow(m)) {
            pthread_mutex_unlock(&m->lock);
            free_name(stored);
            return KCF_NO_MEMORY;
        }
        for (uint64_t i = 0; i < m->capacity && !slot; i++)
            if (!m->slots[i].name) slot = &m->slots[i];
    }
    unsigned char *copy = copy_bytes(value, length);
    if (!copy) {
        pthread_mutex_unlock(&m->lock);
        free_name(stored);
        return KCF_NO_MEMORY;
    }
    // The slot takes over the stored name and the copy; neither is freed here on success.
    slot->name = stored;
    slot->value = copy;
    slot->valueLength = length;
    m->used++;
    int handle = static_cast<int>(slot->handle);
    pthread_mutex_unlock(&m->lock);
    return handle;
}

unsigned char *internal_kcf_mapGetEntry(kcf_map **map, const char *name, uint64_t *length, int raw,
                                        encode_handle *encode, lib_handle *module, hash_handle *hash)
{
    return take(map, name, length, raw, encode, module, hash, false);
}

unsigned char *internal_kcf_mapDeleteEntry(kcf_map **map, const char *name, uint64_t *length, int raw,
                                           encode_handle *encode, lib_handle *module, hash_handle *hash)
{
    return take(map, name, length, raw, encode, module, hash, true);
}

// Start with a cursor of 0 and call until null; an entry in slot index 4 sets the cursor to 5.
// Name and value point into the map and must not be freed, and they hold only until that entry is
// changed or removed.
const char *internal_kcf_mapWalk(kcf_map **map, const unsigned char **value, uint64_t *length,
                                 uint64_t *cursor)
{
    if (!valid(map) || !cursor) return nullptr;
    kcf_map *m = *map;
    for (uint64_t i = *cursor; i < m->capacity; i++) {
        if (!m->slots[i].name) continue;
        if (value) *value = m->slots[i].value;
        if (length) *length = m->slots[i].valueLength;
        *cursor = i + 1;
        return m->slots[i].name;
    }
    return nullptr;
}

// Both names are taken in their stored form, with no hashing. Value and handle stay; an unknown
// old name gives KCF_INVALID_ARGS.
int internal_kcf_mapReplaceKey(kcf_map **map, const char *oldName, const char *newName)
{
    if (!valid(map) || !oldName || !*oldName || !newName) return KCF_INVALID_ARGS;
    kcf_map *m = *map;
    int status = KCF_INVALID_ARGS;
    pthread_mutex_lock(&m->lock);
    kcf_mapSlot *slot = find(m, oldName);
    char *copy = slot ? strdup(newName) : nullptr;
    if (copy) {
        free_name(slot->name);
        slot->name = copy;
        status = KCF_OK;
    }
    pthread_mutex_unlock(&m->lock);
    return status;
}

// Returns the map's own value, not a copy: don't free it, and don't use it after the entry is
// replaced or deleted.
const unsigned char *internal_kcf_mapGetEntryByHandle(kcf_map **map, uint64_t handle)
{
    if (!valid(map)) return nullptr;
    kcf_map *m = *map;
    pthread_mutex_lock(&m->lock);
    kcf_mapSlot *slot = by_handle(m, handle);
    const unsigned char *value = slot && slot->name ? slot->value : nullptr;
    pthread_mutex_unlock(&m->lock);
    return value;
}

// A handle that is out of range or whose slot is free also gives KCF_OK, so the result doesn't
// tell whether something was deleted.
int internal_kcf_internal_kcf_mapDeleteEntryByHandle(kcf_map **map, uint64_t handle)
{
    if (!valid(map)) return KCF_INVALID_ARGS;
    kcf_map *m = *map;
    pthread_mutex_lock(&m->lock);
    kcf_mapSlot *slot = by_handle(m, handle);
    if (slot && empty_slot(*slot)) m->used--;
    pthread_mutex_unlock(&m->lock);
    return KCF_OK;
}

uint64_t internal_kcf_mapGetUsedEntries(kcf_map **map)
{
    if (!valid(map)) return 0;
    kcf_map *m = *map;
    pthread_mutex_lock(&m->lock);
    uint64_t used = m->used;
    pthread_mutex_unlock(&m->lock);
    return used;
}

// Digests the name without its terminator and encodes the digest as text. The caller frees the
// result; the digest is wiped here.
char *internal_hashKey(encode_handle *encode, lib_handle *module, hash_handle *hash, const char *name)
{
    if (!name) return nullptr;
    uint32_t digestLength = 0;
    unsigned char *digest =
        internal_kcf_generateHash(module, hash, name, static_cast<uint32_t>(strlen(name)), &digestLength);
    if (!digest) return nullptr;
    uint32_t textLength = 0;
    int status = 0;
    char *text = internal_kcf_encode(encode, digest, digestLength, &textLength, &status);
    wipe(digest, digestLength);
    free(digest);
    return text;
}

// Turns plain names into hashed ones in place, leaving values and handles alone. Run it once, on a
// map whose names are still plain: a second run would hash the hashes, and look-ups by name would
// then miss.
int internal_kcf_upgradeMapToV30(kcf_map **map, encode_handle *encode, lib_handle *module, hash_handle *hash)
{
    if (!valid(map)) return KCF_INVALID_ARGS;
    kcf_map *m = *map;
    pthread_mutex_lock(&m->lock);
    for (uint64_t i = 0; i < m->capacity; i++) {
        if (!m->slots[i].name) continue;
        char *hashed = internal_hashKey(encode, module, hash, m->slots[i].name);
        if (!hashed) continue;
        free_name(m->slots[i].name);
        m->slots[i].name = hashed;
    }
    pthread_mutex_unlock(&m->lock);
    return KCF_OK;
}

} // extern "C"
