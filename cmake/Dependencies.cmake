# Every third-party library the project links, gathered behind one interface
# target so components do not repeat the lists.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(CURL REQUIRED)
find_package(CLI11 CONFIG REQUIRED)

pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
pkg_check_modules(GMIME REQUIRED IMPORTED_TARGET gmime-3.0)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
# The PDF worker's reading replies are read with simdjson's On-Demand parser.
pkg_check_modules(SIMDJSON REQUIRED IMPORTED_TARGET simdjson)

# MuPDF ships static archives only; its pkg-config file does not list the
# libraries those archives need, so they are named here.
find_library(MUPDF_LIB mupdf REQUIRED)
find_library(MUPDF_THIRD_LIB mupdf-third)
pkg_check_modules(MUPDF_DEPS REQUIRED IMPORTED_TARGET
  harfbuzz freetype2 libjpeg libopenjp2 zlib)
find_library(JBIG2DEC_LIB jbig2dec REQUIRED)
find_library(MUJS_LIB mujs REQUIRED)
find_library(GUMBO_LIB gumbo REQUIRED)

find_library(CSV_LIB csv REQUIRED)

# Static archives go in the order pkg-config --static gives: each before
# the libraries it needs.
set(MUPDF_LINK ${MUPDF_LIB})
if(MUPDF_THIRD_LIB)
  list(APPEND MUPDF_LINK ${MUPDF_THIRD_LIB})
endif()
list(APPEND MUPDF_LINK ${MUJS_LIB} ${GUMBO_LIB} ${JBIG2DEC_LIB} PkgConfig::MUPDF_DEPS)

set(corvane_libraries
  ${MUPDF_LINK}
  OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB SQLite::SQLite3 fmt::fmt
  nlohmann_json::nlohmann_json CURL::libcurl CLI11::CLI11
  PkgConfig::ICU PkgConfig::PCRE2 PkgConfig::IDN2 PkgConfig::GMIME PkgConfig::TOMLPP
  PkgConfig::HTTPLIB PkgConfig::LIBSECRET PkgConfig::LIBPQ PkgConfig::MARIADB
  PkgConfig::GUMBO PkgConfig::PNG PkgConfig::SIMDJSON
  ${CSV_LIB} Threads::Threads m)
# nlohmann's JSON would write an enum as its number unless told not to; an
# enum goes into JSON as its word, so the compiler refuses the number.
set(corvane_definitions PCRE2_CODE_UNIT_WIDTH=8 JSON_DISABLE_ENUM_SERIALIZATION=1)
add_library(corvane_deps INTERFACE)
target_link_libraries(corvane_deps INTERFACE ${corvane_libraries})
target_compile_definitions(corvane_deps INTERFACE ${corvane_definitions})

# What every command of the console loads at start: all but the libraries
# each used by one part of the program only (core/secret_service_linux,
# connectors/https_curl, core/mime_gmime, store/server_connect with
# store/postgres and store/mysql, app/server_engine), which the console
# loads as modules of their own on first use (src/release); every other
# program links them in.
set(corvane_libraries_at_start ${corvane_libraries})
list(REMOVE_ITEM corvane_libraries_at_start PkgConfig::LIBSECRET CURL::libcurl PkgConfig::GMIME
  PkgConfig::LIBPQ PkgConfig::MARIADB PkgConfig::HTTPLIB)
# corvane_static_archives(VAR NAMES...): the static archive of every library
# named, in order, or nothing when any of them has none.
function(corvane_static_archives var)
  set(found "")
  foreach(name IN LISTS ARGN)
    find_library(CORVANE_STATIC_${name} NAMES lib${name}.a)
    if(NOT CORVANE_STATIC_${name})
      set(${var} "" PARENT_SCOPE)
      return()
    endif()
    list(APPEND found ${CORVANE_STATIC_${name}})
  endforeach()
  set(${var} ${found} PARENT_SCOPE)
endfunction()

# MuPDF's own libraries go into the console as their static archives, as
# MuPDF does: eight shared libraries fewer for the loader to map and bind
# on every command, most of which reads no PDF. The window's GTK loads its
# own copies; the console's stay hidden (console.dynamic-list).
corvane_static_archives(pdf_static_archives
  mujs jbig2dec openjp2 jpeg freetype png16 brotlidec brotlicommon)
if(pdf_static_archives)
  list(REMOVE_ITEM corvane_libraries_at_start ${MUJS_LIB} ${JBIG2DEC_LIB} PkgConfig::MUPDF_DEPS
    PkgConfig::PNG)
  list(FIND corvane_libraries_at_start ${MUPDF_LIB} at)
  math(EXPR at "${at} + 1")
  if(MUPDF_THIRD_LIB)
    math(EXPR at "${at} + 1")
  endif()
  list(INSERT corvane_libraries_at_start ${at} ${pdf_static_archives})
endif()
# SQLite, ICU and PCRE2 likewise: nearly every command reads text or the
# database, and binding their shared copies was some 1.5 ms of each command's
# start. They too stay hidden, so the window's WebKit, which loads its own,
# never binds to these.
corvane_static_archives(text_static_archives sqlite3 pcre2-8 icui18n icuuc icudata)
if(text_static_archives)
  list(REMOVE_ITEM corvane_libraries_at_start SQLite::SQLite3 PkgConfig::ICU PkgConfig::PCRE2)
  list(APPEND corvane_libraries_at_start ${text_static_archives} ZLIB::ZLIB ${CMAKE_DL_LIBS}
    Threads::Threads m)
endif()
add_library(corvane_deps_at_start INTERFACE)
target_link_libraries(corvane_deps_at_start INTERFACE ${corvane_libraries_at_start})
target_compile_definitions(corvane_deps_at_start INTERFACE ${corvane_definitions})

if(CORVANE_BUILD_WINDOW)
  pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
endif()
