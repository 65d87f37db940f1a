# What `cmake --install <build folder> --prefix <prefix>` puts where:
#   <prefix>/bin                         VelkoraCore, velkora, velkora-simple and velkora-launch-after,
#                                        side by side (each finds the others beside itself)
#   <prefix>/bin/plugins                 the built-in plugins (plugins/ of the tree, when it has any):
#                                        the core reads them from the folder "plugins" beside itself
#   <prefix>/share/applications          the desktop entry com.velkora.desktop.desktop (`velkora`)
#   <prefix>/share/icons/hicolor/NxN/apps  the product logo as com.velkora.desktop.png

include(GNUInstallDirs)

set(VELKORA_APP_ID "com.velkora.desktop")
set(VELKORA_ICON_SIZES 16 24 32 48 64 128 256)
set(VELKORA_ICON_THEME_DIR "${CMAKE_BINARY_DIR}/icons/hicolor")
set(VELKORA_BUNDLED_PLUGINS_DIR "${CMAKE_SOURCE_DIR}/plugins" CACHE PATH
    "The built-in plugins installed (and copied into the build folder) beside the core")

set(icon_files "")
foreach(size IN LISTS VELKORA_ICON_SIZES)
  list(APPEND icon_files "${VELKORA_ICON_THEME_DIR}/${size}x${size}/apps/${VELKORA_APP_ID}.png")
endforeach()
add_custom_command(
  OUTPUT ${icon_files}
  COMMAND icon_theme_gen "${VELKORA_ICON_THEME_DIR}" "${VELKORA_APP_ID}" ${VELKORA_ICON_SIZES}
  DEPENDS icon_theme_gen
  COMMENT "Drawing the program icons"
  VERBATIM)
add_custom_target(velkora_icons ALL DEPENDS ${icon_files})

# The built-in plugins also beside the core in the build folder, so that a core started from there
# (make run) finds them as an installed one does.
if(IS_DIRECTORY "${VELKORA_BUNDLED_PLUGINS_DIR}")
  file(GLOB_RECURSE bundled_plugin_files CONFIGURE_DEPENDS "${VELKORA_BUNDLED_PLUGINS_DIR}/*")
  add_custom_command(
    OUTPUT "${CMAKE_BINARY_DIR}/plugins.copied"
    COMMAND "${CMAKE_COMMAND}" -E rm -rf "${CMAKE_BINARY_DIR}/plugins"
    COMMAND "${CMAKE_COMMAND}" -E copy_directory "${VELKORA_BUNDLED_PLUGINS_DIR}" "${CMAKE_BINARY_DIR}/plugins"
    COMMAND "${CMAKE_COMMAND}" -E touch "${CMAKE_BINARY_DIR}/plugins.copied"
    DEPENDS ${bundled_plugin_files}
    COMMENT "Copying the built-in plugins beside the core"
    VERBATIM)
  add_custom_target(velkora_bundled_plugins ALL DEPENDS "${CMAKE_BINARY_DIR}/plugins.copied")
  if(TARGET VelkoraCore)
    add_dependencies(VelkoraCore velkora_bundled_plugins)
  endif()
  install(DIRECTORY "${VELKORA_BUNDLED_PLUGINS_DIR}/" DESTINATION "${CMAKE_INSTALL_BINDIR}/plugins")
endif()

set(installed_programs velkora velkora-simple velkora-launch-after)
if(TARGET VelkoraCore)
  list(PREPEND installed_programs VelkoraCore)
endif()
install(TARGETS ${installed_programs} RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(DIRECTORY "${VELKORA_ICON_THEME_DIR}/" DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor")

# The desktop entry names the installed program by its full path, which is known only when the
# prefix is (cmake --install --prefix), so it is written then.
install(CODE "
  set(VELKORA_APP_ID \"${VELKORA_APP_ID}\")
  set(VELKORA_INSTALL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(VELKORA_DESKTOP_ENTRY_DIR \"${CMAKE_BINARY_DIR}/desktop-entry\")
  include(\"${CMAKE_SOURCE_DIR}/cmake/desktop_entry.cmake\")
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications\" TYPE FILE
       FILES \"\${VELKORA_DESKTOP_ENTRY_DIR}/${VELKORA_APP_ID}.desktop\")
")
