// The settings reader on arbitrary bytes: it must never crash, and settings
// it accepts must be written, read back to the same settings, and written
// again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <toml++/toml.h>

#include "core/config.hpp"

using corvane::core::AppConfig;
using corvane::core::ConfigError;
namespace config = corvane::core::config;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    AppConfig settings;
    try {
        settings = config::from_dict(toml::parse(text));
    } catch (const toml::parse_error&) {
        return 0;
    } catch (const ConfigError&) {
        return 0;
    }
    const std::string written = config::dumps(settings);
    const AppConfig again = config::from_dict(toml::parse(written));
    if (!(again == settings) || config::dumps(again) != written)
        std::abort();
    return 0;
}
