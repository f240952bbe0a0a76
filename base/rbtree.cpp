/*
 * Keeps a red-black tree from integer keys to value pointers. One sentinel inside the tree record
 * stands for every missing child and for the root's parent, so colours can be read without NULL
 * checks. The qxrbt__ functions check arguments and manage node memory, then work through
 * tree_search, rb_insert and rb_delete, which relink nodes and hand over to the fixups. These
 * restore two rules: no red node has a red child, and all paths from a node down to the sentinel
 * pass equally many black nodes. Values are not released here.
 */
#include "base/rbtree.h"

#include <cstring>

static_assert(sizeof(qxrbt_node) == 48);

namespace {

// On entry the only possible breaches are a red z under a red parent and a red root. A red parent
// is not the root, which is black between calls, so the grandparent is a real node.
void insert_fixup(qxrbt_dict *tree, qxrbt_node *z)
{
    while (z != tree->root && z->parent->colour == QXRBT_RED) {
        qxrbt_node *grandparent = z->parent->parent;
        if (z->parent == grandparent->left) {
            qxrbt_node *uncle = grandparent->right;
            // With a red uncle, recolouring is enough here, but the grandparent turns red and may
            // now clash with its own parent.
            if (uncle->colour == QXRBT_RED) {
                z->parent->colour = QXRBT_BLACK;
                uncle->colour = QXRBT_BLACK;
                grandparent->colour = QXRBT_RED;
                z = grandparent;
            } else {
                // An inner child is first rotated to the outside, so that the one rotation below
                // settles it.
                if (z == z->parent->right) {
                    z = z->parent;
                    rbt_left_rotate(tree, z);
                }
                z->parent->colour = QXRBT_BLACK;
                z->parent->parent->colour = QXRBT_RED;
                rbt_right_rotate(tree, z->parent->parent);
            }
        } else {
            qxrbt_node *uncle = grandparent->left;
            if (uncle->colour == QXRBT_RED) {
                z->parent->colour = QXRBT_BLACK;
                uncle->colour = QXRBT_BLACK;
                grandparent->colour = QXRBT_RED;
                z = grandparent;
            } else {
                if (z == z->parent->left) {
                    z = z->parent;
                    rbt_right_rotate(tree, z);
                }
                // Inserting 1, 2, 3 comes here with z = 3: 2 turns black, 1 red, and the left
                // rotation about 1 makes 2 the root.
                z->parent->colour = QXRBT_BLACK;
                z->parent->parent->colour = QXRBT_RED;
                rbt_left_rotate(tree, z->parent->parent);
            }
        }
    }
    tree->root->colour = QXRBT_BLACK;
}

// Paths through x are one black node short. x may be the sentinel, whose parent rb_delete has just
// set; the sibling w is a real node, as its side has more black nodes.
void delete_fixup(qxrbt_dict *tree, qxrbt_node *x)
{
    while (x != tree->root && x->colour == QXRBT_BLACK) {
        if (x == x->parent->left) {
            qxrbt_node *w = x->parent->right;
            // A red sibling is rotated up, which gives x a black sibling without changing any
            // black count.
            if (w->colour == QXRBT_RED) {
                w->colour = QXRBT_BLACK;
                x->parent->colour = QXRBT_RED;
                rbt_left_rotate(tree, x->parent);
                w = x->parent->right;
            }
            // Reddening w makes its side equally short, so the shortage moves up to the parent.
            if (w->left->colour == QXRBT_BLACK && w->right->colour == QXRBT_BLACK) {
                w->colour = QXRBT_RED;
                x = x->parent;
            } else {
                // Only the near child is red: rotate it up so that the far child is red, as the
                // last step needs.
                if (w->right->colour == QXRBT_BLACK) {
                    w->left->colour = QXRBT_BLACK;
                    w->colour = QXRBT_RED;
                    rbt_right_rotate(tree, w);
                    w = x->parent->right;
                }
                w->colour = x->parent->colour;
                x->parent->colour = QXRBT_BLACK;
                w->right->colour = QXRBT_BLACK;
                rbt_left_rotate(tree, x->parent);
                // The shortage is made good; this ends the loop.
                x = tree->root;
            }
        } else {
            qxrbt_node *w = x->parent->left;
            if (w->colour == QXRBT_RED) {
                w->colour = QXRBT_BLACK;
                x->parent->colour = QXRBT_RED;
                rbt_right_rotate(tree, x->parent);
                w = x->parent->left;
            }
            if (w->right->colour == QXRBT_BLACK && w->left->colour == QXRBT_BLACK) {
                w->colour = QXRBT_RED;
                x = x->parent;
            } else {
                if (w->left->colour == QXRBT_BLACK) {
                    w->right->colour = QXRBT_BLACK;
                    w->colour = QXRBT_RED;
                    rbt_left_rotate(tree, w);
                    w = x->parent->left;
                }
                w->colour = x->parent->colour;
                x->parent->colour = QXRBT_BLACK;
                w->left->colour = QXRBT_BLACK;
                rbt_right_rotate(tree, x->parent);
                x = tree->root;
            }
        }
    }
    // A red x makes up for the missing black node simply by turning black.
    x->colour = QXRBT_BLACK;
}

// Removes a node's entry and releases the node that was spliced out.
void *remove_entry(qxrbt_dict *tree, qxrbt_node *z)
{
    // Read the value first: when z has two children, rb_delete overwrites it with the successor's.
    void *value = z->value;
    tree->release(rb_delete(tree, z));
    return value;
}

} // namespace

extern "C" {

// x must have a real right child, which takes its place; key order is unchanged.
void rbt_left_rotate(qxrbt_dict *tree, qxrbt_node *x)
{
    qxrbt_node *const nil = &tree->sentinel;
    qxrbt_node *y = x->right;
    x->right = y->left;
    // The sentinel's parent must stay as it is, because delete_fixup may be climbing from it.
    if (y->left != nil)
        y->left->parent = x;
    y->parent = x->parent;
    if (x->parent == nil)
        tree->root = y;
    else if (x == x->parent->left)
        x->parent->left = y;
    else
        x->parent->right = y;
    y->left = x;
    x->parent = y;
}

void rbt_right_rotate(qxrbt_dict *tree, qxrbt_node *x)
{
    qxrbt_node *const nil = &tree->sentinel;
    qxrbt_node *y = x->left;
    x->left = y->right;
    if (y->right != nil)
        y->right->parent = x;
    y->parent = x->parent;
    if (x->parent == nil)
        tree->root = y;
    else if (x == x->parent->right)
        x->parent->right = y;
    else
        x->parent->left = y;
    y->right = x;
    x->parent = y;
}

qxrbt_node *tree_search(qxrbt_dict *tree, int32_t key)
{
    const int64_t k = key;
    qxrbt_node *const nil = &tree->sentinel;
    qxrbt_node *x = tree->root;
    while (x != nil && x->key != k)
        x = k < x->key ? x->left : x->right;
    return x;
}

qxrbt_node *tree_minimum(qxrbt_dict *tree, qxrbt_node *node)
{
    qxrbt_node *const nil = &tree->sentinel;
    if (!node || node == nil)
        return nil;
    while (node->left != nil)
        node = node->left;
    return node;
}

qxrbt_node *tree_maximum(qxrbt_dict *tree, qxrbt_node *node)
{
    qxrbt_node *const nil = &tree->sentinel;
    if (!node || node == nil)
        return nil;
    while (node->right != nil)
        node = node->right;
    return node;
}

qxrbt_node *tree_successor(qxrbt_dict *tree, qxrbt_node *node)
{
    qxrbt_node *const nil = &tree->sentinel;
    // The sentinel's parent is scratch space of the last delete.
    if (!node || node == nil)
        return nil;
    if (node->right != nil)
        return tree_minimum(tree, node->right);
    // With no right subtree, climb until coming up from a left child. From the largest key the
    // climb ends at the sentinel.
    qxrbt_node *y = node->parent;
    while (y != nil && node == y->right) {
        node = y;
        y = y->parent;
    }
    return y;
}

void rb_insert(qxrbt_dict *tree, qxrbt_node *z)
{
    qxrbt_node *const nil = &tree->sentinel;
    qxrbt_node *y = nil;
    qxrbt_node *x = tree->root;
    while (x != nil) {
        y = x;
        // Equal keys go right, so duplicates are kept and walked in order of insertion.
        x = z->key < x->key ? x->left : x->right;
    }
    z->parent = y;
    if (y == nil)
        tree->root = z;
    else if (z->key < y->key)
        y->left = z;
    else
        y->right = z;
    z->left = nil;
    z->right = nil;
    z->colour = QXRBT_RED;
    insert_fixup(tree, z);
}

qxrbt_node *rb_delete(qxrbt_dict *tree, qxrbt_node *z)
{
    qxrbt_node *const nil = &tree->sentinel;
    // y, the node to unlink, has at most one real child: z itself or its successor.
    qxrbt_node *y = (z->left == nil || z->right == nil) ? z : tree_minimum(tree, z->right);
    qxrbt_node *x = y->left != nil ? y->left : y->right;
    // Set even when x is the sentinel, since delete_fixup starts from x->parent.
    x->parent = y->parent;
    if (y->parent == nil)
        tree->root = x;
    else if (y == y->parent->left)
        y->parent->left = x;
    else
        y->parent->right = x;
    // The successor's entry moves into z and its own node is returned for release. Deleting 5 with
    // leaf children 3 and 8 leaves 8 in the old node of 5, so pointers to the node of 8 go stale.
    if (y != z) {
        z->key = y->key;
        z->value = y->value;
    }
    // Unlinking a red node changes no black count.
    if (y->colour == QXRBT_BLACK)
        delete_fixup(tree, x);
    return y;
}

void inorder_tree_walk_node(qxrbt_dict *tree, qxrbt_node *node, qxrbt_visit_fn visit)
{
    qxrbt_node *const nil = &tree->sentinel;
    while (node && node != nil) {
        inorder_tree_walk_node(tree, node->left, visit);
        visit(tree, node->key, node->value);
        // Read after visit returns, so visit must not delete from the tree.
        node = node->right;
    }
}

qxrbt_dict *qxrbt__newdict(qxallocate_fn allocate, qxrelease_fn release)
{
    if (!allocate || !release)
        return nullptr;
    auto *tree = static_cast<qxrbt_dict *>(allocate(sizeof(qxrbt_dict)));
    if (!tree)
        return nullptr;
    std::memset(tree, 0, sizeof *tree);
    qxrbt_node *nil = &tree->sentinel;
    nil->key = 0;
    nil->value = nullptr;
    nil->colour = QXRBT_BLACK;
    // Nodes point at this sentinel inside the record, so the record must not be moved or copied.
    nil->left = nil->right = nil->parent = nil;
    tree->root = nil;
    tree->allocate = allocate;
    tree->release = release;
    return tree;
}

// Releases the record alone; remaining nodes must be deleted beforehand, for instance with
// qxrbt__deleteone.
void qxrbt__freedict(qxrbt_dict *tree)
{
    if (tree)
        tree->release(tree);
}

qxrbt_node *qxrbt__insert(qxrbt_dict *tree, int64_t key, void *value)
{
    if (!tree)
        return nullptr;
    auto *node = static_cast<qxrbt_node *>(tree->allocate(sizeof(qxrbt_node)));
    if (!node)
        return nullptr;
    std::memset(node, 0, sizeof *node);
    node->key = key;
    node->value = value;
    node->left = node->right = &tree->sentinel;
    rb_insert(tree, node);
    return node;
}

void *qxrbt__search(qxrbt_dict *tree, int32_t key)
{
    if (!tree)
        return nullptr;
    qxrbt_node *node = tree_search(tree, key);
    // NULL means either no such key or a stored NULL value.
    return node == &tree->sentinel ? nullptr : node->value;
}

void *qxrbt__delete(qxrbt_dict *tree, int32_t key)
{
    if (!tree)
        return nullptr;
    qxrbt_node *node = tree_search(tree, key);
    return node == &tree->sentinel ? nullptr : remove_entry(tree, node);
}

void *qxrbt__deleteone(qxrbt_dict *tree)
{
    if (!tree || tree->root == &tree->sentinel)
        return nullptr;
    return remove_entry(tree, tree_minimum(tree, tree->root));
}

void *qxrbt__minimum(qxrbt_dict *tree)
{
    if (!tree || tree->root == &tree->sentinel)
        return nullptr;
    return tree_minimum(tree, tree->root)->value;
}

void inorder_tree_walk(qxrbt_dict *tree, qxrbt_visit_fn visit)
{
    if (tree && visit)
        inorder_tree_walk_node(tree, tree->root, visit);
}

} // extern "C"
