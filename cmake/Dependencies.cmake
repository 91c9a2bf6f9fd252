# System libraries, found through pkg-config as imported targets (PkgConfig::NAME).
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(OPENSSL REQUIRED IMPORTED_TARGET openssl)
pkg_check_modules(FMT REQUIRED IMPORTED_TARGET fmt)
pkg_check_modules(SPDLOG REQUIRED IMPORTED_TARGET spdlog)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
find_package(nlohmann_json 3 REQUIRED)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
# The stand-in's voice analysis: YIN pitch, phase vocoder and mel cepstra.
pkg_check_modules(AUBIO REQUIRED IMPORTED_TARGET aubio)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libswresample libavutil libavfilter)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(POCKETSPHINX REQUIRED IMPORTED_TARGET pocketsphinx)
# Debian's pocketsphinx.pc names /usr/include/sphinxbase, which the package does not have
# (the headers live under the multiarch folder); CMake refuses missing include folders.
get_target_property(_sphinx_includes PkgConfig::POCKETSPHINX INTERFACE_INCLUDE_DIRECTORIES)
list(FILTER _sphinx_includes EXCLUDE REGEX "^/usr/include/sphinxbase$")
set_target_properties(PkgConfig::POCKETSPHINX PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${_sphinx_includes}")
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
