# cpack -G ZIP on Windows: vellodar-VERSION-win64.zip holding vellodar.exe,
# the README and the manual page as text, side by side.
find_program(MANDOC mandoc REQUIRED)
add_custom_command(OUTPUT vellodar.txt
  COMMAND sh -c "'${MANDOC}' -T utf8 '${PROJECT_SOURCE_DIR}/doc/vellodar.1' | col -bx > vellodar.txt"
  DEPENDS ${PROJECT_SOURCE_DIR}/doc/vellodar.1
  VERBATIM)
add_custom_target(vellodar_manual_text ALL DEPENDS vellodar.txt)

install(TARGETS vellodar RUNTIME DESTINATION . COMPONENT windows)
install(FILES README.md DESTINATION . RENAME README.txt COMPONENT windows)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vellodar.txt DESTINATION . COMPONENT windows)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME vellodar-${PROJECT_VERSION}-win64)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};vellodar;windows;/")
