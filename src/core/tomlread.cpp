#include "core/tomlread.hpp"

#include <algorithm>

namespace corvane::core::tomlread {

std::vector<std::pair<std::string, const toml::node*>> in_file_order(const toml::table& table) {
    std::vector<std::pair<const toml::key*, const toml::node*>> entries;
    for (auto&& [key, value] : table)
        entries.emplace_back(&key, &value);
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.first->source().begin < b.first->source().begin;
    });
    std::vector<std::pair<std::string, const toml::node*>> out;
    for (const auto& [key, value] : entries)
        out.emplace_back(std::string(key->str()), value);
    return out;
}

std::optional<std::vector<std::string>> text_list(const toml::node& node) {
    const toml::array* array = node.as_array();
    if (!array)
        return std::nullopt;
    std::vector<std::string> out;
    out.reserve(array->size());
    for (const toml::node& item : *array) {
        const toml::value<std::string>* value = item.as_string();
        if (!value)
            return std::nullopt;
        out.push_back(value->get());
    }
    return out;
}

std::string quoted_keys(std::vector<std::string> keys) {
    std::sort(keys.begin(), keys.end());
    std::string out;
    for (const std::string& key : keys)
        out += (out.empty() ? "'" : ", '") + key + "'";
    return out;
}

std::string error_text(const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return std::string(e.description()) + " (at line " + std::to_string(at.line) + ", column " +
           std::to_string(at.column) + ")";
}

}  // namespace corvane::core::tomlread
