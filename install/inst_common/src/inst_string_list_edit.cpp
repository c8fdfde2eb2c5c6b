// String lists edited in place: adding, removing, de-duplicating, sorting.
#include "inst_string_list.h"

#include "icu_internal.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace
{

// Changes string lists in place and keeps the caller's count in step with them. Added items are
// copied and removed ones are freed, so the lists must own heap strings. Removal comes in two
// forms: one searches the list for each name and keeps its order, the other sorts both lists and
// walks them once. The latter and the de-duplication swap unwanted items to the end, free them
// there and lower the count, while the array keeps its size.
int cmp_asc(const void *a, const void *b)
{
    return std::strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

int cmp_desc(const void *a, const void *b)
{
    return -cmp_asc(a, b);
}

void print_numbered(char **list, uint32_t count)
{
    for (uint32_t i = 0; list != nullptr && i < count; ++i)
        ICU_DBG("  %d. %s\n", static_cast<int>(i + 1), list[i]);
}

// The test runs one way: "abc" is found when the list holds "abc-1", but "abc-1" is not found when
// it holds "abc". An empty text matches the first item that is not NULL.
bool has_item_beginning_with(char **list, uint32_t count, const char *text, const char **found)
{
    size_t n = std::strlen(text);
    for (uint32_t i = 0; i < count; ++i) {
        if (list[i] != nullptr && std::strncmp(list[i], text, n) == 0) {
            *found = list[i];
            return true;
        }
    }
    return false;
}

} // namespace

extern "C" void sort_ascending(char **list, int32_t count)
{
    if (list != nullptr && count > 1)
        qsort(list, static_cast<size_t>(count), sizeof(char *), cmp_asc);
}

extern "C" void sort_descending(char **list, int32_t count)
{
    if (list != nullptr && count > 1)
        qsort(list, static_cast<size_t>(count), sizeof(char *), cmp_desc);
}

// New items are compared only with those present at the start, not with each other. The array
// grows by the full add_count, so skipped items leave unused NULL slots behind the count.
extern "C" uint64_t instcomm_add_to_list(char ***list, uint32_t *count, char **to_add, uint32_t add_count)
{
    if (list == nullptr || count == nullptr || to_add == nullptr) {
        ICU_LOG_NULL_ARG();
        return RC_INSTLIB_NULL_ARG;
    }
    if (add_count == 0) {
        ICU_LOG("INFO: %s to_add_list count is 0\n", "instcomm_add_to_list");
        return 0;
    }
    const uint32_t before = *count;
    // A total beyond a 32-bit count is refused like a failed allocation,
    // never wrapped into a short array.
    if (static_cast<uint64_t>(before) + add_count > UINT32_MAX)
        return RC_INSTLIB_NULL_ARG;
    // When realloc fails, the old array stays valid and still belongs to the caller, so *list is
    // replaced only after success.
    auto **grown = static_cast<char **>(realloc(*list, (static_cast<size_t>(before) + add_count) * sizeof(char *)));
    if (grown == nullptr)
        return RC_INSTLIB_NULL_ARG;
    for (uint32_t i = before; i < before + add_count; ++i)
        grown[i] = nullptr;
    *list = grown;
    for (uint32_t i = 0; i < add_count; ++i) {
        const char *existing = nullptr;
        if (has_item_beginning_with(grown, before, to_add[i], &existing)) {
            ICU_DBG("DEBUG: skipped adding duplicate package %s\n", existing);
            continue;
        }
        ICU_DBG("DEBUG: adding %s to the list\n", to_add[i]);
        char *copy = strdup(to_add[i]);
        if (copy == nullptr)
            return RC_INSTLIB_NULL_ARG;
        // The count rises with each stored copy, so after a failed strdup the list is still
        // consistent and holds the items added so far.
        grown[(*count)++] = copy;
    }
    return 0;
}

// Each entry of to_remove takes out at most one item, the first equal one: removing "a" from "a",
// "b", "a" leaves "b", "a". When the list ends up empty, its array is freed and *list becomes
// NULL.
extern "C" uint64_t instcomm_remove_from_list(char ***list, uint32_t *count, char **to_remove, uint32_t remove_count)
{
    if (list == nullptr || count == nullptr || to_remove == nullptr) {
        ICU_LOG_NULL_ARG();
        return RC_INSTLIB_NULL_ARG;
    }
    ICU_DBG("DEBUG: Printing original list\n");
    print_numbered(*list, *count);
    ICU_DBG("DEBUG: Printing list to delete\n");
    print_numbered(to_remove, remove_count);
    for (uint32_t r = 0; r < remove_count && *list != nullptr; ++r) {
        for (uint32_t i = 0; i < *count; ++i) {
            if ((*list)[i] != nullptr && to_remove[r] != nullptr && std::strcmp((*list)[i], to_remove[r]) == 0) {
                free((*list)[i]);
                std::memmove(*list + i, *list + i + 1, (*count - i - 1) * sizeof(char *));
                --*count;
                break;
            }
        }
    }
    if (*count == 0 && *list != nullptr) {
        free(*list);
        *list = nullptr;
    }
    ICU_DBG("DEBUG: Printing original list after removal\n");
    print_numbered(*list, *count);
    return 0;
}

// Both lists are left sorted in ascending order unless one is empty, so the caller's to_remove is
// reordered too. Each entry removes at most one equal item. The array itself is not freed, even
// when no item is left.
extern "C" void instcomm_remove_from_list_optimized(char **list, uint32_t *count, char **to_remove,
                                                    uint32_t remove_count)
{
    if (list == nullptr || count == nullptr || to_remove == nullptr) {
        ICU_LOG_NULL_ARG();
        return;
    }
    const uint32_t n = *count;
    if (n == 0 || remove_count == 0)
        return;
    sort_ascending(list, static_cast<int32_t>(n));
    sort_ascending(to_remove, static_cast<int32_t>(remove_count));
    // i reads the list, j reads to_remove, and w is the next slot for a kept item. With "a", "b",
    // "c" and "b" to remove, "a" stays, "b" is passed over, and the loop below swaps "c" into slot
    // 1, leaving "b" at index 2 to be freed.
    uint32_t i = 0, j = 0, w = 0;
    while (i < n && j < remove_count) {
        int res = std::strcmp(list[i], to_remove[j]);
        ICU_DBG("Get name : %s %s : res: %u\n", list[i], to_remove[j], static_cast<unsigned>(res));
        if (res == 0) {
            ++i;
            ++j;
        } else if (res < 0) {
            // Swapping instead of assigning keeps the pointers of removed items in the array,
            // where the last loop finds and frees them.
            std::swap(list[w], list[i]);
            ++w;
            ++i;
        } else {
            ++j;
        }
    }
    ICU_DBG("PRE : Index value is %u\n", i);
    for (; i < n; ++i, ++w)
        std::swap(list[w], list[i]);
    ICU_DBG("Index value is %u\n", w);
    for (uint32_t k = w; k < n; ++k) {
        free(list[k]);
        list[k] = nullptr;
    }
    *count = w;
}

// The list ends up in descending order. Sorting puts equal strings side by side, so comparing with
// the last kept item is enough.
extern "C" void remove_duplicates_from_list(char **list, uint32_t *count)
{
    if (list == nullptr || count == nullptr || *count == 0)
        return;
    const uint32_t n = *count;
    sort_descending(list, static_cast<int32_t>(n));
    // idx is the last kept item. Sorted "c", "b", "b", "a" becomes "c", "b", "a", "b" after one
    // swap; the last slot is freed and the count becomes 3.
    uint32_t idx = 0;
    for (uint32_t k = 1; k < n; ++k) {
        if (std::strcmp(list[k], list[idx]) == 0)
            continue;
        ++idx;
        if (idx != k) {
            ICU_DBG("DEBUG: Swap %u:%s and %u:%s\n", idx, list[idx], k, list[k]);
            std::swap(list[idx], list[k]);
            ICU_DBG("DEBUG: After Swap %u:%s and %u:%s\n", idx, list[idx], k, list[k]);
        }
    }
    for (uint32_t k = idx + 1; k < n; ++k) {
        free(list[k]);
        list[k] = nullptr;
    }
    *count = idx + 1;
    ICU_DBG("DEBUG: Index value is %u\n", *count);
}
