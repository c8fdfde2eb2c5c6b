// Activation and deactivation of the local load path: records, list rule,
// precedence sort, load-path string, load-path file and install view, in
// that order.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "instcomm_rpm_installed.h"
#include "instcomm_rpm_name_tests.h"
#include "ldpath_activate.h"
#include "ldpath_internal.h"
#include "ldpath_pkg.h"
#include "ldpath_rules.h"
#include "ldpath_str.h"
#include "ldpath_view.h"
#include "ldpath_view_internal.h"
#include "swd/cptr.hpp"

namespace
{

// A package list released with the object.
struct PkgList {
    // Filled through its address by the load-path steps, which allocate the records. The object
    // then owns them.
    ldpath_pkg *list = nullptr;
    // Must match the records in the list at all times, because the destructor passes it to the
    // delete call.
    uint32_t count = 0;
    PkgList() = default;
    // A copy would hold the same pointer and free the records a second time, so copying is ruled
    // out.
    PkgList(const PkgList &) = delete;
    PkgList &operator=(const PkgList &) = delete;
    // Runs on every way out of a function, so the early error returns need no clean-up of their
    // own.
    ~PkgList() { instcomm_ldpath_pkg_list_delete(&list, static_cast<int32_t>(count)); }
};

// The installed-package list of the package metadata library.
struct InstalledList {
    installed_rpm_t *list = nullptr;
    int32_t count = 0;
    InstalledList() = default;
    InstalledList(const InstalledList &) = delete;
    InstalledList &operator=(const InstalledList &) = delete;
    // The count is signed here but the delete call takes an unsigned one. A negative count becomes
    // 0 rather than a huge number.
    ~InstalledList() { instcomm_rpm_pkg_list_delete(&list, count > 0 ? static_cast<uint32_t>(count) : 0); }
};

void dump_records(const char *kOp, const char *head, const PkgList &l)
{
    for (uint32_t i = 0; i < l.count; ++i) {
        const ldpath_pkg &r = l.list[i];
        LDP_DBG(3, "%s %d: %s - %s - %s \n", head, static_cast<int>(i), ldpath::or_null(r.pkg_name),
                ldpath::or_null(r.pkg_ver), ldpath::or_null(r.install_path));
    }
}

// Works out the load path that would follow from activating the packages and returns it as text,
// without writing the load-path file or touching links. It filters the names, looks up their
// records, merges them into ldpath_str, sorts the result and joins it into strings. The caller's
// output pointers are set only after every step has succeeded, so a failure leaves them as they
// were.
uint64_t activate(char **rpms, uint32_t rpm_count, const char *root, const char *ldpath_str, char **new_ldpath_str,
                  char **added_pkgs_str, char **replaced_pkgs_str, swprofile_pkg_info **bt_table, uint32_t bt_count,
                  ldpath::ErrText &err)
{
    static constexpr char kOp[] = "instcomm_ldpath_acti_create_ldpath";
    LDP_DBG(1, "Entering function %s, zorv root %s, num rpms %d \n", kOp, ldpath::or_null(root),
            static_cast<int>(rpm_count));
    // Having nothing to activate is an error here, while add_local treats it as success. The count
    // is tested before the pointer, so a null array with count 0 gives kNoPkgs and not kNullArg.
    if (rpm_count == 0) {
        LDP_DBG(1, "No new packages to add\n");
        err.add("Hit an unexpected NULL pointer while creating new loadpath\n");
        return ldpath::kNoPkgs;
    }
    if (rpms == nullptr) {
        LDP_DBG(0, "Error! Parameter is NULL, %s, %d\n", kOp, __LINE__);
        err.add("Hit an unexpected NULL pointer while adding RPMS to loadpath\n");
        return ldpath::kNullArg;
    }
    // replaced_pkgs_str is not tested because it is optional; it is checked again where it would
    // be set.
    if (ldpath_str == nullptr || new_ldpath_str == nullptr || added_pkgs_str == nullptr) {
        LDP_DBG(0, "Error! Parameter is NULL, %s, %d\n", kOp, __LINE__);
        err.add("Hit an unexpected NULL pointer while creating new loadpath\n");
        return ldpath::kNullArg;
    }
    // Other vendors' packages do not enter the load path.
    char **kept = static_cast<char **>(calloc(rpm_count, sizeof(char *)));
    if (kept == nullptr)
        return ldpath::kNoMem;
    // Frees only the array of pointers. The names in it still belong to the caller.
    std::unique_ptr<char *, decltype(&free)> kept_owner(kept, &free);
    uint32_t kept_count = 0;
    for (uint32_t i = 0; i < rpm_count; ++i) {
        LDP_DBG(3, "adding RPM - %s \n", ldpath::or_null(rpms[i]));
        // Null names are dropped along with the other vendors' packages, and the rest close up in
        // their order. Of three names with the second one dropped, kept holds the first and third
        // and kept_count is 2. The array has rpm_count places, so it cannot overflow.
        if (rpms[i] != nullptr && !instcomm_is_tp_pkg(rpms[i]))
            kept[kept_count++] = rpms[i];
    }
    PkgList added;
    // Turns the names into records with version, path and flags. If the filter dropped every name,
    // this still runs, with a count of 0.
    uint64_t rc = instcomm_ldpath_get_pkg_list_from_rpms(&added.list, &added.count, root, kept,
                                                         static_cast<int32_t>(kept_count), err.place());
    if (rc != 0) {
        LDP_DBG(0, "Error! Can't query installed pkgs in  %s, %lx\n", ldpath::or_null(root), rc);
        err.add("Failed to get package list from RPMs\n");
        return rc;
    }
    for (uint32_t i = 0; i < added.count; ++i) {
        const ldpath_pkg &r = added.list[i];
        LDP_DBG(3, "pkg: pkg_name=%s, pkg_ver=%s, install_path=%s, is_pi_pkg=%s, is_optional_pkg=%s, is_smu_pkg=%s\n",
                ldpath::or_null(r.pkg_name), ldpath::or_null(r.pkg_ver), ldpath::or_null(r.install_path),
                ldpath::tf(r.is_pi_pkg), ldpath::tf(r.is_optional_pkg), ldpath::tf(r.is_smu_pkg));
    }
    // Read once and kept, so that the choice of merge step and the later decision to hand out the
    // replaced packages cannot disagree.
    const bool new_fmt = ldpath::new_pkg_fmt();
    PkgList next;
    ldpath::OwnedText replaced;
    // With the new package format the new records replace packages in the load path, and the text
    // of those replaced is collected. Otherwise they are added and replaced stays unset. Both ways
    // build a separate list in next, leaving added as the record of what was asked for.
    if (new_fmt)
        rc = instcomm_ldpath_replace_pkg_list(added.list, added.count, ldpath_str, &next.list, &next.count,
                                              &replaced.text, bt_table, bt_count, root, err.place());
    else
        rc = instcomm_ldpath_add_pkg_list(added.list, added.count, ldpath_str, &next.list, &next.count, bt_table,
                                          bt_count, err.place());
    if (rc != 0) {
        LDP_DBG(0, "Error! Can't add to ldpath   %s, %lx\n", ldpath::or_null(root), rc);
        err.add("Failed to add packages to loadpath\n");
        return rc;
    }
    // The merged list is sorted before it is joined, so that the string carries the precedence
    // order. The added list is not sorted here.
    rc = instcomm_ldpath_sort_package_list(next.list, static_cast<int32_t>(next.count), root, err.place());
    if (rc != 0) {
        LDP_DBG(0, "Error! Sorting packages failed %lx\n", rc);
        err.add("Failed to sort loadpath packages\n");
        return rc;
    }
    for (uint32_t i = 0; i < next.count; ++i) {
        const ldpath_pkg &r = next.list[i];
        LDP_DBG(3,
                "new pkg %d: pkg_name=%s, pkg_ver=%s, install_path=%s, buildtime=%lu, is_pi_pkg=%s, "
                "is_optional_pkg=%s, is_smu_pkg=%s\n",
                static_cast<int>(i), ldpath::or_null(r.pkg_name), ldpath::or_null(r.pkg_ver),
                ldpath::or_null(r.install_path), static_cast<unsigned long>(r.buildtime), ldpath::tf(r.is_pi_pkg),
                ldpath::tf(r.is_optional_pkg), ldpath::tf(r.is_smu_pkg));
    }
    ldpath::OwnedText new_str, added_str;
    rc = instcomm_ldpath_create_ldpath_str(next.list, next.count, &new_str.text, err.place());
    // The second string is built only if the first one succeeded, so rc keeps the first failure
    // and one check below covers both.
    if (rc == 0)
        rc = instcomm_ldpath_create_ldpath_str(added.list, added.count, &added_str.text, err.place());
    if (rc != 0) {
        LDP_DBG(0, "Error! Get ldpath string failed %lx\n", rc);
        err.add("Failed to generate loadpath string from package list\n");
        return rc;
    }
    LDP_DBG(3, "Loadpath string - %s\n", new_str.text);
    LDP_DBG(3, "New pkgs string - %s\n", added_str.text);
    *new_ldpath_str = new_str.release();
    // The caller's pointer is set only for the new format. In the other case it keeps its former
    // value, so a caller should set it to null beforehand. A text that is not asked for is freed
    // with its owner.
    if (replaced_pkgs_str != nullptr && new_fmt)
        *replaced_pkgs_str = replaced.release();
    *added_pkgs_str = added_str.release();
    return 0;
}

// The counterpart of activate, also without writing anything. It works on the text of ldpath_str
// and the given names alone and does not query the installed packages; root appears only in the
// log lines.
uint64_t deactivate(char **pkgs, uint32_t pkg_count, const char *root, const char *ldpath_str, char **new_ldpath_str,
                    char **removed_pkgs_str, ldpath::ErrText &err)
{
    static constexpr char kOp[] = "instcomm_ldpath_deacti_create_ldpath";
    LDP_DBG(1, "Entering function %s, zorv root %s, num pkgs %d \n", kOp, ldpath::or_null(root),
            static_cast<int>(pkg_count));
    if (pkg_count == 0) {
        LDP_DBG(1, "No packages to remove\n");
        err.add("Hit an unexpected internal error while creating the new loadpath\n");
        return ldpath::kNoPkgs;
    }
    // All the outputs are required here, unlike in activate, where the replaced packages may be
    // left out.
    if (pkgs == nullptr || ldpath_str == nullptr || new_ldpath_str == nullptr || removed_pkgs_str == nullptr) {
        LDP_DBG(0, "Error! Parameter is NULL, %s, %d\n", kOp, __LINE__);
        err.add("Hit an unexpected NULL pointer while creating the new loadpath\n");
        return ldpath::kNullArg;
    }
    for (uint32_t i = 0; i < pkg_count; ++i)
        LDP_DBG(3, "removing pkg - %s \n", ldpath::or_null(pkgs[i]));
    PkgList next;
    // Parses ldpath_str and gives back the records that remain after the named packages are taken
    // out.
    uint64_t rc = instcomm_ldpath_remove_pkg(pkgs, pkg_count, ldpath_str, &next.list, &next.count, err.place());
    if (rc != 0) {
        LDP_DBG(0, "Error! Can't remove from ldpath   %s, %lx\n", ldpath::or_null(root), rc);
        err.add("Failed to remove packages from loadpath\n");
        return rc;
    }
    dump_records(kOp, "new pkg", next);
    // The remaining elements keep their current order.
    ldpath::OwnedText new_str, removed;
    rc = instcomm_ldpath_create_ldpath_str(next.list, next.count, &new_str.text, err.place());
    // The removed string is made from the names as the caller gave them, not from records, because
    // next no longer holds those packages.
    if (rc == 0)
        rc = instcomm_ldpath_create_ldpath_str2(pkgs, pkg_count, &removed.text);
    if (rc != 0) {
        LDP_DBG(0, "Error! Get ldpath string failed %lx\n", rc);
        err.add("Failed to create loadpath string\n");
        return rc;
    }
    LDP_DBG(3, "Loadpath string - %s\n", new_str.text);
    LDP_DBG(3, "Remove pkgs string - %s\n", removed.text);
    *new_ldpath_str = new_str.release();
    *removed_pkgs_str = removed.release();
    return 0;
}

// The load-path string of the VM type's file; "" when the file holds none.
uint64_t current_ldpath(const char *kOp, const char *root, int32_t vm_type, ldpath::OwnedText &out,
                        ldpath::ErrText &err)
{
    // The file is chosen by root and vm_type. A failure to read it is passed on, and is not the
    // same as a file without a load path, which is handled below.
    uint64_t rc = instcomm_ldpath_get_local_ldpath_str(&out.text, root, vm_type, err.place());
    if (rc != 0) {
        LDP_DBG(0, "Error! Can't get current ldpath str  %s, %lx\n", ldpath::or_null(root), rc);
        return rc;
    }
    // The add and remove steps are then given an empty string instead of a null pointer, so a
    // first package can be added to an empty load path in the same way as to a full one.
    if (out.text == nullptr) {
        out.text = swd::dup_text("");
        if (out.text == nullptr)
            return ldpath::kNoMem;
    }
    LDP_DBG(3, "current ldpath: %s\n", out.text);
    return 0;
}

// Sorts, joins and writes the next load path; then re-links the changed
// packages when asked to.
uint64_t finish_local(const char *kOp, PkgList &next, const char *root, int32_t vm_type, bool update_symlinks,
                      int32_t card_type, const char *changed, ldpath::ErrText &err)
{
    // Shared by add_local and remove_local. The sort must come before the join, and the join
    // before the write, since each step uses the result of the one before. A failure in any of
    // these three leaves the links alone.
    uint64_t rc = instcomm_ldpath_sort_package_list(next.list, static_cast<int32_t>(next.count), root, err.place());
    if (rc != 0) {
        LDP_DBG(0, "Error! Sorting packages failed %lx\n", rc);
        return rc;
    }
    dump_records(kOp, "new pkg", next);
    ldpath::OwnedText new_str;
    rc = instcomm_ldpath_create_ldpath_str(next.list, next.count, &new_str.text, err.place());
    if (rc != 0) {
        LDP_DBG(0, "Error! Get ldpath string failed %lx\n", rc);
        return rc;
    }
    LDP_DBG(3, "Loadpath string - %s\n", new_str.text);
    // From here on the new load path is on disk. A later failure does not restore the old file.
    rc = instcomm_ldpath_write_local_ldpath(new_str.text, root, static_cast<uint32_t>(vm_type), err.place());
    if (rc != 0) {
        LDP_DBG(0, "Error! Write local ldpath failed %lx\n", rc);
        return rc;
    }
    if (update_symlinks) {
        // Given both the changed packages and the complete new load path. Its failure is logged
        // and returned, so a non-zero result can also mean that the file was written but the links
        // were not finished.
        rc = instcomm_ldpath_update_pkg_symlinks(changed, new_str.text, root, vm_type, card_type);
        if (rc != 0)
            LDP_DBG(0, "Error! update_pkg_symlinks failed, %lx\n", rc);
    }
    return rc;
}

// Adds packages to the load-path file itself. Unlike activate, it reads the current string from
// the file, hands on the names without the vendor filter, and uses the plain add whatever the
// package format.
uint64_t add_local(char **rpms, uint32_t rpm_count, const char *root, int32_t vm_type, bool update_symlinks,
                   int32_t card_type, ldpath::ErrText &err)
{
    static constexpr char kOp[] = "instcomm_ldpath_add_ldpath_from_rpm_list";
    LDP_DBG(1, "Entering function %s, zorv root %s, num rpms %d, update symlinks %d\n", kOp, ldpath::or_null(root),
            static_cast<int>(rpm_count), update_symlinks ? 1 : 0);
    // An empty list succeeds at once, so neither the file nor the links are touched.
    if (rpm_count == 0) {
        LDP_DBG(1, "No new packages to add\n");
        return 0;
    }
    if (rpms == nullptr) {
        LDP_DBG(0, "Error! Parameter is NULL, %s, %d\n", kOp, __LINE__);
        return ldpath::kNullArg;
    }
    for (uint32_t i = 0; i < rpm_count; ++i)
        LDP_DBG(3, "adding RPM - %s \n", ldpath::or_null(rpms[i]));
    PkgList added;
    // The records are looked up before the current load path is read. An unknown package therefore
    // ends the call before anything has changed.
    uint64_t rc = instcomm_ldpath_get_pkg_list_from_rpms(&added.list, &added.count, root, rpms,
                                                         static_cast<int32_t>(rpm_count), err.place());
    if (rc != 0) {
        LDP_DBG(0, "Error! Can't query installed pkgs in  %s, %lx\n", ldpath::or_null(root), rc);
        return rc;
    }
    for (uint32_t i = 0; i < added.count; ++i)
        LDP_DBG(3, "pkg %s - %s - %s \n", ldpath::or_null(added.list[i].pkg_name),
                ldpath::or_null(added.list[i].pkg_ver), ldpath::or_null(added.list[i].install_path));
    ldpath::OwnedText current;
    if ((rc = current_ldpath(kOp, root, vm_type, current, err)) != 0)
        return rc;
    PkgList next;
    // No bt_table is at hand in this call, so a null table with count 0 is passed.
    rc = instcomm_ldpath_add_pkg_list(added.list, added.count, current.text, &next.list, &next.count, nullptr, 0,
                                      err.place());
    if (rc != 0) {
        LDP_DBG(0, "Error! Can't add to ldpath   %s, %lx\n", ldpath::or_null(root), rc);
        return rc;
    }
    ldpath::OwnedText changed;
    // The string of changed packages serves only the links, so it is not built when they are not
    // wanted. changed.text is then null, and finish_local does not use it.
    if (update_symlinks) {
        // Built from the added records alone, so that the link step can tell the new packages from
        // the rest of the load path.
        rc = instcomm_ldpath_create_ldpath_str(added.list, added.count, &changed.text, err.place());
        if (rc != 0) {
            LDP_DBG(0, "Error! Get ldpath string failed %lx\n", rc);
            return rc;
        }
        LDP_DBG(3, "New pkgs string - %s\n", changed.text);
    }
    return finish_local(kOp, next, root, vm_type, update_symlinks, card_type, changed.text, err);
}

// Takes packages out of the load-path file. It follows add_local but needs no lookup of installed
// packages, as the names are enough to find the entries to drop.
uint64_t remove_local(char **pkgs, uint32_t pkg_count, const char *root, int32_t vm_type, bool update_symlinks,
                      int32_t card_type, ldpath::ErrText &err)
{
    static constexpr char kOp[] = "instcomm_ldpath_remove_ldpath_from_rpm_list";
    LDP_DBG(1, "Entering function %s, zorv root %s, num rpms %d, update symlinks %d\n", kOp, ldpath::or_null(root),
            static_cast<int>(pkg_count), update_symlinks ? 1 : 0);
    // As in add_local, an empty list is a success, even with a null array.
    if (pkg_count == 0)
        return 0;
    if (pkgs == nullptr) {
        LDP_DBG(0, "Error! Parameter is NULL, %s, %d\n", kOp, __LINE__);
        return ldpath::kNullArg;
    }
    for (uint32_t i = 0; i < pkg_count; ++i)
        LDP_DBG(3, "removing RPM - %s \n", ldpath::or_null(pkgs[i]));
    ldpath::OwnedText current;
    uint64_t rc = current_ldpath(kOp, root, vm_type, current, err);
    if (rc != 0)
        return rc;
    PkgList next;
    // The current string is only read; the remaining records go to next, so a failure here leaves
    // the file as it was.
    rc = instcomm_ldpath_remove_pkg(pkgs, pkg_count, current.text, &next.list, &next.count, err.place());
    if (rc != 0) {
        LDP_DBG(0, "Error! Can't remove from ldpath   %s, %lx\n", ldpath::or_null(root), rc);
        return rc;
    }
    ldpath::OwnedText changed;
    if (update_symlinks) {
        // Uses the names as given, since the records of the removed packages are not in next.
        rc = instcomm_ldpath_create_ldpath_str2(pkgs, pkg_count, &changed.text);
        if (rc != 0) {
            LDP_DBG(0, "Error! Get ldpath string failed %lx\n", rc);
            return rc;
        }
        LDP_DBG(3, "Remove pkgs string - %s\n", changed.text);
    }
    // The remaining records are sorted again on this path, whereas deactivate keeps their order.
    return finish_local(kOp, next, root, vm_type, update_symlinks, card_type, changed.text, err);
}

// Builds a load path from all the packages installed under root, without looking at the current
// one, and writes it over the VM type's file. The installed records are copied into load-path
// records, then sorted, joined, written and, if asked for, linked.
uint64_t first_ldpath(int32_t expected, const char *root, int32_t vm_type, bool update_symlinks, int32_t card_type,
                      ldpath::ErrText &err)
{
    static constexpr char kOp[] = "instcomm_ldpath_create_ldpath_from_rpm_list";
    InstalledList installed;
    // The query takes the count by address, so the caller's expected number is stored there first.
    // The count used below is the one found after the query.
    installed.count = expected;
    uint64_t rc =
        instcomm_get_all_installed_rpms(&installed.list, root, &installed.count, nullptr, nullptr, err.place());
    if (rc != 0) {
        // After a failure the count may still be the expected number rather than that of real
        // records. With 40 expected and none read, the destructor would otherwise pass 40 for a
        // list that does not have them.
        installed.count = 0;
        LDP_DBG(0, "Error! Can't query all installed pkgs in  %s, %lx\n\n", ldpath::or_null(root), rc);
        return rc;
    }
    PkgList list;
    uint32_t n = installed.count > 0 ? static_cast<uint32_t>(installed.count) : 0;
    // At least one record is asked for, because calloc may return null for a size of 0 and that
    // would look like a lack of memory. The zeroed records also matter for the clean-up, as fields
    // not yet filled are null.
    list.list = static_cast<ldpath_pkg *>(calloc(n > 0 ? n : 1, sizeof(ldpath_pkg)));
    if (list.list == nullptr)
        return ldpath::kNoMem;
    for (uint32_t i = 0; i < n; ++i) {
        const installed_rpm_t &in = installed.list[i];
        LDP_DBG(3, "pkg %s - %s \n\n", ldpath::or_null(in.name), ldpath::or_null(in.version));
        ldpath_pkg &r = list.list[i];
        // Raised before the texts are copied, so that a failed copy still leaves this record to
        // the destructor. If the third record (i = 2) fails, count is already 3 and the texts it
        // did get are freed.
        list.count = i + 1;
        r.pkg_name = in.name != nullptr ? swd::dup_text(in.name) : nullptr;
        r.pkg_ver = in.version != nullptr ? swd::dup_text(in.version) : nullptr;
        r.install_path = in.install_path != nullptr ? swd::dup_text(in.install_path) : nullptr;
        r.pkg_rel = in.release != nullptr ? swd::dup_text(in.release) : nullptr;
        // A null field in the source is allowed and stays null. Only a field that had text but got
        // no copy counts as a lack of memory.
        if ((in.name && !r.pkg_name) || (in.version && !r.pkg_ver) || (in.install_path && !r.install_path) ||
            (in.release && !r.pkg_rel))
            return ldpath::kNoMem;
        r.buildtime = 0;
        // The three flags below come straight from the installed-package query, so the record is
        // marked as having its attributes.
        r.attrs_known = 1;
        r.is_pi_pkg = in.is_pi != 0;
        r.is_optional_pkg = in.is_optional != 0;
        r.is_smu_pkg = in.is_smu != 0;
    }
    // The query's order is not relied on; the sort sets the order in which the packages enter the
    // string.
    rc = instcomm_ldpath_sort_package_list(list.list, static_cast<int32_t>(list.count), root, err.place());
    if (rc != 0) {
        LDP_DBG(0, "Error! Sorting packages failed %lx\n\n", rc);
        err.add("Failed to get a list of sorted packages from loadpath\n");
        return rc;
    }
    for (uint32_t i = 0; i < list.count; ++i)
        LDP_DBG(3, "pkg %s - %s - %s \n\n", ldpath::or_null(list.list[i].pkg_name),
                ldpath::or_null(list.list[i].pkg_ver), ldpath::or_null(list.list[i].install_path));
    ldpath::OwnedText str;
    rc = instcomm_ldpath_create_ldpath_str(list.list, list.count, &str.text, err.place());
    if (rc != 0) {
        LDP_DBG(0, "Error! Get ldpath string failed %lx\n\n", rc);
        err.add("Failed to generate loadpath string\n");
        return rc;
    }
    // Written before the links are updated. If the links then fail, the new file stays and the
    // caller gets the link step's result.
    rc = instcomm_ldpath_write_local_ldpath(str.text, root, static_cast<uint32_t>(vm_type), err.place());
    if (rc != 0) {
        LDP_DBG(0, "Error! Write local ldpath failed %lx\n\n", rc);
        return rc;
    }
    LDP_DBG(0, "Loadpath string - %s\n", str.text);
    if (update_symlinks) {
        // Links are made from the whole string rather than from a list of changes, because every
        // package in it counts as new here.
        rc = instcomm_ldpath_update_symlinks_from_ldpath_str(str.text, root, vm_type, card_type, err.place());
        if (rc != 0)
            LDP_DBG(0, "Error! update_symlinks_from_ldpath_str failed, %lx\n\n", rc);
    }
    return rc;
}

} // namespace

// The C entry for activate. The unnamed pointer parameter is accepted but not used. The work runs
// inside no_throw, since an exception must not pass through a C interface to the caller.
extern "C" LDPATH_API uint64_t instcomm_ldpath_acti_create_ldpath(char **rpms, uint32_t rpm_count, const char *root,
                                                                  const char *ldpath_str, char **new_ldpath_str,
                                                                  char **added_pkgs_str, char **replaced_pkgs_str,
                                                                  const void *, swprofile_pkg_info **bt_table,
                                                                  uint32_t bt_count, char **err_str)
{
    static constexpr char kOp[] = "instcomm_ldpath_acti_create_ldpath";
    ldpath::ErrText err;
    uint64_t rc = ldpath::no_throw([&]() -> uint64_t {
        return activate(rpms, rpm_count, root, ldpath_str, new_ldpath_str, added_pkgs_str, replaced_pkgs_str, bt_table,
                        bt_count, err);
    });
    // activate adds no text of its own when its array cannot be allocated, so this gives the
    // caller one. It must come before the texts are delivered.
    if (rc == ldpath::kNoMem)
        err.add("Failed to allocate memory\n");
    // Done for success and failure alike, so err_str is handled in one place whatever way the work
    // ended.
    err.deliver(err_str);
    LDP_DBG(1, "Leaving  function %s, rc = %lx\n", kOp, rc);
    return rc;
}

// The C entry for deactivate, with the same frame as the activation: run the work, deliver the
// texts, log the result. Its unnamed pointer is not used either.
extern "C" LDPATH_API uint64_t instcomm_ldpath_deacti_create_ldpath(char **pkgs, uint32_t pkg_count, const char *root,
                                                                    const char *ldpath_str, char **new_ldpath_str,
                                                                    char **removed_pkgs_str, const void *,
                                                                    char **err_str)
{
    static constexpr char kOp[] = "instcomm_ldpath_deacti_create_ldpath";
    ldpath::ErrText err;
    uint64_t rc = ldpath::no_throw([&]() -> uint64_t {
        return deactivate(pkgs, pkg_count, root, ldpath_str, new_ldpath_str, removed_pkgs_str, err);
    });
    err.deliver(err_str);
    LDP_DBG(1, "Leaving  function %s, rc = %lx\n", kOp, rc);
    return rc;
}

extern "C" LDPATH_API uint64_t instcomm_ldpath_add_ldpath_from_rpm_list(char **rpms, uint32_t rpm_count,
                                                                        const char *root, int32_t vm_type,
                                                                        bool update_symlinks, int32_t card_type)
{
    static constexpr char kOp[] = "instcomm_ldpath_add_ldpath_from_rpm_list";
    // The steps' texts are discarded: only the result tells a failure.
    ldpath::ErrText dropped;
    // The lambda captures by reference, which is sound because it is run before no_throw returns
    // its result and the arguments are still in scope.
    uint64_t rc = ldpath::no_throw(
        [&]() -> uint64_t { return add_local(rpms, rpm_count, root, vm_type, update_symlinks, card_type, dropped); });
    LDP_DBG(1, "Leaving  function %s, rc = %lx\n", kOp, rc);
    return rc;
}

extern "C" LDPATH_API uint64_t instcomm_ldpath_remove_ldpath_from_rpm_list(char **pkgs, uint32_t pkg_count,
                                                                           const char *root, int32_t vm_type,
                                                                           bool update_symlinks, int32_t card_type)
{
    static constexpr char kOp[] = "instcomm_ldpath_remove_ldpath_from_rpm_list";
    // This interface has no err_str, but the steps still need an object to put their texts in.
    ldpath::ErrText dropped;
    uint64_t rc = ldpath::no_throw([&]() -> uint64_t {
        return remove_local(pkgs, pkg_count, root, vm_type, update_symlinks, card_type, dropped);
    });
    LDP_DBG(1, "Leaving  function %s, rc = %lx\n", kOp, rc);
    return rc;
}

// The C entry for first_ldpath. The list pointer is ignored, as the packages come from the query
// under root; expected_count only sets the count that goes into that query.
extern "C" LDPATH_API uint64_t instcomm_ldpath_create_ldpath_from_rpm_list(const void *, int32_t expected_count,
                                                                           const char *root, int32_t vm_type,
                                                                           bool update_symlinks, int32_t card_type,
                                                                           char **err_str)
{
    static constexpr char kOp[] = "instcomm_ldpath_create_ldpath_from_rpm_list";
    LDP_DBG(1, "Entering function %s, zorv root %s, num rpms %d, update symlinks %d\n\n", kOp, ldpath::or_null(root),
            expected_count, update_symlinks ? 1 : 0);
    ldpath::ErrText err;
    uint64_t rc = ldpath::no_throw(
        [&]() -> uint64_t { return first_ldpath(expected_count, root, vm_type, update_symlinks, card_type, err); });
    // The texts collected by the steps reach the caller here, after the lists and strings of
    // first_ldpath have already been freed.
    err.deliver(err_str);
    LDP_DBG(0, "Leaving  function %s, rc = %lx\n\n", kOp, rc);
    return rc;
}
