// `statements`: the bank statements read so far.
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "cli/console.hpp"
#include "cli/main.hpp"
#include "cli/tree.hpp"
#include "core/clock.hpp"
#include "store/tables.hpp"

namespace corvane::cli {

namespace {

using core::day;

int list_statements() {
    store::Session session = state().sessions().reading();
    std::vector<store::Statement> statements = session.all<store::Statement>();
    if (statements.empty()) {
        out("No bank statements yet. Import one with 'corvane import FILE'.");
        return 0;
    }
    std::map<int64_t, store::Account> accounts;
    for (store::Account& a : session.all<store::Account>())
        accounts.emplace(a.id, std::move(a));
    std::map<int64_t, int64_t> counts;
    for (const store::Row& row :
         session.query("SELECT statement_id, COUNT(*) FROM transactions GROUP BY statement_id"))
        counts[row.get<int64_t>(0)] = row.get<int64_t>(1);
    auto account_of = [&](const store::Statement& s) -> const store::Account* {
        if (!s.account_id)
            return nullptr;
        auto it = accounts.find(*s.account_id);
        return it == accounts.end() ? nullptr : &it->second;
    };
    // By account key (no account first, as the database sorts a missing
    // value), then the period's start (a missing one first), then number.
    std::sort(statements.begin(), statements.end(), [&](const auto& a, const auto& b) {
        const store::Account* x = account_of(a);
        const store::Account* y = account_of(b);
        auto key = [](const store::Account* acc) {
            return acc ? std::optional<std::string>(acc->key) : std::nullopt;
        };
        if (key(x) != key(y))
            return key(x) < key(y);
        if (a.period_start != b.period_start)
            return a.period_start < b.period_start;
        return a.id < b.id;
    });
    for (const store::Statement& s : statements) {
        auto extraction = session.get<store::Extraction>(s.extraction_id);
        auto attachment = session.get<store::Attachment>(s.attachment_id);
        const store::Account* account = account_of(s);
        std::string ending = account && account->last_four_digits
                                 ? "account ending " + *account->last_four_digits
                                 : "account not found";
        std::string period = s.period_start && s.period_end
                                 ? day(*s.period_start) + " to " + day(*s.period_end)
                                 : "period not found";
        std::string check = !s.balance_check_passed   ? "no balances to check"
                            : *s.balance_check_passed ? "balances agree"
                                                      : "balances do not agree";
        out(fmt::format(
            "#{}  {}, {}, {}, {} transaction(s), {}, {}  ({})", s.extraction_id, s.bank, ending,
            period, counts[s.id], check,
            label(extraction_labels(), extraction ? core::word(extraction->status) : ""),
            attachment ? attachment->filename : ""));
    }
    return 0;
}

}  // namespace

void add_statements_command(Tree& tree) {
    add_command(tree, *tree.app, "statements",
                "List the bank statements read so far, with the number each is known by.",
                list_statements);
}

}  // namespace corvane::cli
