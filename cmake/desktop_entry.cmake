# Writes ${VELKORA_DESKTOP_ENTRY_DIR}/${VELKORA_APP_ID}.desktop, the desktop entry of the full
# interface, for the prefix being installed to (run by `cmake --install`, see install.cmake).

if(IS_ABSOLUTE "${VELKORA_INSTALL_BINDIR}")
  set(program "${VELKORA_INSTALL_BINDIR}/velkora")
else()
  set(program "${CMAKE_INSTALL_PREFIX}/${VELKORA_INSTALL_BINDIR}/velkora")
endif()
# The Exec key's quoting: the path in double quotes, with ", `, $ and \ escaped by a backslash and
# % doubled; then the file format's own escape of the backslash.
string(REPLACE "\\" "\\\\" quoted "${program}")
string(REPLACE "\"" "\\\"" quoted "${quoted}")
string(REPLACE "`" "\\`" quoted "${quoted}")
string(REPLACE "$" "\\$" quoted "${quoted}")
string(REPLACE "%" "%%" quoted "${quoted}")
string(REPLACE "\\" "\\\\" quoted "${quoted}")

file(WRITE "${VELKORA_DESKTOP_ENTRY_DIR}/${VELKORA_APP_ID}.desktop" "[Desktop Entry]
Type=Application
Name=Velkora
GenericName=RGB Lighting Control
Comment=Lighting control for the RGB devices of a desktop PC
Exec=\"${quoted}\"
Icon=${VELKORA_APP_ID}
Terminal=false
Categories=Settings;HardwareSettings;
Keywords=RGB;LED;lighting;
StartupNotify=true
StartupWMClass=velkora
")
