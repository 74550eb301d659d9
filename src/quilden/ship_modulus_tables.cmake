# cmake -DSOURCE=folder -DSUMS=file -DDESTINATIONS="a|b" -P ship_modulus_tables.cmake
# Copies the modulus tables from SOURCE into every destination folder once
# their SHA-256 matches SUMS. Tables that are missing leave a warning (the
# programs then log that no pair can be checked); tables that do not match
# stop the build.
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
  if(NOT EXISTS "${SOURCE}/${name}")
    message(WARNING "The UK modulus table ${name} is not in ${SOURCE}; run "
      "scripts/setup.d/modulus-tables.sh, or no sort code and account number can be checked.")
    return()
  endif()
  file(SHA256 "${SOURCE}/${name}" actual)
  if(NOT actual STREQUAL expected_${name})
    message(FATAL_ERROR "${SOURCE}/${name} does not match its expected SHA-256; remove it and "
      "run scripts/setup.d/modulus-tables.sh again.")
  endif()
endforeach()

string(REPLACE "|" ";" destinations "${DESTINATIONS}")
foreach(folder IN LISTS destinations)
  file(MAKE_DIRECTORY "${folder}")
  foreach(name IN LISTS names)
    file(COPY_FILE "${SOURCE}/${name}" "${folder}/${name}" ONLY_IF_DIFFERENT)
  endforeach()
endforeach()
