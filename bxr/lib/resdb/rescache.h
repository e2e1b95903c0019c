/*
** The resource cache of a directory database: its nodes indexed by resource
** number, the nodes that have "types created", and one bucket per type. The
** nodes belong to the database; the cache only points at them and has no
** lock of its own (the database calls it under its mutex).
*/
#pragma once

#include "bxr/lib/rap/resource.h"

struct rescache;

/* A new empty cache (never null); release with destroy_rescache. */
struct rescache *init_rescache(void);
/* Releases the cache (not its nodes); null ignored. */
void destroy_rescache(struct rescache *cache);

/* Adds node to the identifier index (in order), the "created" index and its type's bucket. */
void addto_rescache(struct rescache *cache, reslist *node);
/* Removes node from every index; an emptied type bucket is released. */
void deletefrom_rescache(struct rescache *cache, reslist *node);
/*
** The position of id in the identifier index, or -1 (also for the identifier
** of the type description most recently matched by a type query).
*/
int find_byresid(struct rescache *cache, const resid *id);
/* The position of node (its remembered position tried first), or -1. */
int find_bynode(struct rescache *cache, reslist *node);
/* The cached node with id's resource number, or null. */
reslist *querybyid_rescache(struct rescache *cache, const resid *id);
/*
** *nodes = the bucket of type (compared ignoring case; the bucket moves one
** place forward), owned by the cache and valid until its next change; returns
** the count (0 and null when none).
*/
int querybytype_rescache(struct rescache *cache, const char *type, reslist ***nodes);
/* *nodes = the "created" index (owned by the cache); returns its count. */
int querybycreated_rescache(struct rescache *cache, reslist ***nodes);
/* Appends to *ids the identifier of the first node of every non-empty bucket. */
void oneofeachtype(struct rescache *cache, residlist **ids);
/* Adds node to the "created" index when it has "types created" and is not there yet. */
void addto_created(struct rescache *cache, reslist *node);
/* Swaps the entries at positions i and j of type's bucket (used by the query reordering). */
void rescache_swap_type(struct rescache *cache, const char *type, int i, int j);
/* Swaps the entries at positions i and j of the "created" index. */
void rescache_swap_created(struct rescache *cache, int i, int j);
