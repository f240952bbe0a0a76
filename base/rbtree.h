/* qxrbt_dict: an ordered map from 64-bit signed keys to pointers, kept as a
 * red-black tree with one black sentinel node inside the record that stands
 * for every leaf and for the root's parent. Keys need not be unique: an
 * equal key goes to the right of the existing ones, so an in-order walk
 * sees equal keys in insertion order. Search and delete take 32-bit keys,
 * widened; insert takes the full 64-bit key. A NULL value cannot be told
 * from an absent key. */
#ifndef VELOTRIX_BASE_RBTREE_H
#define VELOTRIX_BASE_RBTREE_H

#include <stdint.h>
#include <stddef.h>

#include "base/alloc.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QXRBT_BLACK 0
#define QXRBT_RED 1

/* A node (48 bytes), allocated by qxrbt__insert and released by
 * qxrbt__delete or qxrbt__deleteone with the tree's allocator pair. */
typedef struct qxrbt_node {
    int64_t key;
    void *value;
    int32_t colour; /* QXRBT_RED or QXRBT_BLACK */
    struct qxrbt_node *left;
    struct qxrbt_node *right;
    struct qxrbt_node *parent;
} qxrbt_node;

/* Made by qxrbt__newdict and released by qxrbt__freedict, which releases
 * only the record: the owner empties the tree first. */
typedef struct qxrbt_dict {
    qxrbt_node *root;    /* &sentinel when empty */
    qxrbt_node sentinel; /* key 0, value NULL, black */
    qxallocate_fn allocate;
    qxrelease_fn release;
} qxrbt_dict;

typedef void (*qxrbt_visit_fn)(qxrbt_dict *tree, int64_t key, void *value);

/* NULL when memory runs out or an allocator function is missing. */
qxrbt_dict *qxrbt__newdict(qxallocate_fn allocate, qxrelease_fn release);
void qxrbt__freedict(qxrbt_dict *tree);
/* The new node, or NULL (tree unchanged) when it cannot be allocated. The
 * node address means something only until the next delete, which may move
 * another entry into it. */
qxrbt_node *qxrbt__insert(qxrbt_dict *tree, int64_t key, void *value);
/* The value of the first node met under the key, or NULL. */
void *qxrbt__search(qxrbt_dict *tree, int32_t key);
/* Removes that entry and answers its value, or NULL when absent. */
void *qxrbt__delete(qxrbt_dict *tree, int32_t key);
/* Removes the entry with the smallest key and answers its value. */
void *qxrbt__deleteone(qxrbt_dict *tree);
/* The value under the smallest key, not removed. */
void *qxrbt__minimum(qxrbt_dict *tree);
/* visit(tree, key, value) for every entry in ascending key order. */
void inorder_tree_walk(qxrbt_dict *tree, qxrbt_visit_fn visit);

/* Node-level operations; the sentinel stands for "none". */
void inorder_tree_walk_node(qxrbt_dict *tree, qxrbt_node *node, qxrbt_visit_fn visit);
qxrbt_node *tree_search(qxrbt_dict *tree, int32_t key);
qxrbt_node *tree_minimum(qxrbt_dict *tree, qxrbt_node *node);
qxrbt_node *tree_maximum(qxrbt_dict *tree, qxrbt_node *node);
qxrbt_node *tree_successor(qxrbt_dict *tree, qxrbt_node *node);
/* Links a prepared node (key and value set) and re-balances. */
void rb_insert(qxrbt_dict *tree, qxrbt_node *node);
/* Unlinks the entry of a node and answers the node the caller must release
 * (the node itself, or its successor after its key and value were copied
 * into it). */
qxrbt_node *rb_delete(qxrbt_dict *tree, qxrbt_node *node);
void rbt_left_rotate(qxrbt_dict *tree, qxrbt_node *node);
void rbt_right_rotate(qxrbt_dict *tree, qxrbt_node *node);

#ifdef __cplusplus
}
#endif

#endif
