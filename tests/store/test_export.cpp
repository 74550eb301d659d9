#include "store/export.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "store/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace corvane::store {
namespace {

using corvane::test::file_text;

using namespace std::chrono;

Date day(int y, unsigned m, unsigned d) {
    return Date{year(y), month(m), std::chrono::day(d)};
}

// Builds documents, statements and accounts the way the extract pass leaves
// them.
class ExportStore : public test::StoreOnEachDatabase {
protected:
    int64_t add_template(Session& s, const std::string& name) {
        TemplateRecord t;
        t.name = name;
        t.source = "user";
        t.path = name + ".toml";
        t.fingerprint = "fp-" + name;
        s.insert(t);
        return t.id;
    }
    std::optional<int64_t> add_email(Session& s, std::optional<TimePoint> received,
                                     const std::string& sender) {
        Email e;
        e.inbox = "main";
        e.folder = "INBOX";
        e.message_id = "<" + sender + std::to_string(++m_serial) + ">";
        e.message_id_hash = "h" + std::to_string(m_serial);
        e.sender = sender;
        e.subject = "Invoice from " + sender;
        e.received_at = received;
        e.status = EmailStatus::fetched;
        s.insert(e);
        return e.id;
    }
    struct FieldSpec {
        std::string name, type;
        std::optional<std::string> value;
        double confidence = 0.9;
    };
    int64_t add_document(Session& s, const std::string& file, std::optional<int64_t> email,
                         std::optional<int64_t> template_id, ExtractionStatus status, Method method,
                         const std::vector<FieldSpec>& fields,
                         std::optional<int64_t> run = std::nullopt) {
        Attachment a = attachment("sha-" + file);
        a.filename = file;
        a.email_id = email;
        if (email)
            a.source = Source::email;
        s.insert(a);
        Extraction x;
        x.attachment_id = a.id;
        x.template_id = template_id;
        x.template_fingerprint = "fp";
        x.method = method;
        x.status = status;
        x.run_id = run;
        s.insert(x);
        int position = 0;
        for (const FieldSpec& f : fields) {
            ExtractedField field;
            field.extraction_id = x.id;
            field.position = position++;
            field.name = f.name;
            field.value_type = f.type;
            field.value = f.value;
            field.confidence = f.confidence;
            s.insert(field);
        }
        return x.id;
    }
    int64_t add_account(Session& s, const std::string& key, const std::string& bank,
                        const std::string& name, std::optional<std::string> sort_code,
                        const std::string& last_four) {
        Account a;
        a.key = key;
        a.bank = bank;
        a.account_name = name;
        a.sort_code = sort_code;
        a.last_four_digits = last_four;
        s.insert(a);
        return a.id;
    }
    struct Line {
        std::optional<Date> date;
        std::string description;
        int64_t in = 0, out = 0;
        std::optional<int64_t> balance;
        std::string hash;
    };
    int64_t add_statement(Session& s, const std::string& file, std::optional<int64_t> account,
                          ExtractionStatus status, std::optional<Date> start,
                          std::optional<Date> end, const std::vector<Line>& lines) {
        int64_t x =
            add_document(s, file, std::nullopt, std::nullopt, status, Method::statement, {});
        Statement st;
        st.extraction_id = x;
        st.attachment_id = s.get<Extraction>(x)->attachment_id;
        st.account_id = account;
        st.bank = "Northbank";
        st.period_start = start;
        st.period_end = end;
        s.insert(st);
        int position = 0;
        for (const Line& l : lines) {
            Transaction t;
            t.statement_id = st.id;
            t.account_id = account;
            t.position = position++;
            t.date = l.date;
            t.description = l.description;
            t.money_in = l.in;
            t.money_out = l.out;
            t.balance = l.balance;
            t.hash = l.hash;
            s.insert(t);
        }
        return x;
    }
    int m_serial = 0;
};

TEST_P(ExportStore, ValuesTableTypesCellsByTheFirstKindMetAndCountsWhatWasLeftOut) {
    {
        Session s = sessions()();
        int64_t alpha = add_template(s, "alpha");
        int64_t beta = add_template(s, "beta");
        TimePoint early = sys_days(day(2026, 3, 1)) + hours(9);
        TimePoint late = sys_days(day(2026, 3, 2)) + hours(9);
        add_document(s, "b.pdf", add_email(s, late, "b@x.example"), beta,
                     ExtractionStatus::approved, Method::template_,
                     {{"total", "text", "about twelve"}, {"ref", "text", "R-1"}});
        add_document(s, "a.pdf", add_email(s, early, "a@x.example"), alpha,
                     ExtractionStatus::extracted, Method::template_,
                     {{"total", "money", "0.29", 0.875},
                      {"due", "date", "2026-04-01"},
                      {"count", "number", "12.50"}});
        add_document(s, "c.pdf", add_email(s, late + hours(1), "c@x.example"), alpha,
                     ExtractionStatus::extracted, Method::template_,
                     {{"total", "money", "12.345"},
                      {"due", "date", "1 April"},
                      {"count", "number", "=1+1"}});
        add_document(s, "ai.pdf", add_email(s, late + hours(2), "d@x.example"), std::nullopt,
                     ExtractionStatus::extracted, Method::ai, {{"total", "money", ""}});
        for (const char* review : {"r1.pdf", "r2.pdf", "r3.pdf"})
            add_document(s, review, add_email(s, late + hours(3), "r@x.example"), alpha,
                         ExtractionStatus::needs_review, Method::template_,
                         {{"total", "money", "1.00"}});
        add_document(s, "gone.pdf", std::nullopt, alpha, ExtractionStatus::dismissed,
                     Method::template_, {});
        add_document(s, "none.pdf", std::nullopt, std::nullopt, ExtractionStatus::no_template,
                     Method::template_, {});
        add_statement(s, "statement.pdf", std::nullopt, ExtractionStatus::extracted, std::nullopt,
                      std::nullopt, {});
        s.commit();
    }

    Table t = field_table(sessions());
    EXPECT_EQ(t.header,
              (std::vector<std::string>{"file", "received", "sender", "subject", "template",
                                        "status", "total", "due", "count", "ref"}));
    // "total" was first met as money (document a.pdf sorts first by arrival).
    EXPECT_EQ(t.kinds, (std::vector<std::string>{"text", "datetime", "text", "text", "text", "text",
                                                 "money", "date", "number", "text"}));
    ASSERT_EQ(t.rows.size(), 4u);
    EXPECT_EQ(t.left_out, 3);
    auto file = [&](std::size_t i) { return std::get<std::string>(t.rows[i][0]); };
    EXPECT_EQ(file(0), "a.pdf");
    EXPECT_EQ(file(1), "b.pdf");
    EXPECT_EQ(file(2), "c.pdf");
    EXPECT_EQ(file(3), "ai.pdf");
    EXPECT_EQ(t.rows[0][1], Cell(local_time(sys_days(day(2026, 3, 1)) + hours(9))));
    EXPECT_EQ(t.rows[0][4], Cell(std::string("alpha")));
    EXPECT_EQ(t.rows[0][5], Cell(std::string("extracted")));
    EXPECT_EQ(t.rows[0][6], Cell(Pence{29}));  // exact: 0.29 is 29 pence, never 28
    EXPECT_EQ(t.rows[0][7], Cell(day(2026, 4, 1)));
    EXPECT_EQ(cell_text(t.rows[0][8]), "12.50");
    EXPECT_EQ(t.rows[0][9], Cell());  // no such field
    EXPECT_EQ(t.rows[1][5], Cell(std::string("approved")));
    EXPECT_EQ(t.rows[1][6], Cell(std::string("about twelve")));  // not money: as stored
    EXPECT_EQ(t.rows[2][6], Cell(std::string("12.345")));        // not whole pence: never rounded
    EXPECT_EQ(t.rows[2][7], Cell(std::string("1 April")));
    EXPECT_EQ(t.rows[2][8], Cell(std::string("=1+1")));
    EXPECT_EQ(t.rows[3][4], Cell(std::string(READ_BY_AI)));
    EXPECT_EQ(t.rows[3][6], Cell());  // found with no value

    Table all = field_table(sessions(), {std::nullopt, std::nullopt, true, true});
    EXPECT_EQ(all.left_out, 0);
    ASSERT_EQ(all.rows.size(), 7u);
    EXPECT_EQ(all.header[7], "total confidence");
    EXPECT_EQ(all.kinds[7], "score");
    EXPECT_EQ(cell_text(all.rows[0][7]), "0.88");
    EXPECT_EQ(all.rows[3][7], Cell());  // no value, no confidence
    EXPECT_EQ(all.rows[6][5], Cell(std::string("needs review")));

    Table beta_only = field_table(sessions(), {std::string("beta"), std::nullopt, false, false});
    ASSERT_EQ(beta_only.rows.size(), 1u);
    EXPECT_EQ(beta_only.left_out, 0);
    EXPECT_EQ(beta_only.header.size(), 8u);
}

TEST_P(ExportStore, DocumentsWithoutAnArrivalSortWhereTheDatabasePutsEmptyValues) {
    {
        Session s = sessions()();
        add_document(s, "mailed.pdf", add_email(s, sys_days(day(2026, 1, 1)), "a@x.example"),
                     std::nullopt, ExtractionStatus::extracted, Method::manual, {});
        add_document(s, "folder.pdf", std::nullopt, std::nullopt, ExtractionStatus::extracted,
                     Method::manual, {});
        s.commit();
    }
    Table t = field_table(sessions());
    ASSERT_EQ(t.rows.size(), 2u);
    const bool empty_last = GetParam() == test::Backend::postgresql;
    EXPECT_EQ(std::get<std::string>(t.rows[0][0]), empty_last ? "mailed.pdf" : "folder.pdf");
    EXPECT_EQ(t.rows[empty_last ? 1 : 0][1], Cell());
}

TEST_P(ExportStore, TransactionsOfOneAccountAreWrittenOnceAndFiltersMatchOnEveryDatabase) {
    int64_t first = 0, second = 0;
    {
        Session s = sessions()();
        int64_t current =
            add_account(s, "k1", "Northbank", "Business Current", std::string("12-34-56"), "5678");
        int64_t savings = add_account(s, "k2", "BANK", "Reserve", std::nullopt, "1111");
        first = add_statement(s, "march.pdf", current, ExtractionStatus::extracted, day(2026, 3, 1),
                              day(2026, 3, 31),
                              {{day(2026, 3, 30), "Rent", 0, 120000, 500, "h-rent"},
                               {day(2026, 3, 31), "Interest", 5, 0, 0, "h-int"}});
        second = add_statement(s, "april.pdf", current, ExtractionStatus::approved,
                               day(2026, 3, 31), day(2026, 4, 30),
                               {{day(2026, 3, 31), "Interest", 5, 0, 0, "h-int"},
                                {day(2026, 4, 2), "Sales", 123456, 0, std::nullopt, "h-sales"}});
        add_statement(s, "reserve.pdf", savings, ExtractionStatus::extracted, std::nullopt,
                      std::nullopt, {{day(2026, 4, 1), "Transfer", 100, 0, std::nullopt, "h-t"}});
        for (const char* loose : {"loose1.pdf", "loose2.pdf"})
            add_statement(s, loose, std::nullopt, ExtractionStatus::extracted, std::nullopt,
                          std::nullopt,
                          {{day(2026, 5, 1), "Same line", 1, 0, std::nullopt, "h-same"}});
        add_statement(s, "review.pdf", current, ExtractionStatus::needs_review, std::nullopt,
                      std::nullopt, {{day(2026, 6, 1), "Unchecked", 1, 0, std::nullopt, "h-u"}});
        s.commit();
    }

    TransactionRows all = transaction_rows(sessions());
    EXPECT_EQ(all.repeated, 1);
    EXPECT_EQ(all.left_out, 1);
    ASSERT_EQ(all.rows.size(), 6u);
    // Accounts by key; statements without an account where empty values sort.
    const bool empty_last = GetParam() == test::Backend::postgresql;
    std::vector<std::string> order;
    for (const auto& r : all.rows)
        order.push_back(r.description);
    std::vector<std::string> accounted = {"Rent", "Interest", "Sales", "Transfer"};
    std::vector<std::string> loose = {"Same line", "Same line"};
    std::vector<std::string> expected = empty_last ? accounted : loose;
    for (const auto& d : empty_last ? loose : accounted)
        expected.push_back(d);
    EXPECT_EQ(order, expected);
    const TransactionRow& interest = all.rows[empty_last ? 1 : 3];
    EXPECT_EQ(interest.statement_id, first);  // the first met is the one kept
    EXPECT_EQ(interest.account, "Northbank 12-34-56 ending 5678");
    EXPECT_EQ(interest.period, "2026-03-01 to 2026-03-31");
    EXPECT_EQ(interest.file, "march.pdf");
    EXPECT_EQ(interest.status, "extracted");

    struct Case {
        const char* rule;
        TransactionsFilter filter;
        std::vector<std::string> files;
        int64_t left_out;
    };
    const std::vector<Case> cases = {
        {"last four digits",
         {std::nullopt, std::string("5678"), false},
         {"march.pdf", "march.pdf", "april.pdf"},
         1},
        {"name contains, any case",
         {std::nullopt, std::string("CURRENT"), false},
         {"march.pdf", "march.pdf", "april.pdf"},
         1},
        {"bank equals, any case", {std::nullopt, std::string("bank"), false}, {"reserve.pdf"}, 0},
        {"the pattern's wildcards",
         {std::nullopt, std::string("north%"), false},
         {"march.pdf", "march.pdf", "april.pdf"},
         1},
        {"nothing matches", {std::nullopt, std::string("9999"), false}, {}, 0},
        {"one statement", {second, std::nullopt, false}, {"april.pdf", "april.pdf"}, 0},
        {"with the unreviewed",
         {std::nullopt, std::string("5678"), true},
         {"march.pdf", "march.pdf", "april.pdf", "review.pdf"},
         0},
    };
    for (const Case& c : cases) {
        TransactionRows got = transaction_rows(sessions(), c.filter);
        std::vector<std::string> files;
        for (const auto& r : got.rows)
            files.push_back(r.file);
        EXPECT_EQ(files, c.files) << c.rule;
        EXPECT_EQ(got.left_out, c.left_out) << c.rule;
    }
}

INSTANTIATE_TEST_SUITE_P(Databases, ExportStore, test::every_backend(), test::backend_name);

TEST(ExportCsv, WritesTheBomCrlfAndEscapesEveryDataCell) {
    Table t;
    t.header = {"date", "=name", "money", "when", "score", "n"};
    t.kinds = {"date", "text", "money", "datetime", "score", "number"};
    t.rows = {
        {Cell(day(2026, 3, 9)), Cell(std::string("Rent, March \"Q1\"")), Cell(Pence{-1250}),
         Cell(local_days(day(2026, 3, 9)) + hours(7) + minutes(5) + seconds(59)), Cell(Score{87}),
         Cell(*core::Decimal::parse("-3.5"))},
        // Stored texts in typed columns go through the escape too.
        {Cell(std::string("=HYPERLINK(\"http://x\")")), Cell(std::string("-")),
         Cell(std::string("+44 1234")), Cell(), Cell(), Cell(std::string("@SUM(A1)"))},
        {Cell(), Cell(std::string("line\nbreak")), Cell(Pence{5}), Cell(), Cell(Score{0}),
         Cell(std::string("-12.50"))},
    };
    test::TempDir dir;
    auto path = dir.path() / "new" / "folder" / "out.csv";
    write_csv(t, path);
    EXPECT_EQ(file_text(path),
              "\xEF\xBB\xBF"
              "date,=name,money,when,score,n\r\n"
              "2026-03-09,\"Rent, March \"\"Q1\"\"\",-12.50,2026-03-09 07:05,0.87,-3.5\r\n"
              "\"'=HYPERLINK(\"\"http://x\"\")\",'-,'+44 1234,,,'@SUM(A1)\r\n"
              ",\"line\nbreak\",0.05,,0.00,-12.50\r\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST(ExportCsv, AFailedWriteLeavesTheEarlierFileWhole) {
    test::TempDir dir;
    auto path = dir.path() / "out.csv";
    { std::ofstream(path) << "earlier export"; }
    Table big;
    big.header = {"description"};
    big.kinds = {"text"};
    big.rows.assign(2000, {Cell(std::string(100, 'x'))});

    // A full disk, as a file-size limit: writes past it fail with EFBIG.
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &old);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = 4096;
    ::setrlimit(RLIMIT_FSIZE, &small);
    EXPECT_THROW(write_csv(big, path), std::system_error);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &old, nullptr);

    EXPECT_EQ(file_text(path), "earlier export");
    int files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path()))
        ++files;
    EXPECT_EQ(files, 1) << "a temporary file was left behind";
}

TEST(ExportCsv, TheFormulaEscapeSparesOnlyPlainNumbers) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"=1+2", "'=1+2"},
        {"+44", "'+44"},
        {"-", "'-"},
        {"-12.50", "-12.50"},
        {"-12.", "'-12."},
        {"-.5", "'-.5"},
        {"@x", "'@x"},
        {"\tx", "'\tx"},
        {"\rx", "'\rx"},
        {"-1e5", "'-1e5"},
        {"-\xD9\xA3", "'-\xD9\xA3"},  // Arabic-Indic digit
        {"plain", "plain"},
        {"", ""},
        {" =x", " =x"},
        {"12", "12"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(safe_cell(c.in), c.out) << c.in;
}

TEST(ExportCsv, PenceAndAccountLabels) {
    EXPECT_EQ(pence_text(123456), "1234.56");
    EXPECT_EQ(pence_text(-5), "-0.05");
    EXPECT_EQ(pence_text(0), "0.00");
    EXPECT_EQ(pence_text(INT64_MIN), "-92233720368547758.08");
    EXPECT_EQ(account_label(std::nullopt), "");
    Account a;
    a.bank = "Northbank";
    a.last_four_digits = "5678";
    EXPECT_EQ(account_label(a), "Northbank ending 5678");
    a.sort_code = "12-34-56";
    EXPECT_EQ(account_label(a), "Northbank 12-34-56 ending 5678");
    TransactionRow r;
    r.money_out = 5;
    r.balance = 0;
    auto cells = r.values();
    ASSERT_EQ(cells.size(), 12u);
    EXPECT_EQ(cells[4], Cell());
    EXPECT_EQ(cells[5], Cell(Pence{5}));
    EXPECT_EQ(cells[6], Cell(Pence{0}));
    EXPECT_EQ(cells[0], Cell());
}

TEST(ExportCsv, DefaultNamesCarryTheLocalTime) {
    auto name = default_path("/x/exports").filename().string();
    EXPECT_TRUE(name.starts_with("extractions-")) << name;
    EXPECT_EQ(name.size(), std::string("extractions-20260309-070559.csv").size()) << name;
    EXPECT_EQ(default_transactions_path("/x/exports").parent_path(), "/x/exports");
    EXPECT_TRUE(default_transactions_path("/x").filename().string().starts_with("transactions-"));
}

}  // namespace
}  // namespace corvane::store
