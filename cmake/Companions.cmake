# Shared by the companions that load the module at run time (signing library, plug-in).

# Gives a companion target its module and settings paths (platform/CompanionPaths.h).
function(talmor_companion_paths target module_path settings_path)
  set(TALMOR_COMPANION_TARGET ${target})
  set(TALMOR_COMPANION_MODULE_PATH ${module_path})
  set(TALMOR_COMPANION_SETTINGS_PATH ${settings_path})
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/${target}_paths.cpp)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/CompanionPaths.cpp.in ${generated} @ONLY)
  target_sources(${target} PRIVATE ${generated})
endfunction()

# The code of a companion: every source of the calling folder, compiled once into a
# static library that each copy of the companion (and its unit tests) links.
function(talmor_companion_core target)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_options(${target} PRIVATE -fvisibility=hidden -fvisibility-inlines-hidden)
  target_link_libraries(${target} PUBLIC talmor_module_loader talmor_settings talmor_companion_paths)
endfunction()

# One copy of a companion: a shared library of its core that loads `module_path` and
# reads `settings_path`, exporting only what its version script names and resolving
# every symbol at link time.
function(talmor_companion_library target core version_script module_path settings_path)
  add_library(${target} SHARED)
  set_target_properties(${target} PROPERTIES PREFIX "" LINKER_LANGUAGE CXX)
  target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${core}>"
    -Wl,--version-script=${version_script} -Wl,-z,defs -Wl,-Bsymbolic)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${version_script})
  talmor_companion_paths(${target} ${module_path} ${settings_path})
endfunction()
