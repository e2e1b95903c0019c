/*
** The resource cache of the directory database: a sorted identifier index
** with remembered positions, the "types created" index and the type buckets
** that move one place forward on every lookup.
*/
#include "bxr/lib/resdb/rescache.h"

#include "bxr/lib/rap/rap_state.h"
#include "bxr/lib/rap/restype.h"

#include <algorithm>
#include <string.h>
#include <string>
#include <strings.h>
#include <unordered_map>
#include <vector>

namespace
{

const size_t GROW_STEP = 1000; // the identifier index grows by this many entries

// The nodes of one type, in order of addition until rescache_swap_type reorders them. The name
// keeps the spelling of the first node added, while lookups ignore case.
struct bucket {
    std::string name;
    std::vector<reslist *> nodes;
};

} // namespace

// The indexes hold the same node pointers and must change together: a node dropped from only some
// of them would leave a dangling pointer once the database frees it. byid must stay sorted, since
// the lookups use binary search.
struct rescache {
    std::vector<reslist *> byid;                // ascending by resource number
    std::unordered_map<reslist *, int> lastpos; // each node's last position in byid
    std::vector<reslist *> created;             // nodes with "types created", order of addition
    std::vector<bucket> types;                  // buckets in use order
};

namespace
{

// The bucket of type (moved one place forward when found), or -1.
int find_bucket(rescache *c, const char *type)
{
    // Types in frequent use drift to the front of this linear search. With buckets A, B, C a
    // lookup of C gives A, C, B and returns 1, the position after the move. An index from an
    // earlier call can therefore be out of date.
    for (size_t i = 0; i < c->types.size(); i++) {
        if (strcasecmp(c->types[i].name.c_str(), type) != 0) continue;
        if (i == 0) return 0;
        std::swap(c->types[i], c->types[i - 1]);
        return (int)i - 1;
    }
    return -1;
}

// The first index position whose number is not below id.
size_t lower(const rescache *c, const resid *id)
{
    // When each number is below id the result is byid.size(), which is a valid place to insert but
    // not to read. Readers have to check the bound.
    auto it = std::lower_bound(c->byid.begin(), c->byid.end(), id,
                               [](reslist *n, const resid *k) { return resnum_cmp(&n->rl_id, k) < 0; });
    return (size_t)(it - c->byid.begin());
}

// Compares with the type description remembered in the RAP state. find_byresid uses this to report
// that identifier as not cached.
bool last_type_id(const resid *id)
{
    type_desc *t = get_rap_p_varp()->rp_last_type;
    return t != nullptr && resnum_cmp(&t->td_id, id) == 0;
}

} // namespace

rescache *init_rescache(void)
{
    return new rescache();
}

void destroy_rescache(rescache *cache)
{
    delete cache;
}

void addto_rescache(rescache *cache, reslist *node)
{
    if (cache == nullptr || node == nullptr) return;
    // The vector grows in fixed steps: the first node reserves room for 1000 entries, and the
    // 1001st raises the room to 2000.
    if (cache->byid.size() == cache->byid.capacity()) cache->byid.reserve(cache->byid.size() + GROW_STEP);
    // A node whose number is already present goes in front of the older one, so a query by number
    // then finds the newer node.
    size_t at = lower(cache, &node->rl_id);
    cache->byid.insert(cache->byid.begin() + (long)at, node);
    cache->lastpos[node] = (int)at; // a hint: checked before use, so later shifts do no harm
    addto_created(cache, node);
    const char *type = attrlist_getvalue(node->rl_attrs, "type");
    // A node without a type gets no bucket. It can still be found by number and, if it has "types
    // created", through that index.
    if (type == nullptr) return;
    int b = find_bucket(cache, type);
    if (b < 0) {
        cache->types.push_back(bucket{type, {}});
        b = (int)cache->types.size() - 1;
    }
    cache->types[(size_t)b].nodes.push_back(node);
}

void deletefrom_rescache(rescache *cache, reslist *node)
{
    if (cache == nullptr || node == nullptr) return;
    // The position is looked up first because find_bynode uses the entry in lastpos, which is
    // erased below.
    int pos = find_bynode(cache, node);
    if (pos >= 0) {
        cache->byid.erase(cache->byid.begin() + pos);
    }
    cache->lastpos.erase(node);
    cache->created.erase(std::remove(cache->created.begin(), cache->created.end(), node),
                         cache->created.end());
    // The buckets are searched for the pointer, not by the node's type, so the node is found even
    // if its attributes have changed since it was added. It was put in one bucket only, hence the
    // stop after the first hit.
    for (size_t b = 0; b < cache->types.size(); b++) {
        auto &n = cache->types[b].nodes;
        auto it = std::find(n.begin(), n.end(), node);
        if (it == n.end()) continue;
        n.erase(it);
        // Erasing the bucket ends the life of the vector that n refers to, so n must not be used
        // after this line.
        if (n.empty()) cache->types.erase(cache->types.begin() + (long)b);
        break;
    }
}

int find_byresid(rescache *cache, const resid *id)
{
    if (cache == nullptr || id == nullptr) return -1;
    if (last_type_id(id)) return -1;
    size_t at = lower(cache, id);
    if (at >= cache->byid.size() || resnum_cmp(&cache->byid[at]->rl_id, id) != 0) return -1;
    // Refreshes the hint, so that a following find_bynode for this node needs no search.
    cache->lastpos[cache->byid[at]] = (int)at;
    return (int)at;
}

// The remembered position counts only if it is in range and still holds this very node. Say a node
// was stored at 5 and another is inserted at 2: slot 5 now holds a different node, so the search
// by number finds it at 6 and remembers that.
int find_bynode(rescache *cache, reslist *node)
{
    if (cache == nullptr || node == nullptr) return -1;
    auto p = cache->lastpos.find(node);
    if (p != cache->lastpos.end() && (size_t)p->second < cache->byid.size() &&
        cache->byid[(size_t)p->second] == node)
        return p->second;
    int at = find_byresid(cache, &node->rl_id);
    // The search goes by number, so it may hit another node with the same number; that counts as
    // not found.
    return at >= 0 && cache->byid[(size_t)at] == node ? at : -1;
}

reslist *querybyid_rescache(rescache *cache, const resid *id)
{
    int at = find_byresid(cache, id);
    return at < 0 ? nullptr : cache->byid[(size_t)at];
}

// Even this query changes the cache, since finding the bucket moves it forward. It needs the same
// exclusive lock as an addition.
int querybytype_rescache(rescache *cache, const char *type, reslist ***nodes)
{
    *nodes = nullptr;
    if (cache == nullptr || type == nullptr) return 0;
    int b = find_bucket(cache, type);
    if (b < 0) return 0;
    auto &n = cache->types[(size_t)b].nodes;
    *nodes = n.data();
    return (int)n.size();
}

int querybycreated_rescache(rescache *cache, reslist ***nodes)
{
    *nodes = nullptr;
    if (cache == nullptr) return 0;
    *nodes = cache->created.data();
    return (int)cache->created.size();
}

// The existing entries of *ids are kept and the new ones go after them, in the current order of
// the buckets.
void oneofeachtype(rescache *cache, residlist **ids)
{
    if (cache == nullptr || ids == nullptr) return;
    residlist **tail = ids;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    for (auto &b : cache->types) {
        if (b.nodes.empty()) continue;
        *tail = resid_new(&b.nodes.front()->rl_id);
        tail = &(*tail)->next;
    }
}

// May be called again for a cached node, for instance after it has gained "types created"; a node
// already in the index is not added twice.
void addto_created(rescache *cache, reslist *node)
{
    if (cache == nullptr || node == nullptr) return;
    if (attrlist_find(node->rl_attrs, "types created") == nullptr) return;
    if (std::find(cache->created.begin(), cache->created.end(), node) != cache->created.end()) return;
    cache->created.push_back(node);
}

// Positions out of range and unknown types are ignored. The bucket is searched here directly, not
// with find_bucket, so the order of the buckets stays as it is.
void rescache_swap_type(rescache *cache, const char *type, int i, int j)
{
    for (auto &b : cache->types) {
        if (strcasecmp(b.name.c_str(), type) != 0) continue;
        if (i >= 0 && j >= 0 && (size_t)i < b.nodes.size() && (size_t)j < b.nodes.size())
            std::swap(b.nodes[(size_t)i], b.nodes[(size_t)j]);
        return;
    }
}

void rescache_swap_created(rescache *cache, int i, int j)
{
    if (i >= 0 && j >= 0 && (size_t)i < cache->created.size() && (size_t)j < cache->created.size())
        std::swap(cache->created[(size_t)i], cache->created[(size_t)j]);
}
