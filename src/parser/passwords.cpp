/*
 * Builds the scopes that passwords are saved under, and keeps the credential store and the table
 * of labels in step. Typed text goes through make_scope, which cleans and checks it, while
 * scopes_for derives candidates from where a file came from and checks little. Both must spell a
 * scope alike, since a password is found only under the exact key it was saved with. save and
 * remove change the keychain before the table; passwords_for consults the keychain alone, and
 * saved_scopes the table alone.
 */
#include "parser/passwords.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/config.hpp"
#include "core/error.hpp"
#include "core/keychain.hpp"
#include "core/text.hpp"
#include "store/tables.hpp"

namespace corvane::parser::passwords {

namespace {

namespace text = core::text;

// The label column holds at most this many code points.
constexpr std::size_t LABEL_LIMIT = 400;

bool is_lower_letter(char c) {
    return c >= 'a' && c <= 'z';
}

bool is_label_char(char c) {
    return is_lower_letter(c) || (c >= '0' && c <= '9') || c == '-';
}

bool is_inner_label(std::string_view label) {
    if (label.empty() || label.size() > 63)
        return false;
    if (label.front() == '-' || label.back() == '-')
        return false;
    return std::all_of(label.begin(), label.end(), is_label_char);
}

bool is_last_label(std::string_view label) {
    return label.size() >= 2 && label.size() <= 63 &&
           std::all_of(label.begin(), label.end(), is_lower_letter);
}

// Works on code points rather than bytes, so a space encoded in several bytes can be recognised
// too.
bool has_space(std::string_view s) {
    for (char32_t c : text::to_u32(s))
        if (text::is_space(c))
            return true;
    return false;
}

std::string in_quotes(std::string_view value) {
    return fmt::format("'{}'", value);
}

Scope sender_scope(std::string value) {
    const std::string refusal = in_quotes(value) + " is not an email address.";
    const std::size_t at = value.find('@');
    if (at == std::string::npos)
        throw core::ConfigError(refusal);
    const std::string_view local = std::string_view(value).substr(0, at);
    if (local.empty() || has_space(local) || !is_domain(std::string_view(value).substr(at + 1)))
        throw core::ConfigError(refusal);
    // A label the table cannot hold would leave a password in the store
    // with no row to list it; no real address comes near this length.
    if (text::length(value) + KIND_SENDER.size() + 1 > LABEL_LIMIT)
        throw core::ConfigError(refusal);
    return Scope(std::string(KIND_SENDER), std::move(value));
}

Scope domain_scope(std::string value) {
    const std::size_t start = value.find_first_not_of('@');
    // A value made only of "@" is erased whole, and is_domain then refuses the empty text.
    value.erase(0, start == std::string::npos ? value.size() : start);
    if (!is_domain(value))
        throw core::ConfigError(in_quotes(value) + " is not a domain.");
    const std::vector<std::string> labels = text::split(value, '.');
    // Only a bare pair is refused: "co.uk" is, but "bank.co.uk" has three labels and "co.com" a
    // three-letter ending, so both pass.
    if (labels.size() == 2 && labels[1].size() == 2 &&
        std::find(SHARED_SECOND_LEVEL.begin(), SHARED_SECOND_LEVEL.end(), labels[0]) !=
            SHARED_SECOND_LEVEL.end())
        throw core::ConfigError(in_quotes(value) +
                                " is shared by many organisations. Save the password for a full "
                                "domain instead.");
    // Needs no check against LABEL_LIMIT: "domain:" and at most 253 characters make 260.
    return Scope(std::string(KIND_DOMAIN), std::move(value));
}

}  // namespace

std::string Scope::keychain_key() const {
    return std::string(KEYCHAIN_PREFIX) + label();
}

// None of the four kinds contains a colon, so the first colon ends the kind even when the value
// has colons of its own; saved_scopes relies on this. Keychain keys are built from this text as
// well, so a change of format would lose touch with both stored entries and rows.
std::string Scope::label() const {
    return m_kind + ":" + m_value;
}

std::string Scope::text() const {
    return m_kind + " " + m_value;
}

bool is_domain(std::string_view value) {
    if (value.size() < 3 || value.size() > 253)
        return false;
    const std::size_t last_dot = value.rfind('.');
    if (last_dot == std::string_view::npos)
        return false;
    if (!is_last_label(value.substr(last_dot + 1)))
        return false;
    for (const std::string& label : text::split(value.substr(0, last_dot), '.'))
        if (!is_inner_label(label))
            return false;
    return true;
}

Scope make_scope(std::string_view kind, std::string_view raw) {
    std::string value = text::trim(raw);
    if (kind == KIND_SENDER)
        return sender_scope(text::to_lower(value));
    if (kind == KIND_DOMAIN)
        return domain_scope(text::to_lower(value));
    // Inbox and folder names keep their case, unlike senders and domains, because scopes_for
    // passes them on unchanged.
    if (kind == KIND_INBOX) {
        if (!core::matches_inbox_name(value))
            throw core::ConfigError(in_quotes(value) + " is not an inbox name.");
        return Scope(std::string(KIND_INBOX), std::move(value));
    }
    if (kind == KIND_FOLDER) {
        if (value != core::HAND_IMPORT && !core::matches_inbox_name(value))
            throw core::ConfigError(in_quotes(value) +
                                    " is not a watched folder's name, nor 'import' for files "
                                    "imported by hand.");
        return Scope(std::string(KIND_FOLDER), std::move(value));
    }
    throw core::ConfigError(
        "A password is saved for a sender, a domain, an inbox or a folder, not " + in_quotes(kind) +
        ".");
}

std::vector<Scope> scopes_for(const std::optional<std::string>& sender,
                              const std::optional<std::string>& inbox,
                              const std::optional<std::string>& folder) {
    std::vector<Scope> scopes;
    if (sender && sender->find('@') != std::string::npos) {
        std::string address = text::to_lower(text::trim(*sender));
        // Copied out before the address is moved into its scope on the next line.
        const std::string domain = address.substr(address.rfind('@') + 1);
        scopes.emplace_back(std::string(KIND_SENDER), std::move(address));
        // Every tail of two or more labels, longest first: a.b.c.d, b.c.d, c.d.
        const std::vector<std::string> labels = text::split(domain, '.');
        // Written as first + 2 because size() - 2 would wrap round for a single label. For
        // mail.bank.co.uk, first runs from 0 to 2 and gives mail.bank.co.uk, bank.co.uk and co.uk;
        // make_scope refuses to save for the last.
        for (std::size_t first = 0; first + 2 <= labels.size(); ++first) {
            std::string tail;
            for (std::size_t i = first; i < labels.size(); ++i) {
                if (i > first)
                    tail += '.';
                tail += labels[i];
            }
            scopes.emplace_back(std::string(KIND_DOMAIN), std::move(tail));
        }
    }
    if (inbox && !inbox->empty())
        scopes.emplace_back(std::string(KIND_INBOX), *inbox);
    if (folder && !folder->empty())
        scopes.emplace_back(std::string(KIND_FOLDER), *folder);
    return scopes;
}

std::vector<std::pair<Scope, std::string>> passwords_for(const std::vector<Scope>& scopes) {
    std::vector<std::pair<Scope, std::string>> found;
    for (const Scope& scope : scopes) {
        std::optional<std::string> password = core::keychain::get(scope.keychain_key());
        if (password && !password->empty())
            found.emplace_back(scope, std::move(*password));
    }
    return found;
}

void save(const store::SessionFactory& sessions, const Scope& scope, std::string_view password) {
    core::keychain::put(scope.keychain_key(), password);
    store::Session session = sessions();
    const std::string label = scope.label();
    try {
        // The row holds only the label, so a new password for a scope already listed changes
        // nothing in the table.
        if (!session.first<store::SavedPassword>("WHERE {scope} = ?", {store::Value{label}})) {
            store::SavedPassword row;
            row.scope = label;
            session.insert_new(row);
        }
        session.commit();
    } catch (const store::UniqueViolation&) {
        // Another writer listed the same scope meanwhile: the row is there.
        session.rollback();
    }
}

// Both halves are attempted whatever the first one finds, so a row without a password, or a
// password without a row, is cleared as well.
bool remove(const store::SessionFactory& sessions, const Scope& scope) {
    const bool had_entry = core::keychain::delete_entry(scope.keychain_key());
    store::Session session = sessions();
    const int64_t rows = session.execute("DELETE FROM {saved_passwords} WHERE {scope} = ?",
                                         {store::Value{scope.label()}});
    session.commit();
    return had_entry || rows > 0;
}

std::vector<Scope> saved_scopes(const store::SessionFactory& sessions) {
    store::Session session = sessions.reading();
    std::vector<Scope> scopes;
    for (const store::SavedPassword& row : session.all<store::SavedPassword>("ORDER BY {scope}")) {
        const std::size_t colon = row.scope.find(':');
        // A label without a colon is still listed, as a kind with an empty value.
        if (colon == std::string::npos)
            scopes.emplace_back(row.scope, "");
        else
            scopes.emplace_back(row.scope.substr(0, colon), row.scope.substr(colon + 1));
    }
    return scopes;
}

}  // namespace corvane::parser::passwords
