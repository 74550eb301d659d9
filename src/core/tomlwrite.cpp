#include "core/tomlwrite.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/text.hpp"

namespace corvane::core::tomlwrite {

namespace {

bool is_bare_key_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

std::string basic_string(std::string_view s) {
    if (!text::is_valid_utf8(s))
        throw InvalidValue("TOML text must be valid UTF-8");
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case 0x08:
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case 0x0c:
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
                    out += buf;
                } else {
                    // Bytes of multi-byte UTF-8 sequences are all 0x80 or
                    // above, so non-ASCII text passes through unchanged.
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

std::string fraction(double d) {
    if (!std::isfinite(d))
        throw InvalidValue("TOML cannot hold infinite or missing numbers");
    // The shortest text that reads back as the same double, in the form
    // repr() gives: plain from 1e-4 up to 1e16, exponent form otherwise.
    const double magnitude = std::fabs(d);
    const bool plain = d == 0 || (magnitude >= 1e-4 && magnitude < 1e16);
    char buf[64];
    auto fmt = plain ? std::chars_format::fixed : std::chars_format::scientific;
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, fmt);
    if (ec != std::errc())
        throw InvalidValue("cannot write this fraction as TOML");
    // Exponent form comes as "1e+16" and "1.5e-07" already: a sign and at
    // least two digits.
    std::string out(buf, end);
    if (plain && out.find('.') == std::string::npos)
        out += ".0";
    return out;
}

std::string date(const std::chrono::year_month_day& d) {
    int y = static_cast<int>(d.year());
    if (!d.ok() || y < 1 || y > 9999) {
        throw InvalidValue("TOML dates are written for real days in the years 1 to 9999");
    }
    return iso_date(d);
}

const char* kind_name(const Value::Variant& v) {
    switch (v.index()) {
        case 0:
            return "an absent value";
        case 8:
            return "a table";
        default:
            return "this value";
    }
}

struct ValueWriter {
    std::string operator()(const Absent&) const { return wrong(Value()); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return fraction(d); }
    std::string operator()(const std::chrono::year_month_day& d) const { return date(d); }
    std::string operator()(const DateTime&) const {
        throw InvalidValue("date-times are not written by this tool; use a date");
    }
    std::string operator()(const std::string& s) const { return basic_string(s); }
    std::string operator()(const List& list) const {
        std::string out = "[";
        bool first = true;
        for (const Value& item : list) {
            if (item.is_absent() || item.is_table())
                wrong(item);
            if (!first)
                out += ", ";
            first = false;
            out += value(item);
        }
        out += "]";
        return out;
    }
    std::string operator()(const Table& t) const { return wrong(Value(t)); }

    [[noreturn]] static std::string wrong(const Value& v) {
        throw WrongType(std::string("cannot write ") + kind_name(v.get()) + " as TOML");
    }
};

std::string joined_path(const std::vector<std::string>& path) {
    std::string out;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (i)
            out += '.';
        out += key(path[i]);
    }
    return out;
}

void write_table(const Table& table, std::vector<std::string>& path,
                 std::vector<std::string>& lines) {
    for (const auto& [k, v] : table) {
        if (v.is_absent() || v.is_table() || v.is_list_of_tables())
            continue;
        lines.push_back(key(k) + " = " + value(v));
    }
    for (const auto& [k, v] : table) {
        if (v.is_table()) {
            path.push_back(k);
            lines.emplace_back();
            lines.push_back(fmt::format("[{}]", joined_path(path)));
            write_table(std::get<Table>(v.get()), path, lines);
            path.pop_back();
        } else if (v.is_list_of_tables()) {
            path.push_back(k);
            for (const Value& item : std::get<List>(v.get())) {
                lines.emplace_back();
                lines.push_back("[[" + joined_path(path) + "]]");
                write_table(std::get<Table>(item.get()), path, lines);
            }
            path.pop_back();
        }
    }
}

std::vector<std::string> header_lines(std::string_view header) {
    std::vector<std::string> lines;
    if (header.empty())
        return lines;
    if (!text::is_valid_utf8(header))
        throw InvalidValue("TOML comments must be valid UTF-8");
    std::vector<std::string> parts = text::split(header, '\n');
    // A closing line break ends the last line rather than starting one.
    if (parts.size() > 1 && parts.back().empty())
        parts.pop_back();
    for (const std::string& part : parts) {
        // A comment may hold tabs but no other control character.
        bool bad = std::any_of(part.begin(), part.end(), [](char ch) {
            auto c = static_cast<unsigned char>(ch);
            return (c < 0x20 && c != '\t') || c == 0x7f;
        });
        if (bad)
            throw InvalidValue("TOML comments cannot hold control characters");
        lines.push_back(part.empty() ? "#" : "# " + part);
    }
    return lines;
}

}  // namespace

Table::Table() = default;
Table::Table(const Table&) = default;
Table::Table(Table&&) noexcept = default;
Table& Table::operator=(const Table&) = default;
Table& Table::operator=(Table&&) noexcept = default;
Table::~Table() = default;

bool Table::empty() const {
    return m_entries.empty();
}
std::size_t Table::size() const {
    return m_entries.size();
}
Table::const_iterator Table::begin() const {
    return m_entries.begin();
}
Table::const_iterator Table::end() const {
    return m_entries.end();
}

Table::Table(std::initializer_list<Entry> entries) {
    for (const Entry& e : entries)
        set(e.first, e.second);
}

Table& Table::set(std::string k, Value v) {
    for (Entry& e : m_entries) {
        if (e.first == k) {
            e.second = std::move(v);
            return *this;
        }
    }
    m_entries.push_back(Entry{std::move(k), std::move(v)});
    return *this;
}

const Value* Table::find(std::string_view k) const {
    for (const Entry& e : m_entries) {
        if (e.first == k)
            return &e.second;
    }
    return nullptr;
}

bool Table::operator==(const Table& other) const {
    return m_entries == other.m_entries;
}

bool Value::operator==(const Value& other) const {
    return m_v == other.m_v;
}

bool Value::is_list_of_tables() const {
    const List* list = std::get_if<List>(&m_v);
    return list && !list->empty() &&
           std::all_of(list->begin(), list->end(), [](const Value& v) { return v.is_table(); });
}

std::string key(std::string_view k) {
    if (!k.empty() && std::all_of(k.begin(), k.end(), is_bare_key_char))
        return std::string(k);
    return basic_string(k);
}

std::string value(const Value& item) {
    return std::visit(ValueWriter{}, item.get());
}

std::string dumps(const Table& data, std::string_view header) {
    std::vector<std::string> lines = header_lines(header);
    std::vector<std::string> path;
    write_table(data, path, lines);

    auto first = std::find_if(lines.begin(), lines.end(), [](auto& l) { return !l.empty(); });
    auto last = std::find_if(lines.rbegin(), lines.rend(), [](auto& l) { return !l.empty(); });
    std::string out;
    if (first != lines.end()) {
        for (auto it = first; it != last.base(); ++it) {
            out += *it;
            out += '\n';
        }
    } else {
        out.push_back('\n');
    }
    return out;
}

}  // namespace corvane::core::tomlwrite
