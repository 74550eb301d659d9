# What ships beside the programs. The code looks for each of these next to
# its own executable:
#   templates/                  the sample templates (templates/)
#   web/                        the window's pages (src/app/web/), with web/vendor/
#                               holding the libraries they run on (from node_modules/,
#                               installed by scripts/setup from package-lock.json)
#   valacdos.txt, scsubtab.txt  the UK modulus tables
# The modulus tables are not in the repository: scripts/setup.d/modulus-tables.sh
# fetches them into a fixed cache folder, and every build checks their hashes
# (src/quilden/modulus_tables.sha256) again before copying them.

if(NOT "$ENV{CORVANE_CACHE_DIR}" STREQUAL "")
  set(corvane_cache_root "$ENV{CORVANE_CACHE_DIR}")
elseif(NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(corvane_cache_root "$ENV{XDG_CACHE_HOME}/corvane")
else()
  set(corvane_cache_root "$ENV{HOME}/.cache/corvane")
endif()
set(CORVANE_MODULUS_TABLES_DIR "${corvane_cache_root}/modulus-tables" CACHE PATH
  "Folder holding the checked UK modulus tables (filled by scripts/setup.d/modulus-tables.sh)")

# corvane_ship(TARGET): puts the shipped data beside the executable TARGET
# before it is built. Executables built in one folder share one copy, made
# afresh on every build so a file removed from the sources does not linger.
function(corvane_ship target)
  get_target_property(folder ${target} RUNTIME_OUTPUT_DIRECTORY)
  if(NOT folder)
    get_target_property(folder ${target} BINARY_DIR)
  endif()
  file(RELATIVE_PATH name "${CMAKE_BINARY_DIR}" "${folder}")
  string(MAKE_C_IDENTIFIER "corvane_ship_${name}" copy)
  if(NOT TARGET ${copy})
    add_custom_target(${copy}
      COMMAND "${CMAKE_COMMAND}"
        "-DDESTINATION=$<TARGET_FILE_DIR:${target}>"
        "-DTEMPLATES=${CMAKE_SOURCE_DIR}/templates"
        "-DWEB=${CMAKE_SOURCE_DIR}/src/app/web"
        "-DNODE_MODULES=${CMAKE_SOURCE_DIR}/node_modules"
        "-DTABLES=${CORVANE_MODULUS_TABLES_DIR}"
        "-DSUMS=${CMAKE_SOURCE_DIR}/src/quilden/modulus_tables.sha256"
        -P "${CMAKE_SOURCE_DIR}/cmake/ship_folder.cmake"
      COMMENT "Copying the shipped data into ${folder}"
      VERBATIM)
  endif()
  add_dependencies(${target} ${copy})
endfunction()
