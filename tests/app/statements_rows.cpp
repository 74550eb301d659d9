#include "app/statements_rows.hpp"

#include <chrono>
#include <string>

#include "store/tables.hpp"

namespace corvane::test {

namespace {

using namespace std::chrono;

struct Writer {
    store::Session& s;
    int serial = 0;

    store::Account account(int n) {
        store::Account a;
        a.key = "HSBC UK|40-00-" + std::to_string(10 + n) + "|" + std::to_string(1000 + n);
        a.bank = "HSBC UK";
        a.account_name = "ACCOUNT " + std::to_string(n) + " LTD";
        a.sort_code = "40-00-" + std::to_string(10 + n);
        a.last_four_digits = std::to_string(1000 + n);
        s.insert(a);
        return a;
    }

    int64_t statement(const store::Account& account, year_month_day start, year_month_day end,
                      int count, bool waiting) {
        ++serial;
        store::Attachment file;
        file.source = store::Source::folder;
        file.filename = "statement-" + std::to_string(serial) + ".pdf";
        file.sha256 = "bench-" + std::to_string(serial);
        file.size = 1000;
        file.page_count = 1 + count / 40;
        file.status = store::AttachmentStatus::parsed;
        s.insert(file);
        store::Extraction x;
        x.attachment_id = file.id;
        x.template_fingerprint = "bench";
        x.method = store::Method::statement;
        x.status =
            waiting ? store::ExtractionStatus::needs_review : store::ExtractionStatus::extracted;
        s.insert(x);
        store::Statement st;
        st.extraction_id = x.id;
        st.attachment_id = file.id;
        st.account_id = account.id;
        st.bank = account.bank;
        st.period_start = start;
        st.period_end = end;
        int64_t balance = 1'000'000;
        st.opening_balance = balance;
        st.balance_check_passed = !waiting;
        s.insert(st);
        static const char* const DESCRIPTIONS[] = {"DD LANDLORD RENT", "SHELL HEADINGLEY",
                                                   "CR CARD SALES"};
        static const char* const CATEGORIES[] = {"Rent", "Fuel", nullptr};
        const int days = (sys_days(end) - sys_days(start)).count() + 1;
        for (int i = 0; i < count; ++i) {
            store::Transaction t;
            t.statement_id = st.id;
            t.account_id = account.id;
            t.position = i;
            t.date = year_month_day(sys_days(start) + std::chrono::days(i * days / count));
            t.description = DESCRIPTIONS[i % 3];
            if (i % 3 == 2)
                t.money_in = 2500 + i;
            else
                t.money_out = 1000 + i;
            balance += t.money_in - t.money_out;
            t.balance = balance;
            t.balance_ok = true;
            if (CATEGORIES[i % 3])
                t.category = CATEGORIES[i % 3];
            t.hash = "bench-" + std::to_string(serial) + "-" + std::to_string(i);
            s.insert(t);
            st.total_in += t.money_in;
            st.total_out += t.money_out;
        }
        st.closing_balance = balance;
        s.update(st);
        return x.id;
    }
};

}  // namespace

int64_t write_statement_rows(const store::SessionFactory& sessions, int accounts, int per_account,
                             int each, int big) {
    store::Session s = sessions();
    Writer w{s};
    std::vector<store::Account> made;
    for (int a = 0; a < accounts; ++a)
        made.push_back(w.account(a));
    int n = 0;
    for (int m = 0; m < per_account; ++m) {
        const year_month first = year(2024) / January + months(m);
        for (const store::Account& account : made) {
            const year_month_day start = first / 1;
            const year_month_day end = year_month_day(first / last);
            w.statement(account, start, end, each, ++n % 7 == 0);
        }
    }
    const year_month_day start = year(2026) / January / 1;
    const year_month_day end = year(2026) / December / 31;
    const int64_t id = w.statement(made.front(), start, end, big, false);
    s.commit();
    return id;
}

}  // namespace corvane::test
