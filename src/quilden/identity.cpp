/*
 * Works out which register supplier a request points to, from the sender's domain first and names
 * second. Clues picks one domain that identifies somebody, and supplier_for looks for it among the
 * stored supplier domains. When that doesn't settle on one supplier, it compares name hashes, so
 * stored hashes must come from the same name_hash. Nothing is written, and the caller's session
 * does the reading.
 */
#include "quilden/identity.hpp"

#include <algorithm>
#include <set>

#include "core/crypto.hpp"
#include "core/text.hpp"

namespace corvane::quilden {

namespace {

bool under(std::string_view domain, std::string_view parent) {
    // The dot before the parent is required: "mail.xero.com" lies under "xero.com", but
    // "notxero.com" does not. An equal domain is not under itself, so callers test equality
    // separately.
    return domain.size() > parent.size() && domain.ends_with(parent) &&
           domain[domain.size() - parent.size() - 1] == '.';
}

}  // namespace

bool says_nothing(std::string_view domain) {
    if (std::find(WEBMAIL.begin(), WEBMAIL.end(), domain) != WEBMAIL.end()) {
        return true;
    }
    return std::any_of(SHARED_SENDERS.begin(), SHARED_SENDERS.end(),
                       [&](std::string_view s) { return domain == s || under(domain, s); });
}

std::string name_hash(std::string_view name) {
    // Folding first: a folded character is never whitespace where the
    // original was not, and collapsing afterwards catches any that is.
    return core::crypto::sha256_hex(core::text::collapse_whitespace(core::text::case_fold(name)));
}

std::optional<std::string> address_domain(std::string_view address) {
    const auto at = address.rfind('@');
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    return core::text::ascii_lower(address.substr(at + 1));
}

std::optional<std::string> Clues::domain() const {
    if (sender) {
        // address_domain has already lower-cased this, which the exact comparisons in says_nothing
        // rely on.
        if (auto own = address_domain(*sender); own && !says_nothing(*own)) {
            return own;
        }
    }
    if (reply_to && !reply_to->empty()) {
        std::string reply = core::text::ascii_lower(*reply_to);
        if (!says_nothing(reply)) {
            return reply;
        }
    }
    return std::nullopt;
}

std::optional<std::string> Clues::suggested_name() const {
    if (own_template && template_name && !template_name->empty()) {
        return template_name;
    }
    if (!payee.empty()) {
        return payee;
    }
    return domain();
}

std::optional<store::Supplier> supplier_for(store::Session& session, const Clues& clues) {
    return supplier_for(session, clues, session.all<store::SupplierDomain>());
}

std::optional<store::Supplier> supplier_for(store::Session& session, const Clues& clues,
                                            const std::vector<store::SupplierDomain>& rows) {
    if (const auto domain = clues.domain()) {
        std::set<int64_t> writers;
        for (const auto& row : rows) {
            // Matches downwards only: a stored "acme.com" covers "mail.acme.com", but a stored
            // "mail.acme.com" does not cover "acme.com".
            if (row.domain == *domain || under(*domain, row.domain)) {
                writers.insert(row.supplier_id);
            }
        }
        // Ids are gathered in a set, so several matching rows of one supplier still count as one.
        // Two different suppliers make the domain ambiguous, and the names decide instead.
        if (writers.size() == 1) {
            if (auto found = session.get<store::Supplier>(*writers.begin())) {
                return found;
            }
        }
    }
    const auto by_name = [&](std::string_view name) -> std::optional<store::Supplier> {
        if (name.empty()) {
            return std::nullopt;
        }
        return session.first<store::Supplier>("WHERE {name_hash} = ? ORDER BY {id}",
                                              {name_hash(name)});
    };
    if (clues.own_template && clues.template_name) {
        if (auto found = by_name(*clues.template_name)) {
            return found;
        }
    }
    return by_name(clues.payee);
}

}  // namespace corvane::quilden
