// Changed files between an old and a new view of the install view, their
// release, and their application to the symlink tree.
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "inst_safety.h"
#include "ldpath_fs.h"
#include "ldpath_internal.h"
#include "ldpath_table.h"
#include "ldpath_view.h"
#include "ldpath_view_internal.h"

namespace
{

// Both markers are test hooks. The first is only looked for, so it stays in force while it exists;
// the second goes through take_marker after a symlink call and turns its result into a failure.
constexpr const char *kAllChangedMarker = "/tmp/inst_ut_agt_all_files_changed";
constexpr const char *kSymlinkMarker = "/tmp/err_msg_UT_stub_symlink_creation";

// A null table counts as an empty view: with no old table a path found in the new one comes out as
// added, and with no new table one found in the old as deleted.
const inst_file *lookup(const file_table *table, const char *view_path)
{
    return table == nullptr ? nullptr : instcomm_ldpath_find_file_by_view_path(table, view_path);
}

// The changed-file array being built: entries count once filled; the array
// and its entries are released unless handed over.
class DiffList
{
  public:
    // Only the committed entries have their texts freed. After hand_over the list is null and the
    // release does nothing.
    ~DiffList() { instcomm_ldpath_free_file_diff_list(&list_, made_); }
    // At least one entry is requested because calloc(0) may return null, which would make an empty
    // candidate table look like an allocation failure.
    bool allocate(size_t capacity)
    {
        list_ = static_cast<file_diff *>(calloc(capacity > 0 ? capacity : 1, sizeof(file_diff)));
        return list_ != nullptr;
    }
    // If realloc fails, list_ still points to the old array and the destructor releases it. The
    // added tail is not zeroed, so its entries must not be read before examine fills them.
    bool grow(size_t capacity)
    {
        auto *grown = static_cast<file_diff *>(realloc(list_, (capacity > 0 ? capacity : 1) * sizeof(file_diff)));
        if (grown == nullptr)
            return false;
        list_ = grown;
        return true;
    }
    // There is no bounds check. The capacity has to cover one entry per candidate examined, which
    // is how the caller sizes allocate and grow.
    file_diff &next() { return list_[made_]; }
    void commit() { ++made_; }
    // The caller now owns the array and its texts, and releases them with
    // instcomm_ldpath_free_file_diff_list and this same count.
    void hand_over(file_diff **list, uint32_t *count)
    {
        *list = list_;
        *count = made_;
        list_ = nullptr;
        made_ = 0;
    }

  private:
    file_diff *list_ = nullptr;
    uint32_t made_ = 0;
};

// Examines one candidate and fills the next entry. 0, or the failure of a
// missing text or of an allocation (the entry is then left empty).
uint64_t examine(const char *kOp, int index, const inst_file *cand, const file_table *old_table,
                 const file_table *new_table, bool all_changed, DiffList &out)
{
    if (cand == nullptr || cand->view_path == nullptr)
        return ldpath::kNullArg;
    // The candidate contributes only its view path. The md5 values and the real path come from the
    // table entries found under that path.
    const inst_file *o = lookup(old_table, cand->view_path);
    const inst_file *n = lookup(new_table, cand->view_path);
    uint32_t tag;
    const inst_file *source;
    if (n != nullptr && o == nullptr) {
        tag = ldpath::kTagAdded;
        source = n;
    } else if (n != nullptr) {
        // 32 characters is the length of an MD5 digest in hex. Only content is compared: a file
        // that moved to another real path with the same md5 is still unchanged, but its entry
        // carries the new real path.
        bool same = strncmp(o->md5, n->md5, 32) == 0;
        tag = same && !all_changed ? ldpath::kTagUnchanged : ldpath::kTagModified;
        source = n;
    } else {
        // This branch also takes a candidate that neither view holds. It is tagged deleted with a
        // null real path, so applying the list still removes a leftover link.
        tag = ldpath::kTagDeleted;
        source = o;
    }
    if (source != nullptr && source->real_path == nullptr)
        return ldpath::kNullArg;
    file_diff &d = out.next();
    d.view_path = strdup(cand->view_path);
    d.real_path = source != nullptr ? strdup(source->real_path) : nullptr;
    // Resetting the entry after the frees leaves no dangling pointer in the slot. It was not
    // committed, so the destructor would not visit it either.
    if (d.view_path == nullptr || (source != nullptr && d.real_path == nullptr)) {
        free(d.view_path);
        free(d.real_path);
        d = file_diff{};
        return ldpath::kNoMem;
    }
    d.diff_tag = tag;
    out.commit();
    LDP_DBG(3, "%d checking file %s: real path (%s), old md5 (%s), new md5 (%s), diff tag %d\n", index, d.view_path,
            d.real_path ? d.real_path : "none", o ? o->md5 : "none", n ? n->md5 : "none", static_cast<int>(tag));
    return 0;
}

} // namespace

// The count must be the one delivered with the list, since it bounds the texts freed. A null list
// is accepted, and the pointer is cleared so that a second call does nothing.
extern "C" LDPATH_API void instcomm_ldpath_free_file_diff_list(file_diff **diff_list, uint32_t diff_count)
{
    if (diff_list == nullptr || *diff_list == nullptr)
        return;
    for (uint32_t i = 0; i < diff_count; ++i) {
        file_diff &d = (*diff_list)[i];
        free(d.view_path);
        free(d.real_path);
        d.view_path = d.real_path = nullptr;
    }
    free(*diff_list);
    *diff_list = nullptr;
}

// Candidates are examined in table order, first those of candidates, then those of candidates2
// that the first table lacks. With 3 and 2 files and one path in common, the array has room for 5
// entries and 4 are filled. Either view and candidates2 may be null; candidates and both outputs
// may not.
extern "C" LDPATH_API uint64_t instcomm_ldpath_get_files_diff(const file_table *old_table, const file_table *new_table,
                                                              const file_table *candidates,
                                                              const file_table *candidates2, file_diff **diff_list,
                                                              uint32_t *diff_count, char **err_str)
{
    static constexpr char kOp[] = "instcomm_ldpath_get_files_diff";
    return ldpath::no_throw([&]() -> uint64_t {
        ldpath::ErrText err;
        LDP_DBG(3, "Entering function %s\n", kOp);
        uint64_t rc = 0;
        DiffList list;
        if (candidates == nullptr || diff_list == nullptr || diff_count == nullptr) {
            LDP_DBG(0, "Error! Parameter is NULL, %s, %d\n", kOp, __LINE__);
            rc = ldpath::kNullArg;
        } else if (!list.allocate(candidates->file_num)) {
            LDP_DBG(0, "Error! Can't allocate changed file list\n");
            err.add("Failed to allocate memory\n");
            rc = ldpath::kNoMem;
        } else {
            // Tested once: the marker tags every file both views hold as modified.
            const bool all_changed = inst_marker_exists(kAllChangedMarker) != 0;
            // Stays true when the first pass fails and there is no second table: the entries made
            // so far are then handed over along with the error code, so a caller has to release
            // the list on failure too.
            bool deliver = true;
            for (uint32_t i = 0; i < candidates->file_num && rc == 0; ++i)
                rc = examine(kOp, static_cast<int>(i), candidates->files[i], old_table, new_table, all_changed, list);
            if (rc != 0) {
                LDP_DBG(0, "Error! Can't allocate file\n");
                err.add("Failed to allocate memory\n");
                if (candidates2 != nullptr) {
                    // What the first pass made is dropped with the whole list.
                    LDP_DBG(0, "Error! Can't allocate changed file list\n");
                    err.add("Failed to allocate memory\n");
                    deliver = false;
                }
            } else if (candidates2 != nullptr) {
                // Sized for the worst case of no shared paths. The cast makes the addition 64-bit
                // where size_t is, so two large 32-bit counts don't wrap to a small array.
                if (!list.grow(static_cast<size_t>(candidates->file_num) + candidates2->file_num)) {
                    LDP_DBG(0, "Error! Can't allocate changed file list\n");
                    err.add("Failed to allocate memory\n");
                    rc = ldpath::kNoMem;
                    deliver = false;
                }
                // A failed grow has set rc, so this loop is not entered and nothing is written
                // past the old array.
                for (uint32_t i = 0; i < candidates2->file_num && rc == 0; ++i) {
                    const inst_file *c = candidates2->files[i];
                    // A null entry or view path is not skipped here; it goes on to examine, which
                    // rejects it and ends the pass.
                    if (c != nullptr && c->view_path != nullptr && lookup(candidates, c->view_path) != nullptr)
                        continue; // listed at its place from the first table
                    rc = examine(kOp, static_cast<int>(i), c, old_table, new_table, all_changed, list);
                    if (rc != 0) {
                        LDP_DBG(0, "Error! Can't allocate file\n");
                        err.add("Failed to allocate memory\n");
                    }
                }
            }
            // Without delivery the outputs keep their earlier values and the DiffList destructor
            // frees what was built.
            if (deliver)
                list.hand_over(diff_list, diff_count);
        }
        err.deliver(err_str);
        LDP_DBG(1, "Leaving  function %s, rc = %lx\n", kOp, rc);
        return rc;
    });
}

// Entries are applied in list order up to the first symlink that fails. Links already created or
// removed stay as they are, so a failure can leave the tree partly updated. A null list is an
// error even with a count of 0.
extern "C" LDPATH_API uint64_t instcomm_ldpath_update_changed_symlinks(const file_diff *diff_list, uint32_t diff_count,
                                                                       char **err_str)
{
    static constexpr char kOp[] = "instcomm_ldpath_update_changed_symlinks";
    return ldpath::no_throw([&]() -> uint64_t {
        ldpath::ErrText err;
        LDP_DBG(1, "Entering function %s, changed file list has %d files\n", kOp, static_cast<int>(diff_count));
        uint64_t rc = 0;
        if (diff_list == nullptr) {
            LDP_DBG(0, "Error! changed_file_list is NULL\n");
            err.add("Hit an unexpected NULL pointer while updating changed symlinks\n");
            rc = ldpath::kNullArg;
        }
        for (uint32_t i = 0; rc == 0 && i < diff_count; ++i) {
            const file_diff &d = diff_list[i];
            switch (d.diff_tag) {
            // Unchanged files get their link made as well, which covers a file whose md5 stayed
            // the same while its real path changed.
            case ldpath::kTagUnchanged:
            case ldpath::kTagModified:
            case ldpath::kTagAdded: {
                LDP_DBG(3, "%d creating symlink from %s to %s\n", static_cast<int>(i), ldpath::or_null(d.view_path),
                        ldpath::or_null(d.real_path));
                // Only the link's own location is mapped by on_node; the target text is passed as
                // stored in the entry.
                std::string link = d.view_path ? ldpath::on_node(d.view_path) : std::string();
                rc = inst_symlink(d.real_path, d.view_path ? link.c_str() : nullptr);
                // Tested after the real call, so the link may exist although a failure is
                // reported.
                if (ldpath::take_marker(kSymlinkMarker))
                    rc = ldpath::kFailed;
                if (rc != 0) {
                    LDP_DBG(0, "Error! failed to create symlink\n");
                    err.add("Failed to create symlink %s -> %s\n", ldpath::or_null(d.view_path),
                            ldpath::or_null(d.real_path));
                }
                break;
            }
            case ldpath::kTagDeleted:
                LDP_DBG(3, "%d deleting symlink %s\n", static_cast<int>(i), ldpath::or_null(d.view_path));
                if (d.view_path != nullptr)
                    unlink(ldpath::on_node(d.view_path).c_str()); // already gone is no error
                break;
            // An unknown tag is logged and skipped without touching rc, so the remaining entries
            // are still applied.
            default:
                LDP_DBG(3, "Warning! Unknown diff tag for file %d, %s, %d\n", static_cast<int>(i),
                        ldpath::or_null(d.view_path), static_cast<int>(d.diff_tag));
                break;
            }
        }
        err.deliver(err_str);
        LDP_DBG(1, "Leaving  function %s, rc = %lx\n", kOp, rc);
        return rc;
    });
}
