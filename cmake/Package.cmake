# The Debian package (scripts/package): exactly the files of the install rules above, under
# /usr. dpkg-shlibdeps computes the libraries' packages; the rest are what the program needs at
# run time without linking it.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dovra-voice)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Ostrel")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "dictation assistant for the desktop")
# The synopsis above comes first; this is the text below it (CPack indents each line).
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Dovra Voice lives in the tray: hold a key, speak,
and the finished text lands in the focused text field of the application in
front, with the clipboard put back afterwards. It keeps a history of
dictations, a custom dictionary, snippets and per-application writing styles,
polishes or translates selected text, and records meetings with transcripts
and minutes. English can be recognised on this computer.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Ostrel <voice@ostrel.com>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://ostrel.com/voice")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The recogniser's libraries are the package's own: dpkg-shlibdeps finds them through the
# binaries' $ORIGIN rpaths, inside the package.

# The codecs are opened when first used, not linked (kit/platform/FfmpegCalls.hpp), so
# dpkg-shlibdeps cannot see them: their packages are named here, at the major versions the build
# compiled against.
set(_codec_packages "")
foreach(_module avutil avcodec avformat avfilter swresample)
  string(REGEX MATCH "^[0-9]+" _major "${FFMPEG_lib${_module}_VERSION}")
  list(APPEND _codec_packages "lib${_module}${_major}")
endforeach()
# The PDF export's layout and drawing libraries are opened the same way.
list(APPEND _codec_packages libcairo2 libpango-1.0-0 libpangocairo-1.0-0)
list(JOIN _codec_packages ", " _codec_packages)
# Reading the focused field needs the accessibility bus, which at-spi2-core brings.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "at-spi2-core, ${_codec_packages}")
# Accounts need a Secret Service, the microphone a sound server, links and mail a browser
# opener; a desktop may bring its own of each.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
  "gnome-keyring | keepassxc, pulseaudio | pipewire-pulse, xdg-utils, gsettings-desktop-schemas")
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_IGNORE_FILES "/build/;/\\\\.git/")
include(CPack)
