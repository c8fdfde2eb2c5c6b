// Helpers shared by the tests of the install libraries: the platform's tools
// first on PATH, scripts, the packaging format and the install log.
#pragma once

#include "inst_string_list.h"
#include "instcomm_arch.h"
#include "swd_test_support.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace swdtest
{

// The folder of the platform's stand-in tools (the rpm, mount and umount fronts).
inline std::string platform_bin()
{
    return std::string(SWD_BUILD_DIR) + "/platform-bin";
}

inline bool contains(const std::string &hay, const std::string &needle)
{
    return hay.find(needle) != std::string::npos;
}

// A C string as text, "NULL" for a null pointer.
inline std::string str(const char *s)
{
    return s != nullptr ? s : "NULL";
}

// The install log of this process under the current node root.
inline std::string read_log(const TempRoot &root)
{
    return read_file(root.path("/var/log/install//") + program_invocation_short_name + ".log");
}

// Writes an executable script.
inline void write_script(const std::string &path, const std::string &body)
{
    write_file(path, "#!/bin/bash\n" + body);
    chmod(path.c_str(), 0755);
}

// Sets the packaging format for the scope of the object.
class ScopedFormat
{
  public:
    explicit ScopedFormat(bool new_fmt, const char *text = "YOSS-ZORV") : saved_(g_inst_pkg_fmt_info)
    {
        g_inst_pkg_fmt_info.is_new_pkg_fmt = new_fmt ? 1 : 0;
        std::snprintf(g_inst_pkg_fmt_info.pkg_fmt_ver, sizeof g_inst_pkg_fmt_info.pkg_fmt_ver, "%s",
                      new_fmt ? text : "");
    }
    ~ScopedFormat() { g_inst_pkg_fmt_info = saved_; }
    ScopedFormat(const ScopedFormat &) = delete;
    ScopedFormat &operator=(const ScopedFormat &) = delete;

  private:
    inst_pkg_fmt_info_t saved_;
};

// Puts `dirs` (in order) and then the platform's stand-in tools before PATH
// for the scope of the object.
class ToolPath
{
  public:
    explicit ToolPath(const std::vector<std::string> &dirs = {})
    {
        std::string path;
        for (const auto &d : dirs)
            path += d + ":";
        path += platform_bin() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
        env_ = std::make_unique<ScopedEnv>("PATH", path);
    }

  private:
    std::unique_ptr<ScopedEnv> env_;
};

// A heap string list as the library builds and takes them.
struct List {
    uint32_t count = 0;
    char **items = nullptr;

    List() = default;
    explicit List(const std::vector<std::string> &s)
    {
        count = static_cast<uint32_t>(s.size());
        items = static_cast<char **>(calloc(s.size() + 1, sizeof(char *)));
        for (size_t i = 0; i < s.size(); ++i)
            items[i] = strdup(s[i].c_str());
    }
    ~List() { inst_free_string_list(count, &items); }
    List(const List &) = delete;
    List &operator=(const List &) = delete;

    std::vector<std::string> strings() const
    {
        std::vector<std::string> out;
        for (uint32_t i = 0; items != nullptr && i < count; ++i)
            out.emplace_back(items[i] != nullptr ? items[i] : "(null)");
        return out;
    }
};

} // namespace swdtest
