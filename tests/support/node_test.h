// A test fixture with a node root of its own (provisioned as the router's own
// node: scripts, marker, rpm database), a directory of fake tools and then
// the platform's tools first on PATH, the packaging format, the install log,
// and test packages with the system's own tags built into the root and
// installed into its rpm database.
#pragma once

#include "input_fixture.h"
#include "install_test_util.h"
#include "instcomm_rpm_cache.h"
#include "rpm_db.h"
#include "rpm_fixture.h"
#include "swd_test_support.h"

#include <optional>
#include <string>
#include <vector>

namespace swdtest
{

// What a test package is made of.
struct PkgRecipe {
    std::string name;
    std::string version = "1.0";
    std::string release = "r1";
    std::string type = "PACKAGE";       // PACKAGETYPE (new format) / GROUP item 4 (old)
    std::string presence = "MANDATORY"; // PACKAGEPRESENCE / GROUP item 5
    std::string zorv_release = "7.1";
    std::vector<std::string> requires_;
    std::vector<std::string> provides;
    std::vector<std::string> obsoletes;
    std::string file_name;
    std::string restart = "proc"; // RESTARTTYPE (new format)
};

class NodeTest : public RootedTest
{
  protected:
    // new_fmt: the packaging format in force; admin_plane: the root gets the
    // administration plane's view of the scripts.
    explicit NodeTest(bool new_fmt = true, bool admin_plane = false) : fmt_(new_fmt)
    {
        swd::NodeRootOptions options;
        options.admin_plane = admin_plane;
        provision_node(root, {}, "", options);
        path_.emplace(std::vector<std::string>{root.path("/fakebin")});
    }
    ~NodeTest() override { instcomm_rpm_cleanup_rpm_mdata_list(); }

    std::string log() const { return read_log(root); }

    // Puts an executable script first on PATH under the given name.
    void fake_tool(const std::string &name, const std::string &body) const
    {
        write_script(root.path("/fakebin/" + name), body);
    }

    // Builds the package in <root>/pkgs (new format: own tags; old format:
    // the attributes in its GROUP) and returns its path.
    std::string rpm(const PkgRecipe &recipe, bool new_fmt = true) const
    {
        swdfixture::RpmRecipe s;
        s.name = recipe.name;
        s.version = recipe.version;
        s.release = recipe.release;
        s.requires_ = recipe.requires_;
        s.provides = recipe.provides;
        s.obsoletes = recipe.obsoletes;
        s.file_name = recipe.file_name;
        s.files = {{"/opt/" + recipe.name + "/data.txt", recipe.name + "\n"}};
        if (new_fmt) {
            s.group = "YOSS-ZORV";
            s.tags = {{"SUPPCARDS", "RP,LC"},
                      {"VMTYPE", "zorv"},
                      {"PACKAGETYPE", recipe.type},
                      {"PACKAGEPRESENCE", recipe.presence},
                      {"RESTARTTYPE", recipe.restart},
                      {"PIPD", "PD"},
                      {"CARDTYPE", "rp"},
                      {"OSTRELAHW", "quilvane"},
                      {"Installmethod", "inst"},
                      {"ZORVRELEASE", recipe.zorv_release},
                      {"PARENTVERSION", "1.0"}};
        } else {
            s.group = "YOSS-ZORV/Zorv/quilvane/rp/" + recipe.type + "/" + recipe.presence + "/PD/p/i";
        }
        return swdfixture::build_rpm(s, root.path("/pkgs"));
    }

    // Installs package files into the node root's database with the real rpm.
    void install(const std::vector<std::string> &files) const { install_rpms(files); }

  private:
    ScopedFormat fmt_;
    std::optional<ToolPath> path_;
};

} // namespace swdtest
