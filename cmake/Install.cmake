# What `cmake --install` lays out, GNU folders under the prefix:
#   bin/dovra-voice                          the program
#   libexec/dovra-voice/dovra-standin        its embedded service, out of the user's PATH
#   lib/dovra-voice/                         the recogniser's libraries, and moonshine/ its models
#   share/applications, share/metainfo,
#   share/icons/hicolor/scalable/apps        the desktop entry, AppStream metadata and icon
#   share/doc/dovra-voice/                   licence notices
# The localization tables are built into the program, so no other run-time files are needed.
# The programs find all of it from their own location (kit/platform/ProgramFiles), so any
# prefix works and no variable is read.

# The date of PROJECT_VERSION's release, for the AppStream metadata; changes with the version.
set(DOVRA_RELEASE_DATE "2026-12-17")

# No build path in an installed binary: the rpath names only the private library folder,
# relative to the binary's own.
file(RELATIVE_PATH _bin_to_libs "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${DOVRA_INSTALL_PKGLIBDIR}")
file(RELATIVE_PATH _helper_to_libs "/prefix/${DOVRA_INSTALL_HELPERDIR}" "/prefix/${DOVRA_INSTALL_PKGLIBDIR}")
set_target_properties(dovra-voice PROPERTIES INSTALL_RPATH "$ORIGIN/${_bin_to_libs}")
set_target_properties(dovra-standin PROPERTIES INSTALL_RPATH "$ORIGIN/${_helper_to_libs}")

install(TARGETS dovra-voice RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS dovra-standin RUNTIME DESTINATION ${DOVRA_INSTALL_HELPERDIR})
# A test build's kit is a shared library the programs need beside the recogniser.
get_target_property(_kit_type DovraKit TYPE)
if(_kit_type STREQUAL "SHARED_LIBRARY")
  set_target_properties(DovraKit PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS DovraKit LIBRARY DESTINATION ${DOVRA_INSTALL_PKGLIBDIR})
endif()

# The recogniser as scripts/fetch-moonshine laid it out: the libraries beside each other (each
# finds the other through its own $ORIGIN rpath), the models in moonshine/ with a manifest of
# the files that are there, which the program checks before loading them.
install(FILES ${DOVRA_MOONSHINE_DIR}/lib/libsherpa-onnx-c-api.so ${DOVRA_MOONSHINE_DIR}/lib/libonnxruntime.so
  DESTINATION ${DOVRA_INSTALL_PKGLIBDIR}
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# A stripping install (the package's) strips them as it strips our own programs.
foreach(_library libsherpa-onnx-c-api.so libonnxruntime.so)
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${DOVRA_INSTALL_PKGLIBDIR}/${_library}\"
      RESULT_VARIABLE _stripped)
    if(NOT _stripped EQUAL 0)
      message(FATAL_ERROR \"cannot strip ${_library}\")
    endif()
  endif()")
endforeach()
file(GLOB _models ${DOVRA_MOONSHINE_DIR}/model/*)
install(FILES ${_models} DESTINATION ${DOVRA_INSTALL_PKGLIBDIR}/moonshine/model)
file(STRINGS ${DOVRA_MOONSHINE_DIR}/MANIFEST _manifest REGEX " model/")
list(JOIN _manifest "\n" _manifest)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/install/MANIFEST CONTENT "${_manifest}\n")
install(FILES ${CMAKE_BINARY_DIR}/install/MANIFEST DESTINATION ${DOVRA_INSTALL_PKGLIBDIR}/moonshine)

# The desktop entry, metadata and icon, all named by the program's id.
configure_file(${PROJECT_SOURCE_DIR}/resources/desktop/app.desktop.in
  ${CMAKE_BINARY_DIR}/install/${DOVRA_APP_ID}.desktop @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/resources/desktop/app.metainfo.xml.in
  ${CMAKE_BINARY_DIR}/install/${DOVRA_APP_ID}.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/install/${DOVRA_APP_ID}.desktop
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/applications)
install(FILES ${CMAKE_BINARY_DIR}/install/${DOVRA_APP_ID}.metainfo.xml
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/metainfo)
install(FILES ${CMAKE_BINARY_DIR}/share/icons/hicolor/scalable/apps/${DOVRA_APP_ID}.svg
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/scalable/apps)

# The release history in Debian's form, compressed as Debian keeps it; its newest entry is this
# version.
file(STRINGS ${PROJECT_SOURCE_DIR}/resources/desktop/changelog _newest LIMIT_COUNT 1)
if(NOT _newest MATCHES "^dovra-voice \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "resources/desktop/changelog does not start with version ${PROJECT_VERSION}")
endif()
execute_process(COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/resources/desktop/changelog
  OUTPUT_FILE ${CMAKE_BINARY_DIR}/install/changelog.gz RESULT_VARIABLE _gzip)
if(NOT _gzip EQUAL 0)
  message(FATAL_ERROR "gzip could not compress the changelog")
endif()
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/resources/desktop/changelog)

# Licence notices: the package's copyright summary and each bundled part's own notice.
install(FILES ${PROJECT_SOURCE_DIR}/resources/desktop/copyright ${CMAKE_BINARY_DIR}/install/changelog.gz
  ${PROJECT_SOURCE_DIR}/resources/licenses/onnxruntime-LICENSE
  ${PROJECT_SOURCE_DIR}/resources/licenses/sherpa-onnx-LICENSE
  ${DOVRA_MOONSHINE_DIR}/licenses/moonshine-LICENSE
  ${DOVRA_MOONSHINE_DIR}/licenses/silero-vad-LICENSE
  DESTINATION ${DOVRA_INSTALL_DOCDIR})

include(cmake/Package.cmake)
