/*
 * Answers the client switcher, turning the office's overview into JSON rows and passing a chosen
 * id to AppContext::switch_to(). Neither handler catches anything, so a refused switch leaves as
 * an exception before an answer is built.
 */
#include "app/clients_api.hpp"

#include "app/context.hpp"
#include "app/frame.hpp"

namespace corvane::app {

using core::json::Json;

Json overview_row(const work::ClientOverview& row) {
    Json out = Json::object();
    out["id"] = row.id;
    out["name"] = row.name;
    out["stop"] = json_or_null(row.stop);
    out["check"] = json_or_null(row.check);
    out["read"] = json_time(row.read);
    if (row.problem)
        out["problem"] = *row.problem;
    return out;
}

Json clients_page(AppContext& context) {
    Json out = Json::object();
    // Without an office there is no overview to ask for, so the short answer leaves out `active`.
    if (!context.office()) {
        out["office"] = false;
        out["clients"] = Json::array();
        return out;
    }
    Json rows = Json::array();
    for (const work::ClientOverview& row : work::office_overview(*context.office()))
        rows.push_back(overview_row(row));
    out["office"] = true;
    out["active"] = context.client().id().value_or("");
    out["clients"] = std::move(rows);
    return out;
}

Json switch_client(AppContext& context, const Request& request) {
    const Json body = body_or_empty(request);
    const Json* id = field(body, "id");
    // A missing id and one that is not text, such as the number 7, both become the empty text,
    // left to switch_to() to judge.
    const std::string client_id = id != nullptr && id->is_string() ? id->get<std::string>() : "";
    const office::Client chosen = context.switch_to(client_id);
    Json client = Json::object();
    client["id"] = chosen.id().value_or("");
    client["name"] = chosen.name();
    Json out = Json::object();
    out["client"] = std::move(client);
    return out;
}

void clients_routes(RouteTable& table, AppContext& context) {
    // The handlers hold the context by reference, so it must outlive the table.
    table.add("GET", "/api/clients", [&context](const Request&, const PathParams&) {
        return json_response(clients_page(context));
    });
    table.add("POST", "/api/clients/switch", [&context](const Request& request, const PathParams&) {
        return json_response(switch_client(context, request));
    });
}

}  // namespace corvane::app
