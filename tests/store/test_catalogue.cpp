// The schema as each database itself describes it (tables, columns with
// their types and nullability, keys, indexes and references), compared
// with the catalogue kept beside this test. A change to how the schema is
// declared must leave what the databases hold the same; a change to the
// schema itself is written into the kept catalogue on purpose, by running
// this test once with CORVANE_WRITE_CATALOGUE=1.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "store/store_fixture.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

std::string shown(const store::Value& value) {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::remove_cvref_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::monostate>)
                return "-";
            else if constexpr (std::is_same_v<V, std::string>)
                return v;
            else if constexpr (std::is_same_v<V, bool>)
                return v ? "1" : "0";
            else if constexpr (std::is_same_v<V, int64_t> || std::is_same_v<V, double>)
                return std::to_string(v);
            else
                return "?";
        },
        value);
}

// Each row as its values separated by " | ", one a line, under a heading.
std::string listed(store::Session& s, const std::string& heading, const std::string& sql) {
    std::string text = "# " + heading + "\n";
    for (const store::Row& row : s.query(sql)) {
        std::string line;
        for (const store::Value& value : row.values)
            line += (line.empty() ? "" : " | ") + shown(value);
        text += line + "\n";
    }
    return text;
}

std::string catalogue(store::Session& s, Backend backend) {
    switch (backend) {
        case Backend::sqlite:
            return listed(s, "objects",
                          "SELECT \"type\", \"name\", \"tbl_name\", \"sql\" FROM \"sqlite_master\" "
                          "ORDER BY \"type\", \"name\"");
        case Backend::postgresql:
            return listed(s, "columns",
                          "SELECT \"table_name\", \"ordinal_position\", \"column_name\", "
                          "\"data_type\", \"character_maximum_length\", \"is_nullable\", "
                          "\"column_default\" IS NOT NULL FROM \"information_schema\".\"columns\" "
                          "WHERE \"table_schema\" = current_schema() ORDER BY 1, 2") +
                   listed(s, "indexes",
                          "SELECT \"tablename\", \"indexname\", \"indexdef\" FROM \"pg_indexes\" "
                          "WHERE \"schemaname\" = current_schema() ORDER BY 1, 2") +
                   listed(s, "constraints",
                          "SELECT \"t\".\"relname\", \"c\".\"conname\", \"c\".\"contype\"::text, "
                          "pg_get_constraintdef(\"c\".\"oid\") FROM \"pg_constraint\" \"c\" JOIN "
                          "\"pg_class\" \"t\" ON \"t\".\"oid\" = \"c\".\"conrelid\" WHERE "
                          "\"t\".\"relnamespace\" = current_schema()::regnamespace ORDER BY 1, 2");
        case Backend::mysql:
            return listed(
                       s, "columns",
                       "SELECT `table_name`, `ordinal_position`, `column_name`, `column_type`, "
                       "`is_nullable`, `column_key`, `extra` FROM `information_schema`.`columns` "
                       "WHERE `table_schema` = DATABASE() ORDER BY 1, 2") +
                   listed(s, "indexes",
                          "SELECT `table_name`, `index_name`, `seq_in_index`, `column_name`, "
                          "`non_unique` FROM `information_schema`.`statistics` WHERE "
                          "`table_schema` = DATABASE() ORDER BY 1, 2, 3") +
                   listed(s, "references",
                          "SELECT `table_name`, `column_name`, `referenced_table_name`, "
                          "`referenced_column_name` FROM `information_schema`.`key_column_usage` "
                          "WHERE `table_schema` = DATABASE() AND `referenced_table_name` IS NOT "
                          "NULL ORDER BY 1, 2");
    }
    return {};
}

class Catalogue : public StoreOnEachDatabase {};

TEST_P(Catalogue, IsTheKeptOne) {
    if (IsSkipped())
        return;
    std::string found;
    {
        store::Session s = sessions()();
        found = catalogue(s, GetParam());
    }
    const fs::path kept = fs::path(CORVANE_TEST_SOURCE_DIR) / "store" / "catalogue" /
                          (test::backend_name({GetParam(), 0}) + ".txt");
    if (std::getenv("CORVANE_WRITE_CATALOGUE")) {
        fs::create_directories(kept.parent_path());
        std::ofstream(kept, std::ios::binary) << found;
    }
    std::ifstream in(kept, std::ios::binary);
    ASSERT_TRUE(in) << kept;
    std::ostringstream expected;
    expected << in.rdbuf();
    EXPECT_EQ(found, expected.str());
}

INSTANTIATE_TEST_SUITE_P(Databases, Catalogue, every_backend(), backend_name);

}  // namespace
}  // namespace corvane::test
