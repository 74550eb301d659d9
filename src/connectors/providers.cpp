/*
 * Turns a typed mail address into IMAP settings. Both lookups reduce the address to its domain
 * with domain_of(); for_address() then searches the fixed table, and guess_host() falls back to a
 * made-up host name when the table has no entry. Nothing is checked against the network, so a
 * guessed host may not exist.
 */
#include "connectors/providers.hpp"

#include "connectors/microsoft.hpp"
#include "core/text.hpp"

namespace corvane::connectors {

namespace {

std::string domain_of(std::string_view address) {
    std::string trimmed = core::text::trim(address);
    auto at = trimmed.rfind('@');
    std::string domain = at == std::string::npos ? trimmed : trimmed.substr(at + 1);
    return core::text::to_lower(domain);
}

}  // namespace

const std::map<std::string, Provider, std::less<>>& providers() {
    // Built once, on the first call, and never changed, so the returned reference stays valid and
    // can be read from several threads.
    static const auto table = [] {
        const Provider gmail{
            "Gmail", "imap.gmail.com", 993,
            "Gmail needs 2-Step Verification turned on and an app password created in your "
            "Google Account's security settings.",
            false};
        // Host and port come from microsoft.hpp, so this entry and the Microsoft sign-in name the
        // same server.
        const Provider outlook{
            "Outlook.com", microsoft::IMAP_HOST, microsoft::IMAP_PORT,
            "Microsoft accounts may refuse app passwords over IMAP. If the connection test "
            "fails, that is the likely reason.",
            true};
        const Provider yahoo{
            "Yahoo Mail", "imap.mail.yahoo.com", 993,
            "Yahoo Mail needs an app password, created in your Yahoo account's security "
            "settings.",
            false};
        const Provider icloud{
            "iCloud Mail", "imap.mail.me.com", 993,
            "iCloud Mail needs an app-specific password, created in your Apple Account "
            "settings.",
            false};
        const Provider aol{"AOL Mail", "imap.aol.com", 993, "", false};
        const Provider fastmail{"Fastmail", "imap.fastmail.com", 993, "", false};
        return std::map<std::string, Provider, std::less<>>{
            {"gmail.com", gmail},       {"googlemail.com", gmail}, {"outlook.com", outlook},
            {"hotmail.com", outlook},   {"live.com", outlook},     {"msn.com", outlook},
            {"hotmail.co.uk", outlook}, {"live.co.uk", outlook},   {"yahoo.com", yahoo},
            {"yahoo.co.uk", yahoo},     {"icloud.com", icloud},    {"me.com", icloud},
            {"mac.com", icloud},        {"aol.com", aol},          {"fastmail.com", fastmail},
        };
    }();
    return table;
}

// The whole domain must match: "mail.gmail.com" is not found although "gmail.com" is. The result
// is a copy.
std::optional<Provider> for_address(std::string_view address) {
    auto it = providers().find(domain_of(address));
    if (it == providers().end())
        return std::nullopt;
    return it->second;
}

std::string guess_host(std::string_view address) {
    if (auto provider = for_address(address))
        return provider->host;
    std::string domain = domain_of(address);
    return domain.empty() ? std::string() : "imap." + domain;
}

}  // namespace corvane::connectors
