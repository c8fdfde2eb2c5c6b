// The agent's node operations on a real node root: the prepare store and
// package repository under /install/swagent, rpm through the rpm front with
// argument vectors, the load path and view through libactiveview, and the
// checks of libswcommon.
#pragma once

#include "agent.hpp"
#include "node_procs.hpp"

#include <memory>

namespace swagent
{

struct KeptDiff;

class RootNodeOps : public NodeOps
{
  public:
    // card_type: libactiveview's index of the node's card type.
    explicit RootNodeOps(int32_t card_type, NodeProcs::LogFn log = {});
    ~RootNodeOps() override;

    std::string active_ldpath() override;
    Plan plan(const ChangeRecord &change, const std::string &current, const AgentState &state) override;
    uint64_t write_ldpath(const std::string &ldpath) override;
    uint64_t update_view(const std::string &from, const std::string &to) override;
    uint64_t restart_procs(const std::vector<ImpactedProc> &procs) override;
    uint64_t erase(const std::vector<std::string> &rpms) override;
    uint64_t erase_unused(const std::vector<std::string> &keep_ldpaths) override;
    std::optional<uint64_t> free_install_kb() override;
    uint64_t check_scratch_space(std::string *text) override;
    uint64_t restart_mask(const std::vector<std::string> &names, uint32_t *mask, std::string *text) override;
    uint64_t self_test(const std::string &master, const std::string &local, std::string *report,
                       bool *anomaly) override;
    void clean_prepare_store() override;
    std::optional<std::string> keep_prepared(const std::string &name, std::string *why) override;
    void drop_cached(const std::string &name) override;
    void mdata_cleanup() override;
    uint64_t apply_set(const std::string &target, const std::string &current) override;
    uint64_t boot_software(const SdrSoftware &sdr, std::string *why) override;
    DbDiff rpmdb_diff(const std::string &ldpath, const std::string &keep) override;
    uint64_t lay_rpmdb(const std::string &ldpath, const std::string &keep,
                       const std::map<std::string, std::string> &files, std::string *why) override;
    std::map<std::string, std::vector<std::string>> wrong_files(const std::string &ldpath) override;
    uint64_t relay_packages(const std::vector<std::string> &elements, const std::map<std::string, std::string> &files,
                            std::string *why) override;
    std::string first_ldpath() override;
    void drop_repo(const std::vector<std::string> &keep_ldpaths) override;
    void start_procs() override;
    void stop_procs() override;
    void respawn_procs() override;
    void watch_procs(std::function<void(int pid, int pidfd)> fn) override;
    std::vector<std::pair<std::string, int>> proc_pids() override;
    std::vector<std::string> wanted_procs() override;

  private:
    // Installs the elements the database lacks from the repository, else
    // from a copy of their file in `files`; one without a file fails the
    // call when `need_all`, else stays out. 0, or kRcFailed with *why.
    uint64_t install_lacking(const std::vector<std::string> &elements, const std::map<std::string, std::string> &files,
                             bool need_all, std::string *why);

    int32_t card_type_;
    NodeProcs procs_;
    // The file tables of the last change begun, for its view switch.
    std::unique_ptr<KeptDiff> kept_;
};

// Runs the program with the argument vector (no shell); its exit status,
// or -1 when it could not be started. Standard output goes to `out`, and
// standard error too unless `with_errors` is false (then it is dropped).
int run_program(const std::vector<std::string> &argv, std::string *out, bool with_errors = true);

// True when the file name names a package file of the element: the name
// less ".rpm" and its architecture is the element (NAME-VERSION-RELEASE)
// or, for an element of the old format (NAME-VERSION), the element, "-" and
// the release; never a longer version or release that begins alike.
bool repo_file_of(const std::string &file, const std::string &element);

// The restart types a package accepts, from its RESTARTTYPE and
// Installmethod (0 when the type is absent or unknown).
uint32_t restart_mask_of(const std::string &restart_type, const std::string &install_method);

} // namespace swagent
