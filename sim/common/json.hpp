// A small JSON value for the simulated router's control protocol and the
// plane simulator's state file: null, booleans, integers, texts, arrays and
// objects (keys kept sorted).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace simcommon
{

class Json
{
  public:
    using Array = std::vector<Json>;
    using Object = std::map<std::string, Json>;

    Json() = default;
    Json(std::nullptr_t) {}
    Json(bool b) : v_(b) {}
    Json(int v) : v_(int64_t(v)) {}
    Json(int64_t v) : v_(v) {}
    Json(uint32_t v) : v_(int64_t(v)) {}
    Json(uint64_t v) : v_(int64_t(v)) {}
    Json(const char *s) : v_(std::string(s)) {}
    Json(std::string s) : v_(std::move(s)) {}
    Json(std::string_view s) : v_(std::string(s)) {}
    Json(Array a) : v_(std::move(a)) {}
    Json(Object o) : v_(std::move(o)) {}

    bool is_null() const { return v_.index() == 0; }
    bool is_bool() const { return v_.index() == 1; }
    bool is_int() const { return v_.index() == 2; }
    bool is_string() const { return v_.index() == 3; }
    bool is_array() const { return v_.index() == 4; }
    bool is_object() const { return v_.index() == 5; }

    // Values with a fallback when the kind differs.
    bool as_bool(bool d = false) const;
    int64_t as_int(int64_t d = 0) const;
    std::string as_string(std::string d = "") const;
    const Array &as_array() const;
    const Object &as_object() const;
    Array &array();   // makes it an array when it is not
    Object &object(); // makes it an object when it is not

    // Member of an object (null when absent or not an object).
    const Json &operator[](std::string_view key) const;
    Json &operator[](const std::string &key) { return object()[key]; }
    bool has(std::string_view key) const;
    void push(Json v) { array().push_back(std::move(v)); }

    std::string dump() const; // one line
    static std::optional<Json> parse(std::string_view text);

    bool operator==(const Json &o) const = default;

  private:
    std::variant<std::monostate, bool, int64_t, std::string, Array, Object> v_;
};

// Texts of an array of texts.
std::vector<std::string> strings_of(const Json &j);
Json json_strings(const std::vector<std::string> &v);

} // namespace simcommon
