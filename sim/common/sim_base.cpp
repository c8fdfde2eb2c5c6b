/*
 * Turns text into baseline values: small helpers cut package names, lists and texts into pieces,
 * and two image functions fill one BaseImage in layers. read_base_image lays the configuration's
 * keys over the struct's defaults; apply_boot_image then lays a boot record over that result. No
 * state is kept and no error reported: an absent key leaves what was there.
 */
#include "sim_base.hpp"

#include <cstring>

namespace simcommon
{

std::string rpm_element(std::string rpm)
{
    // ".rpm" has to go first, as the architecture ends the name only without it:
    // "foo-1.0-2.x86_64.rpm" becomes "foo-1.0-2".
    if (rpm.size() > 4 && rpm.compare(rpm.size() - 4, 4, ".rpm") == 0)
        rpm.resize(rpm.size() - 4);
    for (const char *arch : {".x86_64", ".noarch", ".i686", ".aarch64", ".arm"}) {
        const size_t l = std::strlen(arch);
        if (rpm.size() > l && rpm.compare(rpm.size() - l, l, arch) == 0)
            return rpm.substr(0, rpm.size() - l);
    }
    return rpm;
}

std::string join_words(const std::vector<std::string> &words, std::string_view sep)
{
    std::string out;
    for (const std::string &w : words) {
        if (!out.empty())
            out += sep;
        out += w;
    }
    return out;
}

std::vector<std::string> split_words(std::string_view text)
{
    std::vector<std::string> out;
    size_t start = 0;
    // Runs one step past the end so that the last word is closed too; the size test must come
    // before text[i]. In "a, b" the blank finds i == start and adds nothing.
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == ' ' || text[i] == ',' || text[i] == '\t') {
            if (i > start)
                out.emplace_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

std::vector<std::string> split_lines(std::string_view text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        out.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

BaseImage read_base_image(const swd::ConfEntries &simulation)
{
    BaseImage b;
    // A key that is present but empty does replace the default here, unlike in apply_boot_image.
    auto take = [&](std::string_view key, std::string &into) {
        if (const std::string *v = simulation.find(key))
            into = *v;
    };
    take("base.image", b.image);
    take("base.version", b.version);
    take("base.md5", b.md5);
    take("base.lv_name", b.lv_name);
    take("base.format", b.format);
    if (const std::string *v = simulation.find("base.image_rpms"))
        b.image_rpms = split_words(*v);
    if (const std::string *v = simulation.find("base.packages"))
        b.packages = split_words(*v);
    return b;
}

void apply_boot_image(const Json &boot, BaseImage &b)
{
    auto take = [&](const char *key, std::string &into) {
        if (std::string v = boot[key].as_string(); !v.empty())
            into = v;
    };
    take("image", b.image);
    take("version", b.version);
    take("lv_name", b.lv_name);
    if (boot["image_rpms"].is_array() && !boot["image_rpms"].as_array().empty()) {
        // The record's list replaces the configured one whole; packages, md5 and format stay as
        // configured.
        b.image_rpms.clear();
        for (const Json &n : boot["image_rpms"].as_array())
            b.image_rpms.push_back(n.as_string());
    }
}

} // namespace simcommon
