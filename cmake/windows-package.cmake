# cpack -G ZIP on Windows: vellodar-VERSION-win64.zip holding vellodar.exe,
# the README and the manual page as text, side by side, with the licenses of
# the project and of the ICU linked into it.
find_program(MANDOC mandoc REQUIRED)
add_custom_command(OUTPUT vellodar.txt
  COMMAND sh -c "'${MANDOC}' -T utf8 '${PROJECT_SOURCE_DIR}/doc/vellodar.1' | col -bx > vellodar.txt"
  DEPENDS ${PROJECT_SOURCE_DIR}/doc/vellodar.1
  VERBATIM)
add_custom_target(vellodar_manual_text ALL DEPENDS vellodar.txt)

install(TARGETS vellodar RUNTIME DESTINATION . COMPONENT windows)
install(FILES README.md DESTINATION . RENAME README.txt COMPONENT windows)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vellodar.txt DESTINATION . COMPONENT windows)
install(FILES LICENSE DESTINATION . RENAME LICENSE.txt COMPONENT windows)
if(EXISTS ${VELLODAR_ICU_MINGW}/LICENSE)
  install(FILES ${VELLODAR_ICU_MINGW}/LICENSE DESTINATION . RENAME LICENSE-ICU.txt COMPONENT windows)
endif()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME vellodar-${PROJECT_VERSION}-win64)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};vellodar;windows;/")
