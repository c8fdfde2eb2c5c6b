// The baseline every node of a simulated router starts from, read from the
// [simulation] section of the router configuration. The node agents (their
// local profiles) and the administration-plane simulator (master and
// committed profiles) both read it here, so that the first self test finds
// the same image on both sides.
//
//   base.image       image name                       (default zorv-image-7.0.1)
//   base.version     image version                    (default 7.0.1)
//   base.md5         MD5 of the image                 (default none)
//   base.lv_name     boot partition name              (default zorv_lv0)
//   base.image_rpms  the image's RPM fixtures, NAME-VERSION-RELEASE
//   base.packages    optional packages installed at node creation (same form)
//   base.format      packaging format: the fixtures' GROUP   (default YOSS-ZORV)
// Lists are separated by blanks or commas.
//
// A whole-system reload after a system upgrade boots every node into the
// upgraded image: the launcher writes that image (JSON: image, version,
// lv_name, image_rpms) into each node root at kBootImageFile before it starts
// the node again, and the agent takes it in place of the base.* image.
#pragma once

#include "json.hpp"
#include "swd/router_conf.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace simcommon
{

// The GROUP word of packages in the new packaging format.
inline constexpr std::string_view kNewFormatGroup = "YOSS-ZORV";

struct BaseImage {
    std::string image = "zorv-image-7.0.1";
    std::string version = "7.0.1";
    std::string md5;
    std::string lv_name = "zorv_lv0";
    std::vector<std::string> image_rpms;
    std::vector<std::string> packages;
    std::string format = std::string(kNewFormatGroup);

    bool new_format() const { return format == kNewFormatGroup; }
};

// The base.* keys of a [simulation] section; absent keys keep the defaults.
BaseImage read_base_image(const swd::ConfEntries &simulation);

// Node path of the agent's package repository: the files of the packages the
// node may boot again (its active, committed and boot sets). The launcher
// puts the baseline's package files there when it makes the node's root.
inline constexpr const char *kNodeRepoDir = "/install/swagent/repo";

// Node path of the image a system reload boots the node into.
inline constexpr const char *kBootImageFile = "/install/swagent/boot_image.json";
// The image fields of `boot` (a record as kBootImageFile holds it) over `b`;
// absent or empty fields keep b's.
void apply_boot_image(const Json &boot, BaseImage &b);

// An RPM name as a load-path element (NAME-VERSION-RELEASE): without ".rpm"
// and without an architecture suffix (profile entries and repository names
// may carry both).
std::string rpm_element(std::string rpm);

// Words of a list separated by blanks, tabs or commas; empty words dropped.
std::vector<std::string> split_words(std::string_view text);

// The words joined with `sep` between them.
std::string join_words(const std::vector<std::string> &words, std::string_view sep = " ");

// The lines of a text, each without its newline; a last line without one
// counts too.
std::vector<std::string> split_lines(std::string_view text);

} // namespace simcommon
