#include "quilden/approval.hpp"

#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/keychain.hpp"
#include "core/logging.hpp"
#include "quilden/sealing.hpp"
#include "store/tables.hpp"

namespace corvane::quilden {

namespace {

const core::logging::Logger& log() {
    static const core::logging::Logger logger = core::logging::logger("quilden.approval");
    return logger;
}

// Whether the register's key and its recorded check value are both here;
// never makes a key, and a store that cannot be reached counts as no key.
bool key_at_hand(store::Session& session) {
    if (!store::get_meta(session, CHECK_KEY))
        return false;
    try {
        return core::keychain::get(KEY_NAME).has_value();
    } catch (const core::UserError& e) {
        // KeychainError or ClientNotChosen: the entry waits for a computer
        // that can read the key.
        log().warning("The register's key could not be read; the approval reset stays pending: {}",
                      e.what());
        return false;
    }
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

    if (key_at_hand(session)) {
        // FIXME: with the key at hand, compare its seal's check value with the
        // recorded one and write the "approval reset" audit entry at once
        // (deleting the pending row); until the seal and the audit chain are
        // here the entry is written at the register's next use.
    }
}

}  // namespace corvane::quilden
