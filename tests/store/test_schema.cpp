#include "store/schema.hpp"

#include <set>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "store/database.hpp"
#include "store/dialect.hpp"
#include "store/tables.hpp"

namespace corvane::store {
namespace {

using schema::Type;

TEST(Schema, TwentyEightTablesParentsFirst) {
    const auto& tables = schema::tables();
    ASSERT_EQ(tables.size(), 28u);
    std::set<std::string_view> made;
    for (const schema::Table& t : tables) {
        for (const schema::Column& c : t.columns) {
            if (!c.references.empty()) {
                EXPECT_TRUE(made.count(c.references)) << t.name << "." << c.name << " refers to "
                                                      << c.references << " before it is made";
            }
            // Columns a step adds are nullable: older rows have no value.
            if (c.since > 1) {
                EXPECT_TRUE(c.nullable) << t.name << "." << c.name;
            }
        }
        EXPECT_TRUE(made.insert(t.name).second) << "twice: " << t.name;
    }
    EXPECT_EQ(tables.front().name, "emails");
    EXPECT_EQ(tables.back().name, "meta");
    EXPECT_FALSE(schema::table("meta").has_id);
}

// Every record type must agree with its table, field by field; the row
// layer checks names, order, types and nullability the first time it is used.
template <typename... T>
void check_records() {
    (detail::RowInfo<T>::shape(), ...);
}

TEST(Schema, EveryRecordMatchesItsTable) {
    EXPECT_NO_THROW((check_records<Email, Attachment, store::Run, MailboxState, TemplateRecord,
                                   Extraction, ExtractedField, AiRequest, Account, Statement,
                                   Transaction, SheetRow, ImportedFile, SavedPassword, Supplier,
                                   SupplierDomain, BankDetailsRecord, Approver, AuditEntry,
                                   BankReading, FoundBankDetails, EmailReading, EmailBankDetails,
                                   PaymentCheck, EmailCheck, PaymentRun, PaymentRunRow, Meta>()));
    std::set<std::string_view> covered{Email::TABLE,
                                       Attachment::TABLE,
                                       store::Run::TABLE,
                                       MailboxState::TABLE,
                                       TemplateRecord::TABLE,
                                       Extraction::TABLE,
                                       ExtractedField::TABLE,
                                       AiRequest::TABLE,
                                       Account::TABLE,
                                       Statement::TABLE,
                                       Transaction::TABLE,
                                       SheetRow::TABLE,
                                       ImportedFile::TABLE,
                                       SavedPassword::TABLE,
                                       Supplier::TABLE,
                                       SupplierDomain::TABLE,
                                       BankDetailsRecord::TABLE,
                                       Approver::TABLE,
                                       AuditEntry::TABLE,
                                       BankReading::TABLE,
                                       FoundBankDetails::TABLE,
                                       EmailReading::TABLE,
                                       EmailBankDetails::TABLE,
                                       PaymentCheck::TABLE,
                                       EmailCheck::TABLE,
                                       PaymentRun::TABLE,
                                       PaymentRunRow::TABLE,
                                       Meta::TABLE};
    EXPECT_EQ(covered.size(), 28u);
}

TEST(Schema, TypeNamesOfEachDatabase) {
    struct Case {
        schema::Column column;
        const char* sqlite;
        const char* postgresql;
        const char* mysql;
    };
    const Case cases[] = {
        {{"a", Type::integer}, "INTEGER", "INTEGER", "INT"},
        {{"a", Type::big}, "INTEGER", "BIGINT", "BIGINT"},
        {{"a", Type::text, 64}, "VARCHAR(64)", "VARCHAR(64)", "VARCHAR(64)"},
        {{"a", Type::long_text}, "TEXT", "TEXT", "LONGTEXT"},
        {{"a", Type::boolean}, "BOOLEAN", "BOOLEAN", "BOOLEAN"},
        {{"a", Type::real}, "REAL", "DOUBLE PRECISION", "DOUBLE PRECISION"},
        {{"a", Type::date}, "VARCHAR(10)", "DATE", "DATE"},
        {{"a", Type::time}, "VARCHAR(26)", "TIMESTAMP WITHOUT TIME ZONE", "DATETIME(6)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(schema::type_name(Dialect::sqlite, c.column), c.sqlite);
        EXPECT_EQ(schema::type_name(Dialect::postgresql, c.column), c.postgresql);
        EXPECT_EQ(schema::type_name(Dialect::mysql, c.column), c.mysql);
    }
}

TEST(Schema, CreateStatementsQuoteEverythingAndCarryNoDefaultsOrActions) {
    for (Dialect d : {Dialect::sqlite, Dialect::postgresql, Dialect::mysql}) {
        for (const schema::Table& t : schema::tables()) {
            for (std::string sql : schema::create_statements(d, t)) {
                // PostgreSQL's identity column is the only "DEFAULT" allowed.
                if (auto at = sql.find("BY DEFAULT AS IDENTITY"); at != std::string::npos)
                    sql.erase(at, 22);
                EXPECT_EQ(sql.find("DEFAULT "), std::string::npos) << sql;
                EXPECT_EQ(sql.find("CASCADE"), std::string::npos) << sql;
                EXPECT_EQ(sql.find("ON DELETE"), std::string::npos) << sql;
            }
        }
    }
    auto sqlite = schema::create_statements(Dialect::sqlite, schema::table("extractions"));
    ASSERT_EQ(sqlite.size(), 2u);
    EXPECT_EQ(sqlite[1], "CREATE INDEX \"ix_extractions_status\" ON \"extractions\" (\"status\")");
    EXPECT_NE(sqlite[0].find("\"id\" INTEGER PRIMARY KEY AUTOINCREMENT"), std::string::npos);
    EXPECT_NE(sqlite[0].find("\"ai_state\" VARCHAR(16),"), std::string::npos) << sqlite[0];
    EXPECT_NE(sqlite[0].find("\"attachment_id\" INTEGER NOT NULL"), std::string::npos);
    EXPECT_NE(sqlite[0].find("UNIQUE (\"attachment_id\")"), std::string::npos);
    EXPECT_NE(sqlite[0].find("FOREIGN KEY (\"template_id\") REFERENCES \"templates\" (\"id\")"),
              std::string::npos);

    // MySQL's reserved words (`key`, `row`, `hash`) stand in backticks.
    auto mysql = schema::create_statements(Dialect::mysql, schema::table("meta"));
    EXPECT_NE(mysql[0].find("`key` VARCHAR(64) NOT NULL"), std::string::npos) << mysql[0];
    EXPECT_NE(mysql[0].find("PRIMARY KEY (`key`)"), std::string::npos);
    EXPECT_NE(mysql[0].find("`value` LONGTEXT NOT NULL"), std::string::npos);
    EXPECT_NE(mysql[0].find("utf8mb4_bin"), std::string::npos);

    auto pg = schema::create_statements(Dialect::postgresql, schema::table("bank_details"));
    ASSERT_EQ(pg.size(), 3u);  // the table and its two fingerprint indexes
    EXPECT_NE(pg[0].find("\"approved_at\" TIMESTAMP WITHOUT TIME ZONE,"), std::string::npos);
    EXPECT_EQ(pg[1],
              "CREATE INDEX \"ix_bank_details_uk_fingerprint\" ON \"bank_details\" "
              "(\"uk_fingerprint\")");
}

TEST(Schema, OlderVersionsLeaveOutLaterColumns) {
    const schema::Table& readings = schema::table("bank_readings");
    auto at5 = schema::create_statements(Dialect::sqlite, readings, 5)[0];
    EXPECT_NE(at5.find("\"producer\""), std::string::npos);
    EXPECT_EQ(at5.find("\"read_version\""), std::string::npos);
    EXPECT_EQ(at5.find("\"shown_sealed\""), std::string::npos);
    EXPECT_EQ(schema::add_column_statement(Dialect::mysql, readings, *readings.column("producer")),
              "ALTER TABLE `bank_readings` ADD COLUMN `producer` VARCHAR(120)");
}

TEST(Dialect, RendersNamesAndPlaceholders) {
    const char* sql = "SELECT {a} FROM {t} WHERE {t.b} = ? AND {c} IN (?, ?)";
    EXPECT_EQ(render(Dialect::sqlite, sql),
              "SELECT \"a\" FROM \"t\" WHERE \"t\".\"b\" = ? AND \"c\" IN (?, ?)");
    EXPECT_EQ(render(Dialect::postgresql, sql),
              "SELECT \"a\" FROM \"t\" WHERE \"t\".\"b\" = $1 AND \"c\" IN ($2, $3)");
    EXPECT_EQ(render(Dialect::mysql, sql),
              "SELECT `a` FROM `t` WHERE `t`.`b` = ? AND `c` IN (?, ?)");
    EXPECT_EQ(quote(Dialect::sqlite, "we\"ird"), "\"we\"\"ird\"");
    EXPECT_EQ(quote(Dialect::mysql, "we`ird"), "`we``ird`");
    EXPECT_THROW(render(Dialect::sqlite, "SELECT {a FROM t"), std::logic_error);
}

}  // namespace
}  // namespace corvane::store
