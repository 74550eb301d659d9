#pragma once
// The product's constants, shown by both front ends.

#include <chrono>

namespace corvane::core {

inline constexpr const char* PRODUCT_NAME = "Veltrane";
inline constexpr const char* VERSION = "0.4.0";
inline constexpr std::chrono::year_month_day RELEASE_DATE{
    std::chrono::year{2026}, std::chrono::October, std::chrono::day{26}};
// The service name of every entry in the credential store. Changing it
// loses every stored credential.
inline constexpr const char* KEYCHAIN_SERVICE = "brimtol-corvane";

// "26 October 2026", as the console shows it.
const char* release_date_long();
// "2026-10-26", as the window's data gives it.
const char* release_date_iso();

}  // namespace corvane::core
