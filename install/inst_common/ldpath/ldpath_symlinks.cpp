// The symlink tree of the install view: every file of a file table linked at
// its view path to its real path, and the re-linking of changed packages.
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "ldpath_fs.h"
#include "ldpath_internal.h"
#include "ldpath_str.h"
#include "ldpath_table.h"
#include "ldpath_view.h"
#include "ldpath_view_internal.h"

namespace
{

// Links every entry of the table in table order; the first failure ends the
// walk (the links made before it stay).
uint64_t link_table(const file_table *table, char **err_str)
{
    static constexpr char kOp[] = "inst_ldpath_update_symlinks_from_file_table";
    ldpath::ErrText err;
    uint64_t rc = 0;
    if (table == nullptr) {
        LDP_DBG(0, "Error! file_table_p is NULL\n");
        err.add("Hit an unexpected NULL pointer while updating symlinks from file table\n");
        rc = ldpath::kNullArg;
    } else {
        LDP_DBG(1, "Entering function %s, table has %d files\n", kOp, static_cast<int>(table->file_num));
        // Insertion into a table drops a second file with the same view path, so the table order
        // does not decide which package wins here; that was settled while the table was filled.
        for (uint32_t i = 0; i < table->file_num; ++i) {
            const inst_file *f = table->files[i];
            LDP_DBG(3, "%d creating symlink from %s to %s\n", static_cast<int>(i), f->view_path, f->real_path);
            // The real path is the target and comes first; the view path is where the link is
            // made. The view path goes through on_node, the target is passed as the table holds
            // it. The temporary string lives until the call returns, so its c_str() is valid for
            // the whole call.
            rc = inst_symlink(f->real_path, ldpath::on_node(f->view_path).c_str());
            // The text names the failed pair, and the break keeps its result from being
            // overwritten by a later success.
            if (rc != 0) {
                LDP_DBG(0, "Error! failed to create symlink\n");
                err.add("Failed to create symlink %s -> %s\n", f->view_path, f->real_path);
                break;
            }
        }
    }
    err.deliver(err_str);
    LDP_DBG(1, "Leaving  function %s, rc = %lx\n", kOp, rc);
    return rc;
}

// Re-links each file of the changed packages to the file that wins its view
// path in the whole load path, or removes the view path when no package
// provides it any more.
uint64_t relink_changed(const file_table *changed, const file_table *whole)
{
    static constexpr char kOp[] = "inst_ldpath_update_changed_pkg_symlinks";
    if (changed == nullptr) {
        LDP_DBG(0, "Error! changed_file_table_p is NULL\n");
        return ldpath::kNullArg;
    }
    if (whole == nullptr) {
        LDP_DBG(0, "Error! ldpath_file_table_p is NULL\n");
        return ldpath::kNullArg;
    }
    LDP_DBG(1, "Entering function %s, table has %d files\n", kOp, static_cast<int>(changed->file_num));
    uint64_t rc = 0;
    // The changed table supplies the view paths to look at and nothing else. The real paths come
    // from the whole load path, because a changed package may be shadowed by one that stands
    // before it, or may have left the load path.
    for (uint32_t i = 0; i < changed->file_num; ++i) {
        const char *view = changed->files[i]->view_path;
        // Say packages A and B, in this order, both provide the view path of bin/x and B has
        // changed: the whole table holds A's file, so the link is made to A again. If A is then
        // dropped from the load path, the same lookup finds B's file.
        const inst_file *winner = instcomm_ldpath_find_file_by_view_path(whole, view);
        std::string on_node = ldpath::on_node(view);
        if (winner != nullptr) {
            LDP_DBG(3, "%d creating symlink from %s to %s\n", static_cast<int>(i), view, winner->real_path);
            rc = inst_symlink(winner->real_path, on_node.c_str());
            // As in link_table, the first failure ends the walk and the links handled before it
            // keep their new state.
            if (rc != 0) {
                LDP_DBG(0, "Error! failed to create symlink\n");
                LDP_DBG(0, "Error! Failed to update symlinks from table, %lx\n", rc);
                break;
            }
        } else {
            LDP_DBG(3, "%d deleting symlink %s\n", static_cast<int>(i), view);
            // The result of unlink is not looked at, so a removal does not alter rc, which is
            // still 0 here because a failed link has left the loop.
            unlink(on_node.c_str()); // a path that is already gone is no error
        }
    }
    LDP_DBG(1, "Leaving  function %s, rc = %lx\n", kOp, rc);
    return rc;
}

} // namespace

// Works in two stages: all files of the packages are gathered into one table, then the table is
// linked. The order of pkgs matters, since the file inserted first for a view path keeps it. No
// view path is removed here; links of packages that are not in the list stay as they are.
extern "C" LDPATH_API uint64_t instcomm_ldpath_update_symlinks_from_rpm_list(char **pkgs, int32_t pkg_count,
                                                                             const char *root, int32_t vm_type,
                                                                             int32_t card_type, char **err_str)
{
    static constexpr char kOp[] = "instcomm_ldpath_update_symlinks_from_rpm_list";
    return ldpath::no_throw([&]() -> uint64_t {
        ldpath::ErrText err;
        LDP_DBG(1, "Entering function %s, number of RPM packages %d\n", kOp, pkg_count);
        uint64_t rc = 0;
        if (pkgs == nullptr) {
            err.add("Hit an unexpected error while updating symlinks from RPM list\n");
            rc = ldpath::kNullArg;
        } else {
            // The holder is local to this branch, and no path below releases the table by hand.
            ldpath::TableHolder table;
            LDP_DBG(0, "Load file table from RPM packages\n");
            // Linking starts after the whole list has been loaded with success, so a package that
            // cannot be read stops the operation before link_table makes its first link. The
            // step's own text goes to the same ErrText as the general one added below.
            rc = instcomm_ldpath_load_files_from_rpm_list(&table.table, pkgs, pkg_count, root, vm_type, card_type,
                                                          err.place());
            if (rc != 0) {
                LDP_DBG(0, "Error! Failed to load files from rpm list, %lx\n", rc);
                err.add("Failed to load files from RPM list\n");
            } else {
                LDP_DBG(0, "Update symlinks\n");
                rc = link_table(table.table, err.place());
                if (rc != 0) {
                    LDP_DBG(0, "Error! Failed to update symlinks from table, %lx\n", rc);
                    err.add("Failed to update symlinks from file table\n");
                } else {
                    LDP_DBG(0, "Done (symlinks updated)\n");
                }
            }
        }
        err.deliver(err_str);
        LDP_DBG(1, "Leaving  function %s, rc = %lx\n", kOp, rc);
        return rc;
    });
}

extern "C" LDPATH_API uint64_t instcomm_ldpath_update_symlinks_from_ldpath_str(const char *ldpath_str, const char *root,
                                                                               int32_t vm_type, int32_t card_type,
                                                                               char **err_str)
{
    static constexpr char kOp[] = "instcomm_ldpath_update_symlinks_from_ldpath_str";
    return ldpath::no_throw([&]() -> uint64_t {
        ldpath::ErrText err;
        LDP_DBG(1, "Entering function %s, ldpath '%s' \n", kOp, ldpath::or_null(ldpath_str));
        uint64_t rc = 0;
        // Declared ahead of the checks because the split in the else-if condition fills it and the
        // last branch uses it. The copies made by the split must stay valid until the linking call
        // has returned.
        ldpath::Elements pkgs;
        if (ldpath_str == nullptr) {
            err.add("Hit an unexpected NULL pointer while updating symlinks from loadpath string\n");
            rc = ldpath::kNullArg;
        } else if ((rc = instcomm_ldpath_get_packages_from_ldpath_str(ldpath_str, &pkgs.list, &pkgs.count,
                                                                      err.place())) != 0) {
            LDP_DBG(0, "Error! inst_ldpath_get_packages_from_ldpath_str failed, %lx\n", rc);
            err.add("Failed to get package list from loadpath\n");
        } else {
            // A string without elements, such as "" or ":", arrives here as a null list with the
            // split's result 0; the called function answers a null list with kNullArg.
            rc = instcomm_ldpath_update_symlinks_from_rpm_list(pkgs.list, pkgs.count, root, vm_type, card_type,
                                                               err.place());
            if (rc != 0)
                LDP_DBG(0, "Error! inst_ldpath_update_symlinks_from_rpm_list failed, %lx\n", rc);
        }
        err.deliver(err_str);
        LDP_DBG(1, "Leaving  function %s, rc = %lx\n", kOp, rc);
        return rc;
    });
}

// Needs two load paths: changed_ldpath_str tells which view paths may have to move, ldpath_str
// tells who owns them now. For a removed package the caller names it in the first and leaves it
// out of the second, which makes relink_changed delete the view paths that no other package
// provides.
extern "C" LDPATH_API uint64_t instcomm_ldpath_update_pkg_symlinks(const char *changed_ldpath_str,
                                                                   const char *ldpath_str, const char *root,
                                                                   int32_t vm_type, int32_t card_type)
{
    static constexpr char kOp[] = "instcomm_ldpath_update_pkg_symlinks";
    return ldpath::no_throw([&]() -> uint64_t {
        LDP_DBG(1, "Entering function %s, ldpath '%s' \n", kOp, ldpath::or_null(ldpath_str));
        // The steps' texts are not handed back: this operation reports
        // through its result only.
        ldpath::ErrText dropped;
        uint64_t rc = 0;
        ldpath::Elements whole, changed;
        ldpath::TableHolder changed_table, whole_table;
        // The two strings are treated differently when null: a missing load path is refused here,
        // while a missing changed string passes the split with 0 and leaves the list and count of
        // changed as they were set up.
        if (ldpath_str == nullptr) {
            LDP_DBG(0, "Error! Loadpath string is NULL\n");
            rc = ldpath::kNullArg;
        } else if ((rc = instcomm_ldpath_get_packages_from_ldpath_str(ldpath_str, &whole.list, &whole.count,
                                                                      dropped.place())) != 0 ||
                   (rc = instcomm_ldpath_get_packages_from_ldpath_str(changed_ldpath_str, &changed.list, &changed.count,
                                                                      dropped.place())) != 0) {
            LDP_DBG(0, "Error! inst_ldpath_get_packages_from_ldpath_str failed, %lx\n", rc);
        } else {
            LDP_DBG(2, "Loading files from changed RPMs\n");
            // Both tables are loaded with the same root, VM type and card type. The view paths are
            // built from these and later compared as plain text, so a difference in one of them
            // would let files that belong together look unrelated.
            rc = instcomm_ldpath_load_files_from_rpm_list(&changed_table.table, changed.list, changed.count, root,
                                                          vm_type, card_type, dropped.place());
            if (rc == 0) {
                LDP_DBG(2, "Loading files from ldpath\n");
                // This list is in precedence order and is loaded in full, not just for the changed
                // packages, since the table must be able to name the winner of a view path from
                // any package.
                rc = instcomm_ldpath_load_files_from_rpm_list(&whole_table.table, whole.list, whole.count, root,
                                                              vm_type, card_type, dropped.place());
            }
            if (rc != 0) {
                LDP_DBG(0, "Error! Failed to load files from rpm list, %lx\n", rc);
            } else {
                LDP_DBG(2, "Update changed pkg symlinks\n");
                // Reached when both tables are complete. A whole table that lacked some packages
                // would be dangerous here: relink_changed would take their files for no longer
                // provided and unlink them.
                rc = relink_changed(changed_table.table, whole_table.table);
            }
        }
        LDP_DBG(1, "Leaving  function %s, rc = %lx\n", kOp, rc);
        return rc;
    });
}
