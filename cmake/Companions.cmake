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

# A companion shared library: its sources, the settings reader and the module loader,
# only the symbols its version script names exported, and every symbol resolved at link.
function(talmor_companion_library target version_script module_path settings_path)
  add_library(${target} SHARED ${ARGN})
  set_target_properties(${target} PROPERTIES PREFIX "" LINKER_LANGUAGE CXX)
  target_compile_options(${target} PRIVATE -fvisibility=hidden -fvisibility-inlines-hidden)
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE talmor_module_loader talmor_settings
    -Wl,--version-script=${version_script} -Wl,-z,defs -Wl,-Bsymbolic)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${version_script})
  talmor_companion_paths(${target} ${module_path} ${settings_path})
endfunction()
