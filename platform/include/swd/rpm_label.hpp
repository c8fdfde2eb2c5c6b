// The NAME, VERSION and RELEASE of a package, as rpm itself allows them to
// be built: letters and digits, in NAME also "._+-" (not first: NAME starts
// with a letter, a digit or "_"), in VERSION and RELEASE also "._+~^". rpm
// also lets macro text ("%{...}") through, which it expands wherever it
// reads the name again; it is refused here with every other character. A
// package outside these sets is refused before it is added or prepared: its
// name reaches rpm's command line, the load path and the nodes' checks, and
// once installed it could be neither checked nor erased by name.
#pragma once

#include <string>
#include <string_view>

namespace swd
{

namespace rpm_label_detail
{
constexpr bool alnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
constexpr bool only(std::string_view s, std::string_view extra)
{
    for (char c : s)
        if (!alnum(c) && extra.find(c) == std::string_view::npos)
            return false;
    return true;
}
} // namespace rpm_label_detail

constexpr bool rpm_name_ok(std::string_view name)
{
    return !name.empty() && (rpm_label_detail::alnum(name.front()) || name.front() == '_') &&
           rpm_label_detail::only(name, "._+-");
}

// VERSION and RELEASE.
constexpr bool rpm_version_ok(std::string_view text)
{
    return !text.empty() && rpm_label_detail::only(text, "._+~^");
}

// "" when the package's NAME, VERSION and RELEASE are all allowed; else the
// refusal of `package` (its file, as the operator named it) naming the first
// tag that is not, with its value.
inline std::string rpm_label_refusal(std::string_view package, std::string_view name, std::string_view version,
                                     std::string_view release)
{
    std::string_view tag, value;
    if (!rpm_name_ok(name))
        tag = "NAME", value = name;
    else if (!rpm_version_ok(version))
        tag = "VERSION", value = version;
    else if (!rpm_version_ok(release))
        tag = "RELEASE", value = release;
    else
        return "";
    std::string out = "package ";
    out.append(package).append(" is refused: its ").append(tag).append(" \"").append(value);
    out += "\" holds characters a package may not have";
    return out;
}

} // namespace swd
