#pragma once
// The route table of the JSON interface under /api/. Its rows and their
// order are fixed here once (ROUTE_TABLE); each handler module mounts its
// handlers on its rows by method and path as the table writes them, so a
// module cannot put a route out of place. Rows nobody mounted are left out
// of the server's routes (their paths answer 404 "There is nothing here.").
//
// A module contributes its section with a function of its own, called by
// routes() in routes.cpp (add one line there for a new module):
//
//     void documents_routes(RouteTable& table, AppContext& context) {
//         table.add("GET", "/api/documents/ID", [&context](const Request& request,
//                                                          const PathParams& params) {
//             const int64_t id = params.number(0);
//             ...
//             return json_response(answer);
//         });
//     }
//
// Path parameters, each one whole segment: ID 1 to 9 digits and PAGE 1 to 5
// digits, handed over as whole numbers; VALUE a lowercase letter then up to
// 49 lowercase letters, digits or underscores; NAME a letter or digit then up
// to 39 letters, digits, underscores, points or hyphens; KEY an optional "e"
// then 1 to 9 digits; "(a, b)" one segment taking either word; all three
// handed over as text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/server.hpp"

namespace corvane::app {

class AppContext;

struct RouteRow {
    int number;
    std::string_view method;
    std::string_view path;
    std::string_view job;  // the kind of job the route starts, or empty
};

// Rows FIRST_REGISTER_ROUTE and after are the register's: the register's
// error mapping runs inside the general one on them.
inline constexpr int FIRST_REGISTER_ROUTE = 46;

inline constexpr std::array<RouteRow, 69> ROUTE_TABLE = {{
    {1, "GET", "/api/shell", ""},
    {2, "GET", "/api/clients", ""},
    {3, "POST", "/api/clients/switch", ""},
    {4, "PUT", "/api/appearance", ""},
    {5, "GET", "/api/documents/ID/pages/PAGE", ""},
    {6, "GET", "/api/review", ""},
    {7, "GET", "/api/home", ""},
    {8, "GET", "/api/documents/ID", ""},
    {9, "PUT", "/api/documents/ID/values/VALUE", ""},
    {10, "POST", "/api/documents/ID/(approve, dismiss)", ""},
    {11, "GET", "/api/documents", ""},
    {12, "POST", "/api/import", "import"},
    {13, "POST", "/api/documents/ID/again", "extract"},
    {14, "POST", "/api/files/ID/again", "import"},
    {15, "GET", "/api/jobs/latest", ""},
    {16, "GET", "/api/statements", ""},
    {17, "GET", "/api/statements/ID", ""},
    {18, "GET", "/api/categories", ""},
    {19, "POST", "/api/categories/(start, edit, apply)", ""},
    {20, "GET", "/api/exports", ""},
    {21, "POST", "/api/exports", ""},
    {22, "POST", "/api/exports/open", ""},
    {23, "POST", "/api/google/(connect, disconnect)", "google"},
    {24, "PUT", "/api/google/append", ""},
    {25, "GET", "/api/inboxes", ""},
    {26, "GET", "/api/inboxes/suggest", ""},
    {27, "POST", "/api/inboxes/test", ""},
    {28, "POST", "/api/inboxes", ""},
    {29, "POST", "/api/inboxes/microsoft", "microsoft"},
    {30, "POST", "/api/inboxes/NAME/remove", ""},
    {31, "POST", "/api/folders", ""},
    {32, "PUT", "/api/folders/NAME", ""},
    {33, "POST", "/api/folders/NAME/remove", ""},
    {34, "POST", "/api/passwords", ""},
    {35, "POST", "/api/passwords/remove", ""},
    {36, "POST", "/api/run", "run"},
    {37, "GET", "/api/templates", ""},
    {38, "POST", "/api/templates", ""},
    {39, "POST", "/api/templates/open", ""},
    {40, "GET", "/api/settings", ""},
    {41, "PUT", "/api/settings/schedule", ""},
    {42, "POST", "/api/ai/(on, off)", ""},
    {43, "POST", "/api/data/open", ""},
    {44, "POST", "/api/database/(test, use)", ""},
    {45, "POST", "/api/database/built-in", ""},
    {46, "GET", "/api/alerts", ""},
    {47, "GET", "/api/alerts/KEY", ""},
    {48, "GET", "/api/alerts/KEY/details", ""},
    {49, "POST", "/api/alerts/KEY/decide", ""},
    {50, "POST", "/api/alerts/KEY/trust", ""},
    {51, "GET", "/api/suppliers", ""},
    {52, "POST", "/api/suppliers", ""},
    {53, "POST", "/api/suppliers/scan", "scan"},
    {54, "POST", "/api/suppliers/import/choose", ""},
    {55, "POST", "/api/suppliers/import", ""},
    {56, "POST", "/api/suppliers/ID/rename", ""},
    {57, "POST", "/api/suppliers/ID/domains", ""},
    {58, "POST", "/api/suppliers/ID/bank", ""},
    {59, "GET", "/api/bank-details/ID", ""},
    {60, "POST", "/api/bank-details/ID/(verify, retire)", ""},
    {61, "GET", "/api/audit", ""},
    {62, "POST", "/api/approvers", ""},
    {63, "POST", "/api/approvers/remove", ""},
    {64, "POST", "/api/approval/(on, off)", ""},
    {65, "POST", "/api/bank-details/ID/approve", ""},
    {66, "POST", "/api/register-key/(save, use)", ""},
    {67, "GET", "/api/payment-runs", ""},
    {68, "POST", "/api/payment-runs", ""},
    {69, "GET", "/api/payment-runs/ID", ""},
}};

// The regular expression of a table path: literal text escaped, each
// parameter its group (see above). Throws std::invalid_argument for a path
// with an unknown parameter word or a malformed choice.
std::string path_pattern(std::string_view path);

// The path's parameters in order: ID and PAGE as whole numbers, the others
// as text.
class PathParams {
public:
    using Value = std::variant<int64_t, std::string>;
    PathParams() = default;
    explicit PathParams(std::vector<Value> values) : m_values(std::move(values)) {}

    std::size_t size() const { return m_values.size(); }
    // The parameter at `index` (0 is the first); std::logic_error when it is
    // missing or of the other kind.
    int64_t number(std::size_t index = 0) const;
    const std::string& text(std::size_t index = 0) const;

private:
    std::vector<Value> m_values;
};

// A handler of the JSON interface: runs inside the context's in_use (the
// window client's keychain scope, no switch meanwhile) and inside the
// error mapping (frame.hpp); gives its answer or throws.
using ApiHandler = std::function<Response(const Request& request, const PathParams& params)>;

// The table being filled by the handler modules.
class RouteTable {
public:
    RouteTable() = default;

    // Mounts `handler` on the row with that method and path, written exactly
    // as ROUTE_TABLE writes them. A row not in the table, or one mounted
    // already, is a program fault: std::logic_error.
    void add(std::string_view method, std::string_view path, ApiHandler handler);
    bool mounted(std::string_view method, std::string_view path) const;
    // The numbers of the rows mounted so far, in the table's order.
    std::vector<int> mounted_numbers() const;

    // The server's routes: the mounted rows in the table's order, each
    // handler inside the error mapping (the register's first on rows from
    // FIRST_REGISTER_ROUTE) and given its parameters.
    std::vector<Route> build() const;

private:
    std::map<int, ApiHandler> m_handlers;
};

// Every module's section of the table, mounted for `context`, as the
// server's routes.
std::vector<Route> routes(AppContext& context);

}  // namespace corvane::app
