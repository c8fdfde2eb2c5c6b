// String lists: lifetime, building from text, comparing and rendering.
#include "inst_string_list.h"

#include "icu_internal.h"
#include "swd/cptr.hpp"

#include <cctype>
#include <cstring>
#include <libgen.h>
#include <string>
#include <vector>

namespace
{

// Builds, copies, compares and prints lists held as a count and an array of C strings. The copying
// functions allocate the array, fill it with duplicates and store it for the caller as the last
// step; when memory runs out midway they free what they made so far. The comparing functions use
// exact, case-sensitive comparison and copy no strings. The word splitter differs from the other
// builders: it fills an array that the caller supplies.
void free_items(char **items, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i)
        free(items[i]);
}

// Duplicates `n` items into `dst` (from index `at`); false after freeing
// what it made when a copy fails.
bool dup_into(char **dst, uint32_t at, char *const *src, uint32_t n)
{
    // NULL items are copied as NULL and are no failure, so the check below looks at the source
    // item as well as the copy.
    for (uint32_t i = 0; i < n; ++i) {
        dst[at + i] = src[i] != nullptr ? strdup(src[i]) : nullptr;
        if (src[i] != nullptr && dst[at + i] == nullptr) {
            // Only the items made by this call are freed. Those before index at belong to an
            // earlier call, and the caller releases them together with the array.
            free_items(dst + at, i);
            return false;
        }
    }
    return true;
}

// The argument rule of the copy functions: the copy is reset first (a NULL
// address is refused), a count of 0 is an empty copy, a NULL source is
// refused. True when the copy is to be made.
template <typename T> bool copy_wanted(uint32_t count, const void *src, T **out, uint64_t *rc)
{
    *rc = 0;
    // A false result has two meanings, told apart by *rc: an error code for a refused argument, or
    // 0 for an empty copy with *out already NULL. Callers therefore return *rc as it is.
    if (out == nullptr) {
        ICU_LOG_NULL_ARG();
        *rc = RC_INSTLIB_NULL_ARG;
        return false;
    }
    *out = nullptr;
    if (count == 0)
        return false;
    if (src == nullptr) {
        ICU_LOG_NULL_ARG();
        *rc = RC_INSTLIB_NULL_ARG;
        return false;
    }
    return true;
}

} // namespace

extern "C" void inst_free_string_list(uint32_t count, char ***list)
{
    // A list that is already NULL is accepted, and the pointer is set to NULL at the end, so a
    // second call on the same variable does nothing. The count must be that of the array, since
    // each slot up to it is read.
    if (list == nullptr || *list == nullptr)
        return;
    for (uint32_t i = 0; i < count; ++i) {
        free((*list)[i]);
        (*list)[i] = nullptr;
    }
    free(*list);
    *list = nullptr;
}

extern "C" uint64_t inst_dup_string_list(uint32_t count, char **src, char ***out, char ** /*err_str*/)
{
    uint64_t rc;
    if (!copy_wanted(count, src, out, &rc))
        return rc;
    auto **arr = static_cast<char **>(calloc(count, sizeof(char *)));
    if (arr == nullptr)
        return RC_INSTLIB_NOMEM;
    // dup_into has already freed its strings when it fails, so only the array is left to free.
    if (!dup_into(arr, 0, src, count)) {
        free(arr);
        return RC_INSTLIB_NOMEM;
    }
    *out = arr;
    return 0;
}

// The result holds copies of list1 followed by copies of list2, with order and duplicates kept;
// both sources stay with their owners. Both list pointers must be non-NULL even when their counts
// are 0.
extern "C" uint64_t inst_merge_2_string_lists(uint32_t count1, char **list1, uint32_t count2, char **list2,
                                              uint32_t *out_count, char ***out_list)
{
    if (list1 == nullptr || list2 == nullptr || out_count == nullptr || out_list == nullptr) {
        ICU_LOG_NULL_ARG();
        return RC_INSTLIB_NULL_ARG;
    }
    // Two counts whose sum does not fit a count are refused, not wrapped
    // into a short array.
    const uint64_t wide = static_cast<uint64_t>(count1) + count2;
    if (wide > UINT32_MAX) {
        ICU_ERR("ERROR: %u and %u items do not fit one list\n", count1, count2);
        return RC_INSTLIB_FAILED;
    }
    const uint32_t total = static_cast<uint32_t>(wide);
    // At least one slot is requested because calloc of 0 items may return NULL, which would look
    // like a lack of memory. Two empty lists thus give a count of 0 and an array that still has to
    // be freed.
    auto **arr = static_cast<char **>(calloc(total > 0 ? total : 1, sizeof(char *)));
    if (arr == nullptr)
        return RC_INSTLIB_NOMEM;
    if (!dup_into(arr, 0, list1, count1)) {
        free(arr);
        return RC_INSTLIB_NOMEM;
    }
    if (!dup_into(arr, count1, list2, count2)) {
        // The second dup_into cleaned up only its own part, so the count1 copies from the first
        // call are freed here.
        free_items(arr, count1);
        free(arr);
        return RC_INSTLIB_NOMEM;
    }
    *out_count = total;
    *out_list = arr;
    return 0;
}

extern "C" uint64_t inst_dup_uint32_list(uint32_t count, const uint32_t *src, uint32_t **out)
{
    uint64_t rc;
    if (!copy_wanted(count, src, out, &rc))
        return rc;
    auto *arr = static_cast<uint32_t *>(malloc(count * sizeof(uint32_t)));
    if (arr == nullptr)
        return RC_INSTLIB_NOMEM;
    std::memcpy(arr, src, count * sizeof(uint32_t));
    *out = arr;
    return 0;
}

// Frees the nodes of each chain and then the array of records. The key and value strings are left
// alone because they belong to other lists.
extern "C" void inst_free_one_to_n_mapping_td_list(uint32_t count, inst_one_to_n_mapping_td_t **list)
{
    if (list == nullptr || *list == nullptr)
        return;
    for (uint32_t i = 0; i < count; ++i) {
        inst_one_to_n_node_t *n = (*list)[i].head;
        while (n != nullptr) {
            // The link is read before the node is freed, as it cannot be read afterwards.
            inst_one_to_n_node_t *next = n->next;
            free(n);
            n = next;
        }
    }
    free(*list);
}

// Splits text at white space and stores each word, with the prefix in front, as a new heap string
// from items[0] on. With prefix "x-", the text " foo bar " gives "x-foo" and "x-bar" and returns
// 2. A max_count of 0 means no limit, so the array must then have room for every word; a NULL
// items only counts. Trailing white space is cut off in the caller's own buffer, so text must be
// writable.
extern "C" uint32_t instcomm_str_list_append_entry(char *text, char **items, uint32_t max_count, const char *prefix)
{
    uint32_t count = 0;
    const char *from = nullptr;
    if (text != nullptr && *text != '\0') {
        size_t len = std::strlen(text);
        // The cast matters: isspace is undefined for negative values, which a plain char above 127
        // can have.
        while (len > 0 && isspace(static_cast<unsigned char>(text[len - 1])))
            text[--len] = '\0';
        char *p = text;
        while (*p != '\0' && isspace(static_cast<unsigned char>(*p)))
            ++p;
        if (*p != '\0')
            from = p;
        while (*p != '\0' && (max_count == 0 || count < max_count)) {
            // Every word is taken whole, however long: a cut word would name
            // another package.
            const char *word = p;
            while (*p != '\0' && !isspace(static_cast<unsigned char>(*p)))
                ++p;
            if (items != nullptr) {
                std::string joined = prefix != nullptr ? prefix : "";
                joined.append(word, static_cast<size_t>(p - word));
                items[count] = strdup(joined.c_str());
            }
            ++count;
            // Skipping the gap here puts p on the next word or on the end, so trailing blanks
            // never produce an empty word.
            while (*p != '\0' && isspace(static_cast<unsigned char>(*p)))
                ++p;
        }
    }
    ICU_DBG("Created str array from : %s - prepending : %s- count = %d\n", from != nullptr ? from : "none",
            prefix != nullptr ? prefix : "none", count);
    return count;
}

// Counts by running the splitter without an array, so the words counted match those a later call
// without a limit stores. It trims the end of text in the same way.
extern "C" uint32_t instcomm_str_list_get_items_count(char *text)
{
    return instcomm_str_list_append_entry(text, nullptr, 0, nullptr);
}

// Each character of delims separates fields, and empty fields vanish: "a,,b" split at "," gives
// "a" and "b". When no field is found the result is 0 but *count and *list are not written, so
// callers should set them beforehand.
extern "C" uint64_t instcomm_split_string(const char *text, const char *delims, uint32_t *count, char ***list)
{
    if (text == nullptr || delims == nullptr || count == nullptr || list == nullptr) {
        ICU_LOG_NULL_ARG();
        return RC_INSTLIB_NULL_ARG;
    }
    // strtok_r writes terminators into its input, so it works on a copy. The fields point into
    // that copy, which has to live until they are duplicated below.
    swd::c_ptr<char> copy(strdup(text));
    if (!copy) {
        ICU_ERR("ERROR: failed to allocate memory\n");
        return RC_INSTLIB_NOMEM;
    }
    std::vector<const char *> fields;
    char *save = nullptr;
    for (char *tok = strtok_r(copy.get(), delims, &save); tok != nullptr; tok = strtok_r(nullptr, delims, &save))
        fields.push_back(tok);
    if (fields.empty()) {
        ICU_LOG("WARNING: no substring found\n");
        return 0;
    }
    auto **arr = static_cast<char **>(calloc(fields.size(), sizeof(char *)));
    if (arr == nullptr) {
        ICU_ERR("ERROR: failed to allocate memory for split_str\n");
        return RC_INSTLIB_NOMEM;
    }
    for (size_t i = 0; i < fields.size(); ++i) {
        arr[i] = strdup(fields[i]);
        if (arr[i] == nullptr) {
            ICU_ERR("ERROR: failed to dupe %s\n", fields[i]);
            free_items(arr, static_cast<uint32_t>(i));
            free(arr);
            return RC_INSTLIB_NOMEM;
        }
    }
    *count = static_cast<uint32_t>(fields.size());
    *list = arr;
    return 0;
}

// Collects the items of list1 that list2 lacks; a missing list2 makes all of list1 count as
// lacking. The new array holds the pointers of list1, not copies, so the caller frees the array
// alone and must not use it after the strings of list1 are freed. When nothing is lacking the
// outputs stay unwritten and the result is 0; -1 means memory ran out.
extern "C" int instcomm_match_lists(char ***list1, uint32_t count1, char ***list2, uint32_t count2, char ***out_list,
                                    uint32_t *out_count)
{
    if (list1 == nullptr || *list1 == nullptr || out_list == nullptr || out_count == nullptr)
        return 0;
    std::vector<char *> missing;
    for (uint32_t i = 0; i < count1; ++i) {
        bool found = false;
        for (uint32_t j = 0; list2 != nullptr && *list2 != nullptr && j < count2 && !found; ++j)
            found = std::strcmp((*list1)[i], (*list2)[j]) == 0;
        if (!found) {
            ICU_LOG("INFO: Mismatch rpm  %s\n", (*list1)[i]);
            missing.push_back((*list1)[i]);
        }
    }
    if (missing.empty())
        return 0;
    auto **arr = static_cast<char **>(malloc(missing.size() * sizeof(char *)));
    if (arr == nullptr) {
        ICU_ERR("cannot allocate memory in %s\n", "instcomm_match_lists");
        return -1;
    }
    std::memcpy(arr, missing.data(), missing.size() * sizeof(char *));
    *out_list = arr;
    *out_count = static_cast<uint32_t>(missing.size());
    return 0;
}

// Counts matching pairs, not distinct items: "a" in list1 against "a", "a" in list2 gives 2.
extern "C" uint64_t find_list1_in_list2_count(char **list1, uint32_t count1, char **list2, uint32_t count2,
                                              uint32_t *out)
{
    if (list1 == nullptr || list2 == nullptr || out == nullptr) {
        ICU_LOG_NULL_ARG();
        return RC_INSTLIB_NULL_ARG;
    }
    uint32_t found = 0;
    for (uint32_t i = 0; i < count1; ++i) {
        for (uint32_t j = 0; j < count2; ++j) {
            ICU_DBG("Finding %s in %s", list1[i], list2[j]);
            if (std::strcmp(list1[i], list2[j]) == 0)
                ++found;
        }
    }
    *out = found;
    return 0;
}

// NULL items are skipped, and an empty prefix matches the first item that is not NULL.
extern "C" int instcomm_list_has_item_with_prefix(const char *prefix, char **list, int32_t count)
{
    if (prefix == nullptr || list == nullptr || count < 1)
        return 0;
    size_t n = std::strlen(prefix);
    for (int32_t i = 0; i < count; ++i) {
        if (list[i] != nullptr && std::strncmp(list[i], prefix, n) == 0)
            return 1;
    }
    return 0;
}

// Each item is followed by a comma, the last one too. With size 8, "abc" and "def" need nine bytes
// with the terminator, so the text is cut to "abc,def" and ends up as "abc,...".
extern "C" void inst_print_list(char *buf, uint32_t size, char **list, uint32_t count)
{
    if (buf == nullptr || size == 0)
        return;
    buf[0] = '\0';
    size_t used = 0;
    for (uint32_t i = 0; list != nullptr && i < count; ++i) {
        int n = snprintf(buf + used, size - used, "%s,", list[i] != nullptr ? list[i] : "(nil)");
        if (n < 0)
            return;
        // snprintf returns the length it wanted to write, without the terminator, so a length
        // equal to the room left is already a cut.
        if (static_cast<size_t>(n) >= size - used) {
            // Cut: the last three characters written become "...".
            size_t len = std::strlen(buf);
            size_t dots = len < 3 ? len : 3;
            std::memset(buf + len - dots, '.', dots);
            return;
        }
        used += static_cast<size_t>(n);
    }
}

// Changes the text in place and returns its length, 0 for NULL.
extern "C" int instcomm_convert_to_uppercase(char *text)
{
    if (text == nullptr)
        return 0;
    int n = 0;
    for (char *p = text; *p != '\0'; ++p, ++n)
        *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
    return n;
}

// Compares name with the whole last path component, not with any ending: "/a/b.rpm" matches
// "b.rpm" but not ".rpm".
extern "C" int string_ends_with(const char *path, const char *name)
{
    if (path == nullptr || name == nullptr || *path == '\0' || *name == '\0')
        return 0;
    // basename may change its argument, so it gets a copy.
    swd::c_ptr<char> copy(strdup(path));
    if (!copy) {
        ICU_ERR("Error! Can't copy parent_str, strdup failed\n");
        return 0;
    }
    return std::strcmp(basename(copy.get()), name) == 0 ? 1 : 0;
}

// Returns a pointer into text, so nothing is to be freed. Each search resumes behind the whole
// previous match, so matches that overlap it are not seen: "aa" in "aaa" gives the start of the
// text.
extern "C" char *inst_strrstr(const char *text, const char *pattern)
{
    if (text == nullptr || pattern == nullptr) {
        ICU_LOG("INFO: Invalid input, returning NULL\n");
        return nullptr;
    }
    size_t n = std::strlen(pattern);
    if (n == 0)
        return nullptr;
    const char *last = nullptr;
    for (const char *p = std::strstr(text, pattern); p != nullptr; p = std::strstr(p + n, pattern))
        last = p;
    return const_cast<char *>(last);
}
