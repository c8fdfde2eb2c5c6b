/*
 * Tests a table of pending entries, each with a nonzero identity, a kind and a context. Entries
 * are added, looked up by identity, and taken out either by identity or oldest first. Taking an
 * entry out hands its memory to the caller, which is why the tests free each one after removal.
 */
#include "capi.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

TEST(CapiTable, IdentitiesLookupAndRemoval)
{
    capi_table_t t;
    capi_table_init(&t);
    capi_table_entry_t *a = capi_table_add(&t, 1, 100);
    capi_table_entry_t *b = capi_table_add(&t, 2, 200);
    capi_table_entry_t *c = capi_table_add(&t, 5, 500);
    ASSERT_TRUE(a && b && c);
    EXPECT_NE(a->id, 0u);
    EXPECT_EQ(std::set<uint32_t>({a->id, b->id, c->id}).size(), 3u);
    EXPECT_EQ(capi_table_lookup(&t, b->id), b);
    EXPECT_EQ(capi_table_lookup(&t, 0), nullptr);
    EXPECT_EQ(capi_table_count(&t), 3u);

    // The identity is copied because it is still needed after the entry has been freed.
    uint32_t bid = b->id;
    EXPECT_EQ(capi_table_remove(&t, bid), b);
    EXPECT_EQ(capi_table_remove(&t, bid), nullptr) << "handed over once";
    EXPECT_EQ(capi_table_lookup(&t, bid), nullptr);
    free(b);
    // The removing iterator hands out the oldest first, then the table is empty.
    capi_table_entry_t *e1 = capi_table_remove_next(&t);
    // With b already gone from the middle, the entry after a must be c.
    capi_table_entry_t *e2 = capi_table_remove_next(&t);
    EXPECT_EQ(e1, a);
    EXPECT_EQ(e2, c);
    EXPECT_EQ(e2->kind, 5u);
    EXPECT_EQ(e2->ctx, 500u);
    EXPECT_EQ(capi_table_remove_next(&t), nullptr);
    EXPECT_EQ(capi_table_count(&t), 0u);
    free(e1);
    free(e2);
    // Adding after the table emptied links from a fresh head.
    capi_table_entry_t *d = capi_table_add(&t, 3, 300);
    EXPECT_EQ(capi_table_remove_next(&t), d);
    free(d);
}

TEST(CapiTable, WrappedCounterSkipsZeroAndPendingIdentities)
{
    capi_table_t t;
    capi_table_init(&t);
    capi_table_entry_t *one = capi_table_add(&t, 1, 0);
    ASSERT_EQ(one->id, 1u);
    // Puts the counter at its last value, so the next two additions cross the wrap: 0xffffffff,
    // then 2.
    t.next_id = 0xffffffffu;
    capi_table_entry_t *last = capi_table_add(&t, 1, 0);
    capi_table_entry_t *after = capi_table_add(&t, 1, 0);
    EXPECT_EQ(last->id, 0xffffffffu);
    EXPECT_EQ(after->id, 2u) << "0 is never used and 1 is still pending";
    while (capi_table_entry_t *e = capi_table_remove_next(&t))
        free(e);
}
