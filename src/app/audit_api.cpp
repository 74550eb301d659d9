#include "app/audit_api.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "app/context.hpp"
#include "app/routes.hpp"
#include "core/clock.hpp"
#include "quilden/checks.hpp"
#include "quilden/register.hpp"
#include "quilden/sealing.hpp"
#include "store/tables.hpp"

namespace corvane::app {

namespace {

namespace q = quilden;
using core::json::Json;

// The value of a key of the detail as text: text as it is, a number
// written out, anything else (or nothing) empty.
std::string value(const Json& detail, std::string_view key) {
    auto it = detail.find(key);
    if (it == detail.end())
        return {};
    if (it->is_string())
        return it->get<std::string>();
    if (it->is_number_integer())
        return std::to_string(it->get<int64_t>());
    if (it->is_number())
        return it->dump();
    return {};
}

int64_t count(const Json& detail, std::string_view key) {
    auto it = detail.find(key);
    return it != detail.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

std::vector<std::string> texts(const Json& detail, std::string_view key) {
    std::vector<std::string> out;
    auto it = detail.find(key);
    if (it == detail.end() || !it->is_array())
        return out;
    for (const Json& item : *it)
        if (item.is_string())
            out.push_back(item.get<std::string>());
    return out;
}

std::string method_said(const Json& detail) {
    std::string method = value(detail, "method");
    for (const q::Method& m : q::METHODS)
        if (m.key == method)
            return std::string(m.words);
    return method;
}

std::string decision_said(const Json& detail) {
    std::string decision = value(detail, "decision");
    for (const q::DecisionWords& d : q::DECISIONS)
        if (d.key == decision)
            return std::string(d.said);
    return decision;
}

bool all_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A number too long for int64 names nothing held.
std::optional<int64_t> number(std::string_view digits) {
    if (digits.size() > 18)
        return std::nullopt;
    return std::stoll(std::string(digits));
}

std::optional<std::string> named(const std::map<int64_t, std::string>& names,
                                 std::optional<int64_t> id) {
    if (!id)
        return std::nullopt;
    auto it = names.find(*id);
    return it == names.end() ? std::nullopt : std::optional(it->second);
}

template <typename Row, typename Field>
std::map<int64_t, std::string> names_of(store::Session& session, Field field) {
    std::map<int64_t, std::string> out;
    for (const Row& row : session.all<Row>())
        out.emplace(row.id, row.*field);
    return out;
}

}  // namespace

std::string long_on(const Json& detail) {
    std::string on = value(detail, "on");
    if (on.empty())
        return {};
    // A date and time is read by its day.
    std::string_view day = on;
    if (day.size() > 10 && (day[10] == 'T' || day[10] == ' '))
        day = day.substr(0, 10);
    if (std::optional<store::Date> date = store::parse_date(day); date && date->ok())
        return q::long_day(*date);
    return on;
}

std::string about(std::string_view subject, const AuditNames& names) {
    if (subject.rfind("payment run ", 0) == 0)
        return "A payment run";
    if (subject == "approval")
        return "Second-person approval";
    std::size_t space = subject.find(' ');
    if (space == std::string_view::npos || !all_digits(subject.substr(space + 1)))
        return std::string(subject);
    std::string_view kind = subject.substr(0, space);
    std::optional<int64_t> id = number(subject.substr(space + 1));
    if (kind == "supplier")
        return named(names.suppliers, id).value_or(std::string(subject));
    if (kind == "document")
        return named(names.files, id).value_or(std::string(subject));
    if (kind == "email") {
        std::string title = named(names.emails, id).value_or("");
        return "Email: " + (title.empty() ? std::string("no subject") : title);
    }
    return std::string(subject);
}

std::string said(const q::Entry& entry) {
    const Json& d = entry.detail;
    const std::string& action = entry.action;
    if (action == "supplier added") {
        std::vector<std::string> domains = texts(d, "domains");
        return "Added " + value(d, "name") +
               (domains.empty() ? ""
                                : ", writing from " + fmt::to_string(fmt::join(domains, ", "))) +
               ".";
    }
    if (action == "domains added")
        return "Now also writes from " + fmt::to_string(fmt::join(texts(d, "domains"), ", ")) + ".";
    if (action == "supplier renamed")
        return "Renamed from " + value(d, "from") + " to " + value(d, "name") + ".";
    if (action == "bank details added") {
        std::string origin = value(d, "origin");
        std::string from = origin == q::INVOICE    ? " from an invoice"
                           : origin == q::IMPORTED ? " from an imported file"
                                                   : "";
        return "Added " + value(d, "shown") + from + ", not yet confirmed.";
    }
    if (action == "bank details verified")
        return "Trusted " + value(d, "shown") + ", confirmed " + method_said(d) + " on " +
               long_on(d) + ", by " + value(d, "by") + ".";
    if (action == "bank details confirmed")
        return "Confirmed " + value(d, "shown") + ": confirmed " + method_said(d) + " on " +
               long_on(d) + ", by " + value(d, "by") +
               ". They wait for a second person to approve them.";
    if (action == "bank details approved")
        return "Approved " + value(d, "shown") + " as a second person, after " +
               value(d, "confirmed_by") + " confirmed them. Now trusted.";
    if (action == "approver added") {
        std::string by = value(d, "by");
        return "Added " + value(d, "name") + " as an approver" +
               (by.empty() ? "" : ", allowed by " + by) + ".";
    }
    if (action == "approver removed")
        return "Removed " + value(d, "name") + " as an approver, allowed by " + value(d, "by") +
               ".";
    if (action == "approval reset") {
        auto it = d.find("details");
        std::size_t sets = it != d.end() && it->is_array() ? it->size() : 0;
        return std::to_string(sets) +
               " set(s) of bank details that waited on a name nobody had signed in for went "
               "back to not confirmed, to be confirmed again with a sign-in.";
    }
    if (action == "approval turned on")
        return "Turned on: newly trusted bank details now wait for a second person to approve "
               "them.";
    if (action == "approval turned off")
        return "Turned off, allowed by " + value(d, "by") + ".";
    if (action == "bank details retired")
        return "Stopped using " + value(d, "shown") + ": " + value(d, "reason");
    if (action == "payment run checked")
        return "Checked " + value(d, "file") + ": " + std::to_string(count(d, "rows")) +
               " payment(s), " + std::to_string(count(d, "stops")) + " to stop, " +
               std::to_string(count(d, "checks")) + " to check.";
    if (action == "check decided") {
        std::string note = value(d, "note");
        return "Decided: " + decision_said(d) + "." + (note.empty() ? "" : " " + note);
    }
    return {};
}

Json audit_log(const store::SessionFactory& sessions) {
    q::Seal seal = q::open_seal(sessions);
    std::vector<q::Entry> entries;
    std::vector<std::string> problems;
    AuditNames names;
    {
        store::Session session = sessions.reading();
        q::Reading log = q::read_and_check(session, seal);
        entries = std::move(log.entries);
        problems = std::move(log.problems);
        names.suppliers = names_of<store::Supplier>(session, &store::Supplier::name);
        names.files = names_of<store::Attachment>(session, &store::Attachment::filename);
        names.emails = names_of<store::Email>(session, &store::Email::subject);
    }
    Json listed = Json::array();
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
        listed.push_back(Json{{"at", core::format_iso_utc(it->at)},
                              {"who", it->who},
                              {"action", it->action},
                              {"about", about(it->subject, names)},
                              {"said", said(*it)}});
    return Json{{"entries", std::move(listed)}, {"problems", problems}};
}

void audit_routes(RouteTable& table, AppContext& context) {
    table.add("GET", "/api/audit", [&context](const Request&, const PathParams&) {
        return json_response(audit_log(context.sessions()));
    });
}

}  // namespace corvane::app
