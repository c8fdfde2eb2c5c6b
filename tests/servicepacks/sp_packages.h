// Test package files: real RPMs with the system's own tags, built once per
// test suite into a temporary directory of their own.
#pragma once

#include "rpm_fixture.h"
#include "swd_test_support.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace sptest
{

// A router-plane package with its supported cards ("" for none), install
// prefix, VM type and presence.
inline swdfixture::RpmRecipe pkg_recipe(const std::string &name, const std::string &version, const std::string &cards,
                                        const std::string &prefix, const std::string &vmtype = "zorv",
                                        const std::string &presence = "mandatory", const std::string &type = "PACKAGE")
{
    swdfixture::RpmRecipe s;
    s.name = name;
    s.version = version;
    s.release = "r1";
    s.group = "YOSS-ZORV";
    s.prefixes = {prefix};
    s.files = {{(prefix == "/" ? "/opt/" + name : prefix) + "/rp/" + name + ".txt", name + "\n"}};
    s.tags = {{"VMTYPE", vmtype}, {"PACKAGETYPE", type}, {"PACKAGEPRESENCE", presence}};
    if (!cards.empty())
        s.tags.push_back({"SUPPCARDS", cards});
    return s;
}

// Package files by key, removed with the object.
class PackageFiles
{
  public:
    explicit PackageFiles(const std::vector<std::pair<std::string, swdfixture::RpmRecipe>> &recipes)
    {
        const char *tmp = std::getenv("TMPDIR");
        std::string t = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/swdpkgs.XXXXXX";
        if (mkdtemp(t.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        dir_ = t;
        // rpmbuild keeps its own files under $HOME.
        swdtest::ScopedEnv home("HOME", dir_);
        for (const auto &[key, recipe] : recipes)
            files_[key] = swdfixture::build_rpm(recipe, dir_);
    }
    ~PackageFiles() { std::filesystem::remove_all(dir_); }
    PackageFiles(const PackageFiles &) = delete;
    PackageFiles &operator=(const PackageFiles &) = delete;
    const std::string &operator[](const std::string &key) const { return files_.at(key); }
    const std::string &dir() const { return dir_; }

  private:
    std::string dir_;
    std::map<std::string, std::string> files_;
};

} // namespace sptest
