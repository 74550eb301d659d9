# cmake -DDESTINATION=folder -DTEMPLATES=folder -DWEB=folder -DNODE_MODULES=folder
#       -DTABLES=folder -DSUMS=file -P ship_folder.cmake
# Run by the build (cmake/Ship.cmake): copies the shipped data into DESTINATION.
# The templates and pages replace what an earlier build left there. The
# pages' libraries are copied from NODE_MODULES into web/vendor/ with their
# licences beside them; when they are not installed the build warns and the
# pages cannot run (the page tests say so). The
# modulus tables are copied once their SHA-256 matches SUMS; tables that are
# missing leave a warning (the programs then log that no pair can be
# checked), tables that do not match stop the build.

file(MAKE_DIRECTORY "${DESTINATION}")
foreach(source IN ITEMS "${TEMPLATES}" "${WEB}")
  if(NOT IS_DIRECTORY "${source}")
    message(FATAL_ERROR "${source} is missing: it ships with the programs.")
  endif()
  get_filename_component(name "${source}" NAME)
  file(REMOVE_RECURSE "${DESTINATION}/${name}")
  file(COPY "${source}" DESTINATION "${DESTINATION}")
endforeach()

# The ES module files the pages import, as "package/file" then the name in
# vendor/. Imports of a bare package name are pointed at the vendor copy,
# since the pages' content policy refuses the inline import map that would
# otherwise resolve them.
set(vendor_files
  "preact/dist/preact.module.js" "preact.module.js"
  "preact/hooks/dist/hooks.module.js" "hooks.module.js"
  "htm/dist/htm.module.js" "htm.module.js"
  "uplot/dist/uPlot.esm.js" "uPlot.esm.js"
  "uplot/dist/uPlot.min.css" "uPlot.min.css")
set(vendor_licences preact htm uplot)
set(vendor "${DESTINATION}/web/vendor")
if(NOT IS_DIRECTORY "${NODE_MODULES}/preact")
  message(WARNING "The pages' libraries are not installed in ${NODE_MODULES}; run "
    "scripts/setup (npm ci), or the window's pages cannot run.")
else()
  file(MAKE_DIRECTORY "${vendor}")
  list(LENGTH vendor_files count)
  math(EXPR last "${count} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET vendor_files ${i} from)
    list(GET vendor_files ${j} to)
    if(NOT EXISTS "${NODE_MODULES}/${from}")
      message(FATAL_ERROR "${NODE_MODULES}/${from} is missing; run scripts/setup (npm ci) again.")
    endif()
    file(READ "${NODE_MODULES}/${from}" text)
    string(REGEX REPLACE "from *\"preact\"" "from\"./preact.module.js\"" text "${text}")
    file(WRITE "${vendor}/${to}" "${text}")
  endforeach()
  foreach(package IN LISTS vendor_licences)
    file(COPY_FILE "${NODE_MODULES}/${package}/LICENSE" "${vendor}/${package}.LICENSE.txt")
  endforeach()
endif()

file(STRINGS "${SUMS}" lines)
set(names "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([0-9a-f]+)  +(.+)$")
    set(name "${CMAKE_MATCH_2}")
    set(expected_${name} "${CMAKE_MATCH_1}")
    list(APPEND names "${name}")
  endif()
endforeach()

foreach(name IN LISTS names)
  if(NOT EXISTS "${TABLES}/${name}")
    message(WARNING "The UK modulus table ${name} is not in ${TABLES}; run "
      "scripts/setup.d/modulus-tables.sh, or no sort code and account number can be checked.")
    return()
  endif()
  file(SHA256 "${TABLES}/${name}" actual)
  if(NOT actual STREQUAL expected_${name})
    message(FATAL_ERROR "${TABLES}/${name} does not match its expected SHA-256; remove it and "
      "run scripts/setup.d/modulus-tables.sh again.")
  endif()
endforeach()

foreach(name IN LISTS names)
  file(COPY_FILE "${TABLES}/${name}" "${DESTINATION}/${name}" ONLY_IF_DIFFERENT)
endforeach()
