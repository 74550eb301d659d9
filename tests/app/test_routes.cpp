/*
 * Checks the fixed table of API routes and the RouteTable in which modules mount their handlers.
 * The static rows are walked first, then path_pattern, which turns a table path such as
 * "/api/documents/ID" into a regular expression. The later tests follow one path: add() binds a
 * handler to the row with that method and path, build() returns Route objects, and the test
 * searches a route's pattern and hands the match to its handler. build() orders its result by the
 * table, so the tests index it by row order and not by the order of their add() calls.
 */
#include "app/routes.hpp"

#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "app/frame.hpp"
#include "core/keychain.hpp"
#include "core/regex.hpp"

namespace corvane::app {
namespace {

Response text_answer(std::string body) {
    Response response;
    response.body = std::move(body);
    return response;
}

TEST(RouteTable, RowsAreNumberedInOrderAndEachMethodAndPathIsOnce) {
    std::set<std::pair<std::string_view, std::string_view>> seen;
    for (std::size_t i = 0; i < ROUTE_TABLE.size(); ++i) {
        const RouteRow& row = ROUTE_TABLE[i];
        // Numbers start at 1 and the index at 0, so the row at index 0 must carry number 1. A row
        // put in the middle means renumbering those behind it.
        EXPECT_EQ(row.number, static_cast<int>(i) + 1) << row.path;
        // emplace reports false when the pair is already in the set, so a repeated row fails here.
        // The same path under another method is allowed.
        EXPECT_TRUE(seen.emplace(row.method, row.path).second) << row.method << " " << row.path;
        EXPECT_NO_THROW(path_pattern(row.path)) << row.path;
    }
    // The register's rows stand after all the others.
    EXPECT_EQ(ROUTE_TABLE[FIRST_REGISTER_ROUTE - 1].path, "/api/alerts");
    EXPECT_EQ(ROUTE_TABLE[FIRST_REGISTER_ROUTE - 2].path, "/api/database/built-in");
}

// Each parameter word matches exactly its own shape, as one whole segment.
TEST(RouteTable, PathParametersMatchTheirShapesOnly) {
    struct Case {
        std::string_view table_path;
        std::string path;
        bool matches;
    };
    // Both strings sit exactly on their limit: 1 + 49 = 50 characters for VALUE and 1 + 39 = 40
    // for NAME. Cases below add one more character to get the nearest text that must not match.
    const std::string v50 = "a" + std::string(49, 'b');
    const std::string n40 = "A" + std::string(39, '-');
    const Case cases[] = {
        // ID: 1 to 9 digits
        {"/api/documents/ID", "/api/documents/1", true},
        {"/api/documents/ID", "/api/documents/123456789", true},
        {"/api/documents/ID", "/api/documents/1234567890", false},
        {"/api/documents/ID", "/api/documents/", false},
        {"/api/documents/ID", "/api/documents/1a", false},
        // PAGE: 1 to 5 digits
        {"/api/documents/ID/pages/PAGE", "/api/documents/3/pages/99999", true},
        {"/api/documents/ID/pages/PAGE", "/api/documents/3/pages/100000", false},
        // VALUE: a lowercase letter, then up to 49 of [a-z0-9_]
        {"/api/documents/ID/values/VALUE", "/api/documents/3/values/vat_number2", true},
        {"/api/documents/ID/values/VALUE", "/api/documents/3/values/" + v50, true},
        {"/api/documents/ID/values/VALUE", "/api/documents/3/values/" + v50 + "c", false},
        {"/api/documents/ID/values/VALUE", "/api/documents/3/values/Total", false},
        {"/api/documents/ID/values/VALUE", "/api/documents/3/values/_total", false},
        // NAME: a letter or digit, then up to 39 of [A-Za-z0-9_.-]
        {"/api/inboxes/NAME/remove", "/api/inboxes/Main.box-2_x/remove", true},
        {"/api/inboxes/NAME/remove", "/api/inboxes/" + n40 + "/remove", true},
        {"/api/inboxes/NAME/remove", "/api/inboxes/" + n40 + "x/remove", false},
        {"/api/inboxes/NAME/remove", "/api/inboxes/-main/remove", false},
        {"/api/inboxes/NAME/remove", "/api/inboxes/ma in/remove", false},
        // KEY: an optional "e", then 1 to 9 digits
        {"/api/alerts/KEY", "/api/alerts/12", true},
        {"/api/alerts/KEY", "/api/alerts/e7", true},
        {"/api/alerts/KEY", "/api/alerts/E7", false},
        {"/api/alerts/KEY", "/api/alerts/e", false},
        {"/api/alerts/KEY", "/api/alerts/ee7", false},
        // a choice of words is one segment
        {"/api/documents/ID/(approve, dismiss)", "/api/documents/4/dismiss", true},
        {"/api/documents/ID/(approve, dismiss)", "/api/documents/4/approved", false},
        {"/api/database/built-in", "/api/database/built-in", true},
        {"/api/database/built-in", "/api/database/builtxin", false},
    };
    for (const Case& c : cases) {
        // search() may match anywhere in a text, so the pattern is tied to both ends. Unanchored,
        // ten digits would pass on the strength of their first nine. The group keeps both anchors
        // around the whole pattern, even if it holds a choice at its top level.
        const core::Regex pattern("\\A(?:" + path_pattern(c.table_path) + ")\\z");
        EXPECT_EQ(pattern.search(c.path).has_value(), c.matches) << c.table_path << " " << c.path;
    }
}

// The three faults are a word that merely begins like a parameter, a choice with an empty word,
// and a choice that is not closed. Each must throw and not be taken as literal text.
TEST(RouteTable, AMalformedTablePathIsAProgramFault) {
    EXPECT_THROW(path_pattern("/api/documents/IDS"), std::invalid_argument);
    EXPECT_THROW(path_pattern("/api/documents/(approve, )"), std::invalid_argument);
    EXPECT_THROW(path_pattern("/api/documents/(approve"), std::invalid_argument);
}

TEST(RouteTable, ModulesMountTheirRowsInAnyOrderAndTheTableKeepsItsOwn) {
    RouteTable table;
    const auto answer = [](std::string text) {
        // The text is captured by copy because the parameter is gone by the time the handler runs.
        return [text](const Request&, const PathParams&) { return text_answer(text); };
    };
    // Mounted as 69, 1, 10 but listed as 1, 10, 69, so the order in which modules start up does
    // not matter.
    table.add("GET", "/api/payment-runs/ID", answer("69"));
    table.add("GET", "/api/shell", answer("1"));
    table.add("POST", "/api/documents/ID/(approve, dismiss)", answer("10"));
    EXPECT_EQ(table.mounted_numbers(), (std::vector<int>{1, 10, 69}));
    EXPECT_TRUE(table.mounted("GET", "/api/shell"));
    EXPECT_FALSE(table.mounted("GET", "/api/home"));

    // Not in the table, the path written another way, or mounted twice.
    EXPECT_THROW(table.add("GET", "/api/nowhere", answer("x")), std::logic_error);
    EXPECT_THROW(table.add("POST", "/api/shell", answer("x")), std::logic_error);
    EXPECT_THROW(table.add("POST", "/api/documents/ID/(approve,dismiss)", answer("x")),
                 std::logic_error);
    EXPECT_THROW(table.add("GET", "/api/shell", answer("x")), std::logic_error);

    const std::vector<Route> built = table.build();
    // A wrong size ends the test here, since the lines below index the vector.
    ASSERT_EQ(built.size(), 3u);
    EXPECT_EQ(built[0].method, "GET");
    EXPECT_TRUE(built[0].pattern->search("/api/shell"));
    EXPECT_EQ(built[1].method, "POST");
    EXPECT_TRUE(built[2].pattern->search("/api/payment-runs/5"));
}

TEST(RouteTable, HandlersGetTheirParametersTyped) {
    RouteTable table;
    table.add("GET", "/api/documents/ID/pages/PAGE", [](const Request&, const PathParams& p) {
        return text_answer(std::to_string(p.number(0) + p.number(1)));
    });
    table.add("POST", "/api/documents/ID/(approve, dismiss)",
              [](const Request&, const PathParams& p) {
                  // Index 0 is ID, a number, and index 1 is the chosen word. Asking for the wrong
                  // type throws, and so does index 2, which lies past the last parameter.
                  EXPECT_THROW(p.number(1), std::logic_error);
                  EXPECT_THROW(p.text(0), std::logic_error);
                  EXPECT_THROW(p.text(2), std::logic_error);
                  return text_answer(p.text(1) + ":" + std::to_string(p.number(0)));
              });
    const std::vector<Route> built = table.build();
    Request request;
    auto match = built[0].pattern->search("/api/documents/000123/pages/07");
    ASSERT_TRUE(match);
    // Leading zeros are read as plain decimal: "000123" gives 123 and "07" gives 7, so the sum is
    // 130.
    EXPECT_EQ(built[0].handler(request, *match).body, "130");
    match = built[1].pattern->search("/api/documents/9/approve");
    ASSERT_TRUE(match);
    EXPECT_EQ(built[1].handler(request, *match).body, "approve:9");
}

// The register's rows carry its mapping inside the general one; the others
// leave a credential store that cannot be reached to the pipeline (500).
TEST(RouteTable, RegisterRowsMapTheRegistersErrorsFirst) {
    RouteTable table;
    // The return type is spelled out because the body only throws; it would otherwise be deduced
    // as void.
    const auto unreachable = [](const Request&, const PathParams&) -> Response {
        throw core::keychain::KeychainError("no store");
    };
    table.add("GET", "/api/suppliers", unreachable);
    // Mounted second, yet it comes out as built[0] below because its row stands earlier in the
    // table.
    table.add("GET", "/api/inboxes", unreachable);
    const std::vector<Route> built = table.build();
    ASSERT_EQ(built.size(), 2u);
    Request request;
    auto match = built[0].pattern->search("/api/inboxes");
    ASSERT_TRUE(match);
    EXPECT_THROW(built[0].handler(request, *match), core::keychain::KeychainError);
    match = built[1].pattern->search("/api/suppliers");
    ASSERT_TRUE(match);
    const Response answered = built[1].handler(request, *match);
    EXPECT_EQ(answered.status, 409);
    // rfind from position 0 can only match at the start, so this tests for a prefix.
    EXPECT_EQ(answered.body.rfind("{\"error\":", 0), 0u) << answered.body;
}

}  // namespace
}  // namespace corvane::app
