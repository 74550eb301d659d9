# cmake -DDESTINATION=folder -DTEMPLATES=folder -DWEB=folder -DTABLES=folder -DSUMS=file
#       -P ship_folder.cmake
# Run by the build (cmake/Ship.cmake): copies the shipped data into DESTINATION.
# The templates and pages replace what an earlier build left there. The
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
