// Helpers of the install-view tests: file tables built entry by entry, a
// fake rpm that answers the file-list query from prepared outputs, and the
// install view as the tests read it back.
#pragma once

#include "ldpath_table.h"
#include "ldpath_view.h"
#include "swd_test_support.h"

#include <memory>
#include <string>
#include <vector>

namespace viewtest
{

constexpr const char *kPkgRoot = "/opt/ostrela/ZORV/packages";

// A file table released at the end of the scope.
struct Table {
    file_table *t = nullptr;
    Table();
    ~Table() { instcomm_file_table_delete(&t); }
    Table(const Table &) = delete;
    Table &operator=(const Table &) = delete;
    // Inserts "<package root>/<pkg>/<rel>" with VM type 3 and card type 0.
    uint64_t add(const std::string &pkg, const std::string &rel, const std::string &md5 = "");
};

// One changed-file list released at the end of the scope.
struct Diffs {
    file_diff *list = nullptr;
    uint32_t count = 0;
    ~Diffs() { instcomm_ldpath_free_file_diff_list(&list, count); }
};

// A fake "rpm" first on PATH: "rpm ... <pkg>" prints the output prepared for
// that package and exits 0, or exits 1 when none was prepared. Every call's
// arguments are kept, one line each.
class FakeRpm
{
  public:
    explicit FakeRpm(const swdtest::TempRoot &root);
    // Output lines "FILE <path> MODE <mode> FLAGS <flags> MD5 <md5> " for the
    // package.
    void answer(const std::string &pkg, const std::string &output);
    // The files of a package below its package directory: "rel" entries
    // become regular files with a digest made from `md5_seed` and the path.
    void files(const std::string &pkg, const std::vector<std::string> &rels, const std::string &md5_seed = "d");
    std::vector<std::string> calls() const;

  private:
    std::string dir_;
    std::unique_ptr<swdtest::ScopedEnv> path_;
};

// Target of the link at a view path below the node root ("" when there is no
// link).
std::string link_at(const swdtest::TempRoot &root, const std::string &view_path);

// Creates a marker file below the node root.
void marker(const swdtest::TempRoot &root, const std::string &abs);

} // namespace viewtest
