#include "quilden/approval.hpp"

#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/keychain.hpp"
#include "core/logging.hpp"
#include "quilden/audit.hpp"
#include "quilden/sealing.hpp"
#include "store/tables.hpp"

namespace corvane::quilden {

namespace {

const core::logging::Logger& log() {
    static const core::logging::Logger logger = core::logging::logger("quilden.approval");
    return logger;
}

}  // namespace

void send_back_waiting(store::Session& session) {
    std::vector<store::BankDetailsRecord> waiting = session.all<store::BankDetailsRecord>(
        "WHERE {status} = ? ORDER BY {id}",
        {store::Value{std::string(store::BankDetailsStatus::AWAITING)}});
    if (waiting.empty())
        return;

    core::json::Json ids = core::json::Json::array();
    for (store::BankDetailsRecord& details : waiting) {
        details.status = store::BankDetailsStatus::SEEN;
        details.verified_method.reset();
        details.verified_on.reset();
        details.verified_by.reset();
        session.update(details);
        ids.push_back(details.id);
    }
    store::set_meta(session, RESET_PENDING_KEY, core::json::write(ids));
    log().info("{} set(s) of bank details awaiting approval were sent back to seen",
               waiting.size());

    // With the register's own key here the reset is audited at once; else
    // the pending row waits for a computer that holds it. Never makes a key.
    if (std::optional<Seal> seal = seal_at_hand(session)) {
        record(session, *seal, "upgrade", "approval reset", "approval",
               core::json::Json{{"details", ids}});
        store::delete_meta(session, RESET_PENDING_KEY);
    }
}

}  // namespace corvane::quilden
