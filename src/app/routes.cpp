/*
 * Turns the rows of ROUTE_TABLE into the server's routes. Handler modules mount handlers by method
 * and path, and RouteTable keeps them under the row's number. Building then walks the table,
 * compiles each mounted row's path into a regular expression with a list of parameter kinds, and
 * wraps the handler so that it gets typed parameters instead of raw match groups. The n-th kind
 * belongs to the n-th capture group, a pairing that the path compiler and the wrapper must both
 * keep. An unknown path or a second mount throws while the routes are being set up.
 */
#include "app/routes.hpp"

#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "app/audit_api.hpp"
#include "app/clients_api.hpp"
#include "app/context.hpp"
#include "app/documents_api.hpp"
#include "app/frame.hpp"
#include "app/inboxes_api.hpp"
#include "app/register_api.hpp"
#include "app/settings_api.hpp"
#include "app/statements_api.hpp"

namespace corvane::app {

namespace {

enum class Kind { number, text };

struct Parameter {
    std::string_view word;
    std::string_view pattern;
    Kind kind;
};

// No pattern holds a group of its own, so one parameter is exactly one capture group. The digit
// limits keep numbers small: ID ends at 999999999, which fits the int64_t it becomes. KEY is text
// because of its optional "e".
constexpr std::array<Parameter, 5> PARAMETERS = {{
    {"ID", "[0-9]{1,9}", Kind::number},
    {"PAGE", "[0-9]{1,5}", Kind::number},
    {"VALUE", "[a-z][a-z0-9_]{0,49}", Kind::text},
    {"NAME", "[A-Za-z0-9][A-Za-z0-9_.\\-]{0,39}", Kind::text},
    {"KEY", "e?[0-9]{1,9}", Kind::text},
}};

bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// Puts a backslash before characters that could mean something to the regular expression: "a.b"
// becomes "a\.b", while "built-in" stays as it is.
std::string literal(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (!is_word_char(c) && c != '/')
            out += '\\';
        out += c;
    }
    return out;
}

// The kinds of a table path's parameters, in order; and its pattern.
struct Compiled {
    std::string pattern;
    std::vector<Kind> kinds;
};

// Works segment by segment: "/api/documents/ID/pages/PAGE" gives
// "/api/documents/([0-9]{1,9})/pages/([0-9]{1,5})" and two number kinds. The leading slash makes
// an empty first segment, so the slash is put back before the second one.
Compiled compile(std::string_view path) {
    Compiled out;
    std::size_t start = 0;
    bool first = true;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        // A choice holds ", " but never a slash, so segments split at slashes.
        if (end == std::string_view::npos)
            end = path.size();
        const std::string_view segment = path.substr(start, end - start);
        if (!first)
            out.pattern += '/';
        first = false;
        bool done = false;
        for (const Parameter& p : PARAMETERS) {
            if (segment == p.word) {
                out.pattern += fmt::format("({})", p.pattern);
                out.kinds.push_back(p.kind);
                done = true;
            }
        }
        if (!done && segment.starts_with("(")) {
            if (!segment.ends_with(")") || segment.size() < 3)
                throw std::invalid_argument("a malformed choice in " + std::string(path));
            std::string choice = "(";
            std::string_view words = segment.substr(1, segment.size() - 2);
            std::size_t at = 0;
            while (true) {
                // For the last word find gives npos, and substr cuts the overlong count at the
                // end. "(on, off)" becomes "(on|off)"; "(on, )" leaves an empty word and is
                // refused.
                const std::size_t comma = words.find(", ", at);
                const std::string_view word = words.substr(at, comma - at);
                if (word.empty())
                    throw std::invalid_argument("a malformed choice in " + std::string(path));
                if (choice.size() > 1)
                    choice += '|';
                choice += literal(word);
                if (comma == std::string_view::npos)
                    break;
                at = comma + 2;
            }
            out.pattern += choice + ")";
            out.kinds.push_back(Kind::text);
            done = true;
        }
        // Capitals are kept for parameter words, so a misspelled one such as "PAGES" throws here
        // instead of being matched as literal text.
        if (!done) {
            for (char c : segment)
                if (c >= 'A' && c <= 'Z')
                    throw std::invalid_argument("an unknown parameter in " + std::string(path));
            out.pattern += literal(segment);
        }
        if (end == path.size())
            break;
        start = end + 1;
    }
    return out;
}

const RouteRow* find_row(std::string_view method, std::string_view path) {
    for (const RouteRow& row : ROUTE_TABLE)
        if (row.method == method && row.path == path)
            return &row;
    return nullptr;
}

}  // namespace

std::string path_pattern(std::string_view path) {
    return compile(path).pattern;
}

int64_t PathParams::number(std::size_t index) const {
    // The bound is tested first, because reading m_values past its end would be undefined.
    if (index >= m_values.size() || !std::holds_alternative<int64_t>(m_values[index]))
        throw std::logic_error("no number parameter at " + std::to_string(index));
    return std::get<int64_t>(m_values[index]);
}

const std::string& PathParams::text(std::size_t index) const {
    if (index >= m_values.size() || !std::holds_alternative<std::string>(m_values[index]))
        throw std::logic_error("no text parameter at " + std::to_string(index));
    return std::get<std::string>(m_values[index]);
}

void RouteTable::add(std::string_view method, std::string_view path, ApiHandler handler) {
    const RouteRow* row = find_row(method, path);
    if (row == nullptr)
        throw std::logic_error("the route table has no " + std::string(method) + " " +
                               std::string(path));
    // An empty handler is refused before anything is stored. For a row already mounted, emplace
    // reports false and leaves the first handler in place.
    if (!handler || !m_handlers.emplace(row->number, std::move(handler)).second)
        throw std::logic_error("the route " + std::string(method) + " " + std::string(path) +
                               " is mounted twice");
}

bool RouteTable::mounted(std::string_view method, std::string_view path) const {
    const RouteRow* row = find_row(method, path);
    return row != nullptr && m_handlers.contains(row->number);
}

std::vector<int> RouteTable::mounted_numbers() const {
    std::vector<int> numbers;
    // The map iterates by row number, and ROUTE_TABLE is numbered upwards, so this is the table's
    // order.
    for (const auto& [number, handler] : m_handlers)
        numbers.push_back(number);
    return numbers;
}

std::vector<Route> RouteTable::build() const {
    std::vector<Route> out;
    for (const RouteRow& row : ROUTE_TABLE) {
        const auto it = m_handlers.find(row.number);
        if (it == m_handlers.end())
            continue;
        Compiled compiled = compile(row.path);
        const bool register_route = row.number >= FIRST_REGISTER_ROUTE;
        // The lambda owns its copy of the handler and the kinds, so the routes outlive the
        // RouteTable; routes() relies on this, as its table is a local.
        out.push_back(route(
            std::string(row.method), compiled.pattern,
            [handler = it->second, kinds = std::move(compiled.kinds), register_route](
                const Request& request, const core::RegexMatch& match) {
                std::vector<PathParams::Value> values;
                values.reserve(kinds.size());
                for (std::size_t i = 0; i < kinds.size(); ++i) {
                    // Group 0 is the whole match, so parameter i is group i + 1.
                    std::string text = match.str(i + 1);
                    if (kinds[i] == Kind::number)
                        values.emplace_back(static_cast<int64_t>(std::stoll(text)));
                    else
                        values.emplace_back(std::move(text));
                }
                const PathParams params(std::move(values));
                return answer_mapped(register_route, [&] { return handler(request, params); });
            }));
    }
    return out;
}

std::vector<Route> routes(AppContext& context) {
    RouteTable table;
    // Each module mounts its own rows; the table puts them in order.
    clients_routes(table, context);
    statements_routes(table, context);
    documents_routes(table, context);
    inboxes_routes(table, context);
    settings_routes(table, context);
    register_routes(table, context);
    audit_routes(table, context);
    return table.build();
}

}  // namespace corvane::app
