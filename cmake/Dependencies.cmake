# System libraries, found through pkg-config as imported targets (PkgConfig::NAME).
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(OPENSSL REQUIRED IMPORTED_TARGET openssl)
pkg_check_modules(FMT REQUIRED IMPORTED_TARGET fmt)
pkg_check_modules(SPDLOG REQUIRED IMPORTED_TARGET spdlog)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
find_package(nlohmann_json 3 REQUIRED)
pkg_check_modules(SIMDJSON REQUIRED IMPORTED_TARGET simdjson)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
# The stand-in's voice analysis: YIN pitch, phase vocoder and mel cepstra.
pkg_check_modules(AUBIO REQUIRED IMPORTED_TARGET aubio)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libswresample libavutil libavfilter)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
# pocketsphinx: the on-device recogniser's baseline in the benchmarks.
if(DOVRA_BUILD_BENCH)
  pkg_check_modules(POCKETSPHINX REQUIRED IMPORTED_TARGET pocketsphinx)
  # Debian's pocketsphinx.pc names /usr/include/sphinxbase, which the package does not have
  # (the headers live under the multiarch folder); CMake refuses missing include folders.
  get_target_property(_sphinx_includes PkgConfig::POCKETSPHINX INTERFACE_INCLUDE_DIRECTORIES)
  list(FILTER _sphinx_includes EXCLUDE REGEX "^/usr/include/sphinxbase$")
  set_target_properties(PkgConfig::POCKETSPHINX PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${_sphinx_includes}")
endif()
pkg_check_modules(LIBNL REQUIRED IMPORTED_TARGET libnl-route-3.0)
# The PDF export: pango lays the text out (fontconfig fonts, CJK through fallback), cairo writes.
pkg_check_modules(PANGOCAIRO REQUIRED IMPORTED_TARGET pangocairo cairo-pdf)
# Tests check the DOCX archive's checksums with zlib's own crc32.
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
# Focused field over AT-SPI2, synthesized paste (XTest), clipboard requester's process (X-Resource).
pkg_check_modules(ATSPI REQUIRED IMPORTED_TARGET atspi-2)
pkg_check_modules(INSERT_X11 REQUIRED IMPORTED_TARGET x11 xtst x11-xcb xcb xcb-res)
pkg_check_modules(X11LIBS REQUIRED IMPORTED_TARGET x11 xi xtst xfixes)
# The autostart entry read as the session reads it, and the default plain-text application.
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)

# The on-device recogniser: sherpa-onnx's C library over onnxruntime, with the Moonshine and
# Silero models, laid out outside the tree by scripts/fetch-moonshine (run by
# scripts/install-deps). The build's programs find the libraries through their rpath.
set(DOVRA_MOONSHINE_DIR "$ENV{DOVRA_MOONSHINE_DIR}" CACHE PATH
  "Folder scripts/fetch-moonshine laid the recogniser out in (empty: ~/.cache/dovra-voice/moonshine)")
if(NOT DOVRA_MOONSHINE_DIR)
  set(DOVRA_MOONSHINE_DIR "$ENV{HOME}/.cache/dovra-voice/moonshine" CACHE PATH "" FORCE)
endif()
foreach(_part lib/libsherpa-onnx-c-api.so lib/libonnxruntime.so include/sherpa-onnx/c-api/c-api.h MANIFEST)
  if(NOT EXISTS "${DOVRA_MOONSHINE_DIR}/${_part}")
    message(FATAL_ERROR "The on-device recogniser is not laid out in ${DOVRA_MOONSHINE_DIR} "
      "(no ${_part}); run scripts/install-deps")
  endif()
endforeach()
# A "moonshine" folder beside a program comes first, as for the models. The programs open the
# libraries when a model is first wanted rather than linking them, so the build's run path names
# their folder itself.
list(APPEND CMAKE_BUILD_RPATH "$ORIGIN/moonshine/lib" "${DOVRA_MOONSHINE_DIR}/lib")
list(APPEND CMAKE_INSTALL_RPATH "$ORIGIN/moonshine/lib")
add_library(Sherpa::OnnxRuntime SHARED IMPORTED)
set_target_properties(Sherpa::OnnxRuntime PROPERTIES
  IMPORTED_LOCATION "${DOVRA_MOONSHINE_DIR}/lib/libonnxruntime.so"
  IMPORTED_SONAME libonnxruntime.so)
add_library(Sherpa::CApi SHARED IMPORTED)
set_target_properties(Sherpa::CApi PROPERTIES
  IMPORTED_LOCATION "${DOVRA_MOONSHINE_DIR}/lib/libsherpa-onnx-c-api.so"
  IMPORTED_SONAME libsherpa-onnx-c-api.so
  INTERFACE_INCLUDE_DIRECTORIES "${DOVRA_MOONSHINE_DIR}/include"
  # The C library needs onnxruntime, found through the program's rpath like itself.
  INTERFACE_LINK_LIBRARIES Sherpa::OnnxRuntime)
