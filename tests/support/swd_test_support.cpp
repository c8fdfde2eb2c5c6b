#include "swd_test_support.h"

#include "platform.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace swdtest {

TempRoot::TempRoot()
{
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/swdtest.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    if (const char *r = getenv("SWDEPLOY_ROOT")) {
        had_root_ = true;
        saved_root_ = r;
    }
    setenv("SWDEPLOY_ROOT", dir_.c_str(), 1);
}

TempRoot::~TempRoot()
{
    if (had_root_)
        setenv("SWDEPLOY_ROOT", saved_root_.c_str(), 1);
    else
        unsetenv("SWDEPLOY_ROOT");
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

void TempRoot::write(const std::string &abs, const std::string &content) const { write_file(path(abs), content); }
std::string TempRoot::read(const std::string &abs) const { return read_file(path(abs)); }

ScopedEnv::ScopedEnv(const char *name, const std::string &value) : name_(name)
{
    if (const char *v = getenv(name)) {
        had_ = true;
        saved_ = v;
    }
    setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv()
{
    if (had_)
        setenv(name_.c_str(), saved_.c_str(), 1);
    else
        unsetenv(name_.c_str());
}

ScopedRouter::ScopedRouter(const TempRoot &root, const swd::RouterConf &conf, const std::string &self)
{
    // A file of its own each time, so that no reader mistakes it for the last.
    static int serial = 0;
    path_ = root.path("/etc/router-" + std::to_string(++serial) + ".conf");
    write_file(path_, conf.print());
    conf_ = std::make_unique<ScopedEnv>("SWDEPLOY_ROUTER_CONF", path_);
    node_ = std::make_unique<ScopedEnv>("SWDEPLOY_NODE", self);
    platform_reload();
}

ScopedRouter::~ScopedRouter()
{
    node_.reset();
    conf_.reset();
    platform_reload();
}

void provision_node(const TempRoot &root, const swd::RouterConf &conf, const std::string &node_name,
                    const swd::NodeRootOptions &options)
{
    std::string err = swd::provision_node_root(root.dir(), conf, node_name, options);
    if (!err.empty())
        throw std::runtime_error("cannot provision " + root.dir() + ": " + err);
}

void make_dirs(const std::string &path) { fs::create_directories(path); }

void write_file(const std::string &path, const std::string &content)
{
    fs::path p(path);
    if (p.has_parent_path())
        fs::create_directories(p.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace swdtest
