#pragma once
// The client switcher's routes: the office's clients with their alert
// counts (GET /api/clients) and the switch (POST /api/clients/switch).

#include <vector>

#include "app/routes.hpp"
#include "core/json.hpp"
#include "work/overview.hpp"

namespace corvane::app {

class AppContext;

// One overview row as the window shows it, keys in this order: id, name,
// stop, check, read (null for none), and `problem` only on a row that
// could not be read.
core::json::Json overview_row(const work::ClientOverview& row);

// For a data folder on its own {office: false, clients: []}; in an office
// {office: true, active: the id in use, clients: the overview rows}.
core::json::Json clients_page(AppContext& context);

// The switch for a request's body (an object, or empty or a false value for
// an empty one; anything else is BadRequest UNREADABLE): {client: {id,
// name}} of the client switched to. Throws the switch's refusals.
core::json::Json switch_client(AppContext& context, const Request& request);

// Mounts the two routes.
void clients_routes(RouteTable& table, AppContext& context);

}  // namespace corvane::app
