// Shared test helpers: a temporary node root per test, the router it belongs
// to, and small file helpers.
#pragma once

#include "event_manager.h"
#include "regtree.h"
#include "swd/provision.hpp"
#include "swd/router_conf.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace swdtest
{

// Makes a fresh directory under $TMPDIR (or /tmp), points SWDEPLOY_ROOT at it
// (swd::set_env) and removes it again at the end of the test. Tests never
// write outside it.
class TempRoot
{
  public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot &) = delete;
    TempRoot &operator=(const TempRoot &) = delete;

    const std::string &dir() const { return dir_; }
    // dir() + abs (abs starts with '/').
    std::string path(const std::string &abs) const { return dir_ + abs; }
    // Writes a file under the root, creating its parent directories.
    void write(const std::string &abs, const std::string &content) const;
    std::string read(const std::string &abs) const;

  private:
    std::string dir_;
    std::optional<std::string> saved_root_;
};

// Test fixture that gives every test its own TempRoot.
class RootedTest : public ::testing::Test
{
  protected:
    TempRoot root;
};

// Sets an environment variable for the scope of the object (swd::set_env:
// threads of the code under test may be reading the environment).
class ScopedEnv
{
  public:
    ScopedEnv(const char *name, const std::string &value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

  private:
    std::string name_;
    std::optional<std::string> saved_;
};

// Writes the router configuration to a new file under the root and points
// $SWDEPLOY_ROUTER_CONF at it, and $SWDEPLOY_NODE at `self` ("": the first
// node that runs the daemon), for the scope of the object. Hold it in a
// std::optional and emplace() to replace it: the old one must restore the
// environment before the new one sets it.
class ScopedRouter
{
  public:
    ScopedRouter(const TempRoot &root, const swd::RouterConf &conf, const std::string &self = "");
    ~ScopedRouter();
    ScopedRouter(const ScopedRouter &) = delete;
    ScopedRouter &operator=(const ScopedRouter &) = delete;

    const std::string &path() const { return path_; }

  private:
    std::string path_;
    std::unique_ptr<ScopedEnv> conf_, node_;
};

// Provisions the root as node `node_name` of the router
// (swd::provision_node_root); throws on failure.
void provision_node(const TempRoot &root, const swd::RouterConf &conf = {}, const std::string &node_name = "",
                    const swd::NodeRootOptions &options = {});

// A connected Unix stream socket to `path` (a blocking connect; a path too
// long for sun_path is reached through its directory), or -1 with errno set.
int connect_unix(const std::string &path);

void write_file(const std::string &path, const std::string &content);
// Appends in one write, so that a reader following the file never sees it
// shrink (the simulation control file).
void append_file(const std::string &path, const std::string &content);

// A router number (1..254) that no other test process on this host holds:
// `wanted` when it is free, else the next free one. Router numbers choose a
// router's node addresses and multicast groups, so two tests on one number
// would hear each other's packets. The claim (simcommon's, the one routers
// started by hand with simrouter take too) lasts until the process exits; the
// processes it starts are given the number, and a simrouter among them finds
// the number claimed by its ancestor.
uint32_t claim_router(uint32_t wanted);
// Whether this process may make a network namespace of its own (a child
// tries), as a simulated router does by default; a test router written where
// it may not says "netns = no".
bool can_make_netns();
// Runs `body` in a child process with a mount namespace of its own, where
// file systems of fixed sizes can be mounted (mount_tmpfs), and gives back
// the text the body returned. Nothing when no mount namespace can be made
// (not root).
std::optional<std::string> in_mount_namespace(const std::function<std::string()> &body);
// A tmpfs of `kb` kilobytes (a multiple of 4) at the path, made when missing,
// with `options` ("mode=0700") added; false on failure.
bool mount_tmpfs(const std::string &path, unsigned kb, const std::string &options = "");
// Opens the run directory `run` and every directory below it to all users
// (mode 0755), as an administrator may: for tests whose second user reaches
// the sockets there. The platform makes them for their user alone.
void open_run_dir(const std::string &run);
std::string read_file(const std::string &path);
void make_dirs(const std::string &path);
// This process's node as the simulation control file and the node agents
// name it ("0/RP0/VM0"); "" when the node is not known.
std::string own_node_name();
// User plus system CPU time that process `pid` has used so far, in seconds
// (-1 when its /proc entry cannot be read).
double cpu_seconds(pid_t pid);

// A data manager of the system database under `root`, answering reads with
// `get` on a reactor thread of its own until stop() or destruction.
class DataManagerThread
{
  public:
    DataManagerThread() = default;
    DataManagerThread(const DataManagerThread &) = delete;
    DataManagerThread &operator=(const DataManagerThread &) = delete;
    ~DataManagerThread() { stop(); }
    // "" or what failed.
    std::string start(const char *root, regtree_edm_fn_t get, regtree_edm_fn_t list = nullptr,
                      regtree_edm_fn_t datalist = nullptr);
    void stop();

  private:
    event_manager_t *evm_ = nullptr;
    regtree_conn_t *dm_ = nullptr;
    std::thread server_;
};

// Ends the test program with _Exit once its results are written (after the
// leak check under the sanitizers), as the daemon ends: for programs whose
// libraries keep threads running, which would otherwise log into what the
// static destructors freed. Call once, before RUN_ALL_TESTS.
void exit_after_results();

} // namespace swdtest
