# Adds every source file of a component folder (and its subfolders) to
# corvane_lib. Platform files sit beside the portable ones and are chosen
# by their suffix: *_windows.cpp, *_macos.cpp, *_linux.cpp.
function(corvane_component)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  foreach(src IN LISTS sources)
    if(src MATCHES "_windows\\.cpp$" AND NOT WIN32)
      continue()
    endif()
    if(src MATCHES "_macos\\.cpp$" AND NOT APPLE)
      continue()
    endif()
    if(src MATCHES "_linux\\.cpp$" AND (WIN32 OR APPLE))
      continue()
    endif()
    target_sources(corvane_lib PRIVATE "${src}")
  endforeach()
endfunction()
