/*
 * Keeps a constant list of table descriptions and turns its entries into SQL text for SQLite,
 * PostgreSQL and MySQL; nothing here talks to a database. A caller takes a Table from the list, by
 * name or by walking it, and hands it with a dialect to create_statements, or with one of its
 * columns to add_column_statement. Both spell column types through type_name, so a column made
 * with its table and one added later get the same type. The list is built once and then only read,
 * and its order is an order in which the tables can be created.
 */
#include "store/schema.hpp"

#include <stdexcept>

namespace corvane::store::schema {

// Compares whole names, case included, in list order. Asking for "id" gives nullptr even on a
// table that has one, because that column comes from has_id and is not in `columns`. The pointer
// aims into this table's own vector, so it lasts no longer than the Table, and a change to
// `columns` can leave it dangling.
const Column* Table::column(std::string_view column_name) const {
    for (const Column& c : columns) {
        if (c.name == column_name)
            return &c;
    }
    return nullptr;
}

// The statement makers lean on rules the entries keep. A column with refers_to is Type::integer,
// to match the `id` it points at, and its target stands earlier in the list. A column with
// added_by is nullable and has no key, index or reference, since add_column_statement writes none
// of these. A Type::text column has a length above zero. Where a long text has to be unique, a
// 64-character hash column beside it carries the constraint, as path_hash does for path.
const std::vector<Table>& tables() {
    // Built on the first call, which C++ runs once even when threads race for it, and kept until
    // the process ends, so references and Column pointers taken from it stay good. The names are
    // views of string literals, which live as long; a name put together at run time would need
    // storage of its own that outlasts the list.
    static const std::vector<Table> all{
        {"emails",
         {
             Column{"inbox", Type::text, 40},
             Column{"folder", Type::text, 255},
             Column{"uid", Type::big, 0}.null(),
             Column{"uidvalidity", Type::big, 0}.null(),
             Column{"message_id", Type::long_text, 0},
             Column{"message_id_hash", Type::text, 64}.unique(),
             Column{"sender", Type::text, 320},
             Column{"subject", Type::long_text, 0},
             Column{"received_at", Type::time, 0}.null(),
             Column{"processed_at", Type::time, 0}.now(),
             Column{"status", Type::text, 32},
         },
         {},
         true},
        {"attachments",
         {
             Column{"email_id", Type::integer, 0}.null().refers_to("emails"),
             Column{"source", Type::text, 16},
             Column{"filename", Type::text, 255},
             Column{"stored_path", Type::long_text, 0}.null(),
             Column{"sha256", Type::text, 64}.unique(),
             Column{"size", Type::big, 0},
             Column{"page_count", Type::integer, 0}.null(),
             Column{"status", Type::text, 32},
             Column{"error", Type::long_text, 0}.null(),
             Column{"created_at", Type::time, 0}.now(),
             Column{"parsed_at", Type::time, 0}.null().added_by(2),
             Column{"ocr_pages", Type::integer, 0}.null().added_by(2),
             Column{"source_path", Type::long_text, 0}.null().added_by(3),
             Column{"origin", Type::text, 60}.null().added_by(3),
         },
         {},
         true},
        {"runs",
         {
             Column{"kind", Type::text, 16},
             Column{"started_at", Type::time, 0}.now(),
             Column{"finished_at", Type::time, 0}.null(),
             Column{"status", Type::text, 16},
             Column{"emails_checked", Type::integer, 0},
             Column{"pdfs_processed", Type::integer, 0},
             Column{"fields_extracted", Type::integer, 0},
             Column{"errors", Type::integer, 0},
             Column{"details", Type::long_text, 0},
         },
         {},
         true},
        {"mailbox_state",
         {
             Column{"inbox", Type::text, 40},
             Column{"folder", Type::text, 255},
             Column{"uidvalidity", Type::big, 0},
             Column{"last_uid", Type::big, 0},
             Column{"filter_fingerprint", Type::text, 64},
         },
         {{"inbox", "folder"}},
         true},
        {"templates",
         {
             Column{"name", Type::text, 100}.unique(),
             Column{"source", Type::text, 16},
             Column{"path", Type::long_text, 0},
             Column{"kind", Type::text, 32},
             Column{"match_rules", Type::long_text, 0},
             Column{"field_rules", Type::long_text, 0},
             Column{"fingerprint", Type::text, 64},
             Column{"active", Type::boolean, 0},
             Column{"updated_at", Type::time, 0}.now(),
         },
         {},
         true},
        {"extractions",
         {
             Column{"attachment_id", Type::integer, 0}.refers_to("attachments").unique(),
             Column{"template_id", Type::integer, 0}.null().refers_to("templates"),
             Column{"template_fingerprint", Type::text, 64},
             Column{"method", Type::text, 16},
             Column{"status", Type::text, 16},
             Column{"run_id", Type::integer, 0}.null().refers_to("runs"),
             Column{"created_at", Type::time, 0}.now(),
             Column{"reviewed_at", Type::time, 0}.null(),
             Column{"ai_state", Type::text, 16}.null().added_by(4),
         },
         {},
         true},
        {"fields",
         {
             Column{"extraction_id", Type::integer, 0}.refers_to("extractions"),
             Column{"position", Type::integer, 0},
             Column{"name", Type::text, 50},
             Column{"value_type", Type::text, 16},
             Column{"value", Type::long_text, 0}.null(),
             Column{"required", Type::boolean, 0},
             Column{"confidence", Type::real, 0},
             Column{"needs_review", Type::boolean, 0},
             Column{"method", Type::text, 16},
             Column{"rule", Type::text, 300},
             Column{"page", Type::integer, 0}.null(),
             Column{"found_text", Type::long_text, 0}.null(),
         },
         {{"extraction_id", "name"}},
         true},
        {"ai_requests",
         {
             Column{"attachment_id", Type::integer, 0}.null().refers_to("attachments"),
             Column{"fingerprint", Type::text, 64}.indexed(),
             Column{"model", Type::text, 100},
             Column{"answered_by", Type::text, 100}.null(),
             Column{"outcome", Type::text, 16},
             Column{"answer", Type::long_text, 0}.null(),
             Column{"characters", Type::integer, 0},
             Column{"input_tokens", Type::integer, 0},
             Column{"output_tokens", Type::integer, 0},
             Column{"run_id", Type::integer, 0}.null().refers_to("runs"),
             Column{"created_at", Type::time, 0}.now(),
         },
         {},
         true},
        {"accounts",
         {
             Column{"key", Type::text, 120}.unique(),
             Column{"bank", Type::text, 60},
             Column{"account_name", Type::text, 200},
             Column{"sort_code", Type::text, 8}.null(),
             Column{"last_four_digits", Type::text, 4}.null(),
             Column{"sheet_id", Type::text, 200}.null(),
             Column{"created_at", Type::time, 0}.now(),
         },
         {},
         true},
        {"statements",
         {
             Column{"extraction_id", Type::integer, 0}.refers_to("extractions").unique(),
             Column{"attachment_id", Type::integer, 0}.refers_to("attachments").unique(),
             Column{"account_id", Type::integer, 0}.null().refers_to("accounts"),
             Column{"bank", Type::text, 60},
             Column{"period_start", Type::date, 0}.null(),
             Column{"period_end", Type::date, 0}.null(),
             Column{"opening_balance", Type::big, 0}.null(),
             Column{"closing_balance", Type::big, 0}.null(),
             Column{"total_in", Type::big, 0},
             Column{"total_out", Type::big, 0},
             Column{"currency", Type::text, 3},
             Column{"balance_check_passed", Type::boolean, 0}.null(),
             Column{"problems", Type::long_text, 0},
             Column{"created_at", Type::time, 0}.now(),
         },
         {},
         true},
        {"transactions",
         {
             Column{"statement_id", Type::integer, 0}.refers_to("statements"),
             Column{"account_id", Type::integer, 0}.null().refers_to("accounts"),
             Column{"position", Type::integer, 0},
             Column{"date", Type::date, 0}.null(),
             Column{"description", Type::long_text, 0},
             Column{"type", Type::text, 30}.null(),
             Column{"money_in", Type::big, 0},
             Column{"money_out", Type::big, 0},
             Column{"balance", Type::big, 0}.null(),
             Column{"balance_ok", Type::boolean, 0}.null(),
             Column{"category", Type::text, 100}.null(),
             Column{"hash", Type::text, 64},
         },
         {{"statement_id", "hash"}},
         true},
        {"sheet_rows",
         {
             Column{"spreadsheet_id", Type::text, 200},
             Column{"tab_id", Type::big, 0},
             Column{"transaction_hash", Type::text, 64},
             Column{"account_id", Type::integer, 0}.null().refers_to("accounts"),
             Column{"exported_at", Type::time, 0}.now(),
         },
         {{"spreadsheet_id", "tab_id", "transaction_hash"}},
         true},
        {"imported_files",
         {
             Column{"folder", Type::text, 60},
             Column{"path", Type::long_text, 0},
             Column{"path_hash", Type::text, 64}.unique(),
             Column{"size", Type::big, 0},
             Column{"mtime", Type::real, 0},
             Column{"sha256", Type::text, 64}.null(),
             Column{"attachment_id", Type::integer, 0}.null().refers_to("attachments"),
             Column{"seen_at", Type::time, 0}.now(),
         },
         {},
         true},
        {"saved_passwords",
         {
             Column{"scope", Type::text, 400}.unique(),
             Column{"created_at", Type::time, 0}.now(),
         },
         {},
         true},
        {"suppliers",
         {
             Column{"name", Type::text, 200},
             Column{"name_hash", Type::text, 64}.unique(),
             Column{"vat_number", Type::text, 20},
             Column{"company_number", Type::text, 20},
             Column{"created_at", Type::time, 0}.now(),
         },
         {},
         true},
        {"supplier_domains",
         {
             Column{"supplier_id", Type::integer, 0}.refers_to("suppliers"),
             Column{"domain", Type::text, 253},
         },
         {{"supplier_id", "domain"}},
         true},
        {"bank_details",
         {
             Column{"supplier_id", Type::integer, 0}.refers_to("suppliers"),
             Column{"sealed", Type::long_text, 0},
             Column{"uk_fingerprint", Type::text, 64}.null().indexed(),
             Column{"iban_fingerprint", Type::text, 64}.null().indexed(),
             Column{"shown", Type::text, 120},
             Column{"status", Type::text, 16},
             Column{"origin", Type::text, 16},
             Column{"verified_method", Type::text, 16}.null(),
             Column{"verified_on", Type::date, 0}.null(),
             Column{"verified_by", Type::text, 200}.null(),
             Column{"approved_by", Type::text, 120}.null().added_by(6),
             Column{"approved_at", Type::time, 0}.null().added_by(6),
             Column{"created_at", Type::time, 0}.now(),
             Column{"retired_at", Type::time, 0}.null(),
         },
         {},
         true},
        {"approvers",
         {
             Column{"name", Type::text, 120},
             Column{"name_hash", Type::text, 64}.unique(),
             Column{"password", Type::text, 255},
             Column{"added_at", Type::time, 0}.now(),
         },
         {},
         true},
        {"audit_log",
         {
             Column{"at", Type::time, 0},
             Column{"who", Type::text, 200},
             Column{"action", Type::text, 40},
             Column{"subject", Type::text, 80},
             Column{"detail", Type::long_text, 0},
             Column{"previous_hash", Type::text, 64}.unique(),
             Column{"hash", Type::text, 64},
         },
         {},
         true},
        {"bank_readings",
         {
             Column{"attachment_id", Type::integer, 0}.refers_to("attachments").unique(),
             Column{"read_at", Type::time, 0}.now(),
             Column{"change_said", Type::long_text, 0}.null().added_by(5),
             Column{"pressure_said", Type::long_text, 0}.null().added_by(5),
             Column{"producer", Type::text, 120}.null().added_by(5),
             Column{"unread_said", Type::long_text, 0}.null().added_by(7),
             Column{"read_version", Type::integer, 0}.null().added_by(7),
             Column{"covered_pages", Type::long_text, 0}.null().added_by(9),
             Column{"shown_sealed", Type::long_text, 0}.null().added_by(9),
         },
         {},
         true},
        {"found_bank_details",
         {
             Column{"reading_id", Type::integer, 0}.refers_to("bank_readings"),
             Column{"sealed", Type::long_text, 0},
             Column{"uk_fingerprint", Type::text, 64}.null().indexed(),
             Column{"iban_fingerprint", Type::text, 64}.null().indexed(),
             Column{"shown", Type::text, 120},
             Column{"page", Type::integer, 0},
             Column{"how", Type::long_text, 0},
             Column{"confidence", Type::real, 0},
             Column{"source", Type::text, 16},
         },
         {},
         true},
        {"email_readings",
         {
             Column{"email_id", Type::integer, 0}.refers_to("emails").unique(),
             Column{"read_at", Type::time, 0}.now(),
             Column{"dmarc", Type::text, 16}.null(),
             Column{"spf", Type::text, 16}.null(),
             Column{"dkim", Type::text, 16}.null(),
             Column{"compauth", Type::text, 16}.null(),
             Column{"reply_to", Type::long_text, 0}.null(),
             Column{"return_path", Type::text, 255}.null(),
             Column{"change_said", Type::long_text, 0}.null(),
             Column{"pressure_said", Type::long_text, 0}.null(),
             Column{"details_kept", Type::boolean, 0},
         },
         {},
         true},
        {"email_bank_details",
         {
             Column{"reading_id", Type::integer, 0}.refers_to("email_readings"),
             Column{"sealed", Type::long_text, 0},
             Column{"uk_fingerprint", Type::text, 64}.null().indexed(),
             Column{"iban_fingerprint", Type::text, 64}.null().indexed(),
             Column{"shown", Type::text, 120},
         },
         {},
         true},
        {"payment_checks",
         {
             Column{"attachment_id", Type::integer, 0}.refers_to("attachments").unique(),
             Column{"supplier_id", Type::integer, 0}.null().refers_to("suppliers"),
             Column{"verdict", Type::text, 8},
             Column{"alerts", Type::long_text, 0},
             Column{"amount", Type::big, 0}.null(),
             Column{"producer", Type::text, 120},
             Column{"template", Type::text, 100}.null(),
             Column{"register_at", Type::text, 64},
             Column{"checked_at", Type::time, 0}.now(),
             Column{"decision", Type::text, 20}.null(),
             Column{"decided_by", Type::text, 200}.null(),
             Column{"decided_at", Type::time, 0}.null(),
             Column{"decision_note", Type::long_text, 0}.null(),
         },
         {},
         true},
        {"email_checks",
         {
             Column{"email_id", Type::integer, 0}.refers_to("emails").unique(),
             Column{"supplier_id", Type::integer, 0}.null().refers_to("suppliers"),
             Column{"verdict", Type::text, 8},
             Column{"alerts", Type::long_text, 0},
             Column{"register_at", Type::text, 64},
             Column{"checked_at", Type::time, 0}.now(),
             Column{"decision", Type::text, 20}.null(),
             Column{"decided_by", Type::text, 200}.null(),
             Column{"decided_at", Type::time, 0}.null(),
             Column{"decision_note", Type::long_text, 0}.null(),
         },
         {},
         true},
        {"payment_runs",
         {
             Column{"checked_at", Type::time, 0}.now(),
             Column{"file_name", Type::text, 255},
             Column{"checked_by", Type::text, 200},
             Column{"stops", Type::integer, 0},
             Column{"checks", Type::integer, 0},
         },
         {},
         true},
        {"payment_run_rows",
         {
             Column{"run_id", Type::integer, 0}.refers_to("payment_runs"),
             Column{"row", Type::integer, 0},
             Column{"payee", Type::text, 200},
             Column{"shown", Type::text, 120},
             Column{"amount", Type::big, 0}.null(),
             Column{"reference", Type::text, 200},
             Column{"supplier_id", Type::integer, 0}.null().refers_to("suppliers"),
             Column{"verdict", Type::text, 8},
             Column{"alerts", Type::long_text, 0},
         },
         {},
         true},
        {"meta",
         {
             Column{"key", Type::text, 64}.key(),
             Column{"value", Type::long_text, 0},
         },
         {},
         false},
    };
    return all;
}

// Walks the shared list on each call and gives the entry itself, not a copy, so Column pointers
// taken from the result stay good as well. The match is exact: "Runs" does not find "runs".
const Table& table(std::string_view name) {
    for (const Table& t : tables()) {
        if (t.name == name)
            return t;
    }
    // The view is made into a std::string first because a literal and a string_view cannot be
    // joined with +.
    throw std::logic_error("no table called " + std::string(name));
}

// Gives the type alone, so CREATE TABLE can put NOT NULL after it and ALTER TABLE can leave that
// out. Neither switch has a default label, which lets a compiler warn when a new Type or Dialect
// has no case here.
std::string type_name(Dialect dialect, const Column& column) {
    // Times and days are fixed-width text on SQLite ("YYYY-MM-DD HH:MM:SS.ffffff")
    // so that they sort and compare as times; the text type also keeps
    // SQLite from turning them into numbers.
    switch (column.type) {
        // SQLite keeps up to 64 bits under INTEGER, so the 32-bit limit shows only on the servers:
        // 3000000000 is stored by SQLite but is out of range for PostgreSQL, whose largest INTEGER
        // is 2147483647. A value that can grow past that belongs in Type::big.
        case Type::integer:
            return dialect == Dialect::mysql ? "INT" : "INTEGER";
        case Type::big:
            return dialect == Dialect::sqlite ? "INTEGER" : "BIGINT";
        // The servers count the length in characters, and SQLite does not enforce it at all, so a
        // value that is too long can be stored there and still be refused by PostgreSQL. A column
        // left at length 0 would become VARCHAR(0), which PostgreSQL rejects.
        case Type::text:
            return "VARCHAR(" + std::to_string(column.length) + ")";
        // MySQL's plain TEXT stops at 65,535 bytes, hence LONGTEXT. MySQL also cannot index such a
        // column without a prefix length, so a long_text column must not be marked unique or
        // indexed.
        case Type::long_text:
            return dialect == Dialect::mysql ? "LONGTEXT" : "TEXT";
        // One word, three storages: a true boolean on PostgreSQL, a one-byte integer on MySQL, and
        // a number, 0 or 1, on SQLite.
        case Type::boolean:
            return "BOOLEAN";
        // REAL is an 8-byte double on SQLite but a 4-byte float on PostgreSQL, where using the
        // same word would lose digits.
        case Type::real:
            return dialect == Dialect::sqlite ? "REAL" : "DOUBLE PRECISION";
        // Ten characters hold a day written as YYYY-MM-DD.
        case Type::date:
            return dialect == Dialect::sqlite ? "VARCHAR(10)" : "DATE";
        case Type::time:
            switch (dialect) {
                // 26 is the full width of the text form: 10 for the day, 1 space, 8 for the time,
                // 1 point and 6 digits of microseconds. A value written without its fraction would
                // be shorter and would no longer be equal to the same moment written in full.
                case Dialect::sqlite:
                    return "VARCHAR(26)";
                // Stored and read back unchanged, whatever the session's time zone; the zoned type
                // would be converted on the way in and out.
                case Dialect::postgresql:
                    return "TIMESTAMP WITHOUT TIME ZONE";
                // The (6) keeps microseconds, as a bare DATETIME keeps whole seconds. MySQL's
                // TIMESTAMP would shift values by the session's time zone and ends in 2038.
                case Dialect::mysql:
                    return "DATETIME(6)";
            }
    }
    // Reached only when the type or the dialect holds a number outside its enumerators, since each
    // listed case returns.
    throw std::logic_error("unknown column type");
}

namespace {

// The whole definition of `id`, with its name already quoted in the dialect's own way: double
// quotes on SQLite and PostgreSQL, backticks on MySQL. The type has to stay the one type_name
// gives for Type::integer, because MySQL refuses a foreign key whose column type differs from the
// column it refers to.
std::string id_column(Dialect dialect) {
    switch (dialect) {
        case Dialect::sqlite:
            // AUTOINCREMENT: the number of a deleted row is never given again.
            return "\"id\" INTEGER PRIMARY KEY AUTOINCREMENT";
        // BY DEFAULT lets an insert bring its own id, which ALWAYS would refuse. Such an insert
        // does not move the identity's counter, so after rows are put in with ids 1 to 5 the
        // counter must be moved on before it hands out numbers again.
        case Dialect::postgresql:
            return "\"id\" INTEGER GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY";
        case Dialect::mysql:
            return "`id` INT NOT NULL AUTO_INCREMENT PRIMARY KEY";
    }
    return {};
}

// Quotes each name and keeps the given order, which is also the column order of the index behind a
// UNIQUE constraint: with "inbox", "folder" that index helps a search by inbox alone, but not one
// by folder alone.
std::string joined_names(Dialect dialect, const std::vector<std::string_view>& names) {
    std::string out;
    for (std::string_view n : names) {
        if (!out.empty())
            out += ", ";
        out += quote(dialect, n);
    }
    return out;
}

// Joins the parts with underscores, unquoted; the caller quotes the result as one name. The table
// is part of it because index names are shared across a schema on SQLite and PostgreSQL, and
// uk_fingerprint is indexed in several tables. The longest from the list,
// uq_sheet_rows_spreadsheet_id_tab_id_transaction_hash, has 52 characters; PostgreSQL cuts names
// at 63 bytes, so keep new ones below that.
std::string constraint_name(std::string_view prefix, std::string_view table,
                            const std::vector<std::string_view>& names) {
    std::string out(prefix);
    out += '_';
    out += table;
    for (std::string_view n : names) {
        out += '_';
        out += n;
    }
    return out;
}

}  // namespace

// Gathers the lines of the table body in `parts`, columns first and constraints after them, then
// joins them and adds the index statements. The statements must be run in the order given, and the
// tables referred to must already exist on the servers.
std::vector<std::string> create_statements(Dialect dialect, const Table& t, int version) {
    std::vector<std::string> parts;
    if (t.has_id)
        parts.push_back(id_column(dialect));
    // The columns that exist at `version`. The later loops walk this list and not t.columns, so no
    // constraint or index names a column that was left out. The pointers aim into `t`, which is
    // not changed here.
    std::vector<const Column*> present;
    for (const Column& c : t.columns) {
        // With version 2, attachments gets parsed_at and ocr_pages (since 2) but not source_path
        // and origin (since 3).
        if (c.since > version)
            continue;
        present.push_back(&c);
        // NOT NULL has to be spelled out, as a column may be null by default. default_now leaves
        // no trace in the SQL, so an insert that omits such a column fails unless it is nullable.
        parts.push_back(quote(dialect, c.name) + " " + type_name(dialect, c) +
                        (c.nullable ? "" : " NOT NULL"));
    }
    // Serves tables without `id`, such as meta with its "key". A key column on a table that has
    // `id` would give it two primary keys, which the databases refuse.
    for (const Column* c : present) {
        if (c->is_key)
            parts.push_back("PRIMARY KEY (" + quote(dialect, c->name) + ")");
    }
    for (const Column* c : present) {
        if (c->is_unique) {
            std::vector<std::string_view> names{c->name};
            parts.push_back("CONSTRAINT " + quote(dialect, constraint_name("uq", t.name, names)) +
                            " UNIQUE (" + joined_names(dialect, names) + ")");
        }
    }
    // These lists are not checked against `version`, so they may name only columns present from
    // step 1, as they do now; a later column here would break the CREATE TABLE of an older
    // version.
    for (const auto& names : t.uniques) {
        parts.push_back("CONSTRAINT " + quote(dialect, constraint_name("uq", t.name, names)) +
                        " UNIQUE (" + joined_names(dialect, names) + ")");
    }
    // Written as a table constraint because MySQL has long accepted a REFERENCES clause on the
    // column itself and ignored it. SQLite enforces the constraint only on connections that turn
    // foreign keys on.
    for (const Column* c : present) {
        if (!c->references.empty()) {
            std::vector<std::string_view> names{c->name};
            parts.push_back("CONSTRAINT " + quote(dialect, constraint_name("fk", t.name, names)) +
                            " FOREIGN KEY (" + quote(dialect, c->name) + ") REFERENCES " +
                            quote(dialect, c->references) + " (" + quote(dialect, "id") + ")");
        }
    }

    std::string create = "CREATE TABLE " + quote(dialect, t.name) + " (\n";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // The last part gets no comma, since SQL does not allow one before the closing bracket.
        create += "    " + parts[i] + (i + 1 < parts.size() ? ",\n" : "\n");
    }
    create += ")";
    // InnoDB is named because foreign keys depend on it; MyISAM reads them and drops them. MySQL's
    // usual default collations ignore case, so "Acme" and "ACME" would clash in a unique column.
    if (dialect == Dialect::mysql) {
        // Binary collation: names and hashes compare exactly, as on the others.
        create += " ENGINE=InnoDB CHARACTER SET=utf8mb4 COLLATE=utf8mb4_bin";
    }

    // CREATE TABLE goes first, as each index needs its table. Indexes are statements of their own
    // because SQLite and PostgreSQL have no index clause inside CREATE TABLE.
    std::vector<std::string> statements{create};
    for (const Column* c : present) {
        if (c->is_indexed) {
            std::vector<std::string_view> names{c->name};
            statements.push_back("CREATE INDEX " +
                                 quote(dialect, constraint_name("ix", t.name, names)) + " ON " +
                                 quote(dialect, t.name) + " (" + quote(dialect, c->name) + ")");
        }
    }
    return statements;
}

// Fits only a nullable column without key, index or reference: rows already there read as null in
// it. The new column goes to the end of the table, while create_statements keeps list order, so
// approved_by stands before created_at in a new bank_details but after retired_at in an upgraded
// one. Queries therefore have to name their columns and not count on positions.
std::string add_column_statement(Dialect dialect, const Table& t, const Column& column) {
    return "ALTER TABLE " + quote(dialect, t.name) + " ADD COLUMN " + quote(dialect, column.name) +
           " " + type_name(dialect, column);
}

}  // namespace corvane::store::schema
