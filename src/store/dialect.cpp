/*
 * Turns SQL written once into text for one database, in a single left-to-right pass: render hands
 * each braced name to quote, and numbers the question marks only for PostgreSQL. Everything else
 * is copied as it stands.
 */
#include "store/dialect.hpp"

#include <stdexcept>

namespace corvane::store {

std::string_view dialect_name(Dialect dialect) {
    switch (dialect) {
        case Dialect::sqlite:
            return "SQLite";
        case Dialect::postgresql:
            return "PostgreSQL";
        case Dialect::mysql:
            return "MySQL";
    }
    return "SQLite";
}

std::string quote(Dialect dialect, std::string_view identifier) {
    char mark = dialect == Dialect::mysql ? '`' : '"';
    std::string out;
    out.reserve(identifier.size() + 2);
    out += mark;
    for (char c : identifier) {
        if (c == mark)
            out += mark;
        out += c;
    }
    out += mark;
    return out;
}

std::string render(Dialect dialect, std::string_view sql) {
    std::string out;
    out.reserve(sql.size() + 16);
    int parameter = 0;
    for (std::size_t i = 0; i < sql.size(); ++i) {
        char c = sql[i];
        if (c == '{') {
            std::size_t end = sql.find('}', i);
            if (end == std::string_view::npos)
                throw std::logic_error("unclosed identifier in SQL: " + std::string(sql));
            std::string_view name = sql.substr(i + 1, end - i - 1);
            // Each side of the first dot is quoted by itself, so {e.status} gives "e"."status".
            // Quoted whole, it would be one identifier with a dot in it.
            std::size_t dot = name.find('.');
            if (dot == std::string_view::npos) {
                out += quote(dialect, name);
            } else {
                out += quote(dialect, name.substr(0, dot));
                out += '.';
                out += quote(dialect, name.substr(dot + 1));
            }
            // The loop's ++i then steps past the closing brace.
            i = end;
        } else if (c == '?' && dialect == Dialect::postgresql) {
            out += '$';
            // Numbering restarts at $1 in each call, so values are bound in the order of their
            // marks.
            out += std::to_string(++parameter);
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace corvane::store
