#pragma once
// The `updates` commands. The check itself is work/updates.hpp (the ask is
// connectors/updates.hpp); the console names them as its own.

#include "connectors/updates.hpp"
#include "work/updates.hpp"

namespace corvane::cli::updates {

using connectors::updates::ANSWER_LIMIT;
using connectors::updates::fetch;
using connectors::updates::is_newer;
using connectors::updates::MAX_VERSION_LENGTH;
using connectors::updates::open_without_redirects;
using connectors::updates::parts;
using connectors::updates::TIMEOUT_SECONDS;
using work::updates::Answer;
using work::updates::check;
using work::updates::download_page;
using work::updates::product_page;
using work::updates::sentence;
using work::updates::UPDATES_DISCLOSURE;

}  // namespace corvane::cli::updates
